// The service's device events in console mode: the hidden window's thread
// registers both notifications, turns what arrives into log lines (and the
// engine's handlers when there is an engine), and unregisters at the end;
// and the registration's failures.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <ntddstor.h>
#include <windows.h>
#include <winuser.h>

#include "sim/common/faults.h"
#include "sim/win32/device.h"
#include "sim/win32/device_notification.h"
#include "testing/log_capture.h"
#include "zelkoserver/platform/zelko_handle.h"
#include "zelkoserver/service/console_device_events.h"
#include "zelkoserver/service/device_events.h"
#include "zelkoserver/service/server_host.h"

namespace {

constexpr char kKernelPath[] = "\\\\.\\DeviceEventsKernel";
constexpr GUID kDriverEvent = {
    0x9d2104ef, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};

class KernelInterface : public sim::win32::Device {};

class DeviceNotificationService : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        reset_service_host();
        device_ = std::make_shared<KernelInterface>();
        sim::win32::register_device(kKernelPath, device_);
        HANDLE h = CreateFileA(kKernelPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        kernel_ = make_shared_handle(new ZelkoWinHandle(h));
        spdlog::set_level(spdlog::level::trace);
    }
    void TearDown() override {
        unregister_device_events();
        kernel_.reset();
        sim::win32::unregister_device(kKernelPath);
        sim::win32::reset_device_notifications();
        reset_service_host();
    }

    std::shared_ptr<KernelInterface> device_;
    std::shared_ptr<ZelkoHandle> kernel_;
    zelko::testing::LogCapture log_;
};

TEST_F(DeviceNotificationService, ConsoleWindowReceivesEventsUntilStopped) {
    g_console_mode = true;
    start_console_device_events(kernel_);
    EXPECT_EQ(sim::win32::device_notification_count(), 2u) << log_.dump();

    const std::string own = "\\\\?\\scsi#disk&ven_zelko&prod_virtual_drive#1&2#{53f56307}";
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, own);
    sim::win32::announce_interface_removal(GUID_DEVINTERFACE_DISK, own);
    // Another custom event, and the driver's own with no engine to hand it to.
    std::vector<uint8_t> data(4 + 6, 0);
    std::memcpy(data.data() + 4, "nqn.x", 5);
    GUID other = kDriverEvent;
    other.Data1 ^= 1;
    sim::win32::announce_custom_event(device_, other, data.data(), data.size());
    sim::win32::announce_custom_event(device_, kDriverEvent, data.data(), data.size());
    ASSERT_TRUE(sim::win32::wait_device_events_delivered());

    EXPECT_TRUE(log_.has(spdlog::level::debug, "HandleDeviceEvent: evType 32768 devpath " + own))
        << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::debug, "HandleDeviceEvent: evType 32772 devpath " + own));
    stop_console_device_events();
    EXPECT_EQ(sim::win32::device_notification_count(), 0u) << "unregistered at the loop's end";
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, own);
    EXPECT_TRUE(sim::win32::wait_device_events_delivered());
    stop_console_device_events();  // nothing runs: nothing to do
}

// The interface record's path is read within its own size: a record whose
// name is not terminated ends at its last whole character.
TEST_F(DeviceNotificationService, RecordsAreReadWithinTheirSize) {
    struct alignas(8) Record {
        uint8_t bytes[64];
    } record{};
    const DWORD size = 28 + 6;  // three characters, no terminator
    std::memcpy(record.bytes, &size, 4);
    const DWORD type = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(record.bytes + 4, &type, 4);
    for (int i = 0; i < 18; ++i) {
        record.bytes[28 + 2 * i] = static_cast<uint8_t>('a' + i);
    }
    HandleDeviceEvent(DBT_DEVICEQUERYREMOVE, &record);
    EXPECT_TRUE(log_.has(spdlog::level::debug, "HandleDeviceEvent: evType 32769 devpath abc"))
        << log_.dump();
    HandleDeviceEvent(DBT_DEVICEARRIVAL, nullptr);
}

// Service mode: the recipient is the status handle. Without one neither
// registration is made; a refused second registration keeps the first.
TEST_F(DeviceNotificationService, RegistrationFailures) {
    g_console_mode = false;
    EXPECT_FALSE(RegisterDeviceEvents(kernel_));
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed register disk device interface notify"));
    EXPECT_EQ(sim::win32::device_notification_count(), 0u);

    g_console_mode = true;  // a window to register for, from a console thread
    start_console_device_events(kernel_);
    ASSERT_EQ(sim::win32::device_notification_count(), 2u);
    stop_console_device_events();
    log_.clear();
    sim::Faults::fail_call("RegisterDeviceNotificationW", 2, ERROR_NOT_ENOUGH_MEMORY);
    start_console_device_events(kernel_);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed register device interface notify"))
        << log_.dump();
    EXPECT_EQ(sim::win32::device_notification_count(), 1u) << "the disk registration stays";
    stop_console_device_events();
    EXPECT_EQ(sim::win32::device_notification_count(), 0u);
}

}  // namespace
