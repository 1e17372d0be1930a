// Device mappings, register and port accesses, and the firmware-table query,
// over the simulated machine's ECAM windows, port space and MCFG table.
#include <gtest/gtest.h>

#include <aux_klib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sim/common/faults.h"
#include "sim/host/ecam.h"
#include "sim/host/firmware_tables.h"
#include "sim/host/io_ports.h"
#include "sim/host/pci.h"
#include "sim/kernel/kernel.h"

namespace {

using sim::host::pci_address;

// Gives each test a machine with no PCI functions, no recorded port writes, no injected faults and
// the default firmware tables, so that a test sees only what it sets up itself.
class HalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::kernel::reset();
        sim::host::reset_firmware_tables();
        sim::host::clear_pci_functions();
        sim::host::clear_port_writes();
    }
    // Resets the kernel again so that a mapping left by a test that stopped at a failed assertion
    // does not reach the next one.
    void TearDown() override { sim::kernel::reset(); }

    // Wraps a plain number as the by-value union that MmMapIoSpace takes.
    static PHYSICAL_ADDRESS At(ULONG64 address) {
        PHYSICAL_ADDRESS p;
        p.QuadPart = static_cast<LONGLONG>(address);
        return p;
    }
};

// Follows the same bytes from both sides: register accesses through the mapping, and direct reads
// and writes of the simulated function.
TEST_F(HalTest, RegistersOfAMappedWindowReachConfigurationSpace) {
    auto f = std::make_shared<sim::host::PciFunction>(pci_address(0, 3, 4, 5), 0x8086, 0x1234);
    f->write32(0x40, 0xAABBCCDD);
    sim::host::add_pci_function(f);
    const ULONG64 base = sim::host::default_ecam_base(0);
    const SIZE_T length = 256u << 20;
    auto* window = static_cast<volatile UCHAR*>(MmMapIoSpace(At(base), length, MmNonCached));
    ASSERT_NE(window, nullptr);
    // ECAM gives each bus 1 MiB, each device 32 KiB and each function 4 KiB. Bus 3, device 4,
    // function 5 is thus at 0x300000 + 0x20000 + 0x5000 = 0x325000.
    volatile UCHAR* page = window + ((3u << 20) | (4u << 15) | (5u << 12));
    // The device ID is the upper half of the first dword and the vendor ID the lower half.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(page)), 0x12348086u);
    // The dword is little-endian: 0xAABBCCDD lies as DD CC BB AA from 0x40, so 0x41 holds CC and
    // the word at 0x42 is AABB.
    EXPECT_EQ(READ_REGISTER_UCHAR(page + 0x41), 0xCC);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(page + 0x42)), 0xAABB);
    // The two narrow writes leave 22 11 BB 99 from 0x40; byte 0x42 was not written and keeps its
    // BB.
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(page + 0x40), 0x1122);
    WRITE_REGISTER_UCHAR(page + 0x43, 0x99);
    EXPECT_EQ(f->read32(0x40), 0x99BB1122u);
    // Unaligned accesses reach the device byte by byte.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(page + 0x41)), 0x0099BB11u);
    // This write crosses a dword boundary: 66 lands at 0x43 and 77 at 0x44.
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(page + 0x43), 0x7766);
    EXPECT_EQ(f->read32(0x40), 0x66BB1122u);
    EXPECT_EQ(f->read8(0x44), 0x77);
    // An absent function reads all ones and drops writes.
    volatile UCHAR* absent = window + (7u << 20);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(absent)), 0xFFFFFFFFu);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(absent)), 0xFFFF);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(absent), 0);
    // The dropped write must not have brought a function into being either.
    EXPECT_FALSE(sim::host::find_pci_function(pci_address(0, 7, 0, 0)));

    const auto mappings = sim::kernel::io_space_mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physical, base);
    EXPECT_EQ(mappings[0].length, length);
    MmUnmapIoSpace(const_cast<UCHAR*>(window), length);
    EXPECT_TRUE(sim::kernel::io_space_mappings().empty());
}

TEST_F(HalTest, OnlyDeviceRangesMap) {
    // The entry covers segment 2, buses 0x10 to 0x1F, but its base is where bus 0 would lie. The
    // first address that maps is therefore 0x180000000 + 0x1000000 = 0x181000000, and 16 MiB from
    // there ends with bus 0x1F.
    sim::host::set_mcfg_entries({{0x180000000ULL, 2, 0x10, 0x1F}});
    struct Case {
        const char* name;
        ULONG64 physical;
        SIZE_T length;
        bool maps;
    } cases[] = {
        {"the window", 0x180000000ULL + (0x10ULL << 20), 16u << 20, true},
        {"one bus of it", 0x180000000ULL + (0x15ULL << 20), 1u << 20, true},
        {"past its last bus", 0x180000000ULL + (0x10ULL << 20), 17u << 20, false},
        {"from the entry's base", 0x180000000ULL, 256u << 20, false},
        {"nothing there", 0xE0000000ULL, 4096, false},
        {"no length", 0x180000000ULL + (0x10ULL << 20), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PVOID view = MmMapIoSpace(At(c.physical), c.length, MmNonCached);
        EXPECT_EQ(view != nullptr, c.maps);
        if (view != nullptr) {
            MmUnmapIoSpace(view, c.length);
        }
    }
    // The range begins inside the window that mapped above, so the null can only come from the
    // injected fault.
    sim::Faults::fail_call("MmMapIoSpace", 1, 1);
    EXPECT_EQ(MmMapIoSpace(At(0x180000000ULL + (0x10ULL << 20)), 4096, MmNonCached), nullptr);
}

TEST_F(HalTest, AccessesOutsideEveryMappingBugCheck) {
    const SIZE_T length = 1u << 20;
    auto* window = static_cast<volatile UCHAR*>(
        MmMapIoSpace(At(sim::host::default_ecam_base(0)), length, MmNonCached));
    ASSERT_NE(window, nullptr);
    // A four-byte read two bytes before the end starts inside the mapping and runs two bytes past
    // it; the whole access has to fit.
    EXPECT_THROW(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(window + length - 2)),
                 sim::kernel::BugCheck);
    EXPECT_THROW(READ_REGISTER_UCHAR(window + length), sim::kernel::BugCheck);
    // Ordinary memory is refused too: the register routines accept only addresses inside a
    // mapping.
    UCHAR plain = 0;
    EXPECT_THROW(WRITE_REGISTER_UCHAR(&plain, 1), sim::kernel::BugCheck);
    // An unmap must give the length that was mapped. The refused call leaves the mapping whole, so
    // the full-length unmap below still succeeds.
    EXPECT_THROW(MmUnmapIoSpace(const_cast<UCHAR*>(window), length / 2), sim::kernel::BugCheck);
    EXPECT_THROW(MmUnmapIoSpace(&plain, 1), sim::kernel::BugCheck);
    MmUnmapIoSpace(const_cast<UCHAR*>(window), length);
    EXPECT_THROW(READ_REGISTER_UCHAR(window), sim::kernel::BugCheck);
}

using HalDeathTest = HalTest;

// Same fixture under a second suite name; GoogleTest runs suites whose names end in DeathTest
// before the others.
TEST_F(HalDeathTest, AWindowIsAddressSpaceWithoutAccess) {
    // 64 windows of 256 MiB each reserve 16 GiB of address space and no
    // memory; a plain dereference of any of them faults.
    std::vector<PVOID> views;
    std::vector<sim::host::McfgEntry> entries;
    for (uint16_t s = 0; s < 64; ++s) {
        // The bases are 0x10000000 (256 MiB) apart, exactly one window's length, so the windows
        // touch without overlapping: segment 1 starts at 0xC10000000.
        entries.push_back({0xC00000000ULL + s * 0x10000000ULL, s, 0, 255});
    }
    sim::host::set_mcfg_entries(entries);
    for (const auto& e : entries) {
        views.push_back(MmMapIoSpace(At(e.base), 256u << 20, MmNonCached));
        ASSERT_NE(views.back(), nullptr);
    }
    EXPECT_EQ(sim::kernel::io_space_mappings().size(), 64u);
    auto* first = static_cast<volatile UCHAR*>(views.front());
    // The read happens in a child process, so the parent's views survive and can be unmapped
    // below.
    EXPECT_DEATH({ (void)*first; }, "");
    for (PVOID view : views) {
        MmUnmapIoSpace(view, 256u << 20);
    }
}

// These routines take a port number in the form of a pointer; the address is never dereferenced as
// memory.
TEST_F(HalTest, PortsAnswerAllOnesAndRecordWrites) {
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x80)), 0xFF);
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(0xCFC)), 0xFFFF);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(0xCFC)), 0xFFFFFFFFu);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x80), 0x12);
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(0x2E), 0x3456);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(0xCF8), 0x80000000);
    // Each record holds the port, the width in bytes and the value, in the order written. The
    // reads above leave no record.
    const std::vector<sim::host::PortWrite> expected = {
        {0x80, 1, 0x12}, {0x2E, 2, 0x3456}, {0xCF8, 4, 0x80000000}};
    EXPECT_EQ(sim::host::port_writes(), expected);
    // Port numbers are 16 bits wide, so 0x10000 is the first one out of range.
    EXPECT_THROW(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x10000)), sim::kernel::BugCheck);
}

TEST_F(HalTest, FirmwareTableQuery) {
    ULONG length = 0;
    UCHAR small[8];
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(sim::host::kAcpiProvider, sim::host::kMcfgTable,
                                            nullptr, 0, &length),
              STATUS_UNSUCCESSFUL);  // before initialisation
    ASSERT_EQ(AuxKlibInitialize(), STATUS_SUCCESS);
    // Built from the entry that the reset in SetUp is expected to leave in place, as the yardstick
    // for both the length and the contents.
    const auto table = sim::host::build_mcfg({{sim::host::default_ecam_base(0), 0, 0, 255}});
    struct Case {
        const char* name;
        PVOID buffer;
        ULONG size;
        NTSTATUS status;
    } cases[] = {
        {"size query", nullptr, 0, STATUS_BUFFER_TOO_SMALL},
        {"short buffer", small, sizeof small, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the length checked below was reported by this call, not
        // left over from the previous one.
        length = 0;
        EXPECT_EQ(AuxKlibGetSystemFirmwareTable(sim::host::kAcpiProvider, sim::host::kMcfgTable,
                                                c.buffer, c.size, &length),
                  c.status);
        EXPECT_EQ(length, table.size());
    }
    // Sized by the last failed query, the usual two-step use: ask for the length, then fetch.
    std::vector<UCHAR> bytes(length);
    ASSERT_EQ(AuxKlibGetSystemFirmwareTable(sim::host::kAcpiProvider, sim::host::kMcfgTable,
                                            bytes.data(), length, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, table);
    // A table that does not exist is reported as such even to a size query, rather than as a short
    // buffer.
    EXPECT_EQ(
        AuxKlibGetSystemFirmwareTable(sim::host::kAcpiProvider,
                                      sim::host::firmware_signature("FACP"), nullptr, 0, &length),
        STATUS_NOT_FOUND);
    // An empty optional removes the table, so a signature that was found a moment ago no longer
    // is.
    sim::host::set_firmware_table(sim::host::kAcpiProvider, sim::host::kMcfgTable, std::nullopt);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(sim::host::kAcpiProvider, sim::host::kMcfgTable,
                                            nullptr, 0, &length),
              STATUS_NOT_FOUND);
    // The fault takes effect although the library has already been initialised once in this test.
    sim::Faults::fail_call("AuxKlibInitialize", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AuxKlibInitialize(), STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
