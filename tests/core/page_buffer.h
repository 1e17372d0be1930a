#pragma once
// Memory a test hands to a disk as an application would (whole 4 KiB
// blocks, page-aligned or starting some bytes into a page), and a transfer
// of whole blocks through an open disk.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace zelko::e2e {

constexpr uint32_t kBlock = 4096;

// Page-aligned memory of the test, as an application hands it to the disk,
// with room to start `shift` bytes in.
struct Buffer {
    explicit Buffer(size_t bytes, size_t shift = 0)
        : storage(static_cast<uint8_t*>(
              std::aligned_alloc(kBlock, (bytes + shift + kBlock - 1) / kBlock * kBlock))),
          data(storage + shift) {}
    ~Buffer() { std::free(storage); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* storage;
    uint8_t* data;
};

// Writes or reads `blocks` blocks at disk block `block` of `disk`: true when
// all of it moved.
inline bool transfer_blocks(HANDLE disk, bool write, uint64_t block, uint8_t* data,
                            uint32_t blocks) {
    const uint64_t offset = block * kBlock;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD moved = 0;
    const DWORD bytes = blocks * kBlock;
    const BOOL ok = write ? WriteFile(disk, data, bytes, &moved, &at)
                          : ReadFile(disk, data, bytes, &moved, &at);
    return ok != 0 && moved == bytes;
}

}  // namespace zelko::e2e
