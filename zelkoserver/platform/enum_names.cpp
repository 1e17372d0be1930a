#include "zelkoserver/platform/enum_names.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "zelkoserver/platform/text.h"

namespace {

template <typename Enum>
using Names = std::initializer_list<std::pair<Enum, const char*>>;

template <typename Enum>
std::string name_of(Enum value, Names<Enum> names, const char* otherwise) {
    for (const auto& [known, name] : names)
        if (known == value)
            return name;
    return otherwise;
}

template <typename Enum>
Enum parse_ignoring_ascii_case(const std::string& text, Names<Enum> names, Enum otherwise) {
    for (const auto& [value, name] : names)
        if (equals_ignoring_ascii_case(text, name))
            return value;
    return otherwise;
}

}  // namespace

std::string drive_group_mode_name(zkapi::DriveGroupMode mode) {
    return name_of<zkapi::DriveGroupMode>(mode,
                                          {{zkapi::DGM_RAID0, "RAID0"},
                                           {zkapi::DGM_RAID1, "RAID1"},
                                           {zkapi::DGM_RAID10, "RAID10"},
                                           {zkapi::DGM_RAID5, "RAID5"},
                                           {zkapi::DGM_RAID6, "RAID6"}},
                                          "UNKNOWN");
}

std::string drive_group_state_name(zkapi::DriveGroupState state) {
    return name_of<zkapi::DriveGroupState>(state,
                                           {{zkapi::DGS_OFFLINE, "offline"},
                                            {zkapi::DGS_OPTIMAL, "optimal"},
                                            {zkapi::DGS_DEGRADED, "degraded"},
                                            {zkapi::DGS_PARTIALLY_DEGRADED, "partially degraded"},
                                            {zkapi::DGS_RECOVERY, "recovery"},
                                            {zkapi::DGS_FAILED, "failed"},
                                            {zkapi::DGS_INIT, "init"},
                                            {zkapi::DGS_RESYNC, "resync"},
                                            {zkapi::DGS_RESCUE, "rescue"}},
                                           "unknown");
}

std::string physical_drive_state_name(zkapi::PhysicalDriveState state) {
    return name_of<zkapi::PhysicalDriveState>(state,
                                              {{zkapi::PDS_ONLINE, "online"},
                                               {zkapi::PDS_FAILED, "failed"},
                                               {zkapi::PDS_OFFLINE, "offline"},
                                               {zkapi::PDS_REBUILD, "rebuild"},
                                               {zkapi::PDS_MISSING, "missing"},
                                               {zkapi::PDS_UNCONFIGURED_GOOD, "unconfigured good"},
                                               {zkapi::PDS_UNCONFIGURED_BAD, "unconfigured bad"}},
                                              "unknown");
}

std::string physical_drive_type_name(zkapi::PhysicalDriveType type) {
    return name_of<zkapi::PhysicalDriveType>(type,
                                             {{zkapi::PDT_NVME_PCI, "NVME_PCI"},
                                              {zkapi::PDT_NVME_FABRIC, "NVME_FABRIC"},
                                              {zkapi::PDT_SCSI, "SCSI"},
                                              {zkapi::PDT_FAKE, "FAKE"},
                                              {zkapi::PDT_GENERIC_BLK, "GENERIC_BLK"},
                                              {zkapi::PDT_NVME_FABRIC_NS, "NVME_FABRIC_NS"}},
                                             "UNKNOWN");
}

std::string led_pattern_name(zkapi::LedPattern pattern) {
    return name_of<zkapi::LedPattern>(pattern,
                                      {{zkapi::LP_NORMAL, "normal"},
                                       {zkapi::LP_FAILURE, "failure"},
                                       {zkapi::LP_REBUILD, "rebuild"},
                                       {zkapi::LP_LOCATE, "locate"},
                                       {zkapi::LP_HOTSPARE, "hotspare"},
                                       {zkapi::LP_MISSING, "missing"}},
                                      "unknown");
}

std::string led_state_name(zkapi::LedState state) {
    return name_of<zkapi::LedState>(
        state, {{zkapi::LS_OFF, "OFF"}, {zkapi::LS_ON, "ON"}, {zkapi::LS_BLINK, "BLINK"}},
        "UNKNOWN");
}

std::string led_type_name(zkapi::LedType type) {
    return name_of<zkapi::LedType>(type, {{zkapi::LT_PWR, "PWR"}, {zkapi::LT_ATTN, "ATTN"}},
                                   "UNKNOWN");
}

std::string rebuild_speed_name(zkapi::RebuildSpeed speed) {
    return name_of<zkapi::RebuildSpeed>(
        speed, {{zkapi::RBS_LOW, "low"}, {zkapi::RBS_NORMAL, "normal"}, {zkapi::RBS_HIGH, "high"}},
        "(null)");
}

zkapi::EventSeverity parse_event_severity(const std::string& text) {
    static const std::pair<const char*, zkapi::EventSeverity> words[] = {
        {"info", zkapi::EVS_INFO},   {"warning", zkapi::EVS_WARN},
        {"error", zkapi::EVS_ERROR}, {"critical", zkapi::EVS_CRITICAL},
        {"fatal", zkapi::EVS_FATAL},
    };
    for (const auto& [word, severity] : words)
        if (text == word)
            return severity;
    return zkapi::EVS_INFO;
}

zkapi::LedPattern parse_led_pattern(const std::string& text) {
    return parse_ignoring_ascii_case<zkapi::LedPattern>(text,
                                                        {{zkapi::LP_NORMAL, "NORMAL"},
                                                         {zkapi::LP_FAILURE, "FAILURE"},
                                                         {zkapi::LP_REBUILD, "REBUILD"},
                                                         {zkapi::LP_LOCATE, "LOCATE"},
                                                         {zkapi::LP_HOTSPARE, "HOTSPARE"},
                                                         {zkapi::LP_MISSING, "MISSING"}},
                                                        zkapi::LP_NORMAL);
}

zkapi::LedState parse_led_state(const std::string& text) {
    if (text == "on" || text == "ON" || text == "On")
        return zkapi::LS_ON;
    if (text == "blink" || text == "BLINK" || text == "Blink")
        return zkapi::LS_BLINK;
    return zkapi::LS_OFF;
}

zkapi::LedType parse_led_type(const std::string& text) {
    return parse_ignoring_ascii_case<zkapi::LedType>(
        text, {{zkapi::LT_PWR, "PWR"}, {zkapi::LT_ATTN, "ATTN"}}, zkapi::LT_UNKNOWN);
}

zkapi::PhysicalDriveMarker parse_physical_drive_marker(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "offline")
        return zkapi::PDM_OFFLINE;
    if (lower == "online")
        return zkapi::PDM_ONLINE;
    if (lower == "bad")
        return zkapi::PDM_BAD;
    if (lower == "good")
        return zkapi::PDM_GOOD;
    return zkapi::PDM_UNKNOWN;
}

bool dg_state_is_active(zkapi::DriveGroupState state) {
    switch (state) {
        case zkapi::DGS_OPTIMAL:
        case zkapi::DGS_DEGRADED:
        case zkapi::DGS_PARTIALLY_DEGRADED:
        case zkapi::DGS_RECOVERY:
        case zkapi::DGS_INIT:
        case zkapi::DGS_RESYNC:
        case zkapi::DGS_RESCUE:
            return true;
        default:
            return false;
    }
}

bool pd_state_is_online_or_rebuild(zkapi::PhysicalDriveState state) {
    return state == zkapi::PDS_ONLINE || state == zkapi::PDS_REBUILD;
}

bool pd_state_is_usable(zkapi::PhysicalDriveState state) {
    return pd_state_is_online_or_rebuild(state) || state == zkapi::PDS_UNCONFIGURED_GOOD;
}
