// Listings of disks and controllers, and PCI placement by device path.
#include "zelkoserver/platform/device_enum.h"

#include "nvme_host_fixture.h"

namespace {

using zelko::testing::NvmeHostTest;

using DeviceEnum = NvmeHostTest;

TEST_F(DeviceEnum, DisksAreListedByOwnershipAndKind) {
    PathSet nvme;
    EXPECT_EQ(list_disk_paths(nvme, false, true), 0);
    PathSet expected_nvme;
    for (size_t i : {0, 1}) {
        for (const auto& p : controllers[i]->disk_paths()) {
            expected_nvme.insert(p);
        }
    }
    EXPECT_EQ(nvme, expected_nvme);
    EXPECT_EQ(nvme.size(), 3u) << "the zelkonvme controller shows no disk";
    EXPECT_TRUE(controllers[2]->disk_paths().empty());

    PathSet scsi;
    EXPECT_EQ(list_scsi_disk_paths(scsi), 0);
    EXPECT_EQ(scsi, PathSet{scsi_disk}) << "no disk without a friendly name";
    EXPECT_EQ(scsi.count(nameless_disk), 0u);
    PathSet own;
    EXPECT_EQ(list_disk_paths(own, true, false), 0);
    EXPECT_EQ(own, PathSet{own_disk});
    PathSet own_nvme;
    list_disk_paths(own_nvme, true, true);
    EXPECT_TRUE(own_nvme.empty());

    // Only "ven_nvme" or "VEN_NVME" make a disk an NVMe disk.
    sim::win32::DeviceNode mixed;
    mixed.instance_id = "SCSI\\Mixed\\0";
    mixed.set_text_property(DEVPKEY_Device_FriendlyName, "Mixed");
    mixed.interfaces.push_back(
        {GUID_DEVINTERFACE_DISK, "\\\\?\\scsi#disk&Ven_Nvme&prod_x#1#{53f56307}", true});
    sim::win32::add_device_node(mixed);
    PathSet again;
    list_scsi_disk_paths(again);
    EXPECT_EQ(again.count("\\\\?\\scsi#disk&Ven_Nvme&prod_x#1#{53f56307}"), 1u);

    // The listing adds to what the set held; a failed device set lists nothing.
    sim::Faults::fail_call("SetupDiGetClassDevs", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(list_disk_paths(again, false, true), 0);
    EXPECT_EQ(again.size(), 2u);
}

TEST_F(DeviceEnum, ControllersAreListedByDriver) {
    PathSet system;
    PathSet own;
    EXPECT_EQ(zelko_os_nvme_list(system, false), 0);
    EXPECT_EQ(zelko_os_nvme_list(own, true), 0);
    EXPECT_EQ(system,
              (PathSet{controllers[0]->controller_path(), controllers[1]->controller_path()}));
    EXPECT_EQ(own, PathSet{controllers[2]->controller_path()})
        << "the zelkonvme controller's INF is readable too, yet it is only listed as own";

    // An inactive interface is skipped.
    sim::win32::update_device_node(controllers[0]->instance_id(),
                                   [](auto& node) { node.interfaces[0].active = false; });
    PathSet after;
    zelko_os_nvme_list(after, false);
    EXPECT_EQ(after, PathSet{controllers[1]->controller_path()});
    EXPECT_TRUE(log.has(spdlog::level::debug, "Skip inactive interface"));

    // A controller that vanishes between two walks is missing from the second.
    controllers[1]->remove();
    PathSet last;
    zelko_os_nvme_list(last, false);
    EXPECT_TRUE(last.empty());
}

TEST_F(DeviceEnum, LocationTextsParse) {
    struct Case {
        std::u16string text;
        int rc;
        uint64_t address;
    };
    const Case cases[] = {
        {u"PCI bus 3, device 0, function 0", 0, 0x30000},
        {u"PCI bus 129, device 31, function 7", 0, 0x811F07},
        {u"PCI segment 2, bus 1, device 2, function 3", 0, 0x2010203},
        {u"PCI bus 300, device 0, function 0", 0, 0x2C0000},  // low 8 bits of the bus
        {u"Internal port 3", -22, 0xDEAD},
        {u"PCI bus 3, device 0", -22, 0xDEAD},
        {u"PCI bus 3, device 0, function 0 (slot 4)", -22, 0xDEAD},
        {u"", -22, 0xDEAD},
    };
    for (const auto& c : cases) {
        uint64_t address = 0xDEAD;
        EXPECT_EQ(parse_pci_location(c.text, address), c.rc);
        EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(format_bdf(0, 3, 0, 0), "0000:03:00.0");
    EXPECT_EQ(format_bdf(0x1ffff, 0xab, 0x1f, 7), "1ffff:ab:1f.7");
    EXPECT_TRUE(is_win32_device_path("\\\\?\\pci#x"));
    EXPECT_FALSE(is_win32_device_path("\\\\.\\PHYSICALDRIVE0"));
    EXPECT_FALSE(is_win32_device_path("\\\\?"));
}

TEST_F(DeviceEnum, ControllersArePlacedByAddressSlotAndNumaNode) {
    uint64_t address = 0;
    ASSERT_EQ(get_bdf_by_devpath(controllers[1]->controller_path(), address), 0) << log.dump();
    EXPECT_EQ(address, sim::host::pci_address(0, 0x81, 0, 0));
    ASSERT_EQ(get_slot_bdf_by_devpath(controllers[1]->controller_path(), address), 0);
    EXPECT_EQ(address, slots[1].config.address);
    int node = 7;
    EXPECT_EQ(get_numa_node_by_path(controllers[1]->controller_path(), node), 0);
    EXPECT_EQ(node, 1);
    EXPECT_EQ(get_numa_node_by_path(controllers[0]->disk_paths()[0], node), 0);
    EXPECT_EQ(node, 0);

    // A path that cannot be opened.
    EXPECT_EQ(get_numa_node_by_path("\\\\?\\nothing#{x}", node),
              -static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(node, -1);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile \\\\?\\nothing#{x}: 2"));
    sim::Faults::fail_call("GetNumaNodeNumberFromHandle", 1, ERROR_INVALID_FUNCTION);
    node = 5;
    EXPECT_EQ(get_numa_node_by_path(scsi_disk, node), -1);
    EXPECT_EQ(node, -1);
}

TEST_F(DeviceEnum, PlacementFailuresAnswerTheirResults) {
    const std::string path = controllers[0]->controller_path();
    struct Case {
        const char* entry;
        uint64_t nth;
        bool slot;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"SetupDiCreateDeviceInfoList", 1, false, -2, "SetupDiCreateDeviceInfoList failed: 5"},
        {"SetupDiOpenDeviceInterface", 1, false, -2, "SetupDiOpenDeviceInterface failed: 5"},
        {"SetupDiGetDeviceInterfaceDetail", 1, false, -22,
         "SetupDiGetDeviceInterfaceDetail failed: 5"},
        {"SetupDiGetDeviceProperty", 1, false, -22, "SetupDiGetDeviceProperty failed: 5"},
        {"SetupDiGetDeviceProperty", 1, true, -22, "SetupDiGetDeviceProperty failed: 5"},
        {"SetupDiCreateDeviceInfoList", 2, true, -2, "SetupDiCreateDeviceInfoList failed: 5"},
        {"SetupDiOpenDeviceInfo", 1, true, -2, "SetupDiOpenDeviceInfoW failed: 5"},
        {"SetupDiGetDeviceProperty", 2, true, -22, "Get parent device location info failed: 5"},
    };
    for (const auto& c : cases) {
        sim::Faults::reset();
        log.clear();
        sim::Faults::fail_call(c.entry, c.nth, ERROR_ACCESS_DENIED);
        uint64_t address = 0xDEAD;
        const int rc =
            c.slot ? get_slot_bdf_by_devpath(path, address) : get_bdf_by_devpath(path, address);
        EXPECT_EQ(rc, c.rc) << c.entry << " " << c.nth;
        EXPECT_EQ(address, 0xDEADu) << c.entry;
        EXPECT_TRUE(log.contains(c.message)) << c.entry << "\n" << log.dump();
    }

    // A location text that does not parse is an error, not address 0.
    sim::Faults::reset();
    sim::win32::update_device_node(controllers[0]->instance_id(), [](auto& node) {
        node.set_text_property(DEVPKEY_Device_LocationInfo, "Embedded controller");
    });
    uint64_t address = 0xDEAD;
    EXPECT_EQ(get_bdf_by_devpath(path, address), -22);
    EXPECT_EQ(address, 0xDEADu);
    EXPECT_TRUE(log.has(spdlog::level::err, "Unrecognised PCI location: Embedded controller"));
}

}  // namespace
