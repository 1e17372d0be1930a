#include "zelkoserver/state/object_id.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/sleep.h"

namespace {

constexpr int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970 in 100 ns

int64_t local_base_time() {
    std::tm base{};
    base.tm_year = 2021 - 1900;
    base.tm_mon = 0;
    base.tm_mday = 1;
    base.tm_isdst = 0;  // standard time
    return static_cast<int64_t>(std::mktime(&base));
}

// Fixed for the life of the process, converted during static initialisation.
const int64_t g_base_time = local_base_time();

std::mutex g_uuid_mutex;
int64_t g_last_ms = 0;

int64_t now_100ns_since_1970() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return ticks - kEpochDifference;
}

int64_t ms_since_base() {
    return (now_100ns_since_1970() - g_base_time * 10'000'000) / 10'000;
}

// Nanoseconds within the performance counter's current second, rounded.
uint32_t counter_seed() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    if (!QueryPerformanceFrequency(&frequency)) {
        spdlog::error("QueryPerformanceFrequency failed: {}", GetLastError());
        frequency.QuadPart = 0;
    }
    if (!QueryPerformanceCounter(&counter)) {
        spdlog::error("QueryPerformanceCounter failed: {}", GetLastError());
        counter.QuadPart = 0;
    }
    if (frequency.QuadPart <= 0 || counter.QuadPart < 0) {
        // Without the counter the random bits still vary: seed from the
        // system time's sub-second part instead.
        return static_cast<uint32_t>((now_100ns_since_1970() % 10'000'000) * 100);
    }
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
    uint32_t seed = static_cast<uint32_t>(((c % f) * 1'000'000'000ULL + f / 2) / f);
    if (seed >= 1'000'000'000u) {
        seed -= 1'000'000'000u;
    }
    return seed;
}

}  // namespace

int64_t object_uuid_base_time() {
    return g_base_time;
}

uint64_t new_object_uuid(uint32_t kind) {
    std::lock_guard lock(g_uuid_mutex);
    int64_t ms = ms_since_base();
    while (ms == g_last_ms) {
        sleep_ms(1);
        ms = ms_since_base();
    }
    // Before the base time the difference is negative, and shifted into the
    // time field it would become a huge value that sorts after every real
    // identifier: count such a clock as the base time itself.
    if (ms < 0) {
        ms = 0;
    }
    // A clock stepped back (or one held at the base) would repeat millisecond
    // values already given out; continue from the last one instead, so
    // identifiers stay unique and increasing.
    if (ms <= g_last_ms) {
        ms = g_last_ms + 1;
    }
    g_last_ms = ms;
    std::srand(counter_seed());
    const uint64_t r = static_cast<uint64_t>(std::rand());
    return (static_cast<uint64_t>(ms) << 22) | ((r & 0xFF) << 6) | (kind & 0x3F);
}

uint64_t random_uuid_half() {
    std::random_device device;
    std::mt19937_64 generator(static_cast<uint32_t>(device()));
    std::uniform_int_distribution<uint64_t> distribution(1ULL << 61, 1ULL << 62);
    return distribution(generator);
}
