// The driver's own queues after bring-up: command identifiers, limits,
// completion status, the 30-second watchdog with a held command, and the
// controller's fatal status.
#include <cstring>
#include <thread>
#include <vector>

#include "member_fixture.h"

namespace {

using namespace zelkonvme_test;
using namespace zelkonvme;

constexpr ULONG kTestTag = PoolTag("TEST");

class ZelkoNvmeQueues : public MemberDrive {
  protected:
    void SetUp() override {
        MemberDrive::SetUp();
        host::NvmeControllerConfig c;
        c.subsystem_nqn = "nqn.2020-01.com.example:queues";
        c.nsqa = 3;  // notification, engine 2 and 3, internal 4
        make({}, c);
        ASSERT_NE(start(), nullptr);
        buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, kTestTag));
        std::memset(buffer, 0xEE, 4096);
    }
    void TearDown() override {
        // The adapter goes before the requests: its removal completes those
        // it still holds.
        remove();
        for (SrbExt* r : requests) {
            ExFreePoolWithTag(r, kTestTag);
        }
        ExFreePoolWithTag(buffer, kTestTag);
        MemberDrive::TearDown();
    }

    // An internal request (no SRB) kept by the test.
    SrbExt* request() {
        auto* r = static_cast<SrbExt*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kSrbExtSize, kTestTag));
        InitSrbExt(r, hba(), nullptr);
        requests.push_back(r);
        return r;
    }

    // A one-block read of `lba` into the test buffer on the Internal I/O Queue.
    UCHAR read(SrbExt* r, ULONG lba) {
        NvmeCommand c{};
        c.cdw0 = 0x02;
        c.nsid = 1;
        c.cdw10 = lba;
        r->command = c;
        EXPECT_TRUE(BuildPrpFromBuffer(r, buffer, 512));
        return SubmitCommand(hba()->internal_queue, r, &r->command);
    }

    // A read of LBA 0 the controller holds (every later read is held too);
    // null when it was refused or never reached the controller.
    SrbExt* held_read() {
        host::NvmeFault fault;
        fault.match.opcode = 0x02;
        fault.hold = true;
        controller->add_fault(fault);
        SrbExt* r = request();
        return read(r, 0) == 0 && controller->wait_held(1) ? r : nullptr;
    }

    UCHAR* buffer = nullptr;
    std::vector<SrbExt*> requests;
};

TEST_F(ZelkoNvmeQueues, ReadsOnTheInternalQueueCompleteThroughTheInterruptAndDpc) {
    std::vector<UCHAR> data(512, 0x5C);
    ASSERT_EQ(controller->write(1, 7, 1, data.data()), host::NvmeStatus::Success);
    SrbExt* r = request();
    ASSERT_EQ(read(r, 7), 0);
    // The first command of a fresh queue carries identifier 2.
    EXPECT_EQ(r->command.cdw0 >> 16, 2u);
    // Completed only once the DPC the interrupt queued has run.
    EXPECT_EQ(r->status, 0);
    sim::kernel::run_pending();
    EXPECT_EQ(r->status, kSrbSuccess);
    EXPECT_EQ(std::memcmp(buffer, data.data(), 512), 0);
    EXPECT_EQ(hba()->internal_queue->outstanding, 0);
    // The head doorbell followed the completion.
    const ULONG qid = hba()->internal_queue->qid;
    EXPECT_EQ(sim::phys::read(face->cq_head_doorbell(static_cast<uint16_t>(qid)), 4), 1u);
}

TEST_F(ZelkoNvmeQueues, CompletionStatusBecomesSrbStatus) {
    struct Case {
        host::NvmeStatus status;
        UCHAR srb;
    };
    for (const Case& k : {Case{host::NvmeStatus::InvalidField, kSrbInvalidParameter},
                          Case{host::NvmeStatus::InvalidOpcode, kSrbInvalidRequest},
                          Case{host::NvmeStatus::DataTransferError, kSrbInternalError},
                          Case{host::NvmeStatus::LbaOutOfRange, kSrbInternalError},
                          Case{host::NvmeStatus::UnrecoveredReadError, kSrbError},
                          Case{host::NvmeStatus::WriteFault, kSrbError}}) {
        host::NvmeFault fault;
        fault.match.opcode = 0x02;
        fault.match.queue = host::NvmeQueue::Io;
        fault.status = k.status;
        controller->add_fault(fault);
        SrbExt* r = request();
        ASSERT_EQ(read(r, 0), 0);
        sim::kernel::run_pending();
        EXPECT_EQ(r->status, k.srb) << static_cast<int>(k.status);
        EXPECT_EQ(r->completion.dw3 >> 17, static_cast<ULONG>(k.status));
    }
}

TEST_F(ZelkoNvmeQueues, IdentifiersWrapAndTheQueueRefusesBeyondItsLimit) {
    // Every read waits on the controller.
    host::NvmeFault fault;
    fault.match.opcode = 0x02;
    fault.match.count = 0;
    fault.hold = true;
    controller->add_fault(fault);
    CmdQueue* q = hba()->internal_queue;
    ASSERT_EQ(q->depth, 512);
    std::vector<ULONG> cids;
    for (int i = 0; i < 480; ++i) {
        SrbExt* r = request();
        ASSERT_EQ(read(r, 0), 0) << i;
        cids.push_back(r->command.cdw0 >> 16);
    }
    EXPECT_EQ(cids.front(), 2u);
    EXPECT_EQ(cids.back(), 481u);
    // The 481st outstanding command is refused without reaching the queue.
    SrbExt* refused = request();
    const ULONG tail = q->tail;
    EXPECT_EQ(read(refused, 0), kSrbBusy);
    EXPECT_EQ(q->tail, tail);
    controller->clear_faults();
    // Completions come as the controller finishes them: once it has served
    // what it holds (the machine settles), the DPCs its interrupts queued
    // complete them. Each round completes some, however slowly the host runs
    // the controller.
    while (q->outstanding > 0) {
        const LONG before = q->outstanding;
        sim::Clock::settle();
        sim::kernel::run_pending();
        ASSERT_LT(q->outstanding, before);
    }
    // Identifiers run on: 482 .. 512, then 1.
    std::vector<ULONG> more;
    for (int i = 0; i < 32; ++i) {
        SrbExt* r = request();
        ASSERT_EQ(read(r, 0), 0);
        more.push_back(r->command.cdw0 >> 16);
        sim::kernel::run_pending();
    }
    EXPECT_EQ(more[30], 512u);
    EXPECT_EQ(more[31], 1u);
}

TEST_F(ZelkoNvmeQueues, AHeldCommandTimesOutAfterThirtySecondsAndTheControllerIsDisabledFirst) {
    SrbExt* r = held_read();
    ASSERT_NE(r, nullptr);
    // One timer tick sees progress since the queue was made; the next one
    // finds the command past its deadline.
    sim::kernel::advance(std::chrono::seconds(31));
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(reg(0x14) & 1, 1u);
    sim::kernel::advance(std::chrono::seconds(30));
    EXPECT_EQ(r->status, kSrbTimeout);
    EXPECT_EQ(hba()->stalled, 1);
    EXPECT_EQ(reg(0x14) & 1, 0u);  // disabled before the sweep
    EXPECT_EQ(reg(0x1C) & 1, 0u);
    // The held command was dropped by the reset: it transfers nothing.
    EXPECT_TRUE(controller->held().empty());
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(buffer[i], 0xEE);
    }
    // The stall keeps every new command out.
    EXPECT_EQ(read(request(), 0), kSrbError);
}

// A controller that stops being ready cannot be disabled (the disable waits
// for ready first): its timed-out command is swept all the same, so that the
// request ends, and the stall keeps new commands from it.
TEST_F(ZelkoNvmeQueues, AHeldCommandTimesOutAlsoWhenTheControllerCannotBeDisabled) {
    SrbExt* r = held_read();
    ASSERT_NE(r, nullptr);
    face->set_never_ready(true);
    sim::kernel::advance(std::chrono::seconds(31));
    EXPECT_EQ(r->status, 0);
    sim::kernel::advance(std::chrono::seconds(30));
    EXPECT_EQ(r->status, kSrbTimeout);
    EXPECT_EQ(hba()->stalled, 1);
    EXPECT_EQ(reg(0x14) & 1, 1u);  // the disable never got to write
    EXPECT_EQ(read(request(), 0), kSrbError);
    face->set_never_ready(false);
    // The controller answers late: the completion finds no request.
    controller->drop_waiting_commands();
}

// The requests swept from a controller that could not be disabled are the
// caller's again: the sweep turns the function's bus mastering off first, so
// that the read the controller finishes late neither lands in the request's
// pages nor posts a completion.
TEST_F(ZelkoNvmeQueues, ACommandSweptWithoutADisableTransfersNothingWhenItFinishesLate) {
    std::vector<UCHAR> data(512, 0x5C);
    ASSERT_EQ(controller->write(1, 0, 1, data.data()), host::NvmeStatus::Success);
    SrbExt* r = held_read();
    ASSERT_NE(r, nullptr);
    face->set_never_ready(true);
    EXPECT_TRUE(face->pci()->bus_master());
    sim::kernel::advance(std::chrono::seconds(31));
    sim::kernel::advance(std::chrono::seconds(30));
    ASSERT_EQ(r->status, kSrbTimeout);
    EXPECT_EQ(reg(0x14) & 1, 1u);  // still enabled
    EXPECT_FALSE(face->pci()->bus_master());
    EXPECT_EQ(face->pci()->read16(host::kPciCommand) & 0x2, 0x2);  // memory space stays on
    // The controller finishes the read: the worker is done with it once the
    // scan returns.
    const uint64_t served = face->commands_served();
    controller->release_all();
    face->scan_doorbells();
    EXPECT_EQ(face->commands_served(), served + 1);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(buffer[i], 0xEE) << i;
    }
    EXPECT_EQ(hba()->internal_queue->cq[0].dw3, 0u);
    EXPECT_EQ(sim::kernel::queued_dpc_count(), 0u);
}

TEST_F(ZelkoNvmeQueues, FatalStatusSweepsWithErrorAfterDisabling) {
    host::NvmeFault fault;
    fault.match.opcode = 0x02;
    fault.hold = true;
    controller->add_fault(fault);
    SrbExt* r = request();
    ASSERT_EQ(read(r, 0), 0);
    face->set_fatal(true);
    sim::kernel::advance(std::chrono::seconds(31));
    EXPECT_EQ(r->status, kSrbError);
    EXPECT_EQ(reg(0x14) & 1, 0u);
    EXPECT_EQ(hba()->stalled, 0);
}

TEST_F(ZelkoNvmeQueues, ASweptCommandCompletingLateIsSkipped) {
    SrbExt* r = held_read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(CompleteAllCommands(hba()->internal_queue, kSrbBusReset), 1u);
    EXPECT_EQ(r->status, kSrbBusReset);
    const ULONG qid = hba()->internal_queue->qid;
    const auto doorbell = face->cq_head_doorbell(static_cast<uint16_t>(qid));
    // The controller finishes it late: nothing is completed, the head
    // doorbell is not written.
    controller->release_all();
    // Its completion raises the queue's interrupt, which queues the DPC.
    while (sim::kernel::queued_dpc_count() == 0) {
        std::this_thread::yield();
    }
    sim::kernel::run_pending();
    EXPECT_EQ(sim::phys::read(doorbell, 4), 0u);
    EXPECT_EQ(hba()->internal_queue->cq_head, 1u);
    // The next completed request writes it.
    SrbExt* next = request();
    ASSERT_EQ(read(next, 0), 0);
    sim::kernel::run_pending();
    EXPECT_EQ(next->status, kSrbSuccess);
    EXPECT_EQ(sim::phys::read(doorbell, 4), 2u);
}

}  // namespace
