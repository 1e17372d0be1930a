/*
 * Builds a condition for a single waiter from a Win32 auto-reset event, a generation counter and a
 * closed flag, and supplies the clocks for it. A notification raises the counter and sets the
 * event; timed and untimed waits share one loop, which goes by the counter and the flag, not by
 * the event, to decide whether it was woken. The caller's lock is given up just for the blocking
 * call.
 */
#include "zelkoserver/gpu/gpu_condition.h"

#include <windows.h>

GpuCondition::GpuCondition() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

GpuCondition::~GpuCondition() {
    if (event_) {
        CloseHandle(event_);
    }
}

void GpuCondition::notify_all() {
    // Raised before the event is set, so a waiter that wakes up finds the new generation.
    generation_.fetch_add(1);
    SetEvent(event_);
}

void GpuCondition::close() {
    closed_.store(true);
    SetEvent(event_);
}

bool GpuCondition::wait_for(std::unique_lock<std::mutex>& lock,
                            std::chrono::milliseconds timeout) {
    return wait_once(lock, steady_clock_ms() + timeout.count(), false);
}

void GpuCondition::wait(std::unique_lock<std::mutex>& lock) {
    wait_once(lock, 0, true);
}

bool GpuCondition::wait_once(std::unique_lock<std::mutex>& lock, int64_t deadline_ms,
                             bool forever) {
    // The generation is read and moved under the caller's mutex, so a
    // notification between unlocking and blocking is not lost: the event
    // stays set for this waiter, and a set left over from an earlier
    // notification only makes the loop look again.
    const uint64_t seen = generation_.load();
    for (;;) {
        if (closed_.load()) {
            return true;
        }
        DWORD wait_ms = INFINITE;
        if (!forever) {
            const int64_t left = deadline_ms - steady_clock_ms();
            // A deadline already passed becomes a poll; a negative value cast to DWORD would be a
            // huge wait.
            wait_ms = left > 0 ? static_cast<DWORD>(left) : 0;
        }
        lock.unlock();
        WaitForSingleObject(event_, wait_ms);
        lock.lock();
        if (generation_.load() != seen || closed_.load()) {
            return true;
        }
        if (!forever && steady_clock_ms() >= deadline_ms) {
            return false;
        }
    }
}

int64_t steady_clock_ms() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER count{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    if (frequency.QuadPart <= 0) {
        return 0;
    }
    // The 128-bit product keeps long uptimes from overflowing: at 10 MHz, a count of 25,000,000
    // gives 2,500 ms.
    return static_cast<int64_t>(static_cast<__int128>(count.QuadPart) * 1000 /
                                frequency.QuadPart);
}

uint32_t wall_clock_seconds() {
    constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601, so 10,000,000 make a second.
    return static_cast<uint32_t>(ticks / 10'000'000 - kSecondsFrom1601To1970);
}
