/*
 * Holds table overrides and supplies a generated MCFG table where none is set. Both the table
 * query and mcfg_entries go through table_in_force, so the ECAM windows are parsed from the same
 * bytes a reader gets. Changes are stored under g_tables_mutex, and the windows are synced after
 * it is released.
 */
#include "sim/host/firmware_tables.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "sim/host/ecam.h"
#include "sim/host/pci.h"

namespace sim::host {
namespace {

std::mutex g_tables_mutex;
// A missing key means the default applies; a key holding nullopt means the table is absent.
std::map<std::pair<uint32_t, uint32_t>, std::optional<std::vector<uint8_t>>>& overrides() {
    static std::map<std::pair<uint32_t, uint32_t>, std::optional<std::vector<uint8_t>>> table;
    return table;
}

// Copies in host byte order; memcpy is needed because the first entry's 8-byte base lies at offset
// 44, which is not 8-aligned. The caller must have sized the buffer.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

std::vector<McfgEntry> default_entries() {
    // The set removes duplicates and sorts, so functions on segments 1, 1 and 0 give two entries,
    // segment 0 first.
    std::set<uint32_t> segments = {0};
    // Segments without a default place get no window unless a description
    // gives one.
    for (uint64_t address : pci_function_addresses()) {
        if ((address >> 24) <= kMaxDefaultEcamSegment) {
            segments.insert(static_cast<uint32_t>(address >> 24));
        }
    }
    std::vector<McfgEntry> entries;
    for (uint32_t segment : segments) {
        entries.push_back({default_ecam_base(segment), static_cast<uint16_t>(segment), 0, 255});
    }
    return entries;
}

}  // namespace

uint64_t default_ecam_base(uint32_t segment) {
    // Fixed places below the space that the address-space allocator hands
    // out: segment 0 under 4 GiB, 1 to 16 from 4 GiB, 17 to 80 from 48 GiB.
    if (segment == 0) {
        return 0xE0000000ULL;
    }
    if (segment <= 16) {
        // Each segment takes 256 MiB, 1 MiB for each of 256 buses: segment 2 lands at 0x110000000.
        return 0x100000000ULL + uint64_t(segment - 1) * 0x10000000ULL;
    }
    if (segment <= kMaxDefaultEcamSegment) {
        return 0xC00000000ULL + uint64_t(segment - 17) * 0x10000000ULL;
    }
    // ecam_windows skips entries with base 0, so this value means no window.
    return 0;
}

std::vector<uint8_t> build_mcfg(const std::vector<McfgEntry>& entries) {
    std::vector<uint8_t> bytes(kMcfgHeaderSize + kMcfgEntrySize * entries.size(), 0);
    std::memcpy(bytes.data(), "MCFG", 4);
    put<uint32_t>(bytes, 4, static_cast<uint32_t>(bytes.size()));
    bytes[8] = 1;  // revision
    std::memcpy(bytes.data() + 10, "ZELKO ", 6);
    std::memcpy(bytes.data() + 16, "SIMMCFG ", 8);
    put<uint32_t>(bytes, 24, 1);
    std::memcpy(bytes.data() + 28, "ZSIM", 4);
    put<uint32_t>(bytes, 32, 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = kMcfgHeaderSize + kMcfgEntrySize * i;
        put<uint64_t>(bytes, at, entries[i].base);
        put<uint16_t>(bytes, at + 8, entries[i].segment);
        bytes[at + 10] = entries[i].start_bus;
        bytes[at + 11] = entries[i].end_bus;
    }
    // Byte 9 is still 0 while summing. A sum of 0x37 stores 0xC9, and a sum of 0 wraps to 0.
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    bytes[9] = static_cast<uint8_t>(0x100 - sum);  // the whole table sums to 0
    return bytes;
}

namespace {

std::optional<std::vector<uint8_t>> table_in_force(uint32_t provider, uint32_t table) {
    {
        // The lock ends with this block, so default_entries queries the PCI functions without
        // holding it.
        std::lock_guard lock(g_tables_mutex);
        auto it = overrides().find({provider, table});
        if (it != overrides().end()) {
            return it->second;
        }
    }
    if (provider == kAcpiProvider && table == kMcfgTable) {
        return build_mcfg(default_entries());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> firmware_table(uint32_t provider, uint32_t table) {
    // The firmware's windows are in place by the time anyone reads its table.
    if (provider == kAcpiProvider && table == kMcfgTable) {
        sync_ecam_windows();
    }
    return table_in_force(provider, table);
}

void set_firmware_table(uint32_t provider, uint32_t table,
                        std::optional<std::vector<uint8_t>> bytes) {
    {
        std::lock_guard lock(g_tables_mutex);
        overrides()[{provider, table}] = std::move(bytes);
    }
    // Must stay outside the locked block: the sync comes back through mcfg_entries to
    // table_in_force, which takes the same non-recursive mutex.
    sync_ecam_windows();
}

void set_mcfg_entries(const std::vector<McfgEntry>& entries) {
    set_firmware_table(kAcpiProvider, kMcfgTable, build_mcfg(entries));
}

void reset_firmware_tables() {
    {
        std::lock_guard lock(g_tables_mutex);
        overrides().clear();
    }
    sync_ecam_windows();
}

std::vector<McfgEntry> mcfg_entries() {
    const auto table = table_in_force(kAcpiProvider, kMcfgTable);
    std::vector<McfgEntry> entries;
    // An override may be any bytes, so the size is checked before the length field is read.
    if (!table || table->size() < kMcfgHeaderSize) {
        return entries;
    }
    uint32_t length = 0;
    std::memcpy(&length, table->data() + 4, 4);
    if (length < kMcfgHeaderSize || length > table->size()) {
        return entries;
    }
    // The table's own length sets the end, and a partial last entry is dropped: length 70 yields
    // the entry at 44 and stops at 60, since 76 exceeds 70.
    for (size_t at = kMcfgHeaderSize; at + kMcfgEntrySize <= length; at += kMcfgEntrySize) {
        McfgEntry e;
        std::memcpy(&e.base, table->data() + at, 8);
        std::memcpy(&e.segment, table->data() + at + 8, 2);
        e.start_bus = (*table)[at + 10];
        e.end_bus = (*table)[at + 11];
        entries.push_back(e);
    }
    return entries;
}

}  // namespace sim::host
