// The device installer's driver side and the device lookups by path and id.
#include <windows.h>

#include <devpkey.h>
#include <newdev.h>
#include <ntddstor.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/handles.h"

namespace {

sim::win32::DriverPackage package(const char* description, const char* inf) {
    sim::win32::DriverPackage p;
    p.description = description;
    p.manufacturer = "Maker";
    p.provider = "Provider";
    p.inf_path = inf;
    p.section = "Install";
    p.hardware_id = "PCI\\VEN_1234&DEV_0001";
    p.version = 0x0001000200030004ull;
    return p;
}

class Win32DriverSide : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::clear_device_tree();
        sim::win32::DeviceNode slot;
        slot.instance_id = "PCI\\VEN_8086&DEV_0001\\3&11&0&08";
        slot.set_text_property(DEVPKEY_Device_LocationInfo, "PCI bus 0, device 1, function 0");
        sim::win32::add_device_node(std::move(slot));

        sim::win32::DeviceNode ctrl;
        ctrl.instance_id = "PCI\\VEN_1234&DEV_0001\\4&22&0&0008";
        ctrl.set_text_property(DEVPKEY_Device_Parent, "PCI\\VEN_8086&DEV_0001\\3&11&0&08");
        ctrl.set_text_property(DEVPKEY_Device_LocationInfo, "PCI bus 3, device 0, function 0");
        ctrl.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT, kPath, true});
        ctrl.compatible_drivers = {package("System NVMe", "C:\\Windows\\INF\\stornvme.inf"),
                                   package("Other NVMe", "C:\\Windows\\INF\\oem7.inf")};
        ctrl.bind_driver(ctrl.compatible_drivers[0]);
        ctrl.driver_installed = [this](const sim::win32::DeviceNode& node,
                                       const sim::win32::DriverPackage& driver) {
            installed.push_back(node.instance_id + " " + driver.description);
            return hook_error;
        };
        sim::win32::add_device_node(std::move(ctrl));
    }
    void TearDown() override { sim::win32::clear_device_tree(); }

    // Opens the controller's interface into a new set and finds its device.
    HDEVINFO open(SP_DEVINFO_DATA& info) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof(iface);
        EXPECT_TRUE(SetupDiOpenDeviceInterfaceW(set, kWidePath, 0, &iface));
        EXPECT_EQ(iface.Flags, SPINT_ACTIVE);
        info = {};
        info.cbSize = sizeof(info);
        DWORD needed = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, &info));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(SetupDiDeleteDeviceInterfaceData(set, &iface));
        return set;
    }

    static std::u16string property(HDEVINFO set, SP_DEVINFO_DATA& info, const DEVPROPKEY& key) {
        char16_t text[256] = {};
        DEVPROPTYPE type = 0;
        if (!SetupDiGetDevicePropertyW(set, &info, &key, &type, reinterpret_cast<PBYTE>(text),
                                       sizeof(text), nullptr, 0)) {
            return u"<none>";
        }
        return text;
    }

    static constexpr const char* kPath = "\\\\?\\pci#ven_1234&dev_0001#4&22&0&0008#{port}";
    static constexpr const char16_t* kWidePath = u"\\\\?\\PCI#VEN_1234&DEV_0001#4&22&0&0008#{port}";
    std::vector<std::string> installed;
    DWORD hook_error = ERROR_SUCCESS;
};

TEST_F(Win32DriverSide, OpenByInterfacePathThenParentByInstanceId) {
    SP_DEVINFO_DATA info{};
    HDEVINFO set = open(info);
    EXPECT_EQ(info.DevInst,
              sim::win32::find_device_node("pci\\ven_1234&dev_0001\\4&22&0&0008")->dev_inst);
    EXPECT_EQ(property(set, info, DEVPKEY_Device_LocationInfo), u"PCI bus 3, device 0, function 0");
    EXPECT_EQ(property(set, info, DEVPKEY_Device_DriverDesc), u"System NVMe");
    EXPECT_EQ(property(set, info, DEVPKEY_Device_DriverInfPath), u"stornvme.inf");
    const std::u16string parent = property(set, info, DEVPKEY_Device_Parent);
    SetupDiDestroyDeviceInfoList(set);

    set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA parent_info{};
    parent_info.cbSize = sizeof(parent_info);
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, parent.c_str(), nullptr, 0, &parent_info));
    EXPECT_EQ(property(set, parent_info, DEVPKEY_Device_LocationInfo),
              u"PCI bus 0, device 1, function 0");
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, u"PCI\\NOPE\\0", nullptr, 0, &parent_info));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, u"\\\\?\\nothing#{port}", 0, &iface));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32DriverSide, CompatibleDriversWithTheirDetails) {
    SP_DEVINFO_DATA info{};
    HDEVINFO set = open(info);
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof(driver);
    // No list built yet: nothing to walk.
    EXPECT_FALSE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 0, &driver));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));

    std::vector<std::u16string> descriptions;
    std::vector<std::u16string> infs;
    for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, i, &driver); ++i) {
        descriptions.emplace_back(driver.Description);
        EXPECT_EQ(std::u16string(driver.MfgName), u"Maker");
        EXPECT_EQ(driver.DriverVersion, 0x0001000200030004ull);
        DWORD needed = 0;
        EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &info, &driver, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        ASSERT_GE(needed, sizeof(SP_DRVINFO_DETAIL_DATA_W));
        std::vector<uint8_t> storage(needed, 0);
        auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
        EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &info, &driver, detail, needed - 1, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set, &info, &driver, detail, needed, nullptr));
        infs.emplace_back(detail->InfFileName);
        EXPECT_EQ(std::u16string(detail->DrvDescription), descriptions.back());
        EXPECT_EQ(std::u16string(detail->HardwareID), u"PCI\\VEN_1234&DEV_0001");
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(descriptions, (std::vector<std::u16string>{u"System NVMe", u"Other NVMe"}));
    EXPECT_EQ(infs, (std::vector<std::u16string>{u"C:\\Windows\\INF\\stornvme.inf",
                                                 u"C:\\Windows\\INF\\oem7.inf"}));

    // A record of the wrong size is refused.
    driver.cbSize = 1560;
    EXPECT_FALSE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 0, &driver));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
    driver.cbSize = sizeof(driver);
    EXPECT_FALSE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 0, &driver));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32DriverSide, InstallingADriverRebindsTheLiveNodeAndRunsItsHook) {
    SP_DEVINFO_DATA info{};
    HDEVINFO set = open(info);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof(driver);
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 1, &driver));
    BOOL reboot = TRUE;
    ASSERT_TRUE(DiInstallDevice(nullptr, set, &info, &driver, 0, &reboot));
    EXPECT_FALSE(reboot);
    EXPECT_EQ(installed,
              (std::vector<std::string>{"PCI\\VEN_1234&DEV_0001\\4&22&0&0008 Other NVMe"}));
    // The set and a fresh walk both see the new driver.
    EXPECT_EQ(property(set, info, DEVPKEY_Device_DriverDesc), u"Other NVMe");
    EXPECT_EQ(property(set, info, DEVPKEY_Device_DriverInfPath), u"oem7.inf");
    auto node = sim::win32::find_device_node("PCI\\VEN_1234&DEV_0001\\4&22&0&0008");
    EXPECT_EQ(node->text_property(DEVPKEY_Device_DriverInfPath), "oem7.inf");

    // The device asks for a reboot.
    sim::win32::update_device_node(node->instance_id,
                                   [](auto& n) { n.install_needs_reboot = true; });
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 0, &driver));
    ASSERT_TRUE(DiInstallDevice(nullptr, set, &info, &driver, 0, &reboot));
    EXPECT_TRUE(reboot);

    // A hook that fails makes the install fail with its error.
    hook_error = ERROR_GEN_FAILURE;
    EXPECT_FALSE(DiInstallDevice(nullptr, set, &info, &driver, 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32DriverSide, FailuresLeaveTheDriverAsItWas) {
    for (const char* entry :
         {"SetupDiCreateDeviceInfoList", "SetupDiOpenDeviceInterface", "SetupDiBuildDriverInfoList",
          "SetupDiEnumDriverInfo", "SetupDiGetDriverInfoDetail", "DiInstallDevice"}) {
        sim::Faults::reset();
        sim::Faults::fail_always(entry, ERROR_ACCESS_DENIED);
        bool failed = false;
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof(iface);
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        SP_DRVINFO_DATA_V2_W driver{};
        driver.cbSize = sizeof(driver);
        std::vector<uint8_t> storage(4096, 0);
        auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
        failed = set == INVALID_HANDLE_VALUE ||
                 !SetupDiOpenDeviceInterfaceW(set, kWidePath, 0, &iface) ||
                 (SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &info),
                  !SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER)) ||
                 !SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 1, &driver) ||
                 !SetupDiGetDriverInfoDetailW(set, &info, &driver, detail, 4096, nullptr) ||
                 !DiInstallDevice(nullptr, set, &info, &driver, 0, nullptr);
        EXPECT_TRUE(failed) << entry;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << entry;
        if (set != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set);
        }
        EXPECT_EQ(sim::win32::find_device_node("PCI\\VEN_1234&DEV_0001\\4&22&0&0008")
                      ->text_property(DEVPKEY_Device_DriverDesc),
                  "System NVMe")
            << entry;
        EXPECT_TRUE(installed.empty()) << entry;
    }
}

TEST_F(Win32DriverSide, InstallingOnAVanishedDeviceFails) {
    SP_DEVINFO_DATA info{};
    HDEVINFO set = open(info);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof(driver);
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 1, &driver));
    sim::win32::remove_device_node("PCI\\VEN_1234&DEV_0001\\4&22&0&0008");
    EXPECT_FALSE(DiInstallDevice(nullptr, set, &info, &driver, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    EXPECT_TRUE(installed.empty());
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
