#pragma once
// What the simulated machine says about one GPU. The machine description
// fills these records; `default_gpu` is the GPU of the built-in machine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelkoserver/gpu/gpu_runtime.h"

namespace sim::gpu {

struct GpuConfig {
    std::string name = "Simulated GPU";
    std::array<uint8_t, 16> uuid{0x5a, 0x31, 0x6b, 0x0e, 0x20, 0x9c, 0x4d, 0x11,
                                 0x8a, 0x73, 0x00, 0x65, 0x00, 0x00, 0x00, 0x01};
    std::string serial = "1650000000001";
    int pci_domain = 0;
    int pci_bus = 0x65;
    int pci_device = 0;

    int major = 8;  // compute capability
    int minor = 6;
    int multiprocessor_count = 84;
    uint64_t total_global_memory = 24ull << 30;
    int max_shared_memory_per_block = 49152;
    int max_shared_memory_per_block_optin = 101376;
    size_t stack_size = 1024;  // the stack limit before the service raises it

    int driver_version = 12040;  // major * 1000 + minor * 10
    bool p2p_tokens = true;      // device memory can be exposed to other devices

    GpuDriverModel driver_model = GpuDriverModel::wdm;  // current
    GpuDriverModel pending_driver_model = GpuDriverModel::wdm;
    GpuComputeMode compute_mode = GpuComputeMode::default_mode;
    unsigned sm_clock_mhz = 1410;
    unsigned graphics_clock_mhz = 1410;
    unsigned memory_clock_mhz = 9751;
};

// The GPU of the built-in machine: one device of compute capability 8.6.
GpuConfig default_gpu();

}  // namespace sim::gpu
