#pragma once
// The console's side of the simulated host: Linux signals become console
// control events, and the program's image path and process id.
//
// SIGINT and SIGTERM give CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT and SIGHUP
// CTRL_CLOSE_EVENT. The signal handler only writes the signal's number to a
// pipe (nothing else is safe inside a handler); a reader thread takes each
// number and hands the event to the control routines on a fresh thread, as
// the console does. When no routine answers TRUE, the process ends by the
// signal as it would without a handler.
#include <string>

#include <wincon.h>

namespace sim::win32::console {

// Installs the signal handlers and starts the reader thread.
void start_signal_delivery();
// Restores the default signal handling and joins the reader thread and every
// event thread.
void stop_signal_delivery();
// Delivers a console event as a signal would, through the same pipe; needs
// `start_signal_delivery`. Returns at once.
void raise_event(DWORD event);
// Waits until every event delivered so far has been handled.
void wait_events_handled();
// How many events the routines have handled.
size_t events_handled();

// Drops every control routine and the standard handles set (tests).
void reset_console();

// The program's path as GetModuleFileNameW answers it.
void set_module_file_name(const std::string& windows_path);

}  // namespace sim::win32::console
