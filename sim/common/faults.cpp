#include "sim/common/faults.h"

#include <signal.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>

namespace sim {
namespace {

struct Armed {
    uint64_t first = 0;  // call number (1-based, absolute) of the first failing call
    uint64_t last = 0;   // call number of the last failing call
    int64_t code = 0;
    bool kill = false;  // the call ends the process instead of failing
};

struct Entry {
    uint64_t calls = 0;
    std::optional<Armed> armed;
};

std::mutex g_faults_mutex;
std::mutex g_kill_mutex;
std::function<void()> g_kill_hook;  // under g_kill_mutex
std::map<std::string, Entry, std::less<>>& entries() {
    static std::map<std::string, Entry, std::less<>> table;
    return table;
}

Entry& entry_of(std::string_view name) {
    auto& table = entries();
    auto it = table.find(name);
    if (it == table.end()) {
        it = table.emplace(std::string(name), Entry{}).first;
    }
    return it->second;
}

}  // namespace

void Faults::fail_call(std::string_view name, uint64_t nth, int64_t code, uint64_t count) {
    std::lock_guard lock(g_faults_mutex);
    Entry& e = entry_of(name);
    if (nth == 0) {
        nth = 1;
    }
    const uint64_t first = e.calls + nth;
    const uint64_t last = count == 0 ? first : first + count - 1;
    e.armed = Armed{first, last, code};
}

void Faults::fail_always(std::string_view name, int64_t code) {
    std::lock_guard lock(g_faults_mutex);
    Entry& e = entry_of(name);
    e.armed = Armed{e.calls + 1, std::numeric_limits<uint64_t>::max(), code};
}

void Faults::kill_call(std::string_view name, uint64_t nth) {
    std::lock_guard lock(g_faults_mutex);
    Entry& e = entry_of(name);
    const uint64_t first = e.calls + (nth == 0 ? 1 : nth);
    e.armed = Armed{first, first, 0, true};
}

void Faults::on_kill(std::function<void()> hook) {
    std::lock_guard lock(g_kill_mutex);
    g_kill_hook = std::move(hook);
}

void Faults::kill_now() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_kill_mutex);
        hook = g_kill_hook;
    }
    if (hook) {
        hook();
    }
    for (;;) {
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
}

void Faults::clear(std::string_view name) {
    std::lock_guard lock(g_faults_mutex);
    entry_of(name).armed.reset();
}

void Faults::reset() {
    std::lock_guard lock(g_faults_mutex);
    entries().clear();
}

std::optional<int64_t> Faults::hit(std::string_view name) {
    {
        std::lock_guard lock(g_faults_mutex);
        Entry& e = entry_of(name);
        const uint64_t n = ++e.calls;
        if (!e.armed || n < e.armed->first || n > e.armed->last) {
            return std::nullopt;
        }
        const Armed armed = *e.armed;
        if (n == armed.last) {
            e.armed.reset();
        }
        if (!armed.kill) {
            return armed.code;
        }
    }
    // Outside the lock: the hook may wait for other threads' calls to end.
    kill_now();
}

uint64_t Faults::calls(std::string_view name) {
    std::lock_guard lock(g_faults_mutex);
    auto& table = entries();
    auto it = table.find(name);
    return it == table.end() ? 0 : it->second.calls;
}

}  // namespace sim
