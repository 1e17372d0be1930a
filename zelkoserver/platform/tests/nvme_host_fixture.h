#pragma once
// A small host for the enumeration, subsystem-listing and driver-switch
// tests: two slots and three NVMe controllers (A and B on the system driver,
// B with two namespaces; C on zelkonvme), a SCSI disk, one of the engine's own
// virtual disks, a disk without a friendly name and the virtport adapter.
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
#include "sim/host/storage_device.h"
#include "sim/host/storage_machine.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/process.h"
#include "sim/win32/settings.h"
#include "sim/win32/volume_list.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace zelko::testing {

class NvmeHostTest : public ::testing::Test {
  protected:
    static constexpr const char* kNqnA = "nqn.2026-01.com.example:sim-a";
    static constexpr const char* kNqnB = "nqn.2026-01.com.example:sim-b";
    static constexpr const char* kNqnC = "nqn.2026-01.com.example:sim-c";

    void SetUp() override {
        sim::Faults::reset();
        sim::win32::reset_settings();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::win32::clear_volume_entries();
        sim::host::clear_pci_functions();
        sim::host::clear_storage_journal();

        slots.push_back(sim::host::add_pci_slot({sim::host::pci_address(0, 0, 1, 0), 1, 0}));
        slots.push_back(sim::host::add_pci_slot({sim::host::pci_address(0, 0x80, 1, 0), 2, 1}));
        controllers.push_back(place(sim::host::pci_address(0, 3, 0, 0), 0,
                                    sim::host::NvmeDriver::system, kNqnA, "SIM NVMe A", 1));
        controllers.push_back(place(sim::host::pci_address(0, 0x81, 0, 0), 1,
                                    sim::host::NvmeDriver::system, kNqnB, "SIM NVMe B", 2));
        controllers.push_back(place(sim::host::pci_address(0, 0x82, 0, 0), 1,
                                    sim::host::NvmeDriver::zelkonvme, kNqnC, "SIM NVMe C", 1));
        adapter = sim::host::add_virtport_adapter();

        scsi_disk = add_scsi_disk(
            40, "SCSI\\DISK&VEN_SIM&PROD_SAS_DISK\\4&1&0&000100", "SIM SAS DISK", "SIM     ",
            {sim::host::DiskIdentifier::naa({0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66})});
        own_disk =
            add_scsi_disk(41, "SCSI\\DISK&VEN_ZELKO&PROD_VD0\\1&2&0&000000", "ZELKO VD0 SCSI Disk",
                          "Zelko   ", {sim::host::DiskIdentifier::t10("Zelko   VOLUME-0001")});
        nameless_disk =
            add_scsi_disk(42, "SCSI\\DISK&VEN_SIM&PROD_NONAME\\4&1&0&000200", "", "SIM     ", {});
        sim::win32::update_device_node(
            "SCSI\\DISK&VEN_SIM&PROD_NONAME\\4&1&0&000200", [](sim::win32::DeviceNode& node) {
                std::erase_if(node.properties,
                              [](const auto& p) { return p.key == DEVPKEY_Device_FriendlyName; });
            });
    }
    void TearDown() override {
        controllers.clear();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::win32::clear_volume_entries();
        sim::host::clear_pci_functions();
    }

    std::shared_ptr<sim::host::NvmePlacement> place(uint64_t address, size_t slot,
                                                    sim::host::NvmeDriver driver,
                                                    const std::string& nqn,
                                                    const std::string& model, uint32_t namespaces) {
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = nqn;
        config.model = model;
        config.serial = "SER-" + model.substr(model.size() - 1);
        config.namespaces.clear();
        for (uint32_t n = 1; n <= namespaces; ++n) {
            sim::host::NvmeNamespaceConfig ns;
            ns.nsid = n;
            ns.size_bytes = (64ull << 20) * n;
            // No zero byte: the WWID text carries the identifier bytes as they are.
            ns.eui64 = {0xAC, 0xDE, 0x48, static_cast<uint8_t>(address >> 16),
                        0x31, 0x32, 0x33, static_cast<uint8_t>(0x30 + n)};
            config.namespaces.push_back(ns);
        }
        sim::host::NvmePlacementConfig placement;
        placement.address = address;
        placement.slot_instance_id = slots[slot].instance_id;
        placement.numa_node = static_cast<uint16_t>(slots[slot].config.numa_node);
        placement.driver = driver;
        placement.first_device_number = static_cast<uint32_t>(10 * (controllers.size() + 1));
        auto placed = std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), placement);
        placed->install();
        return placed;
    }

    static std::string add_scsi_disk(uint32_t number, const std::string& id,
                                     const std::string& friendly, const std::string& vendor,
                                     std::vector<sim::host::DiskIdentifier> identifiers) {
        sim::host::DiskConfig config;
        config.instance_id = id;
        config.friendly_name = friendly;
        config.device_number = number;
        config.vendor = vendor;
        config.product = "Disk            ";
        config.revision = "0001";
        config.size_bytes = 1 << 20;
        config.identifiers = std::move(identifiers);
        return sim::host::add_disk(config)->interface_path();
    }

    TempRoot root;
    LogCapture log;
    std::vector<sim::host::PciSlot> slots;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> controllers;
    sim::host::VirtportAdapter adapter;
    std::string scsi_disk;
    std::string own_disk;
    std::string nameless_disk;
};

}  // namespace zelko::testing
