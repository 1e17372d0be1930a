#pragma once
// The storage engine on the built-in simulated machine: virtport and
// zelkonvme loaded, four NVMe drives, the GPU (already under the compute
// driver model unless a test describes otherwise), a fresh install folder
// with its stored configuration, the process-wide notifier with a listener
// that records each pass, and the engine constructed as the server start-up
// constructs it. Tear-down stops the engine and removes the machine.
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/host/nvme_controller.h"
#include "sim/kernel/bridge.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "tests/machine/machine.h"
#include "tests/machine/service_machine.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"

namespace zelko::e2e {

class PassRecorder : public ResourceUpdateListener {
  public:
    void on_resource_change(zkapi::ResourceChangeInfo info) override {
        std::lock_guard lock(mutex);
        passes.emplace_back(info.types().begin(), info.types().end());
    }
    void cancel() override {}
    std::mutex mutex;
    std::vector<std::vector<int>> passes;
};

class EngineServiceTest : public ServiceMachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // What a test's machine has beyond the built-in one.
    virtual void describe(sim::host::MachineDescription&) {}

    std::filesystem::path install_dir() const { return root_.path() / "c/Program Files/OrvexRAID"; }
    std::filesystem::path config_file() const { return install_dir() / "conf/zelko.conf"; }
    void write_settings(const std::string& text);

    // The engine as the server start-up makes it, over the stored configuration.
    ZelkoService& make_service();
    // The engine made and initialised, built-in drive i taken in as PDi for
    // each of `drives`.
    void ready_with_drives(const std::vector<int>& drives);
    // Stops the engine. While kernels run, virtual time moves only when the
    // test moves it: each time the worker waits in its one-second sleep,
    // time moves on by a second, so that the stop's join of it returns.
    void stop_service(ZelkoService& service);
    // How often the stepper of `stop_service` has looked whether to move time.
    std::atomic<uint64_t> stop_looks_{0};
    // Initialises the engine while time moves on by a second each time the
    // calling thread waits and `ready` (when given) holds: a stripe cache's
    // set-up waits for its disks a second at a time, while running kernels
    // hold time still, and the disks arrive on threads outside the clock.
    int initialize_stepped(ZelkoService& service, const std::function<bool()>& ready = nullptr);
    // Runs `body` while a second thread moves time on by a second each time
    // `sleeper` waits (and `ready`, when given, holds).
    static void stepping_time(std::thread::id sleeper, const std::function<void()>& body,
                              const std::function<bool()>& ready = nullptr);
    // Runs `body` while a second thread moves time on by `step` each time
    // `step_now` holds.
    static void stepping_when(const std::function<bool()>& step_now,
                              const std::function<void()>& body, sim::Clock::duration step);
    // Runs `body` while a second thread calls `step_once` over and over.
    static void stepping_with(const std::function<void()>& step_once,
                              const std::function<void()>& body);
    // Runs `body` while time moves on as on an idle machine, a millisecond
    // at a time, whenever every registered thread but the running kernels'
    // warps is blocked: the kernels hold time still while they run, and an
    // operation's own waits (zelkonvme stalls while it lets a controller go
    // or takes one, a reset's answer has a deadline) must still come to
    // their end, in order. The warps are not waited for: one that keeps
    // looking at a member the body resets would never let time move.
    void stepping_sleeps(const std::function<void()>& body);
    // The service's state under its core mutex, for a test's look. The
    // worker can hold the mutex through a pass that waits on the machine's
    // time (its kick's answer from the GPU thread, a member's reset), and
    // while kernels run only a stepper moves that time: a plain wait for the
    // mutex would then wait for good. When the mutex is busy, the look waits
    // as a blocked thread while time moves as in `stepping_while_engine_waits`.
    static ZelkoService::LockedState locked_state(ZelkoService& service);
    ZelkoService::LockedState locked_state() const { return locked_state(*service_); }
    // Whether each of `threads` is blocked in a wait of the substitutes (the
    // id of no thread counts as blocked).
    static bool all_waiting(const std::vector<std::thread::id>& threads);
    // One step of `stepping_sleeps`, taken only while each of `threads` is
    // blocked in a wait and once every warp has had a look since the step
    // before (or backs off); answers whether time moved.
    static bool step_while_waiting(const std::vector<std::thread::id>& threads);
    // Runs `body` while time moves on as in `stepping_sleeps`, but only while
    // the engine's own threads (its worker and its GPU thread) are blocked in
    // waits. They are not threads of the simulated machine: what they do
    // between two waits (a pass's saves to every member, a relaunch's set-up)
    // would otherwise let time run on at the stepper's pace, as far as a
    // loaded host lets them lag, and one pass of the worker could take ten
    // seconds of the machine's time.
    void stepping_while_engine_waits(const std::function<void()>& body);
    // Worker passes, for a test whose thread is registered with the clock
    // (time then moves only when the test moves it). Whether the worker
    // sleeps between two passes: in its wait, not holding the core mutex.
    static bool worker_between_passes(ZelkoService& service);
    static void wait_between_passes(ZelkoService& service);
    // Runs `n` more passes of the worker, one second of virtual time each,
    // and returns once it sleeps after the last one.
    static void run_passes(ZelkoService& service, uint64_t n);
    // The engine started over the stored configuration, then the test's
    // thread registered with the clock (until tear-down) and one pass run:
    // the worker sleeps between two passes.
    ZelkoService& start_stepped_engine();
    // Drops the engine (after stopping it) and the loaded store, so that a
    // second engine starts from what the first one saved.
    void restart_store();
    // The process's queue-pair table as at program start, as the server's
    // start sets it: the records an engine of this process wrote name queue
    // memory and doorbells that are gone, and the next engine would take
    // them at its first launch (an address the GPU cannot use stops it).
    static void reset_queue_pair_table();

    // The NQN of built-in drive `i` (0..3), and a stored record for it.
    static std::string nqn_of(int i);
    zkapi::PhysicalDriveConfig& store_pd(int pd_id, const std::string& guid, uint32_t flags = 0);

    // A stored group of built-in drives `drives` (recorded as members,
    // without metadata of their own) with `volumes` volumes of
    // `volume_blocks` blocks each (1 GiB unless given), back to back from
    // block 0; saved.
    void store_group(int32_t dg_id, zkapi::DriveGroupMode mode, const std::vector<int>& drives,
                     uint64_t block_num, int volumes, uint32_t group_flags = 0,
                     uint64_t volume_blocks = 262144);
    // A stored RAID5 group 0 of built-in drives 0-2 with two volumes.
    void store_raid5_with_two_volumes(uint32_t group_flags = 0);
    // A stored RAID5 group 0 of built-in drives 0-2, 32 MiB (4096 rows of
    // each member) without volumes, whose background task runs one unit at
    // a time from position 0; saved. Its initialisation (with DGF_INIT) is
    // the background kind: the kernels compute the parity, where the default
    // kind would have the service deallocate the solid-state members at
    // start and skip it.
    void store_small_raid5(uint32_t group_flags = 0);

    // The controller of built-in drive `i` (0..3).
    sim::host::NvmeController& drive_controller(int i);
    // Holds the next read of built-in drive `i` that reaches member row
    // `row` (4 KiB blocks) until the test releases it; answers the rule.
    // Only reads: the service's own commands at start (deallocation, the
    // metadata) never take the hold meant for the kernels.
    uint64_t hold_row(int i, uint64_t row);
    // Counts (and lets go) every read of built-in drive `i` that reaches
    // member rows [row, row + rows); answers the rule (see fault_matches).
    uint64_t count_reads(int i, uint64_t row, uint64_t rows);

    // The pd_id keys of the stored events of `code`, in order.
    std::vector<std::string> events(uint64_t code) {
        std::vector<EventRecord> records;
        EXPECT_EQ(service_->event_db->list_events(0, std::numeric_limits<int64_t>::max(),
                                                  zkapi::EVS_ALL, records),
                  0);
        std::vector<std::string> ids;
        for (const EventRecord& record : records) {
            if (static_cast<uint64_t>(record.event_type) == code) {
                ids.push_back(record.keys.at("pd_id"));
            }
        }
        return ids;
    }

    // The logged events whose codes are in `codes`, in the order logged, as
    // (code, the event's group id) pairs.
    static std::vector<std::pair<int64_t, std::string>> logged_events(
        const std::set<int64_t>& codes);

    // The service requests that reached virtport since the last call.
    std::vector<sim::kernel::bridge::ServiceRequestRecord> take_journal();
    // Of those, the group and volume commands (create, resume, destroy), as
    // their codes in order.
    std::vector<uint32_t> take_group_commands();

    zelko::testing::TempRoot root_;
    zelko::testing::LogCapture log_;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::shared_ptr<sim::host::Machine> machine_;
    std::shared_ptr<ZelkoConfig> config_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    PassRecorder recorder_;
    std::unique_ptr<ZelkoService> service_;
    std::unique_ptr<sim::Clock::Thread> test_clock_;
};

}  // namespace zelko::e2e
