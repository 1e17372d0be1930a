#include "zelkoserver/platform/enum_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every name table over the numbers -1 to 33: each listed number has its word,
// every other number (gaps and numbers outside the enumeration) the fallback.
struct NameTable {
    const char* function;
    std::string (*name)(int);
    std::vector<std::pair<int, const char*>> words;
    const char* otherwise;
};

template <typename Enum, std::string (*F)(Enum)>
std::string call(int value) {
    return F(static_cast<Enum>(value));
}

TEST(EnumNames, EveryValueHasItsWordAndEveryOtherNumberTheFallback) {
    const NameTable tables[] = {
        {"drive_group_mode_name",
         call<zkapi::DriveGroupMode, drive_group_mode_name>,
         {{1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"}, {4, "RAID5"}, {5, "RAID6"}},
         "UNKNOWN"},
        {"drive_group_state_name",
         call<zkapi::DriveGroupState, drive_group_state_name>,
         {{1, "offline"},
          {2, "optimal"},
          {3, "degraded"},
          {4, "partially degraded"},
          {5, "recovery"},
          {6, "failed"},
          {7, "init"},
          {8, "resync"},
          {9, "rescue"}},
         "unknown"},
        {"physical_drive_state_name",
         call<zkapi::PhysicalDriveState, physical_drive_state_name>,
         {{1, "online"},
          {3, "failed"},
          {4, "offline"},
          {5, "rebuild"},
          {6, "missing"},
          {7, "unconfigured good"},
          {8, "unconfigured bad"}},
         "unknown"},
        {"physical_drive_type_name",
         call<zkapi::PhysicalDriveType, physical_drive_type_name>,
         {{1, "NVME_PCI"},
          {2, "NVME_FABRIC"},
          {3, "SCSI"},
          {4, "FAKE"},
          {5, "GENERIC_BLK"},
          {6, "NVME_FABRIC_NS"}},
         "UNKNOWN"},
        {"led_pattern_name",
         call<zkapi::LedPattern, led_pattern_name>,
         {{0, "normal"},
          {1, "failure"},
          {2, "rebuild"},
          {3, "locate"},
          {4, "hotspare"},
          {6, "missing"}},
         "unknown"},
        {"led_state_name",
         call<zkapi::LedState, led_state_name>,
         {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}},
         "UNKNOWN"},
        {"led_type_name",
         call<zkapi::LedType, led_type_name>,
         {{0, "PWR"}, {1, "ATTN"}},
         "UNKNOWN"},
        {"rebuild_speed_name",
         call<zkapi::RebuildSpeed, rebuild_speed_name>,
         {{1, "low"}, {4, "normal"}, {16, "high"}},
         "(null)"},
    };
    for (const auto& table : tables) {
        for (int value = -1; value <= 33; ++value) {
            std::string expected = table.otherwise;
            for (const auto& [number, word] : table.words)
                if (number == value)
                    expected = word;
            EXPECT_EQ(table.name(value), expected) << table.function << "(" << value << ")";
        }
    }
}

TEST(EnumNames, TheSchemasOwnGapsAndOutliersUseTheFallback) {
    EXPECT_EQ(rebuild_speed_name(zkapi::RBS_EXTREME), "(null)");
    EXPECT_EQ(rebuild_speed_name(zkapi::RBS_PLACE_HOLDER), "(null)");
    EXPECT_EQ(led_pattern_name(zkapi::LP_NONE), "unknown");
    EXPECT_EQ(physical_drive_state_name(zkapi::PDS_UNKNOWN), "unknown");
    EXPECT_EQ(physical_drive_state_name(zkapi::PDS_FOREIGN), "unknown");
    EXPECT_EQ(physical_drive_type_name(zkapi::PDT_MD_NVME_PCI), "UNKNOWN");
    EXPECT_EQ(led_type_name(zkapi::LT_UNKNOWN), "UNKNOWN");
    EXPECT_EQ(drive_group_mode_name(static_cast<zkapi::DriveGroupMode>(-2147483647 - 1)),
              "UNKNOWN");
}

TEST(EnumParsers, WordsAndTheirFallbacks) {
    struct Case {
        const char* text;
        int severity, pattern, state, type, marker;
    } cases[] = {
        // text        severity pattern state type marker
        {"info", 10, 0, 0, 2, 0},     {"warning", 20, 0, 0, 2, 0},  {"Warning", 10, 0, 0, 2, 0},
        {"error", 30, 0, 0, 2, 0},    {"critical", 40, 0, 0, 2, 0}, {"fatal", 50, 0, 0, 2, 0},
        {"FATAL", 10, 0, 0, 2, 0},    {"", 10, 0, 0, 2, 0},         {"NORMAL", 10, 0, 0, 2, 0},
        {"failure", 10, 1, 0, 2, 0},  {"Rebuild", 10, 2, 0, 2, 0},  {"LOCATE", 10, 3, 0, 2, 0},
        {"hotspare", 10, 4, 0, 2, 0}, {"MiSsInG", 10, 6, 0, 2, 0},  {"none", 10, 0, 0, 2, 0},
        {"NONE", 10, 0, 0, 2, 0},     {"LP_NONE", 10, 0, 0, 2, 0},  {"normal ", 10, 0, 0, 2, 0},
        {"on", 10, 0, 1, 2, 0},       {"ON", 10, 0, 1, 2, 0},       {"On", 10, 0, 1, 2, 0},
        {"oN", 10, 0, 0, 2, 0},       {"blink", 10, 0, 2, 2, 0},    {"BLINK", 10, 0, 2, 2, 0},
        {"Blink", 10, 0, 2, 2, 0},    {"bLINK", 10, 0, 0, 2, 0},    {"off", 10, 0, 0, 2, 0},
        {"PWR", 10, 0, 0, 0, 0},      {"pwr", 10, 0, 0, 0, 0},      {"Attn", 10, 0, 0, 1, 0},
        {"ATTN ", 10, 0, 0, 2, 0},    {"offline", 10, 0, 0, 2, 1},  {"OffLine", 10, 0, 0, 2, 1},
        {"online", 10, 0, 0, 2, 2},   {"bad", 10, 0, 0, 2, 3},      {"GOOD", 10, 0, 0, 2, 4},
        {"unknown", 10, 0, 0, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(parse_event_severity(c.text), c.severity);
        EXPECT_EQ(parse_led_pattern(c.text), c.pattern);
        EXPECT_EQ(parse_led_state(c.text), c.state);
        EXPECT_EQ(parse_led_type(c.text), c.type);
        EXPECT_EQ(parse_physical_drive_marker(c.text), c.marker);
    }
}

TEST(EnumParsers, EveryWordThatANameFunctionWritesParsesBack) {
    for (auto pattern : {zkapi::LP_NORMAL, zkapi::LP_FAILURE, zkapi::LP_REBUILD, zkapi::LP_LOCATE,
                         zkapi::LP_HOTSPARE, zkapi::LP_MISSING})
        EXPECT_EQ(parse_led_pattern(led_pattern_name(pattern)), pattern);
    for (auto state : {zkapi::LS_OFF, zkapi::LS_ON, zkapi::LS_BLINK})
        EXPECT_EQ(parse_led_state(led_state_name(state)), state);
    for (auto type : {zkapi::LT_PWR, zkapi::LT_ATTN, zkapi::LT_UNKNOWN})
        EXPECT_EQ(parse_led_type(led_type_name(type)), type);
}

TEST(EnumPredicates, StatesThatCount) {
    for (int value = 0; value <= 10; ++value) {
        const auto dg = static_cast<zkapi::DriveGroupState>(value);
        const auto pd = static_cast<zkapi::PhysicalDriveState>(value);
        const bool active = (value >= 2 && value <= 5) || (value >= 7 && value <= 9);
        EXPECT_EQ(dg_state_is_active(dg), active) << value;
        EXPECT_EQ(pd_state_is_online_or_rebuild(pd), value == 1 || value == 5) << value;
        EXPECT_EQ(pd_state_is_usable(pd), value == 1 || value == 5 || value == 7) << value;
    }
}

}  // namespace
