#include "zelkoserver/platform/pci_device.h"

#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ioctl_records.h"
#include "zelkoserver/platform/service_request.h"

namespace {

HANDLE raw_handle(const std::shared_ptr<ZelkoHandle>& handle) {
    return handle ? handle->get() : nullptr;
}

}  // namespace

std::string pci_address_text(uint64_t address) {
    return fmt::format("{:04x}:{:02x}:{:02x}.{:01x}", (address >> 24) & 0x1FFFF,
                       (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

template <class T>
T __pci_config_read(const std::shared_ptr<ZelkoHandle>& handle, uint64_t address, uint32_t offset) {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                  std::is_same_v<T, uint32_t>);
    constexpr T kAllOnes = static_cast<T>(~T{0});
    HANDLE raw = raw_handle(handle);
    if (raw == nullptr) {
        spdlog::warn("{}: Failed to get zelko handle", "__pci_config_read");
        return kAllOnes;
    }
    const PciConfigAccess access{address, offset, 0, sizeof(T)};
    uint32_t answer = 0;
    int32_t error = 0;
    if (!send_service_request(raw, IOCTL_PCI_CONFIG_READ, &access, sizeof(access), &answer,
                              sizeof(answer), &error)) {
        spdlog::debug("Failed to read pci config of {}, error = {}", pci_address_text(address),
                      error);
        return kAllOnes;
    }
    return static_cast<T>(answer);
}

template <class T>
int __pci_config_write(const std::shared_ptr<ZelkoHandle>& handle, uint64_t address,
                       uint32_t offset, T value) {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                  std::is_same_v<T, uint32_t>);
    HANDLE raw = raw_handle(handle);
    if (raw == nullptr) {
        spdlog::warn("{}: Failed to get zelko handle", "__pci_config_write");
        return kErrNotFound;
    }
    const PciConfigAccess access{address, offset, value, sizeof(T)};
    int32_t error = 0;
    if (!send_service_request(raw, IOCTL_PCI_CONFIG_WRITE, &access, sizeof(access), nullptr, 0,
                              &error)) {
        spdlog::warn("Failed to write pci config.");
        return kErrIo;
    }
    return 0;
}

template uint8_t __pci_config_read<uint8_t>(const std::shared_ptr<ZelkoHandle>&, uint64_t,
                                            uint32_t);
template uint16_t __pci_config_read<uint16_t>(const std::shared_ptr<ZelkoHandle>&, uint64_t,
                                              uint32_t);
template uint32_t __pci_config_read<uint32_t>(const std::shared_ptr<ZelkoHandle>&, uint64_t,
                                              uint32_t);
template int __pci_config_write<uint8_t>(const std::shared_ptr<ZelkoHandle>&, uint64_t, uint32_t,
                                         uint8_t);
template int __pci_config_write<uint16_t>(const std::shared_ptr<ZelkoHandle>&, uint64_t, uint32_t,
                                          uint16_t);
template int __pci_config_write<uint32_t>(const std::shared_ptr<ZelkoHandle>&, uint64_t, uint32_t,
                                          uint32_t);

uint8_t PciDevice::read8(uint32_t offset) const {
    return __pci_config_read<uint8_t>(handle, address, offset);
}
uint16_t PciDevice::read16(uint32_t offset) const {
    return __pci_config_read<uint16_t>(handle, address, offset);
}
uint32_t PciDevice::read32(uint32_t offset) const {
    return __pci_config_read<uint32_t>(handle, address, offset);
}
int PciDevice::write8(uint32_t offset, uint8_t value) const {
    return __pci_config_write<uint8_t>(handle, address, offset, value);
}
int PciDevice::write16(uint32_t offset, uint16_t value) const {
    return __pci_config_write<uint16_t>(handle, address, offset, value);
}
int PciDevice::write32(uint32_t offset, uint32_t value) const {
    return __pci_config_write<uint32_t>(handle, address, offset, value);
}

int PciDevice::find_capability(int id) const {
    constexpr uint16_t kCapabilityList = 0x10;
    if ((read16(0x06) & kCapabilityList) == 0) {
        return -1;
    }
    // A list that loops back on itself ends at the second visit.
    std::vector<uint8_t> visits(256, 0);
    uint32_t pointer = read8(0x34) & 0xFC;
    while (pointer != 0) {
        const uint8_t cap_id = read8(pointer);
        const uint32_t next = read8(pointer + 1) & 0xFC;
        if (visits[pointer]++ != 0 || cap_id == 0xFF) {
            return -1;
        }
        if (cap_id == id) {
            return static_cast<int>(pointer);
        }
        pointer = next;
    }
    return -1;
}

int PciDevice::find_ext_capability(int id) const {
    constexpr int kExpressCapability = 0x10;
    if (find_capability(kExpressCapability) < 0) {
        return -1;
    }
    std::vector<uint8_t> visits(4096, 0);
    uint32_t offset = 0x100;
    while (offset != 0) {
        const uint32_t header = read32(offset);
        if (header == 0 || header == 0xFFFFFFFF || visits[offset]++ != 0) {
            return -1;
        }
        if (static_cast<int>(header & 0xFFFF) == id) {
            return static_cast<int>(offset);
        }
        offset = (header >> 20) & 0xFFC;
    }
    return -1;
}

int get_cpu_sku(const std::shared_ptr<ZelkoHandle>& handle, std::string& sku) {
    const PciDevice die{(uint64_t{0} << 24) | (0xFFull << 16) | (0x1Eull << 8) | 3, handle};
    switch (die.read8(0x94)) {
        case 192:
            sku = "xcc";
            break;
        case 64:
            sku = "mcc";
            break;
        default:
            sku = "none";
            break;
    }
    return 0;
}
