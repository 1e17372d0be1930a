#pragma once
// What a handle from CreateFile names: an open host file or an open device,
// with the handle's own file position and flags.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sim/win32/device.h"
#include "sim/win32/handles.h"

namespace sim::win32 {

class FileObject : public KernelObject {
  public:
    FileObject(int fd, std::string path, DWORD access, DWORD flags);
    FileObject(std::shared_ptr<Device> device, std::string path, DWORD access, DWORD flags);
    ~FileObject() override;

    bool is_device() const { return device_ != nullptr; }
    const std::shared_ptr<Device>& device() const { return device_; }
    const std::string& path() const { return path_; }
    DWORD access() const { return access_; }
    DWORD flags() const { return flags_; }
    bool overlapped() const;

    DWORD read(void* buffer, DWORD length, DWORD* done, const uint64_t* at);
    DWORD write(const void* buffer, DWORD length, DWORD* done, const uint64_t* at);
    DWORD seek(int64_t distance, DWORD method, uint64_t* position);
    DWORD size(uint64_t* size);
    DWORD flush();

  private:
    // Checks the caller's `right`, then lets `move(offset)` move the bytes at
    // `*at`, or at the file position which it then advances by `*done`.
    template <typename Move>
    DWORD transfer(DWORD right, DWORD* done, const uint64_t* at, Move move);

    int fd_ = -1;
    std::shared_ptr<Device> device_;
    std::string path_;
    DWORD access_;
    DWORD flags_;
    std::mutex mutex_;
    uint64_t position_ = 0;
};

// Counts a call of `entry` on the host file `path` also as
// "<entry>:<file name>" (e.g. "WriteFile:zelko.conf.tmp"), so that a test can
// fail or kill one file's calls; answers the code when the call is to fail.
std::optional<int64_t> hit_host_file(std::string_view entry, std::string_view path);

// Maps errno to the nearest Win32 error.
DWORD win32_error_from_errno(int err);

}  // namespace sim::win32
