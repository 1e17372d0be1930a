// The process entry of zelko_server: logging, the command line, and console
// mode with its control routine.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <hostfile.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/platform/outside_text.h"
#include "zelkoserver/service/server_host.h"

std::atomic<bool> g_console_mode{false};
// dispatch stores the "-p" value here before the service starts, and RunServer reads it when it
// builds its listening address.
std::atomic<int> g_server_port{kDefaultServerPort};

void reset_service_shell();

namespace {

// 100 MiB (100 * 1024 * 1024). spdlog keeps the current file besides the seven rotated ones, so
// the log can take about 800 MiB on disk.
constexpr size_t kLogFileSize = 104857600;
constexpr size_t kLogFiles = 7;

// The console sink: writes each line to the process's standard output
// handle, which the stdout log holds once the redirector ran. No handle (or
// an invalid one): the line is lost, as on a process without a console.
class StdHandleSink : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t text;
        formatter_->format(message, text);
        // Asked for on each line rather than kept, so a handle replaced while the process runs is
        // used from the next line on.
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (out == nullptr || out == INVALID_HANDLE_VALUE) {
            return;
        }
        DWORD written = 0;
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    // WriteFile leaves nothing buffered in this sink, so there is nothing to flush.
    void flush_() override {}
};

std::string host_path_of(const std::string& windows_path) {
    char buffer[4096] = {};
    const DWORD length = GetHostFilePathA(windows_path.c_str(), buffer, sizeof(buffer));
    // A length of 0 or one that fills the buffer counts as failure and gives an empty string; 4095
    // is the longest path accepted.
    return length == 0 || length >= sizeof(buffer) ? std::string() : std::string(buffer, length);
}

// Steps 4 and 5 of the entry: the logger "zelko_server" over the console and
// the rotating file sink, made the default.
void set_up_logging() {
    auto console_sink = std::make_shared<StdHandleSink>();
    console_sink->set_level(spdlog::level::info);
    std::vector<spdlog::sink_ptr> sinks{console_sink};
    const std::string file = host_path_of(get_server_log_path());
    try {
        auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, kLogFileSize, kLogFiles, false);
        file_sink->set_level(spdlog::level::debug);
        sinks.push_back(file_sink);
    } catch (const spdlog::spdlog_ex& error) {
        // A log file that cannot be opened does not stop the start: the logger then has the
        // console sink alone.
        std::fprintf(stderr, "Cannot open the log file %s: %s\n", file.c_str(), error.what());
    }
    // The cleaner runs its steps in reverse order, so steps added later, such as the notifier's
    // reset, can still log before spdlog shuts down. g_shutdown_cleaner must exist before this
    // function is called.
    g_shutdown_cleaner->add_step([] { spdlog::shutdown(); });
    auto logger = std::make_shared<spdlog::logger>("zelko_server", sinks.begin(), sinks.end());
    // Every line of both sinks is one line, whatever a message carries.
    logger->set_formatter(make_bounded_log_formatter());
    // register_logger throws when the name is already taken, so an earlier logger of that name
    // goes first.
    spdlog::drop("zelko_server");
    spdlog::set_level(spdlog::level::debug);
    // A logger built by hand starts at info and would drop debug lines before any sink saw them.
    // With debug here the sinks decide: a debug line reaches the file only, an info line both.
    logger->set_level(spdlog::level::debug);
    // Info and above are flushed at once; debug lines may wait for the three-second flush below.
    logger->flush_on(spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(3));
    spdlog::register_logger(logger);
    spdlog::set_default_logger(logger);
}

// Keeps ASCII and turns every other UTF-16 unit into '?', so such an argument can never match a
// command word. Null gives an empty string.
std::string narrow(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char may hold; hence the cast
        // through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The port of "-p": the number at the start of the text (leading blanks and
// a sign allowed); nothing when there is none or it is outside 1..65535.
std::optional<int> port_of(const std::string& text) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number. "8080x" gives 8080, while "x80", "0" and "70000" give nothing.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

int run_as_service() {
    const SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(kServiceName), ServiceMain},
        {nullptr, nullptr},
    };
    // Blocks until the service has stopped; ServiceMain runs on another thread meanwhile. The null
    // entry marks the end of the table.
    if (!StartServiceCtrlDispatcherW(table)) {
        spdlog::error("StartServiceCtrlDispatcher failed: {}", GetLastError());
        ReportServiceError("StartServiceCtrlDispatcher");
    }
    return 0;
}

// Registers the service; false after a failure (logged).
bool install_service() {
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path cut at MAX_PATH would register a program that does not exist.
    if (length == 0 || length >= MAX_PATH) {
        spdlog::error("Cannot install service: {}",
                      length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        spdlog::error("OpenSCManager failed: {}", GetLastError());
        return false;
    }
    // Started on demand, not at boot. Only the program path is registered: a port given with "-p"
    // is not stored with the service.
    SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    if (service == nullptr) {
        spdlog::error("CreateService failed: {}", GetLastError());
        CloseServiceHandle(manager);
        return false;
    }
    spdlog::info("Service installed successfully");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

// Removes the service; false after a failure (printed).
bool uninstall_service() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        std::printf("OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, kServiceName, DELETE);
    if (service == nullptr) {
        std::printf("OpenService failed (%d)\n", static_cast<int>(GetLastError()));
        CloseServiceHandle(manager);
        return false;
    }
    // This only marks the service for deletion. Windows removes it once it has stopped and the
    // last open handle to it is closed.
    const bool deleted = DeleteService(service) != FALSE;
    if (deleted) {
        std::printf("Service deleted successfully\n");
    } else {
        std::printf("DeleteService failed (%d)\n", static_cast<int>(GetLastError()));
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return deleted;
}

int run_in_console() {
    if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
        spdlog::error("Failed to set control handler");
        return 1;
    }
    // Must be set before RunServer, which reads it to choose between console device events and
    // service registrations.
    g_console_mode = true;
    // RunServer waits on its server only if it finds the start-pending state; without this line it
    // would go straight to its teardown.
    SetServiceState(SERVICE_START_PENDING, NO_ERROR, 0);
    return RunServer();
}

int dispatch(int argc, WCHAR** argv) {
    if (argc < 2) {
        return run_as_service();
    }
    // Command words match in any case, so "Install" and "-P" work too.
    const std::string word = lower(narrow(argv[1]));
    if (word == "install") {
        if (!install_service()) {
            return 1;
        }
        spdlog::info("Zelko service installed");
        return 0;
    }
    if (word == "uninstall") {
        if (!uninstall_service()) {
            return 1;
        }
        spdlog::info("Zelko service uninstalled");
        return 0;
    }
    if (word == "-v") {
        std::printf("%s\n", server_version_text().c_str());
        std::fflush(stdout);
        return 0;
    }
    if (word == "debug") {
        return run_in_console();
    }
    if (word == "-p") {
        const std::optional<int> port = argc > 2 ? port_of(narrow(argv[2])) : std::nullopt;
        if (!port) {
            spdlog::error("Invalid port: {}", argc > 2 ? narrow(argv[2]) : std::string());
            return 1;
        }
        g_server_port = *port;
    }
    // Reached by "-p" with a valid port and also by any unknown word. "debug" has returned by now
    // without looking at further arguments, so console mode keeps the default port.
    return run_as_service();
}

}  // namespace

BOOL ConsoleCtrlHandler(DWORD event) {
    if (event != CTRL_C_EVENT) {
        // TRUE tells Windows the event is handled, so Ctrl-Break, for one, does not reach the
        // default handler that would end the process.
        return TRUE;
    }
    // Windows calls this on a thread of its own. RunServer clears g_service and g_server under the
    // same mutex, so neither can be destroyed while it is used here.
    std::lock_guard host(g_host_mutex);
    if (!engine_agrees_to_stop()) {
        spdlog::warn("prepare shutdown failed");
        // A refusal leaves the server running and the state unchanged; a later Ctrl-C asks again.
        // With no engine yet, the answer counts as agreement.
        return TRUE;
    }
    // A Ctrl-C before the server listens: the run skips its wait.
    const DWORD state = recorded_service_state();
    if (state == SERVICE_START_PENDING || state == SERVICE_RUNNING) {
        SetServiceState(SERVICE_STOP_PENDING, NO_ERROR, 0);
    }
    // Does nothing before the server is published; afterwards it makes the Wait in RunServer
    // return, and the teardown goes on there.
    shut_server_down();
    return TRUE;
}

int wmain(int argc, WCHAR** argv) {
    g_shutdown_cleaner = new (std::nothrow) ShutdownCleaner();
    if (g_shutdown_cleaner == nullptr) {
        std::fprintf(stderr, "Failed to allocate shutdown cleaner\n");
        return kErrNoMemory;
    }
    // Added first, so it runs last: the other steps still find the global pointer set.
    g_shutdown_cleaner->add_step([] { g_shutdown_cleaner = nullptr; });
    set_up_logging();
    spdlog::error("========ZelkoServer startup!========");

    const int code = dispatch(argc, argv);

    // The first step sets the global to null during the destruction, so the delete works on a
    // copy.
    ShutdownCleaner* cleaner = g_shutdown_cleaner;
    delete cleaner;
    return code;
}

// Takes back what "-p" and console mode stored, so that a later run in the same process starts
// from the defaults.
void reset_service_host() {
    g_console_mode = false;
    g_server_port = kDefaultServerPort;
    reset_service_shell();
}
