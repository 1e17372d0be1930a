// The engine's GPU thread on the built-in machine: one launch cycle per kick,
// the launch counter, the owed group destroys, a failed launch of the second
// grid, and the end of the thread.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/eventually.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::err;
using spdlog::level::info;

// Counts lines that equal the text as a whole, so a line that merely contains it does not count.
size_t count_lines(const zelko::testing::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.text == text;
    }
    return n;
}

// The tests read launch totals right after kick() returns, so they depend on kick_gpu_thread
// coming back only when the cycle's launches are done. The totals include the launches of
// start-up, which is why most tests compare against a value taken beforehand.
class GpuThreadTest : public EngineServiceTest {
  protected:
    void TearDown() override {
        // Disarms injected failures first, so that none can strike the base class's teardown or a
        // later test.
        sim::Faults::reset();
        EngineServiceTest::TearDown();
    }
    void kick(ZelkoService& service, bool shutdown = false) {
        std::lock_guard lock(service.core_mutex);
        service.kick_gpu_thread(shutdown);
    }
    uint64_t primary() const { return machine_->gpus->launches(DeviceKernel::gpu_nvme_main); }
    uint64_t secondary() const { return machine_->gpus->launches(DeviceKernel::gpu_k2); }
};

TEST_F(GpuThreadTest, WithoutGroupsAKickRunsOneCycleThatLaunchesNothing) {
    ZelkoService& service = start_stepped_engine();
    // Drops the lines of start-up, so the counts below belong to this one kick.
    log_.clear();
    kick(service);
    EXPECT_EQ(count_lines(log_, "gpu thread: launch gpu kernel"), 1u) << log_.dump();
    EXPECT_TRUE(log_.has(info, "No active DGs")) << log_.dump();
    // Nothing more in the next two seconds.
    run_passes(service, 2);
    EXPECT_EQ(count_lines(log_, "gpu thread: launch gpu kernel"), 1u) << log_.dump();
    EXPECT_EQ(count_lines(log_, "No active DGs"), 1u);
    EXPECT_EQ(primary(), 0u);
    // The kick counts as handled even though no grid was launched; otherwise the two counters
    // would stay apart and the thread would start another cycle.
    EXPECT_EQ(ipc_load(service.ipc_page->launched_version),
              ipc_load(service.ipc_page->kick_count));
}

TEST_F(GpuThreadTest, EveryKickRelaunchesOnceWithTheCounterAsLaunchedVersion) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    const uint64_t primary_before = primary();
    const uint64_t secondary_before = secondary();
    int min_queue_len = 0;
    {
        std::lock_guard lock(service.core_mutex);
        min_queue_len = service.min_queue_len;
    }
    for (uint64_t n = 1; n <= 3; ++n) {
        kick(service);
        EXPECT_EQ(primary(), primary_before + n);
        EXPECT_EQ(secondary(), secondary_before + n);
        EXPECT_EQ(ipc_load(service.ipc_page->launched_version),
                  ipc_load(service.ipc_page->kick_count));
        // A member with a longer queue never raises the shortest length.
        std::lock_guard lock(service.core_mutex);
        // Each raise follows that pass's kick, so the three kicks run with the member's length at
        // +0, +100 and +200. The lock is taken after kick(), which locks core_mutex itself, and is
        // dropped at the end of the pass for the next one.
        service.dg_map.at(0)->members.at(0)->qlen += 100;
        EXPECT_EQ(service.min_queue_len, min_queue_len);
    }
    std::lock_guard lock(service.core_mutex);
    // Takes back the three raises of 100.
    service.dg_map.at(0)->members.at(0)->qlen -= 300;
}

TEST_F(GpuThreadTest, OwedGroupDestroyIsSentAfterTheAcknowledgement) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    // Empties the journal of start-up requests, so that the second call returns only what this
    // kick caused.
    take_journal();
    {
        std::lock_guard lock(service.core_mutex);
        // Group 3 is not the stored group, which has number 0, so the destroy concerns no group in
        // use. The push and the kick share one lock, hence the direct call instead of the kick()
        // helper, which would lock again.
        service.pending_dg_destroys.push_back(3);
        service.kick_gpu_thread(false);
        EXPECT_TRUE(service.pending_dg_destroys.empty());
    }
    std::vector<uint32_t> destroyed;
    for (const auto& request : take_journal()) {
        if (request.command == IOCTL_DG_DESTROY) {
            ASSERT_GE(request.payload.size(), 4u);
            destroyed.push_back(request.payload[0]);
        }
    }
    // Comparing the whole list also rules out a second destroy for the same group.
    EXPECT_EQ(destroyed, (std::vector<uint32_t>{3}));
}

TEST_F(GpuThreadTest, SecondGridFailingToLaunchEndsTheCycleAndTheNextKickRunsBoth) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    const uint64_t primary_before = primary();
    const uint64_t secondary_before = secondary();
    // A cycle launches three set-up kernels, the first grid, then the second.
    sim::Faults::fail_call("gpu.launch", 5, sim::gpu::kLaunchOutOfResources);
    kick(service);
    EXPECT_TRUE(log_.contains("Launch secondary grid Error")) << log_.dump();
    EXPECT_EQ(primary(), primary_before + 1);
    EXPECT_EQ(secondary(), secondary_before);
    // The first grid was already launched when the second failed, so its warps have to stop on
    // their own time; the test polls until none is left.
    EXPECT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));

    kick(service);
    // The first grid has now been launched in both cycles, the second only in this one, because
    // the failed attempt is not counted.
    EXPECT_EQ(primary(), primary_before + 2);
    EXPECT_EQ(secondary(), secondary_before + 1);
    // The warps start on their stream after the acknowledgement.
    EXPECT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() > 0; }));
}

TEST_F(GpuThreadTest, ShutdownKickEndsTheThreadAndLaterKicksReturnAtOnce) {
    store_raid5_with_two_volumes();
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    kick(service, true);
    // The join returns only if the shutdown kick really ended the thread, and it makes the exit
    // line certain to be logged before the check.
    service.gpu_thread.join();
    EXPECT_TRUE(log_.has(info, "gpu thread: exited")) << log_.dump();
    EXPECT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));
    const uint64_t kicks = ipc_load(service.ipc_page->kick_count);
    const uint64_t launches = primary();
    // With the thread gone nobody could acknowledge a kick, so this call must return without
    // waiting. The unchanged counter shows that it left before raising it.
    kick(service);
    EXPECT_EQ(ipc_load(service.ipc_page->kick_count), kicks);
    EXPECT_EQ(primary(), launches);
}

}  // namespace
}  // namespace zelko::e2e
