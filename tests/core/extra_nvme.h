#pragma once
// NVMe controllers beyond the built-in machine's four, for groups of more
// members: installed without a slot, each with its own PCI function, disk
// numbers and subsystem NQN in the built-in drives' naming.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/host/nvme_controller.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"

namespace zelko::e2e {

// The subsystem NQN of the machine's k-th NVMe controller.
inline std::string sim_nvme_nqn(uint32_t k) {
    return "nqn.2026-01.com.zelko.sim:nvme-" + std::to_string(k);
}

// Installs controller k (k past the built-in ones); `configure` shapes its
// namespace and registers as for the built-in ones.
inline std::shared_ptr<sim::host::NvmePlacement> install_extra_nvme(
    uint32_t k,
    const std::function<void(sim::host::NvmeControllerConfig&, sim::host::NvmeRegisterConfig&)>&
        configure) {
    sim::host::NvmeControllerConfig config;
    config.subsystem_nqn = sim_nvme_nqn(k);
    config.serial = "SIMNVMEX" + std::to_string(k);
    sim::host::NvmePlacementConfig where;
    where.address = sim::host::pci_address(0, 0x40 + k, 0, 0);
    where.first_device_number = 20 + k;
    configure(config, where.registers);
    auto placement = std::make_shared<sim::host::NvmePlacement>(
        std::make_shared<sim::host::NvmeController>(config), where);
    placement->install();
    return placement;
}

}  // namespace zelko::e2e
