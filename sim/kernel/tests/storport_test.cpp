// The storage port's side of a virtual miniport: bus changes and the rescan
// of units, device pauses with their timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_host.h"

namespace {

namespace storport = sim::kernel::storport;
using Unit = storport::Unit;

// A tiny miniport whose units answer INQUIRY while they are in `g_present`.
std::set<Unit> g_present;
std::vector<std::pair<SCSI_UNIT_CONTROL_TYPE, Unit>> g_unit_calls;
std::vector<std::pair<Unit, UCHAR>> g_commands;  // unit, operation code

ULONG FindAdapter(PVOID, PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION config,
                  PBOOLEAN) {
    config->MaximumNumberOfTargets = 2;
    config->MaximumNumberOfLogicalUnits = 3;
    return SP_RETURN_FOUND;
}

BOOLEAN StartIo(PVOID extension, PVOID srb) {
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    ULONG length = 0;
    if (PUCHAR cdb = SrbGetCdb(srb, &length); cdb != nullptr && length > 0) {
        const PSTOR_ADDR_BTL8 address = SrbGetAddress(block);
        const Unit unit{address->Target, address->Lun};
        g_commands.emplace_back(unit, cdb[0]);
        status = g_present.count(unit) != 0 ? SRB_STATUS_SUCCESS : SRB_STATUS_NO_DEVICE;
    }
    SrbSetSrbStatus(srb, status);
    StorPortNotification(RequestComplete, extension, srb);
    return TRUE;
}

SCSI_UNIT_CONTROL_STATUS UnitControl(PVOID, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    auto* address = static_cast<PSTOR_ADDR_BTL8>(parameters);
    g_unit_calls.emplace_back(type, Unit{address->Target, address->Lun});
    return ScsiUnitControlSuccess;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    VIRTUAL_HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.HwFindAdapter = FindAdapter;
    data.HwStartIo = StartIo;
    data.HwUnitControl = UnitControl;
    data.DeviceExtensionSize = 64;
    return static_cast<NTSTATUS>(StorPortInitialize(driver, registry_path, &data, nullptr));
}

class StorportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        sim::kernel::reset();
        g_present.clear();
        g_unit_calls.clear();
        g_commands.clear();
        driver_ = sim::kernel::load_driver("tinyport", Entry).driver;
        ASSERT_NE(driver_, nullptr);
        adapter_ = storport::add_adapter(driver_);
        ASSERT_NE(adapter_, nullptr);
        extension_ = storport::device_extension(adapter_);
    }
    void TearDown() override { sim::kernel::reset(); }

    PDRIVER_OBJECT driver_ = nullptr;
    storport::Adapter* adapter_ = nullptr;
    PVOID extension_ = nullptr;
};

TEST_F(StorportTest, ABusChangeRescansAndStartsAndRemovesUnits) {
    g_present = {{0, 0}, {1, 2}};
    StorPortNotification(BusChangeDetected, extension_, 0);
    EXPECT_EQ(storport::bus_change_count(adapter_), 1u);
    EXPECT_EQ(storport::rescan_count(adapter_), 0u);  // the rescan is a work item
    sim::kernel::run_pending();
    EXPECT_EQ(storport::rescan_count(adapter_), 1u);
    EXPECT_EQ(storport::units(adapter_), (std::vector<Unit>{{0, 0}, {1, 2}}));
    // Every unit within the limits was asked; the new ones were started and
    // asked their capacity.
    size_t inquiries = 0;
    for (const auto& [unit, code] : g_commands) {
        inquiries += code == 0x12;
    }
    EXPECT_EQ(inquiries, 6u);
    ASSERT_EQ(g_unit_calls.size(), 2u);
    EXPECT_EQ(g_unit_calls[0].first, ScsiUnitStart);
    EXPECT_EQ(g_unit_calls[1].second, (Unit{1, 2}));
    EXPECT_EQ(g_commands.back(), (std::pair<Unit, UCHAR>{{1, 2}, 0x9E}));

    g_unit_calls.clear();
    g_present = {{1, 2}, {1, 0}};
    StorPortNotification(BusChangeDetected, extension_, 0);
    sim::kernel::run_pending();
    EXPECT_EQ(storport::units(adapter_), (std::vector<Unit>{{1, 0}, {1, 2}}));
    ASSERT_EQ(g_unit_calls.size(), 2u);
    EXPECT_EQ(g_unit_calls[0], (std::pair{ScsiUnitRemove, Unit{0, 0}}));
    EXPECT_EQ(g_unit_calls[1], (std::pair{ScsiUnitStart, Unit{1, 0}}));
}

TEST_F(StorportTest, ARescanAfterTheAdapterWentDoesNothing) {
    g_present = {{0, 0}};
    StorPortNotification(BusChangeDetected, extension_, 0);
    storport::remove_adapter(adapter_);
    EXPECT_EQ(sim::kernel::run_pending(), 1u);
    EXPECT_TRUE(g_unit_calls.empty());
}

TEST_F(StorportTest, APausedUnitResumesOnRequestOrAfterItsTimeout) {
    EXPECT_TRUE(StorPortPauseDevice(extension_, 0, 1, 2, 10));
    EXPECT_TRUE(storport::unit_paused(adapter_, 1, 2));
    EXPECT_FALSE(storport::unit_paused(adapter_, 1, 1));
    sim::kernel::advance(std::chrono::seconds(9));
    EXPECT_TRUE(storport::unit_paused(adapter_, 1, 2));
    sim::kernel::advance(std::chrono::seconds(2));
    EXPECT_FALSE(storport::unit_paused(adapter_, 1, 2));

    EXPECT_TRUE(StorPortPauseDevice(extension_, 0, 0, 0, 0xFFFFFFFF));
    EXPECT_TRUE(StorPortResumeDevice(extension_, 0, 0, 0));
    EXPECT_FALSE(storport::unit_paused(adapter_, 0, 0));
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
    EXPECT_EQ(storport::device_queue_calls(adapter_).size(), 3u);
}

}  // namespace
