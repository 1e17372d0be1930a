#include "sim/win32/system_time.h"

#include <atomic>
#include <mutex>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "win32/sysinfoapi.h"

namespace sim::win32 {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr int64_t kCounterFrequency = 10'000'000;  // 100 ns ticks, as the platform's

struct Anchor {
    int64_t wall_ns;   // real system time when the anchor was taken
    int64_t clock_ns;  // sim::Clock at that moment
    bool clock_virtual;
};

std::mutex g_time_mutex;
std::atomic<int64_t> g_step_ns{0};
Anchor g_anchor{};
bool g_anchored = false;

int64_t real_wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The system time is the real time of the anchor plus how far sim::Clock has
// moved since. The anchor is taken again when the clock switches between real
// and virtual, so the time never jumps at the switch.
int64_t wall_ns() {
    std::lock_guard lock(g_time_mutex);
    const bool is_virtual = sim::Clock::is_virtual();
    const int64_t clock_now = sim::Clock::now().count();
    if (!g_anchored || g_anchor.clock_virtual != is_virtual) {
        g_anchor = {real_wall_ns(), clock_now, is_virtual};
        g_anchored = true;
    }
    return g_anchor.wall_ns + (clock_now - g_anchor.clock_ns) + g_step_ns.load();
}

}  // namespace

void step_system_time(std::chrono::nanoseconds step) {
    g_step_ns.fetch_add(step.count());
}

void reset_system_time() {
    g_step_ns.store(0);
}

std::chrono::nanoseconds system_time_since_1970() {
    return std::chrono::nanoseconds(wall_ns());
}

}  // namespace sim::win32

void GetSystemTimeAsFileTime(LPFILETIME time) {
    const int64_t ticks = sim::win32::wall_ns() / 100 + sim::win32::kEpochDifference;
    time->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (auto fault = sim::Faults::hit("QueryPerformanceFrequency")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    frequency->QuadPart = sim::win32::kCounterFrequency;
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (auto fault = sim::Faults::hit("QueryPerformanceCounter")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    count->QuadPart = sim::Clock::now().count() / 100;
    return TRUE;
}
