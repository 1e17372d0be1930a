#pragma once
// Waits for `ready` while other threads work (warps, drive controllers, the
// GPU thread): true once it holds, false after a guard in real time (a
// minute unless `limit` says otherwise, scaled as `real_time_guard`), so a
// test fails instead of hanging. It orders nothing: it only looks.
//
// The answer is a gtest assertion result: `ASSERT_TRUE(eventually(...))`
// prints, besides the condition's text, how long the wait took and the
// guard it ran into, which tells a slow machine from a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zelko::testing {

// A guard in real time against a hang, `limit` times ZELKO_TEST_GUARD_SCALE
// (a whole number, 1 when unset or not a number). A run that gives each
// case only a small share of a core (scripts/load-check.sh) raises it along
// with the cases' time limit, so that a guard there still means a hang and
// not a slow machine.
inline std::chrono::steady_clock::duration real_time_guard(
    std::chrono::steady_clock::duration limit) {
    static const long scale = [] {
        const char* text = std::getenv("ZELKO_TEST_GUARD_SCALE");
        char* end = nullptr;
        const long value = text != nullptr ? std::strtol(text, &end, 10) : 1;
        return text != nullptr && *end == '\0' && value >= 1 && value <= 1000 ? value : 1L;
    }();
    return limit * scale;
}

// The first looks follow each other at once; after that the looks are paced,
// with a pause that doubles from 10 us up to 1 ms. A waiter that only spins
// takes a core from the very threads it waits for (the warps, a drive
// controller, the GPU thread), and a loaded run has no core to spare. The
// pause only spaces looks: what `ready` waits for happens on other threads
// whether the waiter looks or not, so it is found at most one pause after it
// happened.
inline ::testing::AssertionResult eventually(
    const std::function<bool()>& ready,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    constexpr int kQuickLooks = 64;
    constexpr std::chrono::microseconds kFirstPause{10};
    constexpr std::chrono::microseconds kLongestPause{1000};
    const auto start = std::chrono::steady_clock::now();
    const auto guard = real_time_guard(limit);
    const auto give_up = start + guard;
    int looks = 0;
    std::chrono::microseconds pause = kFirstPause;
    while (!ready()) {
        const auto now = std::chrono::steady_clock::now();
        if (now > give_up) {
            using ms = std::chrono::milliseconds;
            return ::testing::AssertionFailure()
                   << "still not so after " << std::chrono::duration_cast<ms>(now - start).count()
                   << " ms of real time, " << looks + 1
                   << " looks: the real-time guard is "
                   << std::chrono::duration_cast<ms>(limit).count() << " ms"
                   << (guard != limit ? " times ZELKO_TEST_GUARD_SCALE" : "");
        }
        if (++looks <= kQuickLooks) {
            std::this_thread::yield();
            continue;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zelko::testing
