#pragma once
// Process-wide objects that the process entry creates before anything else
// runs and clears last.
#include <mutex>

class ShutdownCleaner;

// The process-wide cleaner: the singletons add the step that releases them
// when their getter creates them, so they are released in reverse order of
// creation at process exit.
extern ShutdownCleaner* g_shutdown_cleaner;

// Held by the getters of the process-wide singletons for their whole body, so
// each singleton is built once even when several threads ask at once.
extern std::recursive_mutex* g_singleton_mutex;
