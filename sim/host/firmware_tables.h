#pragma once
// The machine's firmware tables, as the kernel's firmware-table query reads
// them, by provider and table signature (four characters each, the first
// character in the low byte: 'ACPI', 'MCFG').
//
// The MCFG table lists the enhanced configuration (ECAM) windows of the PCI
// segments. Unless a machine description or a test says otherwise, the
// machine has one entry per PCI segment in use (segment 0 always, and every
// segment that holds a function when the table is read), covering buses 0 to
// 255 at the segment's default base. A description or test may give its own
// entries, its own bytes (a short or broken table), or no table at all.
//
// State: one table of overrides, guarded by its own mutex; clear_machine and
// reset_firmware_tables drop every override. Every change brings the ECAM
// windows of the physical address space in line (sim/host/ecam.h).
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::host {

constexpr uint32_t firmware_signature(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
inline constexpr uint32_t kAcpiProvider = firmware_signature("ACPI");
inline constexpr uint32_t kMcfgTable = firmware_signature("MCFG");

// One ECAM window of the MCFG table: the configuration space of bus b of the
// segment starts at base + (b << 20).
struct McfgEntry {
    uint64_t base = 0;
    uint16_t segment = 0;
    uint8_t start_bus = 0;
    uint8_t end_bus = 255;
    bool operator==(const McfgEntry&) const = default;
};

inline constexpr uint32_t kMcfgHeaderSize = 44;
inline constexpr uint32_t kMcfgEntrySize = 16;

// The default ECAM base of a segment (0 for a segment beyond
// kMaxDefaultEcamSegment, which then has no default window).
inline constexpr uint32_t kMaxDefaultEcamSegment = 80;
uint64_t default_ecam_base(uint32_t segment);

// The table's bytes: a 36-byte description header ("MCFG", length, revision
// 1, checksum), 8 reserved bytes, then 16 bytes per entry.
std::vector<uint8_t> build_mcfg(const std::vector<McfgEntry>& entries);

// The table as the kernel reads it; none when the machine has no such table.
std::optional<std::vector<uint8_t>> firmware_table(uint32_t provider, uint32_t table);
// Overrides: the table's bytes, or no table at all (nullopt).
void set_firmware_table(uint32_t provider, uint32_t table,
                        std::optional<std::vector<uint8_t>> bytes);
// The MCFG table with these entries.
void set_mcfg_entries(const std::vector<McfgEntry>& entries);
void reset_firmware_tables();

// The ECAM windows in force: the entries of the MCFG table the kernel would
// read now (none when there is no table or it is too short to hold its own
// header and entries).
std::vector<McfgEntry> mcfg_entries();

}  // namespace sim::host
