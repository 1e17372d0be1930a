#include <windows.h>

#include <devpkey.h>
#include <ntddstor.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/handles.h"

namespace {

constexpr GUID kSecondClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

class Win32SetupApi : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::clear_device_tree();
        add("ROOT\\A\\0", u"First",
            {{GUID_DEVINTERFACE_STORAGEPORT, "\\\\?\\root#a#0#{port}", true}}, true);
        add("ROOT\\B\\0", u"Gone",
            {{GUID_DEVINTERFACE_STORAGEPORT, "\\\\?\\root#b#0#{port}", true}}, false);
        add("ROOT\\C\\0", u"Third",
            {{kSecondClass, "\\\\?\\root#c#0#{other}", true},
             {GUID_DEVINTERFACE_STORAGEPORT, "\\\\?\\root#c#0#{port}", false}},
            true);
    }
    void TearDown() override { sim::win32::clear_device_tree(); }

    static void add(const char* id, std::u16string desc,
                    std::vector<sim::win32::DeviceInterface> interfaces, bool present) {
        sim::win32::DeviceNode node;
        node.instance_id = id;
        node.present = present;
        node.set_string_property(DEVPKEY_Device_DeviceDesc, desc);
        node.interfaces = std::move(interfaces);
        sim::win32::add_device_node(std::move(node));
    }
};

TEST_F(Win32SetupApi, PresentDevicesOfAnInterfaceClass) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    DWORD index = 0;
    for (; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        char16_t text[32] = {};
        DEVPROPTYPE type = 0;
        DWORD needed = 0;
        ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_DeviceDesc, &type,
                                              reinterpret_cast<PBYTE>(text), sizeof(text), &needed,
                                              0));
        EXPECT_EQ(type, DEVPROP_TYPE_STRING);
        names.emplace_back(text);
        EXPECT_EQ(needed, (names.back().size() + 1) * 2);
        // Too small a buffer says how much is needed.
        EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_DeviceDesc, &type,
                                               reinterpret_cast<PBYTE>(text), 2, &needed, 0));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"First", u"Third"}));

    // The third device's port interface is its first of that class, inactive.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &info));
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
    EXPECT_EQ(iface.Flags & SPINT_ACTIVE, 0u);
    EXPECT_FALSE(
        SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 1, &iface));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Without a device: every interface of the class in the set.
    ASSERT_TRUE(
        SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
    EXPECT_EQ(iface.Flags & SPINT_ACTIVE, SPINT_ACTIVE);

    const size_t open = sim::win32::open_handle_count();
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(sim::win32::open_handle_count(), open - 1);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32SetupApi, InterfaceDetailSizeQuery) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(
        SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));

    const std::u16string path = u"\\\\?\\root#a#0#{port}";
    DWORD needed = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 4 + (path.size() + 1) * 2);

    std::vector<uint8_t> storage(needed + 8, 0xCC);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = 6;  // wrong fixed size
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, &info));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(storage.data() + 4)), path);
    EXPECT_EQ(storage[needed], 0xCC);  // nothing written past the record
    EXPECT_EQ(info.DevInst, sim::win32::find_device_node("root\\a\\0")->dev_inst);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32SetupApi, TreeChangesAfterTheSetDoNotShowInIt) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE);
    sim::win32::update_device_node("ROOT\\A\\0", [](auto& node) {
        node.set_string_property(DEVPKEY_Device_DeviceDesc, u"Renamed");
    });
    sim::win32::remove_device_node("ROOT\\C\\0");
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    DWORD count = 0;
    while (SetupDiEnumDeviceInfo(set, count, &info)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);  // without DIGCF_PRESENT the absent device counts too
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    char16_t text[16] = {};
    DEVPROPTYPE type = 0;
    ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_DeviceDesc, &type,
                                          reinterpret_cast<PBYTE>(text), sizeof(text), nullptr, 0));
    EXPECT_EQ(std::u16string(text), u"First");
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(sim::win32::find_device_node("ROOT\\A\\0")
                  ->find_property(DEVPKEY_Device_DeviceDesc)
                  ->data.size(),
              16u);
}

}  // namespace
