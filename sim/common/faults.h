#pragma once
// Faults on purpose. Every entry point of the substitutes asks `Faults::hit`
// with its own name before it does its work; a test arms a name to fail on a
// chosen call (the k-th from now, once or several times, or always) with a
// code that the entry point reports in its own way (a Win32 error, an
// NTSTATUS, a runtime error code). A name can also be armed to kill: the
// process ends with SIGKILL at that call, before the call does anything, as a
// crash or a power cut would end it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class Faults {
  public:
    // The nth call of `entry` counted from now (1 = the next call) fails with
    // `code`, and so do the `count - 1` calls after it.
    static void fail_call(std::string_view entry, uint64_t nth, int64_t code, uint64_t count = 1);
    // Every call of `entry` from now on fails with `code`.
    static void fail_always(std::string_view entry, int64_t code);
    // The nth call of `entry` counted from now (1 = the next call) ends the
    // process: see `kill_now`.
    static void kill_call(std::string_view entry, uint64_t nth);
    // Runs the hook given to `on_kill` (the file substitute's power cut, when
    // on), then ends the process with SIGKILL. Callable from any thread.
    [[noreturn]] static void kill_now();
    // What runs just before a kill ends the process (null: nothing). One hook;
    // `reset` leaves it.
    static void on_kill(std::function<void()> hook);
    // Removes what was armed for `entry`; the call count stays.
    static void clear(std::string_view entry);
    // Forgets every armed fault and every call count.
    static void reset();

    // Counts one call of `entry`; answers the code when this call is to fail.
    static std::optional<int64_t> hit(std::string_view entry);
    // How many calls of `entry` were counted since the last reset.
    static uint64_t calls(std::string_view entry);
};

}  // namespace sim
