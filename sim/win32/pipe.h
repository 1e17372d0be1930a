#pragma once
// One end of an anonymous pipe: a device that a FileObject handle names, so
// ReadFile, WriteFile and CloseHandle work on it as on any handle.
#include <atomic>
#include <cstdint>
#include <memory>

#include "sim/win32/device.h"

namespace sim::win32 {

// What both ends of one pipe share beside the host pipe: the zero-length
// writes not yet seen by the reader. On the platform a zero-length write
// reaches the reader as a successful read of 0 bytes; a host pipe drops it.
// The reader sees each one at its next read (not ordered among the bytes).
struct PipeShared {
    std::atomic<uint64_t> zero_length_writes{0};
};

class PipeEnd : public Device {
  public:
    PipeEnd(int fd, bool inheritable, std::shared_ptr<PipeShared> shared = nullptr)
        : fd_(fd),
          inheritable_(inheritable),
          shared_(shared ? std::move(shared) : std::make_shared<PipeShared>()) {}
    ~PipeEnd() override;

    // One read of what is there (blocking until something is); a successful
    // read of 0 bytes for a zero-length write; at the end of the pipe
    // ERROR_BROKEN_PIPE.
    DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* done) override;
    // Writes everything; ERROR_NO_DATA when the read end is gone.
    DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* done) override;

    int fd() const { return fd_; }
    bool inheritable() const { return inheritable_; }
    const std::shared_ptr<PipeShared>& shared() const { return shared_; }

  private:
    int fd_;
    bool inheritable_;
    std::shared_ptr<PipeShared> shared_;
};

// The pipe end a handle names, or null.
std::shared_ptr<PipeEnd> pipe_end_of(HANDLE handle);

// Writes all of `data` to `fd` without raising SIGPIPE; answers 0 or errno.
int write_without_sigpipe(int fd, const void* data, size_t length, size_t* written);

}  // namespace sim::win32
