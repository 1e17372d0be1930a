// The adapter's poll timers on the virtual clock: which one runs, the
// switch between busy and idle with the outstanding requests, and the timer
// resolution the adapter holds.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "testing/virtual_queue_server.h"
#include "zelkodriver/windows/virtport/tests/fixture.h"

namespace virtport::testing {
namespace {

using std::chrono::milliseconds;

// The test thread is a simulated thread: virtual time moves only when the
// test advances it (the monitor thread's waits would move it otherwise).
class PollTimerTest : public VirtportTest {
  protected:
    sim::Clock::Thread driving_;

    bool Armed(PEX_TIMER timer) {
        const auto state = sim::kernel::ex_timer_state(timer);
        return state.has_value() && state->armed;
    }
    // Only the timer of the adapter's mode runs (call under SCOPED_TRACE).
    void ExpectMode(ULONG mode) {
        EXPECT_EQ(ext()->timer_mode, mode);
        EXPECT_EQ(Armed(ext()->busy_timer), mode == 2);
        EXPECT_EQ(Armed(ext()->idle_timer), mode == 1);
    }
    // One tick of the running timer (both periods are 2 ms by default).
    void Tick() { sim::kernel::advance(milliseconds(2)); }
};

TEST_F(PollTimerTest, TheAdaptiveAdapterStartsIdleAndAFixedOneBusy) {
    Start();
    ExpectMode(1);
    const auto idle = sim::kernel::ex_timer_state(ext()->idle_timer);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->period, 20000);
    EXPECT_EQ(idle->no_wake_tolerance, 60000);
    EXPECT_EQ(sim::kernel::requested_timer_resolution(), 0u);
    Remove();
    EXPECT_EQ(sim::kernel::ex_timer_count(), 0u);

    sim::kernel::set_driver_parameter("virtport", "ADAPTIVE_MODE", 0);
    sim::kernel::set_driver_parameter("virtport", "BUSY_INTERVAL", 8000);
    sim::kernel::set_driver_parameter("virtport", "TIMER_RESOLUTION", 10000);
    Start();
    ExpectMode(2);
    const auto busy = sim::kernel::ex_timer_state(ext()->busy_timer);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->period, 8000);
    EXPECT_EQ(sim::kernel::requested_timer_resolution(), 10000u);
    // Without adaptive mode the busy timer keeps running however idle.
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    ExpectMode(2);
    Remove();
    EXPECT_EQ(sim::kernel::requested_timer_resolution(), 0u);
}

TEST_F(PollTimerTest, BusyWhileRequestsAreOutstandingAndIdleAtMostOnceASecond) {
    sim::kernel::set_driver_parameter("virtport", "BUSY_IO_STEP", 3);
    Start();
    ExpectMode(1);
    ext()->outstanding = 2;
    Tick();
    ExpectMode(1);  // below the step
    ext()->outstanding = 3;
    Tick();
    ExpectMode(2);
    // The first return to idle: nothing went idle in the last second.
    ext()->outstanding = 0;
    Tick();
    ExpectMode(1);
    // Busy again at once; idle again only a second after the last switch.
    ext()->outstanding = 5;
    Tick();
    ExpectMode(2);
    ext()->outstanding = 0;
    sim::kernel::advance(milliseconds(900));
    ExpectMode(2);
    sim::kernel::advance(milliseconds(200));
    ExpectMode(1);
}

TEST_F(PollTimerTest, ATickCompletesWhatTheEngineAnsweredWithoutANotification) {
    Start();
    MakeWorking(0, {0});
    ext()->dg[0].size_blocks = 64;
    ext()->dg[0].vd[0].size_blocks = 64;
    // Queue 1 polled by its processor's context, as the group's creation links it.
    VirtQueue& queue = ext()->dg[0].queues[0];
    InsertTailList(&ext()->cpu_ctx[0].queues, &queue.link);
    queue.linked = 1;
    zelko::testing::VirtualQueueServer server(0, 64);
    auto* buffer = static_cast<UCHAR*>(std::aligned_alloc(4096, 4096));
    std::vector<UCHAR> read16(16, 0);
    read16[0] = 0x88;
    read16[13] = 1;
    bool done = false;
    UCHAR status = 0;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, read16, buffer, 4096,
                                          [&](const storport::ScsiResult& r) {
                                              done = true;
                                              status = r.srb_status;
                                          }));
    sim::kernel::run_pending();  // the tick due now polls an empty ring
    ASSERT_EQ(server.serve(1).size(), 1u);
    // The completion is posted, nobody is told: the next tick finds it.
    sim::kernel::run_pending();
    EXPECT_FALSE(done);
    Tick();
    EXPECT_TRUE(done);
    EXPECT_EQ(status, SRB_STATUS_SUCCESS);
    std::free(buffer);
}

}  // namespace
}  // namespace virtport::testing
