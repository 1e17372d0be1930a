#include "sim/common/faults.h"
#include "sim/common/clock.h"

#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

TEST(Faults, NthCallFailsCountTimesThenWorks) {
    sim::Faults::reset();
    sim::Faults::hit("Entry");  // one call before arming: counting starts from the arm
    sim::Faults::fail_call("Entry", 2, 5, 2);
    EXPECT_FALSE(sim::Faults::hit("Entry"));
    EXPECT_EQ(sim::Faults::hit("Entry"), 5);
    EXPECT_EQ(sim::Faults::hit("Entry"), 5);
    EXPECT_FALSE(sim::Faults::hit("Entry"));
    EXPECT_FALSE(sim::Faults::hit("Other"));
    EXPECT_EQ(sim::Faults::calls("Entry"), 5u);
}

TEST(Faults, AlwaysUntilCleared) {
    sim::Faults::reset();
    sim::Faults::fail_always("Entry", 7);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sim::Faults::hit("Entry"), 7);
    }
    sim::Faults::clear("Entry");
    EXPECT_FALSE(sim::Faults::hit("Entry"));
}

// A kill ends the process at the armed call, before the call goes on, with
// the hook run first; the calls before it go on as usual.
TEST(FaultsDeathTest, KillEndsTheProcessAtTheNthCallAfterTheHook) {
    EXPECT_EXIT(
        {
            sim::Faults::reset();
            sim::Faults::on_kill([] { std::fputs("hook ran\n", stderr); });
            sim::Faults::kill_call("Entry", 2);
            EXPECT_FALSE(sim::Faults::hit("Entry"));
            std::fputs("first call passed\n", stderr);
            sim::Faults::hit("Entry");
            std::fputs("second call passed\n", stderr);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "first call passed\nhook ran\n$");
}

TEST(Clock, VirtualSleepAdvancesWithoutWaiting) {
    sim::Clock::use_virtual(true);
    sim::Clock::reset_slept();
    const auto before = sim::Clock::now();
    const auto real_before = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        sim::Clock::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(sim::Clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(sim::Clock::slept(), std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - real_before, std::chrono::seconds(5));
    sim::Clock::use_virtual(false);
}

}  // namespace
