#include "zelkoserver/base/process_globals.h"

ShutdownCleaner* g_shutdown_cleaner = nullptr;
std::recursive_mutex* g_singleton_mutex = nullptr;
