#pragma once
// Fixed words for the API's enumerations, as they appear in log lines, event
// texts, command lines and the LED configuration files, and the parsers that
// read them back. The words are part of the log format and of stored files:
// letter case included, they must not change.
//
// The enumerations are open: every function accepts any number, including
// ones the schema does not list, and answers the fallback word for those.
#include "zelkoapi_public.pb.h"

#include <string>

std::string drive_group_mode_name(zkapi::DriveGroupMode mode);
std::string drive_group_state_name(zkapi::DriveGroupState state);
std::string physical_drive_state_name(zkapi::PhysicalDriveState state);
// The same for a state kept as its number, as the drive and group records keep it.
inline std::string drive_group_state_name(int32_t state) {
    return drive_group_state_name(static_cast<zkapi::DriveGroupState>(state));
}
inline std::string physical_drive_state_name(int32_t state) {
    return physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(state));
}
std::string physical_drive_type_name(zkapi::PhysicalDriveType type);
std::string led_pattern_name(zkapi::LedPattern pattern);
std::string led_state_name(zkapi::LedState state);
std::string led_type_name(zkapi::LedType type);
std::string rebuild_speed_name(zkapi::RebuildSpeed speed);

// Parsers never fail: a text they do not know answers their fallback value.
// Exact match; anything else is EVS_INFO.
zkapi::EventSeverity parse_event_severity(const std::string& text);
// ASCII case-insensitive; anything else is LP_NORMAL (also "NONE").
zkapi::LedPattern parse_led_pattern(const std::string& text);
// Exactly "on", "ON", "On", "blink", "BLINK" or "Blink"; anything else is LS_OFF.
zkapi::LedState parse_led_state(const std::string& text);
// ASCII case-insensitive; anything else is LT_UNKNOWN.
zkapi::LedType parse_led_type(const std::string& text);
// Compared after lower-casing; anything else is PDM_UNKNOWN.
zkapi::PhysicalDriveMarker parse_physical_drive_marker(const std::string& text);

// A group in one of these states carries I/O: optimal, degraded, partially
// degraded, recovery, init, resync and rescue.
bool dg_state_is_active(zkapi::DriveGroupState state);
bool pd_state_is_online_or_rebuild(zkapi::PhysicalDriveState state);
// Online, rebuilding, or unconfigured and good.
bool pd_state_is_usable(zkapi::PhysicalDriveState state);
