// PCI configuration and port access for the service: the ECAM windows that
// driver entry maps from the machine's MCFG table, the four commands with
// their refusals, and the windows' life with the adapter.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "sim/host/ecam.h"

namespace virtport::testing {
namespace {

using sim::host::McfgEntry;
using sim::host::pci_address;
using sim::host::PciFunction;

constexpr ULONG kPortRead = 0x43444;
constexpr ULONG kPortWrite = 0x43448;
constexpr ULONG kConfigRead = 0x4344C;
constexpr ULONG kConfigWrite = 0x43450;
constexpr NTSTATUS kNoWindows = ntstatus(0xC0000088);
constexpr NTSTATUS kNotBound = ntstatus(0xC0000077);
// The first word of a request buffer the driver did not write: the header's total length.
constexpr ULONG kUntouched = 40;

std::vector<UCHAR> ConfigPayload(ULONG64 address, ULONG offset, ULONG value, ULONG64 width) {
    std::vector<UCHAR> p(24, 0);
    std::memcpy(p.data(), &address, 8);
    std::memcpy(p.data() + 8, &offset, 4);
    std::memcpy(p.data() + 12, &value, 4);
    std::memcpy(p.data() + 16, &width, 8);
    return p;
}

std::vector<UCHAR> PortPayload(USHORT port, ULONG value, ULONG size) {
    std::vector<UCHAR> p(12, 0);
    std::memcpy(p.data(), &port, 2);
    std::memcpy(p.data() + 4, &value, 4);
    std::memcpy(p.data() + 8, &size, 4);
    return p;
}

ULONG Word(const std::vector<UCHAR>& bytes) {
    ULONG v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

std::shared_ptr<PciFunction> AddFunction(ULONG64 address) {
    auto f = std::make_shared<PciFunction>(address, 0x1D0F, 0x0061);
    sim::host::add_pci_function(f);
    return f;
}

class PciTest : public ServiceTest {
  protected:
    struct Answer {
        NTSTATUS status;
        ULONG value;  // the first four bytes of the buffer as the driver left it
    };

    Answer Read(ULONG64 address, ULONG offset, ULONG64 width) {
        return Call(kConfigRead, ConfigPayload(address, offset, 0xA5A5A5A5, width), 4);
    }
    NTSTATUS Write(ULONG64 address, ULONG offset, ULONG value, ULONG64 width) {
        return Call(kConfigWrite, ConfigPayload(address, offset, value, width), 0).status;
    }

    Answer Call(ULONG code, std::vector<UCHAR> payload, ULONG output) {
        const ULONG input = static_cast<ULONG>(payload.size()) + 16;
        std::vector<UCHAR> buffer(std::max(input, output), 0);
        const ULONG header[3] = {input, code, input - 16};
        std::memcpy(buffer.data(), header, sizeof(header));
        std::memcpy(buffer.data() + 12, payload.data(), payload.size());
        std::vector<UCHAR> system;
        ULONG_PTR information = 0;
        const NTSTATUS status = storport::service_request(adapter_, buffer.data(), input, output,
                                                          &information, &system);
        return {status, Word(system)};
    }
};

TEST_F(PciTest, DriverEntryMapsOneWindowPerSegmentInUse) {
    EXPECT_EQ(MappedEcamWindows(), 1u);
    const auto mappings = sim::kernel::io_space_mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physical, sim::host::default_ecam_base(0));
    EXPECT_EQ(mappings[0].length, 256u << 20);
}

TEST_F(PciTest, ReadsAndWritesReachTheFunctionsConfigurationSpace) {
    const ULONG64 address = pci_address(0, 0x3A, 0x1F, 7);
    auto f = AddFunction(address);
    f->write32(0x40, 0xA1B2C3D4);
    f->write32(0xFFC, 0x11223344);
    struct Case {
        ULONG offset;
        ULONG64 width;
        ULONG value;
    } reads[] = {
        {0x00, 2, 0x1D0F},     {0x00, 4, 0x00611D0F},  {0x40, 1, 0xD4},  {0x41, 2, 0xB2C3},
        {0x40, 4, 0xA1B2C3D4}, {0xFFC, 4, 0x11223344}, {0xFFF, 1, 0x11},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.offset);
        const Answer a = Read(address, c.offset, c.width);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.value, c.value);
    }
    EXPECT_EQ(Write(address, 0x44, 0xFFFFFF5A, 1), STATUS_SUCCESS);
    EXPECT_EQ(Write(address, 0x46, 0xFFFFBEEF, 2), STATUS_SUCCESS);
    EXPECT_EQ(Write(address, 0x48, 0x01020304, 4), STATUS_SUCCESS);
    EXPECT_EQ(f->read32(0x44), 0xBEEF005Au);
    EXPECT_EQ(f->read32(0x48), 0x01020304u);
    EXPECT_EQ(f->read32(0x40), 0xA1B2C3D4u);
}

TEST_F(PciTest, Refusals) {
    auto f = AddFunction(pci_address(0, 2, 0, 0));
    const std::vector<UCHAR> before = [&] {
        std::vector<UCHAR> bytes(4096);
        for (ULONG i = 0; i < 4096; ++i)
            bytes[i] = f->read8(i);
        return bytes;
    }();
    struct Case {
        const char* name;
        ULONG64 address;
        ULONG offset;
        ULONG64 width;
        NTSTATUS status;
        ULONG value;  // what a read leaves in the buffer
    } cases[] = {
        {"empty slot", pci_address(0, 3, 0, 0), 0, 2, STATUS_NO_SUCH_DEVICE, kUntouched},
        {"width 3", pci_address(0, 2, 0, 0), 0, 3, STATUS_INVALID_PARAMETER, 0xFFFFFFFF},
        {"width 0", pci_address(0, 2, 0, 0), 0, 0, STATUS_INVALID_PARAMETER, 0xFFFFFFFF},
        {"width 2^32 + 4", pci_address(0, 2, 0, 0), 0, (1ULL << 32) + 4, STATUS_INVALID_PARAMETER,
         0xFFFFFFFF},
        {"offset 4094 width 4", pci_address(0, 2, 0, 0), 4094, 4, STATUS_INVALID_PARAMETER,
         0xFFFFFFFF},
        {"offset 4096 width 1", pci_address(0, 2, 0, 0), 4096, 1, STATUS_INVALID_PARAMETER,
         0xFFFFFFFF},
        {"offset beyond the window", pci_address(0, 2, 0, 0), 0xFFFFFFFF, 1,
         STATUS_INVALID_PARAMETER, 0xFFFFFFFF},
        {"a segment without a window", pci_address(1, 2, 0, 0), 0, 2, STATUS_NO_SUCH_DEVICE,
         kUntouched},
        {"device 32", pci_address(0, 2, 0, 0) | (32u << 8), 0, 2, STATUS_NO_SUCH_DEVICE,
         kUntouched},
        {"segment beyond 64 windows", pci_address(0x10000, 2, 0, 0), 0, 2, STATUS_NO_SUCH_DEVICE,
         kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = Read(c.address, c.offset, c.width);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.value, c.value);
        EXPECT_EQ(Write(c.address, c.offset, 0x5A5A5A5A, c.width), c.status);
    }
    for (ULONG i = 0; i < 4096; ++i) {
        ASSERT_EQ(f->read8(i), before[i]) << i;
    }
}

TEST_F(PciTest, PortCommands) {
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG read;
    } cases[] = {
        {1, STATUS_SUCCESS, 0xFF},
        {2, STATUS_SUCCESS, 0xFFFF},
        {4, STATUS_SUCCESS, 0xFFFFFFFF},
        {3, STATUS_INVALID_PARAMETER, 0xFFFFFFFF},
        {0, STATUS_INVALID_PARAMETER, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Answer a = Call(kPortRead, PortPayload(0xCF8, 0, c.size), 4);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.value, c.read);
        EXPECT_EQ(Call(kPortWrite, PortPayload(0x80, 0x12345678, c.size), 0).status, c.status);
    }
    const std::vector<sim::host::PortWrite> expected = {
        {0x80, 1, 0x78}, {0x80, 2, 0x5678}, {0x80, 4, 0x12345678}};
    EXPECT_EQ(sim::host::port_writes(), expected);
}

TEST_F(PciTest, AnUnboundProcessTouchesNothing) {
    auto f = AddFunction(pci_address(0, 2, 0, 0));
    f->write32(0x40, 0x11111111);
    PEPROCESS other = sim::kernel::create_process("C:\\Windows\\System32\\other.exe");
    sim::kernel::set_default_process(other);
    const Answer read = Read(f->address(), 0x40, 4);
    EXPECT_EQ(read.status, kNotBound);
    EXPECT_NE(read.value, 0x11111111u);
    EXPECT_EQ(Write(f->address(), 0x40, 0x22222222, 4), kNotBound);
    EXPECT_EQ(Call(kPortRead, PortPayload(0x80, 0, 1), 4).status, kNotBound);
    EXPECT_EQ(Call(kPortWrite, PortPayload(0x80, 1, 1), 0).status, kNotBound);
    EXPECT_EQ(f->read32(0x40), 0x11111111u);
    EXPECT_TRUE(sim::host::port_writes().empty());
    sim::kernel::set_default_process(service_);
    sim::kernel::exit_process(other);
}

TEST_F(PciTest, ShortRequestsAreRefused) {
    auto f = AddFunction(pci_address(0, 2, 0, 0));
    for (ULONG code : {kConfigRead, kConfigWrite}) {
        EXPECT_EQ(Send(code, ConfigPayload(f->address(), 0, 0, 4), 39, 4).status,
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(Send(kConfigRead, ConfigPayload(f->address(), 0, 0, 4), 40, 3).status,
              STATUS_INVALID_PARAMETER);
    for (ULONG code : {kPortRead, kPortWrite}) {
        EXPECT_EQ(Send(code, PortPayload(0x80, 0, 1), 27, 4).status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(sim::host::port_writes().empty());
}

TEST_F(PciTest, TheWindowsGoWithTheAdapter) {
    EXPECT_EQ(sim::kernel::io_space_mappings().size(), 1u);
    Remove();
    EXPECT_TRUE(sim::kernel::io_space_mappings().empty());
    EXPECT_EQ(MappedEcamWindows(), 0u);
}

// ---- MCFG shapes ---------------------------------------------------------

class McfgTest : public VirtportTest {
  protected:
    void TearDown() override {
        sim::kernel::set_default_process(nullptr);
        VirtportTest::TearDown();
    }
    NTSTATUS LoadStatus() { return sim::kernel::load_driver("virtport", DriverEntry).status; }
};

TEST_F(McfgTest, TwoSegmentsMapTwoWindowsAndSegmentOneUsesTheSecond) {
    const ULONG64 second_base = 0x180000000ULL;
    sim::host::set_mcfg_entries({{0xE0000000, 0, 0, 255}, {second_base, 1, 0, 255}});
    auto f0 = AddFunction(pci_address(0, 5, 1, 2));
    auto f1 = AddFunction(pci_address(1, 5, 1, 2));
    f0->write32(0x40, 0x0000AAAA);
    f1->write32(0x40, 0x0000BBBB);
    Start();
    EXPECT_EQ(MappedEcamWindows(), 2u);
    const auto mappings = sim::kernel::io_space_mappings();
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[1].physical, second_base);

    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    sim::kernel::set_default_process(service);
    std::vector<UCHAR> buffer(40, 0);
    const ULONG header[3] = {40, 0x4344C, 24};
    std::memcpy(buffer.data(), header, 12);
    auto payload = ConfigPayload(f1->address(), 0x40, 0, 4);
    std::memcpy(buffer.data() + 12, payload.data(), 24);
    ULONG_PTR information = 0;
    ASSERT_EQ(storport::service_request(adapter_, buffer.data(), 40, 4, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(Word(buffer), 0x0000BBBBu);
}

TEST_F(McfgTest, EachWindowMapsOnlyTheBusesItsEntryLists) {
    sim::host::set_mcfg_entries({{0xE0000000, 0, 0x10, 0x1F}});
    auto inside = AddFunction(pci_address(0, 0x12, 0, 0));
    inside->write16(0x40, 0x4242);
    AddFunction(pci_address(0, 0x20, 0, 0));
    Start();
    const auto mappings = sim::kernel::io_space_mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physical, 0xE0000000ULL + (0x10ULL << 20));
    EXPECT_EQ(mappings[0].length, 16u << 20);

    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    sim::kernel::set_default_process(service);
    struct Case {
        ULONG64 address;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {inside->address(), STATUS_SUCCESS, 0x4242},
        {pci_address(0, 0x20, 0, 0), STATUS_NO_SUCH_DEVICE, 0},  // bus past the range
        {pci_address(0, 0x0F, 0, 0), STATUS_NO_SUCH_DEVICE, 0},  // bus before it
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> buffer(40, 0);
        const ULONG header[3] = {40, 0x4344C, 24};
        std::memcpy(buffer.data(), header, 12);
        auto payload = ConfigPayload(c.address, 0x40, 0, 2);
        std::memcpy(buffer.data() + 12, payload.data(), 24);
        ULONG_PTR information = 0;
        EXPECT_EQ(storport::service_request(adapter_, buffer.data(), 40, 4, &information),
                  c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(Word(buffer), c.value);
        }
    }
}

TEST_F(McfgTest, AnEntryWithBaseZeroIsSkipped) {
    sim::host::set_mcfg_entries({{0, 0, 0, 255}, {0x180000000ULL, 1, 0, 255}});
    Start();
    EXPECT_EQ(MappedEcamWindows(), 1u);
    const auto mappings = sim::kernel::io_space_mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physical, 0x180000000ULL);
}

TEST_F(McfgTest, TablesWithoutAWindowStopTheDriverFromLoading) {
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> table;
        NTSTATUS status;
    };
    auto claims_more = sim::host::build_mcfg({{0xE0000000, 0, 0, 255}});
    const uint32_t too_long = static_cast<uint32_t>(claims_more.size() + 16);
    std::memcpy(claims_more.data() + 4, &too_long, 4);
    auto claims_less = sim::host::build_mcfg({{0xE0000000, 0, 0, 255}});
    const uint32_t too_short = 40;
    std::memcpy(claims_less.data() + 4, &too_short, 4);
    const Case cases[] = {
        {"no entries", sim::host::build_mcfg({}), kNoWindows},
        {"only base 0", sim::host::build_mcfg({{0, 0, 0, 255}}), kNoWindows},
        {"shorter than its header", std::vector<uint8_t>(40, 0), kNoWindows},
        {"empty", std::vector<uint8_t>{}, kNoWindows},
        {"entries past its length", claims_more, kNoWindows},
        {"a length below the header", claims_less, kNoWindows},
        {"missing", std::nullopt, STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::kernel::reset();
        ResetDriverGlobals();
        sim::host::set_firmware_table(sim::host::kAcpiProvider, sim::host::kMcfgTable, c.table);
        EXPECT_EQ(LoadStatus(), c.status);
        char expected[64];
        std::snprintf(expected, sizeof expected, "Virtport StorPortInitialize failed: 0x%X\n",
                      static_cast<ULONG>(c.status));
        EXPECT_TRUE(sim::kernel::dbg_contains(std::string("[ZELKO Error]") + expected))
            << sim::kernel::dbg_text();
        EXPECT_TRUE(sim::kernel::io_space_mappings().empty());
    }
}

TEST_F(McfgTest, FailuresOfTheFirmwareQueryAreTheAnswer) {
    struct Case {
        const char* entry;
        NTSTATUS status;
    } cases[] = {
        {"AuxKlibInitialize", STATUS_UNSUCCESSFUL},
        {"AuxKlibGetSystemFirmwareTable", STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        sim::kernel::reset();
        ResetDriverGlobals();
        sim::Faults::reset();
        sim::Faults::fail_call(c.entry, 1, c.status);
        EXPECT_EQ(LoadStatus(), c.status);
    }
    // The second read of the table (after its size was learnt) failing too.
    sim::kernel::reset();
    ResetDriverGlobals();
    sim::Faults::reset();
    sim::Faults::fail_call("AuxKlibGetSystemFirmwareTable", 2, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LoadStatus(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
}

TEST_F(McfgTest, AWindowThatCannotBeMappedIsLeftOut) {
    sim::host::set_mcfg_entries({{0xE0000000, 0, 0, 255}, {0x180000000ULL, 1, 0, 255}});
    sim::Faults::fail_call("MmMapIoSpace", 1, 1);
    Start();
    EXPECT_EQ(MappedEcamWindows(), 1u);
    const auto mappings = sim::kernel::io_space_mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].physical, 0x180000000ULL);
}

TEST_F(McfgTest, NoWindowMappableStopsTheDriverFromLoading) {
    sim::Faults::fail_always("MmMapIoSpace", 1);
    EXPECT_EQ(LoadStatus(), kNoWindows);
}

TEST_F(McfgTest, ADriverThatDoesNotLoadKeepsNoWindows) {
    sim::Faults::fail_call("StorPortInitialize", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(LoadStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim::kernel::io_space_mappings().empty());
}

}  // namespace
}  // namespace virtport::testing
