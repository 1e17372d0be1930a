/*
 * Finds the LED settings for this machine on disk and turns the YAML into a LedConfig. The load
 * goes through the vendor's default file first and then the product's file, both into the same
 * object, so the second is laid over the first. The file is selected by mapping the system vendor
 * to a folder, then matching names in it against the product name, with an index file deciding
 * inside a matching sub folder. The readers throw on malformed YAML, and the functions that open a
 * file turn those exceptions into a log line and an error code. A key that is merely absent is not
 * an error.
 */
#include "zelkoserver/led/led_config.h"

#include <windows.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <vector>

#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/cpu_brand.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/file_io.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/platform/pci_device.h"
#include "zelkoserver/platform/wmi.h"

namespace {

// Upper limit for the summed step durations of one special pattern. With phases of 125 ms this
// leaves room for 1000 / 125 = 8 phases.
constexpr int64_t kPeriodMs = 1000;
constexpr int64_t kPatternPhaseMs = 125;

struct Entry {
    std::string name;
    bool folder;
};

// The first call only measures. With a length of -1 the count includes the terminating zero, so
// the string is sized for it and the last unit is popped afterwards. Text that cannot be converted
// gives an empty string.
std::u16string wide(const std::string& text) {
    std::u16string out;
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n > 0) {
        out.assign(static_cast<size_t>(n), u'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
        out.pop_back();
    }
    return out;
}

// Counterpart of wide() with the same measure, convert and pop sequence; `text` must be
// zero-terminated because its length is passed as -1.
std::string narrow(const WCHAR* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

// The entries of `folder` (ending in a backslash), in the order the file
// system gives them. 0, or the negated Windows error after the warning.
int list_folder(const std::string& folder, std::vector<std::string>& names) {
    // Names are appended, so a caller that reuses its vector has to clear it first. On failure the
    // vector is left as it was.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(wide(folder + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        // Read before logging, since the logger may make system calls that overwrite the last
        // error.
        const DWORD error = GetLastError();
        spdlog::warn("Failed to open {}: {}", folder, error);
        return -static_cast<int>(error);
    }
    do {
        // Sub folders are listed along with files, and so are the "." and ".." entries that
        // Windows reports; callers tell the kinds apart themselves.
        names.push_back(narrow(data.cFileName));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return 0;
}

// True for a file as well as a folder. Any failure to query the path counts as absent.
bool exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Failures are reported by exception: runtime_error for an unreadable file or a root that is not a
// map, and the YAML library's own exceptions for bad syntax. Callers therefore need to call it
// inside a try block that catches std::exception. Once it returns, looking up keys on the root is
// valid.
YAML::Node load_yaml(const std::string& path) {
    std::string text;
    if (int rc = read_file(path, text, false); rc != 0) {
        throw std::runtime_error(fmt::format("cannot read the file ({})", -rc));
    }
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) {
        throw std::runtime_error("the document is not a map");
    }
    return root;
}

void missing(bool quiet, const std::string& key) {
    if (!quiet) {
        spdlog::warn("Missing LED config key \"{}\"", key);
    }
}

void missing_at(bool quiet, const std::string& k1, const std::string& k2, const std::string& k3) {
    if (!quiet) {
        spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", k1, k2, k3);
    }
}

// A key written with no value is defined but null, and reads as the text "null". That differs from
// an absent key, for which the readers return an empty string.
std::string text_of(const YAML::Node& value) {
    return value.IsNull() ? std::string("null") : value.as<std::string>();
}

// Walks three nested maps and returns an undefined node as soon as a level is absent, so the
// caller tests the result once. The definedness test has to come before IsMap() at each level,
// otherwise an absent key would be reported as malformed.
YAML::Node at(const YAML::Node& node, const std::string& k1, const std::string& k2,
              const std::string& k3) {
    // A scalar or sequence where a map belongs is a malformed file, not a
    // missing key.
    const YAML::Node a = node[k1];
    if (!a) {
        return a;
    }
    if (!a.IsMap()) {
        throw std::runtime_error(fmt::format("\"{}\" is not a map", k1));
    }
    const YAML::Node b = a[k2];
    if (!b) {
        return b;
    }
    if (!b.IsMap()) {
        throw std::runtime_error(fmt::format("\"{}\" of \"{}\" is not a map", k2, k1));
    }
    return b[k3];
}

// A duration of a step rounded up to whole phases; a negative one counts 0.
uint32_t rounded_ms(int64_t ms) {
    if (ms <= 0) {
        return 0;
    }
    // Adding 124 before the integer division rounds up: 130 gives 254 / 125 = 2 phases, so 250,
    // while 125 stays 125. The cap is the largest multiple of 125 that fits 32 bits, so even a
    // clamped value remains a whole number of phases.
    return static_cast<uint32_t>(
        std::min<int64_t>((ms + kPatternPhaseMs - 1) / kPatternPhaseMs * kPatternPhaseMs,
                          UINT32_MAX / kPatternPhaseMs * kPatternPhaseMs));
}

}  // namespace

// Like the other read_led_ functions, this answers an absent key with an empty value and, unless
// `quiet`, a warning. A value that is present but cannot be converted throws, which ends the parse
// of the whole file in parse_led_yaml().
std::string read_led_string(const YAML::Node& node, bool quiet, const std::string& key) {
    const YAML::Node value = node[key];
    if (!value) {
        missing(quiet, key);
        return {};
    }
    return text_of(value);
}

bool read_led_bool(const YAML::Node& node, bool quiet, const std::string& key) {
    const YAML::Node value = node[key];
    if (!value) {
        missing(quiet, key);
        return false;
    }
    return value.as<bool>();
}

std::vector<uint64_t> read_led_u64_list(const YAML::Node& node, bool quiet,
                                        const std::string& key) {
    const YAML::Node value = node[key];
    if (!value) {
        missing(quiet, key);
        return {};
    }
    return value.as<std::vector<uint64_t>>();
}

// An absent key at any of the three levels gives 0 and one warning naming the full key path; a
// level that is present but not a map throws from at().
uint32_t read_led_u32_at(const YAML::Node& node, bool quiet, const std::string& k1,
                         const std::string& k2, const std::string& k3) {
    const YAML::Node value = at(node, k1, k2, k3);
    if (!value) {
        missing_at(quiet, k1, k2, k3);
        return 0;
    }
    return value.as<uint32_t>();
}

std::string read_led_string_at(const YAML::Node& node, bool quiet, const std::string& k1,
                               const std::string& k2, const std::string& k3) {
    const YAML::Node value = at(node, k1, k2, k3);
    if (!value) {
        missing_at(quiet, k1, k2, k3);
        return {};
    }
    return text_of(value);
}

// Each entry maps a pattern name to a sequence of steps, and each step is a map with one key, in
// the form type: [state, milliseconds]. A pattern is stored whole or not at all, and a dropped one
// does not stop the others. Since only YAML exceptions are caught here, any other exception ends
// up in the caller's handler.
void parse_special_patterns(zkapi::LedConfig& c, const YAML::Node& node) {
    if (!node.IsMap()) {
        return;
    }
    for (const auto& entry : node) {
        // Declared outside the try block so that the handler can still log which pattern failed.
        std::string name;
        try {
            name = entry.first.as<std::string>();
            const zkapi::LedPattern pattern = parse_led_pattern(name);
            // Steps are gathered in a local message and copied into the configuration only after
            // the last one passes, so a bad step leaves an entry already stored for this pattern
            // untouched.
            zkapi::LedPatternSteps steps;
            const YAML::Node& list = entry.second;
            if (!list.IsSequence()) {
                continue;
            }
            int64_t sum = 0;
            bool dropped = false;
            for (size_t k = 0; k < list.size() && !dropped; ++k) {
                const YAML::Node step = list[k];
                if (!step.IsMap() || step.size() != 1) {
                    spdlog::warn("Unknown format of \"{}\" special pattern", name);
                    dropped = true;
                    break;
                }
                // The size check above guarantees exactly one pair, so taking the first is enough.
                const auto item = *step.begin();
                const YAML::Node args = item.second;
                if (!args.IsSequence() || args.size() != 2) {
                    spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, k);
                    dropped = true;
                    break;
                }
                auto* s = steps.add_pattern_steps();
                s->set_type(parse_led_type(item.first.as<std::string>()));
                s->set_stat(parse_led_state(args[0].as<std::string>()));
                s->set_ms(rounded_ms(args[1].as<int64_t>()));
                // The sum uses the rounded durations, not the written ones: eight steps of 120 ms
                // round to 8 * 125 = 1000 and are accepted, and a ninth of 1 ms adds 125 and drops
                // the pattern. The 64-bit sum cannot wrap here, because the loop stops at the
                // first excess.
                sum += s->ms();
                if (sum > kPeriodMs) {
                    spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kPeriodMs);
                    dropped = true;
                }
            }
            if (!dropped && steps.pattern_steps_size() > 0) {
                (*c.mutable_special_pattern())[pattern] = steps;
            }
        } catch (const YAML::Exception&) {
            // A step of the wrong type drops its pattern, like any other
            // malformed step.
            spdlog::warn("Unknown format of \"{}\" special pattern", name);
        }
    }
}

// Fields are written as they are read, so after an error the configuration keeps whatever was set
// before the bad key. The single-value fields are assigned even when their key is absent, which
// puts an empty string, false or 0 over a value from an earlier file. The state and pattern maps
// are touched only when their switch is on.
int parse_led_yaml(zkapi::LedConfig& c, const std::string& path, bool quiet) {
    try {
        const YAML::Node root = load_yaml(path);
        c.set_auto_import(true);
        c.set_vendor(read_led_string(root, quiet, "vendor"));
        c.set_product(read_led_string(root, quiet, "product"));
        c.set_enabled_cmd(read_led_string(root, quiet, "enabled_cmd"));
        c.set_init_all_led(read_led_bool(root, quiet, "init_all_led"));
        {
            const YAML::Node value = root["slot_id_offset"];
            if (!value) {
                missing(quiet, "slot_id_offset");
            }
            c.set_slot_id_offset(value ? value.as<uint32_t>() : 0);
        }
        c.set_use_conf_addr(read_led_bool(root, quiet, "use_conf_addr"));
        c.set_use_conf_pattern(read_led_bool(root, quiet, "use_conf_pattern"));
        for (uint64_t v : read_led_u64_list(root, quiet, "led_bdf")) {
            // Each number packs a domain above the low 24 bits: 0x1000300 gives domain 1 and
            // 0x000300. The two lists are parallel, so both get one element per number and the
            // same index belongs together.
            c.add_led_domain(static_cast<uint32_t>(std::min<uint64_t>(v >> 24, UINT32_MAX)));
            c.add_led_bdf(static_cast<uint32_t>(v & 0xFFFFFF));
        }
        // The switches were stored a few lines above, and these sections depend on them, so the
        // order matters. With a switch off, its keys are not looked up and cause no missing-key
        // warnings.
        if (c.use_conf_addr()) {
            const std::pair<const char*, zkapi::LedState> states[] = {
                {"off", zkapi::LS_OFF}, {"on", zkapi::LS_ON}, {"blink", zkapi::LS_BLINK}};
            for (const auto& [key, s] : states) {
                (*c.mutable_pwr_state())[s] = read_led_u32_at(root, quiet, "led_state", "pwr", key);
            }
            for (const auto& [key, s] : states) {
                (*c.mutable_attn_state())[s] =
                    read_led_u32_at(root, quiet, "led_state", "attn", key);
            }
        }
        if (c.use_conf_pattern()) {
            const std::pair<const char*, zkapi::LedPattern> patterns[] = {
                {"normal", zkapi::LP_NORMAL},     {"failure", zkapi::LP_FAILURE},
                {"rebuild", zkapi::LP_REBUILD},   {"locate", zkapi::LP_LOCATE},
                {"hotspare", zkapi::LP_HOTSPARE}, {"missing", zkapi::LP_MISSING}};
            for (const auto& [key, p] : patterns) {
                zkapi::LedPairState pair;
                pair.set_pwr(
                    parse_led_state(read_led_string_at(root, quiet, "led_pattern", key, "pwr")));
                pair.set_attn(
                    parse_led_state(read_led_string_at(root, quiet, "led_pattern", key, "attn")));
                (*c.mutable_pattern())[p] = pair;
            }
        }
        if (root["special_pattern"]) {
            parse_special_patterns(c, root["special_pattern"]);
        }
        // This key is optional: its absence is not reported even when `quiet` is false.
        const YAML::Node reset = root["reset_pattern_before_set"];
        c.set_reset_pattern_before_set(reset ? text_of(reset) : std::string());
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse {}: {}", path, e.what());
        return kErrIo;
    }
    return 0;
}

// Returns the folder's bare name, not a path, and leaves `folder` alone unless it returns 0. The
// vendor text must be equal to a listed text, including case and spaces.
int lookup_led_vendor(std::string& folder, const std::string& vendor) {
    const std::string dir = get_led_conf_dir();
    if (!exists(dir)) {
        spdlog::info("Missing vendor list in {}", dir);
        return kErrNotFound;
    }
    const std::string path = get_led_vendor_path();
    try {
        const YAML::Node root = load_yaml(path);
        const YAML::Node vendors = root["vendors"];
        if (vendors) {
            // The conversion to std::map sorts by folder name, so a vendor text listed under two
            // folders resolves to the alphabetically first, not the first in the file.
            for (const auto& [name, texts] :
                 vendors.as<std::map<std::string, std::vector<std::string>>>()) {
                for (const auto& text : texts) {
                    if (text == vendor) {
                        folder = name;
                        return 0;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse {}: {}", path, e.what());
        return kErrIo;
    }
    spdlog::info("Not a LED supported vendor \"{}\"", vendor);
    return kErrNotFound;
}

// Entries are tried in turn and the first match wins, so narrower entries belong before broader
// ones. Within an entry the criteria are combined with "and", and one that is absent does not
// restrict anything. The resulting path is not checked for existence here; a file that cannot be
// read shows up as an error in parse_led_yaml().
int match_led_index(const std::shared_ptr<ZelkoHandle>& handle, std::string& out,
                    const std::string& folder) {
    const std::string path = folder + "\\index.yaml";
    if (!exists(path)) {
        spdlog::warn("Missing index.yaml in {}", folder);
        return kErrNotFound;
    }
    try {
        const YAML::Node root = load_yaml(path);
        const YAML::Node index = root["index"];
        if (!index) {
            spdlog::warn("Invalid index.yaml header format in {}", folder);
            return kErrInvalid;
        }
        if (!index.IsMap()) {
            spdlog::warn("Invalid index.yaml index format in {}", folder);
            return kErrInvalid;
        }
        for (const auto& entry : index) {
            const std::string name = entry.first.as<std::string>();
            // The name becomes part of a path: it must stay inside the folder.
            if (name.find_first_of("\\/:") != std::string::npos ||
                name.find("..") != std::string::npos) {
                spdlog::warn("Invalid index.yaml index format in {}", folder);
                return kErrInvalid;
            }
            const YAML::Node& attributes = entry.second;
            if (!attributes.IsMap() || attributes.size() == 0) {
                spdlog::warn("Invalid index.yaml attribute format in {}", folder);
                return kErrInvalid;
            }
            bool matched = true;
            if (const YAML::Node sysinfo = attributes["sysinfo"]) {
                for (const auto& [attribute, expression] :
                     sysinfo.as<std::map<std::string, std::string>>()) {
                    std::string value;
                    if (get_sysinfo(value, attribute) != 0) {
                        spdlog::warn("Failed to get sysinfo attr {}, {}", attribute,
                                     GetLastError());
                        return kErrInvalid;
                    }
                    // regex_match needs the expression to cover the whole value: "R7" does not
                    // match "R750", but "R7.*" does. A malformed expression throws and is reported
                    // as a parse failure of the index.
                    if (!std::regex_match(value, std::regex(expression, std::regex::ECMAScript))) {
                        matched = false;
                        break;
                    }
                }
            }
            // The CPU criteria are evaluated only while the entry still matches, which skips those
            // queries for entries already ruled out. The SKU is compared as plain text, the
            // generation below as an expression.
            if (matched && attributes["cpu_sku"]) {
                std::string sku;
                get_cpu_sku(handle, sku);
                matched = attributes["cpu_sku"].as<std::string>() == sku;
            }
            if (matched && attributes["cpu_gen"]) {
                matched = std::regex_match(
                    read_cpu_brand(),
                    std::regex(attributes["cpu_gen"].as<std::string>(), std::regex::ECMAScript));
            }
            if (matched) {
                out = folder + "\\" + name + ".yaml";
                return 0;
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("Failed to parse {}: {}", path, e.what());
        return kErrIo;
    }
    spdlog::warn("No matched LED config in {}", folder);
    return kErrNotFound;
}

// `path` is set only on success. Both system attributes are read first, so a failure to get the
// product name also fails the search for the default file.
int select_led_config_file(const std::shared_ptr<ZelkoHandle>& handle, std::string& path,
                           bool want_default) {
    std::string vendor;
    std::string product;
    if (int rc = get_sysinfo(vendor, "sys_vendor"); rc != 0) {
        return rc;
    }
    if (int rc = get_sysinfo(product, "product_name"); rc != 0) {
        return rc;
    }
    std::string folder_name;
    if (int rc = lookup_led_vendor(folder_name, vendor); rc < 0) {
        return rc;
    }
    const std::string dir = get_led_conf_dir();
    std::vector<std::string> names;
    if (int rc = list_folder(dir, names); rc < 0) {
        return rc;
    }
    // The comparison is case-sensitive, so vendor.yaml must spell the folder exactly as it is on
    // disk.
    if (std::find(names.begin(), names.end(), folder_name) == names.end()) {
        return kErrNotFound;
    }
    const std::string folder = dir + folder_name;
    if (want_default) {
        if (!exists(folder + "\\default.yaml")) {
            return kErrNotFound;
        }
        path = folder + "\\default.yaml";
        return 0;
    }
    names.clear();
    if (int rc = list_folder(folder + "\\", names); rc < 0) {
        return rc;
    }
    // The first fitting name in file system order decides, so names where one is part of another,
    // such as "R7" and "R75", compete for a product "R750".
    for (const auto& name : names) {
        const std::string entry = folder + "\\" + name;
        const DWORD attributes = GetFileAttributesW(wide(entry).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            spdlog::warn("Failed to stat {}: {}", entry, GetLastError());
            continue;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            const size_t at = name.find(".yaml");
            if (name.size() > 4 && at != std::string::npos) {
                // The file matches when its name up to ".yaml" occurs anywhere in the product
                // name: "R75.yaml" gives "R75", which is found in "R750".
                const std::string base = name.substr(0, at);
                if (product.find(base) != std::string::npos) {
                    path = entry;
                    return 0;
                }
            }
            continue;
        }
        if (product.find(name) != std::string::npos) {
            // A matching sub folder ends the search with whatever its index answers, even when
            // that is an error or no match.
            return match_led_index(handle, path, entry);
        }
    }
    return kErrNotFound;
}

int ZelkoLedManager::load_config(zkapi::LedConfig& c) {
    std::string default_path;
    // Selection errors for the default file are not returned, since a product file alone is
    // enough.
    const bool have_default = select_led_config_file(kernel_handle, default_path, true) == 0;
    std::string vendor;
    if (have_default && get_sysinfo(vendor, "sys_vendor") == 0) {
        spdlog::info("Read {} default LED config", vendor);
        parse_led_yaml(c, default_path, true);
    }
    std::string product_path;
    if (int rc = select_led_config_file(kernel_handle, product_path, false); rc != 0) {
        // Without a product file the defaults alone count as success. Once a product file is
        // selected, its parse result is what the caller gets.
        return have_default ? 0 : rc;
    }
    spdlog::info("Read product LED config: {}", product_path);
    return parse_led_yaml(c, product_path, false);
}
