#include "sim/win32/pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include "sim/common/faults.h"
#include "sim/win32/file_object.h"
#include "sim/win32/handles.h"
#include "sim/win32/pipe_registry.h"
#include "namedpipeapi.h"
#include "win32/fileapi.h"

namespace sim::win32 {
namespace {

std::mutex g_pipe_mutex;
std::set<HANDLE>& inheritable_handles() {
    static std::set<HANDLE> set;
    return set;
}

}  // namespace

PipeEnd::~PipeEnd() {
    ::close(fd_);
}

DWORD PipeEnd::read(uint64_t, void* buffer, DWORD length, DWORD* done) {
    *done = 0;
    if (length == 0) {
        return ERROR_SUCCESS;
    }
    for (uint64_t pending = shared_->zero_length_writes.load(); pending > 0;) {
        if (shared_->zero_length_writes.compare_exchange_weak(pending, pending - 1)) {
            return ERROR_SUCCESS;
        }
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, length);
        if (n > 0) {
            *done = static_cast<DWORD>(n);
            return ERROR_SUCCESS;
        }
        if (n == 0) {
            return ERROR_BROKEN_PIPE;
        }
        if (errno != EINTR) {
            return win32_error_from_errno(errno);
        }
    }
}

DWORD PipeEnd::write(uint64_t, const void* buffer, DWORD length, DWORD* done) {
    if (length == 0) {
        *done = 0;
        ++shared_->zero_length_writes;
        return ERROR_SUCCESS;
    }
    size_t written = 0;
    const int err = write_without_sigpipe(fd_, buffer, length, &written);
    *done = static_cast<DWORD>(written);
    if (err == EPIPE) {
        return ERROR_NO_DATA;
    }
    return err == 0 ? ERROR_SUCCESS : win32_error_from_errno(err);
}

std::shared_ptr<PipeEnd> pipe_end_of(HANDLE handle) {
    auto file = lookup_handle_as<FileObject>(handle);
    if (!file || !file->is_device()) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<PipeEnd>(file->device());
}

int write_without_sigpipe(int fd, const void* data, size_t length, size_t* written) {
    // A write to a pipe without reader raises SIGPIPE, which would end the
    // whole simulated machine; blocked, the write answers EPIPE instead and
    // the signal raised for this thread is taken back.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int err = 0;
    size_t total = 0;
    while (total < length) {
        const ssize_t n = ::write(fd, static_cast<const char*>(data) + total, length - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        total += static_cast<size_t>(n);
    }
    if (err == EPIPE && !was_pending) {
        const timespec no_wait{};
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    *written = total;
    return err;
}

std::vector<HANDLE> live_inheritable_handles() {
    std::lock_guard lock(g_pipe_mutex);
    std::vector<HANDLE> live;
    for (auto it = inheritable_handles().begin(); it != inheritable_handles().end();) {
        if (lookup_handle(*it)) {
            live.push_back(*it);
            ++it;
        } else {
            it = inheritable_handles().erase(it);  // closed since
        }
    }
    return live;
}

bool is_inheritable(HANDLE handle) {
    std::lock_guard lock(g_pipe_mutex);
    return inheritable_handles().count(handle) != 0 && lookup_handle(handle) != nullptr;
}

}  // namespace sim::win32

using namespace sim::win32;

BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD size) {
    if (auto fault = sim::Faults::hit("CreatePipe")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (read_pipe == nullptr || write_pipe == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(win32_error_from_errno(errno));
        return FALSE;
    }
    if (size > 0) {
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));  // a hint, as on the platform
    }
    const bool inheritable = attributes != nullptr && attributes->bInheritHandle;
    auto shared = std::make_shared<PipeShared>();
    *read_pipe = insert_handle(std::make_shared<FileObject>(
        std::make_shared<PipeEnd>(fds[0], inheritable, shared), "pipe:read", GENERIC_READ, 0));
    *write_pipe = insert_handle(std::make_shared<FileObject>(
        std::make_shared<PipeEnd>(fds[1], inheritable, shared), "pipe:write", GENERIC_WRITE, 0));
    if (inheritable) {
        std::lock_guard lock(g_pipe_mutex);
        inheritable_handles().insert(*read_pipe);
        inheritable_handles().insert(*write_pipe);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
