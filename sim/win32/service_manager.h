#pragma once
// The manager's side of the simulated service control manager and event log,
// for tests and the machine's host.
//
// The service database lives below the root folder ("sim/services/<name>",
// one small text file per installed service), so an install survives a
// restart of the process on the same root. The manager keeps, in memory,
// every status report a service sent and every event-log record written.
//
// A process connects to the manager with StartServiceCtrlDispatcherW. On a
// real machine only a process that the manager started may do so; here a
// test first starts the service from the manager's side (`start_service`),
// otherwise the dispatcher fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// (as when the program is run from a command prompt). Once connected, the
// service's entry runs on a thread of its own and the dispatcher's thread
// (the caller of StartServiceCtrlDispatcherW) runs the control handler for
// every control a test sends (`control_service`), one at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <winsvc.h>

namespace sim::win32::services {

struct ServiceRecord {
    std::string name;
    std::string display_name;
    std::string binary_path;
    DWORD service_type = 0;
    DWORD start_type = 0;
    DWORD error_control = 0;
    DWORD preshutdown_timeout = 0;
};
// The installed service `name`, read from the database.
std::optional<ServiceRecord> installed(const std::string& name);

struct StatusReport {
    std::string service;
    SERVICE_STATUS status;
};
std::vector<StatusReport> status_reports();

struct EventRecord {
    std::string source;
    WORD type = 0;
    WORD category = 0;
    DWORD event_id = 0;
    std::vector<std::string> strings;
};
std::vector<EventRecord> event_records();

// The next StartServiceCtrlDispatcherW of the process runs `name`.
void start_service(const std::string& name);
// Sends a control to the running service and waits until its handler has
// answered on the dispatcher's thread. Answers the handler's result, or
// ERROR_SERVICE_NOT_ACTIVE when no handler is registered (yet, or any more).
DWORD control_service(const std::string& name, DWORD control, DWORD event_type = 0,
                      void* event_data = nullptr);
// Queues a device-event control (SERVICE_CONTROL_DEVICEEVENT) for the service
// behind `status_handle` without waiting for it; the dispatcher's thread runs
// the handler in turn with the others. `payload` (the record `event_data`
// points into) is released once the handler returned, or with the service.
// False when the handle names no service whose handler is registered.
bool post_device_event(SERVICE_STATUS_HANDLE status_handle, DWORD event_type, void* event_data,
                       std::shared_ptr<void> payload);
// True while `status_handle` names a service whose control handler runs.
bool status_handle_accepts_controls(SERVICE_STATUS_HANDLE status_handle);
// True once `name`'s control handler is registered and its dispatcher runs.
bool accepting_controls(const std::string& name);

// Forgets reports, records, pending starts and registrations (not the
// database on disk, which lives with the root).
void reset_services();

inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;

}  // namespace sim::win32::services
