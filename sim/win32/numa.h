#pragma once
// NUMA placement of the simulated machine's devices, as the machine
// description sets it: GetNumaNodeNumberFromHandle answers the node of the
// device behind a handle.
#include <memory>
#include <optional>

#include "sim/win32/device.h"

namespace sim::win32 {

void set_numa_node(const std::shared_ptr<Device>& device, uint16_t node);
std::optional<uint16_t> numa_node(const Device* device);
void clear_numa_nodes();

}  // namespace sim::win32
