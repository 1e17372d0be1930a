#pragma once
// The machine's enhanced configuration (ECAM) windows: device ranges of the
// one simulated physical address space (sim/common/phys_memory.h) through
// which PCI configuration space is reached with register reads and writes.
// Every entry of the MCFG table in force (sim/host/firmware_tables.h) with a
// base other than 0 is one window, covering the buses it lists:
//
//   base + (bus << 20 | device << 15 | function << 12) + offset
//
// reaches register `offset` of that PciFunction of the entry's segment. An
// absent function reads all ones and drops writes. The windows hold no memory
// of their own: every access goes to the function's configuration space.
//
// The ranges follow the table: whenever the table or the set of segments in
// use changes, windows that went are released and new ones registered
// (sync_ecam_windows, called by the firmware-table and PCI-function
// registries). An entry that would overlap a range already registered is left
// without a window. State: the registrations, under one mutex.
#include <cstdint>
#include <vector>

namespace sim::host {

struct EcamWindow {
    uint64_t base;    // physical address of the first bus the window covers
    uint64_t length;  // (buses) << 20
    uint16_t segment;
    uint8_t start_bus;
    bool operator==(const EcamWindow&) const = default;
};
// The windows the MCFG table in force describes.
std::vector<EcamWindow> ecam_windows();
// Brings the registered device ranges in line with ecam_windows().
void sync_ecam_windows();

}  // namespace sim::host
