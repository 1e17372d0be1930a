// Process creation of the simulated host: real Linux children started
// without a shell, or scripted stand-ins; attribute lists; process objects
// that can be waited on.
#include "sim/win32/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/file_object.h"
#include "sim/win32/handles.h"
#include "sim/win32/pipe.h"
#include "sim/win32/pipe_registry.h"
#include "sim/win32/waitable.h"
#include "processthreadsapi.h"

extern char** environ;

// The caller's buffer for an attribute list holds this record.
struct PROC_THREAD_ATTRIBUTE_LIST {
    uint32_t magic;
    DWORD capacity;
    DWORD used;
    HANDLE* handles;  // the handle list, kept by reference
    SIZE_T handle_count;
};

namespace sim::win32 {
namespace {

constexpr uint32_t kListMagic = 0x5A504154;  // "ZPAT"

struct Control {
    ProcessMode mode = ProcessMode::scripted;
    ProcessScript script;
    std::vector<ProcessLaunch> journal;
};

std::mutex g_process_mutex;
Control& control() {
    static Control c;
    return c;
}
std::atomic<DWORD> g_next_scripted_id{0x10000};

// The state of one child, shared by its process and thread handles.
class Child {
  public:
    // A real child.
    explicit Child(pid_t pid) : pid_(pid) {}
    // A scripted child; `finish` is called by its stand-in thread.
    Child() = default;

    ~Child() {
        std::lock_guard lock(mutex_);
        if (pid_ > 0 && !exited_) {
            // Nobody waited: reap it later so that it leaves no zombie.
            std::thread([pid = pid_] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }

    void finish(DWORD exit_code) {
        {
            std::lock_guard lock(mutex_);
            exited_ = true;
            exit_code_ = exit_code;
        }
        exited_cv_.notify_all();
    }

    bool wait_for(DWORD milliseconds) {
        if (pid_ <= 0) {
            std::unique_lock lock(mutex_);
            if (milliseconds == INFINITE) {
                exited_cv_.wait(lock, [&] { return exited_; });
                return true;
            }
            return exited_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [&] { return exited_; });
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock reap(reap_mutex_, std::defer_lock);
        if (milliseconds == INFINITE) {
            reap.lock();
        } else if (!reap.try_lock_until(deadline)) {
            return exited();
        }
        while (!exited()) {
            const bool block = milliseconds == INFINITE;
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
            if (r == pid_) {
                finish(WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                         : 128u + static_cast<DWORD>(WTERMSIG(status)));
                break;
            }
            if (r < 0 && errno != EINTR) {
                finish(0xFFFFFFFF);  // reaped elsewhere: the exit code is lost
                break;
            }
            if (!block) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

    bool exited() {
        std::lock_guard lock(mutex_);
        return exited_;
    }
    DWORD exit_code() {
        std::lock_guard lock(mutex_);
        return exited_ ? exit_code_ : STILL_ACTIVE;
    }

  private:
    pid_t pid_ = -1;
    std::timed_mutex reap_mutex_;
    std::mutex mutex_;
    std::condition_variable exited_cv_;
    bool exited_ = false;
    DWORD exit_code_ = 0;
};

// Both the process handle and the thread handle wait for the child's end.
class ChildHandle : public KernelObject, public Waitable {
  public:
    explicit ChildHandle(std::shared_ptr<Child> child) : child_(std::move(child)) {}
    bool wait_for(DWORD milliseconds) override { return child_->wait_for(milliseconds); }
    const std::shared_ptr<Child>& child() const { return child_; }

  private:
    std::shared_ptr<Child> child_;
};
class ProcessObject final : public ChildHandle {
    using ChildHandle::ChildHandle;
};
class ThreadObject final : public ChildHandle {
    using ChildHandle::ChildHandle;
};

bool is_windows_path(const std::string& program) {
    return program.find('\\') != std::string::npos || (program.size() >= 2 && program[1] == ':');
}

void record(ProcessLaunch launch) {
    std::lock_guard lock(g_process_mutex);
    control().journal.push_back(std::move(launch));
}

// The standard handles the child receives: a pipe end's descriptor, or -1
// for none.
struct StandardFds {
    int input = -1;
    int output = -1;
    int error = -1;
};

// Whether the simulated machine's files hold the program a launch names,
// looked for as the platform looks: a name with a folder or drive where it
// says, a bare name in the current folder, then the system folder, then the
// Windows folder; ".exe" is added to a name without an extension.
bool machine_holds(const std::string& program) {
    const size_t folder_end = program.find_last_of("\\/:");
    const std::string base =
        folder_end == std::string::npos ? program : program.substr(folder_end + 1);
    const std::string name = base.find('.') == std::string::npos ? program + ".exe" : program;
    std::vector<std::string> candidates;
    if (folder_end != std::string::npos) {
        candidates = {name};
    } else {
        candidates = {sim::current_directory() + "\\" + name, "C:\\Windows\\System32\\" + name,
                      "C:\\Windows\\" + name};
    }
    std::error_code ec;
    return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
        const auto host = sim::host_path(candidate);
        return host && std::filesystem::is_regular_file(*host, ec);
    });
}

// Starts the real program; answers 0 or a Win32 error.
DWORD spawn_real(const std::string& program, const std::vector<std::string>& arguments,
                 const StandardFds& fds, const std::string& folder_path, pid_t* pid) {
    std::string executable = program;
    bool search_path = false;
    if (is_windows_path(program)) {
        auto host = sim::host_path(program);
        if (!host) {
            return ERROR_ACCESS_DENIED;
        }
        executable = host->string();
    } else if (program.find('/') == std::string::npos) {
        search_path = true;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto give = [&](int fd, int target, int null_flags) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        }
    };
    give(fds.input, 0, O_RDONLY);
    give(fds.output, 1, O_WRONLY);
    give(fds.error, 2, O_WRONLY);
    // Nothing else of this process reaches the child: no descriptor of
    // another call's pipe can keep that pipe open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::error_code ec;
    auto folder = sim::host_path(folder_path);
    if (folder && std::filesystem::is_directory(*folder, ec)) {
        posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const int rc =
        search_path
            ? ::posix_spawnp(pid, executable.c_str(), &actions, &attributes, argv.data(), environ)
            : ::posix_spawn(pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        return ERROR_SUCCESS;
    }
    switch (rc) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        default:
            return win32_error_from_errno(rc);
    }
}

// A stand-in child: writes the scripted output to its standard output (from
// its own thread, so that output larger than the pipe does not block the
// caller) and exits.
void run_scripted(std::shared_ptr<Child> child, int output_fd,
                  std::shared_ptr<PipeShared> output_pipe, ScriptedProcess result) {
    std::thread([child = std::move(child), output_fd, output_pipe = std::move(output_pipe),
                 result = std::move(result)] {
        if (output_fd >= 0) {
            size_t written = 0;
            write_without_sigpipe(output_fd, result.output.data(), result.output.size(), &written);
            for (const std::string& piece : result.writes) {
                if (piece.empty()) {
                    if (output_pipe) {
                        ++output_pipe->zero_length_writes;
                    }
                } else if (write_without_sigpipe(output_fd, piece.data(), piece.size(), &written) !=
                           0) {
                    break;
                }
            }
            ::close(output_fd);
        }
        child->finish(result.exit_code);
    }).detach();
}

}  // namespace

void run_real_processes() {
    std::lock_guard lock(g_process_mutex);
    control().mode = ProcessMode::real;
    control().script = nullptr;
}

void script_processes(ProcessScript script) {
    std::lock_guard lock(g_process_mutex);
    control().mode = ProcessMode::scripted;
    control().script = std::move(script);
}

ProcessMode process_mode() {
    std::lock_guard lock(g_process_mutex);
    return control().mode;
}

std::vector<ProcessLaunch> process_journal() {
    std::lock_guard lock(g_process_mutex);
    return control().journal;
}

void clear_process_journal() {
    std::lock_guard lock(g_process_mutex);
    control().journal.clear();
}

void reset_processes() {
    std::lock_guard lock(g_process_mutex);
    control() = Control{};
}

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> arguments;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };

    // The program name: quotes group, nothing is escaped.
    std::string program;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else {
            program += line[i];
        }
        ++i;
    }
    arguments.push_back(std::move(program));

    for (;;) {
        while (i < n && blank(i)) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string argument;
        quoted = false;
        for (;;) {
            size_t backslashes = 0;
            while (i < n && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < n && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    argument += '"';  // "" inside quotes
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            argument.append(backslashes, '\\');
            if (i >= n || (!quoted && blank(i))) {
                break;
            }
            argument += line[i++];
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace sim::win32

using namespace sim::win32;

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags,
                                       SIZE_T* size) {
    if (auto fault = sim::Faults::hit("InitializeProcThreadAttributeList")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (size == nullptr || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SIZE_T needed = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    if (list == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *list = PROC_THREAD_ATTRIBUTE_LIST{kListMagic, count, 0, nullptr, 0};
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                               PVOID value, SIZE_T size, PVOID previous, SIZE_T* return_size) {
    if (auto fault = sim::Faults::hit("UpdateProcThreadAttribute")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (list == nullptr || list->magic != kListMagic || flags != 0 || previous != nullptr ||
        return_size != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (value == nullptr || size == 0 || size % sizeof(HANDLE) != 0 ||
        list->used >= list->capacity || list->handles != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    list->handles = static_cast<HANDLE*>(value);
    list->handle_count = size / sizeof(HANDLE);
    ++list->used;
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    if (list != nullptr) {
        list->magic = 0;
    }
}

BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD creation_flags, LPVOID,
                    LPCSTR current_directory, LPSTARTUPINFOA startup_info,
                    LPPROCESS_INFORMATION information) {
    if (auto fault = sim::Faults::hit("CreateProcessA")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (startup_info == nullptr || information == nullptr ||
        (command_line == nullptr && application_name == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *information = PROCESS_INFORMATION{};

    ProcessLaunch launch;
    launch.command_line = command_line != nullptr ? command_line : application_name;
    launch.arguments = split_command_line(launch.command_line);
    const std::string program =
        application_name != nullptr ? std::string(application_name) : launch.arguments[0];

    // Which handles the child inherits.
    const PROC_THREAD_ATTRIBUTE_LIST* list = nullptr;
    if ((creation_flags & EXTENDED_STARTUPINFO_PRESENT) != 0) {
        list = reinterpret_cast<STARTUPINFOEXA*>(startup_info)->lpAttributeList;
        if (list != nullptr && list->magic != kListMagic) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if (inherit_handles) {
        if (list != nullptr && list->handles != nullptr) {
            for (SIZE_T k = 0; k < list->handle_count; ++k) {
                // The platform refuses a list that names a handle it cannot pass on.
                if (!is_inheritable(list->handles[k])) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return FALSE;
                }
                launch.inherited_handles.push_back(list->handles[k]);
            }
        } else {
            launch.inherited_handles = live_inheritable_handles();
        }
    }
    auto inherited = [&](HANDLE h) {
        return std::find(launch.inherited_handles.begin(), launch.inherited_handles.end(), h) !=
               launch.inherited_handles.end();
    };
    StandardFds fds;
    if ((startup_info->dwFlags & STARTF_USESTDHANDLES) != 0) {
        auto fd_of = [&](HANDLE h) -> int {
            if (h == nullptr || h == INVALID_HANDLE_VALUE || !inherited(h)) {
                return -1;
            }
            auto end = pipe_end_of(h);
            return end ? end->fd() : -1;
        };
        fds.input = fd_of(startup_info->hStdInput);
        fds.output = fd_of(startup_info->hStdOutput);
        fds.error = fd_of(startup_info->hStdError);
        launch.standard_output = startup_info->hStdOutput;
    }
    // Without a folder of its own the child runs in the caller's.
    const std::string folder =
        current_directory != nullptr ? current_directory : sim::current_directory();

    auto finish_launch = [&](DWORD error) {
        launch.start_error = error;
        record(launch);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    };

    ProcessMode mode;
    ProcessScript script;
    {
        std::lock_guard lock(g_process_mutex);
        mode = control().mode;
        script = control().script;
    }

    std::shared_ptr<Child> child;
    DWORD id = 0;
    if (mode == ProcessMode::real) {
        launch.real = true;
        if (program.empty()) {
            return finish_launch(ERROR_FILE_NOT_FOUND);
        }
        pid_t pid = -1;
        if (DWORD err = spawn_real(program, launch.arguments, fds, folder, &pid)) {
            return finish_launch(err);
        }
        child = std::make_shared<Child>(pid);
        id = static_cast<DWORD>(pid);
    } else {
        launch.real = false;
        // Unscripted, a program the machine does not hold cannot start, as on
        // the platform; one it holds is a stand-in that ends with 0.
        ScriptedProcess result;
        if (script) {
            result = script(launch);
        } else if (!machine_holds(program)) {
            result.start_error = ERROR_FILE_NOT_FOUND;
        }
        if (result.start_error != ERROR_SUCCESS) {
            return finish_launch(result.start_error);
        }
        child = std::make_shared<Child>();
        // The stand-in holds its own copy of the output end, as a child does.
        const int output = fds.output >= 0 ? ::fcntl(fds.output, F_DUPFD_CLOEXEC, 3) : -1;
        std::shared_ptr<PipeShared> output_pipe;
        if (output >= 0) {
            output_pipe = pipe_end_of(startup_info->hStdOutput)->shared();
        }
        run_scripted(child, output, std::move(output_pipe), result);
        id = g_next_scripted_id++;
    }
    information->hProcess = insert_handle(std::make_shared<ProcessObject>(child));
    information->hThread = insert_handle(std::make_shared<ThreadObject>(child));
    information->dwProcessId = id;
    information->dwThreadId = id;
    return finish_launch(ERROR_SUCCESS);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
    if (auto fault = sim::Faults::hit("GetExitCodeProcess")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto object = lookup_handle_as<ProcessObject>(process);
    if (!object || exit_code == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->child()->wait_for(0);
    *exit_code = object->child()->exit_code();
    return TRUE;
}

// The C runtime's command interpreter. Defined here, it takes the place of the
// C library's for the program's own calls.
extern "C" int system(const char* command) {
    using namespace sim::win32;
    if (command == nullptr) {
        return 1;  // a command interpreter is there
    }
    ProcessLaunch launch;
    launch.command_line = command;
    launch.arguments = split_command_line(command);
    launch.shell = true;
    if (auto fault = sim::Faults::hit("system")) {
        launch.real = false;
        launch.start_error = static_cast<DWORD>(*fault);
        record(std::move(launch));
        errno = ENOENT;
        return -1;
    }
    ProcessMode mode;
    ProcessScript script;
    {
        std::lock_guard lock(g_process_mutex);
        mode = control().mode;
        script = control().script;
    }
    if (mode == ProcessMode::scripted) {
        launch.real = false;
        const ScriptedProcess answer = script ? script(launch) : ScriptedProcess{};
        launch.start_error = answer.start_error;
        record(std::move(launch));
        if (answer.start_error != 0) {
            errno = ENOENT;
            return -1;
        }
        return static_cast<int>(answer.exit_code);
    }
    pid_t pid = 0;
    std::vector<std::string> shell_arguments = {"/bin/sh", "-c", command};
    std::vector<char*> argv;
    for (auto& a : shell_arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ);
    launch.start_error = rc == 0 ? 0 : win32_error_from_errno(rc);
    record(std::move(launch));
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
