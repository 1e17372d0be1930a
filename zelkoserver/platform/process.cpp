#include "zelkoserver/platform/process.h"

#include <windows.h>
#include <namedpipeapi.h>
#include <processthreadsapi.h>
#include <winuser.h>

#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/zelko_handle.h"

namespace {

constexpr int kCannotStart = -40;
constexpr int kReadFailed = -5;
constexpr DWORD kPipeChunk = 64;

// An attribute list that lets the child inherit exactly one handle. Handle
// inheritance on its own passes every inheritable handle of the service to
// the child, among them the pipe ends of other os_exec calls running at the
// same time; a child holding another call's write end keeps that call
// reading until the child ends.
class InheritOnly {
  public:
    explicit InheritOnly(HANDLE handle) : handle_(handle) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_,
                                       sizeof(handle_), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~InheritOnly() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    HANDLE handle_;
    std::vector<BYTE> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

int run_child(const std::string& command_line, std::string& out, DWORD* exit_code);

}  // namespace

int os_exec(const std::string& command_line, std::string& out) {
    return run_child(command_line, out, nullptr);
}

int os_exec(const std::string& command_line, std::string& out, uint32_t& exit_code) {
    DWORD code = 0;
    const int answer = run_child(command_line, out, &code);
    if (answer == 0) {
        exit_code = code;
    }
    return answer;
}

namespace {

// Runs the child and collects its output; with `exit_code`, also reads the
// code the child ended with.
int run_child(const std::string& command_line, std::string& out, DWORD* exit_code) {
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = nullptr;
    security.bInheritHandle = TRUE;

    HANDLE read_end = INVALID_HANDLE_VALUE;
    HANDLE write_end = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&read_end, &write_end, &security, 0)) {
        spdlog::error("Create stdout pipe pair failed.({})\n", GetLastError());
        return kCannotStart;
    }

    // A launch that fails logs the command and the error, and closes both ends.
    const auto launch_failed = [&](DWORD error) {
        spdlog::debug("os_exec ({})\n", command_line);
        spdlog::error("os_exec launch failed. ({})\n", error);
        close_handle(&read_end);
        close_handle(&write_end);
        return kCannotStart;
    };

    InheritOnly inherit(write_end);
    if (inherit.list() == nullptr) {
        return launch_failed(GetLastError());
    }

    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = write_end;
    startup.StartupInfo.hStdError = nullptr;
    startup.lpAttributeList = inherit.list();

    // Process creation may write into the command line, so it gets a copy.
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), &security, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        reinterpret_cast<LPSTARTUPINFOA>(&startup), &process)) {
        return launch_failed(GetLastError());
    }

    // Only the child holds the write end now, so the pipe ends with the child.
    close_handle(&write_end);
    out.clear();

    // Everything is read before waiting, so a child writing more than the
    // pipe holds never stalls. The bytes are kept as they are, zero bytes
    // included. The pipe's end shows as ERROR_BROKEN_PIPE; a read of 0 bytes
    // is the child's zero-length write, not the end.
    char buffer[kPipeChunk];
    DWORD read_error = ERROR_BROKEN_PIPE;
    for (;;) {
        DWORD done = 0;
        if (!ReadFile(read_end, buffer, kPipeChunk, &done, nullptr)) {
            read_error = GetLastError();
            break;
        }
        out.append(buffer, done);
    }

    // Closed before the wait: after a failed read, a child still writing
    // then ends instead of waiting for a reader that never comes.
    close_handle(&read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    const bool code_read =
        exit_code == nullptr || GetExitCodeProcess(process.hProcess, exit_code) != FALSE;
    const DWORD code_error = code_read ? ERROR_SUCCESS : GetLastError();
    close_handle(&process.hProcess);
    close_handle(&process.hThread);
    if (read_error != ERROR_BROKEN_PIPE) {
        spdlog::error("os_exec read failed. ({})\n", read_error);
        return kReadFailed;
    }
    if (!code_read) {
        spdlog::error("os_exec exit code unreadable. ({})\n", code_error);
        return kReadFailed;
    }
    return 0;
}

}  // namespace
