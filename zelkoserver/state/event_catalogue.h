#pragma once
// The catalogue of event types: for every event code a severity and versions
// of a message with ${name} placeholders. It is built into the program and can
// be replaced as a whole by the localisation file (l10n\en-us.json); it is read
// once, when the event log is created.
//
// Catalogue text: one JSON object; member name = event key
// ("ov.raid.pd.created"), member value = {"code": number, "severity": text,
// "messages": {"<version>": text, ...}}; further members are ignored.
#include "zelkoapi_public.pb.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The named values of one event ("pd_id" -> "3", "st_old" -> "online").
using EventKeys = std::map<std::string, std::string>;

// What the event log needs of one event type to log and record an event.
struct EventTypeInfo {
    int32_t severity = 0;          // 10 info, 20 warning, 30 error, 40 critical, 50 fatal
    uint64_t message_version = 0;  // the highest message version of the entry
    std::string message;           // the message text of that version
};

using EventTypeMap = std::map<uint64_t, EventTypeInfo>;
using EventCatalogueMap = std::map<std::string, zkapi::EventJsonEntity>;

// The built-in EN-US catalogue text.
std::string_view builtin_event_catalogue();

// Fills both maps from `text`. Answers false with a description in `error`
// when the text is not a usable catalogue; the maps are then unspecified.
bool parse_event_catalogue(std::string_view text, EventTypeMap& event_types,
                           EventCatalogueMap& catalogue, std::string& error);

// Reads the localisation file when it opens (else the built-in text, logged at
// info level) and fills both maps. A catalogue that cannot be used is logged
// as "Parsing L10N json file failed: {}" and answers false.
bool load_event_catalogue(EventTypeMap& event_types, EventCatalogueMap& catalogue);

// Replaces each ${name} placeholder of `message` by keys[name], or by "???"
// when the event has no such key. One pass from left to right: an inserted
// value is never searched again, so values holding "${...}" or "$" stay as they
// are and rendering always ends. "${}" and a placeholder without its closing
// brace are kept as written.
std::string render_event_message(std::string_view message, const EventKeys& keys);

// The event code of the "state has transitioned" event of a drive group or a
// physical drive entering `state`, or -1 for a state without such an event
// (DGS_UNKNOWN; PDS_UNKNOWN and PDS_FOREIGN; any number the schema does not
// name). Passed on to the event log, -1 arrives as an unknown event code.
int dg_state_to_event_code(zkapi::DriveGroupState state);
int pd_state_to_event_code(zkapi::PhysicalDriveState state);
