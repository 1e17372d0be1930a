/*
 * Stores each PCI function's configuration space as raw bytes and keeps the table of functions by
 * address. Plain reads and writes go to the bytes under the function's own mutex, while bus writes
 * go first to a handler, which may answer them with plain writes. The capability builders remember
 * the last entry and the next free offset, so each new entry is linked behind the previous one.
 * Changes to the table are followed by a resync of the ECAM windows, made after the table's mutex
 * is released.
 */
#include "sim/host/pci.h"

#include <map>
#include <stdexcept>

#include "sim/host/ecam.h"

namespace sim::host {
namespace {

std::mutex g_functions_mutex;
std::map<uint64_t, std::shared_ptr<PciFunction>>& functions() {
    static std::map<uint64_t, std::shared_ptr<PciFunction>> table;
    return table;
}

// Subtracting from the size instead of adding to the offset avoids wraparound near the 32-bit
// limit. Offset 4094 with width 4 fails because only 2 bytes remain. Alignment is not required.
bool valid(uint32_t offset, uint32_t width) {
    return (width == 1 || width == 2 || width == 4) && offset < kPciConfigSize &&
           width <= kPciConfigSize - offset;
}

}  // namespace

PciFunction::PciFunction(uint64_t address, uint16_t vendor_id, uint16_t device_id)
    : address_(address) {
    write16(0x00, vendor_id);
    write16(0x02, device_id);
}

bool PciFunction::read(uint32_t offset, uint32_t width, uint32_t* value) const {
    if (!valid(offset, width)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Only accepted reads are recorded, by start offset without the width. A rejected read returns
    // earlier and leaves `*value` untouched, which read8, read16 and read32 use to answer all
    // ones.
    reads_.push_back(offset);
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) {
        // Bytes are assembled in little-endian order whatever the host: 0x4C at the offset and
        // 0x5A behind it give 0x5A4C.
        v |= static_cast<uint32_t>(config_[offset + i]) << (8 * i);
    }
    *value = v;
    return true;
}

bool PciFunction::write(uint32_t offset, uint32_t width, uint32_t value) {
    if (!valid(offset, width)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < width; ++i) {
        config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return true;
}

bool PciFunction::bus_write(uint32_t offset, uint32_t width, uint32_t value) {
    if (!valid(offset, width)) {
        return false;
    }
    std::shared_ptr<const BusWriteHandler> handler;
    {
        std::lock_guard lock(mutex_);
        // The shared pointer keeps this handler alive if another thread replaces it during the
        // call. The lock must end before the call because the handler writes back through this
        // function, and the mutex is not recursive.
        handler = bus_write_handler_;
    }
    if (!handler) {
        return write(offset, width, value);
    }
    (*handler)(*this, offset, width, value);
    return true;
}

void PciFunction::set_bus_write_handler(BusWriteHandler handler) {
    std::lock_guard lock(mutex_);
    // An empty handler is stored as null, so the single null test in bus_write selects the plain
    // write instead of calling an empty std::function, which would throw.
    bus_write_handler_ =
        handler ? std::make_shared<const BusWriteHandler>(std::move(handler)) : nullptr;
}

bool PciFunction::bus_master() const {
    std::lock_guard lock(mutex_);
    return (config_[kPciCommand] & kPciCommandBusMaster) != 0;
}

std::vector<uint32_t> PciFunction::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void PciFunction::clear_reads() {
    std::lock_guard lock(mutex_);
    reads_.clear();
}

uint8_t PciFunction::read8(uint32_t offset) const {
    uint32_t v = 0xFF;
    read(offset, 1, &v);
    return static_cast<uint8_t>(v);
}
uint16_t PciFunction::read16(uint32_t offset) const {
    uint32_t v = 0xFFFF;
    read(offset, 2, &v);
    return static_cast<uint16_t>(v);
}
uint32_t PciFunction::read32(uint32_t offset) const {
    uint32_t v = 0xFFFFFFFF;
    read(offset, 4, &v);
    return v;
}
void PciFunction::write8(uint32_t offset, uint8_t value) {
    write(offset, 1, value);
}
void PciFunction::write16(uint32_t offset, uint16_t value) {
    write(offset, 2, value);
}
void PciFunction::write32(uint32_t offset, uint32_t value) {
    write(offset, 4, value);
}

uint8_t PciFunction::add_capability(uint8_t id, uint8_t length, uint8_t at) {
    // Automatic placement rounds up to a dword: a 5-byte capability at 0x40 ends at 0x45, so the
    // next goes to 0x48. An explicit `at` is taken as given.
    const uint32_t offset = at != 0 ? at : (next_capability_ + 3) & ~3u;
    if (length < 2 || offset < 0x40 || offset + length > 0x100) {
        throw std::invalid_argument("capability does not fit the standard configuration space");
    }
    write8(offset, id);
    write8(offset + 1, 0);
    // Zero means that the list is empty; no capability can have that offset, as the check above
    // demands 0x40 or more. List order is the order of the calls, even when `at` places an entry
    // lower.
    if (last_capability_ == 0) {
        write8(kPciCapabilityPointer, static_cast<uint8_t>(offset));
    } else {
        write8(last_capability_ + 1, static_cast<uint8_t>(offset));
    }
    write16(0x06, read16(0x06) | kPciStatusCapabilityList);
    last_capability_ = offset;
    next_capability_ = offset + length;
    return static_cast<uint8_t>(offset);
}

uint16_t PciFunction::add_ext_capability(uint16_t id, uint8_t version, uint16_t length,
                                         uint16_t at) {
    const uint32_t offset = at != 0 ? at : (next_ext_capability_ + 3) & ~3u;
    if (length < 4 || offset < 0x100 || offset + length > kPciConfigSize) {
        throw std::invalid_argument("extended capability does not fit the configuration space");
    }
    // The header holds the id in bits 0-15, the version in bits 16-19 and the next offset in bits
    // 20-31. Id 0x29 with version 1 gives 0x00010029, and a follower at 0x110 later turns it into
    // 0x11010029.
    write32(offset, id | (static_cast<uint32_t>(version & 0xF) << 16));
    if (last_ext_capability_ != 0) {
        const uint32_t header = read32(last_ext_capability_);
        write32(last_ext_capability_, (header & 0x000FFFFF) | (offset << 20));
    }
    last_ext_capability_ = offset;
    next_ext_capability_ = offset + length;
    return static_cast<uint16_t>(offset);
}

// The default MCFG table follows the segments in use, and the ECAM windows
// follow the table.
void add_pci_function(std::shared_ptr<PciFunction> function) {
    {
        std::lock_guard lock(g_functions_mutex);
        // `function` must not be null, since its address is the table key.
        const uint64_t address = function->address();
        functions()[address] = std::move(function);
    }
    sync_ecam_windows();
}

std::shared_ptr<PciFunction> find_pci_function(uint64_t address) {
    std::lock_guard lock(g_functions_mutex);
    // The caller shares ownership, so the function stays usable after it is removed from the
    // table.
    auto it = functions().find(address);
    return it == functions().end() ? nullptr : it->second;
}

std::vector<uint64_t> pci_function_addresses() {
    std::lock_guard lock(g_functions_mutex);
    std::vector<uint64_t> addresses;
    // The map yields ascending addresses, which is segment, bus, device, function order for keys
    // made by pci_address.
    for (const auto& [address, function] : functions()) {
        addresses.push_back(address);
    }
    return addresses;
}

bool remove_pci_function(uint64_t address) {
    bool removed;
    {
        std::lock_guard lock(g_functions_mutex);
        removed = functions().erase(address) > 0;
    }
    sync_ecam_windows();
    return removed;
}

void clear_pci_functions() {
    {
        std::lock_guard lock(g_functions_mutex);
        functions().clear();
    }
    sync_ecam_windows();
}

}  // namespace sim::host
