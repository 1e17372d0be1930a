// Tagged pool with leak accounting and failure injection; executive timers;
// the system timer resolution.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define ZELKO_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKO_POOL_ASAN 1
#endif
#endif
#ifdef ZELKO_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "sim/common/faults.h"
#include "sim/common/phys_memory.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

struct EX_TIMER {
    PEXT_CALLBACK callback;
    PVOID context;
    ULONG attributes;
    LONGLONG period;
    LONGLONG no_wake_tolerance;
};

namespace sim::kernel {
namespace {

struct Block {
    ULONG tag;
    size_t size;
    // Blocks of a page or more are page-aligned and have a physical address
    // (MmGetPhysicalAddress; a device may transfer into them).
    std::shared_ptr<sim::phys::Registration> physical;
};

std::mutex g_pool_mutex;
std::unordered_map<void*, Block>& blocks() {
    static std::unordered_map<void*, Block> table;
    return table;
}

constexpr size_t kPoolAlignment = 16;
constexpr size_t kPageAlignment = 4096;

// Freed large blocks kept for the next allocation of the same size, by size.
// A simulated machine set up and torn down over and over (a fuzz run) would
// otherwise map, touch and unmap the same megabytes each time. A kept block is
// out of the physical address space and poisoned under the address
// sanitizer, so a use or a transfer after its release is still reported.
constexpr size_t kKeepFrom = 64 * 1024;
constexpr size_t kKeepLimit = 64 * 1024 * 1024;
// Never destroyed, so that the kept blocks stay reachable to the end.
std::multimap<size_t, void*>& kept() {  // under g_pool_mutex
    static auto* table = new std::multimap<size_t, void*>;
    return *table;
}
size_t g_kept_bytes = 0;

void poison(void* block, size_t size) {
#ifdef ZELKO_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

void unpoison(void* block, size_t size) {
#ifdef ZELKO_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

// A kept block of exactly `size` bytes, or null.
void* take_kept(size_t size) {
    if (size < kKeepFrom) {
        return nullptr;
    }
    std::lock_guard lock(g_pool_mutex);
    auto it = kept().find(size);
    if (it == kept().end()) {
        return nullptr;
    }
    void* block = it->second;
    kept().erase(it);
    g_kept_bytes -= size;
    unpoison(block, size);
    return block;
}

// Keeps a released block for reuse when it is large and there is room;
// frees it otherwise. Called with g_pool_mutex held.
void keep_or_free_locked(void* block, size_t size) {
    if (size >= kKeepFrom && g_kept_bytes + size <= kKeepLimit) {
        poison(block, size);
        kept().emplace(size, block);
        g_kept_bytes += size;
        return;
    }
    std::free(block);
}

std::mutex g_timer_mutex;
std::map<PEX_TIMER, bool>& ex_timers() {  // timer -> armed by the last call
    static std::map<PEX_TIMER, bool> table;
    return table;
}

ULONG g_resolution_min = 5000;
ULONG g_resolution_max = 156250;
ULONG g_resolution_requested = 0;

PVOID allocate(SIZE_T size, ULONG tag, bool zero) {
    if (sim::Faults::hit("ExAllocatePool2")) {
        return nullptr;
    }
    if (sim::Faults::hit("ExAllocatePool2:" + tag_text(tag))) {
        return nullptr;
    }
    if (size == 0) {
        size = 1;
    }
    const bool paged = size >= sim::phys::kPageSize;
    // A kept block of the size asked for is used first (its alignment follows
    // from its size). Fresh pool is never zero by chance: a driver that
    // forgets to clear an uninitialised block shows it.
    void* block = take_kept(size);
    if (block == nullptr &&
        posix_memalign(&block, paged ? kPageAlignment : kPoolAlignment, size) != 0) {
        return nullptr;
    }
    std::memset(block, zero ? 0 : 0xA5, size);
    std::shared_ptr<sim::phys::Registration> physical;
    if (paged) {
        physical = std::make_shared<sim::phys::Registration>(sim::phys::add_memory(
            sim::phys::allocate(size), size, block, "pool " + tag_text(tag)));
    }
    std::lock_guard lock(g_pool_mutex);
    blocks()[block] = Block{tag, size, std::move(physical)};
    return block;
}

void release(PVOID block, const ULONG* tag) {
    Block found{};
    {
        std::lock_guard lock(g_pool_mutex);
        auto it = blocks().find(block);
        if (it == blocks().end()) {
            KeBugCheckEx(BAD_POOL_CALLER, 0x46, reinterpret_cast<ULONG_PTR>(block), 0, 0);
        }
        found = it->second;
        if (tag != nullptr && *tag != found.tag) {
            KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(block), *tag,
                         found.tag);
        }
        blocks().erase(it);
    }
    // Freed pool leaves the physical address space first: a transfer into it
    // fails loudly.
    if (found.physical) {
        found.physical->release();
    }
    std::lock_guard lock(g_pool_mutex);
    keep_or_free_locked(block, found.size);
}

}  // namespace

std::string tag_text(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c == 0 ? ' ' : c);
    }
    return text;
}

std::vector<PoolBlock> pool_blocks() {
    std::lock_guard lock(g_pool_mutex);
    std::vector<PoolBlock> list;
    for (const auto& [pointer, block] : blocks()) {
        list.push_back(PoolBlock{tag_text(block.tag), block.size});
    }
    return list;
}

size_t pool_outstanding() {
    std::lock_guard lock(g_pool_mutex);
    return blocks().size();
}

size_t pool_outstanding(std::string_view tag) {
    std::lock_guard lock(g_pool_mutex);
    size_t count = 0;
    for (const auto& [pointer, block] : blocks()) {
        if (tag_text(block.tag) == tag) {
            ++count;
        }
    }
    return count;
}

void set_timer_resolution_range(ULONG minimum, ULONG maximum) {
    g_resolution_min = minimum;
    g_resolution_max = maximum;
}

ULONG requested_timer_resolution() {
    return g_resolution_requested;
}

std::optional<ExTimerState> ex_timer_state(PEX_TIMER timer) {
    std::lock_guard lock(g_timer_mutex);
    if (ex_timers().count(timer) == 0) {
        return std::nullopt;
    }
    return ExTimerState{detail::timer_armed(timer), timer->period, timer->no_wake_tolerance};
}

size_t ex_timer_count() {
    std::lock_guard lock(g_timer_mutex);
    return ex_timers().size();
}

namespace detail {

void reset_pool() {
    {
        std::lock_guard lock(g_pool_mutex);
        for (const auto& [pointer, block] : blocks()) {
            if (block.physical) {
                block.physical->release();
            }
            keep_or_free_locked(pointer, block.size);
        }
        blocks().clear();
    }
    std::lock_guard lock(g_timer_mutex);
    for (const auto& [timer, armed] : ex_timers()) {
        delete timer;
    }
    ex_timers().clear();
    g_resolution_min = 5000;
    g_resolution_max = 156250;
    g_resolution_requested = 0;
}

}  // namespace detail
}  // namespace sim::kernel

using namespace sim::kernel;

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag) {
    return allocate(size, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG tag) {
    return allocate(size, tag, false);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    release(block, &tag);
}

void ExFreePool(PVOID block) {
    release(block, nullptr);
}

PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, PVOID context, ULONG attributes) {
    if (sim::Faults::hit("ExAllocateTimer")) {
        return nullptr;
    }
    auto* timer = new EX_TIMER{callback, context, attributes, 0, 0};
    std::lock_guard lock(g_timer_mutex);
    ex_timers()[timer] = false;
    return timer;
}

BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG due_time, LONGLONG period,
                   PEXT_SET_PARAMETERS parameters) {
    timer->period = period;
    timer->no_wake_tolerance = parameters != nullptr ? parameters->NoWakeTolerance : 0;
    const int64_t now = detail::now_ns();
    const int64_t due =
        due_time < 0 ? now - due_time * 100 : std::max<int64_t>(now, due_time * 100);
    return detail::arm_timer(timer, due, period * 100,
                             [timer] {
                                 detail::run_at_irql(DISPATCH_LEVEL, [timer] {
                                     timer->callback(timer, timer->context);
                                 });
                             },
                             (timer->attributes & EX_TIMER_NO_WAKE) != 0)
               ? TRUE
               : FALSE;
}

BOOLEAN ExCancelTimer(PEX_TIMER timer, PEXT_CANCEL_PARAMETERS) {
    return detail::disarm_timer(timer) ? TRUE : FALSE;
}

BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, PEXT_DELETE_PARAMETERS) {
    // An armed timer is always taken off the schedule: the object is gone.
    const bool was_armed = detail::disarm_timer(timer);
    if (wait) {
        detail::wait_timer_idle(timer);
    }
    {
        std::lock_guard lock(g_timer_mutex);
        ex_timers().erase(timer);
    }
    delete timer;
    return cancel && was_armed ? TRUE : FALSE;
}

void ExQueryTimerResolution(PULONG maximum, PULONG minimum, PULONG current) {
    *maximum = g_resolution_max;
    *minimum = g_resolution_min;
    *current = g_resolution_requested != 0 ? g_resolution_requested : g_resolution_max;
}

ULONG ExSetTimerResolution(ULONG desired, BOOLEAN set) {
    g_resolution_requested = set ? desired : 0;
    return set ? desired : g_resolution_max;
}
