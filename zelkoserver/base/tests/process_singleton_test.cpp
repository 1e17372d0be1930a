#include "zelkoserver/base/process_singleton.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Thing {
    int value = 0;
};

class ProcessSingletonTest : public ::testing::Test {
  protected:
    void SetUp() override { g_shutdown_cleaner = &cleaner_; }
    void TearDown() override { g_shutdown_cleaner = nullptr; }

    // Makes a Thing and counts the calls.
    std::shared_ptr<Thing> make() {
        ++made_;
        return std::make_shared<Thing>(Thing{made_.load()});
    }

    ProcessSingleton<Thing> singleton_;
    std::atomic<int> made_{0};
    // Declared after the singleton: destroyed first, its remaining steps
    // still find the singleton.
    ShutdownCleaner cleaner_;
};

TEST_F(ProcessSingletonTest, ConcurrentFirstCallsMakeOneInstanceAndOneReleaseStep) {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Thing>> got(8);
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = singleton_.get([&] { return make(); }); });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(got[0]);
    for (const auto& g : got) {
        EXPECT_EQ(g, got[0]);
    }
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(cleaner_.size(), 1u);
}

TEST_F(ProcessSingletonTest, AnEmptyAnswerIsNotKeptAndAddsNoStep) {
    EXPECT_FALSE(singleton_.get([] { return std::shared_ptr<Thing>(); }));
    EXPECT_EQ(cleaner_.size(), 0u);
    const auto thing = singleton_.get([&] { return make(); });
    ASSERT_TRUE(thing);
    EXPECT_EQ(thing->value, 1);
    EXPECT_EQ(cleaner_.size(), 1u);
}

TEST_F(ProcessSingletonTest, TheReleaseStepDropsTheInstanceButNotItsHolders) {
    const auto held = singleton_.get([&] { return make(); });
    cleaner_.run_all();
    EXPECT_EQ(held->value, 1);
    const auto fresh = singleton_.get([&] { return make(); });
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(fresh->value, 2);
    EXPECT_EQ(cleaner_.size(), 1u) << "the fresh instance adds its own step";
}

TEST_F(ProcessSingletonTest, WithoutACleanerTheInstanceIsMadeAndKept) {
    g_shutdown_cleaner = nullptr;
    const auto first = singleton_.get([&] { return make(); });
    EXPECT_EQ(singleton_.get([&] { return make(); }), first);
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(cleaner_.size(), 0u);
}

TEST_F(ProcessSingletonTest, AFirstCallDuringTheCleanersStepsLeavesTheMutexFree) {
    // The cleaner holds its own mutex while its steps run, and a release step
    // takes the singleton's. A first call on another thread at that moment
    // waits for the cleaner to add its step; holding the singleton's mutex
    // while it waits would deadlock with the step below, which takes it once
    // the call is making its instance.
    std::promise<void> making;
    std::thread caller;
    std::shared_ptr<Thing> got;
    cleaner_.add_step([&] {
        caller = std::thread([&] {
            got = singleton_.get([&] {
                making.set_value();
                return make();
            });
        });
        making.get_future().wait();
        singleton_.release();
    });
    cleaner_.run_all();
    caller.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(cleaner_.size(), 1u) << "the caller added its step once the cleaner was done";
}

}  // namespace
