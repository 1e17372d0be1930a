/*
 * Builds a simulated root port from a slot configuration and formats PCI addresses as text. The
 * port's registers are filled with plain writes, then the register model is attached, and only
 * then does the function enter the machine's table, so bus writes find the model in place. A
 * device node with the matching instance id and location text follows.
 */
#include "sim/host/pci_slot.h"

#include <fmt/format.h>

#include "devpkey.h"
#include "sim/win32/device_tree.h"

namespace sim::host {
namespace {

// Setup class of system devices (bridges and ports).
constexpr GUID kSystemClass = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// These four helpers undo pci_address: 0x1020300 splits into segment 1, bus 2, device 3, function
// 0.
uint32_t segment_of(uint64_t a) {
    return static_cast<uint32_t>((a >> 24) & 0x1FFFF);
}
uint32_t bus_of(uint64_t a) {
    return static_cast<uint32_t>((a >> 16) & 0xFF);
}
uint32_t device_of(uint64_t a) {
    return static_cast<uint32_t>((a >> 8) & 0x1F);
}
uint32_t function_of(uint64_t a) {
    return static_cast<uint32_t>(a & 0x7);
}

}  // namespace

std::string pci_location_text(uint64_t a) {
    std::string text = segment_of(a) != 0 ? fmt::format("PCI segment {}, ", segment_of(a)) : "PCI ";
    return text +
           fmt::format("bus {}, device {}, function {}", bus_of(a), device_of(a), function_of(a));
}

std::string pci_instance_id(uint64_t a, uint16_t vendor_id, uint16_t device_id) {
    // Segment 1, bus 2, device 3, function 0 with the default ids gives
    // PCI\VEN_5A4C&DEV_0001\1&02&03&0.
    return fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}\\{:X}&{:02X}&{:02X}&{:X}", vendor_id, device_id,
                       segment_of(a), bus_of(a), device_of(a), function_of(a));
}

std::string pci_address_text(uint64_t a) {
    return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", segment_of(a), bus_of(a), device_of(a),
                       function_of(a));
}

PciSlot add_pci_slot(const SlotConfig& config) {
    PciSlot slot;
    slot.config = config;
    slot.instance_id = pci_instance_id(config.address, config.vendor_id, config.device_id);
    slot.port = std::make_shared<PciFunction>(config.address, config.vendor_id, config.device_id);
    // Class code: PCI-to-PCI bridge; header type 1.
    slot.port->write8(0x0B, 0x06);
    slot.port->write8(0x0A, 0x04);
    slot.port->write8(0x0E, 0x01);
    // PCI Express capability of a root port with a slot.
    const uint8_t cap =
        slot.port->add_capability(kPciCapabilityIdExpress, 0x3C, kSlotExpressCapability);
    slot.port->write16(cap + 0x02, 0x0002 | (4u << 4) | 0x0100);  // version 2, root port, slot
    // The slot number takes the 13 bits from bit 19 up; higher bits of the number are dropped.
    // Number 5 with both indicators gives 0x00280018.
    uint32_t slot_capabilities = (config.number & 0x1FFF) << 19;
    if (config.attention_indicator) {
        slot_capabilities |= 1u << 3;
    }
    if (config.power_indicator) {
        slot_capabilities |= 1u << 4;
    }
    slot.port->write32(cap + 0x14, slot_capabilities);
    std::optional<uint16_t> npem;
    if (config.npem) {
        // The 0x10 bytes cover the header and the capability, control and status registers, one
        // dword each.
        npem = slot.port->add_ext_capability(kNpemCapabilityId, 1, 0x10, kSlotNpemCapability);
        slot.port->write32(*npem + 4, kNpemCapabilities);
    }
    // The port's handler refers to the model only weakly, so the returned PciSlot has to keep
    // `model` alive. Once it is gone, bus writes to the port become plain stores.
    slot.model = SlotPortModel::attach(slot.port, cap, npem);
    add_pci_function(slot.port);

    sim::win32::DeviceNode node;
    node.instance_id = slot.instance_id;
    node.class_guid = kSystemClass;
    node.set_text_property(DEVPKEY_Device_DeviceDesc, "PCI Express Root Port");
    node.set_text_property(DEVPKEY_Device_LocationInfo, pci_location_text(config.address));
    sim::win32::add_device_node(std::move(node));
    return slot;
}

}  // namespace sim::host
