#pragma once
#include <cstdint>

// Host memory mapped for the GPU: where the service sees it, where the device
// sees it, and the physical range it came from (0: not mapped).
struct GPUDeviceMemory {
    uint64_t user_address = 0;
    uint64_t device_address = 0;
    uint64_t physical_address = 0;
};
