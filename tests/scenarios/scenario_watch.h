#pragma once
// What ends a scenario early instead of letting it hang to the test run's
// timeout: the engine can no longer be trusted (its device code used an
// address not mapped for the GPU, or its kernels stopped on an assertion),
// no transfer through the volume ended for a long while of the machine's
// time although some are in flight, or the case has simply run too long in
// real time. The machine's time is the clock the system's own timeouts run
// on: a loaded host slows it down along with everything else, so a stall is
// judged on it, and real time only bounds the whole case. The checks are plain
// functions of what was seen and when, so they are tested without threads;
// the scenario fixture calls `check` about once a second from a thread of
// its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zelko::scenarios {

// Transfers through the volume's disk: how many are under way, how many ended
// (done or failed).
struct TransferProgress {
    std::atomic<uint64_t> in_flight{0};
    std::atomic<uint64_t> ended{0};
};

// Service log lines that say the engine's kernels stopped for good.
inline constexpr const char* kEngineStoppedLines[] = {
    "GPU assertion occured",
    "gpu thread parked after a GPU assertion",
};

struct WatchLimits {
    // No transfer ended for this long of the machine's time while one is in
    // flight. Generous: a member that stops answering costs its command
    // timeouts (30 s each) before the group goes on without it.
    std::chrono::seconds stalled{180};
    // The whole case in real time, below the test run's timeout of 10 minutes.
    std::chrono::seconds whole{9 * 60};
};

class ScenarioWatch {
  public:
    using Time = std::chrono::steady_clock::time_point;
    // The machine's time since an arbitrary start.
    using MachineTime = std::chrono::nanoseconds;

    ScenarioWatch(Time start, MachineTime machine_start, WatchLimits limits = {});

    // What is seen at `now` (real time) and `machine_now`: the GPU's count
    // of unmapped addresses its device code used, the service log written
    // since the last look, and the transfer counts. Answers why the case
    // must end, or nothing.
    std::optional<std::string> check(Time now, MachineTime machine_now, uint64_t bad_addresses,
                                     const std::string& new_log_text, uint64_t in_flight,
                                     uint64_t ended);

  private:
    Time start_;
    MachineTime machine_start_;
    WatchLimits limits_;
    uint64_t ended_ = 0;
    Time last_end_;
    MachineTime machine_last_end_;
};

}  // namespace zelko::scenarios
