#pragma once
// A case on the virtual clock with the kernel's dispatcher and worker threads
// running, and no fault armed; the kernel is reset again afterwards.
#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel::testing {

class ThreadedKernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        sim::kernel::reset();
        sim::kernel::set_dispatch_mode(sim::kernel::DispatchMode::threads);
    }
    void TearDown() override {
        sim::kernel::reset();
        sim::Faults::reset();
    }
};

}  // namespace sim::kernel::testing
