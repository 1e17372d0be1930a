// Renames, deletes, owner-only files, system time and the performance counter.
#include <sys/stat.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/system_time.h"
#include "testing/temp_root.h"

namespace {

class PersistApi : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        std::filesystem::create_directories(root.path() / "c/d");
    }
    void put(const char* name, const char* text) {
        std::ofstream(root.path() / "c/d" / name) << text;
    }
    std::string get(const char* name) {
        std::ifstream in(root.path() / "c/d" / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const char* name) { return std::filesystem::exists(root.path() / "c/d" / name); }
    zelko::testing::TempRoot root;
};

TEST_F(PersistApi, MoveFileExReplacesOnlyWhenAsked) {
    put("a", "new");
    put("b", "old");
    EXPECT_FALSE(MoveFileExA("C:\\d\\a", "C:\\d\\b", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(
        MoveFileExA("C:\\d\\a", "C:\\d\\b", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(get("b"), "new");
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(MoveFileExA("C:\\d\\a", "C:\\d\\b", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    put("a", "x");
    sim::Faults::fail_call("MoveFileEx", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExA("C:\\d\\a", "C:\\d\\b", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(get("b"), "new");
}

TEST_F(PersistApi, DeleteFile) {
    put("a", "x");
    EXPECT_TRUE(DeleteFileA("C:\\d\\a"));
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(DeleteFileA("C:\\d\\a"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PersistApi, OwnerOnlyDescriptorCreatesAPrivateFile) {
    struct Case {
        const char* sddl;
        BOOL ok;
        mode_t mode;
    } cases[] = {
        {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", TRUE, 0600},
        {"O:SYD:P(A;;FA;;;SY)", TRUE, 0600},
        {"D:(A;;FA;;;SY)", TRUE, 0644},               // not protected: inherits more
        {"D:P(A;;FA;;;SY)(A;;FR;;;WD)", TRUE, 0644},  // everyone may read
        {"D:P(A;;FA;;SY)", FALSE, 0},
        {"nothing", FALSE, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr),
                  c.ok)
            << c.sddl;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            continue;
        }
        SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
        const std::string name = "f" + std::to_string(n++);
        HANDLE h = CreateFileA(("C:\\d\\" + name).c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        LocalFree(sd);
        struct stat st {};
        ASSERT_EQ(::stat((root.path() / "c/d" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, c.mode & 0077) << c.sddl;
    }
}

TEST_F(PersistApi, SystemTimeFollowsTheClockAndCanBeStepped) {
    sim::Clock::use_virtual(true);
    auto filetime_ns = [] {
        FILETIME ft{};
        GetSystemTimeAsFileTime(&ft);
        const int64_t ticks = static_cast<int64_t>(
            (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        return (ticks - 116444736000000000LL) * 100;
    };
    const int64_t t0 = filetime_ns();
    const int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_LT(std::llabs(real - t0), int64_t{5'000'000'000});
    Sleep(1500);
    EXPECT_EQ(filetime_ns() - t0, 1'500'000'000);
    sim::win32::step_system_time(-std::chrono::hours(2));
    EXPECT_EQ(filetime_ns() - t0, 1'500'000'000 - 7'200'000'000'000);
    sim::win32::reset_system_time();
    EXPECT_EQ(filetime_ns() - t0, 1'500'000'000);

    LARGE_INTEGER f{}, c1{}, c2{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 10'000'000);
    ASSERT_TRUE(QueryPerformanceCounter(&c1));
    Sleep(2);
    ASSERT_TRUE(QueryPerformanceCounter(&c2));
    EXPECT_EQ(c2.QuadPart - c1.QuadPart, 20'000);
    sim::Faults::fail_call("QueryPerformanceCounter", 1, 5);
    EXPECT_FALSE(QueryPerformanceCounter(&c1));
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
