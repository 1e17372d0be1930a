#pragma once
// Process creation of the simulated host, as tests and scenarios control it.
//
// Two modes:
// - scripted (the default): no program runs. Every launch is answered by the
//   script: it may refuse to start (CreateProcessA fails with its Win32
//   error), or start a stand-in child that writes the scripted output to its
//   standard output and exits with the scripted code. Without a script a
//   launch of a program the simulated machine's files hold (by its path, or
//   by its bare name in the current, system or Windows folder, ".exe" added
//   when it has no extension) starts a child that writes nothing and exits
//   with 0; any other program fails to start with ERROR_FILE_NOT_FOUND, as
//   on the platform.
// - real (a test opts in with run_real_processes): CreateProcessA starts the program on Linux with
//   posix_spawn, no shell. The command line is split into arguments the way
//   the platform's C runtime splits it (split_command_line). The program is
//   the first argument: a Windows path ("C:\...", or one with backslashes)
//   maps below the simulated root, a path with "/" is taken as it is, and a
//   bare name is searched on PATH. The child gets its standard handles as
//   0, 1 and 2 (/dev/null where it has none) and no other descriptor; it runs
//   in the simulated current folder when that folder exists.
// Either way every launch is recorded in the journal.
//
// The C runtime's `system` (the command interpreter) is this layer's too: the
// program's calls of `system` land here, are journalled (`shell` set) and,
// scripted, answer the script's exit code, or -1 when the script refuses the
// start. Real, the command line runs through /bin/sh and `system` answers its
// exit code.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"

namespace sim::win32 {

// One CreateProcessA call.
struct ProcessLaunch {
    std::string command_line;
    std::vector<std::string> arguments;  // as split_command_line splits it
    // The handles the child inherited (its standard handles among them), by
    // the platform's rules: with handle inheritance on, every inheritable
    // handle of the process, or only those of the attribute list's handle
    // list; with it off, none. A standard handle that is not inherited leaves
    // the child without that stream.
    std::vector<HANDLE> inherited_handles;
    HANDLE standard_output = nullptr;  // the handle given as the child's output
    bool real = true;                  // a real program was started (or attempted)
    bool shell = false;                // run through the command interpreter (`system`)
    DWORD start_error = 0;             // non-zero when the launch failed
};

// What a scripted launch does.
struct ScriptedProcess {
    DWORD start_error = 0;  // non-zero: the child does not start; CreateProcessA fails with it
    std::string output;     // written to the child's standard output
    // Written after `output`, one write each; an empty piece is a zero-length
    // write, which the reader sees as a successful read of 0 bytes.
    std::vector<std::string> writes;
    DWORD exit_code = 0;
};
using ProcessScript = std::function<ScriptedProcess(const ProcessLaunch&)>;

enum class ProcessMode { real, scripted };

// Real programs run from now on.
void run_real_processes();
// No program runs from now on (the default); every launch is answered by
// `script` (without one, as described above).
void script_processes(ProcessScript script);
ProcessMode process_mode();

// Every launch since the last reset or clear, oldest first.
std::vector<ProcessLaunch> process_journal();
void clear_process_journal();

// Splits a command line as the platform's C runtime does: the program name
// runs to the next blank, or is quoted as a whole; the other arguments are
// separated by blanks or tabs outside quotes, `""` inside quotes is one
// quote, 2n backslashes before a quote are n backslashes and the quote
// delimits, 2n+1 backslashes before a quote are n backslashes and a literal
// quote, and other backslashes are literal.
std::vector<std::string> split_command_line(std::string_view command_line);

// Back to running no program, without a script, and an empty journal.
void reset_processes();

}  // namespace sim::win32
