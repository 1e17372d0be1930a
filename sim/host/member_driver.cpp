/*
 * Keeps one process-wide set of driver calls behind a mutex; reading it returns a copy, so callers
 * invoke it without the lock.
 */
#include "sim/host/member_driver.h"

#include <mutex>

namespace sim::host {
namespace {

std::mutex g_mutex;
MemberDriverHost& host() {
    static MemberDriverHost value;
    return value;
}

}  // namespace

void set_member_driver_host(MemberDriverHost value) {
    std::lock_guard lock(g_mutex);
    host() = std::move(value);
}

MemberDriverHost member_driver_host() {
    std::lock_guard lock(g_mutex);
    return host();
}

}  // namespace sim::host
