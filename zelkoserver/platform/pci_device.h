#pragma once
// PCI configuration access through virtport (IOCTL_PCI_CONFIG_READ and
// IOCTL_PCI_CONFIG_WRITE) and the capability-list walks.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "zelkoserver/platform/zelko_handle.h"

// Reads a register of width sizeof(T) (uint8_t, uint16_t, uint32_t); all ones
// on any failure, which is also what absent hardware answers.
template <class T>
T __pci_config_read(const std::shared_ptr<ZelkoHandle>& handle, uint64_t address, uint32_t offset);
// Writes a register of width sizeof(T); 0, -2 without a handle, -5 when the
// request fails.
template <class T>
int __pci_config_write(const std::shared_ptr<ZelkoHandle>& handle, uint64_t address,
                       uint32_t offset, T value);

// The text form "%.4x:%.2x:%.2x.%.1x" of a PCI address.
std::string pci_address_text(uint64_t address);

// One PCI function reached through the kernel interface. A plain value.
struct PciDevice {
    // segment * 2^24 + bus * 2^16 + device * 2^8 + function (17-bit segment).
    uint64_t address = 0;
    std::shared_ptr<ZelkoHandle> handle;

    uint8_t read8(uint32_t offset) const;
    uint16_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;
    int write8(uint32_t offset, uint8_t value) const;
    int write16(uint32_t offset, uint16_t value) const;
    int write32(uint32_t offset, uint32_t value) const;

    // Offset of capability `id` in the standard list, or -1.
    int find_capability(int id) const;
    // Offset of extended capability `id` in the PCI Express extended list, or -1.
    int find_ext_capability(int id) const;
};

// Tells the processor dies apart by register 0x94 of 0000:ff:1e.3: "xcc",
// "mcc" or "none". Answers 0.
int get_cpu_sku(const std::shared_ptr<ZelkoHandle>& handle, std::string& sku);
