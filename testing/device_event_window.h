#pragma once
// A hidden window with its message loop on a thread of its own, as a
// receiver of device notifications: every WM_DEVICECHANGE's record is copied
// (its dbch_size bytes), kept, and handed to `on_change` on the window's
// thread. Tests wait for delivery with wait_device_events_delivered().
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <winuser.h>

#include "sim/win32/device_notification.h"

namespace zelko::testing {

struct DeviceChange {
    std::thread::id thread;
    WPARAM event_type = 0;
    std::vector<uint8_t> record;
};

class DeviceEventWindow {
  public:
    explicit DeviceEventWindow(std::function<void(const DeviceChange&)> on_change = {})
        : on_change_(std::move(on_change)) {
        std::promise<HWND> created;
        auto window = created.get_future();
        thread_ = std::thread([this, &created] {
            static const bool registered = [] {
                WNDCLASSEXW cls{};
                cls.cbSize = sizeof(cls);
                cls.lpfnWndProc = procedure;
                cls.lpszClassName = u"TestDeviceEventWindow";
                return RegisterClassExW(&cls) != 0;
            }();
            HWND hwnd = nullptr;
            if (registered) {
                hwnd = CreateWindowExW(0, u"TestDeviceEventWindow", u"", 0, 0, 0, 0, 0, nullptr,
                                       nullptr, nullptr, nullptr);
            }
            if (hwnd != nullptr) {
                std::lock_guard lock(table_mutex());
                table()[hwnd] = this;
            }
            created.set_value(hwnd);
            MSG msg;
            while (hwnd != nullptr && GetMessageW(&msg, hwnd, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (hwnd != nullptr) {
                DestroyWindow(hwnd);
                std::lock_guard lock(table_mutex());
                table().erase(hwnd);
            }
        });
        hwnd_ = window.get();
        id_ = thread_.get_id();
    }
    ~DeviceEventWindow() {
        PostMessageW(hwnd_, WM_QUIT, 0, 0);
        thread_.join();
    }
    DeviceEventWindow(const DeviceEventWindow&) = delete;
    DeviceEventWindow& operator=(const DeviceEventWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    std::thread::id id() const { return id_; }

    // Registers the window for the arrivals and removals of one interface
    // class; null when refused.
    HDEVNOTIFY register_interface(const GUID& interface_class) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = interface_class;
        return RegisterDeviceNotificationW(hwnd_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }

    // What arrived so far, once everything queued is delivered.
    std::vector<DeviceChange> received() {
        sim::win32::wait_device_events_delivered();
        std::lock_guard lock(mutex_);
        return received_;
    }

    // The path of an interface record (its 16-bit characters narrowed).
    static std::string path_of(const std::vector<uint8_t>& record) {
        std::string path;
        for (size_t at = 28; at + 1 < record.size(); at += 2) {
            uint16_t unit = 0;
            std::memcpy(&unit, record.data() + at, 2);
            if (unit == 0) {
                break;
            }
            path.push_back(static_cast<char>(unit));
        }
        return path;
    }

  private:
    static std::mutex& table_mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<HWND, DeviceEventWindow*>& table() {
        static std::map<HWND, DeviceEventWindow*> t;
        return t;
    }
    static LRESULT procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message != WM_DEVICECHANGE) {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        DeviceEventWindow* self = nullptr;
        {
            std::lock_guard lock(table_mutex());
            auto it = table().find(hwnd);
            self = it == table().end() ? nullptr : it->second;
        }
        if (self == nullptr) {
            return 0;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(lparam);
        DWORD size = 0;
        std::memcpy(&size, bytes, sizeof(size));
        DeviceChange change{std::this_thread::get_id(), wparam,
                            std::vector<uint8_t>(bytes, bytes + size)};
        if (self->on_change_) {
            self->on_change_(change);
        }
        std::lock_guard lock(self->mutex_);
        self->received_.push_back(std::move(change));
        return 0;
    }

    std::function<void(const DeviceChange&)> on_change_;
    std::thread thread_;
    HWND hwnd_ = nullptr;
    std::thread::id id_;
    std::mutex mutex_;
    std::vector<DeviceChange> received_;
};

}  // namespace zelko::testing
