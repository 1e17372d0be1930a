// The launch cycle on the simulated GPU, with a GPU thread and a kicking
// thread as the service core runs them, on the virtual clock: the 500 ms
// supervision waits end only when the test moves time, and the test lets the
// warps loop between ticks.
#include "zelkoserver/gpu/kernel_launch.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "testing/eventually.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/log_capture.h"
#include "zelkoserver/gpu/gpu_diagnostics.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace {

using sim::gpu::GpuConfig;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

using zelko::testing::eventually;

// The engine's host side as the service core drives it: the resources
// uploaded, an IPC page with one active group, a GPU thread that commits and
// runs launch cycles, and a kick that waits for the acknowledgement.
class KernelLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
    }

    void start(GpuConfig config = GpuConfig{}) {
        machine = sim::gpu::install({config});
        gpu = GPUDevice::create(nullptr, 0);
        ASSERT_TRUE(gpu) << log.dump();
        rt = gpu_runtime();
        page = static_cast<IPCPage*>(std::aligned_alloc(4096, 4096));
        ipc_reset(*page);
        page->dgs[0][4] = 3;  // one active group of three members
        std::memcpy(page->staged_dgs, page->dgs, sizeof(page->dgs));
        ASSERT_EQ(rt->host_register(page, 4096, kHostRegisterMapped), 0);
        memory.user_address = reinterpret_cast<uint64_t>(page);
        ASSERT_EQ(rt->host_get_device_pointer(memory.device_address, page), 0);
        std::array<int64_t, kAddrOffsEntries> offsets;
        offsets.fill(kAddrOffsNotMapped);
        ASSERT_EQ(gpu_init_resources(ZELKO_DMA_Pool{}, offsets), 0) << log.dump();
        baseline_allocations = machine->live_allocations();
        gpu_thread = sim::Clock::start_thread([this] { gpu_thread_main(); });
    }

    void TearDown() override {
        if (gpu_thread.joinable()) {
            {
                std::unique_lock lock(mutex);
                running = false;
                ipc_kick(*page);
                kick_condition.notify_all();
            }
            kick_condition.close();  // also ends a parked thread
            gpu_thread.join();
        }
        if (rt && page) {
            rt->host_unregister(page);
        }
        std::free(page);
        sim::Clock::use_virtual(false);
    }

    void gpu_thread_main() {
        std::unique_lock lock(mutex);
        while (running && !kick_condition.closed()) {
            if (ipc_load(page->launched_version) == ipc_load(page->kick_count)) {
                kick_condition.wait(lock);
                continue;
            }
            ipc_commit(*page);
            gpu_run_kernels(gpu, lock, kick_condition, ack_condition, memory, cpu_count, 10, {});
        }
        ack_condition.notify_all();
    }

    // The kick: returns once the GPU thread acknowledged it.
    void kick() {
        std::unique_lock lock(mutex);
        ipc_kick(*page);
        kick_condition.notify_all();
        ack_condition.wait(lock);
    }

    int primary_blocks() { return page->primary_block_nr; }

    // Loops of every warp of the running kernels.
    std::vector<uint64_t> loops() {
        std::vector<uint64_t> all;
        for (int b = 0; b < primary_blocks(); ++b) {
            for (unsigned w = 0; w < 12; ++w) {
                all.push_back(machine->warp_loops(DeviceKernel::gpu_nvme_main, b, w));
            }
        }
        for (unsigned b = 0; b < 3; ++b) {
            for (unsigned w = 0; w < 32; ++w) {
                all.push_back(machine->warp_loops(DeviceKernel::gpu_k2, b, w));
            }
        }
        return all;
    }

    // Lets every warp go round its loop twice more.
    void let_warps_loop() {
        const auto before = loops();
        ASSERT_TRUE(eventually([&] {
            const auto now = loops();
            for (size_t i = 0; i < now.size(); ++i) {
                if (now[i] < before[i] + 2) {
                    return false;
                }
            }
            return true;
        }));
    }

    // Moves time by one supervision period once the GPU thread has fixed its
    // deadline; a move made earlier would only push the deadline further out.
    void advance_one_period() {
        ASSERT_TRUE(eventually([&] { return sim::Clock::thread_waiting(gpu_thread.get_id()); }));
        sim::Clock::advance(std::chrono::milliseconds(500));
    }

    // One supervision tick: time moves 500 ms, the GPU thread runs its checks
    // (the thermal step's clock reading marks their end), then the warps loop.
    void tick() {
        const uint64_t readings = sim::Faults::calls("gpu_management.get_clock");
        advance_one_period();
        ASSERT_TRUE(eventually(
            [&] { return sim::Faults::calls("gpu_management.get_clock") > readings; }));
        let_warps_loop();
    }

  public:
    bool nothing_left() {
        return machine->live_streams() == 0 && machine->running_warps() == 0 &&
               machine->live_allocations() == baseline_allocations && !printf_ring_start();
    }

    std::shared_ptr<sim::gpu::SimGpuMachine> machine;
    std::shared_ptr<GPUDevice> gpu;
    std::shared_ptr<GpuRuntime> rt;
    IPCPage* page = nullptr;
    GPUDeviceMemory memory;
    size_t baseline_allocations = 0;
    uint32_t cpu_count = 8;
    std::mutex mutex;
    GpuCondition kick_condition;
    GpuCondition ack_condition;
    bool running = true;
    std::thread gpu_thread;
    zelko::testing::LogCapture log;
};

TEST_F(KernelLaunch, TenVirtualSecondsPassWithoutAWarpFallingSilent) {
    start();
    kick();
    EXPECT_TRUE(eventually([&] { return machine->running_warps() == 3u * 12 + 96; }));
    let_warps_loop();
    for (int i = 0; i < 20; ++i) {
        tick();
    }
    EXPECT_FALSE(log.contains("no response")) << log.dump();
    EXPECT_EQ(machine->launches(DeviceKernel::gpu_nvme_main), 1u);
}

TEST_F(KernelLaunch, AStalledWarpIsReportedAtThreeAndTenSeconds) {
    start();
    machine->stall_heartbeat(DeviceKernel::gpu_nvme_main, 1, 4);
    kick();
    let_warps_loop();
    for (int i = 0; i < 21; ++i) {
        tick();
    }
    const std::string prefix = "GPU Kernel 1 Block 1 Warp 4 no response over ";
    EXPECT_TRUE(log.has(err, prefix + "3 seconds")) << log.dump();
    EXPECT_TRUE(log.has(err, prefix + "10 seconds")) << log.dump();
    for (const auto& line : log.lines()) {
        if (line.text.find("no response") != std::string::npos) {
            EXPECT_TRUE(line.text == prefix + "3 seconds" || line.text == prefix + "10 seconds")
                << line.text;
        }
    }
}

TEST_F(KernelLaunch, AKickEndsBothKernelsAndTheNextCycleLaunches) {
    start();
    kick();
    let_warps_loop();
    ipc_store(page->bg_dg, int16_t{2});
    // The next cycle finds no active group, so what the kick left stays.
    page->staged_dgs[0][4] = 0;
    kick();
    EXPECT_EQ(page->bg_dg, -1);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(page->primary_block_flag[b], 2) << b;
    }
    for (int i = 0; i < 96; ++i) {
        EXPECT_EQ(page->secondary_warp_flag[i], 2) << i;
    }
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(log.has(info, "No active DGs")) << log.dump();

    // With the group active again, the next kick launches a new cycle.
    page->staged_dgs[0][4] = 3;
    kick();
    EXPECT_EQ(machine->launches(DeviceKernel::gpu_nvme_main), 2u);
    EXPECT_EQ(machine->launches(DeviceKernel::gpu_k2), 2u);
    let_warps_loop();
    EXPECT_EQ(page->primary_block_flag[0], 1);
}

TEST_F(KernelLaunch, AnAssertionEndsSupervisionAndParksTheGpuThread) {
    start();
    kick();
    let_warps_loop();
    const uint64_t marker = 0x600DF00D;
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::raid_cmd_pool, &marker, 8), 0);
    ipc_store(page->bg_dg, int16_t{1});
    machine->make_warp_die(DeviceKernel::gpu_k2, 2, 7, 5);
    ASSERT_TRUE(eventually([&] { return ipc_load(page->gpu_assert) != 0; }));
    EXPECT_EQ(page->gpu_assert, 5);
    // Within one tick the supervision ends. Every warp has stopped, so the
    // machine is idle and time may already have jumped past the GPU thread's
    // deadline by itself: the move is plain, not one that waits for the
    // thread to block first (it may be parked, stepping through its waits).
    sim::Clock::advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(eventually([&] { return ipc_load(page->bg_dg) == -1; }));
    ASSERT_TRUE(eventually([&] { return machine->running_warps() == 0; }));

    // The diagnostic report's reads: the ring's line and the pools.
    gpu_print_assert_info();
    EXPECT_TRUE(log.has(err, "Assert[2,7]: 5 cnt=1")) << log.dump();
    std::vector<uint8_t> pools(kDiagPoolBytes);
    ASSERT_EQ(gpu_copy_diag_pools(pools.data()), 0);
    uint64_t copied = 0;
    std::memcpy(&copied, pools.data() + kDiagRaidCmdPoolOffset, 8);
    EXPECT_EQ(copied, marker);

    // The parked thread answers a later kick without launching.
    kick();
    EXPECT_EQ(machine->launches(DeviceKernel::gpu_nvme_main), 1u);
    EXPECT_TRUE(printf_ring_start());  // the asserted cycle's ring stays
}

TEST_F(KernelLaunch, FiveSmsLaunchTwoPrimaryBlocksAndArmTheirStamps) {
    GpuConfig config;
    config.multiprocessor_count = 5;
    start(config);
    page->primary_stamp[2][0] = 0;
    kick();
    EXPECT_EQ(page->primary_block_nr, 2);
    EXPECT_TRUE(eventually([&] { return machine->running_warps() == 2u * 12 + 96; }));
    let_warps_loop();
    // The watchdog re-arms the 24 stamps of the two blocks, and not block 2's.
    advance_one_period();
    ASSERT_TRUE(eventually([&] { return sim::Faults::calls("gpu_management.get_clock") > 0; }));
    EXPECT_EQ(page->primary_stamp[2][0], 0);
    EXPECT_EQ(page->primary_block_flag[2], 0);
}

TEST_F(KernelLaunch, ThreeSmsAreTooFewAndNothingIsLaunched) {
    GpuConfig config;
    config.multiprocessor_count = 3;
    start(config);
    kick();
    EXPECT_TRUE(log.has(err, "GPU has 3 SMs, too few for the primary grid")) << log.dump();
    EXPECT_EQ(machine->launches(DeviceKernel::gpu_nvme_main), 0u);
    EXPECT_TRUE(nothing_left());
}

// Every early end of a cycle acknowledges the kick and leaves no stream, ring
// or running kernel behind.
TEST_F(KernelLaunch, EveryEarlyEndAcknowledgesAndLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void(KernelLaunch&)> arrange;
        spdlog::level::level_enum level;
        std::string message;  // a prefix of the logged line
    };
    const Case cases[] = {
        {"too many CPUs", [](KernelLaunch& t) { t.cpu_count = 129; }, err,
         "cpunr(129) > NVMeMaxDGQNR(128)"},
        {"queue-pair upload", [](KernelLaunch&) { sim::Faults::fail_call("gpu.get_symbol_address", 1, 5); },
         err, "Failed to update nvme qps"},
        {"no active group", [](KernelLaunch& t) { t.page->staged_dgs[0][4] = 0; }, info,
         "No active DGs"},
        {"stream 1", [](KernelLaunch&) { sim::Faults::fail_call("gpu.stream_create", 1, 2); }, err,
         "Failed to create stream 1"},
        {"stream 2", [](KernelLaunch&) { sim::Faults::fail_call("gpu.stream_create", 2, 2); }, err,
         "Failed to create stream 2"},
        {"printf ring", [](KernelLaunch&) { sim::Faults::fail_call("gpu.mem_alloc", 1, 2); }, err,
         "Failed to init cuPrintf"},
        {"shared memory attribute",
         [](KernelLaunch&) { sim::Faults::fail_call("gpu.func_set_attribute", 3, 1); }, err,
         "Set grid attribute Error: "},
        {"first initialisation kernel", [](KernelLaunch&) { sim::Faults::fail_call("gpu.launch", 1, 8); },
         err, "Launch primary grid Error: "},
        {"primary grid", [](KernelLaunch&) { sim::Faults::fail_call("gpu.launch", 4, 8); }, err,
         "Launch primary grid Error: "},
        {"secondary grid", [](KernelLaunch&) { sim::Faults::fail_call("gpu.launch", 5, 8); }, err,
         "Launch secondary grid Error: "},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        cpu_count = 8;
        page->staged_dgs[0][4] = 3;
        c.arrange(*this);
        kick();  // returns: the early end acknowledged
        bool found = false;
        for (const auto& line : log.lines()) {
            found |= line.level == c.level && line.text.rfind(c.message, 0) == 0;
        }
        EXPECT_TRUE(found) << log.dump();
        EXPECT_TRUE(nothing_left());
        EXPECT_EQ(page->kick_count, page->launched_version);
        sim::Faults::reset();
    }
}

TEST(KernelLaunchWatchdog, StampsAreReportedAtTheirAgesAndClearedOnesReArmed) {
    zelko::testing::LogCapture log;
    struct Case {
        uint32_t age;
        bool reported;
    };
    const Case cases[] = {{1, false},   {2, false},    {3, true},     {4, false},   {9, false},
                          {10, true},   {11, false},   {20, true},    {59, false},  {60, true},
                          {70, false},  {600, true},   {1200, true},  {1800, true}, {3000, true},
                          {3599, false}, {3600, true}, {5400, false}, {7200, true}, {7201, false}};
    auto page = std::make_unique<IPCPage>();
    const uint32_t armed = 1'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        log.clear();
        std::memset(page.get(), 0, sizeof(IPCPage));
        page->primary_stamp[1][11] = static_cast<int32_t>(armed);
        page->secondary_stamp[2][31] = static_cast<int32_t>(armed);
        gpu_watchdog_check(page.get(), armed + c.age, 2);
        EXPECT_EQ(log.has(err, "GPU Kernel 1 Block 1 Warp 11 no response over " +
                                   std::to_string(c.age) + " seconds"),
                  c.reported)
            << log.dump();
        EXPECT_EQ(log.has(err, "GPU Kernel 2 Block 2 Warp 31 no response over " +
                                   std::to_string(c.age) + " seconds"),
                  c.reported);
        // Every cleared stamp of the P blocks and the secondary kernel is
        // armed again; a block beyond P is not looked at.
        EXPECT_EQ(static_cast<uint32_t>(page->primary_stamp[0][0]), armed + c.age);
        EXPECT_EQ(static_cast<uint32_t>(page->secondary_stamp[0][5]), armed + c.age);
        EXPECT_EQ(page->primary_stamp[2][0], 0);
        EXPECT_EQ(static_cast<uint32_t>(page->primary_stamp[1][11]), armed);
    }
}

TEST(KernelLaunchThermal, TheClockLimitFollowsAThrottlingGpuDownOnly) {
    sim::Faults::reset();
    auto machine = sim::gpu::install();
    auto gpu = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu);
    zelko::testing::LogCapture log;
    ManagedGpu managed;
    auto management = gpu_management();
    ASSERT_EQ(management->device_by_uuid(gpu->uuid(), managed), 0);
    // Readings relative to the limit now (1740 in a fresh process): 140 below
    // it, then 5 above the new limit, then 15 below it, then under 465.
    const uint32_t start = gpu_locked_clock_limit();
    ASSERT_GE(start, 700u);
    struct Case {
        uint32_t reading;
        uint32_t limit;
    };
    const Case cases[] = {{start - 140, start - 155},
                          {start - 150, start - 155},
                          {start - 160, start - 175},
                          {460, start - 175},
                          {0, start - 175}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reading);
        log.clear();
        if (c.reading == 0) {
            sim::Faults::fail_call("gpu_management.get_clock", 1, 3);
        } else {
            ASSERT_EQ(management->set_locked_clocks(managed, c.reading, c.reading), 0);
        }
        gpu_thermal_step(*gpu);
        EXPECT_EQ(gpu_locked_clock_limit(), c.limit);
        const bool lowered = c.reading != 0 && c.limit == c.reading - 15;
        EXPECT_EQ(log.has(warn, "GPU Thermal Throttled: Under clock to " + std::to_string(c.limit) +
                                    " MHz"),
                  lowered)
            << log.dump();
        if (lowered) {
            EXPECT_EQ(machine->locked_clocks(0), std::make_pair(c.limit, c.limit));
        }
    }
}

TEST_F(KernelLaunch, DmaErrorsAreReportedOnEveryTickWhileTheyStand) {
    start();
    kick();
    let_warps_loop();
    ipc_store(page->pd_dma_errors[7], 3);
    tick();
    ASSERT_TRUE(eventually([&] { return log.has(err, "PDInst[7] have 3 DMA errors"); }));
    log.clear();
    tick();
    ASSERT_TRUE(eventually([&] { return log.has(err, "PDInst[7] have 3 DMA errors"); }));
    // A new launch starts its counts from zero.
    kick();
    EXPECT_EQ(page->pd_dma_errors[7], 0);
}

}  // namespace
