// The service's PCI configuration wrappers and capability walks on the
// simulated machine, through the loaded virtual miniport's ECAM windows.
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_machine.h"
#include "sim/host/pci.h"
#include "sim/host/pci_slot.h"
#include "testing/log_capture.h"
#include "zelkoserver/platform/pci_device.h"

namespace zelko::e2e {
namespace {

using sim::host::pci_address;
using sim::host::PciFunction;
using zelko::testing::LogCapture;

// Fixture for tests that put their own PCI functions on the simulated host. The host's function
// list is shared state outside the fixture, reached through free functions, so it is emptied on
// both sides of each test.
class PciAccess : public ServiceMachineTest {
  protected:
    // The list is emptied before the base set-up, so the machine never starts with functions that
    // an earlier test left behind.
    void SetUp() override {
        sim::host::clear_pci_functions();
        ServiceMachineTest::SetUp();
    }
    // The reverse order of the set-up: the machine goes down first, and only then do the functions
    // it could still reach disappear.
    void TearDown() override {
        ServiceMachineTest::TearDown();
        sim::host::clear_pci_functions();
    }

    // The host and the test share the returned function, so a test can still change its registers
    // or inspect its recorded reads after registering it.
    std::shared_ptr<PciFunction> add_function(uint64_t address) {
        auto f = std::make_shared<PciFunction>(address, 0x1D0F, 0x0061);
        sim::host::add_pci_function(f);
        return f;
    }
};

TEST_F(PciAccess, ReadsAndWritesByWidth) {
    const uint64_t address = pci_address(0, 0x3A, 0x1F, 7);
    auto f = add_function(address);
    // Stored little-endian, the bytes from 0x40 on are D4 C3 B2 A1. The byte read therefore gives
    // 0xD4, and the unaligned 16-bit read at 0x41 joins C3 and B2 into 0xB2C3.
    f->write32(0x40, 0xA1B2C3D4);
    PciDevice dev{address, handle_};
    EXPECT_EQ(dev.read16(0), 0x1D0F);
    EXPECT_EQ(dev.read8(0x40), 0xD4);
    EXPECT_EQ(dev.read16(0x41), 0xB2C3);
    EXPECT_EQ(dev.read32(0x40), 0xA1B2C3D4u);

    EXPECT_EQ(dev.write8(0x44, 0x5A), 0);
    EXPECT_EQ(dev.write16(0x46, 0xBEEF), 0);
    EXPECT_EQ(dev.write32(0x48, 0x01020304), 0);
    // The two narrow writes share this dword: 0x44 holds 5A, 0x45 was never written and stays 0,
    // and 0x46 and 0x47 hold EF BE. A write that was wider than asked would disturb the zero byte.
    EXPECT_EQ(f->read32(0x44), 0xBEEF005Au);
    EXPECT_EQ(f->read32(0x48), 0x01020304u);
    // A segment above 0xFFFF prints with as many digits as it needs, while segment 0 in the next
    // test is padded to four.
    EXPECT_EQ(pci_address_text(pci_address(0x10001, 0x3A, 0x1F, 7)), "10001:3a:1f.7");
}

TEST_F(PciAccess, FailuresAnswerAllOnesOrAnError) {
    LogCapture log;
    PciDevice absent{pci_address(0, 5, 0, 0), handle_};
    EXPECT_EQ(absent.read8(0), 0xFF);
    EXPECT_EQ(absent.read16(0), 0xFFFF);
    EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);
    EXPECT_TRUE(log.has(
        spdlog::level::debug,
        fmt::format("Failed to read pci config of 0000:05:00.0, error = {}", ERROR_FILE_NOT_FOUND)))
        << log.dump();
    EXPECT_EQ(absent.write32(0x10, 1), -5);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to write pci config.")) << log.dump();
    // Failed reads must stay at debug level, unlike failed writes, which are expected as warnings.
    for (const auto& line : log.lines()) {
        if (line.text.starts_with("Failed to read")) {
            EXPECT_EQ(line.level, spdlog::level::debug);
        }
    }
    // A register past the end of the function's configuration space.
    auto f = add_function(pci_address(0, 6, 0, 0));
    PciDevice present{f->address(), handle_};
    // Four bytes from 4094 would end at 4098, two past the 4096-byte space. The 16-bit write at
    // 4095 runs over by one, so an access is refused even though it starts inside.
    EXPECT_EQ(present.read32(4094), 0xFFFFFFFFu);
    EXPECT_EQ(present.write16(4095, 0), -5);

    // A handle object that exists but yields no device handle. This is a different failure from an
    // absent function: writes answer -2 here and -5 there.
    struct NoHandle : ZelkoHandle {
        HANDLE get() override { return nullptr; }
    };
    PciDevice without{f->address(), std::make_shared<NoHandle>()};
    // Forgets the reads made through the valid handle above, so that the empty list below proves
    // that nothing reached the function.
    f->clear_reads();
    EXPECT_EQ(without.read16(0), 0xFFFF);
    EXPECT_EQ(without.write8(0x40, 1), -2);
    EXPECT_TRUE(f->reads().empty());
    EXPECT_EQ(f->read8(0x40), 0);
    EXPECT_TRUE(log.has(spdlog::level::warn, "__pci_config_read: Failed to get zelko handle"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "__pci_config_write: Failed to get zelko handle"));
}

TEST_F(PciAccess, CapabilityWalks) {
    // One walk of each kind per row. The expected values are the offset of the entry in
    // configuration space, or -1 when the walk does not find it.
    struct Case {
        const char* name;
        std::function<void(PciFunction&)> build;  // nullptr: no function at all
        int wanted;
        int found;
        int wanted_ext;
        int found_ext;
    };
    const std::vector<Case> cases = {
        {"no capability list",
         [](PciFunction& f) {
             // The pointer and an entry with the wanted id are planted by hand, without
             // add_capability. The walk must still answer -1, because the status register
             // announces no list.
             f.write8(0x34, 0x40);
             f.write8(0x40, 0x10);
         },
         0x10, -1, 0x0001, -1},
        {"standard and extended chains",
         [](PciFunction& f) {
             // The first entry lands at 0x40 and takes 8 bytes, so id 0x05 is at 0x48. Extended
             // entries start at 0x100: 0x100 + 0x48 + 0x0C puts id 0x0019 at 0x154.
             f.add_capability(0x01, 8);
             f.add_capability(0x05, 0x18);
             f.add_capability(0x10, 0x3C);
             f.add_ext_capability(0x0001, 2, 0x48);
             f.add_ext_capability(0x0003, 1, 0x0C);
             f.add_ext_capability(0x0019, 1, 0x10);
         },
         0x05, 0x48, 0x0019, 0x154},
        {"looped chain",
         [](PciFunction& f) {
             const uint8_t first = f.add_capability(0x01, 8);
             const uint8_t second = f.add_capability(0x05, 8);
             // The byte after an entry's id is its next pointer. The chain becomes 0x40, 0x48,
             // 0x40 and so on, and a search for the missing id 0x11 must give up instead of
             // spinning.
             f.write8(second + 1, first);  // back to the first entry
         },
         0x11, -1, 0x0001, -1},
        {"id 0xFF ends the walk",
         [](PciFunction& f) {
             // The wanted id 0x10 does follow in the chain, but the walk must stop at 0xFF, the
             // value that a failed read also gives.
             f.add_capability(0xFF, 8);
             f.add_capability(0x10, 0x3C);
         },
         0x10, -1, 0x0001, -1},
        {"asking for 0xFF", [](PciFunction& f) { f.add_capability(0xFF, 8); }, 0xFF, -1, 0x1, -1},
        {"extended list without the PCI Express capability",
         [](PciFunction& f) {
             // The extended entry is present, yet the search for it must fail because no standard
             // entry has id 0x10. The standard walk still finds id 0x01 at 0x40.
             f.add_capability(0x01, 8);
             f.add_ext_capability(0x0001, 1, 0x48);
         },
         0x01, 0x40, 0x0001, -1},
        {"looped extended list",
         [](PciFunction& f) {
             f.add_capability(0x10, 0x3C);
             f.add_ext_capability(0x0001, 1, 0x48);
             const uint16_t second = f.add_ext_capability(0x0002, 1, 0x10);
             // The next offset sits in the top 12 bits of an extended header, hence the shift by
             // 20. ORing is enough as long as the last entry's field is still zero.
             f.write32(second, f.read32(second) | (0x100u << 20));
         },
         0x10, 0x40, 0x0003, -1},
        {"empty extended list", [](PciFunction& f) { f.add_capability(0x10, 0x3C); }, 0x10, 0x40,
         0x0000, -1},
        {"absent function", nullptr, 0x10, -1, 0x0001, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse one address, so the previous function has to go first. Without this the
        // absent function row would find the function of the row before it.
        sim::host::clear_pci_functions();
        const uint64_t address = pci_address(0, 2, 0, 0);
        if (c.build) {
            c.build(*add_function(address));
        }
        PciDevice dev{address, handle_};
        EXPECT_EQ(dev.find_capability(c.wanted), c.found);
        EXPECT_EQ(dev.find_ext_capability(c.wanted_ext), c.found_ext);
    }
}

TEST_F(PciAccess, NoCapabilityListReadsNoPointer) {
    auto f = add_function(pci_address(0, 2, 0, 0));
    f->write8(0x34, 0x40);
    PciDevice dev{f->address(), handle_};
    // Drops whatever was recorded while the function was being prepared, leaving only the offsets
    // that the walk itself reads.
    f->clear_reads();
    EXPECT_EQ(dev.find_capability(0x01), -1);
    const auto reads = f->reads();
    // The status register at 0x06 must be consulted, and the pointer at 0x34 must not be, although
    // it holds a plausible value.
    EXPECT_NE(std::find(reads.begin(), reads.end(), 0x06u), reads.end());
    EXPECT_EQ(std::find(reads.begin(), reads.end(), 0x34u), reads.end());
}

TEST_F(PciAccess, SlotPortCapabilities) {
    sim::host::SlotConfig config;
    config.address = pci_address(0, 0, 3, 0);
    config.number = 7;
    const auto slot = sim::host::add_pci_slot(config);
    // The extended entry is added to the slot's port after the slot is in place. Its returned
    // offset is what the walk at the end has to find.
    const uint16_t npem = slot.port->add_ext_capability(0x0029, 1, 0x10);
    PciDevice port{config.address, handle_};
    EXPECT_EQ(port.read16(0), sim::host::kSimulatedVendorId);
    const int express = port.find_capability(0x10);
    EXPECT_EQ(express, sim::host::kSlotExpressCapability);
    // Offset 0x14 in the PCI Express capability is the Slot Capabilities register, whose bits 31
    // to 19 hold the slot number, here the 7 from the configuration.
    EXPECT_EQ(port.read32(express + 0x14) >> 19, 7u);  // physical slot number
    EXPECT_EQ(port.find_ext_capability(0x0029), npem);
}

TEST_F(PciAccess, CpuSku) {
    // Only 192 and 64 name a SKU. 0xFF gives the same answer as a missing function, whose byte
    // reads are all ones too.
    struct Case {
        std::optional<uint8_t> value;  // none: no such function
        const char* sku;
    } cases[] = {{192, "xcc"}, {64, "mcc"}, {0, "none"}, {0xFF, "none"}, {std::nullopt, "none"}};
    for (const auto& c : cases) {
        sim::host::clear_pci_functions();
        if (c.value) {
            add_function(pci_address(0, 0xFF, 0x1E, 3))->write8(0x94, *c.value);
        }
        // A preset that no row expects, so the test notices if the call returns 0 without setting
        // the string.
        std::string sku = "unset";
        EXPECT_EQ(get_cpu_sku(handle_, sku), 0);
        EXPECT_EQ(sku, c.sku);
    }
}

}  // namespace
}  // namespace zelko::e2e
