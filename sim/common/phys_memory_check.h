#pragma once
// For test sources: including this header makes every test of the program
// fail when it leaves a failure of simulated physical memory unclaimed, that
// is, not taken with sim::phys::take_errors(). A driver or device that uses a
// wrong physical address then fails the test it runs in even when the code
// around it swallows the error.
#include <gtest/gtest.h>

#include "sim/common/phys_memory.h"

namespace sim::phys {

class UnclaimedErrorCheck : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override { take_errors(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const Error& error : take_errors()) {
            ADD_FAILURE() << "unclaimed failure of simulated physical memory: " << error.text;
        }
    }
};

inline const bool kUnclaimedErrorCheckInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new UnclaimedErrorCheck);
    return true;
}();

}  // namespace sim::phys
