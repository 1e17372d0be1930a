// Enumeration over the built-in machine, the way the service meets it at start.
#include <gtest/gtest.h>

#include "sim/host/machine.h"
#include "sim/win32/process.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/platform/nvme_subsystem.h"

namespace {

class BuiltInMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::host::clear_machine();
        sim::win32::reset_settings();
        machine = sim::host::install_machine(sim::host::default_machine());
    }
    void TearDown() override { sim::host::clear_machine(); }

    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    std::shared_ptr<sim::host::Machine> machine;
};

TEST_F(BuiltInMachine, DrivesAreListedPlacedAndMoved) {
    NvmeSubsystemList list;
    ASSERT_EQ(list_nvme_subsystems(list), 0);
    ASSERT_EQ(list.subsystems.size(), 4u) << log.dump();
    const std::vector<std::pair<std::string, int>> placed = {
        {"0000:01:00.0", 0}, {"0000:02:00.0", 0}, {"0000:81:00.0", 1}, {"0000:82:00.0", 1}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& s = list.subsystems.at("nqn.2026-01.com.zelko.sim:nvme-" + std::to_string(i));
        EXPECT_EQ(s.first_ctrl_address(), placed[i].first);
        EXPECT_EQ(s.first_ctrl_numa_node(), placed[i].second);
        EXPECT_EQ(s.namespaces.at(1).size, 32ull << 30);
        uint64_t slot = 0;
        ASSERT_EQ(get_slot_bdf_by_nqn(s.nqn, slot, false), 0);
        EXPECT_EQ(slot, machine->slots[i].config.address);
    }
    // The system disk is the boot disk, not one of the NVMe drives.
    const auto ids = get_system_disk_ids();
    ASSERT_EQ(ids.size(), 1u) << log.dump();
    EXPECT_EQ(*ids.begin(), "naa.50015A4C00000001");

    // Taking over drive 2 and giving it back.
    const std::string nqn = "nqn.2026-01.com.zelko.sim:nvme-2";
    ASSERT_EQ(nvme_bind(nqn), 0) << log.dump();
    NvmeSubsystemList after;
    list_nvme_subsystems(after);
    EXPECT_EQ(after.subsystems.count(nqn), 0u);
    std::string path;
    EXPECT_EQ(get_nvme_devpath_by_nqn(nqn, path, true), 0);
    EXPECT_EQ(release_unconfigured_nvme({}), 0);
    EXPECT_EQ(get_nvme_devpath_by_nqn(nqn, path, false), 0);
    EXPECT_EQ(machine->nvme_controllers[2]->disks()[0]->device_number(), 3u)
        << "the disk comes back under its number";
    // Nothing ran on the host.
    for (const auto& launch : sim::win32::process_journal()) {
        EXPECT_FALSE(launch.real);
    }
}

}  // namespace
