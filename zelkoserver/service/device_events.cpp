/*
 * Turns Windows device notifications into calls on the storage engine. RegisterDeviceEvents
 * subscribes to disk interface changes and to the driver's custom event, aimed at the hidden
 * window in console mode and at the service status handle otherwise. HandleDeviceEvent decodes
 * each raw record and passes the result on through with_engine. In console mode a thread owns the
 * window, pumps its messages and undoes the registrations when it ends. The registration handles,
 * window and thread are shared under g_device_events_mutex, while g_host_mutex guards the engine.
 */
#include "zelkoserver/service/device_events.h"

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <ntddstor.h>
#include <spdlog/spdlog.h>
#include <winuser.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/zelko_handle.h"
#include "zelkoserver/service/console_device_events.h"
#include "zelkoserver/service/server_host.h"

namespace {

constexpr DWORD kPowerSuspend = 4;
constexpr DWORD kPowerResumeSuspend = 7;

// The custom event the kernel driver raises about member drives.
constexpr GUID kDriverEventGuid = {
    0x9d2104ef, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};
// Byte positions in a 64-bit DEV_BROADCAST_HANDLE: the event GUID fills 32 to 47 and
// dbch_nameoffset 48 to 51, so the driver's data starts at 52 with a 4-byte code, and its text
// follows at 56.
constexpr size_t kEventCodeOffset = 52;
constexpr size_t kEventTextOffset = 56;
// Three 4-byte header fields and the 16-byte class GUID come before dbcc_name: 12 + 16 = 28.
constexpr size_t kInterfaceNameOffset = 28;

constexpr WCHAR kConsoleWindowClass[] = u"ConsoleRegisterDeviceEvents";

// The two registrations, each null while not held; the console's window and
// thread.
std::mutex g_device_events_mutex;
HDEVNOTIFY g_disk_notify = nullptr;
HDEVNOTIFY g_kernel_notify = nullptr;
HWND g_console_window = nullptr;
std::thread g_console_thread;

// Runs `call` on the engine while it exists (see server_host.h).
template <typename Call>
void with_engine(Call call) {
    // Held for the whole call, not just the null test. An event that finds no engine is dropped.
    std::lock_guard host(g_host_mutex);
    if (g_service != nullptr) {
        call(*g_service);
    }
}

// The record's text from `offset` to its NUL, never past the record's own
// size (a short or unterminated record ends the text there).
std::string text_at(const uint8_t* record, size_t size, size_t offset) {
    std::string text;
    for (size_t at = offset; at < size && record[at] != 0; ++at) {
        text.push_back(static_cast<char>(record[at]));
    }
    return text;
}

// The interface path, each 16-bit character narrowed to its low byte, within
// the record's size.
std::string interface_path_of(const uint8_t* record, size_t size) {
    std::string path;
    // Both bytes of a unit must lie inside the record: with size 33 the units at 28 and 30 are
    // read, and the odd byte at 32 is left out.
    for (size_t at = kInterfaceNameOffset; at + 1 < size; at += 2) {
        uint16_t unit = 0;
        std::memcpy(&unit, record + at, sizeof(unit));
        if (unit == 0) {
            break;
        }
        path.push_back(static_cast<char>(unit & 0xFF));
    }
    return path;
}

LRESULT ConsoleWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_POWERBROADCAST:
            HandlePowerEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
            return 0;
        case WM_DEVICECHANGE:
            // Other device-change codes stop here, so HandleDeviceEvent sees only the three it can
            // tell apart.
            if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE ||
                wparam == DBT_CUSTOMEVENT) {
                HandleDeviceEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Console mode's device-event thread: a hidden window receives the
// notifications until the quit message; `created` learns the window (null
// when it could not be made) once the registrations were tried.
DWORD ConsoleDeviceEventThread(std::shared_ptr<ZelkoHandle> kernel_handle,
                               std::promise<HWND>& created) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = ConsoleWndProc;
    window_class.lpszClassName = kConsoleWindowClass;
    // A second run in the same process finds the class registered already.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        spdlog::error("Failed to register window class: {}", GetLastError());
        created.set_value(nullptr);
        return 0;
    }
    // Without WS_VISIBLE the window never shows. It has no parent, which makes it a top-level
    // window; a message-only window would not receive broadcasts such as WM_POWERBROADCAST.
    HWND window = CreateWindowExW(0, kConsoleWindowClass, u"", WS_THICKFRAME, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  nullptr, nullptr);
    {
        // Published before registering, because RegisterDeviceEvents reads g_console_window as its
        // recipient. The block ends the lock first, since that function takes the same
        // non-recursive mutex.
        std::lock_guard lock(g_device_events_mutex);
        g_console_window = window;
    }
    if (window == nullptr) {
        spdlog::error("Failed to create device event window: {}", GetLastError());
        created.set_value(nullptr);
        return 0;
    }
    RegisterDeviceEvents(kernel_handle);
    // The start-up goes on once the notifications are registered (or not).
    created.set_value(window);
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; testing for more than 0 ends the loop
    // in both cases.
    while (GetMessageW(&message, window, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    unregister_device_events();
    {
        std::lock_guard lock(g_device_events_mutex);
        g_console_window = nullptr;
    }
    // Comes last, after the registrations aimed at this window are gone and the shared handle is
    // null. It must run on this thread, as Windows lets only the creating thread destroy a window.
    DestroyWindow(window);
    return 0;
}

}  // namespace

// Makes the disk registration first, then the driver's. When only the second fails, the result is
// false but the disk registration stays held, and unregister_device_events releases it.
bool RegisterDeviceEvents(const std::shared_ptr<ZelkoHandle>& kernel_handle) {
    HANDLE recipient = nullptr;
    DWORD flags = 0;
    if (g_console_mode) {
        std::lock_guard lock(g_device_events_mutex);
        recipient = g_console_window;
        flags = DEVICE_NOTIFY_WINDOW_HANDLE;
    } else {
        recipient = service_status_handle();
        flags = DEVICE_NOTIFY_SERVICE_HANDLE;
    }

    DEV_BROADCAST_DEVICEINTERFACE_W disks{};
    disks.dbcc_size = sizeof(disks);
    disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    disks.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    HDEVNOTIFY disk_notify = RegisterDeviceNotificationW(recipient, &disks, flags);
    if (disk_notify == nullptr) {
        spdlog::error("Failed register disk device interface notify");
        return false;
    }
    {
        std::lock_guard lock(g_device_events_mutex);
        g_disk_notify = disk_notify;
    }

    DEV_BROADCAST_HANDLE driver{};
    driver.dbch_size = sizeof(driver);
    driver.dbch_devicetype = DBT_DEVTYP_HANDLE;
    // Ties the registration to the device behind this open handle, so it must be made while the
    // handle is open.
    driver.dbch_handle = kernel_handle ? kernel_handle->get() : nullptr;
    driver.dbch_hdevnotify = nullptr;
    driver.dbch_eventguid = kDriverEventGuid;
    HDEVNOTIFY kernel_notify = RegisterDeviceNotificationW(recipient, &driver, flags);
    if (kernel_notify == nullptr) {
        spdlog::error("Failed register device interface notify");
        return false;
    }
    std::lock_guard lock(g_device_events_mutex);
    g_kernel_notify = kernel_notify;
    return true;
}

void unregister_device_events() {
    std::lock_guard lock(g_device_events_mutex);
    // Each handle is checked by itself, so a partial registration is undone too, and nulling it
    // makes a repeated call do nothing.
    if (g_kernel_notify != nullptr) {
        UnregisterDeviceNotification(g_kernel_notify);
        g_kernel_notify = nullptr;
    }
    if (g_disk_notify != nullptr) {
        UnregisterDeviceNotification(g_disk_notify);
        g_disk_notify = nullptr;
    }
}

void HandleDeviceEvent(DWORD event_type, LPVOID header) {
    if (header == nullptr) {
        return;
    }
    const auto* record = static_cast<const uint8_t*>(header);
    DEV_BROADCAST_HDR head;
    std::memcpy(&head, record, sizeof(head));
    if (head.dbch_devicetype == DBT_DEVTYP_HANDLE) {
        // The size test comes first so that the GUID and the code are read only from a record of
        // at least 56 bytes. At exactly 56 the code is there and the text is empty.
        if (event_type != DBT_CUSTOMEVENT || head.dbch_size < kEventTextOffset ||
            std::memcmp(record + offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid),
                        &kDriverEventGuid, sizeof(GUID)) != 0) {
            return;
        }
        int32_t code = 0;
        std::memcpy(&code, record + kEventCodeOffset, sizeof(code));
        const std::string nqn = text_at(record, head.dbch_size, kEventTextOffset);
        with_engine([&](ZelkoService& engine) { engine.handle_driver_event(code, nqn); });
        return;
    }
    if (head.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return;
    }
    const std::string path = interface_path_of(record, head.dbch_size);
    spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
    if (event_type == DBT_DEVICEREMOVECOMPLETE) {
        with_engine([&](ZelkoService& engine) { engine.handle_disk_removed(path); });
    } else if (event_type == DBT_DEVICEARRIVAL) {
        std::string id;
        uint32_t drive_type = 0;
        // The lookup runs before with_engine, so g_host_mutex is not held while the drive is
        // queried. If it fails, the disk is still reported by its path.
        const bool identified = get_drive_id_by_devpath(path, id, drive_type) == 0;
        with_engine([&](ZelkoService& engine) {
            if (identified) {
                engine.handle_nvme_subsys_added(id);
            }
            engine.handle_disk_added(path);
        });
    }
}

void HandlePowerEvent(DWORD event_type, LPVOID) {
    if (event_type == kPowerSuspend) {
        spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
    } else if (event_type == kPowerResumeSuspend) {
        spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
    }
}

void start_console_device_events(const std::shared_ptr<ZelkoHandle>& kernel_handle) {
    // The thread refers to this local promise, so each of its exits must set a value first;
    // otherwise the wait below would not end normally.
    std::promise<HWND> created;
    auto window = created.get_future();
    std::thread thread(
        [kernel_handle, &created] { ConsoleDeviceEventThread(kernel_handle, created); });
    // Once the window exists a stop can always reach the thread, and the
    // engine's start-up that follows finds the notifications registered.
    window.wait();
    // Locked only after the wait, since the new thread needs this mutex to publish its window and
    // register. Assigning over a joinable std::thread terminates the process, so a stop must come
    // between two starts.
    std::lock_guard lock(g_device_events_mutex);
    g_console_thread = std::move(thread);
}

void stop_console_device_events() {
    std::thread thread;
    HWND window = nullptr;
    {
        std::lock_guard lock(g_device_events_mutex);
        // Moving the thread out leaves the global empty, so a second stop returns early. The join
        // happens outside the lock because the ending thread takes this mutex to unregister and to
        // clear its window.
        thread = std::move(g_console_thread);
        window = g_console_window;
    }
    if (!thread.joinable()) {
        return;
    }
    // The window is null when it could not be made or the loop has already ended; the thread then
    // finishes by itself and needs only the join.
    if (window != nullptr) {
        PostMessageW(window, WM_QUIT, 0, 0);
    }
    thread.join();
}
