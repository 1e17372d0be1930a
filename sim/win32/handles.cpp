#include "sim/win32/handles.h"

#include <map>
#include <mutex>

#include "sim/common/faults.h"

namespace sim::win32 {
namespace {

std::mutex g_handle_mutex;
std::map<uintptr_t, std::shared_ptr<KernelObject>>& table() {
    static std::map<uintptr_t, std::shared_ptr<KernelObject>> handles;
    return handles;
}
uintptr_t g_next = 0x1000;
thread_local DWORD t_last_error = 0;

}  // namespace

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(g_handle_mutex);
    const uintptr_t value = g_next;
    g_next += 4;
    table().emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
    std::lock_guard lock(g_handle_mutex);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    return it == table().end() ? nullptr : it->second;
}

bool remove_handle(HANDLE handle) {
    std::shared_ptr<KernelObject> dropped;  // destroyed outside the lock
    std::lock_guard lock(g_handle_mutex);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == table().end()) {
        return false;
    }
    dropped = std::move(it->second);
    table().erase(it);
    return true;
}

size_t open_handle_count() {
    std::lock_guard lock(g_handle_mutex);
    return table().size();
}

}  // namespace sim::win32

DWORD GetLastError() {
    return sim::win32::t_last_error;
}

void SetLastError(DWORD error) {
    sim::win32::t_last_error = error;
}

BOOL CloseHandle(HANDLE handle) {
    if (auto fault = sim::Faults::hit("CloseHandle")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (!sim::win32::remove_handle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
