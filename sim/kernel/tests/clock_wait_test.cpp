// Kernel waits on the virtual clock: an event, a timer, a thread and a sleep,
// each signalled by another thread after a real delay, never signalled, or
// signalled exactly at the wait's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/tests/threaded_kernel_test.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;

enum class Kind { event, timer, thread, sleep };
enum class Signal { after_real_delay, never, at_deadline };

struct Case {
    Kind kind;
    Signal signal;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
    static const char* kinds[] = {"Event", "Timer", "Thread", "Sleep"};
    static const char* signals[] = {"SignalledAfterARealDelay", "NeverSignalled",
                                    "SignalledAtTheDeadline"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) +
           signals[static_cast<int>(info.param.signal)];
}

LARGE_INTEGER Relative(std::chrono::nanoseconds d) {
    LARGE_INTEGER value;
    value.QuadPart = -(d.count() / 100);
    return value;
}

// Work that takes real time on the signalling thread (not an ordering: the
// outcome must be the same for any delay).
void RealWork() {
    std::this_thread::sleep_for(20ms);
}

struct ThreadBody {
    Signal signal;
    KEVENT release;
};

void SystemThreadBody(PVOID context) {
    auto* body = static_cast<ThreadBody*>(context);
    switch (body->signal) {
        case Signal::after_real_delay:
            RealWork();
            break;
        case Signal::never:
            KeWaitForSingleObject(&body->release, Executive, KernelMode, FALSE, nullptr);
            break;
        case Signal::at_deadline: {
            LARGE_INTEGER interval = Relative(kTimeout);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            break;
        }
    }
}

class KernelClockWait : public sim::kernel::testing::ThreadedKernelTest,
                        public ::testing::WithParamInterface<Case> {};

TEST_P(KernelClockWait, NeverMissesASignalAndTimesOutAtItsDeadline) {
    const Case c = GetParam();
    // The test thread is a simulated thread too: time does not move before
    // it has started its own wait.
    std::optional<sim::Clock::Thread> waiting_thread(std::in_place);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KTIMER timer;
    KeInitializeTimer(&timer);
    ThreadBody body{c.signal, {}};
    KeInitializeEvent(&body.release, NotificationEvent, FALSE);
    HANDLE thread_handle = nullptr;
    PVOID thread = nullptr;
    std::thread signaller;

    const auto real_start = std::chrono::steady_clock::now();
    const auto start = sim::Clock::now();
    if (c.kind == Kind::thread) {
        ASSERT_EQ(PsCreateSystemThread(&thread_handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                       nullptr, SystemThreadBody, &body),
                  STATUS_SUCCESS);
        ASSERT_EQ(ObReferenceObjectByHandle(thread_handle, SYNCHRONIZE, *PsThreadType, KernelMode,
                                            &thread, nullptr),
                  STATUS_SUCCESS);
    } else if (c.kind == Kind::timer && c.signal == Signal::at_deadline) {
        KeSetTimer(&timer, Relative(kTimeout), nullptr);
    } else if (c.signal != Signal::never) {
        // A simulated thread signals (the sleep is not waiting for it).
        signaller = sim::Clock::start_thread([&] {
            if (c.signal == Signal::after_real_delay) {
                RealWork();
            } else {
                sim::Clock::sleep_for(kTimeout);
            }
            if (c.kind == Kind::timer) {
                KeSetTimer(&timer, Relative(0ns), nullptr);
            } else {
                KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            }
        });
    }

    LARGE_INTEGER timeout = Relative(kTimeout);
    NTSTATUS status = STATUS_SUCCESS;
    switch (c.kind) {
        case Kind::event:
            status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
            break;
        case Kind::timer:
            status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout);
            break;
        case Kind::thread:
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
            break;
        case Kind::sleep:
            status = KeDelayExecutionThread(KernelMode, FALSE, &timeout);
            break;
    }
    const auto waited = sim::Clock::now() - start;
    const auto real = std::chrono::steady_clock::now() - real_start;

    if (c.kind == Kind::sleep) {
        // A sleep is a timed wait on nothing: it always lasts its time.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(waited, kTimeout);
    } else if (c.signal == Signal::after_real_delay) {
        // The signalling thread was running, so no virtual time passed.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(waited, 0ns);
    } else if (c.signal == Signal::never) {
        EXPECT_EQ(status, STATUS_TIMEOUT);
        EXPECT_EQ(waited, kTimeout);
    } else {
        EXPECT_EQ(status, STATUS_SUCCESS);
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
    if (thread != nullptr) {
        KeSetEvent(&body.release, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(thread);
        ZwClose(thread_handle);
    }
    KeCancelTimer(&timer);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, KernelClockWait,
    ::testing::Values(Case{Kind::event, Signal::after_real_delay}, Case{Kind::event, Signal::never},
                      Case{Kind::event, Signal::at_deadline},
                      Case{Kind::timer, Signal::after_real_delay}, Case{Kind::timer, Signal::never},
                      Case{Kind::timer, Signal::at_deadline},
                      Case{Kind::thread, Signal::after_real_delay},
                      Case{Kind::thread, Signal::never}, Case{Kind::thread, Signal::at_deadline},
                      Case{Kind::sleep, Signal::after_real_delay}, Case{Kind::sleep, Signal::never},
                      Case{Kind::sleep, Signal::at_deadline}),
    Name);

}  // namespace
