#include "sim/common/clock.h"

#include <atomic>
#include <thread>

namespace sim {
namespace {

std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_virtual_now{0};
std::atomic<int64_t> g_slept{0};

int64_t real_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Clock::use_virtual(bool on) {
    if (on && !g_virtual.load()) {
        g_virtual_now.store(real_now_ns());
    }
    g_virtual.store(on);
}

bool Clock::is_virtual() {
    return g_virtual.load();
}

Clock::duration Clock::now() {
    return duration(g_virtual.load() ? g_virtual_now.load() : real_now_ns());
}

void Clock::sleep_for(duration d) {
    if (d.count() < 0) {
        d = duration::zero();
    }
    g_slept.fetch_add(d.count());
    if (g_virtual.load()) {
        g_virtual_now.fetch_add(d.count());
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(d);
    }
}

void Clock::advance(duration d) {
    if (g_virtual.load() && d.count() > 0) {
        g_virtual_now.fetch_add(d.count());
    }
}

Clock::duration Clock::slept() {
    return duration(g_slept.load());
}

void Clock::reset_slept() {
    g_slept.store(0);
}

}  // namespace sim
