// The scenario watch on made-up observations: each way the engine or the I/O
// can stop ends the case at the look that sees it, and a case that is slow
// but moving, or idle, or on a host so loaded that the machine's time lags
// far behind real time, runs on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenarios/scenario_watch.h"

namespace zelko::scenarios {
namespace {

struct Look {
    int at_seconds;
    uint64_t bad_addresses = 0;
    std::string log;
    uint64_t in_flight = 0;
    uint64_t ended = 0;
    // The machine's time; -1: as much as real time.
    int machine_seconds = -1;
};

struct WatchCase {
    const char* name;
    std::vector<Look> looks;
    // The look that must end the case (its index), with a part of the reason;
    // -1: none does.
    int ends_at;
    const char* reason = "";
};

TEST(ScenarioWatchTest, EndsTheCaseAtTheLookThatSeesTheEngineOrTheIoStop) {
    const std::vector<WatchCase> cases = {
        {"an unmapped device address",
         {{1, 0, "", 4, 10}, {2, 3, "", 4, 11}},
         1,
         "address not mapped for it (3 times)"},
        {"an assertion in the kernels",
         {{1, 0, "[info] gpu thread: launch gpu kernel\n", 4, 1},
          {2, 0, "[error] GPU assertion occured\n", 4, 2}},
         1,
         "GPU assertion occured"},
        {"a gpu thread parked",
         {{1, 0, "[warn] gpu thread parked after a GPU assertion; left running\n", 0, 0}},
         0,
         "parked"},
        // 179 s without an end is slow, 180 s is stalled.
        {"writes in flight and none ends",
         {{0, 0, "", 4, 7}, {179, 0, "", 4, 7}, {180, 0, "", 4, 7}},
         2,
         "no transfer through the volume ended in 180 s of the machine's time (180 s of real "
         "time; 4 in flight)"},
        // A loaded host: real time runs far ahead of the machine's, whose
        // timeouts have yet to end the held writes. Stalled only once the
        // machine's own time says so.
        {"a loaded host, writes held",
         {{0, 0, "", 4, 7, 0}, {300, 0, "", 4, 7, 60}, {420, 0, "", 4, 7, 179},
          {430, 0, "", 4, 7, 180}},
         3,
         "no transfer through the volume ended in 180 s of the machine's time (430 s of real "
         "time; 4 in flight)"},
        // Each end starts the count again: slow but moving runs on.
        {"slow but moving",
         {{0, 0, "", 4, 1}, {170, 0, "", 4, 2}, {340, 0, "", 4, 3}, {510, 0, "", 4, 4}},
         -1},
        // Nothing in flight is idle, not stalled; the count starts with the
        // next transfer.
        {"idle, then a transfer",
         {{0, 0, "", 0, 5}, {200, 0, "", 0, 5}, {201, 0, "", 1, 5}, {379, 0, "", 1, 5}},
         -1},
        {"the whole case too long",
         {{539, 0, "", 0, 0}, {540, 0, "", 0, 0}},
         1,
         "still running after 540 s of real time (540 s of the machine's time"},
        {"the machine's time standing still",
         {{0, 0, "", 4, 1, 0}, {539, 0, "", 4, 1, 0}, {540, 0, "", 4, 1, 0}},
         2,
         "still running after 540 s of real time (0 s of the machine's time; 1 transfers ended, "
         "the last 540 s of real time ago; 4 in flight)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::time_point{};
        ScenarioWatch watch(start, ScenarioWatch::MachineTime{});
        int ended_at = -1;
        std::string reason;
        for (size_t i = 0; i < c.looks.size() && ended_at < 0; ++i) {
            const Look& look = c.looks[i];
            const int machine = look.machine_seconds < 0 ? look.at_seconds : look.machine_seconds;
            if (auto why = watch.check(start + std::chrono::seconds(look.at_seconds),
                                       std::chrono::seconds(machine), look.bad_addresses, look.log,
                                       look.in_flight, look.ended)) {
                ended_at = static_cast<int>(i);
                reason = *why;
            }
        }
        EXPECT_EQ(ended_at, c.ends_at) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

}  // namespace
}  // namespace zelko::scenarios
