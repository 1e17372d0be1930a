#pragma once
// Process-wide objects that the process entry creates before anything else
// runs and clears last.
class ShutdownCleaner;

// The process-wide cleaner: the singletons add the step that releases them
// when their getter creates them, so they are released in reverse order of
// creation at process exit.
extern ShutdownCleaner* g_shutdown_cleaner;
