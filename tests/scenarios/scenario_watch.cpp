/*
 * Turns one look at the scenario into a reason to end it, or nothing. When several reasons hold,
 * the first tested wins: bad addresses, then the service log, then a stall, then the limit on the
 * whole case. Only the stall test keeps state between looks (the last count of ended transfers and
 * when it was seen, on both clocks), so looks must come in time order.
 */
#include "tests/scenarios/scenario_watch.h"

#include <fmt/format.h>

namespace zelko::scenarios {

namespace {

// Truncates, for messages only: 180.9 s prints as 180. The limits are compared at full resolution.
long long whole_seconds(std::chrono::nanoseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

ScenarioWatch::ScenarioWatch(Time start, MachineTime machine_start, WatchLimits limits)
    : start_(start),
      machine_start_(machine_start),
      limits_(limits),
      last_end_(start),
      machine_last_end_(machine_start) {}

std::optional<std::string> ScenarioWatch::check(Time now, MachineTime machine_now,
                                                uint64_t bad_addresses,
                                                const std::string& new_log_text, uint64_t in_flight,
                                                uint64_t ended) {
    if (bad_addresses != 0) {
        return fmt::format(
            "the GPU's device code used an address not mapped for it ({} times): on a GPU that "
            "ends the kernels",
            bad_addresses);
    }
    for (const char* line : kEngineStoppedLines) {
        if (new_log_text.find(line) != std::string::npos) {
            return fmt::format("the engine's kernels stopped: the service logged \"{}\"", line);
        }
    }
    // Idle time and every ended transfer restart the stall count.
    if (in_flight == 0 || ended != ended_) {
        // Both clocks restart together, so a stall message gives one interval measured twice. The
        // time kept is that of the look that saw the change, not of the transfer's own end.
        ended_ = ended;
        last_end_ = now;
        machine_last_end_ = machine_now;
    } else if (machine_now - machine_last_end_ >= limits_.stalled) {
        return fmt::format(
            "no transfer through the volume ended in {} s of the machine's time ({} s of real "
            "time; {} in flight)",
            whole_seconds(machine_now - machine_last_end_), whole_seconds(now - last_end_),
            in_flight);
    }
    if (now - start_ >= limits_.whole) {
        // How far the machine got tells a slow host from a machine whose
        // time stands still.
        return fmt::format(
            "still running after {} s of real time ({} s of the machine's time; {} transfers "
            "ended, the last {} s of real time ago; {} in flight)",
            whole_seconds(now - start_), whole_seconds(machine_now - machine_start_), ended,
            whole_seconds(now - last_end_), in_flight);
    }
    return std::nullopt;
}

}  // namespace zelko::scenarios
