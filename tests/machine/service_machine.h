#pragma once
// The fixture the end-to-end tests start from: a fresh machine with virtport's
// adapter started, the service's process bound to it and its kernel interface
// open; all undone after each test.
#include <memory>

#include <gtest/gtest.h>

#include "machine.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "zelkoserver/platform/kernel_interface.h"

namespace zelko::e2e {

class ServiceMachineTest : public ::testing::Test {
  protected:
    static constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";

    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(virtual_clock_);
        start(4);
        service_ = start_process(kServiceImage);
        handle_ = open_kernel_interface();
        ASSERT_TRUE(handle_);
    }
    void TearDown() override {
        handle_.reset();
        exit_process(service_);
        stop();
    }

    // A fixture whose machine runs by itself (drives, timers and kernels on
    // their own threads) chooses the real clock before SetUp.
    bool virtual_clock_ = true;
    void* service_ = nullptr;
    std::shared_ptr<ZelkoHandle> handle_;
};

}  // namespace zelko::e2e
