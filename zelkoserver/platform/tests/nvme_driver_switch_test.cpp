// Moving a controller between the system NVMe driver and zelkonvme.
#include "zelkoserver/platform/nvme_driver_switch.h"

#include "nvme_host_fixture.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/text.h"

namespace {

using sim::host::NvmeDriver;

class NvmeDriverSwitch : public zelko::testing::NvmeHostTest {
  protected:
    static std::u16string wide(const std::string& path) {
        return multibyte_to_wide(path.c_str(), CP_UTF8);
    }
    static PathSet listed(bool own) {
        PathSet paths;
        zelko_os_nvme_list(paths, own);
        return paths;
    }
    static PathSet nvme_disks() {
        PathSet paths;
        list_disk_paths(paths, false, true);
        return paths;
    }
};

TEST_F(NvmeDriverSwitch, ToZelkonvmeAndBackChangesPathsAndDriver) {
    auto& ctrl = *controllers[1];
    const auto disks = ctrl.disk_paths();
    ASSERT_EQ(disks.size(), 2u);
    std::vector<NvmeDriver> seen;
    ctrl.on_driver_change([&](NvmeDriver d) { seen.push_back(d); });

    ASSERT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), true), 0) << log.dump();
    EXPECT_EQ(ctrl.driver(), NvmeDriver::zelkonvme);
    EXPECT_EQ(listed(true).count(ctrl.controller_path()), 1u);
    EXPECT_EQ(listed(false).count(ctrl.controller_path()), 0u);
    for (const auto& d : disks) {
        EXPECT_EQ(nvme_disks().count(d), 0u) << "the disk leaves with the system driver";
        EXPECT_FALSE(sim::win32::find_device(d));
    }
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "Current driver 'Standard NVM Express Controller'; zelko_binded=false, "
                        "bind to zelko"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Compat Driver: Zelko NVMe Controller"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Set driver to Zelko NVMe Controller"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Setting driver done"));

    ASSERT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), false), 0) << log.dump();
    EXPECT_EQ(ctrl.driver(), NvmeDriver::system);
    EXPECT_EQ(listed(false).count(ctrl.controller_path()), 1u);
    for (const auto& d : disks) {
        EXPECT_EQ(nvme_disks().count(d), 1u);
        EXPECT_TRUE(sim::win32::find_device(d));
    }
    EXPECT_EQ(seen, (std::vector<NvmeDriver>{NvmeDriver::zelkonvme, NvmeDriver::system}));

    // Asking for the driver it already has changes nothing.
    log.clear();
    EXPECT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), false), 0);
    EXPECT_TRUE(log.has(spdlog::level::debug, "Driver already binded"));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(NvmeDriverSwitch, AFailureAtEachStepLeavesTheControllerWhereItWas) {
    struct Case {
        const char* entry;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"SetupDiCreateDeviceInfoList", -2, "SetupDiCreateDeviceInfoList failed: 5"},
        {"SetupDiOpenDeviceInterface", -2, "SetupDiOpenDeviceInterface failed: 5"},
        {"SetupDiGetDeviceInterfaceDetail", -22, "SetupDiGetDeviceInterfaceDetail failed: 5"},
        {"SetupDiGetDeviceProperty", -22, "SetupDiGetDeviceProperty failed: 5"},
        {"SetupDiBuildDriverInfoList", -22, "SetupDiBuildDriverInfoList failed: 5"},
        {"SetupDiGetDriverInfoDetail", -22, "SetupDiGetDriverInfoDetail failed: 5"},
        {"DiInstallDevice", -22, "DiInstallDevice failed: 5"},
    };
    auto& ctrl = *controllers[0];
    for (bool bind : {true, false}) {
        if (!bind) {
            ASSERT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), true), 0);
        }
        const NvmeDriver before = ctrl.driver();
        for (const auto& c : cases) {
            sim::Faults::reset();
            log.clear();
            sim::Faults::fail_always(c.entry, ERROR_ACCESS_DENIED);
            EXPECT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), bind), c.rc) << c.entry;
            EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << c.entry << "\n" << log.dump();
            if (c.rc == -22) {
                EXPECT_TRUE(log.has(spdlog::level::debug, "Setting driver failed")) << c.entry;
            }
            sim::Faults::clear(c.entry);
            EXPECT_EQ(ctrl.driver(), before) << c.entry;
            EXPECT_EQ(listed(bind).count(ctrl.controller_path()), 0u) << c.entry;
        }
        sim::Faults::reset();
    }
}

TEST_F(NvmeDriverSwitch, NoMatchingDriverIsAnError) {
    // A controller that offers only the system driver cannot be taken over.
    auto lone = place(sim::host::pci_address(0, 4, 0, 0), 0, NvmeDriver::system,
                      "nqn.2026-01.com.example:sim-d", "SIM NVMe D", 1);
    sim::win32::update_device_node(lone->instance_id(), [](auto& node) {
        node.compatible_drivers.erase(node.compatible_drivers.begin() + 1);
    });
    EXPECT_EQ(switch_nvme_driver(wide(lone->controller_path()), true), -2);
    EXPECT_EQ(lone->driver(), NvmeDriver::system);
    EXPECT_TRUE(log.has(spdlog::level::err, "No compatible driver to bind to zelko"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Setting driver failed"));
}

TEST_F(NvmeDriverSwitch, TheSystemDriverIsFoundInTheWindowsFolder) {
    auto& ctrl = *controllers[2];  // on zelkonvme
    // Windows lives elsewhere: the package at C:\Windows\INF is not the
    // system's, so nothing matches.
    sim::win32::set_windows_folder("D:\\Windows");
    EXPECT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), false), -2);
    EXPECT_EQ(ctrl.driver(), NvmeDriver::zelkonvme);
    // The folder that the packages name: the system driver is found there.
    sim::win32::set_windows_folder("c:\\windows");
    EXPECT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), false), 0) << log.dump();
    EXPECT_EQ(ctrl.driver(), NvmeDriver::system);
    // Without the Windows folder nothing is installed.
    ASSERT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), true), 0);
    sim::Faults::fail_always("GetWindowsDirectoryW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(switch_nvme_driver(wide(ctrl.controller_path()), false), -22);
    EXPECT_EQ(ctrl.driver(), NvmeDriver::zelkonvme);
}

TEST_F(NvmeDriverSwitch, ASwitchThatNeedsARebootStillSucceeds) {
    sim::win32::update_device_node(controllers[0]->instance_id(),
                                   [](auto& node) { node.install_needs_reboot = true; });
    EXPECT_EQ(switch_nvme_driver(wide(controllers[0]->controller_path()), true), 0);
    EXPECT_TRUE(log.has(spdlog::level::info, "Please reboot to finish!!!\n"));
}

}  // namespace

namespace {

using sim::host::NvmeDriver;

class NvmeBind : public zelko::testing::NvmeHostTest {
  protected:
    static std::vector<std::string> commands() {
        std::vector<std::string> lines;
        for (const auto& launch : sim::win32::process_journal()) {
            EXPECT_TRUE(launch.shell);
            lines.push_back(launch.command_line);
        }
        return lines;
    }
    const std::vector<std::string> kAround = {
        "C:\\Windows\\System32\\diskperf.exe -N >nul 2>&1",
        "C:\\Windows\\System32\\taskkill.exe /F /IM taskmgr* >nul 2>&1",
        "C:\\Windows\\System32\\taskkill.exe /F /IM wmiapsrv* >nul 2>&1",
        "C:\\Windows\\System32\\diskperf.exe -Y >nul 2>&1",
    };
};

TEST_F(NvmeBind, BindAndUnbindByNqnRunTheCommandLinesAround) {
    ASSERT_EQ(nvme_bind(kNqnA), 0) << log.dump();
    EXPECT_EQ(controllers[0]->driver(), NvmeDriver::zelkonvme);
    EXPECT_EQ(commands(), kAround);
    EXPECT_TRUE(log.has(spdlog::level::debug, std::string("bind ") + kNqnA + " done"));

    // Already on zelkonvme: nothing runs.
    sim::win32::clear_process_journal();
    EXPECT_EQ(nvme_bind(kNqnA), 0);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(log.has(spdlog::level::debug, std::string("nqn ") + kNqnA + " binded to zelko"));

    ASSERT_EQ(nvme_unbind(kNqnA), 0) << log.dump();
    EXPECT_EQ(controllers[0]->driver(), NvmeDriver::system);
    EXPECT_EQ(commands(), kAround);
    EXPECT_EQ(controllers[0]->disk_paths().size(), 1u);

    sim::win32::clear_process_journal();
    ASSERT_EQ(nvme_unbind_devpath(kNqnC, controllers[2]->controller_path()), 0);
    EXPECT_EQ(controllers[2]->driver(), NvmeDriver::system);
    EXPECT_EQ(commands(), kAround);
}

TEST_F(NvmeBind, AbsentControllersAndFailedSwitches) {
    EXPECT_EQ(nvme_bind("nqn.nobody"), -2);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get devpath of nqn nqn.nobody"));
    EXPECT_EQ(nvme_unbind(kNqnA), -2) << "A is not on zelkonvme";
    EXPECT_TRUE(commands().empty());

    sim::Faults::fail_call("DiInstallDevice", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(nvme_bind(kNqnB), -22);
    EXPECT_TRUE(log.has(spdlog::level::err, std::string("bind ") + kNqnB + " failed"));
    EXPECT_EQ(controllers[1]->driver(), NvmeDriver::system);
    EXPECT_EQ(commands(), kAround) << "the counters are turned on again after a failure";

    // The programs come from the system folder, wherever Windows lives.
    sim::win32::clear_process_journal();
    sim::win32::set_windows_folder("D:\\Win");
    EXPECT_EQ(nvme_unbind(kNqnC), -2) << "its packages name C:\\Windows";
    ASSERT_FALSE(commands().empty());
    EXPECT_EQ(commands()[0], "D:\\Win\\System32\\diskperf.exe -N >nul 2>&1");
}

TEST_F(NvmeBind, UnconfiguredControllersAreGivenBack) {
    ASSERT_EQ(nvme_bind(kNqnA), 0);
    ASSERT_EQ(nvme_bind(kNqnB), 0);
    sim::win32::clear_process_journal();
    EXPECT_EQ(release_unconfigured_nvme({kNqnB, "naa.5000112233445566", "nqn.nobody"}), 0);
    EXPECT_EQ(controllers[0]->driver(), NvmeDriver::system);
    EXPECT_EQ(controllers[1]->driver(), NvmeDriver::zelkonvme);
    EXPECT_EQ(controllers[2]->driver(), NvmeDriver::system);
    EXPECT_TRUE(commands().empty()) << "no command lines, no lock";

    EXPECT_EQ(release_unconfigured_nvme({}), 0);
    EXPECT_EQ(controllers[1]->driver(), NvmeDriver::system);
}

}  // namespace
