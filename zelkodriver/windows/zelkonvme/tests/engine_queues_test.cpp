// The queues the driver hands to the GPU engine, used as the engine does:
// commands written into the export driver's queue memory, the tail stored
// through a mapping of the doorbell page, completions read by phase.
#include <atomic>
#include <cstring>
#include <vector>

#include "member_fixture.h"

namespace {

using namespace zelkonvme_test;
using namespace zelkonvme;

constexpr ULONG kTestTag = PoolTag("TEST");

std::atomic<int> g_polls{0};
std::atomic<int> g_poll_irql{-1};
std::atomic<int> g_poll_mask{-1};
std::atomic<int> g_poll_group{-1};

void PollCallback(PVOID, ULONG dg_id, USHORT queue_mask) {
    g_poll_irql = KeGetCurrentIrql();
    g_poll_mask = queue_mask;
    g_poll_group = static_cast<int>(dg_id);
    ++g_polls;
}

class ZelkoNvmeEngineQueues : public MemberDrive {
  protected:
    void SetUp() override {
        MemberDrive::SetUp();
        host::NvmeRegisterConfig regs;
        regs.mqes = 15;  // depth 16: the phase flips after 16 commands
        host::NvmeControllerConfig c;
        c.subsystem_nqn = "nqn.2020-01.com.example:engine";
        c.nsqa = 3;
        make(regs, c);
        ASSERT_NE(start(), nullptr);
        doorbells.address = hba()->doorbell_physical;
        doorbells.length = face->bar_size() - 0x1000;
        ASSERT_EQ(zelko_map_address(&doorbells), STATUS_SUCCESS);
        page = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, kTestTag));
        g_polls = 0;
    }
    void TearDown() override {
        zelko_unmap_address(&doorbells);
        ExFreePoolWithTag(page, kTestTag);
        MemberDrive::TearDown();
    }

    // Stores a submission tail as the engine does: a plain store into its
    // mapping of the doorbell page; the controller finds it by its scan.
    void store_tail(USHORT qid, ULONG tail) {
        auto* slot = reinterpret_cast<std::atomic<ULONG>*>(doorbells.mapped +
                                                            2 * qid * hba()->doorbell_stride);
        slot->store(tail, std::memory_order_release);
        face->scan_doorbells();
    }

    ZELKO_ADDRESS_MAPPING doorbells{};
    UCHAR* page = nullptr;
};

TEST_F(ZelkoNvmeEngineQueues, WritesOnAnEngineQueueReachTheDriveWithoutInterrupts) {
    CmdQueue* q = hba()->io_queues[1];  // qid 2
    ASSERT_EQ(q->type, kQueueEngine);
    ASSERT_EQ(q->depth, 16);
    auto* sq = static_cast<NvmeCommand*>(q->sq);
    auto* cq = static_cast<volatile NvmeCompletion*>(q->cq);
    const ULONG64 data = static_cast<ULONG64>(MmGetPhysicalAddress(page).QuadPart);
    constexpr ULONG kCommands = 20;
    ULONG tail = 0;
    for (ULONG i = 0; i < kCommands; ++i) {
        std::memset(page, static_cast<int>(0x30 + i), 512);
        NvmeCommand c{};
        c.cdw0 = 0x01 | (i + 1) << 16;  // write
        c.nsid = 1;
        c.cdw10 = 1000 + i;
        c.prp1 = data;
        sq[tail] = c;
        tail = (tail + 1) % q->depth;
        store_tail(2, tail);
        // The completion: this command's identifier, the phase of its lap.
        const ULONG dw3 = cq[i % q->depth].dw3;
        EXPECT_EQ(dw3 & 0xFFFF, i + 1);
        EXPECT_EQ((dw3 >> 16) & 1, i < q->depth ? 1u : 0u) << i;
        EXPECT_EQ(dw3 >> 17, 0u);
    }
    std::vector<UCHAR> back(512);
    for (ULONG i = 0; i < kCommands; ++i) {
        ASSERT_EQ(controller->read(1, 1000 + i, 1, back.data()), host::NvmeStatus::Success);
        EXPECT_EQ(back[0], 0x30 + i);
    }
    // No interrupt: nothing was queued for the driver.
    EXPECT_EQ(sim::kernel::queued_dpc_count(), 0u);
    // The drive's SMART log counts them (host write commands, bytes 80..95).
    std::vector<uint8_t> smart(512);
    ASSERT_EQ(controller->get_log_page(0x02, 0xFFFFFFFF, smart), host::NvmeStatus::Success);
    uint64_t writes = 0;
    std::memcpy(&writes, smart.data() + 80, sizeof writes);
    EXPECT_GE(writes, kCommands);
}

TEST_F(ZelkoNvmeEngineQueues, NotificationCompletionsReachThePollCallbackOnlyWithAGroup) {
    ASSERT_EQ(RegisterVport(nullptr, nullptr, this, PollCallback), STATUS_SUCCESS);
    CmdQueue* q = hba()->notification_queue;
    ASSERT_NE(q, nullptr);
    auto* sq = static_cast<NvmeCommand*>(q->sq);
    const ULONG64 data = static_cast<ULONG64>(MmGetPhysicalAddress(page).QuadPart);
    auto submit = [&](ULONG slot, USHORT mask) {
        NvmeCommand c{};
        c.cdw0 = 0x02 | static_cast<ULONG>(mask) << 16;  // read; the CID is the queue mask
        c.nsid = 1;
        c.prp1 = data;
        sq[slot] = c;
        store_tail(1, slot + 1);
    };
    // No group id yet: the interrupt forwards nothing.
    submit(0, 0x00F0);
    sim::kernel::run_pending();
    EXPECT_EQ(g_polls, 0);
    // With a group id the next completion reaches the callback from a DPC.
    InterlockedExchange(&hba()->dg_id, 2);
    submit(1, 0x0003);
    EXPECT_EQ(g_polls, 0);  // not from the interrupt itself
    sim::kernel::run_pending();
    ASSERT_GE(g_polls, 1);
    EXPECT_EQ(g_poll_irql, DISPATCH_LEVEL);
    EXPECT_EQ(g_poll_group, 2);
    EXPECT_EQ(g_poll_mask, 0x0003);
}

}  // namespace
