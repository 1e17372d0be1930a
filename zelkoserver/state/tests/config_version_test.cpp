#include "zelkoserver/state/config_version.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace {

TEST(ConfigVersion, PacksAndPrintsVersionTexts) {
    zelko::testing::LogCapture log;
    struct Case {
        const char* text;
        int64_t packed;
        const char* printed;
    } cases[] = {
        {"1.2.6-164.release", 0x102000600A4, "1.2.6-164"},
        {"1.2.6-164", 0x102000600A4, "1.2.6-164"},
        {"0.0.0-0.x", 0, "0.0.0-0"},
        {"255.255.65535-65535.x", 0xFFFFFFFFFFFF, "255.255.65535-65535"},
        // The text between patch and build ends at the last "-" before digits.
        {"1.2.3-rc-7.x", 0x10200030007, "1.2.3-7"},
        {"1.2", -1, nullptr},
        {"1.2.3", -1, nullptr},
        {"a.b.c-1", -1, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version_text(c.text), c.packed) << c.text;
        if (c.printed != nullptr) {
            EXPECT_EQ(version_text(static_cast<uint64_t>(c.packed)), c.printed);
        }
    }
    EXPECT_TRUE(log.has(spdlog::level::err, "Faile to parse Zelko version string: 1.2"))
        << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::debug, "Zelko running version: 1.2.3-rc-7")) << log.dump();
}

TEST(ConfigVersion, TheRunningVersionIsTheBuildText) {
    EXPECT_EQ(parse_running_version(), 0x102000600A4);
    EXPECT_EQ(std::string(build_version_text()).rfind("1.2.6-164.", 0), 0u);
}

TEST(ConfigVersion, ABuildAboveTheRangeIsCappedWithAWarning) {
    zelko::testing::LogCapture log;
    EXPECT_EQ(parse_version_text("1.2.6-70000.x"), 0x1020006FFFF);
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "Local build number 70000 detected; Build number set to 65535"))
        << log.dump();
}

TEST(ConfigVersion, OrderFollowsTheParts) {
    EXPECT_LT(zelko_version(1, 2, 2, 5), zelko_version(1, 2, 3, 0));
    EXPECT_LT(zelko_version(1, 2, 65535, 65535), zelko_version(1, 3, 0, 0));
    EXPECT_EQ(zelko_version(1, 2, 3, 0), 0x10200030000u);
}

TEST(ConfigVersionDeathTest, AnOutOfRangePartEndsTheProcess) {
    // Exit code 999; the host keeps its low 8 bits.
    const auto bugcheck = ::testing::ExitedWithCode(999 & 0xFF);
    EXPECT_EXIT(zelko_version(256, 0, 0, 0), bugcheck, "");
    EXPECT_EXIT(zelko_version(0, 256, 0, 0), bugcheck, "");
    EXPECT_EXIT(zelko_version(0, 0, 65536, 0), bugcheck, "");
    EXPECT_EXIT(parse_version_text("256.0.0-1.x"), bugcheck, "");
}

TEST(ConfigVersion, UuidText) {
    EXPECT_EQ(uuid_text(1, 2), "01000000-0000-0000-0200-000000000000");
    EXPECT_EQ(uuid_text(0x0807060504030201, 0x100F0E0D0C0B0A09),
              "01020304-0506-0708-090a-0b0c0d0e0f10");
}

}  // namespace
