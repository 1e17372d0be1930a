// The machine's MCFG table, ECAM windows and I/O port space.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "sim/common/phys_memory.h"
#include "sim/host/ecam.h"
#include "sim/host/firmware_tables.h"
#include "sim/host/io_ports.h"
#include "sim/host/machine.h"
#include "sim/host/pci.h"

namespace {

using namespace sim::host;

// The firmware tables, PCI functions and recorded port writes outlive a single test, so they are
// reset before each one. Tables and functions are reset afterwards as well, so that tests outside
// this fixture do not inherit them.
class FirmwareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_firmware_tables();
        clear_pci_functions();
        clear_port_writes();
    }
    void TearDown() override {
        reset_firmware_tables();
        clear_pci_functions();
    }
};

TEST_F(FirmwareTest, TheTableLaysOutItsHeaderAndEntries) {
    const auto bytes = build_mcfg({{0xE0000000, 0, 0, 255}, {0x180000000ULL, 3, 0x10, 0x3F}});
    // An MCFG is a 36-byte ACPI header, 8 reserved bytes and 16 bytes for each entry: 44 + 2 * 16
    // = 76, which the length field at offset 4 must repeat.
    ASSERT_EQ(bytes.size(), 44u + 32u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MCFG");
    uint32_t length;
    std::memcpy(&length, bytes.data() + 4, 4);
    EXPECT_EQ(length, 76u);
    EXPECT_EQ(bytes[8], 1);
    // The ACPI checksum byte is chosen so that all bytes of the table add up to 0 modulo 256.
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
    uint64_t base;
    uint16_t segment;
    // The second entry starts at 44 + 16 = 60: an 8-byte base, then the segment at 68, the start
    // bus at 70 and the end bus at 71.
    std::memcpy(&base, bytes.data() + 60, 8);
    std::memcpy(&segment, bytes.data() + 68, 2);
    EXPECT_EQ(base, 0x180000000ULL);
    EXPECT_EQ(segment, 3);
    EXPECT_EQ(bytes[70], 0x10);
    EXPECT_EQ(bytes[71], 0x3F);
}

TEST_F(FirmwareTest, ByDefaultEverySegmentInUseHasAWindow) {
    // Segment 0 has a window even before any function is added.
    EXPECT_EQ(mcfg_entries(), (std::vector<McfgEntry>{{default_ecam_base(0), 0, 0, 255}}));
    add_pci_function(std::make_shared<PciFunction>(pci_address(2, 1, 0, 0), 1, 2));
    // Segment 0x10000 does not fit the 16-bit segment field of an MCFG entry, so this function
    // adds no window, while segment 2 above does.
    add_pci_function(std::make_shared<PciFunction>(pci_address(0x10000, 1, 0, 0), 1, 2));
    EXPECT_EQ(mcfg_entries(), (std::vector<McfgEntry>{{default_ecam_base(0), 0, 0, 255},
                                                      {default_ecam_base(2), 2, 0, 255}}));
}

TEST_F(FirmwareTest, BrokenTablesHaveNoEntries) {
    auto claims_more = build_mcfg({{0xE0000000, 0, 0, 255}});
    // The length now says 60 + 16 = 76 while 59 bytes remain. The other broken table, 43 bytes, is
    // one short of the fixed part.
    claims_more[4] += 16;
    claims_more.pop_back();
    for (const auto& table : {std::vector<uint8_t>(43, 0), claims_more}) {
        set_firmware_table(kAcpiProvider, kMcfgTable, table);
        EXPECT_TRUE(mcfg_entries().empty());
        EXPECT_TRUE(ecam_windows().empty());
    }
    // An empty optional takes the table away altogether; the reset below brings the default one
    // back.
    set_firmware_table(kAcpiProvider, kMcfgTable, std::nullopt);
    EXPECT_FALSE(firmware_table(kAcpiProvider, kMcfgTable));
    reset_firmware_tables();
    EXPECT_TRUE(firmware_table(kAcpiProvider, kMcfgTable));
}

TEST_F(FirmwareTest, EcamWindowsDecodeBusDeviceFunctionAndOffset) {
    set_mcfg_entries({{0, 0, 0, 255}, {0x180000000ULL, 1, 0x20, 0x2F}});
    const auto windows = ecam_windows();
    ASSERT_EQ(windows.size(), 1u);  // base 0 is no window
    // An entry's base belongs to bus 0 even when its buses start later, so the window begins 0x20
    // MiB above it, at 0x182000000. Buses 0x20 to 0x2F are 16 buses of 1 MiB each.
    EXPECT_EQ(windows[0].base, 0x180000000ULL + (0x20ULL << 20));
    EXPECT_EQ(windows[0].length, 16ULL << 20);
    auto f = std::make_shared<PciFunction>(pci_address(1, 0x22, 0x1F, 7), 0x1234, 0x5678);
    add_pci_function(f);
    // Bus 0x22, device 0x1F and function 7 give offset 0x22FF000, so register 8 lies at
    // 0x1822FF008.
    const uint64_t reg = 0x180000000ULL + ((0x22ULL << 20) | (0x1FULL << 15) | (7ULL << 12)) + 8;
    ASSERT_TRUE(sim::phys::write(reg, 4, 0xCAFEF00D));
    EXPECT_EQ(f->read32(8), 0xCAFEF00Du);
    // Offset 0 holds the vendor id in the low word and the device id in the high word.
    EXPECT_EQ(sim::phys::read(reg - 8, 2), 0x1234u);
    EXPECT_EQ(sim::phys::read(reg - 8, 8), 0x56781234ULL);
    // An absent function reads all ones and drops writes.
    const uint64_t absent = 0x180000000ULL + (0x23ULL << 20);
    EXPECT_EQ(sim::phys::read(absent, 4), 0xFFFFFFFFu);
    EXPECT_EQ(sim::phys::read(absent, 1), 0xFFu);
    EXPECT_TRUE(sim::phys::write(absent, 4, 0));
    EXPECT_FALSE(find_pci_function(pci_address(1, 0x23, 0, 0)));
    EXPECT_TRUE(sim::phys::take_errors().empty());
    // Outside the window's buses there is no device range.
    EXPECT_FALSE(sim::phys::read(0x180000000ULL, 4));                    // below bus 0x20
    EXPECT_FALSE(sim::phys::read(0x180000000ULL + (0x30ULL << 20), 4));  // past bus 0x2F
    // The error list was empty just before, so these two come from the reads on either side of the
    // window.
    EXPECT_EQ(sim::phys::take_errors().size(), 2u);

    // The ranges follow the table.
    set_mcfg_entries({{0x180000000ULL, 1, 0x20, 0x21}});
    // Setting the entries is enough to move the device ranges: the base stays the same, but buses
    // 0x20 and 0x21 now cover 2 MiB.
    bool found = false;
    for (const auto& range : sim::phys::ranges()) {
        if (range.device && range.base == windows[0].base) {
            EXPECT_EQ(range.length, 2ULL << 20);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    reset_firmware_tables();
    for (const auto& range : sim::phys::ranges()) {
        EXPECT_NE(range.base, windows[0].base);
    }
}

TEST_F(FirmwareTest, PortsReadAllOnesAndRecordWrites) {
    EXPECT_EQ(port_read(0x80, 1), 0xFFu);
    EXPECT_EQ(port_read(0x80, 2), 0xFFFFu);
    EXPECT_EQ(port_read(0x80, 4), 0xFFFFFFFFu);
    port_write(0x80, 1, 0x55);
    EXPECT_EQ(port_writes(), (std::vector<PortWrite>{{0x80, 1, 0x55}}));
    clear_port_writes();
    EXPECT_TRUE(port_writes().empty());
}

TEST_F(FirmwareTest, AMachineDescriptionGivesItsOwnTableOrNone) {
    auto m = parse_machine_description(
        "mcfg: [{base: 0xE0000000}, {base: 0x180000000, segment: 1, start_bus: 0x10, "
        "end_bus: 0x1f}]",
        "m.yaml");
    ASSERT_TRUE(m.mcfg);
    // The first entry names just its base, so it gets segment 0 and buses 0 to 255.
    EXPECT_EQ(*m.mcfg,
              (std::vector<McfgEntry>{{0xE0000000, 0, 0, 255}, {0x180000000ULL, 1, 0x10, 0x1F}}));
    // `false` means no table at all, whereas an empty list is a table without entries.
    EXPECT_FALSE(parse_machine_description("mcfg: false", "m.yaml").has_mcfg);
    EXPECT_TRUE(parse_machine_description("mcfg: []", "m.yaml").mcfg->empty());
    // A base is required, and an unknown key such as `bus` is refused rather than ignored.
    EXPECT_THROW(parse_machine_description("mcfg: [{segment: 1}]", "m.yaml"),
                 MachineDescriptionError);
    EXPECT_THROW(parse_machine_description("mcfg: [{base: 1, bus: 2}]", "m.yaml"),
                 MachineDescriptionError);
}

}  // namespace
