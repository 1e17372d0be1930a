// Device notifications: the records a window receives byte for byte, their
// order, unregistering, and a producer that never waits for a recipient.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ntddstor.h>
#include <windows.h>
#include <winuser.h>

#include "sim/win32/device.h"
#include "sim/win32/device_notification.h"
#include "testing/device_event_window.h"

namespace {

using zelko::testing::DeviceChange;
using zelko::testing::DeviceEventWindow;

// Held by a test to stand for the lock a handler needs.
std::mutex g_handler_lock;

class PlainDevice : public sim::win32::Device {};

constexpr GUID kEvent = {
    0x9d2104ef, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};
constexpr GUID kOtherClass = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

HDEVNOTIFY register_handle(HANDLE recipient, HANDLE device) {
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = device;
    filter.dbch_eventguid = kEvent;
    return RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::string path_of(const std::vector<uint8_t>& record) {
    return DeviceEventWindow::path_of(record);
}

class DeviceNotification : public ::testing::Test {
  protected:
    void TearDown() override { sim::win32::reset_device_notifications(); }
};

TEST_F(DeviceNotification, InterfaceRecordBytes) {
    DeviceEventWindow window;
    HDEVNOTIFY disks = window.register_interface(GUID_DEVINTERFACE_DISK);
    ASSERT_NE(disks, nullptr);
    const std::string path = "\\\\?\\scsi#disk&ven_nvme&prod_x#4&1#{53f56307-b6bf}";
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, path);

    auto got = window.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_type, DBT_DEVICEARRIVAL);
    EXPECT_NE(got[0].thread, std::this_thread::get_id()) << "delivered on the window's thread";
    EXPECT_EQ(got[0].thread, window.id());
    const auto& r = got[0].record;
    ASSERT_EQ(r.size(), 28 + (path.size() + 1) * 2);
    EXPECT_EQ(read_at<DWORD>(r, 4), DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(read_at<DWORD>(r, 8), 0u);
    EXPECT_EQ(std::memcmp(r.data() + 12, &GUID_DEVINTERFACE_DISK, 16), 0);
    EXPECT_EQ(path_of(r), path);
    EXPECT_EQ(read_at<uint16_t>(r, r.size() - 2), 0) << "NUL-terminated";
    EXPECT_TRUE(UnregisterDeviceNotification(disks));
}

TEST_F(DeviceNotification, CustomEventRecordBytes) {
    auto device = std::make_shared<PlainDevice>();
    sim::win32::register_device("\\\\.\\NotifyTarget", device);
    HANDLE file = CreateFileA("\\\\.\\NotifyTarget", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DeviceEventWindow window;
    HDEVNOTIFY events = register_handle(window.hwnd(), file);
    ASSERT_NE(events, nullptr);

    // A signed code and a NUL-terminated name, as the driver's sender lays
    // them out; -7 shows the code's sign survives.
    const std::string nqn = "nqn.2026-01.io.test:member-1";
    std::vector<uint8_t> data(4 + nqn.size() + 1, 0);
    const int32_t code = -7;
    std::memcpy(data.data(), &code, 4);
    std::memcpy(data.data() + 4, nqn.data(), nqn.size());
    sim::win32::announce_custom_event(device, kEvent, data.data(), data.size());
    // Another device's event reaches nobody here.
    sim::win32::announce_custom_event(std::make_shared<PlainDevice>(), kEvent, data.data(),
                                      data.size());

    auto got = window.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_type, DBT_CUSTOMEVENT);
    const auto& r = got[0].record;
    ASSERT_EQ(r.size(), 52 + data.size());
    EXPECT_EQ(read_at<DWORD>(r, 4), DBT_DEVTYP_HANDLE);
    EXPECT_EQ(read_at<HANDLE>(r, 16), file);
    EXPECT_EQ(read_at<HDEVNOTIFY>(r, 24), events);
    EXPECT_EQ(std::memcmp(r.data() + 32, &kEvent, 16), 0);
    EXPECT_EQ(read_at<LONG>(r, 48), -1);
    EXPECT_EQ(read_at<int32_t>(r, 52), -7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 56)), nqn);

    EXPECT_TRUE(UnregisterDeviceNotification(events));
    CloseHandle(file);
    sim::win32::unregister_device("\\\\.\\NotifyTarget");
}

TEST_F(DeviceNotification, OrderPerRecipientAndClassFilter) {
    DeviceEventWindow window;
    ASSERT_NE(window.register_interface(GUID_DEVINTERFACE_DISK), nullptr);
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, "A");
    sim::win32::announce_interface_arrival(kOtherClass, "not a disk");
    sim::win32::announce_interface_removal(GUID_DEVINTERFACE_DISK, "A");
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, "B");
    sim::win32::announce_interface_removal(GUID_DEVINTERFACE_DISK, "B");

    auto got = window.received();
    const std::vector<std::pair<WPARAM, std::string>> expected = {
        {DBT_DEVICEARRIVAL, "A"},
        {DBT_DEVICEREMOVECOMPLETE, "A"},
        {DBT_DEVICEARRIVAL, "B"},
        {DBT_DEVICEREMOVECOMPLETE, "B"},
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event_type, expected[i].first) << i;
        EXPECT_EQ(path_of(got[i].record), expected[i].second) << i;
    }
}

TEST_F(DeviceNotification, UnregisteringStopsDeliveryOnce) {
    DeviceEventWindow window;
    HDEVNOTIFY disks = window.register_interface(GUID_DEVINTERFACE_DISK);
    ASSERT_NE(disks, nullptr);
    EXPECT_EQ(sim::win32::device_notification_count(), 1u);
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, "before");
    ASSERT_TRUE(UnregisterDeviceNotification(disks));
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, "after");

    auto got = window.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(path_of(got[0].record), "before");
    EXPECT_EQ(sim::win32::device_notification_count(), 0u);
    SetLastError(0);
    EXPECT_FALSE(UnregisterDeviceNotification(disks)) << "released once only";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceNotification, RegistrationRefusals) {
    DeviceEventWindow window;
    auto device = std::make_shared<PlainDevice>();
    sim::win32::register_device("\\\\.\\NotifyTarget2", device);
    HANDLE file = CreateFileA("\\\\.\\NotifyTarget2", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    DEV_BROADCAST_DEVICEINTERFACE_W short_filter{};
    short_filter.dbcc_size = sizeof(short_filter) - 4;
    short_filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    DEV_BROADCAST_HANDLE not_a_device{};
    not_a_device.dbch_size = sizeof(not_a_device);
    not_a_device.dbch_devicetype = DBT_DEVTYP_HANDLE;
    not_a_device.dbch_handle = event;
    DEV_BROADCAST_HDR other_kind{sizeof(DEV_BROADCAST_HDR), 3, 0};
    DEV_BROADCAST_DEVICEINTERFACE_W good{};
    good.dbcc_size = sizeof(good);
    good.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;

    struct Case {
        const char* name;
        HANDLE recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"short interface filter", window.hwnd(), &short_filter, 0, ERROR_INVALID_DATA},
        {"handle that is no device", window.hwnd(), &not_a_device, 0, ERROR_INVALID_HANDLE},
        {"unknown record kind", window.hwnd(), &other_kind, 0, ERROR_INVALID_DATA},
        {"no filter", window.hwnd(), nullptr, 0, ERROR_INVALID_PARAMETER},
        {"no such window", reinterpret_cast<HANDLE>(0x7770), &good, 0, ERROR_INVALID_HANDLE},
        {"no such service", reinterpret_cast<HANDLE>(0x9), &good, DEVICE_NOTIFY_SERVICE_HANDLE,
         ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(sim::win32::device_notification_count(), 0u);
    CloseHandle(event);
    CloseHandle(file);
    sim::win32::unregister_device("\\\\.\\NotifyTarget2");
}

// A producer that holds the lock the handler needs (a drive switch made
// under the engine's lock) finishes; the handler runs once it is released.
TEST_F(DeviceNotification, ProducerHoldingTheHandlersLockDoesNotWait) {
    DeviceEventWindow window([](const DeviceChange&) { std::lock_guard handler(g_handler_lock); });
    ASSERT_NE(window.register_interface(GUID_DEVINTERFACE_DISK), nullptr);
    {
        std::lock_guard held(g_handler_lock);
        sim::win32::announce_interface_removal(GUID_DEVINTERFACE_DISK, "system disk");
        sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, "unit disk");
    }
    auto got = window.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(path_of(got[1].record), "unit disk");
}

// A window's thread that ends without running its loop drops what waits for
// it: the wait for delivery still ends.
TEST_F(DeviceNotification, RecordsForAnEndedThreadAreDropped) {
    HWND hwnd = nullptr;
    std::thread owner([&] {
        static const bool registered = [] {
            WNDCLASSEXW cls{};
            cls.cbSize = sizeof(cls);
            cls.lpfnWndProc = DefWindowProcW;
            cls.lpszClassName = u"DeviceNotificationIdle";
            return RegisterClassExW(&cls) != 0;
        }();
        ASSERT_TRUE(registered);
        hwnd = CreateWindowExW(0, u"DeviceNotificationIdle", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
        ASSERT_NE(RegisterDeviceNotificationW(hwnd, &filter, 0), nullptr);
        sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, "never read");
    });
    owner.join();
    EXPECT_TRUE(sim::win32::wait_device_events_delivered());
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0)) << "its queue is gone";
}

}  // namespace
