// Lookups by NQN and WWID, drive identity by path, the system disk, and PCI
// placement by NQN.
#include "nvme_host_fixture.h"
#include "sim/host/volume.h"
#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/device_enum.h"

namespace {

using zelko::testing::NvmeHostTest;
using DeviceLookup = NvmeHostTest;

TEST_F(DeviceLookup, ControllersAreFoundByNqnAmongOneDriver) {
    std::string path = "before";
    EXPECT_EQ(get_nvme_devpath_by_nqn(kNqnB, path, false), 0) << log.dump();
    EXPECT_EQ(path, controllers[1]->controller_path());
    // Trailing blanks of the wanted NQN do not count.
    EXPECT_EQ(get_nvme_devpath_by_nqn(std::string(kNqnA) + "   ", path, false), 0);
    EXPECT_EQ(path, controllers[0]->controller_path());
    // C is on zelkonvme: only the own listing finds it.
    path = "before";
    EXPECT_EQ(get_nvme_devpath_by_nqn(kNqnC, path, false), -2);
    EXPECT_EQ(path, "before");
    EXPECT_EQ(get_nvme_devpath_by_nqn(kNqnC, path, true), 0);
    EXPECT_EQ(path, controllers[2]->controller_path());
    EXPECT_EQ(get_nvme_devpath_by_nqn("nqn.nobody", path, true), -2);

    // A controller that cannot be identified is passed over.
    sim::Faults::fail_call("IOCTL_STORAGE_QUERY_PROPERTY", 1, STATUS_IO_DEVICE_ERROR);
    path.clear();
    EXPECT_EQ(get_nvme_devpath_by_nqn(kNqnB, path, false), 0);
    EXPECT_EQ(path, controllers[1]->controller_path());
}

TEST_F(DeviceLookup, PlacementByNqn) {
    uint64_t address = 0;
    ASSERT_EQ(get_bdf_by_nqn(kNqnB, address, false), 0) << log.dump();
    EXPECT_EQ(address, sim::host::pci_address(0, 0x81, 0, 0));
    ASSERT_EQ(get_slot_bdf_by_nqn(kNqnC, address, true), 0);
    EXPECT_EQ(address, slots[1].config.address);
    int node = 9;
    EXPECT_EQ(get_numa_node_by_nqn(kNqnC, node), 0) << "found on zelkonvme after the system driver";
    EXPECT_EQ(node, 1);
    EXPECT_EQ(get_numa_node_by_nqn(kNqnA, node), 0);
    EXPECT_EQ(node, 0);

    address = 0xDEAD;
    EXPECT_EQ(get_bdf_by_nqn("nqn.nobody", address, false), -2);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get devpath of nqn nqn.nobody"));
    EXPECT_EQ(get_slot_bdf_by_nqn("nqn.nobody", address, false), -2);
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "[get_slot_bdf_by_nqn]Failed to get devpath of nqn nqn.nobody"));
    EXPECT_EQ(address, 0xDEADu);
    node = 9;
    EXPECT_EQ(get_numa_node_by_nqn("nqn.nobody", node), -2);
    EXPECT_EQ(node, 9);
}

TEST_F(DeviceLookup, DisksAreFoundByWwid) {
    std::string path;
    ASSERT_EQ(find_disk_path_by_wwid("naa.5000112233445566", path), 0) << log.dump();
    EXPECT_EQ(path, scsi_disk);
    EXPECT_TRUE(log.contains("scsi_get_dev_wwid: " + scsi_disk + ": naa.5000112233445566"));
    path = "before";
    EXPECT_EQ(find_disk_path_by_wwid("naa.0000", path), -2);
    EXPECT_EQ(path, "before");
    // Two disks with one WWID: the path that sorts first wins.
    const std::string twin = add_scsi_disk(
        43, "SCSI\\DISK&VEN_SIM&PROD_AAA_TWIN\\4&1&0&000300", "SIM TWIN", "SIM     ",
        {sim::host::DiskIdentifier::naa({0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66})});
    ASSERT_LT(twin, scsi_disk);
    EXPECT_EQ(find_disk_path_by_wwid("naa.5000112233445566", path), 0);
    EXPECT_EQ(path, twin);

    // The engine's own disk: its number, found through the volume identifier.
    EXPECT_EQ(get_own_disk_path_by_wwid("VOLUME-0001", path), 0) << log.dump();
    EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE41");
    EXPECT_EQ(get_own_disk_path_by_wwid("VOLUME-0002", path), -2);
    EXPECT_EQ(path, "N/A");
    // When the number cannot be read the interface path stands in.
    sim::Faults::fail_call("IOCTL_STORAGE_GET_DEVICE_NUMBER", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(get_own_disk_path_by_wwid("VOLUME-0001", path), 0);
    EXPECT_EQ(path, own_disk) << log.dump();
}

TEST_F(DeviceLookup, DriveIdentityByDiskPath) {
    std::string id;
    uint32_t type = 99;
    const std::string nvme_disk = controllers[1]->disk_paths()[1];
    ASSERT_EQ(get_drive_id_by_devpath(nvme_disk, id, type), 0) << log.dump();
    EXPECT_EQ(id, kNqnB);
    EXPECT_EQ(type, static_cast<uint32_t>(zkapi::PDT_NVME_PCI));
    ASSERT_EQ(get_drive_id_by_devpath(scsi_disk, id, type), 0);
    EXPECT_EQ(id, "naa.5000112233445566");
    EXPECT_EQ(type, static_cast<uint32_t>(zkapi::PDT_SCSI));

    // The engine's own disks have no identity here; nothing is written.
    id = "kept";
    type = 99;
    EXPECT_EQ(get_drive_id_by_devpath(own_disk, id, type), -22);
    EXPECT_EQ(id, "kept");
    EXPECT_EQ(type, 99u);
    // A failed query still sets the drive type.
    EXPECT_LT(get_drive_id_by_devpath("\\\\?\\scsi#disk&ven_nvme&prod_gone#1#{x}", id, type), 0);
    EXPECT_EQ(type, static_cast<uint32_t>(zkapi::PDT_NVME_PCI));
    EXPECT_EQ(id, "kept");
}

TEST_F(DeviceLookup, TheSystemDiskIsFoundOnceThroughTheWindowsVolume) {
    // No volume for drive C yet: nothing found, and the next call tries again.
    EXPECT_TRUE(get_system_disk_ids().empty());
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get windows volume name: 2"));

    const auto disk = controllers[0]->disks()[0];
    sim::host::add_volume({"{11111111-2222-3333-4444-555555555555}",
                           'C',
                           {{disk->device_number(), 0, disk->config().size_bytes}},
                           true});
    const auto ids = get_system_disk_ids();
    EXPECT_EQ(ids.count(kNqnA), 1u) << log.dump();
    EXPECT_EQ(ids.size(), 2u) << "the NQN and the WWID";
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "vol name: \\\\?\\Volume{11111111-2222-3333-4444-555555555555}"));
    // Kept for the life of the process.
    controllers[0]->remove();
    EXPECT_EQ(get_system_disk_ids(), ids);
}

}  // namespace
