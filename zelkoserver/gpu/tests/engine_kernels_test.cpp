// The device image's kernels on the simulated GPU, driven through the runtime
// layer the way the host launches them: the initialisation kernels, the
// persistent kernels' stop rule, heartbeat and flag bytes, the assertion and
// its ring line, and the launches the GPU refuses.
#include <isa-l/raid.h>
#include <isa-l.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "testing/eventually.h"
#include "sim/gpu/sim_gpu.h"
#include "zelkoserver/gpu/device/engine.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace {

using sim::gpu::GpuConfig;

using zelko::testing::eventually;

// Plays the host's part against a simulated machine. A test calls start() for the page, ring and
// streams, launch_cycle() for the kernels, then causes a stop and calls join_kernels(). The page
// is shared with running warps, so tests read it through ipc_load until the join and may use plain
// accesses after it.
class EngineKernels : public ::testing::Test {
  protected:
    // Faults are process-wide state, so whatever an earlier test set is cleared first.
    void SetUp() override { sim::Faults::reset(); }

    void start(GpuConfig config = GpuConfig{}) {
        // The machine has to be installed before gpu_runtime() is asked for, since the tests want
        // the runtime that drives it.
        machine = sim::gpu::install({config});
        rt = gpu_runtime();
        ASSERT_EQ(rt->set_device_flags(kDeviceMapHost), 0);
        // Page-aligned and a whole page long, because the full 4096 bytes are registered with the
        // runtime below.
        page = static_cast<IPCPage*>(std::aligned_alloc(4096, 4096));
        std::memset(page, 0, sizeof(IPCPage));
        // The same starting state as ipc_reset: everything 0 except this field, where 0 would name
        // group 0.
        page->bg_dg = -1;
        ASSERT_EQ(rt->host_register(page, 4096, kHostRegisterMapped), 0);
        ASSERT_EQ(rt->host_get_device_pointer(page_device, page), 0);
        ASSERT_EQ(rt->mem_alloc(ring, 65536), 0);
        ASSERT_EQ(rt->memset_device(ring, 0, 65536), 0);
        const uint32_t length = 65536;
        // Both symbols receive the ring's 8-byte device address, so the write position starts at
        // the beginning of the ring. The length symbol takes 4 bytes.
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::globalPrintfBuffer, &ring, 8), 0);
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::printfBufferPtr, &ring, 8), 0);
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::printfBufferLength, &length, 4), 0);
        ASSERT_EQ(rt->stream_create(s1), 0);
        ASSERT_EQ(rt->stream_create(s2), 0);
    }

    void TearDown() override {
        // Stays null in a test that never calls start(). The page is null then too, and free
        // accepts that.
        if (rt) {
            // Whatever a test left running ends with a kick.
            ipc_kick(*page);
            // The kernels write to the page and the ring, so both streams are drained before
            // either is released.
            rt->stream_synchronize(s1);
            rt->stream_synchronize(s2);
            rt->stream_destroy(s1);
            rt->stream_destroy(s2);
            rt->host_unregister(page);
            rt->mem_free(ring);
        }
        std::free(page);
    }

    // One cycle's launches up to the running persistent kernels, with every
    // stamp armed.
    void launch_cycle(int primary_blocks) {
        // Kept in the fixture because every_stamp_cleared() needs to know which blocks were
        // launched.
        P = primary_blocks;
        for (auto& block : page->primary_stamp) {
            for (auto& stamp : block) {
                // Any nonzero value would do: a running warp sets its stamp to 0, so a remaining
                // 1000 means that nobody cleared it.
                stamp = 1000;
            }
        }
        for (auto& block : page->secondary_stamp) {
            for (auto& stamp : block) {
                stamp = 1000;
            }
        }
        std::memset(page->primary_block_flag, 0, sizeof(page->primary_block_flag));
        std::memset(page->secondary_warp_flag, 0, sizeof(page->secondary_warp_flag));
        page->primary_block_nr = P;
        // Makes the counters equal again after an earlier kick: with kick_count 1 and
        // launched_version 0, both end at 1. Left unequal, the kernels would stop as soon as they
        // started.
        page->launched_version = page->kick_count;
        int cpus = 8;
        int min_qlen = 10;
        void* ipc_args[] = {&page_device, &cpus};
        void* param_args[] = {&min_qlen, &P};
        ASSERT_EQ(rt->launch(DeviceKernel::gpu_ipc_init, 4, 512, 0, s1, ipc_args), 0);
        ASSERT_EQ(rt->launch(DeviceKernel::gpu_param_init, 1, 1, 0, s1, param_args), 0);
        ASSERT_EQ(rt->launch(DeviceKernel::gpu_state_init, 4, 512, 0, s1, nullptr), 0);
        // The secondary kernel goes to the other stream, so the initialisation has to be finished
        // before it is launched.
        ASSERT_EQ(rt->stream_synchronize(s1), 0);
        void* primary_args[] = {&min_qlen};
        void* secondary_args[] = {&cpus};
        // With 32 threads to a warp, 384 threads make 12 warps per block, which matches the 12
        // stamps checked for each block.
        ASSERT_EQ(rt->launch(DeviceKernel::gpu_nvme_main, P, 384, 37376, s1, primary_args), 0);
        // 3 blocks of 1024 threads make 3 times 32, or 96 warps.
        ASSERT_EQ(rt->launch(DeviceKernel::gpu_k2, 3, 1024, 15808, s2, secondary_args), 0);
    }

    // Looks at primary blocks below P only, since the stamps of the others keep their armed value.
    // Call it after launch_cycle(); before that P is 0 and no primary stamp is looked at.
    bool every_stamp_cleared() {
        for (int b = 0; b < P; ++b) {
            for (int w = 0; w < 12; ++w) {
                if (ipc_load(page->primary_stamp[b][w]) != 0) {
                    return false;
                }
            }
        }
        for (auto& block : page->secondary_stamp) {
            for (auto& stamp : block) {
                if (ipc_load(stamp) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // Blocks until both kernels have ended, so a stop condition must already be set. The ASSERT
    // macros return from this helper only, not from the calling test.
    void join_kernels() {
        ASSERT_EQ(rt->stream_synchronize(s1), 0);
        ASSERT_EQ(rt->stream_synchronize(s2), 0);
        EXPECT_EQ(machine->running_warps(), 0u);
    }

    std::shared_ptr<sim::gpu::SimGpuMachine> machine;
    std::shared_ptr<GpuRuntime> rt;
    IPCPage* page = nullptr;
    DevicePtr page_device = 0;
    DevicePtr ring = 0;
    GpuStream s1, s2;
    int P = 0;
};

TEST_F(EngineKernels, PoolInitBuildsTheFieldTablesAndTheRecoveryFactors) {
    start();
    // Launched on the default stream rather than s1, hence the wait for the whole device.
    ASSERT_EQ(rt->launch(DeviceKernel::gpu_pool_init, 4, 512, 0, GpuStream{}, nullptr), 0);
    ASSERT_EQ(rt->device_synchronize(), 0);
    // Powers of the generator 2 (the oracle's multiplication), logarithms
    // their inverse, and g^-x times g^x is one.
    uint32_t power = 1;
    // The powers of 2 repeat after 255 steps, so entry 255 is 1 again. The logarithm is compared
    // only for i below 255, because at 255 the power is 1 and its logarithm is 0.
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(glb_gf8pow2_tbl[i], power) << i;
        if (i < 255) {
            ASSERT_EQ(glb_gf8log2_tbl[power], static_cast<uint32_t>(i)) << i;
        }
        power = gf_mul(2, static_cast<unsigned char>(power));
    }
    // Zero is no power of 2 in this field and has no logarithm; the table holds 0 there.
    EXPECT_EQ(glb_gf8log2_tbl[0], 0u);
    // For x = 1 the power is 2 and the factor has to be 142, since 2 times 142 is 1 in this field.
    // For x = 0 and x = 255 both are 1.
    for (int x = 0; x < 256; ++x) {
        const auto g_x = static_cast<unsigned char>(glb_gf8pow2_tbl[x]);
        EXPECT_EQ(gf_mul(raid6_recover_abp[x], g_x), 1) << x;
    }
}

TEST_F(EngineKernels, WarpsClearTheirStampsAndAKickEndsBothKernels) {
    start();
    launch_cycle(2);
    ASSERT_TRUE(eventually([&] { return every_stamp_cleared(); }));
    // Block 2 of the primary kernel was not launched: its stamps stay armed.
    EXPECT_EQ(ipc_load(page->primary_stamp[2][0]), 1000);
    // A flag is 0 before its block or warp runs, 1 while it runs and 2 after it has stopped.
    EXPECT_EQ(ipc_load(page->primary_block_flag[0]), 1);
    EXPECT_EQ(ipc_load(page->primary_block_flag[2]), 0);
    // The secondary flags are one flat array indexed by block * 32 + warp, so 95 is warp 31 of
    // block 2, the last one.
    EXPECT_EQ(ipc_load(page->secondary_warp_flag[95]), 1);
    // 24 primary and 96 secondary warps, 120 in all.
    EXPECT_EQ(machine->running_warps(), 2u * 12 + 96);

    // A stamp the host re-arms is cleared again: the warps keep looping.
    ipc_store(page->secondary_stamp[2][31], 2000);
    ipc_store(page->primary_stamp[1][11], 2000);
    ASSERT_TRUE(eventually([&] { return every_stamp_cleared(); }));

    ipc_kick(*page);
    join_kernels();
    EXPECT_EQ(page->primary_block_flag[0], 2);
    EXPECT_EQ(page->primary_block_flag[1], 2);
    EXPECT_EQ(page->primary_block_flag[2], 0);
    for (int i = 0; i < 96; ++i) {
        EXPECT_EQ(page->secondary_warp_flag[i], 2) << i;
    }
    EXPECT_EQ(stopped_warp_nr, 2u * 12 + 96);
    // Counts the warps of the primary kernel only: 2 blocks of 12.
    EXPECT_EQ(total_phyq_warps, 24u);
    EXPECT_EQ(page->gpu_assert, 0);

    // The next cycle launches and runs again.
    launch_cycle(1);
    ASSERT_TRUE(eventually([&] { return every_stamp_cleared(); }));
    ipc_kick(*page);
    join_kernels();
    EXPECT_EQ(page->primary_block_flag[0], 2);
    // 108, not 120 + 108: the count starts over with each cycle.
    EXPECT_EQ(stopped_warp_nr, 12u + 96);
}

// Each condition of the stop rule ends every warp of both kernels.
TEST_F(EngineKernels, EveryConditionOfTheStopRuleEndsBothKernels) {
    // Each case changes one condition and leaves the others at their running state, so the stop
    // can be put down to that condition alone.
    struct Case {
        const char* name;
        std::function<void(IPCPage&)> stop;
    };
    const Case cases[] = {
        {"kick", [](IPCPage& p) { ipc_kick(p); }},
        {"assertion", [](IPCPage& p) { ipc_store(p.gpu_assert, int32_t{9}); }},
        {"assertion reported", [](IPCPage& p) { ipc_store(p.assert_reported, uint8_t{1}); }},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // launch_cycle() does not touch the assertion words. Without these two lines the case
        // after an assertion would stop before its warps had served.
        page->gpu_assert = 0;
        page->assert_reported = 0;
        launch_cycle(3);
        ASSERT_TRUE(eventually([&] { return every_stamp_cleared(); }));
        c.stop(*page);
        join_kernels();
        EXPECT_EQ(page->primary_block_flag[2], 2);
        EXPECT_EQ(page->secondary_warp_flag[0], 2);
    }
}

TEST_F(EngineKernels, AnAssertionStopsEveryWarpAndLeavesItsLineInTheRing) {
    start();
    launch_cycle(3);
    // Makes warp 5 of block 1 in the secondary kernel assert with code 42. These three numbers
    // come back in the page and in the ring record.
    machine->make_warp_die(DeviceKernel::gpu_k2, 1, 5, 42);
    // No kick: the assertion alone ends both kernels.
    join_kernels();
    EXPECT_EQ(page->gpu_assert, 42);
    // The counters still match, which shows that no kick took part in the stop.
    EXPECT_EQ(page->kick_count, page->launched_version);
    // Index 37, block 1 warp 5: even the warp that asserted reports itself as stopped.
    EXPECT_EQ(page->secondary_warp_flag[32 + 5], 2);

    // The record holds an 8-byte header, then one 16-byte slot per argument, then the format text.
    // Within a slot the length comes first and the value sits 8 bytes in, so argument 0 has its
    // length at byte 8 and its value at byte 16.
    unsigned char record[256];
    ASSERT_EQ(rt->memcpy_to_host(record, ring, sizeof(record)), 0);
    uint16_t header[4];
    std::memcpy(header, record, 8);
    EXPECT_EQ(header[0], 0xC811);
    EXPECT_EQ(header[2], 1);       // block
    EXPECT_EQ(header[3], 5 * 32);  // thread: the warp's leader
    // In the order of the format string: block, warp, assertion code and the count.
    const uint32_t expected[4] = {1, 5, 42, 1};
    for (int i = 0; i < 4; ++i) {
        int32_t length = 0;
        uint32_t value = 0;
        std::memcpy(&length, record + 8 + 16 * i, 4);
        std::memcpy(&value, record + 16 + 16 * i, 4);
        EXPECT_EQ(length, 4) << i;
        EXPECT_EQ(value, expected[i]) << i;
    }
    // The header gives the offset of the format text: 8 + 4 * 16 = 72. Its length is stored at
    // byte 72 and the characters begin at byte 80.
    EXPECT_EQ(header[1], 8 + 4 * 16);
    int32_t format_length = 0;
    std::memcpy(&format_length, record + header[1], 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record + header[1] + 8)),
              "Assert[%u,%u]: %d cnt=%u\n");
    EXPECT_EQ(format_length, 26);  // with its NUL

    // The device's write position moved one record.
    uint64_t position = 0;
    ASSERT_EQ(rt->memcpy_from_symbol(&position, DeviceSymbol::printfBufferPtr, 8), 0);
    // The text ends at byte 106, 80 plus 26, yet the position moves by 256, so the step does not
    // follow the amount written.
    EXPECT_EQ(position, ring + 256);
}

TEST_F(EngineKernels, TheLaunchesTheGpuRefuses) {
    struct Case {
        const char* name;
        int minor;
        DeviceKernel kernel;
        unsigned block;
        size_t shared;
        int expected;
    };
    // The pairs sit on either side of a limit: 512 and 513 threads for the kernel with its own
    // bound, 1024 and 1025 for the one without, and 49152 and 49153 bytes of shared memory.
    const Case cases[] = {
        {"capability 7.5", 5, DeviceKernel::gpu_state_init, 512, 0, sim::gpu::kNoKernelImage},
        {"block above the bound", 6, DeviceKernel::gpu_state_init, 513, 0,
         sim::gpu::kLaunchOutOfResources},
        {"unbounded kernel, 1024 threads", 6, DeviceKernel::gpu_param_init, 1024, 0, 0},
        {"more than 1024 threads", 6, DeviceKernel::gpu_param_init, 1025, 0,
         sim::gpu::kInvalidValue},
        {"shared memory above the default maximum", 6, DeviceKernel::gpu_state_init, 512, 49153,
         sim::gpu::kInvalidValue},
        {"shared memory at the default maximum", 6, DeviceKernel::gpu_state_init, 512, 49152, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuConfig config;
        // Only this case sets the major number as well, giving 7.5; the others keep the default
        // major and set minor 6.
        if (c.minor == 5) {
            config.major = 7;
        }
        config.minor = c.minor;
        // A new machine for each case, so the launch count below starts at 0.
        machine = sim::gpu::install({config});
        // The fixture's runtime stays null, which keeps TearDown away from the page and streams
        // this test never creates.
        rt = nullptr;
        auto runtime = gpu_runtime();
        // gpu_param_init takes two arguments; gpu_state_init takes none, so the array does not
        // matter to it.
        int args[2] = {1, 1};
        void* argv[] = {&args[0], &args[1]};
        EXPECT_EQ(runtime->launch(c.kernel, 1, c.block, c.shared, GpuStream{}, argv), c.expected);
        // The answer of launch is also left as the last error, which the host's launch code reads
        // after each persistent kernel.
        EXPECT_EQ(runtime->get_last_error(), c.expected);
        EXPECT_EQ(machine->launches(c.kernel), c.expected == 0 ? 1u : 0u);
    }
}

TEST_F(EngineKernels, TheDynamicSharedMemoryMaximumFollowsTheKernelsAttribute) {
    start();
    // 60000 lies above the default maximum of 49152, so the launch further down succeeds only
    // because of this attribute.
    ASSERT_EQ(rt->func_set_attribute(DeviceKernel::gpu_state_init,
                                     KernelAttribute::max_dynamic_shared_memory_size, 60000),
              0);
    ASSERT_EQ(rt->func_set_attribute(DeviceKernel::gpu_state_init,
                                     KernelAttribute::preferred_shared_memory_carveout, 100),
              0);
    KernelAttributes a;
    ASSERT_EQ(rt->func_get_attributes(DeviceKernel::gpu_state_init, a), 0);
    EXPECT_EQ(a.static_shared_bytes, 0u);
    EXPECT_EQ(a.max_dynamic_shared_bytes, 60000);
    EXPECT_EQ(a.preferred_carveout, 100);
    EXPECT_EQ(a.max_threads_per_block, 512);
    EXPECT_EQ(rt->launch(DeviceKernel::gpu_state_init, 1, 512, 60000, GpuStream{}, nullptr), 0);
    // One byte above the value just set, which shows that the kernel's own attribute is now the
    // limit.
    EXPECT_EQ(rt->launch(DeviceKernel::gpu_state_init, 1, 512, 60001, GpuStream{}, nullptr),
              sim::gpu::kInvalidValue);
    // Above the device's opt-in maximum.
    EXPECT_EQ(rt->func_set_attribute(DeviceKernel::gpu_state_init,
                                     KernelAttribute::max_dynamic_shared_memory_size, 101377),
              sim::gpu::kInvalidValue);
}

TEST_F(EngineKernels, AnUntranslatableAddressIsAnErrorOfTheLaunch) {
    start();
    // An IPC page address that maps nothing: the warps cannot serve and
    // return; the launch reports the address.
    DevicePtr bogus = 0xD000'1234'0000'0000ull;
    // launch_cycle() passes page_device to gpu_ipc_init, so the swap hands the kernels the bad
    // address while bogus keeps the real one. The swap after the join restores it for the second
    // half.
    std::swap(bogus, page_device);
    // The launches and the waits still answer 0 here, as the helpers assert; the fault shows only
    // in the last error and the machine's count.
    launch_cycle(1);
    join_kernels();
    std::swap(bogus, page_device);
    EXPECT_GT(machine->bad_addresses(), 0u);
    EXPECT_EQ(rt->get_last_error(), sim::gpu::kIllegalAddress);
    // launch_cycle() cleared this flag, and no warp could reach the page to set it to 1 or 2.
    EXPECT_EQ(page->secondary_warp_flag[0], 0);

    // A ring whose address maps nothing: an assertion still stops the engine,
    // reported as the broken address.
    const uint64_t bad_ring = 0xD000'5678'0000'0000ull;
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::globalPrintfBuffer, &bad_ring, 8), 0);
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::printfBufferPtr, &bad_ring, 8), 0);
    launch_cycle(1);
    machine->make_warp_die(DeviceKernel::gpu_nvme_main, 0, 0, 7);
    join_kernels();
    // The assertion was raised with code 7, but the failed write to the ring replaces it with the
    // code for a bad address.
    EXPECT_EQ(page->gpu_assert, ZK_BAD_ADDR);
    EXPECT_EQ(rt->get_last_error(), sim::gpu::kIllegalAddress);
}

TEST_F(EngineKernels, AStalledWarpKeepsItsStampWhileTheOthersClearTheirs) {
    start();
    // Set before the launch, so the warp does not clear its stamp even once.
    machine->stall_heartbeat(DeviceKernel::gpu_nvme_main, 0, 3);
    launch_cycle(1);
    ASSERT_TRUE(eventually([&] {
        // More than two loops prove that the warp is running and merely leaves its stamp alone;
        // otherwise a warp that had not started yet would look the same. The two neighbouring
        // stamps show that other warps do clear theirs.
        return machine->warp_loops(DeviceKernel::gpu_nvme_main, 0, 3) > 2 &&
               ipc_load(page->primary_stamp[0][4]) == 0 && ipc_load(page->secondary_stamp[0][3]) == 0;
    }));
    EXPECT_EQ(ipc_load(page->primary_stamp[0][3]), 1000);
    // Lifts the stall without a new launch; the same warp then clears the stamp on a later loop.
    machine->stall_heartbeat(DeviceKernel::gpu_nvme_main, 0, 3, false);
    ASSERT_TRUE(eventually([&] { return ipc_load(page->primary_stamp[0][3]) == 0; }));
}

}  // namespace
