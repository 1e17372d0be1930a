/*
 * Turns accesses to physical address ranges into configuration reads and writes of PCI functions.
 * ecam_windows derives the wanted ranges from the parsed MCFG entries, and sync_ecam_windows
 * compares them with the registered list and changes only what differs. Each range is served by an
 * EcamDevice that splits an offset into bus, device, function and register.
 */
#include "sim/host/ecam.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/common/phys_memory.h"
#include "sim/host/firmware_tables.h"
#include "sim/host/pci.h"

namespace sim::host {
namespace {

// One window's register side: configuration space of the functions of its
// buses.
class EcamDevice : public sim::phys::Device {
  public:
    explicit EcamDevice(const EcamWindow& window) : window_(window) {}

    uint64_t read(uint64_t offset, unsigned width) override {
        // Split into two 4-byte reads, low half first; they re-enter read with width 4, so the
        // recursion ends there.
        if (width == 8) {
            return read32(offset) | static_cast<uint64_t>(read32(offset + 4)) << 32;
        }
        const auto function = find_pci_function(address_of(offset));
        uint32_t value = 0;
        if (!function || !function->read(offset & 0xFFF, width, &value)) {
            // Width 1 gives 0xFF and width 2 gives 0xFFFF; width 4 needs its own branch because
            // shifting a 32-bit value by 32 is undefined.
            return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
        }
        return value;
    }

    void write(uint64_t offset, unsigned width, uint64_t value) override {
        if (width == 8) {
            write(offset, 4, value & 0xFFFFFFFF);
            write(offset + 4, 4, value >> 32);
            return;
        }
        if (const auto function = find_pci_function(address_of(offset))) {
            function->bus_write(offset & 0xFFF, width, static_cast<uint32_t>(value));
        }
    }

  private:
    uint32_t read32(uint64_t offset) { return static_cast<uint32_t>(read(offset, 4)); }
    uint64_t address_of(uint64_t offset) const {
        // Offsets count from the window's first bus: with start_bus 0x20, offset 0x10B004 is bus
        // 0x21, device 1, function 3, register 4.
        const uint32_t bus = window_.start_bus + static_cast<uint32_t>(offset >> 20);
        return pci_address(window_.segment, bus, static_cast<uint32_t>(offset >> 15) & 0x1F,
                           static_cast<uint32_t>(offset >> 12) & 0x7);
    }

    const EcamWindow window_;
};

struct Registered {
    EcamWindow window;
    sim::phys::Registration registration;
};

std::mutex g_mutex;
// Never destroyed: the registrations must not outlive the address space at
// the program's exit.
std::vector<Registered>& registered() {
    static auto* list = new std::vector<Registered>();
    return *list;
}

}  // namespace

std::vector<EcamWindow> ecam_windows() {
    std::vector<EcamWindow> windows;
    for (const McfgEntry& e : mcfg_entries()) {
        if (e.base == 0 || e.end_bus < e.start_bus) {
            continue;
        }
        const uint64_t buses = uint64_t(e.end_bus) - e.start_bus + 1;
        // The entry's base is where bus 0 would sit, so base 0xE0000000 with buses 0x10 to 0x1F
        // gives a 16 MiB window at 0xE1000000.
        windows.push_back(
            {e.base + (uint64_t(e.start_bus) << 20), buses << 20, e.segment, e.start_bus});
    }
    return windows;
}

void sync_ecam_windows() {
    const std::vector<EcamWindow> wanted = ecam_windows();
    std::lock_guard lock(g_mutex);
    auto& list = registered();
    // Release before adding: an entry that kept its base but changed its length would otherwise
    // overlap its own old range.
    std::erase_if(list, [&](Registered& r) {
        return std::find(wanted.begin(), wanted.end(), r.window) == wanted.end();
    });
    for (const EcamWindow& w : wanted) {
        // The list includes windows added earlier in this loop, so a duplicate entry is registered
        // once.
        const bool present = std::any_of(list.begin(), list.end(),
                                         [&](const Registered& r) { return r.window == w; });
        if (present) {
            continue;
        }
        try {
            list.push_back(
                {w, sim::phys::add_device(w.base, w.length, std::make_shared<EcamDevice>(w),
                                          fmt::format("ECAM window of segment {} from bus {}",
                                                      w.segment, w.start_bus))});
        } catch (const std::logic_error&) {
            // Overlaps a range already there: the firmware described a window
            // the machine cannot place.
        }
    }
}

}  // namespace sim::host
