#pragma once
// Reading a machine description (sim_machine only): the reader that checks
// each YAML value and says where a bad one sits, the table of section
// readers (machine_sections.cpp), and the checks that need every section
// (machine_resolve.cpp). The description's own calls are in
// machine_description.cpp.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sim/host/machine.h"

namespace sim::host::reading {

// Where a value sits: the source, its line, and the path of keys to it.
class Reader {
  public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const YAML::Node& node, const std::string& where,
                           const std::string& message) const {
        const auto mark = node.Mark();
        if (mark.line >= 0) {
            throw MachineDescriptionError(
                fmt::format("{}:{}: {}: {}", source_, mark.line + 1, where, message));
        }
        throw MachineDescriptionError(fmt::format("{}: {}: {}", source_, where, message));
    }

    // Refuses a node that is not a map, or a key outside `allowed`.
    void check_map(const YAML::Node& node, const std::string& where,
                   std::initializer_list<std::string_view> allowed) const {
        if (!node.IsMap()) {
            fail(node, where, "expected a map");
        }
        for (const auto& entry : node) {
            const std::string key = entry.first.as<std::string>();
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
                std::string list;
                for (auto k : allowed) {
                    list += (list.empty() ? "" : ", ") + std::string(k);
                }
                fail(entry.first, where, fmt::format("unknown key '{}' (known: {})", key, list));
            }
        }
    }

    YAML::Node sequence(const YAML::Node& node, const std::string& where) const {
        if (!node.IsSequence()) {
            fail(node, where, "expected a list");
        }
        return node;
    }

    std::string text(const YAML::Node& node, const std::string& where) const {
        if (!node.IsScalar()) {
            fail(node, where, "expected a text");
        }
        return node.Scalar();
    }

    bool boolean(const YAML::Node& node, const std::string& where) const {
        bool value = false;
        if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
            fail(node, where, "expected true or false");
        }
        return value;
    }

    // A whole number, decimal or 0x hexadecimal, within [min, max].
    uint64_t number(const YAML::Node& node, const std::string& where, uint64_t max,
                    int64_t min = 0) const {
        const std::string t = text(node, where);
        int64_t value = 0;
        if (!parse_integer(t, value) || value < min ||
            (value >= 0 && static_cast<uint64_t>(value) > max)) {
            fail(node, where,
                 fmt::format("expected a number from {} to {}, not '{}'", min, max, t));
        }
        return static_cast<uint64_t>(value);
    }

    // Bytes: a number with an optional unit (K, M, G, T with or without "iB"
    // count powers of 1024; "KB", "MB", "GB", "TB" powers of 1000).
    uint64_t size(const YAML::Node& node, const std::string& where) const {
        const std::string t = text(node, where);
        size_t digits = 0;
        while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) {
            ++digits;
        }
        std::string unit = t.substr(digits);
        unit.erase(std::remove(unit.begin(), unit.end(), ' '), unit.end());
        static const std::map<std::string, uint64_t> units = {
            {"", 1},
            {"B", 1},
            {"K", 1ull << 10},
            {"KiB", 1ull << 10},
            {"M", 1ull << 20},
            {"MiB", 1ull << 20},
            {"G", 1ull << 30},
            {"GiB", 1ull << 30},
            {"T", 1ull << 40},
            {"TiB", 1ull << 40},
            {"KB", 1000ull},
            {"MB", 1000000ull},
            {"GB", 1000000000ull},
            {"TB", 1000000000000ull},
        };
        auto u = units.find(unit);
        if (digits == 0 || digits > 15 || u == units.end()) {
            fail(node, where, fmt::format("expected a size such as 512GiB, not '{}'", t));
        }
        return std::stoull(t.substr(0, digits)) * u->second;
    }

    // "SSSS:BB:DD.F" or "BB:DD.F", hexadecimal.
    uint64_t pci_address(const YAML::Node& node, const std::string& where) const {
        const std::string t = text(node, where);
        unsigned segment = 0;
        unsigned bus = 0;
        unsigned device = 0;
        unsigned function = 0;
        char tail = 0;
        const bool full = std::count(t.begin(), t.end(), ':') == 2;
        const int n = full ? std::sscanf(t.c_str(), "%x:%x:%x.%x%c", &segment, &bus, &device,
                                         &function, &tail)
                           : std::sscanf(t.c_str(), "%x:%x.%x%c", &bus, &device, &function, &tail);
        const bool hex_only = std::all_of(t.begin(), t.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
        if (!hex_only || n != (full ? 4 : 3) || segment > 0x1FFFF || bus > 0xFF || device > 0x1F ||
            function > 7) {
            fail(node, where, fmt::format("'{}' is not a PCI address (SSSS:BB:DD.F)", t));
        }
        return pci_address(segment, bus, device, function);
    }

    static uint64_t pci_address(uint32_t s, uint32_t b, uint32_t d, uint32_t f) {
        return sim::host::pci_address(s, b, d, f);
    }

    // Remembers the line of an item, for the checks made once every section
    // is read.
    void note(const YAML::Node& node, const std::string& where) {
        if (node.Mark().line >= 0) {
            lines_[where] = node.Mark().line + 1;
        }
    }

    // Fails at the noted line of `where` (items of the built-in machine have none).
    [[noreturn]] void fail_at(const std::string& where, const std::string& message) const {
        auto it = lines_.find(where);
        if (it != lines_.end()) {
            throw MachineDescriptionError(
                fmt::format("{}:{}: {}: {}", source_, it->second, where, message));
        }
        throw MachineDescriptionError(fmt::format("{}: {}: {}", source_, where, message));
    }

    const std::string& source() const { return source_; }

  private:
    static bool parse_integer(const std::string& t, int64_t& value) {
        if (t.empty()) {
            return false;
        }
        try {
            size_t used = 0;
            const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
            value = std::stoll(hex ? t.substr(2) : t, &used, hex ? 16 : 10);
            return used == (hex ? t.size() - 2 : t.size());
        } catch (const std::exception&) {
            return false;
        }
    }

    std::string source_;
    std::map<std::string, int> lines_;
};

inline std::string item(const std::string& section, size_t index) {
    return fmt::format("{}[{}]", section, index);
}

using SectionReader = std::function<void(Reader&, const YAML::Node&, MachineDescription&)>;

// The sections in the order they are read (PCI addresses are claimed in this
// order, so a duplicate names the later item).
const std::vector<std::pair<std::string, SectionReader>>& sections();

// The checks and derived values that need every section: PCI addresses
// unique, slots and disks that items name exist, disk numbers, backing files.
void resolve(const Reader& r, MachineDescription& m);

}  // namespace sim::host::reading
