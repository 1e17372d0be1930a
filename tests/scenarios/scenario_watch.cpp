#include "tests/scenarios/scenario_watch.h"

#include <fmt/format.h>

namespace zelko::scenarios {

ScenarioWatch::ScenarioWatch(Time start, WatchLimits limits)
    : start_(start), limits_(limits), last_end_(start) {}

std::optional<std::string> ScenarioWatch::check(Time now, uint64_t bad_addresses,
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
        ended_ = ended;
        last_end_ = now;
    } else if (now - last_end_ >= limits_.stalled) {
        return fmt::format(
            "no transfer through the volume ended in {} s ({} in flight)",
            std::chrono::duration_cast<std::chrono::seconds>(now - last_end_).count(), in_flight);
    }
    if (now - start_ >= limits_.whole) {
        return fmt::format("still running after {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
    }
    return std::nullopt;
}

}  // namespace zelko::scenarios
