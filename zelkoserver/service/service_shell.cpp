// The Windows service shell: the service entry, the status record and its
// reports, the control handler and the event-log record.
#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/service/device_events.h"
#include "zelkoserver/service/server_host.h"

namespace {

// Wait hints and the preshutdown timeout are in milliseconds, as the service control manager
// expects.
constexpr DWORD kStartWaitHint = 120000;
constexpr DWORD kStopWaitHint = 120000;
constexpr DWORD kPendingWaitHint = 60000;
// The preshutdown loop in ServiceCtrlHandler sleeps 20 times 1000 ms, about 20000 of these 120000,
// which leaves roughly 100000 for stop_control. Raising kPreshutdownReports eats into that
// remainder.
constexpr DWORD kPreshutdownTimeout = 120000;
constexpr int kPreshutdownReports = 20;
constexpr DWORD kServiceErrorEvent = 0xC0020001;
// Both pending states accept this mask as well as SERVICE_RUNNING, so a stop can arrive while the
// start is still under way.
constexpr DWORD kRunningControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;

// The status record is written by the dispatcher's thread (control handler)
// and the service-main thread (ServiceMain, RunServer): one lock for both.
std::mutex g_status_mutex;
SERVICE_STATUS g_status{};
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Kept up to date even when nothing is reported, so recorded_service_state() also answers in
// console mode.
DWORD g_recorded_state = SERVICE_STOPPED;
// The number the next pending report carries. It is not reset by a RUNNING or STOPPED report, so
// it grows across the whole run: a first START_PENDING carries 1, the next pending report 2.
DWORD g_check_point = 1;

// Fills the record for `state` as the table of accepted controls says and
// reports it. Caller holds g_status_mutex.
void report_locked(DWORD state, DWORD exit_code, DWORD wait_hint) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = exit_code;
    g_status.dwServiceSpecificExitCode = 0;
    switch (state) {
        case SERVICE_STOPPED:
            g_status.dwControlsAccepted = 0;
            g_status.dwCheckPoint = 0;
            g_status.dwWaitHint = wait_hint;
            break;
        case SERVICE_RUNNING:
            // A settled state reports check point and wait hint 0, so the caller's `wait_hint` is
            // ignored here.
            g_status.dwControlsAccepted = kRunningControls;
            g_status.dwCheckPoint = 0;
            g_status.dwWaitHint = 0;
            break;
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING:
            g_status.dwControlsAccepted = kRunningControls;
            // The service manager takes a rising check point as progress, so each pending report
            // uses up a number, including one that only answers an interrogation.
            g_status.dwCheckPoint = g_check_point++;
            g_status.dwWaitHint = wait_hint;
            break;
        default:
            g_status.dwControlsAccepted = 0;
            g_status.dwCheckPoint = g_check_point++;
            g_status.dwWaitHint = wait_hint;
            break;
    }
    SetServiceStatus(g_status_handle, &g_status);
}

// Caller holds g_status_mutex, because the handle is written under it.
bool reporting_locked() {
    return !g_console_mode && g_status_handle != nullptr;
}

void set_state_locked(DWORD state, DWORD exit_code, DWORD wait_hint) {
    // Recorded before the reporting test, so the state is kept even when no report goes out.
    g_recorded_state = state;
    if (reporting_locked()) {
        report_locked(state, exit_code, wait_hint);
    }
}

// Asks the service manager for a longer preshutdown period. A failure is only logged and
// ServiceMain carries on with the start.
void set_preshutdown_timeout() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service =
        manager == nullptr ? nullptr : OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    SERVICE_PRESHUTDOWN_INFO info{kPreshutdownTimeout};
    // A failed open of the manager or of the service leaves `service` null and shares this one log
    // line. The error code is read before the handles are closed, since those calls could change
    // it.
    if (service == nullptr ||
        !ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) {
        spdlog::error("ChangeServiceConfig2 failed, LastError={}", GetLastError());
    }
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        CloseServiceHandle(manager);
    }
}

void stop_control() {
    // Held for the whole stop, while SetServiceState takes g_status_mutex inside it. The order is
    // therefore host first, then status; code that holds g_status_mutex must not go on to take
    // g_host_mutex.
    std::lock_guard host(g_host_mutex);
    if (!engine_agrees_to_stop()) {
        // A refusal leaves the recorded state, the device notifications and the server as they
        // were.
        return;
    }
    // Reported before the slow part, so the service manager already has the two-minute hint while
    // open calls are given time to finish.
    SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHint);
    unregister_device_events();
    shut_server_down();
}

}  // namespace

void SetServiceState(DWORD state, DWORD exit_code, DWORD wait_hint) {
    std::lock_guard lock(g_status_mutex);
    set_state_locked(state, exit_code, wait_hint);
}

DWORD recorded_service_state() {
    std::lock_guard lock(g_status_mutex);
    return g_recorded_state;
}

SERVICE_STATUS_HANDLE service_status_handle() {
    std::lock_guard lock(g_status_mutex);
    return g_status_handle;
}

// Runs on the service-main thread and stays in RunServer until the server ends. Without a control
// handler the server is not started at all.
void ServiceMain(DWORD, LPWSTR*) {
    set_preshutdown_timeout();
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
    if (handle == nullptr) {
        spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", GetLastError());
        ReportServiceError("RegisterServiceCtrlHandlerEx");
        return;
    }
    {
        // The handle and the first report go in under one lock. A control that arrives between the
        // registration and this point finds a null handle and reports nothing.
        std::lock_guard lock(g_status_mutex);
        g_status_handle = handle;
        set_state_locked(SERVICE_START_PENDING, NO_ERROR, kStartWaitHint);
    }
    RunServer();
}

DWORD ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID) {
    spdlog::debug("Service control: {}", control);
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard lock(g_status_mutex);
            if (reporting_locked()) {
                // Repeats the recorded state without changing it; the hint matters only if that
                // state is a pending one.
                report_locked(g_recorded_state, NO_ERROR, kPendingWaitHint);
            }
            break;
        }
        case SERVICE_CONTROL_DEVICEEVENT:
            HandleDeviceEvent(event_type, event_data);
            break;
        case SERVICE_CONTROL_POWEREVENT:
            HandlePowerEvent(event_type, event_data);
            break;
        case SERVICE_CONTROL_PRESHUTDOWN:
            // This report and the 20 in the loop, one a second, advance the check point by 21
            // before the stop begins. The dispatcher's thread is held here for that time.
            SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kPendingWaitHint);
            for (int i = 0; i < kPreshutdownReports; ++i) {
                Sleep(1000);
                SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, kPendingWaitHint);
            }
            stop_control();
            break;
        case SERVICE_CONTROL_STOP:
            stop_control();
            break;
        default:
            break;
    }
    return NO_ERROR;
}

void ReportServiceError(const char* function) {
    // The failure's code, before the event-log calls can change it.
    const DWORD error = GetLastError();
    HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
    if (source == nullptr) {
        return;
    }
    char text[80];
    // Text beyond 79 characters is cut off. With error 5, ServiceMain's call gives
    // "RegisterServiceCtrlHandlerEx failed with 5".
    std::snprintf(text, sizeof(text), "%s failed with %d", function,
                  static_cast<int>(error));
    // Widens char by char without any conversion, so `function` must be plain ASCII.
    std::u16string wide(text, text + std::char_traits<char>::length(text));
    LPCWSTR strings[2] = {kServiceName, wide.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kServiceErrorEvent, nullptr, 2, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
}

// Forgets the status handle, so later state changes are recorded but not reported until
// ServiceMain registers again.
void reset_service_shell() {
    std::lock_guard lock(g_status_mutex);
    g_status = {};
    g_status_handle = nullptr;
    g_recorded_state = SERVICE_STOPPED;
    g_check_point = 1;
}
