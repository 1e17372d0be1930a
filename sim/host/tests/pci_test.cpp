#include <gtest/gtest.h>

#include "sim/host/pci.h"

namespace {

using sim::host::PciFunction;

TEST(SimPci, CapabilityBuildersLinkBothLists) {
    PciFunction f(sim::host::pci_address(0, 3, 0, 0), 0x1234, 0x5678);
    EXPECT_EQ(f.read16(0x06) & sim::host::kPciStatusCapabilityList, 0);
    const uint8_t pm = f.add_capability(0x01, 8);
    const uint8_t express = f.add_capability(0x10, 0x3C);
    EXPECT_EQ(f.read16(0x06) & sim::host::kPciStatusCapabilityList, 0x10);
    EXPECT_EQ(f.read8(0x34), pm);
    EXPECT_EQ(f.read8(pm), 0x01);
    EXPECT_EQ(f.read8(pm + 1), express);
    EXPECT_EQ(f.read8(express + 1), 0);
    EXPECT_EQ(express % 4, 0);

    const uint16_t aer = f.add_ext_capability(0x0001, 1, 0x48);
    const uint16_t dsn = f.add_ext_capability(0x0003, 1, 0x0C);
    EXPECT_EQ(aer, 0x100);
    EXPECT_EQ(f.read32(aer) & 0xFFFF, 0x0001u);
    EXPECT_EQ((f.read32(aer) >> 16) & 0xF, 1u);
    EXPECT_EQ(f.read32(aer) >> 20, dsn);
    EXPECT_EQ(f.read32(dsn) >> 20, 0u);
    EXPECT_THROW(f.add_capability(0x05, 0xF0), std::invalid_argument);
}

TEST(SimPci, WidthsAndBounds) {
    PciFunction f(0, 0x8086, 0x1111);
    uint32_t v = 0;
    ASSERT_TRUE(f.read(0, 4, &v));
    EXPECT_EQ(v, 0x11118086u);
    EXPECT_FALSE(f.read(0, 3, &v));
    EXPECT_FALSE(f.read(4094, 4, &v));
    EXPECT_TRUE(f.write(4092, 4, 0xAABBCCDD));
    EXPECT_EQ(f.read8(4095), 0xAA);
    EXPECT_EQ(f.read16(4096), 0xFFFF);  // outside: all ones

    sim::host::add_pci_function(
        std::make_shared<PciFunction>(sim::host::pci_address(1, 2, 3, 4), 1, 2));
    ASSERT_TRUE(sim::host::find_pci_function(0x1020304));
    EXPECT_FALSE(sim::host::find_pci_function(0x1020305));
    sim::host::clear_pci_functions();
    EXPECT_FALSE(sim::host::find_pci_function(0x1020304));
}

}  // namespace
