#include "sim/win32/numa.h"

#include <map>
#include <mutex>

#include "sim/common/faults.h"
#include "sim/win32/file_object.h"
#include "win32/sysinfoapi.h"

namespace sim::win32 {
namespace {

struct Placement {
    std::weak_ptr<Device> device;  // a freed device's address may come back
    uint16_t node;
};

std::mutex g_mutex;
std::map<const Device*, Placement>& placements() {
    static std::map<const Device*, Placement> p;
    return p;
}

}  // namespace

void set_numa_node(const std::shared_ptr<Device>& device, uint16_t node) {
    std::lock_guard lock(g_mutex);
    placements()[device.get()] = {device, node};
}

std::optional<uint16_t> numa_node(const Device* device) {
    std::lock_guard lock(g_mutex);
    auto it = placements().find(device);
    if (it == placements().end()) {
        return std::nullopt;
    }
    auto alive = it->second.device.lock();
    if (alive.get() != device) {
        placements().erase(it);
        return std::nullopt;
    }
    return it->second.node;
}

void clear_numa_nodes() {
    std::lock_guard lock(g_mutex);
    placements().clear();
}

}  // namespace sim::win32

BOOL GetNumaNodeNumberFromHandle(HANDLE file, PUSHORT node_number) {
    if (auto fault = sim::Faults::hit("GetNumaNodeNumberFromHandle")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto object = sim::win32::lookup_handle_as<sim::win32::FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto node = object->is_device() ? sim::win32::numa_node(object->device().get()) : std::nullopt;
    if (!node) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (node_number == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *node_number = *node;
    return TRUE;
}
