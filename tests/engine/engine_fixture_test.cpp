// The engine fixture on the whole machine: the kernels run on the driver's
// IPC page, supervised on the virtual clock, and stop on a kick; the virtual
// queues the fixture sets up reach the device as the engine will read them.
#include "engine_fixture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "zelkoserver/gpu/gpu_diagnostics.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace zelko::e2e {
namespace {

using KernelLaunchOnTheMachine = EngineFixture;
using spdlog::level::info;

TEST_F(KernelLaunchOnTheMachine, KernelsServeTheDriversIpcPageUntilAKick) {
    stage_group(0, 4, 3000, {{0}, {1}, {2}});
    setup_virtual_queue(0, 1);
    start_gpu_thread();
    kick();
    EXPECT_EQ(page().dgs[0][4], 3);  // committed
    let_warps_loop();
    for (int i = 0; i < 8; ++i) {
        tick();
    }
    EXPECT_FALSE(log.contains("no response")) << log.dump();

    // The group's queue-pair record reached the device with the queue's
    // device addresses.
    NvmeQpRecord record{};
    ASSERT_EQ(gpu_runtime()->memcpy_from_symbol(&record, DeviceSymbol::nvme_qps, sizeof(record),
                                                sizeof(record) * kGroupQpFirstRecord),
              0);
    EXPECT_EQ(record.sq_device, dma->dg_sq_memory(0, 1).device_address);
    EXPECT_EQ(record.cq_doorbell_device, dma->dg_page_memory(0).device_address + 12);
    EXPECT_EQ(record.valid, 1);

    // The next cycle finds no active group: what the kick left stays.
    deactivate_group(0);
    kick();
    EXPECT_EQ(page().bg_dg, -1);
    EXPECT_EQ(page().primary_block_flag[0], 2);
    EXPECT_EQ(page().secondary_warp_flag[95], 2);
    EXPECT_EQ(gpu_machine->running_warps(), 0u);
    EXPECT_EQ(gpu_machine->live_streams(), 0u);
    EXPECT_FALSE(printf_ring_start());
    EXPECT_TRUE(log.has(info, "No active DGs")) << log.dump();
}

TEST_F(KernelLaunchOnTheMachine, SubmissionsAndCompletionsUseTheGroupsQueueMemory) {
    setup_virtual_queue(2, 5);
    NvmeSqe sqe{};
    sqe.opcode = 2;
    sqe.cid = 77;
    sqe.slba = 12;
    submit(2, 5, sqe);
    EXPECT_EQ(sq_tail_doorbell(2, 5), 1u);
    // The engine reads the entry at the queue's device address.
    NvmeSqe seen{};
    ASSERT_EQ(gpu_runtime()->memcpy_to_host(&seen, dma->dg_sq_memory(2, 5).device_address, 64), 0);
    EXPECT_EQ(seen.cid, 77);
    EXPECT_EQ(seen.slba, 12u);

    // A completion the engine posts with the current phase is taken once.
    EXPECT_FALSE(take_completion(2, 5));
    NvmeCqe cqe{};
    cqe.cid = 77;
    cqe.status = 1;  // phase 1, success
    ASSERT_EQ(gpu_runtime()->memcpy_to_device(dma->dg_cq_memory(2, 5).device_address, &cqe, 16), 0);
    auto taken = take_completion(2, 5);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->cid, 77);
    EXPECT_FALSE(take_completion(2, 5));
    uint32_t head = 0;
    std::memcpy(&head, reinterpret_cast<const uint8_t*>(dma->dg_page_memory(2).user_address) + 44, 4);
    EXPECT_EQ(head, 1u);
}

}  // namespace
}  // namespace zelko::e2e
