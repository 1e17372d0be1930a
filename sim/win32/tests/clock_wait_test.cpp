// Win32 waits on the virtual clock (an event and a sleep, each signalled by
// another thread after a real delay, never signalled, or signalled exactly at
// the deadline) and the rule that moves virtual time.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "sim/common/clock.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kTimeoutMs = 30000;
constexpr auto kTimeout = std::chrono::milliseconds(kTimeoutMs);

enum class Kind { event, sleep };
enum class Signal { after_real_delay, never, at_deadline };

struct Case {
    Kind kind;
    Signal signal;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
    static const char* kinds[] = {"Event", "Sleep"};
    static const char* signals[] = {"SignalledAfterARealDelay", "NeverSignalled",
                                    "SignalledAtTheDeadline"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) +
           signals[static_cast<int>(info.param.signal)];
}

// Work that takes real time on the signalling thread (not an ordering: the
// outcome must be the same for any delay).
void RealWork() {
    std::this_thread::sleep_for(20ms);
}

class Win32ClockWait : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { sim::Clock::use_virtual(true); }
    void TearDown() override { sim::Clock::use_virtual(false); }
};

TEST_P(Win32ClockWait, NeverMissesASignalAndTimesOutAtItsDeadline) {
    const Case c = GetParam();
    // The test thread is a simulated thread too: time does not move before
    // it has started its own wait.
    std::optional<sim::Clock::Thread> waiting_thread(std::in_place);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::thread signaller;
    const auto real_start = std::chrono::steady_clock::now();
    const auto start = sim::Clock::now();
    if (c.signal != Signal::never) {
        signaller = sim::Clock::start_thread([&] {
            if (c.signal == Signal::after_real_delay) {
                RealWork();
            } else {
                Sleep(kTimeoutMs);
            }
            SetEvent(event);
        });
    }
    DWORD result = WAIT_OBJECT_0;
    if (c.kind == Kind::event) {
        result = WaitForSingleObject(event, kTimeoutMs);
    } else {
        Sleep(kTimeoutMs);
    }
    const auto waited = sim::Clock::now() - start;
    const auto real = std::chrono::steady_clock::now() - real_start;

    if (c.kind == Kind::sleep) {
        EXPECT_EQ(waited, kTimeout);  // a timed wait on nothing lasts its time
    } else if (c.signal == Signal::after_real_delay) {
        EXPECT_EQ(result, WAIT_OBJECT_0);
        EXPECT_EQ(waited, 0ns);  // the signalling thread held time while it worked
    } else if (c.signal == Signal::never) {
        EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(waited, kTimeout);
    } else {
        EXPECT_EQ(result, WAIT_OBJECT_0);
        EXPECT_EQ(waited, kTimeout);
    }
    // The idle wait moved time on, it did not sleep it out: far less real
    // time than its own length passed, however loaded the host (a bound of
    // a second failed on a busy machine).
    EXPECT_LT(real, kTimeout / 2);
    // A join is no wait of the clock: a registered thread blocked in it would
    // hold time back from the thread it joins.
    waiting_thread.reset();
    if (signaller.joinable()) {
        signaller.join();
    }
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, Win32ClockWait,
    ::testing::Values(Case{Kind::event, Signal::after_real_delay}, Case{Kind::event, Signal::never},
                      Case{Kind::event, Signal::at_deadline},
                      Case{Kind::sleep, Signal::after_real_delay}, Case{Kind::sleep, Signal::never},
                      Case{Kind::sleep, Signal::at_deadline}),
    Name);

class VirtualClock : public ::testing::Test {
  protected:
    void SetUp() override { sim::Clock::use_virtual(true); }
    void TearDown() override { sim::Clock::use_virtual(false); }
};

// The retry loop of a single thread runs through its sleeps at once.
TEST_F(VirtualClock, OneThreadsSleepsPassAtOnce) {
    const auto real_start = std::chrono::steady_clock::now();
    const auto start = sim::Clock::now();
    for (int i = 0; i < 20; ++i) {
        Sleep(1000);
    }
    EXPECT_EQ(sim::Clock::now() - start, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

// A registered thread that runs holds time: the waiter's timeout does not
// fire while it works, even when it never signals; once it blocks, time
// jumps to the deadline.
TEST_F(VirtualClock, ARunningSimulatedThreadHoldsTime) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> worked{false};
    const auto start = sim::Clock::now();
    std::thread worker = sim::Clock::start_thread([&] {
        RealWork();
        worked = true;
        // Blocked from here on: the waiter's deadline comes.
        WaitForSingleObject(go, INFINITE);
    });
    EXPECT_EQ(WaitForSingleObject(event, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(worked);
    EXPECT_EQ(sim::Clock::now() - start, 1s);
    SetEvent(go);
    worker.join();
    CloseHandle(event);
    CloseHandle(go);
}

// A registered test thread moves time itself: a waiter stays blocked while
// the test runs and times out when the test advances past its deadline.
TEST_F(VirtualClock, ATestThatRegistersMovesTimeItself) {
    sim::Clock::Thread driving;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xFFFFFFFF};
    const size_t before = sim::Clock::waiting();
    std::thread waiter([&] { result = WaitForSingleObject(event, 5000); });
    sim::Clock::wait_until_waiting(before + 1);
    // The waiter is known to be blocked with its deadline fixed, the test is not.
    const std::thread::id waiter_id = waiter.get_id();
    EXPECT_TRUE(sim::Clock::thread_waiting(waiter_id));
    EXPECT_FALSE(sim::Clock::thread_waiting(std::this_thread::get_id()));
    sim::Clock::advance(4999ms);
    EXPECT_EQ(result.load(), 0xFFFFFFFFu);  // still waiting: time moves only here
    sim::Clock::advance(1ms);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(sim::Clock::thread_waiting(waiter_id));
    CloseHandle(event);
}

// Waits on the real clock keep their meaning.
TEST(RealClock, AWaitTimesOutInRealTimeAndSeesALateSignal) {
    sim::Clock::use_virtual(false);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::thread signaller([&] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    signaller.join();
    CloseHandle(event);
}

}  // namespace
