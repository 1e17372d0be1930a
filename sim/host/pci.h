#pragma once
// PCI functions of the simulated machine. Each function has the 4 KiB
// configuration space of a PCI Express function; the builders lay out the
// standard capability list (below 0x100, linked from the pointer at 0x34) and
// the extended list (from 0x100) the way firmware and devices do. Tests and
// machine descriptions may also write raw bytes to build broken lists.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sim::host {

// segment * 2^24 + bus * 2^16 + device * 2^8 + function.
constexpr uint64_t pci_address(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
    return (static_cast<uint64_t>(segment) << 24) | (static_cast<uint64_t>(bus & 0xFF) << 16) |
           ((device & 0x1F) << 8) | (function & 0x7);
}

inline constexpr uint32_t kPciConfigSize = 4096;
inline constexpr uint16_t kPciStatusCapabilityList = 0x10;
inline constexpr uint8_t kPciCapabilityPointer = 0x34;
inline constexpr uint8_t kPciCapabilityIdExpress = 0x10;
inline constexpr uint32_t kPciCommand = 0x04;
inline constexpr uint16_t kPciCommandBusMaster = 0x04;

class PciFunction;

// The register behaviour of a function whose configuration writes do more
// than store bytes (indicator fields, write-one-to-clear status bits). It runs
// for writes that come over the bus (the ECAM windows) and stores what the
// hardware would keep through the function's plain write.
using BusWriteHandler =
    std::function<void(PciFunction& function, uint32_t offset, uint32_t width, uint32_t value)>;

class PciFunction {
  public:
    PciFunction(uint64_t address, uint16_t vendor_id, uint16_t device_id);

    uint64_t address() const { return address_; }

    // Width-typed access; false for a width other than 1, 2, 4 or an access
    // that leaves the configuration space.
    bool read(uint32_t offset, uint32_t width, uint32_t* value) const;
    bool write(uint32_t offset, uint32_t width, uint32_t value);
    // A configuration write from the bus: through the handler when one is
    // set, else a plain write. False as for `write`.
    bool bus_write(uint32_t offset, uint32_t width, uint32_t value);
    void set_bus_write_handler(BusWriteHandler handler);

    uint8_t read8(uint32_t offset) const;
    uint16_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;
    void write8(uint32_t offset, uint8_t value);
    void write16(uint32_t offset, uint16_t value);
    void write32(uint32_t offset, uint32_t value);

    // Whether the command register's Bus Master Enable is set: the function
    // may start DMA (and MSI-X messages) only while it is. The function's own
    // look, not counted in `reads()`.
    bool bus_master() const;

    // Appends a standard capability of `length` bytes (at least 2: id and
    // next pointer) to the list and sets the capability-list status bit.
    // Placed after the previous capability, or at `at` when given. Answers
    // its offset.
    uint8_t add_capability(uint8_t id, uint8_t length, uint8_t at = 0);
    // Appends an extended capability of `length` bytes (at least the 4-byte
    // header) to the list that starts at 0x100. Answers its offset.
    uint16_t add_ext_capability(uint16_t id, uint8_t version, uint16_t length, uint16_t at = 0);

    // Offsets of the reads made so far, oldest first (for tests that check
    // which registers a walk touched).
    std::vector<uint32_t> reads() const;
    void clear_reads();

  private:
    const uint64_t address_;
    mutable std::mutex mutex_;
    std::array<uint8_t, kPciConfigSize> config_{};
    uint32_t next_capability_ = 0x40;
    uint32_t last_capability_ = 0;
    uint32_t next_ext_capability_ = 0x100;
    uint32_t last_ext_capability_ = 0;
    mutable std::vector<uint32_t> reads_;
    std::shared_ptr<const BusWriteHandler> bus_write_handler_;
};

// The machine's PCI functions by address. Adding replaces a function with the
// same address.
void add_pci_function(std::shared_ptr<PciFunction> function);
std::shared_ptr<PciFunction> find_pci_function(uint64_t address);
std::vector<uint64_t> pci_function_addresses();
bool remove_pci_function(uint64_t address);
void clear_pci_functions();

}  // namespace sim::host
