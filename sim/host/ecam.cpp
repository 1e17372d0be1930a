#include "sim/host/ecam.h"

#include <optional>

#include "sim/host/firmware_tables.h"
#include "sim/host/pci.h"

namespace sim::host {
namespace {

struct Register {
    uint64_t function;
    uint32_t offset;
};

std::optional<Register> decode(uint64_t physical, uint32_t width) {
    for (const EcamWindow& w : ecam_windows()) {
        if (physical < w.base || physical - w.base >= w.length ||
            w.length - (physical - w.base) < width) {
            continue;
        }
        const uint64_t at = physical - w.base;
        const uint32_t bus = w.start_bus + static_cast<uint32_t>(at >> 20);
        const uint32_t device = static_cast<uint32_t>(at >> 15) & 0x1F;
        const uint32_t function = static_cast<uint32_t>(at >> 12) & 0x7;
        return Register{pci_address(w.segment, bus, device, function),
                        static_cast<uint32_t>(at & 0xFFF)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<EcamWindow> ecam_windows() {
    std::vector<EcamWindow> windows;
    for (const McfgEntry& e : mcfg_entries()) {
        if (e.base == 0 || e.end_bus < e.start_bus) {
            continue;
        }
        const uint64_t buses = uint64_t(e.end_bus) - e.start_bus + 1;
        windows.push_back({e.base + (uint64_t(e.start_bus) << 20), buses << 20, e.segment,
                           e.start_bus});
    }
    return windows;
}

bool ecam_covers(uint64_t physical, uint64_t length) {
    for (const EcamWindow& w : ecam_windows()) {
        if (physical >= w.base && physical - w.base <= w.length &&
            length <= w.length - (physical - w.base)) {
            return true;
        }
    }
    return false;
}

bool ecam_read(uint64_t physical, uint32_t width, uint32_t* value) {
    const auto reg = decode(physical, width);
    if (!reg) {
        return false;
    }
    const auto function = find_pci_function(reg->function);
    if (!function || !function->read(reg->offset, width, value)) {
        *value = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    return true;
}

bool ecam_write(uint64_t physical, uint32_t width, uint32_t value) {
    const auto reg = decode(physical, width);
    if (!reg) {
        return false;
    }
    if (const auto function = find_pci_function(reg->function)) {
        function->write(reg->offset, width, value);
    }
    return true;
}

}  // namespace sim::host
