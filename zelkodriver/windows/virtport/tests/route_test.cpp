// The service's road to virtport, from user mode: the kernel interface is
// found and opened as the service does, and its commands reach the driver.
// This translation unit is user-mode code; the kernel side is in
// route_support.cpp.
#include <gtest/gtest.h>

#include "route_support.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/service_request.h"

namespace virtport::testing::route {
namespace {

class RouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        start(6);
    }
    void TearDown() override { stop(); }
};

TEST_F(RouteTest, TheBoundServiceReachesTheDriverThroughItsKernelInterface) {
    void* service = start_default_process("C:\\Program Files\\OrvexRAID\\zelko_server.exe");
    auto handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    EXPECT_EQ(ioctl_get_cpu_nr(handle), 6);

    make_group_working(2);
    int32_t error = -1;
    EXPECT_TRUE(
        send_service_request(handle->get(), IOCTL_DESTROY_ALL, nullptr, 0, nullptr, 0, &error));
    EXPECT_FALSE(group_working(2));
    handle.reset();
    exit_process(service);
}

TEST_F(RouteTest, AnUnboundProcessIsRefused) {
    void* other = start_default_process("C:\\Windows\\System32\\cmd.exe");
    auto handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    EXPECT_LT(ioctl_get_cpu_nr(handle), 0);
    handle.reset();
    exit_process(other);
}

TEST_F(RouteTest, TheInterfaceGoesWithTheAdapter) {
    stop();
    EXPECT_FALSE(open_kernel_interface());
    start(2);
    EXPECT_TRUE(open_kernel_interface());
}

}  // namespace
}  // namespace virtport::testing::route
