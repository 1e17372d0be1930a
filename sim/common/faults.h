#pragma once
// Faults on purpose. Every entry point of the substitutes asks `Faults::hit`
// with its own name before it does its work; a test arms a name to fail on a
// chosen call (the k-th from now, once or several times, or always) with a
// code that the entry point reports in its own way (a Win32 error, an
// NTSTATUS, a runtime error code).
#include <cstdint>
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
