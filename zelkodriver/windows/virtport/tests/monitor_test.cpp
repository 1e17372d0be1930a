// The controller activity monitor.
#include "fixture.h"

namespace virtport::testing {
namespace {

// The test thread is a simulated thread here: virtual time moves only when
// it advances it, so each step of the monitor happens where the test puts it.

TEST_F(VirtportTest, TheMonitorReportsTheTurnToBusyOnceAndStopsCleanly) {
    sim::Clock::Thread driving;
    Start();
    ASSERT_EQ(sim::kernel::system_thread_count(), 1u);
    // Idle: the word the monitor started at 1 drops to 0.
    ASSERT_TRUE(WaitFor([] { return sim::zelkodriver::ctlr_status_word() == 0; }));
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 0u);

    // The first submission after the idle period wakes it at once.
    InterlockedIncrement(&ext()->outstanding);
    WakeMonitor(ext());
    // The word turns first and the event follows it: wait for both.
    ASSERT_TRUE(WaitFor([] {
        return sim::zelkodriver::ctlr_status_word() == 1 &&
               sim::zelkodriver::ctlr_event_count() >= 1;
    }));
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 1u);

    // Still busy: further wakes and timeouts keep the word and send nothing.
    WakeMonitor(ext());
    for (int i = 0; i < 3; ++i) {
        sim::kernel::advance(std::chrono::seconds(1));
        sim::Clock::settle();
    }
    EXPECT_EQ(sim::zelkodriver::ctlr_status_word(), 1u);
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 1u);

    // Idle again after the one-second timeout.
    InterlockedDecrement(&ext()->outstanding);
    ASSERT_TRUE(WaitFor([] { return sim::zelkodriver::ctlr_status_word() == 0; },
                        std::chrono::milliseconds(100)));

    Remove();
    EXPECT_EQ(sim::kernel::system_thread_count(), 0u);
    EXPECT_EQ(sim::kernel::kernel_handle_count(), 0u);
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 1u);
}

TEST_F(VirtportTest, RecentQueueActivityAndCreatingGroupsCountAsBusy) {
    sim::Clock::Thread driving;
    Start();
    ASSERT_TRUE(WaitFor([] { return sim::zelkodriver::ctlr_status_word() == 0; }));
    ext()->dg[1].state = kDgCreating;
    WakeMonitor(ext());
    ASSERT_TRUE(WaitFor([] {
        return sim::zelkodriver::ctlr_status_word() == 1 &&
               sim::zelkodriver::ctlr_event_count() >= 1;
    }));
    // Working, with a queue used half a second before the monitor's next look.
    ext()->dg[1].state = kDgWorking;
    sim::kernel::advance(std::chrono::milliseconds(500));
    ext()->dg[1].queues[0].last_activity = KeQueryPerformanceCounter(nullptr).QuadPart;
    const size_t events = sim::zelkodriver::ctlr_event_count();
    sim::kernel::advance(std::chrono::milliseconds(600));
    sim::Clock::settle();
    EXPECT_EQ(sim::zelkodriver::ctlr_status_word(), 1u);
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), events);
    // More than a second after the last activity the controller is idle.
    ASSERT_TRUE(WaitFor([] { return sim::zelkodriver::ctlr_status_word() == 0; },
                        std::chrono::milliseconds(200)));
    EXPECT_EQ(sim::zelkodriver::ctlr_event_count(), 1u);
}

TEST_F(VirtportTest, AMonitorThatCannotStartIsReportedAndStopIsHarmless) {
    Load();
    sim::Faults::fail_call("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    Start();
    EXPECT_EQ(sim::kernel::system_thread_count(), 0u);
    EXPECT_TRUE(sim::kernel::dbg_contains(
        "[ZELKO Error]CreateCtlrMonitorThread failed. status=C000009A\n"));
    Remove();
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
}

}  // namespace
}  // namespace virtport::testing
