#include <windows.h>

#include <gtest/gtest.h>

#include "sim/win32/handles.h"
#include "sim/win32/settings.h"

namespace {

TEST(Registry, CreateSetGetIgnoringCase) {
    sim::win32::reset_settings();
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Foo", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const DWORD v = 7;
    ASSERT_EQ(RegSetValueExA(key, "Val", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(sim::win32::open_handle_count(), 0u);

    DWORD out = 0, size = sizeof(out), type = 0;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "system\\FOO", "val", RRF_RT_REG_DWORD, &type, &out,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(
        RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Foo", "Val", RRF_RT_REG_SZ, nullptr, &out, &size),
        ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(
        RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Foo", "Other", RRF_RT_ANY, nullptr, &out, &size),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(
        RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Bar", "Val", RRF_RT_ANY, nullptr, &out, &size),
        ERROR_FILE_NOT_FOUND);
    uint8_t tiny[2];
    size = sizeof(tiny);
    EXPECT_EQ(
        RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Foo", "Val", RRF_RT_ANY, nullptr, tiny, &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
}

}  // namespace
