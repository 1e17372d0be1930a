// What counts as running on the virtual clock besides registered threads in
// the one wait: a registered thread blocked on a condition variable of its
// own (Clock::Blocked), and a device's work that no thread has seen yet
// (Clock::add_idle_check); and device threads, which hold time like any
// running thread but which a test's step looks past, or looks past only
// while they back off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "sim/common/clock.h"
#include "sim/common/wait.h"
#include "testing/eventually.h"

namespace {

using namespace std::chrono_literals;
using zelko::testing::eventually;

class ClockCount : public ::testing::Test {
  protected:
    void SetUp() override { sim::Clock::use_virtual(true); }
    void TearDown() override { sim::Clock::use_virtual(false); }

    // A registered thread that sleeps `d` on the (virtual) clock and then
    // says so.
    std::thread sleeper(sim::Clock::duration d, std::atomic<bool>& done) {
        return sim::Clock::start_thread([d, &done] {
            sim::Clock::sleep_for(d);
            done = true;
        });
    }

    // A registered device thread that keeps running (holding time still)
    // until the object goes.
    class RunningDevice {
      public:
        RunningDevice() {
            sim::Clock::starting_device_thread();
            thread_ = std::thread([this] {
                sim::Clock::Thread registered{sim::Clock::Thread::AdoptDevice{}};
                while (!stop_) {
                    std::this_thread::yield();
                }
            });
        }
        ~RunningDevice() { stop(); }
        void stop() {
            stop_ = true;
            if (thread_.joinable()) {
                thread_.join();
            }
        }

      private:
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };
};

// A registered thread blocked on its own condition variable (as a command
// held by a drive's fault rule) lets time move; once the side that releases
// it has called `wake`, it counts as running again before it gets to run.
TEST_F(ClockCount, ABlockedThreadHoldsNoTimeAndCountsAgainFromItsWake) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    sim::Clock::Blocked* blocked = nullptr;
    std::thread held = sim::Clock::start_thread([&] {
        std::unique_lock lock(m);
        sim::Clock::Blocked block;
        blocked = &block;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return blocked != nullptr; });
    }

    // Blocked: another registered thread's 10 s sleep passes at once.
    const auto start = sim::Clock::now();
    std::atomic<bool> first{false};
    std::thread a = sleeper(10s, first);
    EXPECT_TRUE(eventually([&] { return first.load(); }));
    EXPECT_EQ(sim::Clock::now() - start, 10s);

    // Woken, but not yet run (the test holds its lock): time stands still.
    std::atomic<bool> second{false};
    std::thread b;
    const auto woken_at = sim::Clock::now();
    {
        std::lock_guard lock(m);
        blocked->wake();
        released = true;
        cv.notify_all();
        b = sleeper(10s, second);
        const auto id = b.get_id();
        ASSERT_TRUE(eventually([&] { return sim::Clock::thread_waiting(id) || second.load(); }));
        EXPECT_FALSE(second.load());
        EXPECT_EQ(sim::Clock::now(), woken_at);
    }
    // It runs and ends: the sleep passes.
    held.join();
    a.join();
    b.join();
    EXPECT_TRUE(second.load());
    EXPECT_EQ(sim::Clock::now() - woken_at, 10s);
}

// A device whose idle check finds unseen work holds time until it takes the
// count over and gives it back.
TEST_F(ClockCount, UnseenWorkHoldsTimeUntilItsDeviceHasLooked) {
    std::atomic<bool> unseen{true};
    std::atomic<int> checked{0};
    const uint64_t id = sim::Clock::add_idle_check([&] {
        ++checked;
        return unseen.load();
    });
    const auto start = sim::Clock::now();
    std::atomic<bool> done{false};
    std::thread s = sleeper(10s, done);
    const auto sid = s.get_id();
    ASSERT_TRUE(eventually([&] { return sim::Clock::thread_waiting(sid) || done.load(); }));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(sim::Clock::now(), start);
    EXPECT_EQ(checked.load(), 1);  // counted as running since
    // The device looks: it takes the count and, having found nothing more,
    // gives it back.
    unseen = false;
    std::thread device([] { sim::Clock::Thread looking{sim::Clock::Thread::Adopt{}}; });
    device.join();
    s.join();
    EXPECT_EQ(sim::Clock::now() - start, 10s);
    EXPECT_EQ(checked.load(), 2);
    sim::Clock::remove_idle_check(id);
}

// A thread in `sleep_for` waits for time itself; a thread waiting on an
// object waits for another thread, though both are waiting. Once time has
// moved past the sleep's end, the sleeper no longer counts as sleeping.
TEST_F(ClockCount, ASleepIsToldApartFromAWaitOnAnObject) {
    RunningDevice device;  // holds time until the test moves it
    std::atomic<bool> slept{false};
    std::thread s = sleeper(1ms, slept);
    bool released = false;
    std::thread waiter = sim::Clock::start_thread([&] {
        std::unique_lock lock(sim::wait_mutex());
        sim::wait_locked(lock, &released, [&] { return released; }, std::nullopt);
    });
    ASSERT_TRUE(eventually([&] {
        return sim::Clock::thread_waiting(s.get_id()) && sim::Clock::thread_waiting(waiter.get_id());
    }));
    EXPECT_TRUE(sim::Clock::thread_sleeping(s.get_id()));
    EXPECT_FALSE(sim::Clock::thread_sleeping(waiter.get_id()));
    EXPECT_FALSE(sim::Clock::thread_sleeping(std::this_thread::get_id()));

    const std::thread::id sid = s.get_id();
    sim::Clock::advance(1ms);
    ASSERT_TRUE(eventually([&] { return slept.load(); }));
    EXPECT_FALSE(sim::Clock::thread_sleeping(sid));
    s.join();
    {
        std::lock_guard lock(sim::wait_mutex());
        released = true;
        sim::wake_locked(&released);
    }
    waiter.join();
}

// A device thread holds time still. A step that looks past it moves time
// only while every other registered thread is blocked, by at most its
// length, and never beyond the earliest deadline; once the device thread
// ends, the idle machine moves time by itself again.
TEST_F(ClockCount, AStepPastTheDevicesWaitsForEveryOtherThread) {
    RunningDevice device;
    const auto start = sim::Clock::now();
    std::atomic<bool> slept{false};
    std::thread s = sleeper(2500us, slept);
    const auto sid = s.get_id();
    ASSERT_TRUE(eventually([&] { return sim::Clock::thread_waiting(sid); }));
    EXPECT_EQ(sim::Clock::now(), start);  // held by the device

    // Another registered thread at work: no step.
    std::atomic<bool> stop_busy{false};
    std::thread busy = sim::Clock::start_thread([&] {
        while (!stop_busy) {
            std::this_thread::yield();
        }
    });
    EXPECT_FALSE(sim::Clock::step_idle_but_devices(1ms));
    EXPECT_EQ(sim::Clock::now(), start);
    stop_busy = true;
    busy.join();

    // Steps of a millisecond, the last one only to the sleep's deadline.
    int steps = 0;
    while (!slept && steps < 10) {
        if (sim::Clock::step_idle_but_devices(1ms)) {
            ++steps;
        }
        std::this_thread::yield();
    }
    s.join();
    EXPECT_TRUE(slept.load());
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(sim::Clock::now() - start, 2500us);

    device.stop();
    std::atomic<bool> later{false};
    std::thread t = sleeper(10s, later);
    t.join();
    EXPECT_EQ(sim::Clock::now() - start, 2500us + 10s);
}

// A stepper that waits for the machine: while another registered thread
// runs it gives up after its patience without moving time; once that thread
// blocks in a timed wait, the waiting call takes the step itself, to the
// wait's deadline.
TEST_F(ClockCount, AStepThatWaitsForTheMachineIsTakenOnceTheLastThreadBlocks) {
    RunningDevice device;
    const auto start = sim::Clock::now();
    std::atomic<bool> go_to_sleep{false};
    std::atomic<bool> slept{false};
    std::thread busy = sim::Clock::start_thread([&] {
        while (!go_to_sleep) {
            std::this_thread::yield();
        }
        sim::Clock::sleep_for(2500us);
        slept = true;
    });
    EXPECT_FALSE(sim::Clock::step_when_idle_but_devices(5ms, 1ms));
    EXPECT_EQ(sim::Clock::now(), start);

    // One call, with patience to spare, waiting before the thread blocks
    // (in a sleep on the virtual clock, which only a step can end): it
    // returns with the step taken.
    std::atomic<bool> stepped{false};
    std::thread stepper([&] { stepped = sim::Clock::step_when_idle_but_devices(5ms, 60s); });
    EXPECT_TRUE(eventually([] { return sim::Clock::waiting_steppers() == 1; }));
    go_to_sleep = true;
    stepper.join();
    EXPECT_TRUE(stepped.load());
    busy.join();
    EXPECT_TRUE(slept.load());
    EXPECT_EQ(sim::Clock::now() - start, 2500us);
}

// A step after the devices' turns: a device thread counted but yet to start
// holds it, and so does a running one until it has had a turn since the step
// before; one that backs off lets the steps pass it by for its back-off's
// length of the machine's time. A device that always has work still lets
// time move once per turn.
TEST_F(ClockCount, AStepAfterTheDevicesTurnsWaitsForEveryRunningDeviceToLookOnce) {
    sim::Clock::starting_device_thread();
    const auto start = sim::Clock::now();
    std::atomic<bool> slept{false};
    std::thread s = sleeper(10ms, slept);
    const auto sid = s.get_id();
    ASSERT_TRUE(eventually([&] { return sim::Clock::thread_waiting(sid); }));

    EXPECT_FALSE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now(), start);

    std::atomic<int> turns_asked{0};
    std::atomic<int> turns_taken{0};
    std::atomic<bool> back_off{false};
    std::atomic<bool> backing_off{false};
    std::atomic<bool> stop{false};
    std::thread device([&] {
        sim::Clock::Thread registered{sim::Clock::Thread::AdoptDevice{}};
        while (!stop) {
            if (turns_taken < turns_asked) {
                sim::Clock::device_turn();
                turns_taken = turns_taken + 1;
            }
            if (back_off) {
                const sim::Clock::Backoff backoff(2ms);
                backing_off = true;
                while (back_off && !stop) {
                    std::this_thread::yield();
                }
            }
            backing_off = false;
            std::this_thread::yield();
        }
    });
    // Running and yet to look: no step.
    EXPECT_FALSE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now(), start);

    // One turn, one step.
    turns_asked = 1;
    ASSERT_TRUE(eventually([&] { return turns_taken == 1; }));
    EXPECT_TRUE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now() - start, 1ms);
    EXPECT_FALSE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now() - start, 1ms);
    turns_asked = 2;
    ASSERT_TRUE(eventually([&] { return turns_taken == 2; }));
    EXPECT_TRUE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now() - start, 2ms);

    // Backing off for 2 ms: the steps pass it by for 2 ms of the machine's
    // time, then wait for its next look, however long its back-off lasts in
    // real time.
    back_off = true;
    ASSERT_TRUE(eventually([&] { return backing_off.load(); }));
    EXPECT_TRUE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_TRUE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now() - start, 4ms);
    EXPECT_FALSE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now() - start, 4ms);
    back_off = false;
    ASSERT_TRUE(eventually([&] { return !backing_off.load(); }));
    EXPECT_FALSE(sim::Clock::step_after_device_turns(1ms, 1ms));
    EXPECT_EQ(sim::Clock::now() - start, 4ms);

    // The device gone, the idle machine moves time to the sleep's end.
    stop = true;
    device.join();
    s.join();
    EXPECT_TRUE(slept.load());
    EXPECT_EQ(sim::Clock::now() - start, 10ms);
}

long this_tid() {
    return static_cast<long>(syscall(SYS_gettid));
}

// The tids the accounting lists as running and not device threads.
std::string running_line(const std::string& text) {
    const auto at = text.find("non-device running:");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

bool lists(const std::string& line, long tid) {
    return (line + " ").find(" " + std::to_string(tid) + " ") != std::string::npos ||
           (line + " ").find(" " + std::to_string(tid) + "(") != std::string::npos;
}

// The accounting a stuck case prints names the registered threads that hold
// time: one that runs is listed, one in the one wait (a sleep) and one in a
// Blocked scope are not, and the counts add up.
TEST_F(ClockCount, TheAccountingNamesTheThreadsThatHoldTime) {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    long runner = 0;
    long blocked_tid = 0;
    long sleeper_tid = 0;
    std::thread running = sim::Clock::start_thread([&] {
        std::unique_lock lock(m);
        runner = this_tid();
        cv.notify_all();
        // Holds time: waits on a condition variable the clock does not see.
        cv.wait(lock, [&] { return stop; });
    });
    std::thread held = sim::Clock::start_thread([&] {
        std::unique_lock lock(m);
        sim::Clock::Blocked block;
        blocked_tid = this_tid();
        cv.notify_all();
        cv.wait(lock, [&] { return stop; });
    });
    std::thread sleeping = sim::Clock::start_thread([&] {
        {
            std::lock_guard lock(m);
            sleeper_tid = this_tid();
        }
        cv.notify_all();
        sim::Clock::sleep_for(24h);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return runner != 0 && blocked_tid != 0 && sleeper_tid != 0; });
    }
    ASSERT_TRUE(eventually([&] { return sim::Clock::waiting() >= 1; }));
    const std::string text = sim::Clock::describe();
    const std::string line = running_line(text);
    EXPECT_TRUE(lists(line, runner)) << text;
    EXPECT_FALSE(lists(line, blocked_tid)) << text;
    EXPECT_FALSE(lists(line, sleeper_tid)) << text;
    EXPECT_NE(text.find("running 1 (devices 0)"), std::string::npos) << text;
    EXPECT_NE(text.find("counts held by no running thread: 0"), std::string::npos) << text;
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    running.join();
    held.join();
    // Time moves once the runner is gone: the sleeper's day passes.
    sleeping.join();
}

}  // namespace
