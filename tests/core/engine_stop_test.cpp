// The end of the engine on the built-in machine: the shutdown gate and the
// orderly stop.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/common/wait.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/storage_device.h"
#include "sim/win32/process.h"
#include "testing/eventually.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::warn;

using EngineStopTest = EngineServiceTest;

TEST_F(EngineStopTest, GateOfAnEngineNeverReadyLetsShutdownProceed) {
    ZelkoService& service = make_service();
    log_.clear();
    EXPECT_TRUE(service.prepare_shutdown());
    service.stop();  // nothing to stop
    EXPECT_FALSE(service.service_ready);
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

TEST_F(EngineStopTest, StopReleasesDrivesAndASecondStopDoesNothing) {
    store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
    store_pd(1, nqn_of(1), zkapi::PDF_NO_METADATA);
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(locked_state(service).pd_map.size(), 2u);
    std::weak_ptr<ZelkoPhysicalDrive> drive = locked_state(service).pd_map.begin()->second;
    EXPECT_TRUE(service.prepare_shutdown());

    recorder_.passes.clear();
    service.stop();
    EXPECT_FALSE(service.service_ready);
    EXPECT_TRUE(locked_state(service).pd_map.empty());
    EXPECT_TRUE(locked_state(service).dg_map.empty());
    EXPECT_TRUE(drive.expired());
    EXPECT_FALSE(service.worker_thread.joinable());
    EXPECT_FALSE(service.gpu_thread.joinable());
    EXPECT_EQ(service.teardown_cleaner->size(), 0u);
    EXPECT_TRUE(log_.has("gpu thread: exited")) << log_.dump();
    notifier_->notify_listeners();
    EXPECT_EQ(recorder_.passes, (std::vector<std::vector<int>>{{zkapi::ZELKO_PD, zkapi::ZELKO_DG,
                                                                zkapi::ZELKO_VD, zkapi::ZELKO_CC}}));

    log_.clear();
    take_journal();
    service.stop();
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    EXPECT_TRUE(take_journal().empty());
    EXPECT_TRUE(service.prepare_shutdown());
}

TEST_F(EngineStopTest, AfterAnAssertionBothRefuseAndLeaveEverythingAlone) {
    store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ipc_store(service.ipc_page->gpu_assert, int32_t{1});
    take_journal();
    log_.clear();

    EXPECT_FALSE(service.prepare_shutdown());
    EXPECT_TRUE(log_.has(warn, "GPU Asserted: Force shutdown required.")) << log_.dump();
    log_.clear();
    service.stop();
    EXPECT_TRUE(log_.has(warn, "GPU Asserted: Force shutdown required.")) << log_.dump();
    EXPECT_TRUE(service.service_ready);
    EXPECT_EQ(locked_state(service).pd_map.size(), 1u);
    EXPECT_TRUE(service.worker_thread.joinable());
    EXPECT_TRUE(take_journal().empty());

    // The handled byte alone counts as an assertion as well.
    ipc_store(service.ipc_page->gpu_assert, int32_t{0});
    ipc_store(service.ipc_page->assert_reported, uint8_t{1});
    EXPECT_FALSE(service.prepare_shutdown());

    // Destruction leaves the GPU thread to end by itself.
    std::weak_ptr<GpuThreadSync> sync = service.gpu_sync;
    log_.clear();
    service_.reset();
    EXPECT_TRUE(log_.has(warn, "gpu thread parked after a GPU assertion; left running"))
        << log_.dump();
    EXPECT_TRUE(zelko::testing::eventually([&] { return sync.expired(); }));
}

TEST_F(EngineStopTest, AssertionOnARunningGroupParksTheGpuThreadAndStopsNothing) {
    store_raid5_with_two_volumes();
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    machine_->gpus->make_warp_die(DeviceKernel::gpu_k2, 0, 0, 5);
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return ipc_load(service.ipc_page->gpu_assert) != 0; }));
    // One supervision tick ends the cycle; the thread parks in it.
    sim::Clock::advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));
    take_journal();
    log_.clear();

    // A kick meets the parked thread: it is answered, and no volume is
    // started, resumed or stopped.
    {
        auto state = locked_state(service);
        service.kick_gpu_thread(false);
    }
    EXPECT_TRUE(log_.has(warn, "kick gpu thread: GPU asserted; volumes left as they are"))
        << log_.dump();
    EXPECT_FALSE(service.prepare_shutdown());
    service.stop();
    size_t refusals = 0;
    for (const auto& line : log_.lines()) {
        refusals += line.level == warn && line.text == "GPU Asserted: Force shutdown required.";
    }
    EXPECT_EQ(refusals, 2u) << log_.dump();  // the gate's and the stop's
    EXPECT_TRUE(service.service_ready);
    EXPECT_EQ(locked_state(service).dg_map.size(), 1u);
    EXPECT_TRUE(take_group_commands().empty());
    EXPECT_EQ(machine_->gpus->launches(DeviceKernel::gpu_nvme_main), 1u);

    std::weak_ptr<GpuThreadSync> sync = service.gpu_sync;
    service_.reset();
    EXPECT_TRUE(log_.has(warn, "gpu thread parked after a GPU assertion; left running"))
        << log_.dump();
    EXPECT_TRUE(zelko::testing::eventually([&] { return sync.expired(); }));
}

TEST_F(EngineStopTest, StopTakesEveryVolumeDiskOfflineAndReadOnlyWhileItIsThere) {
    store_raid5_with_two_volumes();
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    std::vector<std::string> disks;
    auto& volumes = locked_state(service).dg_map.at(0)->vds;
    for (auto& entry : volumes) {
        auto& vd = entry.second;
        std::string path;
        ASSERT_TRUE(zelko::testing::eventually([&] {
            path = vd.dev_path();
            return path.rfind("\\\\.\\PHYSICALDRIVE", 0) == 0;
        })) << path;
        disks.push_back(path.substr(4));
    }
    sim::host::clear_storage_journal();

    stop_service(service);
    // Both attribute changes (read-only, then offline) succeeded on each
    // disk, so they came before the volumes left the kernel driver (their
    // disks go with them).
    for (const auto& disk : disks) {
        size_t set = 0;
        for (const auto& request : sim::host::storage_journal()) {
            set += request.device == disk && request.request == "IOCTL_DISK_SET_DISK_ATTRIBUTES" &&
                   request.status == 0;
        }
        EXPECT_EQ(set, 2u) << disk;
    }
}

// A thread started after another has returned may be given its id (glibc
// reuses the returned thread's stack and descriptor). The stop moves time
// for its worker's sleeps only while that worker has not returned: a new
// thread waiting under the same id moves none, so the flush of a member's
// write cache, held at the member meanwhile, keeps its deadline and ends well.
TEST_F(EngineStopTest, ANewThreadUnderTheReturnedWorkersIdMovesNoTimeDuringTheStop) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    const std::thread::id worker = service.worker_thread.get_id();
    // The group's stop, after the worker's return, flushes its members' write
    // caches, each on a thread of its own: the flushes wait at the members.
    std::vector<sim::host::NvmeController*> members;
    for (int i = 0; i < 3; ++i) {
        sim::host::NvmeFault hold;
        hold.match.opcode = 0x00;  // flush
        hold.match.queue = sim::host::NvmeQueue::Io;
        hold.hold = true;
        members.push_back(&drive_controller(i));
        members.back()->add_fault(hold);
    }
    std::thread stopper([&] { stop_service(service); });
    bool held = true;
    for (auto* member : members) {
        held = held && member->wait_held(1);
    }
    EXPECT_TRUE(held);
    EXPECT_TRUE(service.worker_stopped);

    // A thread that waits under the worker's id: a flush's own thread, or
    // one of these, started until one is given the id.
    bool released = false;
    std::vector<std::thread> waiting;
    bool reused = held && sim::Clock::thread_waiting(worker);
    for (int i = 0; held && i < 64 && !reused; ++i) {
        waiting.emplace_back([&] {
            std::unique_lock lock(sim::wait_mutex());
            sim::wait_locked(lock, &released, [&] { return released; }, std::nullopt);
        });
        reused = waiting.back().get_id() == worker || sim::Clock::thread_waiting(worker);
    }
    if (reused) {
        EXPECT_TRUE(zelko::testing::eventually([&] { return sim::Clock::thread_waiting(worker); }));
        // The test's thread is registered: only the stop's stepper moves time.
        const auto before = sim::Clock::now();
        const uint64_t looks = stop_looks_;
        EXPECT_TRUE(zelko::testing::eventually([&] { return stop_looks_ >= looks + 100; }));
        EXPECT_EQ(sim::Clock::now(), before);
    }
    {
        std::lock_guard lock(sim::wait_mutex());
        released = true;
        sim::wake_locked(&released);
    }
    for (auto& thread : waiting) {
        thread.join();
    }
    for (auto* member : members) {
        member->clear_faults();
    }
    stopper.join();
    // The flushes ended well: no command of a member ran out of time.
    EXPECT_FALSE(log_.contains("IOCTL_PCI_INTERNAL_IO with error")) << log_.dump();
    if (!reused) {
        GTEST_SKIP() << "no new thread was given the returned worker's id";
    }
}

// Volume 1 of a group serves as the stripe cache of its volume 0; the
// device-mapper tool is scripted (no tool runs).
class EngineStopCacheTest : public EngineServiceTest {
  protected:
    void SetUp() override {
        EngineServiceTest::SetUp();
        sim::win32::script_processes([this](const sim::win32::ProcessLaunch& launch) {
            sim::win32::ScriptedProcess answer;
            if (launch.arguments.size() > 1 && launch.arguments[1] == "info") {
                answer.output = open_count_;
            }
            return answer;
        });
        sim::win32::clear_process_journal();
    }
    void TearDown() override {
        open_count_ = "0\n";
        EngineServiceTest::TearDown();
        sim::win32::reset_processes();
    }
    void pair_volumes(int32_t dg_id) {
        auto& group = (*config_->message().mutable_dg_map())[dg_id];
        (*group.mutable_virtual_drives_map())[0].set_cache_dg_vd_id((dg_id << 16) | 1);
        ASSERT_EQ(config_->save(), 0);
    }
    // Whether the disks of the group's first `volumes` volumes are there.
    static bool disks_found(int32_t dg_id, int volumes) {
        for (int v = 0; v < volumes; ++v) {
            std::string path;
            if (get_own_disk_path_by_wwid("nqn.2021-01.com.orvexraid:SER0001VOLUME" +
                                              std::to_string(dg_id) + "-" + std::to_string(v),
                                          path) != 0) {
                return false;
            }
        }
        return true;
    }
    static std::vector<std::string> tool_lines(const std::string& command) {
        std::vector<std::string> out;
        for (const auto& launch : sim::win32::process_journal()) {
            if (launch.arguments.size() > 1 && launch.arguments[1] == command) {
                out.push_back(launch.command_line);
            }
        }
        return out;
    }
    std::string open_count_ = "0\n";
};

TEST_F(EngineStopCacheTest, KickSetsThePairUpOnceAndStopRemovesItBeforeTheGpuStops) {
    store_raid5_with_two_volumes();
    pair_volumes(0);
    ZelkoService& service = make_service();
    ASSERT_EQ(initialize_stepped(service, [] { return disks_found(0, 2); }), 0) << log_.dump();
    ZelkoVirtualDrive& cached = locked_state(service).dg_map.at(0)->vds.at(0);
    EXPECT_TRUE(cached.stripe_cache_active) << log_.dump();
    const auto created = tool_lines("create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].rfind("dmsetup create dg0vd0 --table \"0 2097152 stripecache 2 ", 0), 0u)
        << created[0];
    stepping_time(std::this_thread::get_id(), [&] {
        auto state = locked_state(service);
        service.kick_gpu_thread(false);
    });
    EXPECT_EQ(tool_lines("create").size(), 1u);  // active already

    log_.clear();
    stop_service(service);
    // The platform has no way to remove a mapped device: the stop warns and
    // goes on, before the GPU thread ends.
    size_t removal = ~size_t{0};
    size_t exited = ~size_t{0};
    const auto lines = log_.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].level == warn && lines[i].text == "Failed to remove cache of DG0/VD0") {
            removal = i;
        }
        if (lines[i].text == "gpu thread: exited") {
            exited = i;
        }
    }
    ASSERT_NE(removal, ~size_t{0}) << log_.dump();
    EXPECT_LT(removal, exited);
    EXPECT_TRUE(locked_state(service).dg_map.empty());
}

TEST_F(EngineStopCacheTest, BusyCachePairInGroupOneRefusesTheShutdown) {
    store_group(0, zkapi::DGM_RAID1, {0, 1}, 1ull << 19, 1);
    store_group(1, zkapi::DGM_RAID1, {2, 3}, 1ull << 19, 2);
    pair_volumes(1);
    ZelkoService& service = make_service();
    ASSERT_EQ(initialize_stepped(service, [] { return disks_found(1, 2); }), 0) << log_.dump();
    ASSERT_TRUE(locked_state(service).dg_map.at(1)->vds.at(0).stripe_cache_active) << log_.dump();
    open_count_ = "1\n";
    log_.clear();
    EXPECT_FALSE(service.prepare_shutdown());
    EXPECT_TRUE(log_.has(warn, "DG1/VD0 busy; Abort shutdown!")) << log_.dump();
    EXPECT_FALSE(log_.contains("DG0/VD0 busy"));
    open_count_ = "0\n";
    EXPECT_TRUE(service.prepare_shutdown()) << log_.dump();
}

struct GroupStopCase {
    const char* name;
    uint32_t stored_flags;
    bool dirty_after_stop;
    std::vector<uint32_t> stop_commands;
};

class EngineStopGroupTest : public EngineServiceTest,
                            public ::testing::WithParamInterface<GroupStopCase> {};

TEST_P(EngineStopGroupTest, VolumesThenGroupLeaveTheKernelAndTheDirtyMarkGoesWhenConsistent) {
    const GroupStopCase& c = GetParam();
    store_raid5_with_two_volumes(c.stored_flags);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(locked_state(service).dg_map.size(), 1u);
    // Running, the group is marked dirty in the saved configuration.
    EXPECT_NE(config_->message().dg_map().at(0).flags() & zkapi::DGF_DIRTY, 0u);
    EXPECT_TRUE(service.prepare_shutdown()) << log_.dump();
    take_journal();

    stop_service(service);
    EXPECT_EQ(take_group_commands(), c.stop_commands);
    EXPECT_TRUE(locked_state(service).dg_map.empty());
    EXPECT_TRUE(locked_state(service).pd_map.empty());
    EXPECT_TRUE(locked_state(service).cached_vds_by_cache_id.empty());
    EXPECT_FALSE(service.service_ready);
    EXPECT_TRUE(log_.has("gpu thread: exited")) << log_.dump();
    const uint32_t saved = config_->message().dg_map().at(0).flags();
    EXPECT_EQ((saved & zkapi::DGF_DIRTY) != 0, c.dirty_after_stop);
    EXPECT_EQ(saved & zkapi::DGF_INCONSISTENT, c.stored_flags & zkapi::DGF_INCONSISTENT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStopGroupTest,
    ::testing::Values(
        GroupStopCase{"consistent", 0, false,
                      {IOCTL_VD_DESTROY, IOCTL_VD_DESTROY, IOCTL_DG_DESTROY}},
        // Failed and inconsistent, left dirty by an earlier run: the kernels
        // never served it, so no volume was started and only the group goes.
        GroupStopCase{"inconsistent", zkapi::DGF_INCONSISTENT | zkapi::DGF_DIRTY, true,
                      {IOCTL_DG_DESTROY}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::e2e
