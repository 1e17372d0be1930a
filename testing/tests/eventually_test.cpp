// The guard of eventually(): a wait that runs into it says how long it
// waited and which guard it met, so that a failure tells a slow machine from
// a hang.
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace zelko::testing {
namespace {

TEST(EventuallyTest, AWaitThatMeetsTheGuardSaysHowLongItWaitedAndTheGuard) {
    // The guard's scale is read once; this case runs with none.
    ASSERT_EQ(std::getenv("ZELKO_TEST_GUARD_SCALE"), nullptr);
    int looks = 0;
    const ::testing::AssertionResult result = eventually(
        [&] {
            ++looks;
            return false;
        },
        std::chrono::milliseconds(20));
    EXPECT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("ms of real time"), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(looks) + " looks"), std::string::npos) << message;
    EXPECT_NE(message.find("the real-time guard is 20 ms"), std::string::npos) << message;
    EXPECT_EQ(message.find("SCALE"), std::string::npos) << message;
}

TEST(EventuallyTest, AConditionThatComesTrueIsASuccessWithNoMessage) {
    int looks = 0;
    const ::testing::AssertionResult result = eventually([&] { return ++looks == 3; });
    EXPECT_TRUE(result);
    EXPECT_EQ(looks, 3);
    EXPECT_EQ(std::string(result.message()), "");
}

}  // namespace
}  // namespace zelko::testing
