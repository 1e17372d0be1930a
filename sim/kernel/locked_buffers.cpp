// Locked request buffers and their pages' physical addresses.
#include "sim/kernel/locked_buffers.h"

#include <map>
#include <mutex>

#include "sim/common/phys_memory.h"

namespace sim::kernel {
namespace {

// Gives the pages around a request buffer a simulated physical range and translates host addresses
// into it. The LockedBuffer constructor rounds the range out to whole pages, allocates and
// registers physical memory for them, and files the result under a fresh id. The handle holds just
// that id, 0 meaning nothing is locked, and erasing the entry destroys the registration with it.
// One mutex guards the table and the id counter.
struct Locked {
    uintptr_t first;  // host address of the first page
    uint64_t length;  // whole pages
    sim::phys::Address base;
    sim::phys::Registration registration;
};

std::mutex g_buffers_mutex;
uint64_t g_next_id = 1;
std::map<uint64_t, Locked>& locked() {
    // Allocated once and never freed, so a LockedBuffer destroyed during static destruction still
    // finds a live table.
    static auto* map = new std::map<uint64_t, Locked>;
    return *map;
}

}  // namespace

LockedBuffer::LockedBuffer(void* data, uint64_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    const auto start = reinterpret_cast<uintptr_t>(data);
    // Start rounds down and end rounds up. With 4096-byte pages, 0x20 bytes at 0x1ff0 give first
    // 0x1000 and end 0x3000, so two pages are locked.
    const uintptr_t first = start / sim::phys::kPageSize * sim::phys::kPageSize;
    const uint64_t end =
        (start + length + sim::phys::kPageSize - 1) / sim::phys::kPageSize * sim::phys::kPageSize;
    Locked entry{first, end - first, 0, {}};
    entry.base = sim::phys::allocate(entry.length);
    entry.registration = sim::phys::add_memory(entry.base, entry.length,
                                               reinterpret_cast<void*>(first), "locked request buffer");
    std::lock_guard lock(g_buffers_mutex);
    id_ = g_next_id++;
    locked().emplace(id_, std::move(entry));
}

LockedBuffer::LockedBuffer(LockedBuffer&& other) noexcept : id_(other.id_) {
    // The source must hold 0, or its destructor would erase the entry that now belongs to this
    // object.
    other.id_ = 0;
}

LockedBuffer& LockedBuffer::operator=(LockedBuffer&& other) noexcept {
    if (this != &other) {
        // Releases the entry held so far; overwriting its id would leave it locked with no owner.
        unlock();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

LockedBuffer::~LockedBuffer() {
    unlock();
}

void LockedBuffer::unlock() {
    if (id_ == 0) {
        return;
    }
    std::lock_guard lock(g_buffers_mutex);
    locked().erase(id_);
    id_ = 0;
}

std::optional<uint64_t> locked_physical(const void* host) {
    const auto address = reinterpret_cast<uintptr_t>(host);
    std::lock_guard lock(g_buffers_mutex);
    for (const auto& [id, entry] : locked()) {
        // Comparing the offset avoids computing first + length, which could overflow. With first
        // 0x1000 and length 0x2000, address 0x1ff4 becomes base + 0xff4.
        if (address >= entry.first && address - entry.first < entry.length) {
            return entry.base + (address - entry.first);
        }
    }
    return std::nullopt;
}

size_t locked_buffer_count() {
    std::lock_guard lock(g_buffers_mutex);
    return locked().size();
}

}  // namespace sim::kernel
