// The slot port's register behaviour as bus writes see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/machine.h"
#include "sim/host/pci_slot.h"

namespace {

using sim::host::ConfigWrite;
using sim::host::Indicator;
using sim::host::SlotEvent;

constexpr uint32_t kControl = sim::host::kSlotExpressCapability + 0x18;
constexpr uint32_t kStatus = sim::host::kSlotExpressCapability + 0x1A;
constexpr uint32_t kCaps = sim::host::kSlotExpressCapability + 0x14;
constexpr uint32_t kNpem = sim::host::kSlotNpemCapability;

class LedSlotPortModel : public ::testing::Test {
  protected:
    void TearDown() override { sim::host::clear_machine(); }
    sim::host::PciSlot make(bool npem = false) {
        sim::host::SlotConfig config;
        config.address = sim::host::pci_address(0, 0x20, 1, 0);
        config.number = 7;
        config.npem = npem;
        return sim::host::add_pci_slot(config);
    }
};

TEST_F(LedSlotPortModel, SlotControlWrites) {
    struct Case {
        std::string name;
        uint16_t preset;  // Slot Control before
        uint32_t offset;
        uint32_t width;
        uint32_t value;
        uint16_t control;  // after
        Indicator attention;
        Indicator power;
        std::vector<SlotEvent> events;
    };
    using K = SlotEvent::Kind;
    const std::vector<Case> cases = {
        {"attention on, low byte",
         0x0000,
         kControl,
         1,
         0x40,
         0x0040,
         Indicator::on,
         Indicator::reserved,
         {}},
        {"power blink, high byte",
         0x00C0,
         kControl + 1,
         1,
         0x02,
         0x02C0,
         Indicator::off,
         Indicator::blink,
         {}},
        {"other bits kept as written",
         0x0000,
         kControl,
         2,
         0x13BF,
         0x13BF,
         Indicator::blink,
         Indicator::off,
         {}},
        {"power controller change is an event",
         0x0000,
         kControl + 1,
         1,
         0x04,
         0x0400,
         Indicator::reserved,
         Indicator::reserved,
         {{K::power_controller, true}}},
        {"interlock 1 toggles and reads 0",
         0x0100,
         kControl + 1,
         1,
         0x09,
         0x0100,
         Indicator::reserved,
         Indicator::on,
         {{K::interlock, true}}},
        {"same power controller value: no event",
         0x0400,
         kControl + 1,
         1,
         0x07,
         0x0700,
         Indicator::reserved,
         Indicator::off,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto slot = make();
        slot.port->write16(kControl, c.preset);
        ASSERT_TRUE(slot.port->bus_write(c.offset, c.width, c.value));
        EXPECT_EQ(slot.model->slot_control(), c.control);
        EXPECT_EQ(slot.model->attention(), c.attention);
        EXPECT_EQ(slot.model->power(), c.power);
        EXPECT_EQ(slot.model->events(), c.events);
        sim::host::clear_machine();
    }
}

TEST_F(LedSlotPortModel, StatusClearsByOneAndCapabilitiesStay) {
    auto slot = make();
    const uint32_t caps = slot.port->read32(kCaps);
    slot.model->raise_slot_status(0x0119);  // command completed, presence changed, ...
    // A 32-bit write over Slot Control and Slot Status clears only the ones written.
    ASSERT_TRUE(slot.port->bus_write(kControl, 4, 0x0010'03C0));
    EXPECT_EQ(slot.model->slot_status(), 0x0109);
    EXPECT_EQ(slot.model->slot_control(), 0x03C0);
    slot.port->bus_write(kStatus, 2, 0xFFFF);
    EXPECT_EQ(slot.model->slot_status(), 0x0000);
    slot.port->bus_write(kCaps, 4, 0);
    EXPECT_EQ(slot.port->read32(kCaps), caps);
    // The interlock shows in Slot Status bit 7 and survives status clears.
    slot.port->bus_write(kControl + 1, 1, 0x08);
    EXPECT_TRUE(slot.model->interlock_engaged());
    EXPECT_EQ(slot.model->slot_status(), 0x0080);
    slot.port->bus_write(kStatus, 2, 0xFFFF);
    EXPECT_EQ(slot.model->slot_status(), 0x0080);
}

TEST_F(LedSlotPortModel, JournalHoldsEveryBusWrite) {
    auto slot = make();
    slot.port->write8(kControl, 0x3F);  // a builder's write: not journalled
    slot.port->bus_write(kControl, 1, 0x40);
    slot.port->bus_write(kControl + 1, 1, 0x0B);
    slot.port->bus_write(0x70, 4, 0x12345678);
    EXPECT_EQ(slot.model->journal(), (std::vector<ConfigWrite>{{kControl, 1, 0x3F, 0x40},
                                                               {kControl + 1, 1, 0x00, 0x03},
                                                               {0x70, 4, 0, 0x12345678}}));
    slot.model->clear_journal();
    EXPECT_EQ(slot.model->journal_size(), 0u);
}

TEST_F(LedSlotPortModel, Npem) {
    auto plain = make(false);
    EXPECT_EQ(plain.port->read32(kNpem), 0u);
    sim::host::clear_machine();

    auto slot = make(true);
    EXPECT_EQ(slot.port->read32(kNpem) & 0xFFFF, sim::host::kNpemCapabilityId);
    EXPECT_EQ(slot.port->read32(kNpem + 4), sim::host::kNpemCapabilities);
    slot.port->bus_write(kNpem + 4, 4, 0);  // read-only
    EXPECT_EQ(slot.port->read32(kNpem + 4), sim::host::kNpemCapabilities);
    EXPECT_EQ(slot.model->npem_status(), 0u);
    slot.port->bus_write(kNpem + 8, 1, 0x11);
    EXPECT_EQ(slot.model->npem_control(), 0x11);
    EXPECT_EQ(slot.model->npem_status(), 1u);  // command completed
    slot.port->bus_write(kNpem + 0x0C, 4, 1);
    EXPECT_EQ(slot.model->npem_status(), 0u);
    EXPECT_EQ(slot.model->slot_control(), 0u);
}

TEST_F(LedSlotPortModel, DescriptionKeys) {
    const auto m = sim::host::parse_machine_description(R"(
cpu: {brand: "Simulated CPU @ 2.0GHz", sku: 0xC0}
bmc: {generation: 0x21, drives: [{address: "0000:3b:00.0", bay: 1, slot: 4}]}
slots:
  - {address: "0000:10:01.0", number: 1, npem: true}
  - {address: "0000:10:02.0", number: 2}
)",
                                                        "led.yaml");
    ASSERT_EQ(m.slots.size(), 2u);
    EXPECT_TRUE(m.slots[0].npem);
    EXPECT_FALSE(m.slots[1].npem);
    EXPECT_EQ(m.cpu.brand, "Simulated CPU @ 2.0GHz");
    ASSERT_TRUE(m.cpu.sku);
    EXPECT_EQ(*m.cpu.sku, 0xC0);
    ASSERT_TRUE(m.bmc);
    EXPECT_EQ(m.bmc->generation, 0x21);
    ASSERT_EQ(m.bmc->drives.size(), 1u);
    EXPECT_EQ(m.bmc->drives[0].address, sim::host::pci_address(0, 0x3B, 0, 0));
    EXPECT_EQ(m.bmc->drives[0].slot, 4);
    EXPECT_EQ(sim::host::default_machine().cpu.brand, sim::win32::kDefaultProcessorBrand);
    EXPECT_THROW(sim::host::parse_machine_description("bmc: {drives: [{bay: 1}]}", "bad.yaml"),
                 sim::host::MachineDescriptionError);
    EXPECT_THROW(sim::host::parse_machine_description("cpu: {sku: 256}", "bad.yaml"),
                 sim::host::MachineDescriptionError);
    EXPECT_THROW(sim::host::parse_machine_description(
                     "cpu: {sku: 1}\npci_functions: [{address: \"0000:ff:1e.3\"}]", "dup.yaml"),
                 sim::host::MachineDescriptionError);
}

}  // namespace
