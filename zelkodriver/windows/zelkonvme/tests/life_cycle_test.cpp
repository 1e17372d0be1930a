// The adapter's life cycle: removal with shutdown, surprise removal, PnP stop
// and start, restart, and requests the adapter refuses.
#include <atomic>

#include "member_fixture.h"
#include "sim/common/register_hook.h"

namespace {

using namespace zelkonvme_test;
using namespace zelkonvme;

// Each test begins with a started adapter that holds queue-pair id 0, which the tests rely on when
// they look up record 0.
class ZelkoNvmeLifeCycle : public MemberDrive {
  protected:
    void SetUp() override {
        MemberDrive::SetUp();
        host::NvmeControllerConfig c;
        c.subsystem_nqn = "nqn.2020-01.com.example:life";
        // The count is zero-based: 3 grants four I/O submission queues, the qids 1 to 4 checked
        // after a stop or restart.
        c.nsqa = 3;
        make({}, c);
        ASSERT_NE(start(), nullptr);
    }
};

// Counts register writes that reach the controller's BAR.
struct WriteCounter {
    // The lower bound is tested first because the subtraction is unsigned and would wrap for an
    // address below the BAR. The hook captures `this`, so the counter must stay where it was built
    // until its destructor unregisters the hook.
    explicit WriteCounter(sim::phys::Address bar, uint64_t length) {
        id = sim::phys::watch_registers([this, bar, length](sim::phys::Address a, unsigned) {
            if (a >= bar && a - bar < length) {
                ++count;
            }
        });
    }
    ~WriteCounter() { sim::phys::unwatch_registers(id); }
    uint64_t id;
    std::atomic<int> count{0};
};

TEST_F(ZelkoNvmeLifeCycle, RemovalShutsTheControllerDownAndUnregisters) {
    PciNvmeRegistration r{};
    ASSERT_TRUE(record(0, &r));
    storport::remove_adapter(adapter);
    // Cleared so that `remove()` in TearDown does not remove the same adapter twice.
    adapter = nullptr;
    // Normal shutdown notified (SHN 01b), then disabled.
    EXPECT_EQ(reg(0x14) & 0xC001u, 0x4000u);
    EXPECT_FALSE(record(0, &r));
    // Getting 0 again shows that the removal gave the id back.
    EXPECT_EQ(zelko_alloc_pd_qp_id(), 0);
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
}

TEST_F(ZelkoNvmeLifeCycle, SurpriseRemovalTouchesNoRegisterAndFreesTheId) {
    // The present case runs first: it leaves a controller that the second round can start again,
    // even though it is still enabled.
    for (bool vanished : {false, true}) {
        SCOPED_TRACE(vanished ? "vanished" : "present");
        if (adapter == nullptr) {
            ASSERT_NE(start(), nullptr);
        }
        if (vanished) {
            controller->vanish();
        }
        // Created after the start, so that the register writes of bring-up are not counted.
        WriteCounter writes(face->bar(), face->bar_size());
        storport::remove_adapter(adapter, true);
        adapter = nullptr;
        EXPECT_EQ(writes.count, 0);
        PciNvmeRegistration r{};
        EXPECT_FALSE(record(0, &r));
        EXPECT_EQ(zelko_alloc_pd_qp_id(), 0);
        // The check above took id 0 itself; without this the next round's adapter could not get
        // it.
        zelko_free_pd_qp_id(0);
        // Checked only while present: when a read yields nothing, `reg()` returns 0xDEAD, whose
        // bit 0 is set, so the check would pass without proving anything.
        if (!vanished) {
            EXPECT_EQ(reg(0x14) & 1, 1u);  // left enabled
        }
    }
}

TEST_F(ZelkoNvmeLifeCycle, PnpStopAndStartKeepsTheQueuePairId) {
    // A second drive takes id 1; this one keeps 0 across the stop.
    ASSERT_EQ(hba()->qp_id, 0);
    EXPECT_EQ(storport::stop_and_start(adapter), SP_RETURN_FOUND);
    EXPECT_EQ(hba()->qp_id, 0);
    EXPECT_EQ(hba()->state, kStateRunning);
    PciNvmeRegistration r{};
    ASSERT_TRUE(record(0, &r));
    EXPECT_EQ(r.qp_id, 0);
    // Id 0 is still held, so the next allocation yields 1.
    EXPECT_EQ(zelko_alloc_pd_qp_id(), 1);
    for (uint16_t qid = 1; qid <= 4; ++qid) {
        EXPECT_TRUE(face->submission_queue_exists(qid)) << qid;
    }
}

TEST_F(ZelkoNvmeLifeCycle, RestartRebuildsTheQueuesAndResumes) {
    EXPECT_EQ(storport::adapter_control(adapter, ScsiStopAdapter, nullptr),
              ScsiAdapterControlSuccess);
    EXPECT_EQ(hba()->state, kStateStopped);
    EXPECT_EQ(reg(0x14) & 1, 1u);  // not touched
    EXPECT_EQ(storport::adapter_control(adapter, ScsiRestartAdapter, nullptr),
              ScsiAdapterControlSuccess);
    // The restart DPC is already queued.
    EXPECT_EQ(storport::adapter_control(adapter, ScsiRestartAdapter, nullptr),
              ScsiAdapterControlUnsuccessful);
    // The accepted restart has only been queued; the state moves on when `run_pending()` runs the
    // DPC.
    EXPECT_EQ(hba()->state, kStateRestartPending);
    sim::kernel::run_pending();
    EXPECT_EQ(hba()->state, kStateRunning);
    // One resume for two restart requests: the refused one queued no work.
    EXPECT_EQ(storport::resume_count(adapter), 1u);
    PciNvmeRegistration r{};
    EXPECT_TRUE(record(0, &r));
    for (uint16_t qid = 1; qid <= 4; ++qid) {
        EXPECT_TRUE(face->submission_queue_exists(qid)) << qid;
    }
}

TEST_F(ZelkoNvmeLifeCycle, RequestsAreRefusedUnlessRunningAndNotBusy) {
    // Without TEST_LU every SCSI request is refused.
    UCHAR data[36] = {};
    EXPECT_EQ(storport::send_scsi(adapter, 0, 0, {0x12, 0, 0, 0, 36, 0}, data, sizeof data),
              kSrbInvalidRequest);
    InterlockedExchange(&hba()->busy, 1);
    // The same request now ends with a different status, so the busy check comes before the
    // refusal above.
    EXPECT_EQ(storport::send_scsi(adapter, 0, 0, {0x12, 0, 0, 0, 36, 0}, data, sizeof data),
              kSrbInternalError);
    InterlockedExchange(&hba()->busy, 0);
    // Capabilities of the unit: removable, surprise removal allowed.
    STOR_DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(storport::send_pnp(adapter, StorQueryCapabilities, 0, 0, 0, &caps, sizeof caps),
              kSrbSuccess);
    EXPECT_EQ(caps.Flags.Removable, 1u);
    EXPECT_EQ(caps.Flags.SurpriseRemovalOK, 1u);
    // Four bytes cannot hold the capabilities structure, so the query must fail.
    UCHAR small[4] = {};
    EXPECT_EQ(storport::send_pnp(adapter, StorQueryCapabilities, 0, 0, 0, small, sizeof small),
              0x12);
}

}  // namespace
