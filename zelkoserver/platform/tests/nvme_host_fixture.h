#pragma once
// A small host for the enumeration and driver-switch tests: two slots, three
// NVMe controllers (two on the system driver, one on zelkonvme), a SCSI disk,
// one of the engine's own virtual disks and a disk without a friendly name.
#include <windows.h>

#include <devpkey.h>
#include <ntddstor.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"
#include "sim/host/pci_slot.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/numa.h"
#include "sim/win32/process.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace zelko::testing {

class NvmeHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::reset_settings();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::win32::clear_numa_nodes();
        sim::host::clear_pci_functions();

        slots.push_back(sim::host::add_pci_slot({sim::host::pci_address(0, 0, 1, 0), 1, 0}));
        slots.push_back(sim::host::add_pci_slot({sim::host::pci_address(0, 0x80, 1, 0), 2, 1}));
        controllers.push_back(place(sim::host::pci_address(0, 3, 0, 0), 0, 0,
                                    sim::host::NvmeDriver::system, {"SIM NVMe A"}));
        controllers.push_back(place(sim::host::pci_address(0, 0x81, 0, 0), 1, 1,
                                    sim::host::NvmeDriver::system, {"SIM NVMe B", "SIM NVMe B"}));
        controllers.push_back(place(sim::host::pci_address(0, 0x82, 0, 0), 1, 1,
                                    sim::host::NvmeDriver::zelkonvme, {"SIM NVMe C"}));
        adapter = sim::host::add_virtport_adapter();

        scsi_disk = add_disk("SCSI\\Disk&Ven_SIM&Prod_SAS_DISK\\4&1&0&000100", "SIM SAS DISK");
        own_disk = add_disk("SCSI\\Disk&Ven_ZELKO&Prod_VD0\\1&2&0&000000", "ZELKO VD0 SCSI Disk");
        add_disk("SCSI\\Disk&Ven_SIM&Prod_NONAME\\4&1&0&000200", "");
    }
    void TearDown() override {
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::win32::clear_numa_nodes();
        sim::host::clear_pci_functions();
    }

    std::shared_ptr<sim::host::NvmePlacement> place(uint64_t address, size_t slot, int numa,
                                                    sim::host::NvmeDriver driver,
                                                    std::vector<std::string> models) {
        sim::host::NvmePlacementConfig config;
        config.address = address;
        config.slot_instance_id = slots[slot].instance_id;
        config.numa_node = numa;
        config.vendor_id = 0x5A4C;
        config.device_id = 0x0A01;
        config.driver = driver;
        std::vector<sim::host::NvmeDiskNode> disks;
        for (size_t i = 0; i < models.size(); ++i) {
            disks.push_back(
                {models[i], static_cast<uint32_t>(i), std::make_shared<sim::win32::Device>()});
        }
        auto placement = std::make_shared<sim::host::NvmePlacement>(
            config, std::make_shared<sim::win32::Device>(), std::move(disks));
        placement->install();
        return placement;
    }

    // A disk node with a disk interface (and, with a name, a friendly name).
    static std::string add_disk(const std::string& id, const std::string& friendly) {
        sim::win32::DeviceNode node;
        node.instance_id = id;
        if (!friendly.empty()) {
            node.set_text_property(DEVPKEY_Device_FriendlyName, friendly);
        }
        const std::string path = sim::host::interface_path(id, GUID_DEVINTERFACE_DISK);
        node.interfaces.push_back({GUID_DEVINTERFACE_DISK, path, true});
        sim::win32::add_device_node(std::move(node));
        sim::win32::register_device(path, std::make_shared<sim::win32::Device>());
        return path;
    }

    TempRoot root;
    LogCapture log;
    std::vector<sim::host::PciSlot> slots;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> controllers;
    sim::host::VirtportAdapter adapter;
    std::string scsi_disk;
    std::string own_disk;
};

}  // namespace zelko::testing
