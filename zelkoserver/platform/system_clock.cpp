#include "zelkoserver/platform/system_clock.h"

#include <windows.h>

namespace {

constexpr int64_t kFiletimeTicksBefore1970 = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
constexpr int64_t kFiletimeTicksPerSecond = 10'000'000;

}  // namespace

int64_t system_time_seconds() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - kFiletimeTicksBefore1970) / kFiletimeTicksPerSecond;
}
