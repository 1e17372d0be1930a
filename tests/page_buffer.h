#pragma once
// Memory a test hands to a disk as an application would: whole 4 KiB
// blocks, page-aligned or starting some bytes into a page.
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

}  // namespace zelko::e2e
