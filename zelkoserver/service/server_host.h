#pragma once
// The service host: the process-wide values that the process entry, the
// service shell, the server start-up and the device-event handlers share,
// and their entry points.
//
// `g_service` and `g_server` are set and cleared by `RunServer` and read by
// handlers that run on other threads (the service dispatcher, the console's
// event threads, the device-event thread). Each handler holds
// `g_host_mutex` for its whole use of them, and the shutdown steps clear
// them under it, so a handler either sees null (nothing to do) or an object
// that stays alive until it lets go.
#include <atomic>
#include <mutex>

#include <wincon.h>
#include <winsvc.h>

class ZelkoService;
namespace grpc {
class Server;
}

extern ZelkoService* g_service;
extern grpc::Server* g_server;
extern std::mutex g_host_mutex;

inline constexpr int kDefaultServerPort = 50056;
inline constexpr WCHAR kServiceName[] = u"ZelkoServer";
inline constexpr char kServiceNameText[] = "ZelkoServer";

// Console mode ("debug"): no service status is ever reported.
extern std::atomic<bool> g_console_mode;
// The port the server listens on (127.0.0.1 only).
extern std::atomic<int> g_server_port;

// The service shell.
void ServiceMain(DWORD argc, LPWSTR* argv);
DWORD ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
// Records `state`; outside console mode, with a status handle, reports it.
void SetServiceState(DWORD state, DWORD exit_code, DWORD wait_hint);
DWORD recorded_service_state();
// The status handle ServiceMain registered (null in console mode, before it
// and after a reset).
SERVICE_STATUS_HANDLE service_status_handle();
// One error record in the event log: "<function> failed with <error>".
void ReportServiceError(const char* function);

// The server's body: 0 after an orderly run, -19 without the kernel
// interface, -9 without a configuration, -22 when the device notifications
// cannot be registered, -98 when the gRPC server cannot start.
int RunServer();

// The engine agrees to stop (or there is none). Caller holds g_host_mutex.
bool engine_agrees_to_stop();
// Shuts the gRPC server down (when there is one), which ends RunServer's
// wait: every health status becomes NOT_SERVING, the change streams are
// finished with UNAVAILABLE "server is closing", and the other open calls
// get five seconds, then they are cancelled. Caller holds g_host_mutex.
void shut_server_down();

// The process entry and its console control routine.
int wmain(int argc, WCHAR** argv);
BOOL ConsoleCtrlHandler(DWORD event);

// Back to the state of a fresh process (tests run many entries in one).
void reset_service_host();
