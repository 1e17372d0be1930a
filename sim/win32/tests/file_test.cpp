#include <windows.h>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/handles.h"
#include "testing/temp_root.h"

namespace {

class Win32File : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        std::filesystem::create_directories(root.path() / "c/d");
    }
    zelko::testing::TempRoot root;
};

TEST_F(Win32File, DispositionsAndTheirErrors) {
    struct Case {
        DWORD disposition;
        bool exists_before;
        bool opens;
        DWORD last_error;
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(root.path() / "c/d/f");
        if (c.exists_before) {
            HANDLE h = CreateFileA("C:\\d\\f", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
        HANDLE h = CreateFileA("C:\\d\\f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.disposition;
        EXPECT_EQ(GetLastError(), c.last_error) << c.disposition;
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    EXPECT_EQ(CreateFileA("C:\\nope\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(sim::win32::open_handle_count(), 0u);
}

TEST_F(Win32File, PositionsReadsAndWrites) {
    HANDLE h = CreateFileW(u"C:\\d\\g", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    char buf[4] = {};
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "234");
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 9u);
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

    // A 64-bit position whose low word is all ones is valid with a high part.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0xFFFFFFFF), &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(high, 1);
    LARGE_INTEGER pos{}, at{};
    at.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, at, &pos, FILE_BEGIN));
    EXPECT_EQ(pos.QuadPart, 5);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "5678");
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 0u);  // end of file: success with no bytes
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32File, AccessRightsAreChecked) {
    HANDLE h = CreateFileA("C:\\d\\r", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST_F(Win32File, InjectedFaultsReachTheCaller) {
    sim::Faults::fail_call("CreateFile", 1, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(CreateFileA("C:\\d\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    HANDLE h = CreateFileA("C:\\d\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(Win32File, UnknownDevicesAndEscapingPathsDoNotOpen) {
    EXPECT_EQ(
        CreateFileA("\\\\.\\PhysicalDrive9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA("C:\\..\\..\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

}  // namespace
