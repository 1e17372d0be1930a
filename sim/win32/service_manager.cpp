#include "sim/win32/service_manager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/handles.h"
#include "sim/win32/utf.h"

namespace sim::win32::services {
namespace {

// A handle of the manager or of one service, as OpenSCManagerW, CreateServiceW
// and OpenServiceW give them out.
struct ScObject {
    bool manager = false;
    std::string service;
    DWORD access = 0;
};

struct Control {
    DWORD control = 0;
    DWORD event_type = 0;
    void* event_data = nullptr;
    DWORD result = 0;
    bool done = false;
    // Posted controls: nobody waits; this is released once handled.
    std::shared_ptr<void> payload;
};

// One connected service: its registered handler and the controls waiting for
// the dispatcher's thread.
struct Running {
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    std::deque<std::shared_ptr<Control>> controls;
    bool dispatching = false;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<StatusReport> g_reports;
std::vector<EventRecord> g_records;
std::vector<std::string> g_pending_starts;
std::map<std::string, Running> g_running;
// The service name behind each status handle (1-based index).
std::vector<std::string> g_status_handles;

std::filesystem::path database_dir() {
    return sim::root_dir() / "sim" / "services";
}

std::filesystem::path record_path(const std::string& name) {
    return database_dir() / name;
}

bool valid_name(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name != "." &&
           name != "..";
}

bool write_record(const ServiceRecord& record) {
    std::error_code error;
    std::filesystem::create_directories(database_dir(), error);
    std::ofstream out(record_path(record.name), std::ios::trunc);
    out << "display_name=" << record.display_name << "\n"
        << "binary_path=" << record.binary_path << "\n"
        << "service_type=" << record.service_type << "\n"
        << "start_type=" << record.start_type << "\n"
        << "error_control=" << record.error_control << "\n"
        << "preshutdown_timeout=" << record.preshutdown_timeout << "\n";
    return static_cast<bool>(out);
}

class ScHandleObject : public KernelObject {
  public:
    ScObject value;
};

ScObject* lookup(SC_HANDLE handle) {
    auto object = lookup_handle_as<ScHandleObject>(reinterpret_cast<HANDLE>(handle));
    return object ? &object->value : nullptr;
}

SC_HANDLE insert(ScObject value) {
    auto object = std::make_shared<ScHandleObject>();
    object->value = std::move(value);
    return reinterpret_cast<SC_HANDLE>(insert_handle(object));
}

bool fails(const char* entry) {
    if (auto fault = sim::Faults::hit(entry)) {
        SetLastError(static_cast<DWORD>(*fault));
        return true;
    }
    return false;
}

class EventSource : public KernelObject {
  public:
    std::string name;
};

}  // namespace

std::optional<ServiceRecord> installed(const std::string& name) {
    if (!valid_name(name)) {
        return std::nullopt;
    }
    std::ifstream in(record_path(name));
    if (!in) {
        return std::nullopt;
    }
    ServiceRecord record;
    record.name = name;
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "display_name") {
            record.display_name = value;
        } else if (key == "binary_path") {
            record.binary_path = value;
        } else if (key == "service_type") {
            record.service_type = static_cast<DWORD>(std::stoul(value));
        } else if (key == "start_type") {
            record.start_type = static_cast<DWORD>(std::stoul(value));
        } else if (key == "error_control") {
            record.error_control = static_cast<DWORD>(std::stoul(value));
        } else if (key == "preshutdown_timeout") {
            record.preshutdown_timeout = static_cast<DWORD>(std::stoul(value));
        }
    }
    return record;
}

std::vector<StatusReport> status_reports() {
    std::lock_guard lock(g_mutex);
    return g_reports;
}

std::vector<EventRecord> event_records() {
    std::lock_guard lock(g_mutex);
    return g_records;
}

void start_service(const std::string& name) {
    std::lock_guard lock(g_mutex);
    g_pending_starts.push_back(name);
}

DWORD control_service(const std::string& name, DWORD control, DWORD event_type,
                      void* event_data) {
    auto request = std::make_shared<Control>();
    request->control = control;
    request->event_type = event_type;
    request->event_data = event_data;
    std::unique_lock lock(g_mutex);
    auto it = g_running.find(name);
    if (it == g_running.end() || it->second.handler == nullptr || !it->second.dispatching) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    it->second.controls.push_back(request);
    g_changed.notify_all();
    g_changed.wait(lock, [&] { return request->done; });
    return request->result;
}

namespace {

// The running service behind a status handle, or null.
Running* running_of_locked(SERVICE_STATUS_HANDLE status_handle) {
    const auto index = reinterpret_cast<uintptr_t>(status_handle);
    if (index == 0 || index > g_status_handles.size()) {
        return nullptr;
    }
    auto it = g_running.find(g_status_handles[index - 1]);
    if (it == g_running.end() || it->second.handler == nullptr || !it->second.dispatching) {
        return nullptr;
    }
    return &it->second;
}

}  // namespace

bool post_device_event(SERVICE_STATUS_HANDLE status_handle, DWORD event_type, void* event_data,
                       std::shared_ptr<void> payload) {
    auto request = std::make_shared<Control>();
    request->control = SERVICE_CONTROL_DEVICEEVENT;
    request->event_type = event_type;
    request->event_data = event_data;
    request->payload = std::move(payload);
    std::lock_guard lock(g_mutex);
    Running* running = running_of_locked(status_handle);
    if (running == nullptr) {
        return false;
    }
    running->controls.push_back(std::move(request));
    g_changed.notify_all();
    return true;
}

bool status_handle_accepts_controls(SERVICE_STATUS_HANDLE status_handle) {
    std::lock_guard lock(g_mutex);
    return running_of_locked(status_handle) != nullptr;
}

bool accepting_controls(const std::string& name) {
    std::lock_guard lock(g_mutex);
    auto it = g_running.find(name);
    return it != g_running.end() && it->second.handler != nullptr && it->second.dispatching;
}

void reset_services() {
    std::lock_guard lock(g_mutex);
    g_reports.clear();
    g_records.clear();
    g_pending_starts.clear();
    g_running.clear();
    g_status_handles.clear();
}

}  // namespace sim::win32::services

using namespace sim::win32::services;
using sim::win32::utf8_of;

SC_HANDLE OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD access) {
    if (fails("OpenSCManagerW")) {
        return nullptr;
    }
    ScObject object;
    object.manager = true;
    object.access = access;
    return insert(object);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR) {
    if (fails("CreateServiceW")) {
        return nullptr;
    }
    ScObject* owner = lookup(manager);
    if (owner == nullptr || !owner->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ServiceRecord record;
    record.name = utf8_of(name);
    if (!valid_name(record.name) || binary_path == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (installed(record.name)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    record.display_name = display_name == nullptr ? record.name : utf8_of(display_name);
    record.binary_path = utf8_of(binary_path);
    record.service_type = service_type;
    record.start_type = start_type;
    record.error_control = error_control;
    if (!write_record(record)) {
        SetLastError(ERROR_WRITE_FAULT);
        return nullptr;
    }
    ScObject object;
    object.service = record.name;
    object.access = access;
    return insert(object);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    if (fails("OpenServiceW")) {
        return nullptr;
    }
    ScObject* owner = lookup(manager);
    if (owner == nullptr || !owner->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::string text = utf8_of(name);
    if (!installed(text)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    ScObject object;
    object.service = text;
    object.access = access;
    return insert(object);
}

BOOL DeleteService(SC_HANDLE service) {
    if (fails("DeleteService")) {
        return FALSE;
    }
    ScObject* object = lookup(service);
    if (object == nullptr || object->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((object->access & DELETE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::error_code error;
    if (!std::filesystem::remove(record_path(object->service), error)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
    if (fails("ChangeServiceConfig2W")) {
        return FALSE;
    }
    ScObject* object = lookup(service);
    if (object == nullptr || object->manager || info == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto record = installed(object->service);
    if (!record) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    record->preshutdown_timeout = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
    return write_record(*record) ? TRUE : FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (handle == nullptr || !sim::win32::remove_handle(reinterpret_cast<HANDLE>(handle))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (fails("StartServiceCtrlDispatcherW")) {
        return FALSE;
    }
    std::string name;
    LPSERVICE_MAIN_FUNCTIONW entry = nullptr;
    {
        std::lock_guard lock(g_mutex);
        for (const SERVICE_TABLE_ENTRYW* row = table; row != nullptr && row->lpServiceName != nullptr;
             ++row) {
            const std::string row_name = utf8_of(row->lpServiceName);
            auto it = std::find(g_pending_starts.begin(), g_pending_starts.end(), row_name);
            if (it != g_pending_starts.end()) {
                g_pending_starts.erase(it);
                name = row_name;
                entry = row->lpServiceProc;
                break;
            }
        }
        if (entry == nullptr) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        g_running[name].dispatching = true;
    }
    bool finished = false;
    std::thread service_main([&] {
        std::u16string wide = sim::win32::utf16_of(name);
        LPWSTR argv[] = {wide.data(), nullptr};
        entry(1, argv);
        std::lock_guard lock(g_mutex);
        finished = true;
        g_changed.notify_all();
    });
    std::unique_lock lock(g_mutex);
    for (;;) {
        Running& running = g_running[name];
        g_changed.wait(lock, [&] { return finished || !running.controls.empty(); });
        if (running.controls.empty()) {
            break;
        }
        auto request = running.controls.front();
        running.controls.pop_front();
        LPHANDLER_FUNCTION_EX handler = running.handler;
        void* context = running.context;
        lock.unlock();
        const DWORD result =
            handler(request->control, request->event_type, request->event_data, context);
        lock.lock();
        request->result = result;
        request->done = true;
        request->payload.reset();
        g_changed.notify_all();
    }
    g_running.erase(name);
    lock.unlock();
    service_main.join();
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    if (fails("RegisterServiceCtrlHandlerExW")) {
        return nullptr;
    }
    const std::string text = utf8_of(name);
    std::lock_guard lock(g_mutex);
    auto it = g_running.find(text);
    if (it == g_running.end() || handler == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    it->second.handler = handler;
    it->second.context = context;
    g_status_handles.push_back(text);
    g_changed.notify_all();
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(g_status_handles.size());
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    if (fails("SetServiceStatus")) {
        return FALSE;
    }
    const auto index = reinterpret_cast<uintptr_t>(handle);
    std::lock_guard lock(g_mutex);
    if (index == 0 || index > g_status_handles.size() || status == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    g_reports.push_back({g_status_handles[index - 1], *status});
    return TRUE;
}

HANDLE RegisterEventSourceW(LPCWSTR, LPCWSTR source) {
    if (fails("RegisterEventSourceW")) {
        return nullptr;
    }
    auto object = std::make_shared<sim::win32::services::EventSource>();
    object->name = utf8_of(source);
    return sim::win32::insert_handle(object);
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PVOID, WORD count,
                  DWORD, LPCWSTR* strings, LPVOID) {
    if (fails("ReportEventW")) {
        return FALSE;
    }
    auto source = sim::win32::lookup_handle_as<sim::win32::services::EventSource>(event_log);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    EventRecord record;
    record.source = source->name;
    record.type = type;
    record.category = category;
    record.event_id = event_id;
    for (WORD i = 0; i < count && strings != nullptr; ++i) {
        record.strings.push_back(utf8_of(strings[i]));
    }
    std::lock_guard lock(g_mutex);
    g_records.push_back(std::move(record));
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE event_log) {
    if (!sim::win32::lookup_handle_as<sim::win32::services::EventSource>(event_log)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    sim::win32::remove_handle(event_log);
    return TRUE;
}
