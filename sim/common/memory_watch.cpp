#include "sim/common/memory_watch.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace sim::memory_watch {
namespace {

// Threads inside `wait` now. A writer reads it after its store and a sleeper
// counts itself before the kernel compares the words, with full barriers on
// both sides: either the writer sees the sleeper and wakes it, or the
// kernel's comparison sees the store and the sleeper does not sleep.
std::atomic<int> g_sleepers{0};

struct Range {
    uintptr_t begin;
    uintptr_t end;
};
std::shared_mutex g_ranges_mutex;
std::vector<Range> g_ranges;

}  // namespace

size_t sleepers() {
    return static_cast<size_t>(g_sleepers.load());
}

void watch_memory(const void* begin, size_t bytes) {
    const auto at = reinterpret_cast<uintptr_t>(begin);
    std::unique_lock lock(g_ranges_mutex);
    g_ranges.push_back(Range{at, at + bytes});
}

void unwatch_memory(const void* begin) {
    const auto at = reinterpret_cast<uintptr_t>(begin);
    std::unique_lock lock(g_ranges_mutex);
    std::erase_if(g_ranges, [at](const Range& r) { return r.begin == at; });
}

void published(const void* word) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_sleepers.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    const auto at = reinterpret_cast<uintptr_t>(word);
    {
        std::shared_lock lock(g_ranges_mutex);
        bool inside = false;
        for (const Range& r : g_ranges) {
            inside = inside || (at >= r.begin && at < r.end);
        }
        if (!inside) {
            return;
        }
    }
    stored(word);
}

void stored(const void* word) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_sleepers.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    // Shared (not private) futex operations: the key is the memory, so a
    // sleeper on another mapping of it is found.
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool wait(const Watched* words, size_t count, std::chrono::nanoseconds most) {
    if (count > kMostWords) {
        count = kMostWords;
    }
    futex_waitv waiters[kMostWords];
    for (size_t i = 0; i < count; ++i) {
        waiters[i] = futex_waitv{words[i].seen, reinterpret_cast<uintptr_t>(words[i].word),
                                 FUTEX_32, 0};
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t end_ns = now.tv_sec * 1000000000LL + now.tv_nsec + most.count();
    timespec deadline{static_cast<time_t>(end_ns / 1000000000LL),
                      static_cast<long>(end_ns % 1000000000LL)};
    g_sleepers.fetch_add(1, std::memory_order_seq_cst);
    const long woken =
        syscall(SYS_futex_waitv, waiters, count, 0, &deadline, CLOCK_MONOTONIC);
    const int error = woken < 0 ? errno : 0;
    g_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (woken >= 0 || error == EAGAIN || error == EINTR) {
        return true;  // a word changed (before or during the wait), or a signal
    }
    if (error != ETIMEDOUT) {
        // No words, or a kernel without the vectored wait: the plain back-off.
        std::this_thread::sleep_for(most);
    }
    return false;
}

}  // namespace sim::memory_watch
