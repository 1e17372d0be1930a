/*
 * Checks how a group combines its jobs' results, that the jobs overlap in time, and that a group
 * can be filled again. Jobs are small lambdas that return fixed numbers and, where timing matters,
 * spin on atomics shared with the other job.
 */
#include "zelkoserver/base/task_group.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TaskGroup, EmptyGroupAnswersZero) {
    TaskGroup group;
    EXPECT_EQ(group.wait_all(), 0);
}

TEST(TaskGroup, AnswersTheLastNonZeroResultInOrderOfAdding) {
    // For {-5, 0, -2} the answer becomes -5, stays so at the 0, then becomes -2.
    struct Case {
        std::vector<int> results;
        int expected;
    } cases[] = {
        {{0, 0, 0}, 0}, {{0, -5, 0}, -5}, {{-5, 0, -2}, -2}, {{-2, -5}, -5}, {{251}, 251},
    };
    for (const auto& c : cases) {
        TaskGroup group;
        for (int r : c.results) {
            group.add([r] { return r; });
        }
        EXPECT_EQ(group.wait_all(), c.expected);
    }
}

TEST(TaskGroup, OrderOfCompletionDoesNotChangeTheAnswer) {
    // The first job ends last; its result is still the first in order.
    TaskGroup group;
    std::atomic<bool> second_done{false};
    group.add([&] {
        // Holds this job until the second has run, so a group that ran its jobs one after another
        // would hang here.
        while (!second_done.load()) {
            std::this_thread::yield();
        }
        return -7;
    });
    group.add([&] {
        second_done = true;
        return -3;
    });
    EXPECT_EQ(group.wait_all(), -3);
}

TEST(TaskGroup, JobsRunInParallelAndEveryJobIsJoined) {
    // Both jobs must run at the same time to get past the barrier.
    TaskGroup group;
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        group.add([&, i] {
            ++arrived;
            while (arrived.load() < 2) {
                std::this_thread::yield();
            }
            ++finished;
            // The first job's -1 must survive the 0 of the job added after it.
            return i == 0 ? -1 : 0;
        });
    }
    EXPECT_EQ(group.wait_all(), -1);
    EXPECT_EQ(finished.load(), 2);
}

TEST(TaskGroup, IsReusableAfterWaitAll) {
    TaskGroup group;
    group.add([] { return -5; });
    EXPECT_EQ(group.wait_all(), -5);
    group.add([] { return 0; });
    EXPECT_EQ(group.wait_all(), 0);
    // Nothing was added since the last wait, so this is the empty case again.
    EXPECT_EQ(group.wait_all(), 0);
}

}  // namespace
