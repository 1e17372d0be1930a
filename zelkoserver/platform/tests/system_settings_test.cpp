#include "zelkoserver/platform/system_settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"

namespace {

constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

std::optional<DWORD> hw_sch_mode() {
    auto v = sim::win32::registry_get(HKEY_LOCAL_MACHINE, kKey, "HwSchMode");
    if (!v || v->type != REG_DWORD || v->data.size() != 4) {
        return std::nullopt;
    }
    DWORD d = 0;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

class HwScheduling : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::win32::reset_settings();
        sim::Faults::reset();
    }
    zelko::testing::LogCapture log;
};

TEST_F(HwScheduling, AlreadyOnWritesNothing) {
    sim::win32::registry_set_dword(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", 2);
    bool written = true;
    enable_hw_gpu_scheduling(written);
    EXPECT_FALSE(written);
    EXPECT_EQ(sim::win32::registry_write_count(), 0u);
}

TEST_F(HwScheduling, MissingOrOffIsWritten) {
    for (std::optional<DWORD> before : {std::optional<DWORD>{}, std::optional<DWORD>{1}}) {
        sim::win32::registry_reset();
        log.clear();
        if (before) {
            sim::win32::registry_set_dword(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", *before);
        }
        bool written = false;
        enable_hw_gpu_scheduling(written);
        EXPECT_TRUE(written);
        EXPECT_EQ(hw_sch_mode(), 2u);
        EXPECT_EQ(log.has(spdlog::level::debug, "Failed to read reg HwSchMode. rc=2"), !before)
            << log.dump();
    }
}

TEST_F(HwScheduling, AValueOfAnotherTypeCountsAsOff) {
    sim::win32::registry_set(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", {REG_SZ, {'2', 0}});
    bool written = false;
    enable_hw_gpu_scheduling(written);
    EXPECT_TRUE(written);
    EXPECT_EQ(hw_sch_mode(), 2u);
}

TEST_F(HwScheduling, CreateOrSetFailureLeavesTheFlagClear) {
    struct Case {
        const char* entry;
        const char* message;
    } cases[] = {
        {"RegCreateKeyExA", "Failed to open reg HwSchMode. rc=5"},
        {"RegSetValueExA", "Failed to set reg HwSchMode. rc=5"},
    };
    for (const auto& c : cases) {
        sim::win32::registry_reset();
        log.clear();
        sim::Faults::fail_call(c.entry, 1, ERROR_ACCESS_DENIED);
        bool written = true;
        enable_hw_gpu_scheduling(written);
        EXPECT_FALSE(written) << c.entry;
        EXPECT_FALSE(hw_sch_mode().has_value()) << c.entry;
        EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << log.dump();
    }
}

TEST(OsBuild, ThresholdIsBuild26100) {
    struct Case {
        uint32_t build;
        bool at_least;
    } cases[] = {{26100, true}, {26200, true}, {22631, false}, {26099, false}, {65535, true}};
    for (const auto& c : cases) {
        sim::win32::set_os_build(c.build, 4000);
        EXPECT_EQ(os_build_at_least_26100(), c.at_least) << c.build;
    }
    sim::win32::reset_settings();
}

TEST(OsBuild, UnreadableVersionAnswersFalse) {
    zelko::testing::LogCapture log;
    sim::Faults::fail_call("GetFileVersionInfoW", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(os_build_at_least_26100());
    EXPECT_TRUE(log.has(spdlog::level::warn, "Failed to get version info of kernel32.dll: 5"))
        << log.dump();

    sim::Faults::fail_call("VerQueryValueW", 1, ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_FALSE(os_build_at_least_26100());
    EXPECT_TRUE(log.has(spdlog::level::debug, "Failed to get version value: 1813")) << log.dump();
    EXPECT_TRUE(os_build_at_least_26100());
}

}  // namespace
