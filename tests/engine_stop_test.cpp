// The end of the engine on the built-in machine: the shutdown gate and the
// orderly stop.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/eventually.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::warn;

using EngineStopTest = EngineServiceTest;

// initialize() is not called here, so service_ready stays false throughout. The gate must still
// answer true, or a service that failed to come up could hold up the machine's shutdown.
TEST_F(EngineStopTest, GateOfAnEngineNeverReadyLetsShutdownProceed) {
    ZelkoService& service = make_service();
    // Drops what make_service() logged, so the empty log checked at the end speaks for the gate
    // and the stop alone.
    log_.clear();
    EXPECT_TRUE(service.prepare_shutdown());
    service.stop();  // nothing to stop
    EXPECT_FALSE(service.service_ready);
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

// Two drives that belong to no group: the stop has only drives, threads and the cleaner's entries
// to let go, and a repeated call must find nothing left to do or report.
TEST_F(EngineStopTest, StopReleasesDrivesAndASecondStopDoesNothing) {
    store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
    store_pd(1, nqn_of(1), zkapi::PDF_NO_METADATA);
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(service.pd_map.size(), 2u);
    // A weak pointer, because a shared one would keep the drive alive by itself. That it has
    // expired after the stop shows that no other owner was left behind.
    std::weak_ptr<ZelkoPhysicalDrive> drive = service.pd_map.begin()->second;
    EXPECT_TRUE(service.prepare_shutdown());

    // Start-up may have recorded passes already. Cleared here, the list compared below holds just
    // what is delivered from the stop up to the notify_listeners() call, which must be a single
    // pass with the four kinds in this order.
    recorder_.passes.clear();
    service.stop();
    EXPECT_FALSE(service.service_ready);
    EXPECT_TRUE(service.pd_map.empty());
    EXPECT_TRUE(service.dg_map.empty());
    EXPECT_TRUE(drive.expired());
    EXPECT_FALSE(service.worker_thread.joinable());
    EXPECT_FALSE(service.gpu_thread.joinable());
    EXPECT_EQ(service.teardown_cleaner->size(), 0u);
    EXPECT_TRUE(log_.has("gpu thread: exited")) << log_.dump();
    notifier_->notify_listeners();
    EXPECT_EQ(recorder_.passes, (std::vector<std::vector<int>>{{zkapi::ZELKO_PD, zkapi::ZELKO_DG,
                                                                zkapi::ZELKO_VD, zkapi::ZELKO_CC}}));

    // The first stop's log lines and journal entries are thrown away, so whatever turns up below
    // would come from the second stop. The gate is asked once more at the end, as it must also
    // answer true for an engine already stopped.
    log_.clear();
    take_journal();
    service.stop();
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    EXPECT_TRUE(take_journal().empty());
    EXPECT_TRUE(service.prepare_shutdown());
}

// The assertion is only a value the test stores in the IPC page; no kernel has died. The service
// has to judge by the page alone, refuse both calls and keep its drive, its worker thread and
// service_ready as they were.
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
    // The gate and the stop log the same text. Without this clear, the check after stop() would be
    // met by the gate's line.
    log_.clear();
    service.stop();
    EXPECT_TRUE(log_.has(warn, "GPU Asserted: Force shutdown required.")) << log_.dump();
    EXPECT_TRUE(service.service_ready);
    EXPECT_EQ(service.pd_map.size(), 1u);
    EXPECT_TRUE(service.worker_thread.joinable());
    EXPECT_TRUE(take_journal().empty());

    // The handled byte alone counts as an assertion as well.
    ipc_store(service.ipc_page->gpu_assert, int32_t{0});
    // gpu_assert went back to 0 just before, so this byte is the only sign left and the refusal
    // below can come from nothing else.
    ipc_store(service.ipc_page->assert_reported, uint8_t{1});
    EXPECT_FALSE(service.prepare_shutdown());

    // Destruction leaves the GPU thread to end by itself.
    std::weak_ptr<GpuThreadSync> sync = service.gpu_sync;
    log_.clear();
    // The destructor runs with the assertion still published, so it takes the parked-thread path
    // and does not wait for the thread.
    service_.reset();
    EXPECT_TRUE(log_.has(warn, "gpu thread parked after a GPU assertion; left running"))
        << log_.dump();
    // The sync object expires when its last owner lets go. The thread does that in its own time
    // after the service is gone, hence the polling instead of a single check.
    EXPECT_TRUE(zelko::testing::eventually([&] { return sync.expired(); }));
}

// Here a kernel really dies under a running RAID 5 group with two volumes, so the value in the
// page comes from the simulated GPU and the thread has a cycle to end before it parks.
TEST_F(EngineStopTest, AssertionOnARunningGroupParksTheGpuThreadAndStopsNothing) {
    store_raid5_with_two_volumes();
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    machine_->gpus->make_warp_die(DeviceKernel::gpu_k2, 0, 0, 5);
    // The value must be in the page before the clock moves on. Otherwise the supervision tick
    // could pass without seeing it, and no further tick is given.
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return ipc_load(service.ipc_page->gpu_assert) != 0; }));
    // One supervision tick ends the cycle; the thread parks in it.
    sim::Clock::advance(std::chrono::milliseconds(500));
    // Waits until the warps are gone before the log and journal are emptied, so that traces of the
    // dying kernels do not mix with those of the kick.
    ASSERT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));
    take_journal();
    log_.clear();

    // A kick meets the parked thread: it is answered, and no volume is
    // started, resumed or stopped.
    {
        // The lock covers the kick alone. The block ends it before the gate and the stop run on
        // this same thread.
        std::lock_guard lock(service.core_mutex);
        service.kick_gpu_thread(false);
    }
    EXPECT_TRUE(log_.has(warn, "kick gpu thread: GPU asserted; volumes left as they are"))
        << log_.dump();
    EXPECT_FALSE(service.prepare_shutdown());
    service.stop();
    size_t refusals = 0;
    for (const auto& line : log_.lines()) {
        // The comparison yields 0 or 1, so each matching line adds one to the count.
        refusals += line.level == warn && line.text == "GPU Asserted: Force shutdown required.";
    }
    EXPECT_EQ(refusals, 2u) << log_.dump();  // the gate's and the stop's
    EXPECT_TRUE(service.service_ready);
    EXPECT_EQ(service.dg_map.size(), 1u);
    EXPECT_TRUE(take_group_commands().empty());
    // The one launch is the one from initialize(); a count of 2 would mean that the kick had
    // started the kernel again over the assertion.
    EXPECT_EQ(machine_->gpus->launches(DeviceKernel::gpu_nvme_main), 1u);

    std::weak_ptr<GpuThreadSync> sync = service.gpu_sync;
    service_.reset();
    EXPECT_TRUE(log_.has(warn, "gpu thread parked after a GPU assertion; left running"))
        << log_.dump();
    EXPECT_TRUE(zelko::testing::eventually([&] { return sync.expired(); }));
}

// stored_flags are the group's flags in the configuration before the service starts. stop_commands
// is compared as a whole, so both the number and the order of the commands matter: volumes before
// their group.
struct GroupStopCase {
    const char* name;
    uint32_t stored_flags;
    bool dirty_after_stop;
    std::vector<uint32_t> stop_commands;
};

class EngineStopGroupTest : public EngineServiceTest,
                            public ::testing::WithParamInterface<GroupStopCase> {};

// Starts a stored group, stops the service and compares the commands sent to the kernel and the
// flags saved. The dirty mark is set while the group runs and may go only if the group is
// consistent, so that the next start can tell a clean end from one that needs a resync.
TEST_P(EngineStopGroupTest, VolumesThenGroupLeaveTheKernelAndTheDirtyMarkGoesWhenConsistent) {
    const GroupStopCase& c = GetParam();
    store_raid5_with_two_volumes(c.stored_flags);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(service.dg_map.size(), 1u);
    // Running, the group is marked dirty in the saved configuration.
    EXPECT_NE(config_->message().dg_map().at(0).flags() & zkapi::DGF_DIRTY, 0u);
    EXPECT_TRUE(service.prepare_shutdown()) << log_.dump();
    // Empties the journal of start-up entries, so that the commands taken after the stop are the
    // stop's own.
    take_journal();

    stop_service(service);
    EXPECT_EQ(take_group_commands(), c.stop_commands);
    EXPECT_TRUE(service.dg_map.empty());
    EXPECT_TRUE(service.pd_map.empty());
    EXPECT_TRUE(service.cached_vds_by_cache_id.empty());
    EXPECT_FALSE(service.service_ready);
    EXPECT_TRUE(log_.has("gpu thread: exited")) << log_.dump();
    const uint32_t saved = config_->message().dg_map().at(0).flags();
    EXPECT_EQ((saved & zkapi::DGF_DIRTY) != 0, c.dirty_after_stop);
    // The stop must neither set nor clear the inconsistent flag: stored flags of 0 give 0 here,
    // and a group stored as inconsistent keeps the bit.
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
