#pragma once
// PCI Express slots of the simulated machine: the root or downstream port
// that a slot hangs below, as a PCI function (its PCI Express capability
// says a slot is implemented, with its physical slot number and indicators)
// and as a device node (the parent of whatever sits in the slot).
//
// Device nodes of PCI functions carry an instance id built from the
// function's ids and address and the location text the platform shows:
// "PCI bus B, device D, function F" in decimal, with "PCI segment S, " in
// front when the segment is not 0.
#include <cstdint>
#include <memory>
#include <string>

#include "sim/host/pci.h"
#include "sim/host/slot_port.h"

namespace sim::host {

inline constexpr uint16_t kSimulatedVendorId = 0x5A4C;
inline constexpr uint16_t kSlotPortDeviceId = 0x0001;

struct SlotConfig {
    uint64_t address = 0;  // the port's PCI address
    uint32_t number = 0;   // physical slot number
    int numa_node = 0;
    uint16_t vendor_id = kSimulatedVendorId;
    uint16_t device_id = kSlotPortDeviceId;
    bool attention_indicator = true;
    bool power_indicator = true;
    // The port has the NPEM extended capability (with NPEM Capable set).
    bool npem = false;
};

struct PciSlot {
    SlotConfig config;
    std::string instance_id;
    std::shared_ptr<PciFunction> port;
    std::shared_ptr<SlotPortModel> model;  // how the port's registers answer writes
};

// Offset of the PCI Express capability in a port built by add_pci_slot.
inline constexpr uint8_t kSlotExpressCapability = 0x40;

// Offset of the NPEM capability in a port built by add_pci_slot with `npem`.
inline constexpr uint16_t kSlotNpemCapability = 0x100;

// Adds the port's PCI function, with its register model, and device node.
PciSlot add_pci_slot(const SlotConfig& config);

std::string pci_location_text(uint64_t address);
// "PCI\VEN_vvvv&DEV_dddd\S&BB&DD&F" (hexadecimal, upper case).
std::string pci_instance_id(uint64_t address, uint16_t vendor_id, uint16_t device_id);
// "SSSS:BB:DD.F" (hexadecimal, lower case).
std::string pci_address_text(uint64_t address);

}  // namespace sim::host
