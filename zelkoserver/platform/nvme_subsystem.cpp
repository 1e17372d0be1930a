#include "zelkoserver/platform/nvme_subsystem.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/storage_query.h"

std::string NvmeSubsystem::first_ctrl_address() const {
    return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

int32_t NvmeSubsystem::first_ctrl_numa_node() const {
    return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool NvmeSubsystem::has_no_pcie_ctrl() const {
    return std::none_of(controllers.begin(), controllers.end(),
                        [](const auto& c) { return c.second.transport == "pcie"; });
}

int list_nvme_subsystems(NvmeSubsystemList& list) {
    PathSet disks;
    if (const int rc = list_disk_paths(disks, false, true); rc < 0) {
        spdlog::error("Failed to list disks");
        return rc;
    }
    for (const auto& path : disks) {
        std::string nqn;
        std::string model;
        std::string serial;
        std::string firmware;
        std::string transport;
        uint64_t size = 0;
        if (zelko_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) < 0) {
            spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
            continue;
        }
        uint64_t address = 0;
        if (get_bdf_by_nqn(nqn, address, false) < 0) {
            spdlog::warn("Failed to get slot bdf: {}", nqn);
            continue;
        }
        int numa_node = -1;
        (void)get_numa_node_by_nqn(nqn, numa_node);

        NvmeController controller;
        controller.address = format_bdf(static_cast<uint32_t>((address >> 24) & 0x1FFFF),
                                        static_cast<uint32_t>((address >> 16) & 0xFF),
                                        static_cast<uint32_t>((address >> 8) & 0xFF),
                                        static_cast<uint32_t>(address & 0xFF));
        controller.transport = transport;
        controller.dev_path = path;
        controller.numa_node = numa_node;

        std::string wwid;
        std::string product = model;  // kept when the product id cannot be read
        uint64_t length = size;
        bool flag = false;
        if (scsi_get_disk_info(path, wwid, product, length, flag) < 0) {
            spdlog::warn("Failed to get disk info: {}", path);
            continue;
        }
        model = product;

        NvmeNamespace ns;
        ns.wwid = wwid;
        ns.size = length;
        ns.dev_path = path;

        NvmeSubsystem& subsystem = list.subsystems[nqn];
        subsystem.nqn = nqn;
        subsystem.model = model;
        subsystem.serial = serial;
        subsystem.firmware = firmware;
        subsystem.namespaces = {{1, ns}};
        subsystem.controllers = {{"ctrl", controller}};
        ++subsystem.disks;
        list.by_wwid[wwid] = {nqn, 1};
    }
    return 0;
}
