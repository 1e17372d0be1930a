// Held waits: a stepping background thread's timed wait never makes virtual
// time jump; it ends when time is advanced past its deadline, or at once
// when signalled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/common/clock.h"
#include "sim/common/wait.h"

namespace {

using namespace std::chrono_literals;

class LedHeldWait : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Clock::use_virtual(true);
        sim::Clock::hold_object_waits(true);
    }
    void TearDown() override {
        sim::Clock::hold_object_waits(false);
        sim::Clock::use_virtual(false);
    }
};

TEST_F(LedHeldWait, EndsOnlyWhenTimePassesOrASignalComes) {
    struct Case {
        const char* name;
        bool signal;  // else time is advanced
    };
    for (const Case c : {Case{"advanced", false}, Case{"signalled", true}}) {
        SCOPED_TRACE(c.name);
        bool stop = false;
        std::atomic<int> result{-1};
        const uint64_t begun = sim::Clock::held_waits_begun();
        const auto start = sim::Clock::now();
        std::thread stepper([&] {
            std::unique_lock lock(sim::wait_mutex());
            result = sim::wait_locked(
                         lock, &stop, [&] { return stop; }, sim::deadline_after(125ms))
                         ? 1
                         : 0;
        });
        sim::Clock::wait_held_waits_begun(begun + 1);
        // Idle machine: a wait that is not held would have moved time already.
        EXPECT_EQ(sim::Clock::now(), start);
        sim::Clock::advance(124ms);
        EXPECT_EQ(result.load(), -1);
        if (c.signal) {
            {
                std::lock_guard lock(sim::wait_mutex());
                stop = true;
                sim::wake_locked(&stop);
            }
            stepper.join();
            EXPECT_EQ(result.load(), 1);
        } else {
            sim::Clock::advance(1ms);
            stepper.join();
            EXPECT_EQ(result.load(), 0);
        }
    }
}

}  // namespace
