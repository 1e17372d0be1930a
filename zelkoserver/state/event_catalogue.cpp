#include "zelkoserver/state/event_catalogue.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/file_io.h"
#include "zelkoserver/platform/install_paths.h"

namespace {

using nlohmann::json;

const json& member(const json& object, const std::string& entry, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw std::runtime_error("entry " + entry + " has no \"" + name + "\"");
    }
    return *it;
}

uint64_t code_of(const json& value, const std::string& entry) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        // A fractional code is cut to its whole part; one that no 64-bit
        // number holds is refused rather than converted with undefined result.
        const double number = value.get<double>();
        if (std::isfinite(number) && number > -1.0 && number < 18446744073709551616.0) {
            return static_cast<uint64_t>(number);
        }
        throw std::runtime_error("entry " + entry + " has a code out of range");
    }
    throw std::runtime_error("entry " + entry + " has a \"code\" that is not a number");
}

uint64_t version_of(const std::string& name, const std::string& entry) {
    try {
        return std::stoull(name, nullptr, 10);
    } catch (const std::exception&) {
        throw std::runtime_error("entry " + entry + " has a message version \"" + name +
                                 "\" that is not a 64-bit number");
    }
}

void parse_entry(const std::string& key, const json& value, EventTypeMap& event_types,
                 EventCatalogueMap& catalogue) {
    if (!value.is_object()) {
        throw std::runtime_error("entry " + key + " is not an object");
    }
    const uint64_t code = code_of(member(value, key, "code"), key);
    const json& severity = member(value, key, "severity");
    if (!severity.is_string()) {
        throw std::runtime_error("entry " + key + " has a \"severity\" that is not a text");
    }
    const json& messages = member(value, key, "messages");
    if (!messages.is_object()) {
        throw std::runtime_error("entry " + key + " has \"messages\" that are not an object");
    }

    zkapi::EventJsonEntity entity;
    entity.set_code(code);
    entity.set_severity(severity.get<std::string>());
    uint64_t highest = 0;
    for (const auto& [name, text] : messages.items()) {
        const uint64_t version = version_of(name, key);
        if (!text.is_string()) {
            throw std::runtime_error("entry " + key + " has a message that is not a text");
        }
        highest = std::max(highest, version);
        (*entity.mutable_messages())[std::to_string(version)] = text.get<std::string>();
    }
    // The message is looked up by the plain decimal name of the highest
    // version, as the catalogue writes it; "00" alone does not name version 0.
    const auto latest = messages.find(std::to_string(highest));
    if (latest == messages.end()) {
        throw std::runtime_error("entry " + key + " has no message " + std::to_string(highest));
    }
    event_types[code] = EventTypeInfo{parse_event_severity(severity.get<std::string>()), highest,
                                      latest->get<std::string>()};
    catalogue[key] = entity;
}

}  // namespace

bool parse_event_catalogue(std::string_view text, EventTypeMap& event_types,
                           EventCatalogueMap& catalogue, std::string& error) {
    try {
        const json root = json::parse(text);
        if (!root.is_object()) {
            throw std::runtime_error("the catalogue is not a JSON object");
        }
        // nlohmann's objects keep their members sorted by name, so entries are
        // taken in ascending byte order of their keys: of two entries with the
        // same code, the later key wins.
        for (const auto& [key, value] : root.items()) {
            parse_entry(key, value, event_types, catalogue);
        }
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    return true;
}

bool load_event_catalogue(EventTypeMap& event_types, EventCatalogueMap& catalogue) {
    const std::string builtin(builtin_event_catalogue());
    std::string text = builtin;
    const int rc = read_file(get_event_catalogue_path(), text, false);
    std::string error;
    if (rc != 0 && text == builtin) {
        // read_file leaves the text untouched only when the file did not open.
        spdlog::info("No L10N file found, using built-in EN-US");
    } else if (rc != 0) {
        // The file opened but could not be read to its end: a cut catalogue
        // would silently lose event types, so it is refused like a broken one.
        error = "failed to read the localisation file: " + std::to_string(rc);
    }
    if (error.empty() && parse_event_catalogue(text, event_types, catalogue, error)) {
        return true;
    }
    spdlog::error("Parsing L10N json file failed: {}", error);
    return false;
}

std::string render_event_message(std::string_view message, const EventKeys& keys) {
    // Equivalent to replacing the leftmost match of "\$\{([^}]+)\}" again and
    // again, except that the search goes on after the inserted value instead
    // of from the start, so a value can never be expanded a second time.
    std::string out;
    out.reserve(message.size());
    size_t pos = 0;
    while (pos < message.size()) {
        const size_t open = message.find("${", pos);
        if (open == std::string_view::npos) {
            break;
        }
        const size_t close = message.find('}', open + 2);
        if (close == std::string_view::npos) {
            break;  // no closing brace anywhere after: no later match either
        }
        if (close == open + 2) {
            // "${}" names nothing and stays as written; search on after its "$".
            out.append(message.substr(pos, open + 1 - pos));
            pos = open + 1;
            continue;
        }
        out.append(message.substr(pos, open - pos));
        const auto name = std::string(message.substr(open + 2, close - open - 2));
        const auto value = keys.find(name);
        out.append(value == keys.end() ? std::string("???") : value->second);
        pos = close + 1;
    }
    out.append(message.substr(pos));
    return out;
}

int dg_state_to_event_code(zkapi::DriveGroupState state) {
    switch (state) {
        case zkapi::DGS_OFFLINE:
            return 20001;
        case zkapi::DGS_OPTIMAL:
            return 20005;
        case zkapi::DGS_DEGRADED:
            return 20002;
        case zkapi::DGS_PARTIALLY_DEGRADED:
            return 20004;
        case zkapi::DGS_RECOVERY:
            return 20006;
        case zkapi::DGS_FAILED:
            return 20000;
        case zkapi::DGS_INIT:
            return 20007;
        case zkapi::DGS_RESYNC:
            return 20008;
        case zkapi::DGS_RESCUE:
            return 20003;
        default:
            return -1;
    }
}

int pd_state_to_event_code(zkapi::PhysicalDriveState state) {
    switch (state) {
        case zkapi::PDS_ONLINE:
            return 10004;
        case zkapi::PDS_FAILED:
            return 10001;
        case zkapi::PDS_OFFLINE:
            return 10002;
        case zkapi::PDS_REBUILD:
            return 10005;
        case zkapi::PDS_MISSING:
            return 10003;
        case zkapi::PDS_UNCONFIGURED_GOOD:
            return 10006;
        case zkapi::PDS_UNCONFIGURED_BAD:
            return 10000;
        default:
            return -1;
    }
}
