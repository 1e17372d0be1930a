#include <windows.h>

#include "kernel_test_support.h"
#include "sim/host/pci.h"
#include "zelkoserver/platform/ioctl_records.h"
#include "zelkoserver/platform/pci_device.h"
#include "zelkoserver/platform/service_commands.h"

namespace {

using sim::host::pci_address;
using sim::host::PciFunction;
using zelko::testing::KernelInterfaceTest;
using zelko::testing::LogCapture;
using zelko::testing::u32_bytes;
using Answer = zelko::testing::ServiceRequestFixture::Answer;
using Entry = zelko::testing::ServiceRequestFixture::Entry;

// Serves configuration reads and writes from the simulated machine's PCI
// functions, as the driver does through its configuration window.
class PciAccess : public KernelInterfaceTest {
  protected:
    void SetUp() override {
        KernelInterfaceTest::SetUp();
        sim::host::clear_pci_functions();
        fixture->respond([](const Entry& e) {
            PciConfigAccess access{};
            const auto payload = e.payload();
            std::memcpy(&access, payload.data(), std::min(payload.size(), sizeof(access)));
            auto function = sim::host::find_pci_function(access.address);
            if (!function) {
                return Answer{STATUS_NO_SUCH_DEVICE, {}, {}, false};
            }
            const auto width = static_cast<uint32_t>(access.width);
            if (e.command() == IOCTL_PCI_CONFIG_WRITE) {
                const bool ok = function->write(access.offset, width, access.value);
                return Answer{ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, {}, 0, false};
            }
            uint32_t value = 0xFFFFFFFF;
            const bool ok = function->read(access.offset, width, &value);
            return Answer{ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, u32_bytes({value}), 4,
                          false};
        });
    }

    std::shared_ptr<PciFunction> add_function(uint64_t address) {
        auto f = std::make_shared<PciFunction>(address, 0x1D0F, 0x0061);
        sim::host::add_pci_function(f);
        return f;
    }

    // Offsets read through the driver since the journal was `from` long.
    std::vector<uint32_t> offsets_read(size_t from) const {
        std::vector<uint32_t> offsets;
        auto journal = fixture->journal();
        for (size_t i = from; i < journal.size(); ++i) {
            PciConfigAccess access{};
            std::memcpy(&access, journal[i].payload().data(), sizeof(access));
            offsets.push_back(access.offset);
        }
        return offsets;
    }
};

TEST_F(PciAccess, ReadsAndWritesByWidth) {
    const uint64_t address = pci_address(0x10001, 0x3A, 0x1F, 7);
    auto f = add_function(address);
    f->write32(0x40, 0xA1B2C3D4);
    PciDevice dev{address, handle};
    EXPECT_EQ(dev.read8(0x40), 0xD4);
    EXPECT_EQ(dev.read16(0x41), 0xB2C3);
    EXPECT_EQ(dev.read32(0x40), 0xA1B2C3D4u);
    const auto sent = fixture->last();
    EXPECT_EQ(sent.command(), IOCTL_PCI_CONFIG_READ);
    EXPECT_EQ(sent.payload_length(), 24u);
    EXPECT_EQ(sent.output_length, 4u);

    EXPECT_EQ(dev.write8(0x44, 0x5A), 0);
    EXPECT_EQ(dev.write16(0x46, 0xBEEF), 0);
    EXPECT_EQ(dev.write32(0x48, 0x01020304), 0);
    EXPECT_EQ(f->read32(0x44), 0xBEEF005Au);
    EXPECT_EQ(f->read32(0x48), 0x01020304u);
    PciConfigAccess access{};
    std::memcpy(&access, fixture->last().payload().data(), sizeof(access));
    EXPECT_EQ(access.address, address);
    EXPECT_EQ(access.width, 4u);
    EXPECT_EQ(fixture->last().output_length, 0u);
    EXPECT_EQ(pci_address_text(address), "10001:3a:1f.7");
}

TEST_F(PciAccess, FailuresAnswerAllOnesOrAnError) {
    LogCapture log;
    PciDevice absent{pci_address(0, 5, 0, 0), handle};
    EXPECT_EQ(absent.read8(0), 0xFF);
    EXPECT_EQ(absent.read16(0), 0xFFFF);
    EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);
    EXPECT_TRUE(log.has(
        spdlog::level::debug,
        fmt::format("Failed to read pci config of 0000:05:00.0, error = {}", ERROR_FILE_NOT_FOUND)))
        << log.dump();
    EXPECT_EQ(absent.write32(0x10, 1), -5);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to write pci config.")) << log.dump();
    for (const auto& line : log.lines()) {
        if (line.text.starts_with("Failed to read")) {
            EXPECT_EQ(line.level, spdlog::level::debug);
        }
    }

    struct NoHandle : ZelkoHandle {
        HANDLE get() override { return nullptr; }
    };
    PciDevice without{0, std::make_shared<NoHandle>()};
    const size_t sent = fixture->journal().size();
    EXPECT_EQ(without.read16(0), 0xFFFF);
    EXPECT_EQ(without.write8(0, 1), -2);
    EXPECT_EQ(fixture->journal().size(), sent);
    EXPECT_TRUE(log.has(spdlog::level::warn, "__pci_config_read: Failed to get zelko handle"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "__pci_config_write: Failed to get zelko handle"));
}

TEST_F(PciAccess, CapabilityWalks) {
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
             f.write8(0x34, 0x40);
             f.write8(0x40, 0x10);
         },
         0x10, -1, 0x0001, -1},
        {"standard and extended chains",
         [](PciFunction& f) {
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
             f.write8(second + 1, first);  // back to the first entry
         },
         0x11, -1, 0x0001, -1},
        {"id 0xFF ends the walk",
         [](PciFunction& f) {
             f.add_capability(0xFF, 8);
             f.add_capability(0x10, 0x3C);
         },
         0x10, -1, 0x0001, -1},
        {"asking for 0xFF", [](PciFunction& f) { f.add_capability(0xFF, 8); }, 0xFF, -1, 0x1, -1},
        {"extended list without the PCI Express capability",
         [](PciFunction& f) {
             f.add_capability(0x01, 8);
             f.add_ext_capability(0x0001, 1, 0x48);
         },
         0x01, 0x40, 0x0001, -1},
        {"looped extended list",
         [](PciFunction& f) {
             f.add_capability(0x10, 0x3C);
             f.add_ext_capability(0x0001, 1, 0x48);
             const uint16_t second = f.add_ext_capability(0x0002, 1, 0x10);
             f.write32(second, f.read32(second) | (0x100u << 20));
         },
         0x10, 0x40, 0x0003, -1},
        {"empty extended list", [](PciFunction& f) { f.add_capability(0x10, 0x3C); }, 0x10, 0x40,
         0x0000, -1},
        {"absent function", nullptr, 0x10, -1, 0x0001, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::host::clear_pci_functions();
        const uint64_t address = pci_address(0, 2, 0, 0);
        if (c.build) {
            c.build(*add_function(address));
        }
        PciDevice dev{address, handle};
        EXPECT_EQ(dev.find_capability(c.wanted), c.found);
        EXPECT_EQ(dev.find_ext_capability(c.wanted_ext), c.found_ext);
    }
}

TEST_F(PciAccess, NoCapabilityListReadsNoPointer) {
    auto f = add_function(pci_address(0, 2, 0, 0));
    f->write8(0x34, 0x40);
    PciDevice dev{f->address(), handle};
    const size_t from = fixture->journal().size();
    EXPECT_EQ(dev.find_capability(0x01), -1);
    EXPECT_EQ(offsets_read(from), std::vector<uint32_t>{0x06});
}

TEST_F(PciAccess, CpuSku) {
    struct Case {
        std::optional<uint8_t> value;  // none: no such function
        const char* sku;
    } cases[] = {{192, "xcc"}, {64, "mcc"}, {0, "none"}, {0xFF, "none"}, {std::nullopt, "none"}};
    for (const auto& c : cases) {
        sim::host::clear_pci_functions();
        if (c.value) {
            add_function(pci_address(0, 0xFF, 0x1E, 3))->write8(0x94, *c.value);
        }
        std::string sku = "unset";
        EXPECT_EQ(get_cpu_sku(handle, sku), 0);
        EXPECT_EQ(sku, c.sku);
    }
}

}  // namespace
