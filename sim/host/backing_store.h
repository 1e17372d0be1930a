#pragma once
// The data of a simulated drive: a sparse file below the machine's root
// folder. Blocks never written, or discarded, take no space and read as
// zeroes. Reads and writes are positioned (no shared file position), so any
// thread may use the store at any time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sim::host {

class BackingStore {
  public:
    // Opens `windows_path` (mapped below the root folder; folders are made as
    // needed), creating the file when it is missing, and makes it `size`
    // bytes long without allocating it. Data already in the file stays.
    // Throws std::runtime_error when the file cannot be opened or sized.
    BackingStore(const std::string& windows_path, uint64_t size);
    ~BackingStore();
    BackingStore(const BackingStore&) = delete;
    BackingStore& operator=(const BackingStore&) = delete;

    uint64_t size() const { return size_; }
    const std::filesystem::path& host_path() const { return host_path_; }

    // Each answers 0 or an errno value. A range that leaves the store is
    // refused with EINVAL before anything is moved.
    int read(uint64_t offset, void* buffer, size_t length) const;
    int write(uint64_t offset, const void* buffer, size_t length);
    // The range reads as zeroes afterwards and gives its space back.
    int discard(uint64_t offset, uint64_t length);
    int flush();

  private:
    bool in_range(uint64_t offset, uint64_t length) const;

    std::filesystem::path host_path_;
    uint64_t size_;
    int fd_ = -1;
};

}  // namespace sim::host
