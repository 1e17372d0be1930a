/*
 * Defines the process-wide cleaner pointer, null until something sets it.
 */
#include "zelkoserver/base/process_globals.h"

ShutdownCleaner* g_shutdown_cleaner = nullptr;
