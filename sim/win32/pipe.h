#pragma once
// One end of an anonymous pipe: a device that a FileObject handle names, so
// ReadFile, WriteFile and CloseHandle work on it as on any handle.
#include <memory>

#include "sim/win32/device.h"

namespace sim::win32 {

class PipeEnd : public Device {
  public:
    PipeEnd(int fd, bool inheritable) : fd_(fd), inheritable_(inheritable) {}
    ~PipeEnd() override;

    // One read of what is there (blocking until something is); at the end of
    // the pipe ERROR_BROKEN_PIPE.
    DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* done) override;
    // Writes everything; ERROR_NO_DATA when the read end is gone.
    DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* done) override;

    int fd() const { return fd_; }
    bool inheritable() const { return inheritable_; }

  private:
    int fd_;
    bool inheritable_;
};

// The pipe end a handle names, or null.
std::shared_ptr<PipeEnd> pipe_end_of(HANDLE handle);

// Writes all of `data` to `fd` without raising SIGPIPE; answers 0 or errno.
int write_without_sigpipe(int fd, const void* data, size_t length, size_t* written);

}  // namespace sim::win32
