// Device-notification registrations and the records announced to them.
#include "sim/win32/device_notification.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <winsvc.h>
#include <winuser.h>

#include "sim/common/faults.h"
#include "sim/win32/file_object.h"
#include "sim/win32/message_queue.h"
#include "sim/win32/service_manager.h"
#include "sim/win32/utf.h"

namespace {

struct Registration {
    HANDLE recipient = nullptr;
    bool service = false;
    DWORD device_type = 0;
    // Interface registrations: the class, or every class.
    GUID interface_class{};
    bool all_classes = false;
    // Handle registrations: the handle as registered and the device it names.
    HANDLE handle = nullptr;
    std::weak_ptr<sim::win32::Device> device;
};

// Registrations in the order they were made; announcements go through them
// in that order, under the lock, so every recipient sees one order.
std::mutex g_notify_mutex;
std::map<uintptr_t, Registration> g_registrations;
uintptr_t g_next_registration = 1;

// Records queued and not yet handled. A leaf lock: taken by a record's
// release, which runs under the window or service manager's locks.
std::mutex g_undelivered_mutex;
std::condition_variable g_undelivered_changed;
size_t g_undelivered = 0;

// One record on its way to one recipient. Its storage is 8-byte aligned, as
// the record's handle fields need.
class Delivery {
  public:
    explicit Delivery(size_t size) : words_((size + 7) / 8, 0) {
        std::lock_guard lock(g_undelivered_mutex);
        ++g_undelivered;
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
        std::lock_guard lock(g_undelivered_mutex);
        --g_undelivered;
        g_undelivered_changed.notify_all();
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }

  private:
    std::vector<uint64_t> words_;
};

HDEVNOTIFY registration_handle(uintptr_t id) {
    return reinterpret_cast<HDEVNOTIFY>(id << 4);
}

void put_dword(uint8_t* at, DWORD value) {
    std::memcpy(at, &value, sizeof(value));
}

// Hands `delivery` to the registration's recipient, in its queue's order.
void post_locked(const Registration& registration, DWORD event_type,
                 std::shared_ptr<Delivery> delivery) {
    void* record = delivery->bytes();
    if (registration.service) {
        sim::win32::services::post_device_event(
            static_cast<SERVICE_STATUS_HANDLE>(registration.recipient), event_type, record,
            std::move(delivery));
    } else {
        sim::win32::post_window_message(static_cast<HWND>(registration.recipient),
                                        WM_DEVICECHANGE, event_type,
                                        reinterpret_cast<LPARAM>(record), std::move(delivery));
    }
}

void announce_interface(DWORD event_type, const GUID& interface_class, std::string_view path) {
    const std::u16string name = sim::win32::utf16_of(path);
    const size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
    std::lock_guard lock(g_notify_mutex);
    for (const auto& [id, registration] : g_registrations) {
        if (registration.device_type != DBT_DEVTYP_DEVICEINTERFACE ||
            (!registration.all_classes &&
             std::memcmp(&registration.interface_class, &interface_class, sizeof(GUID)) != 0)) {
            continue;
        }
        auto delivery = std::make_shared<Delivery>(size);
        uint8_t* bytes = delivery->bytes();
        put_dword(bytes + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_size),
                  static_cast<DWORD>(size));
        put_dword(bytes + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_devicetype),
                  DBT_DEVTYP_DEVICEINTERFACE);
        std::memcpy(bytes + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                    &interface_class, sizeof(GUID));
        std::memcpy(bytes + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.data(),
                    name.size() * sizeof(WCHAR));
        post_locked(registration, event_type, std::move(delivery));
    }
}

bool recipient_exists(HANDLE recipient, bool service) {
    if (service) {
        return sim::win32::services::status_handle_accepts_controls(
            static_cast<SERVICE_STATUS_HANDLE>(recipient));
    }
    return IsWindow(static_cast<HWND>(recipient)) != FALSE;
}

}  // namespace

namespace sim::win32 {

void announce_interface_arrival(const GUID& interface_class, std::string_view path) {
    announce_interface(DBT_DEVICEARRIVAL, interface_class, path);
}

void announce_interface_removal(const GUID& interface_class, std::string_view path) {
    announce_interface(DBT_DEVICEREMOVECOMPLETE, interface_class, path);
}

void announce_custom_event(const std::shared_ptr<Device>& device, const GUID& event,
                           const void* data, size_t size, LONG name_offset) {
    const size_t record_size = offsetof(DEV_BROADCAST_HANDLE, dbch_data) + size;
    std::lock_guard lock(g_notify_mutex);
    for (const auto& [id, registration] : g_registrations) {
        if (registration.device_type != DBT_DEVTYP_HANDLE || device == nullptr ||
            registration.device.lock() != device) {
            continue;
        }
        auto delivery =
            std::make_shared<Delivery>(std::max(record_size, sizeof(DEV_BROADCAST_HANDLE)));
        uint8_t* bytes = delivery->bytes();
        put_dword(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_size),
                  static_cast<DWORD>(record_size));
        put_dword(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_devicetype), DBT_DEVTYP_HANDLE);
        const HANDLE handle = registration.handle;
        const HDEVNOTIFY notify = registration_handle(id);
        std::memcpy(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_handle), &handle, sizeof(handle));
        std::memcpy(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify), &notify,
                    sizeof(notify));
        std::memcpy(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid), &event, sizeof(GUID));
        std::memcpy(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset), &name_offset,
                    sizeof(name_offset));
        if (size != 0) {
            std::memcpy(bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_data), data, size);
        }
        post_locked(registration, DBT_CUSTOMEVENT, std::move(delivery));
    }
}

bool wait_device_events_delivered() {
    std::unique_lock lock(g_undelivered_mutex);
    return g_undelivered_changed.wait_for(lock, std::chrono::minutes(1),
                                          [] { return g_undelivered == 0; });
}

size_t device_notification_count() {
    std::lock_guard lock(g_notify_mutex);
    return g_registrations.size();
}

void reset_device_notifications() {
    std::lock_guard lock(g_notify_mutex);
    g_registrations.clear();
}

}  // namespace sim::win32

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    if (auto fault = sim::Faults::hit("RegisterDeviceNotificationW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return nullptr;
    }
    const bool service = (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0;
    if ((flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0 ||
        filter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!recipient_exists(recipient, service)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, filter, sizeof(header));
    Registration registration;
    registration.recipient = recipient;
    registration.service = service;
    registration.device_type = header.dbch_devicetype;
    if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        if (header.dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
        const auto* wanted = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
        registration.interface_class = wanted->dbcc_classguid;
        registration.all_classes = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    } else if (header.dbch_devicetype == DBT_DEVTYP_HANDLE) {
        if (header.dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
        const auto* wanted = static_cast<const DEV_BROADCAST_HANDLE*>(filter);
        auto file = sim::win32::lookup_handle_as<sim::win32::FileObject>(wanted->dbch_handle);
        if (!file || !file->is_device()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        registration.handle = wanted->dbch_handle;
        registration.device = file->device();
    } else {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::lock_guard lock(g_notify_mutex);
    const uintptr_t id = g_next_registration++;
    g_registrations.emplace(id, std::move(registration));
    return registration_handle(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    std::lock_guard lock(g_notify_mutex);
    if (g_registrations.erase(reinterpret_cast<uintptr_t>(notification) >> 4) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
