/*
 * Checks the order, the single run, the dropping and the concurrent adding of steps by letting
 * each step leave a trace in a string or an atomic counter.
 */
#include "zelkoserver/base/shutdown_cleaner.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ShutdownCleaner, RunsLastAddedFirstAndOnlyOnce) {
    ShutdownCleaner cleaner;
    std::string order;
    for (char c : std::string("abc")) {
        cleaner.add_step([&order, c] { order += c; });
    }
    EXPECT_EQ(cleaner.size(), 3u);
    cleaner.run_all();
    EXPECT_EQ(order, "cba");
    EXPECT_EQ(cleaner.size(), 0u);
    // The first run emptied the list, so this one must leave the string as it is.
    cleaner.run_all();
    EXPECT_EQ(order, "cba");
}

TEST(ShutdownCleaner, DeletingRunsTheRemainingStepsAndClearDropsThem) {
    // Declared before the cleaner because the steps that run while it is deleted still append to
    // this string.
    std::string order;
    auto cleaner = std::make_unique<ShutdownCleaner>();
    cleaner->add_step([&] { order += "dropped"; });
    cleaner->clear();
    cleaner->add_step([&] { order += "1"; });
    cleaner->add_step([&] { order += "2"; });
    cleaner.reset();
    EXPECT_EQ(order, "21");
}

TEST(ShutdownCleaner, StepsAddedFromManyThreadsAllRun) {
    ShutdownCleaner cleaner;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                cleaner.add_step([&] { ++ran; });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads add 100 steps each; an unguarded list or count could lose some.
    EXPECT_EQ(cleaner.size(), 400u);
    cleaner.run_all();
    EXPECT_EQ(ran.load(), 400);
}

}  // namespace
