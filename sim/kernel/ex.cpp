// Tagged pool with leak accounting and failure injection; executive timers;
// the system timer resolution.
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>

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

std::mutex g_timer_mutex;
std::map<PEX_TIMER, bool>& ex_timers() {  // timer -> armed by the last call
    static std::map<PEX_TIMER, bool> table;
    return table;
}

ULONG g_resolution_min = 5000;
ULONG g_resolution_max = 156250;
ULONG g_resolution_requested = 0;

constexpr std::align_val_t kPoolAlignment{16};
constexpr std::align_val_t kPageAlignment{4096};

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
    void* block = ::operator new(size, paged ? kPageAlignment : kPoolAlignment);
    // Fresh pool is never zero by chance: a driver that forgets to clear an
    // uninitialised block shows it.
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
    ::operator delete(block, found.physical ? kPageAlignment : kPoolAlignment);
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
            ::operator delete(pointer, block.physical ? kPageAlignment : kPoolAlignment);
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
                             })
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
