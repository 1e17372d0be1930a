// The export driver substitute as the miniports and the engine side use it.
#include <gtest/gtest.h>

#include <vector>

#include "sim/common/faults.h"
#include "sim/common/phys_memory.h"
#include "sim/kernel/kernel.h"
#include "sim/zelkodriver/control.h"

namespace {

struct Poll {
    PVOID adapter = nullptr;
    ULONG dg = 99;
    USHORT mask = 0;
    KIRQL irql = PASSIVE_LEVEL;
};
Poll g_poll;

void RecordPoll(PVOID adapter, ULONG dg, USHORT mask) {
    g_poll = Poll{adapter, dg, mask, KeGetCurrentIrql()};
}

class ZelkodriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::kernel::reset();
        sim::zelkodriver::reset();
        driver_ = sim::kernel::create_driver_object("\\Driver\\virtport");
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &fdo_), 0);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &pdo_), 0);
    }
    void TearDown() override { sim::kernel::reset(); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    int adapter_ = 0;
};

TEST_F(ZelkodriverTest, OneVirtualAdapterRegistersAndItsPollCallbackIsCalled) {
    EXPECT_FALSE(sim::zelkodriver::poll_vport(0, 1));
    ASSERT_EQ(RegisterVport(fdo_, pdo_, &adapter_, RecordPoll), STATUS_SUCCESS);
    EXPECT_EQ(RegisterVport(fdo_, pdo_, &adapter_, RecordPoll), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(sim::zelkodriver::poll_vport(2, 0x8001));
    EXPECT_EQ(g_poll.adapter, &adapter_);
    EXPECT_EQ(g_poll.dg, 2u);
    EXPECT_EQ(g_poll.mask, 0x8001);
    EXPECT_EQ(g_poll.irql, DISPATCH_LEVEL);

    EXPECT_EQ(UnregisterVport(pdo_), STATUS_NOT_FOUND);  // not the registered device
    EXPECT_EQ(UnregisterVport(fdo_), STATUS_SUCCESS);
    EXPECT_FALSE(sim::zelkodriver::vport().has_value());
    EXPECT_EQ(sim::zelkodriver::vport_unregister_count(), 1u);
}

TEST_F(ZelkodriverTest, ImportsFailWhenTheTestSaysSo) {
    sim::Faults::fail_call("RegisterVport", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RegisterVport(fdo_, pdo_, &adapter_, RecordPoll), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(sim::zelkodriver::vport().has_value());
    sim::Faults::fail_call("zelko_notify_pd_arrived", 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(zelko_notify_pd_arrived(fdo_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(zelko_notify_pd_arrived(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(sim::zelkodriver::pd_arrivals(), (std::vector<PDEVICE_OBJECT>{pdo_}));
}

TEST_F(ZelkodriverTest, TheStatusWordIsSharedMemoryAndEventsAreCounted) {
    volatile ULONG64* word = zelko_get_ctlr_status_vaddr();
    EXPECT_EQ(word, zelko_get_ctlr_status_vaddr());
    *word = 1;
    EXPECT_EQ(sim::zelkodriver::ctlr_status_word(), 1u);
    sim::zelkodriver::set_ctlr_status_word(0);
    EXPECT_EQ(*word, 0u);
    EXPECT_EQ(zelko_send_ctlr_event(), STATUS_SUCCESS);
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 1u);
    sim::zelkodriver::reset();
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 0u);
}

}  // namespace

namespace {

TEST_F(ZelkodriverTest, MemberQueueMemoryIsThePreallocatedEntryOfTheQueue) {
    std::vector<ULONG64> table(ZELKO_DMA_PREALLOC_SIZE / sizeof(ULONG64));
    ASSERT_EQ(zelko_get_dma_prealloc(table.data(), ZELKO_DMA_PREALLOC_SIZE), STATUS_SUCCESS);
    struct Case {
        LONG id;
        USHORT qid;
    };
    for (const Case& k : {Case{0, 1}, Case{0, 64}, Case{3, 2}, Case{31, 1}, Case{31, 64}}) {
        const ULONG sq = 1024 + 65 * k.id + k.qid;
        const ULONG cq = 3104 + 65 * k.id + k.qid;
        EXPECT_EQ(zelko_pci_get_sq_vaddr(k.id, k.qid, 3, nullptr),
                  sim::phys::translate(table[sq], 32768))
            << k.id << "/" << k.qid;
        EXPECT_EQ(zelko_pci_get_cq_vaddr(k.id, k.qid), sim::phys::translate(table[cq], 8192))
            << k.id << "/" << k.qid;
    }
    for (const Case& k : {Case{-1, 1}, Case{32, 1}, Case{0, 0}, Case{0, 65}}) {
        EXPECT_EQ(zelko_pci_get_sq_vaddr(k.id, k.qid, 1, nullptr), nullptr) << k.id << "/" << k.qid;
        EXPECT_EQ(zelko_pci_get_cq_vaddr(k.id, k.qid), nullptr) << k.id << "/" << k.qid;
    }
}

TEST_F(ZelkodriverTest, NotificationsReachThePollCallbackFromADpc) {
    ASSERT_EQ(RegisterVport(fdo_, pdo_, &adapter_, RecordPoll), STATUS_SUCCESS);
    g_poll = Poll{};
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    EXPECT_EQ(NotifyVportPollDg(1, 0x0004), STATUS_SUCCESS);
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_poll.adapter, &adapter_);
    EXPECT_EQ(g_poll.dg, 1u);
    EXPECT_EQ(g_poll.mask, 0x0004);
    EXPECT_EQ(g_poll.irql, DISPATCH_LEVEL);
}

}  // namespace
