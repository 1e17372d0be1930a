// The NVMe subsystem listing over the small host.
#include "zelkoserver/platform/nvme_subsystem.h"

#include "nvme_host_fixture.h"
#include "zelkoserver/platform/device_enum.h"

namespace {

using zelko::testing::NvmeHostTest;
using NvmeSubsystems = NvmeHostTest;

TEST_F(NvmeSubsystems, SubsystemsWithTheirIdentityNamespacesAndControllers) {
    NvmeSubsystemList list;
    ASSERT_EQ(list_nvme_subsystems(list), 0) << log.dump();
    ASSERT_EQ(list.subsystems.size(), 2u) << "C is on zelkonvme";

    const auto& a = list.subsystems.at(kNqnA);
    EXPECT_EQ(a.nqn, kNqnA);
    EXPECT_EQ(a.serial, sim::host::nvme_padded("SER-A", 20));
    EXPECT_EQ(a.firmware, sim::host::nvme_padded("1.0", 8));
    EXPECT_EQ(a.model, sim::host::nvme_padded("SIM NVMe A", 40)) << "the disk's product id";
    EXPECT_EQ(a.first_ctrl_address(), "0000:03:00.0");
    EXPECT_EQ(a.first_ctrl_numa_node(), 0);
    EXPECT_FALSE(a.has_no_pcie_ctrl());
    ASSERT_EQ(a.namespaces.size(), 1u);
    EXPECT_EQ(a.disks, 1u);
    EXPECT_EQ(a.namespaces.at(1).kind, "ns");
    EXPECT_EQ(a.namespaces.at(1).size, 64ull << 20);
    EXPECT_EQ(a.namespaces.at(1).dev_path, controllers[0]->disk_paths()[0]);
    EXPECT_EQ(a.controllers.at("ctrl").transport, "pcie");
    EXPECT_EQ(a.controllers.at("ctrl").dev_path, controllers[0]->disk_paths()[0]);

    // B has two namespaces: one subsystem whose namespace and controller are
    // those of the disk path that sorts last, a WWID entry for each disk, and
    // both disks counted.
    const auto& b = list.subsystems.at(kNqnB);
    const auto b_paths = controllers[1]->disk_paths();
    const std::string last = std::max(b_paths[0], b_paths[1]);
    ASSERT_EQ(b.namespaces.size(), 1u);
    EXPECT_EQ(b.disks, 2u);
    EXPECT_EQ(b.namespaces.at(1).dev_path, last);
    EXPECT_EQ(b.controllers.at("ctrl").dev_path, last);
    EXPECT_EQ(b.first_ctrl_address(), "0000:81:00.0");
    EXPECT_EQ(b.first_ctrl_numa_node(), 1);
    size_t b_refs = 0;
    for (const auto& [wwid, ref] : list.by_wwid) {
        EXPECT_EQ(ref.nsid, 1);
        b_refs += ref.nqn == kNqnB;
    }
    EXPECT_EQ(b_refs, 2u);
    EXPECT_EQ(list.by_wwid.size(), 3u);
    EXPECT_EQ(list.by_wwid.at(a.namespaces.at(1).wwid).nqn, kNqnA);
}

TEST_F(NvmeSubsystems, DisksThatFailAStepAreLeftOut) {
    // A's disk length cannot be read (its disk is the first NVMe disk walked,
    // and the length query comes last): it is identified, yet absent.
    const std::string a_disk = controllers[0]->disk_paths()[0];
    sim::Faults::fail_call("IOCTL_DISK_GET_LENGTH_INFO", 1, STATUS_IO_DEVICE_ERROR);
    NvmeSubsystemList list;
    EXPECT_EQ(list_nvme_subsystems(list), 0);
    EXPECT_EQ(list.subsystems.count(kNqnA), 0u);
    EXPECT_EQ(list.subsystems.count(kNqnB), 1u);
    EXPECT_EQ(list.by_wwid.size(), 2u);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to get disk info: " + a_disk)) << log.dump();

    // A disk whose controller cannot be placed.
    sim::win32::update_device_node(controllers[1]->instance_id(), [](auto& node) {
        node.set_text_property(DEVPKEY_Device_LocationInfo, "On the mainboard");
    });
    NvmeSubsystemList second;
    EXPECT_EQ(list_nvme_subsystems(second), 0);
    EXPECT_EQ(second.subsystems.count(kNqnB), 0u);
    EXPECT_TRUE(log.has(spdlog::level::warn, std::string("Failed to get slot bdf: ") + kNqnB));
}

TEST_F(NvmeSubsystems, AHostWithoutNvmeDisksAndEmptySubsystems) {
    for (auto& c : controllers) {
        c->remove();
    }
    NvmeSubsystemList list;
    EXPECT_EQ(list_nvme_subsystems(list), 0);
    EXPECT_TRUE(list.subsystems.empty());
    EXPECT_TRUE(list.by_wwid.empty());

    NvmeSubsystem fabric;
    EXPECT_EQ(fabric.first_ctrl_address(), "");
    EXPECT_EQ(fabric.first_ctrl_numa_node(), -1);
    EXPECT_TRUE(fabric.has_no_pcie_ctrl());
    fabric.controllers["ctrl"].transport = "tcp";
    EXPECT_TRUE(fabric.has_no_pcie_ctrl());
    fabric.controllers["ctrl"].transport = "pcie";
    EXPECT_FALSE(fabric.has_no_pcie_ctrl());
}

}  // namespace
