/*
 * Translates a register face into a PciSlot whose callbacks hold the face and its PCI function by
 * weak pointer, so a slot that outlives them does not keep them alive: configuration accesses then
 * return false and connecting interrupts does nothing.
 */
#pragma once
// The PCI function of a controller's register face as the port hands it to
// a physical miniport: bus and slot numbers, configuration space, BAR0 and
// the MSI-X connection.
#include <functional>
#include <memory>

#include "sim/host/nvme_registers.h"
#include "sim/kernel/storport_host.h"

namespace boot {

inline sim::kernel::storport::PciSlot member_slot(
    const std::shared_ptr<sim::host::NvmeRegisterFace>& face) {
    sim::kernel::storport::PciSlot slot;
    const uint64_t address = face->pci()->address();
    slot.bus = static_cast<ULONG>((address >> 16) & 0xFF);
    // The device number goes in bits 0 to 4 and the function number in bits 5 to 7: address
    // 0x030201 gives bus 3 and slot 2 | 1 << 5 = 0x22.
    slot.slot = static_cast<ULONG>(((address >> 8) & 0x1F) | (address & 0x7) << 5);
    std::weak_ptr<sim::host::PciFunction> pci = face->pci();
    slot.read_config = [pci](ULONG offset, ULONG width, ULONG* value) {
        auto function = pci.lock();
        uint32_t read = 0;
        if (!function || !function->read(offset, width, &read)) {
            return false;
        }
        *value = read;
        return true;
    };
    slot.write_config = [pci](ULONG offset, ULONG width, ULONG value) {
        auto function = pci.lock();
        return function && function->bus_write(offset, width, value);
    };
    slot.ranges.push_back({face->bar(), static_cast<ULONG>(face->bar_size()), true});
    std::weak_ptr<sim::host::NvmeRegisterFace> weak = face;
    slot.connect_interrupts = [weak](std::function<void(ULONG)> deliver) {
        if (auto f = weak.lock()) {
            // An empty deliver is passed on as null; wrapped in the lambda it would look connected
            // and throw when called.
            if (deliver) {
                f->connect_interrupts([deliver](uint16_t vector) { deliver(vector); });
            } else {
                f->connect_interrupts(nullptr);
            }
        }
    };
    return slot;
}

}  // namespace boot
