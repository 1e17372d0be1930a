#include "sim/win32/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/common/faults.h"
#include "sim/win32/utf.h"

namespace sim::win32::console {
namespace {

// What travels through the pipe: a signal number, or an event raised by a
// test (kRaised | event), or the reader's stop.
constexpr unsigned char kRaised = 0x80;
constexpr unsigned char kStop = 0xFF;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

std::mutex g_console_mutex;
std::condition_variable g_handled_changed;
std::vector<PHANDLER_ROUTINE> g_routines;
HANDLE g_std_handles[3] = {};
std::string g_module = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";
std::vector<std::thread> g_event_threads;
size_t g_delivered = 0;
size_t g_handled = 0;
std::thread g_reader;
int g_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
    errno = saved;
}

DWORD event_of_signal(int signal_number) {
    switch (signal_number) {
        case SIGQUIT:
            return CTRL_BREAK_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_C_EVENT;
    }
}

// Asks the routines, the last added first; true when one handled the event.
bool dispatch(DWORD event) {
    std::vector<PHANDLER_ROUTINE> routines;
    {
        std::lock_guard lock(g_console_mutex);
        routines = g_routines;
    }
    for (auto it = routines.rbegin(); it != routines.rend(); ++it) {
        if ((*it)(event)) {
            return true;
        }
    }
    return false;
}

void handle(unsigned char byte) {
    const bool raised = (byte & kRaised) != 0;
    const int signal_number = raised ? 0 : byte;
    const DWORD event = raised ? static_cast<DWORD>(byte & ~kRaised) : event_of_signal(byte);
    const bool handled = dispatch(event);
    if (!handled && !raised) {
        // Unhandled: the process ends by the signal, as without a handler.
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
    }
    std::lock_guard lock(g_console_mutex);
    ++g_handled;
    g_handled_changed.notify_all();
}

void reader_main() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = read(g_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1 || byte == kStop) {
            return;
        }
        std::lock_guard lock(g_console_mutex);
        ++g_delivered;
        g_event_threads.emplace_back(handle, byte);
    }
}

void write_byte(unsigned char byte) {
    [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
}

}  // namespace

void start_signal_delivery() {
    if (g_reader.joinable()) {
        return;
    }
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
        return;
    }
    g_reader = std::thread(reader_main);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kSignals) {
        sigaction(signal_number, &action, nullptr);
    }
}

void stop_signal_delivery() {
    if (!g_reader.joinable()) {
        return;
    }
    for (int signal_number : kSignals) {
        ::signal(signal_number, SIG_DFL);
    }
    write_byte(kStop);
    g_reader.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(g_console_mutex);
        threads.swap(g_event_threads);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void raise_event(DWORD event) {
    write_byte(static_cast<unsigned char>(kRaised | (event & 0x7F)));
}

void wait_events_handled() {
    std::unique_lock lock(g_console_mutex);
    g_handled_changed.wait(lock, [] { return g_handled >= g_delivered; });
}

size_t events_handled() {
    std::lock_guard lock(g_console_mutex);
    return g_handled;
}

void reset_console() {
    std::lock_guard lock(g_console_mutex);
    g_routines.clear();
    std::fill(std::begin(g_std_handles), std::end(g_std_handles), nullptr);
}

void set_module_file_name(const std::string& windows_path) {
    std::lock_guard lock(g_console_mutex);
    g_module = windows_path;
}

}  // namespace sim::win32::console

using namespace sim::win32::console;

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (auto fault = sim::Faults::hit("SetConsoleCtrlHandler")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (routine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(g_console_mutex);
    if (add) {
        g_routines.push_back(routine);
        return TRUE;
    }
    auto it = std::find(g_routines.rbegin(), g_routines.rend(), routine);
    if (it == g_routines.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_routines.erase(std::next(it).base());
    return TRUE;
}

namespace {

int std_index(DWORD which) {
    switch (which) {
        case STD_INPUT_HANDLE:
            return 0;
        case STD_OUTPUT_HANDLE:
            return 1;
        case STD_ERROR_HANDLE:
            return 2;
        default:
            return -1;
    }
}

}  // namespace

HANDLE GetStdHandle(DWORD which) {
    const int index = std_index(which);
    if (index < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard lock(g_console_mutex);
    return g_std_handles[index];
}

BOOL SetStdHandle(DWORD which, HANDLE handle) {
    if (auto fault = sim::Faults::hit("SetStdHandle")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    const int index = std_index(which);
    if (index < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(g_console_mutex);
    g_std_handles[index] = handle;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (auto fault = sim::Faults::hit("GetModuleFileNameW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    if (module != nullptr || buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path;
    {
        std::lock_guard lock(g_console_mutex);
        path = sim::win32::utf16_of(g_module);
    }
    if (path.size() >= size) {
        std::memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
