#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include "sim/win32/settings.h"
#include "sim/win32/wmi.h"

namespace {

class Com : public ::testing::Test {
  protected:
    void SetUp() override { sim::win32::reset_settings(); }
};

TEST_F(Com, InitialisationIsCountedPerThreadAndModel) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(sim::win32::com_thread_init_count(), 2);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(sim::win32::com_thread_init_count(), 0);
}

TEST_F(Com, SecurityCanBeSetOnlyOnce) {
    auto set = [] {
        return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    };
    EXPECT_EQ(set(), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(set(), S_OK);
    EXPECT_EQ(set(), RPC_E_TOO_LATE);
    CoUninitialize();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(set(), RPC_E_TOO_LATE) << "security outlives the thread's COM";
    CoUninitialize();
}

TEST_F(Com, CallsTakeOnlyRealBstrs) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<LPVOID*>(&locator)),
              S_OK);
    IWbemServices* services = nullptr;
    char16_t plain[] = u"ROOT\\CIMV2";
    EXPECT_EQ(
        locator->ConnectServer(plain, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
        WBEM_E_INVALID_PARAMETER);
    BSTR name_space = SysAllocString(u"root\\cimv2");
    EXPECT_EQ(SysStringLen(name_space), 10u);
    EXPECT_EQ(locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     &services),
              S_OK)
        << "namespaces are compared without case";
    SysFreeString(name_space);

    BSTR language = SysAllocString(u"WQL");
    BSTR query = SysAllocString(u"select  *  from  win32_bios");
    IEnumWbemClassObject* result = nullptr;
    ASSERT_EQ(services->ExecQuery(language, query, 0, nullptr, &result), S_OK);
    IWbemClassObject* objects[2] = {};
    ULONG returned = 0;
    EXPECT_EQ(result->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_FALSE);
    ASSERT_EQ(returned, 1u);
    VARIANT value;
    VariantInit(&value);
    CIMTYPE type = 0;
    EXPECT_EQ(objects[0]->Get(u"smbiosbiosversion", 0, &value, &type, nullptr), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(type, CIM_STRING);
    EXPECT_EQ(std::u16string(value.bstrVal), u"SIM.01.00.0004");
    VariantClear(&value);
    EXPECT_EQ(objects[0]->Get(u"Nope", 0, &value, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(value.vt, VT_EMPTY);

    BSTR bad = SysAllocString(u"SELECT Name FROM Win32_BIOS");
    IEnumWbemClassObject* none = nullptr;
    EXPECT_EQ(services->ExecQuery(language, bad, 0, nullptr, &none), WBEM_E_INVALID_QUERY);
    EXPECT_EQ(none, nullptr);
    for (BSTR s : {language, query, bad}) {
        SysFreeString(s);
    }
    objects[0]->Release();
    result->Release();
    services->Release();
    locator->Release();
    CoUninitialize();
    EXPECT_EQ(sim::win32::com_live_object_count(), 0u);
    EXPECT_EQ(sim::win32::live_bstr_count(), 0u);
}

}  // namespace
