#include "sim/common/register_hook.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace sim::phys {
namespace {

struct Watchers {
    // Calls hold the shared side; removal takes the exclusive side, so it
    // returns only when no call of the watcher runs.
    std::shared_mutex mutex;
    std::map<uint64_t, RegisterWatcher> table;
    uint64_t next_id = 1;
};

Watchers& watchers() {
    static Watchers w;
    return w;
}

}  // namespace

uint64_t watch_registers(RegisterWatcher watcher) {
    auto& w = watchers();
    std::unique_lock lock(w.mutex);
    const uint64_t id = w.next_id++;
    w.table.emplace(id, std::move(watcher));
    return id;
}

void unwatch_registers(uint64_t id) {
    auto& w = watchers();
    std::unique_lock lock(w.mutex);
    w.table.erase(id);
}

void register_written(Address address, unsigned width) {
    auto& w = watchers();
    std::shared_lock lock(w.mutex);
    for (const auto& [id, watcher] : w.table) {
        watcher(address, width);
    }
}

}  // namespace sim::phys
