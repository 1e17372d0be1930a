#pragma once
// The machine's enhanced configuration (ECAM) windows: device ranges of the
// simulated physical address space through which PCI configuration space is
// reached with register reads and writes. Every entry of the MCFG table in
// force (sim/host/firmware_tables.h) with a base other than 0 is one window,
// covering the buses it lists:
//
//   base + (bus << 20 | device << 15 | function << 12) + offset
//
// reaches register `offset` of that PciFunction of the entry's segment. An
// absent function reads all ones and drops writes. The windows hold no memory
// of their own: every access goes to the function's configuration space.
#include <cstdint>
#include <vector>

namespace sim::host {

inline constexpr uint64_t kEcamBusSize = 1ULL << 20;

struct EcamWindow {
    uint64_t base;    // physical address of the first bus the window covers
    uint64_t length;  // (buses) << 20
    uint16_t segment;
    uint8_t start_bus;
};
std::vector<EcamWindow> ecam_windows();

// Whether [physical, physical + length) lies inside one window.
bool ecam_covers(uint64_t physical, uint64_t length);
// A register access of 1, 2 or 4 bytes; false when no window covers it.
bool ecam_read(uint64_t physical, uint32_t width, uint32_t* value);
bool ecam_write(uint64_t physical, uint32_t width, uint32_t value);

}  // namespace sim::host
