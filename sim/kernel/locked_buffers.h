#pragma once
// Request buffers that the storage port locks while a request runs: each
// page gets a physical address of its own in the machine's physical address
// space (never the host address), so that a driver that hands a buffer to a
// device by physical address reaches exactly the locked pages.
#include <cstdint>
#include <optional>

namespace sim::kernel {

class LockedBuffer {
  public:
    LockedBuffer() = default;
    // Locks [data, data + length); a null or empty buffer locks nothing.
    LockedBuffer(void* data, uint64_t length);
    LockedBuffer(LockedBuffer&& other) noexcept;
    LockedBuffer& operator=(LockedBuffer&& other) noexcept;
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;
    ~LockedBuffer();
    // Unlocks now; the pages' physical addresses fail from then on.
    void unlock();

  private:
    uint64_t id_ = 0;
};

// The physical address of the byte at `host` when it lies in a locked
// buffer's pages.
std::optional<uint64_t> locked_physical(const void* host);
// Buffers locked now.
size_t locked_buffer_count();

}  // namespace sim::kernel
