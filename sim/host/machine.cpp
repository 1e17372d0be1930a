#include "sim/host/machine.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "sim/common/root.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/io_ports.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/settings.h"
#include "sim/win32/volume_list.h"
#include "winioctl.h"
#include "win32/stringapi.h"

namespace sim::host {
namespace {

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

std::string item(const std::string& section, size_t index) {
    return fmt::format("{}[{}]", section, index);
}

void read_root(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "root", {"windows", "program_files", "folders"});
    if (node["windows"]) {
        m.root.windows_folder = r.text(node["windows"], "root.windows");
    }
    if (node["program_files"]) {
        m.root.program_files = r.text(node["program_files"], "root.program_files");
    }
    if (node["folders"]) {
        m.root.folders.clear();
        size_t i = 0;
        for (const auto& f : r.sequence(node["folders"], "root.folders")) {
            m.root.folders.push_back(r.text(f, item("root.folders", i++)));
        }
    }
}

void read_system(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "system", {"vendor", "product_name", "product_version", "bios_version"});
    auto& id = m.identity;
    for (auto [key, field] :
         {std::pair{"vendor", &id.vendor}, std::pair{"product_name", &id.product_name},
          std::pair{"product_version", &id.product_version},
          std::pair{"bios_version", &id.bios_version}}) {
        if (node[key]) {
            *field = r.text(node[key], fmt::format("system.{}", key));
        }
    }
}

void read_cpu(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "cpu", {"brand", "sku"});
    if (node["brand"]) {
        m.cpu.brand = r.text(node["brand"], "cpu.brand");
    }
    if (node["sku"]) {
        m.cpu.sku = static_cast<uint8_t>(r.number(node["sku"], "cpu.sku", 0xFF));
    }
}

void read_bmc(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "bmc", {"generation", "drives"});
    BmcConfig bmc;
    if (node["generation"]) {
        bmc.generation = static_cast<uint8_t>(r.number(node["generation"], "bmc.generation", 0xFF));
    }
    size_t i = 0;
    const YAML::Node drives =
        node["drives"] ? r.sequence(node["drives"], "bmc.drives") : YAML::Node();
    for (const auto& d : drives) {
        const std::string where = item("bmc.drives", i++);
        r.check_map(d, where, {"address", "bay", "slot"});
        if (!d["address"]) {
            r.fail(d, where, "needs an address");
        }
        BmcDrive drive;
        drive.address = r.pci_address(d["address"], where + ".address");
        if (d["bay"]) {
            drive.bay = static_cast<uint8_t>(r.number(d["bay"], where + ".bay", 0xFF));
        }
        if (d["slot"]) {
            drive.slot = static_cast<uint8_t>(r.number(d["slot"], where + ".slot", 0xFF));
        }
        bmc.drives.push_back(drive);
    }
    m.bmc = bmc;
}

void read_virtport(Reader& r, const YAML::Node& node, MachineDescription& m) {
    if (node.IsScalar()) {
        if (r.boolean(node, "virtport")) {
            m.virtport = VirtportAdapterConfig{};
        } else {
            m.virtport.reset();
        }
        return;
    }
    r.check_map(node, "virtport", {"present", "interface_active", "instance_id", "description"});
    VirtportAdapterConfig config;
    if (node["present"]) {
        config.present = r.boolean(node["present"], "virtport.present");
    }
    if (node["interface_active"]) {
        config.interface_active = r.boolean(node["interface_active"], "virtport.interface_active");
    }
    if (node["instance_id"]) {
        config.instance_id = r.text(node["instance_id"], "virtport.instance_id");
    }
    if (node["description"]) {
        const std::string text = r.text(node["description"], "virtport.description");
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
        if (n <= 0) {
            r.fail(node["description"], "virtport.description", "not UTF-8 text");
        }
        config.description.assign(static_cast<size_t>(n), u'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, config.description.data(), n);
        config.description.pop_back();
    }
    m.virtport = config;
}

void read_slots(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.slots.clear();
    size_t i = 0;
    for (const auto& s : r.sequence(node, "slots")) {
        const std::string where = item("slots", i++);
        r.check_map(s, where,
                    {"address", "number", "numa_node", "vendor_id", "device_id",
                     "attention_indicator", "power_indicator", "npem"});
        if (!s["address"]) {
            r.fail(s, where, "needs an address");
        }
        SlotConfig slot;
        slot.address = r.pci_address(s["address"], where + ".address");
        r.note(s["address"], where);
        if (s["number"]) {
            slot.number = static_cast<uint32_t>(r.number(s["number"], where + ".number", 0x1FFF));
        }
        if (s["numa_node"]) {
            slot.numa_node = static_cast<int>(r.number(s["numa_node"], where + ".numa_node", 63));
        }
        if (s["vendor_id"]) {
            slot.vendor_id =
                static_cast<uint16_t>(r.number(s["vendor_id"], where + ".vendor_id", 0xFFFF));
        }
        if (s["device_id"]) {
            slot.device_id =
                static_cast<uint16_t>(r.number(s["device_id"], where + ".device_id", 0xFFFF));
        }
        if (s["attention_indicator"]) {
            slot.attention_indicator =
                r.boolean(s["attention_indicator"], where + ".attention_indicator");
        }
        if (s["power_indicator"]) {
            slot.power_indicator = r.boolean(s["power_indicator"], where + ".power_indicator");
        }
        if (s["npem"]) {
            slot.npem = r.boolean(s["npem"], where + ".npem");
        }
        m.slots.push_back(slot);
    }
}

void read_pci_functions(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.pci_functions.clear();
    size_t i = 0;
    for (const auto& f : r.sequence(node, "pci_functions")) {
        const std::string where = item("pci_functions", i++);
        r.check_map(f, where, {"address", "vendor_id", "device_id", "registers"});
        if (!f["address"]) {
            r.fail(f, where, "needs an address");
        }
        PciFunctionConfig function;
        function.address = r.pci_address(f["address"], where + ".address");
        r.note(f["address"], where);
        if (f["vendor_id"]) {
            function.vendor_id =
                static_cast<uint16_t>(r.number(f["vendor_id"], where + ".vendor_id", 0xFFFF));
        }
        if (f["device_id"]) {
            function.device_id =
                static_cast<uint16_t>(r.number(f["device_id"], where + ".device_id", 0xFFFF));
        }
        if (f["registers"]) {
            const auto& registers = f["registers"];
            if (!registers.IsMap()) {
                r.fail(registers, where + ".registers", "expected a map of offset to value");
            }
            for (const auto& reg : registers) {
                const auto offset = static_cast<uint32_t>(
                    r.number(reg.first, where + ".registers", kPciConfigSize - 4));
                if (offset % 4 != 0) {
                    r.fail(reg.first, where + ".registers", "register offsets are multiples of 4");
                }
                const auto value =
                    static_cast<uint32_t>(r.number(reg.second, where + ".registers", 0xFFFFFFFFu));
                function.registers.emplace_back(offset, value);
            }
        }
        m.pci_functions.push_back(function);
    }
}

void read_mcfg(Reader& r, const YAML::Node& node, MachineDescription& m) {
    if (node.IsScalar()) {
        m.has_mcfg = r.boolean(node, "mcfg");
        m.mcfg.reset();
        return;
    }
    m.has_mcfg = true;
    m.mcfg.emplace();
    size_t i = 0;
    for (const auto& e : r.sequence(node, "mcfg")) {
        const std::string where = item("mcfg", i++);
        r.check_map(e, where, {"base", "segment", "start_bus", "end_bus"});
        McfgEntry entry;
        if (!e["base"]) {
            r.fail(e, where, "needs a base");
        }
        entry.base = r.number(e["base"], where + ".base", UINT64_MAX >> 1);
        if (e["segment"]) {
            entry.segment =
                static_cast<uint16_t>(r.number(e["segment"], where + ".segment", 0xFFFF));
        }
        if (e["start_bus"]) {
            entry.start_bus =
                static_cast<uint8_t>(r.number(e["start_bus"], where + ".start_bus", 0xFF));
        }
        if (e["end_bus"]) {
            entry.end_bus = static_cast<uint8_t>(r.number(e["end_bus"], where + ".end_bus", 0xFF));
        }
        m.mcfg->push_back(entry);
    }
}

void read_gpus(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.gpus.clear();
    size_t i = 0;
    for (const auto& g : r.sequence(node, "gpus")) {
        const std::string where = item("gpus", i++);
        r.check_map(
            g, where,
            {"name", "serial", "uuid", "pci", "compute_capability", "multiprocessors", "memory",
             "driver_version", "p2p_tokens", "driver_model", "pending_driver_model", "compute_mode",
             "sm_clock_mhz", "graphics_clock_mhz", "memory_clock_mhz"});
        sim::gpu::GpuConfig gpu = sim::gpu::default_gpu();
        if (g["name"]) {
            gpu.name = r.text(g["name"], where + ".name");
        }
        if (g["serial"]) {
            gpu.serial = r.text(g["serial"], where + ".serial");
        }
        if (g["uuid"]) {
            std::string hex = r.text(g["uuid"], where + ".uuid");
            hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
            if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                })) {
                r.fail(g["uuid"], where + ".uuid", "expected 32 hexadecimal digits");
            }
            for (size_t b = 0; b < 16; ++b) {
                gpu.uuid[b] = static_cast<uint8_t>(std::stoul(hex.substr(2 * b, 2), nullptr, 16));
            }
        }
        uint64_t address =
            pci_address(static_cast<uint32_t>(gpu.pci_domain), static_cast<uint32_t>(gpu.pci_bus),
                        static_cast<uint32_t>(gpu.pci_device), 0);
        if (g["pci"]) {
            address = r.pci_address(g["pci"], where + ".pci");
            gpu.pci_domain = static_cast<int>((address >> 24) & 0x1FFFF);
            gpu.pci_bus = static_cast<int>((address >> 16) & 0xFF);
            gpu.pci_device = static_cast<int>((address >> 8) & 0x1F);
        }
        r.note(g["pci"] ? g["pci"] : g, where);
        if (g["compute_capability"]) {
            const std::string cc = r.text(g["compute_capability"], where + ".compute_capability");
            int major = 0;
            int minor = 0;
            char tail = 0;
            if (std::sscanf(cc.c_str(), "%d.%d%c", &major, &minor, &tail) != 2 || major < 1 ||
                minor < 0) {
                r.fail(g["compute_capability"], where + ".compute_capability",
                       fmt::format("expected MAJOR.MINOR, not '{}'", cc));
            }
            gpu.major = major;
            gpu.minor = minor;
        }
        if (g["multiprocessors"]) {
            gpu.multiprocessor_count = static_cast<int>(
                r.number(g["multiprocessors"], where + ".multiprocessors", 1024, 1));
        }
        if (g["memory"]) {
            gpu.total_global_memory = r.size(g["memory"], where + ".memory");
        }
        if (g["driver_version"]) {
            gpu.driver_version =
                static_cast<int>(r.number(g["driver_version"], where + ".driver_version", 999999));
        }
        if (g["p2p_tokens"]) {
            gpu.p2p_tokens = r.boolean(g["p2p_tokens"], where + ".p2p_tokens");
        }
        auto model = [&](const char* key, GpuDriverModel& out) {
            if (!g[key]) {
                return;
            }
            static const std::map<std::string, GpuDriverModel> names = {
                {"wddm", GpuDriverModel::wddm},
                {"wdm", GpuDriverModel::wdm},
                {"mcdm", GpuDriverModel::mcdm}};
            const std::string t = r.text(g[key], where + "." + key);
            auto it = names.find(t);
            if (it == names.end()) {
                r.fail(g[key], where + "." + key,
                       fmt::format("expected wddm, wdm or mcdm, not '{}'", t));
            }
            out = it->second;
        };
        model("driver_model", gpu.driver_model);
        model("pending_driver_model", gpu.pending_driver_model);
        if (g["compute_mode"]) {
            static const std::map<std::string, GpuComputeMode> names = {
                {"default", GpuComputeMode::default_mode},
                {"prohibited", GpuComputeMode::prohibited},
                {"exclusive_process", GpuComputeMode::exclusive_process}};
            const std::string t = r.text(g["compute_mode"], where + ".compute_mode");
            auto it = names.find(t);
            if (it == names.end()) {
                r.fail(
                    g["compute_mode"], where + ".compute_mode",
                    fmt::format("expected default, prohibited or exclusive_process, not '{}'", t));
            }
            gpu.compute_mode = it->second;
        }
        for (auto [key, field] : {std::pair{"sm_clock_mhz", &gpu.sm_clock_mhz},
                                  std::pair{"graphics_clock_mhz", &gpu.graphics_clock_mhz},
                                  std::pair{"memory_clock_mhz", &gpu.memory_clock_mhz}}) {
            if (g[key]) {
                *field = static_cast<unsigned>(r.number(g[key], where + "." + key, 100000));
            }
        }
        m.gpus.push_back(gpu);
    }
}

// Reads the fields of one disk into `d` (a disk of `disks` or the system disk).
void read_disk(Reader& r, const YAML::Node& node, const std::string& where, DiskDescription& d) {
    r.check_map(node, where,
                {"vendor", "product", "revision", "serial", "bus", "size", "backing_file", "create",
                 "naa", "friendly_name"});
    auto& c = d.config;
    for (auto [key, field] : {std::pair{"vendor", &c.vendor}, std::pair{"product", &c.product},
                              std::pair{"revision", &c.revision}, std::pair{"serial", &c.serial},
                              std::pair{"backing_file", &c.backing_file},
                              std::pair{"friendly_name", &c.friendly_name}}) {
        if (node[key]) {
            *field = r.text(node[key], where + "." + key);
        }
    }
    if (node["bus"]) {
        static const std::map<std::string, uint32_t> buses = {
            {"scsi", BusTypeScsi}, {"sas", BusTypeSas}, {"sata", 0x0B}};
        const std::string bus = r.text(node["bus"], where + ".bus");
        auto it = buses.find(bus);
        if (it == buses.end()) {
            r.fail(node["bus"], where + ".bus",
                   fmt::format("expected scsi, sas or sata, not '{}'", bus));
        }
        c.bus_type = it->second;
    }
    if (node["size"]) {
        c.size_bytes = r.size(node["size"], where + ".size");
    }
    if (node["create"]) {
        d.create = r.boolean(node["create"], where + ".create");
    } else if (node["backing_file"]) {
        d.create = false;  // a named file is the disk's data: it must be there
    }
    if (node["naa"]) {
        const std::string hex = r.text(node["naa"], where + ".naa");
        if ((hex.size() != 16 && hex.size() != 32) ||
            !std::all_of(hex.begin(), hex.end(),
                         [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
            r.fail(node["naa"], where + ".naa", "expected 16 or 32 hexadecimal digits");
        }
        std::vector<uint8_t> bytes;
        for (size_t b = 0; b < hex.size(); b += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(b, 2), nullptr, 16)));
        }
        c.identifiers = {DiskIdentifier::naa(std::move(bytes))};
    }
    r.note(node, where);
}

void read_disks(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.disks.clear();
    size_t i = 0;
    for (const auto& d : r.sequence(node, "disks")) {
        DiskDescription disk;
        read_disk(r, d, item("disks", i++), disk);
        m.disks.push_back(std::move(disk));
    }
}

NvmeDriver read_driver(Reader& r, const YAML::Node& node, const std::string& where) {
    const std::string t = r.text(node, where);
    if (t == "system") {
        return NvmeDriver::system;
    }
    if (t == "zelkonvme") {
        return NvmeDriver::zelkonvme;
    }
    r.fail(node, where, fmt::format("expected system or zelkonvme, not '{}'", t));
}

// A self-encrypting drive's TPer.
void read_sed(Reader& r, const YAML::Node& node, const std::string& where,
              NvmeControllerConfig& controller) {
    r.check_map(node, where,
                {"password", "ssc", "locking_enabled", "locked", "mbr_enabled", "mbr_done"});
    OpalTperConfig sed;
    if (node["password"]) {
        sed.admin1_password = r.text(node["password"], where + ".password");
    }
    if (node["ssc"]) {
        sed.opal_v2 = false;
        size_t k = 0;
        for (const auto& s : r.sequence(node["ssc"], where + ".ssc")) {
            const std::string at = fmt::format("{}.ssc[{}]", where, k++);
            const std::string name = r.text(s, at);
            if (name == "opal2") {
                sed.opal_v2 = true;
            } else if (name == "opal1") {
                sed.opal_v1 = true;
            } else if (name == "enterprise") {
                sed.enterprise = true;
            } else {
                r.fail(s, at, fmt::format("expected opal2, opal1 or enterprise, not '{}'", name));
            }
        }
    }
    for (auto [key, field] : {std::pair{"locking_enabled", &sed.locking_enabled},
                              std::pair{"locked", &sed.locked_at_power_on},
                              std::pair{"mbr_enabled", &sed.mbr_enabled},
                              std::pair{"mbr_done", &sed.mbr_done}}) {
        if (node[key]) {
            *field = r.boolean(node[key], where + "." + key);
        }
    }
    controller.oacs |= 1;
    controller.sed = std::move(sed);
}

void read_nvme_controllers(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.nvme_controllers.clear();
    size_t i = 0;
    for (const auto& n : r.sequence(node, "nvme_controllers")) {
        const std::string where = item("nvme_controllers", i++);
        r.check_map(
            n, where,
            {"address", "slot", "numa_node", "nqn", "model", "serial", "firmware", "vendor_id",
             "device_id", "driver", "compatible", "namespaces", "install_needs_reboot", "sed"});
        if (!n["address"]) {
            r.fail(n, where, "needs an address");
        }
        NvmeControllerDescription d;
        d.controller.namespaces.clear();
        d.placement.address = r.pci_address(n["address"], where + ".address");
        r.note(n["address"], where);
        if (n["slot"]) {
            d.slot = static_cast<uint32_t>(r.number(n["slot"], where + ".slot", 0x1FFF));
        }
        if (n["numa_node"]) {
            d.numa_node = static_cast<uint16_t>(r.number(n["numa_node"], where + ".numa_node", 63));
        }
        for (auto [key, field] :
             {std::pair{"nqn", &d.controller.subsystem_nqn},
              std::pair{"model", &d.controller.model}, std::pair{"serial", &d.controller.serial},
              std::pair{"firmware", &d.controller.firmware}}) {
            if (n[key]) {
                *field = r.text(n[key], where + "." + key);
            }
        }
        if (n["vendor_id"]) {
            d.controller.vendor_id =
                static_cast<uint16_t>(r.number(n["vendor_id"], where + ".vendor_id", 0xFFFF));
            d.controller.subsystem_vendor_id = d.controller.vendor_id;
        }
        if (n["device_id"]) {
            d.placement.device_id =
                static_cast<uint16_t>(r.number(n["device_id"], where + ".device_id", 0xFFFF));
        }
        if (n["driver"]) {
            d.placement.driver = read_driver(r, n["driver"], where + ".driver");
        }
        if (n["compatible"]) {
            d.placement.compatible.clear();
            size_t k = 0;
            for (const auto& c : r.sequence(n["compatible"], where + ".compatible")) {
                d.placement.compatible.push_back(
                    read_driver(r, c, fmt::format("{}.compatible[{}]", where, k++)));
            }
        }
        if (n["install_needs_reboot"]) {
            d.placement.install_needs_reboot =
                r.boolean(n["install_needs_reboot"], where + ".install_needs_reboot");
        }
        if (n["sed"]) {
            read_sed(r, n["sed"], where + ".sed", d.controller);
        }
        if (!n["namespaces"]) {
            r.fail(n, where, "needs namespaces");
        }
        size_t k = 0;
        for (const auto& ns : r.sequence(n["namespaces"], where + ".namespaces")) {
            const std::string at = fmt::format("{}.namespaces[{}]", where, k++);
            r.check_map(ns, at, {"size", "backing_file", "create", "block_size"});
            NvmeNamespaceConfig config;
            config.nsid = static_cast<uint32_t>(k);
            if (!ns["size"]) {
                r.fail(ns, at, "needs a size");
            }
            config.size_bytes = r.size(ns["size"], at + ".size");
            if (ns["block_size"]) {
                const uint64_t block = r.number(ns["block_size"], at + ".block_size", 4096, 512);
                if (block != 512 && block != 4096) {
                    r.fail(ns["block_size"], at + ".block_size", "expected 512 or 4096");
                }
                config.lba_shift = block == 512 ? 9 : 12;
            }
            bool create = true;
            if (ns["backing_file"]) {
                config.backing_file = r.text(ns["backing_file"], at + ".backing_file");
                create = false;
            }
            if (ns["create"]) {
                create = r.boolean(ns["create"], at + ".create");
            }
            r.note(ns, at);
            d.controller.namespaces.push_back(config);
            d.create.push_back(create);
        }
        if (d.controller.namespaces.empty()) {
            r.fail(n["namespaces"], where + ".namespaces", "needs at least one namespace");
        }
        m.nvme_controllers.push_back(std::move(d));
    }
}

void read_system_disk(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "system_disk", {"disk", "nvme", "volume_guid"});
    if (node["disk"] && node["nvme"]) {
        r.fail(node, "system_disk", "names both a disk and an NVMe controller");
    }
    if (node["nvme"]) {
        m.system_disk.nvme = r.pci_address(node["nvme"], "system_disk.nvme");
        r.note(node["nvme"], "system_disk");
    }
    if (node["disk"]) {
        m.system_disk.nvme.reset();
        m.system_disk.disk = {};
        read_disk(r, node["disk"], "system_disk.disk", m.system_disk.disk);
    }
    if (node["volume_guid"]) {
        m.system_disk.volume_guid = r.text(node["volume_guid"], "system_disk.volume_guid");
        r.note(node["volume_guid"], "system_disk.volume_guid");
    }
}

void read_volumes(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.volumes.clear();
    size_t i = 0;
    for (const auto& v : r.sequence(node, "volumes")) {
        const std::string where = item("volumes", i++);
        r.check_map(v, where, {"guid", "drive_letter", "disk"});
        if (!v["guid"] || !v["disk"]) {
            r.fail(v, where, "needs a guid and a disk");
        }
        VolumeDescription volume;
        volume.guid = r.text(v["guid"], where + ".guid");
        volume.disk = static_cast<uint32_t>(r.number(v["disk"], where + ".disk", 1023));
        if (v["drive_letter"]) {
            const std::string letter = r.text(v["drive_letter"], where + ".drive_letter");
            if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
                r.fail(v["drive_letter"], where + ".drive_letter", "expected one letter");
            }
            volume.drive_letter =
                static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        }
        r.note(v, where);
        m.volumes.push_back(volume);
    }
}

bool is_volume_guid(const std::string& g) {
    static const std::regex pattern(
        R"(^\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}$)");
    return std::regex_match(g, pattern);
}

// A named backing file that is not to be made must be there.
void check_backing_file(const Reader& r, const std::string& where, const std::string& file,
                        bool create) {
    if (file.empty() || create) {
        return;
    }
    auto host = sim::host_path(file);
    std::error_code ec;
    if (!host) {
        r.fail_at(where, fmt::format("backing file '{}' does not lie below the root", file));
    }
    if (!std::filesystem::is_regular_file(*host, ec)) {
        r.fail_at(where,
                  fmt::format("backing file '{}' does not exist (create: true makes it)", file));
    }
}

// The checks and derived values that need every section: PCI addresses
// unique, slots and disks that items name exist, disk numbers, backing files.
void resolve(const Reader& r, MachineDescription& m) {
    std::map<uint64_t, std::string> claimed;
    auto claim = [&](uint64_t address, const std::string& where) {
        auto [it, inserted] = claimed.emplace(address, where);
        if (!inserted) {
            r.fail_at(where, fmt::format("duplicate PCI address {} (also {})",
                                         pci_address_text(address), it->second));
        }
    };
    for (size_t i = 0; i < m.slots.size(); ++i) {
        claim(m.slots[i].address, item("slots", i));
    }
    if (m.cpu.sku) {
        claim(kCpuDieAddress, "cpu.sku");
    }
    for (size_t i = 0; i < m.pci_functions.size(); ++i) {
        claim(m.pci_functions[i].address, item("pci_functions", i));
    }
    for (size_t i = 0; i < m.gpus.size(); ++i) {
        const auto& g = m.gpus[i];
        claim(pci_address(static_cast<uint32_t>(g.pci_domain), static_cast<uint32_t>(g.pci_bus),
                          static_cast<uint32_t>(g.pci_device), 0),
              item("gpus", i));
    }
    for (size_t i = 0; i < m.nvme_controllers.size(); ++i) {
        claim(m.nvme_controllers[i].placement.address, item("nvme_controllers", i));
    }

    uint32_t next_disk = 0;
    if (!m.system_disk.nvme) {
        if (!is_volume_guid(m.system_disk.volume_guid)) {
            r.fail_at("system_disk.volume_guid", "expected {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
        }
        m.system_disk.disk.config.device_number = next_disk++;
        check_backing_file(r, "system_disk.disk", m.system_disk.disk.config.backing_file,
                           m.system_disk.disk.create);
    }
    for (size_t i = 0; i < m.disks.size(); ++i) {
        m.disks[i].config.device_number = next_disk++;
        check_backing_file(r, item("disks", i), m.disks[i].config.backing_file, m.disks[i].create);
    }
    bool system_nvme_found = false;
    for (size_t i = 0; i < m.nvme_controllers.size(); ++i) {
        auto& n = m.nvme_controllers[i];
        const std::string where = item("nvme_controllers", i);
        n.placement.windows_folder = m.root.windows_folder;
        n.placement.first_device_number = next_disk;
        n.placement.slot_instance_id.clear();
        uint16_t numa = 0;
        if (n.slot) {
            auto slot = std::find_if(m.slots.begin(), m.slots.end(),
                                     [&](const SlotConfig& s) { return s.number == *n.slot; });
            if (slot == m.slots.end()) {
                r.fail_at(where, fmt::format("no slot {}", *n.slot));
            }
            n.placement.slot_instance_id =
                pci_instance_id(slot->address, slot->vendor_id, slot->device_id);
            numa = static_cast<uint16_t>(slot->numa_node);
        }
        n.placement.numa_node = n.numa_node.value_or(numa);
        if (n.placement.compatible.empty() ||
            std::find(n.placement.compatible.begin(), n.placement.compatible.end(),
                      n.placement.driver) == n.placement.compatible.end()) {
            r.fail_at(where, "its driver is not among its compatible drivers");
        }
        for (size_t k = 0; k < n.controller.namespaces.size(); ++k) {
            check_backing_file(r, fmt::format("{}.namespaces[{}]", where, k),
                               n.controller.namespaces[k].backing_file, n.create[k]);
        }
        // Numbers stay reserved while zelkonvme holds the controller, so its
        // disks come back under the same numbers.
        next_disk += static_cast<uint32_t>(n.controller.namespaces.size());
        if (m.system_disk.nvme && *m.system_disk.nvme == n.placement.address) {
            if (n.placement.driver != NvmeDriver::system) {
                r.fail_at("system_disk", "its NVMe controller is not on the system driver");
            }
            system_nvme_found = true;
        }
    }
    if (m.system_disk.nvme && !system_nvme_found) {
        r.fail_at("system_disk",
                  fmt::format("no NVMe controller at {}", pci_address_text(*m.system_disk.nvme)));
    }

    std::set<char> letters = {'C'};
    std::set<std::string> guids = {m.system_disk.volume_guid};
    for (size_t i = 0; i < m.volumes.size(); ++i) {
        const auto& v = m.volumes[i];
        const std::string where = item("volumes", i);
        if (!is_volume_guid(v.guid)) {
            r.fail_at(where, "guid: expected {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
        }
        if (!guids.insert(v.guid).second) {
            r.fail_at(where, fmt::format("duplicate volume guid {}", v.guid));
        }
        if (v.drive_letter != 0 && !letters.insert(v.drive_letter).second) {
            r.fail_at(where, fmt::format("drive letter {} is taken", v.drive_letter));
        }
        if (v.disk >= next_disk) {
            r.fail_at(where, fmt::format("no disk {}", v.disk));
        }
    }
}

using SectionReader = std::function<void(Reader&, const YAML::Node&, MachineDescription&)>;

// The sections in the order they are read (PCI addresses are claimed in this
// order, so a duplicate names the later item).
const std::vector<std::pair<std::string, SectionReader>>& sections() {
    static const std::vector<std::pair<std::string, SectionReader>> table = {
        {"root", read_root},
        {"system", read_system},
        {"cpu", read_cpu},
        {"bmc", read_bmc},
        {"virtport", read_virtport},
        {"slots", read_slots},
        {"pci_functions", read_pci_functions},
        {"mcfg", read_mcfg},
        {"gpus", read_gpus},
        {"disks", read_disks},
        {"nvme_controllers", read_nvme_controllers},
        {"system_disk", read_system_disk},
        {"volumes", read_volumes},
    };
    return table;
}

}  // namespace

MachineDescription default_machine() {
    MachineDescription m;
    // Four NVMe slots below root ports, two on each processor's NUMA node.
    for (uint32_t i = 0; i < 4; ++i) {
        SlotConfig slot;
        slot.address = pci_address(0, i < 2 ? 0x00 : 0x80, 1 + (i % 2), 0);
        slot.number = 1 + i;
        slot.numa_node = i < 2 ? 0 : 1;
        m.slots.push_back(slot);
    }
    // One NVMe drive in each slot, backed by a sparse file below the root.
    for (uint32_t i = 0; i < 4; ++i) {
        NvmeControllerDescription d;
        d.placement.address = pci_address(0, (i < 2 ? 0x01 : 0x81) + (i % 2), 0, 0);
        d.slot = 1 + i;
        d.controller.subsystem_nqn = fmt::format("nqn.2026-01.com.zelko.sim:nvme-{}", i);
        d.controller.model = "SIM NVMe SSD 32GB";
        d.controller.serial = fmt::format("SIMNVME{:05}", i);
        d.controller.firmware = "1.0";
        NvmeNamespaceConfig ns;
        ns.nsid = 1;
        ns.size_bytes = 32ull << 30;
        d.controller.namespaces = {ns};
        d.create = {true};
        m.nvme_controllers.push_back(std::move(d));
    }
    // The disk that holds Windows: a small SATA disk of its own.
    auto& boot = m.system_disk.disk.config;
    boot.vendor = "ATA     ";
    boot.product = "SIM BOOT SSD    ";
    boot.revision = "1.00";
    boot.serial = "SIMBOOT00001";
    boot.bus_type = 0x0B;  // SATA
    boot.size_bytes = 8ull << 30;
    boot.identifiers = {DiskIdentifier::naa({0x50, 0x01, 0x5A, 0x4C, 0x00, 0x00, 0x00, 0x01})};
    resolve(Reader("built-in machine"), m);
    return m;
}

MachineDescription parse_machine_description(std::string_view yaml, std::string_view source) {
    Reader reader{std::string(source)};
    YAML::Node document;
    try {
        document = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        throw MachineDescriptionError(fmt::format("{}:{}: {}", source, e.mark.line + 1, e.msg));
    }
    MachineDescription m = default_machine();
    if (document.IsNull()) {
        return m;
    }
    if (!document.IsMap()) {
        reader.fail(document, "machine", "expected a map of sections");
    }
    for (const auto& entry : document) {
        // A key that is a list or a map has no text; refuse it with its place
        // rather than let the conversion's own exception escape.
        if (!entry.first.IsScalar()) {
            reader.fail(entry.first, "machine", "a section name must be a text");
        }
        const std::string key = entry.first.as<std::string>();
        const auto& table = sections();
        if (std::none_of(table.begin(), table.end(),
                         [&](const auto& s) { return s.first == key; })) {
            std::string list;
            for (const auto& s : table) {
                list += (list.empty() ? "" : ", ") + s.first;
            }
            reader.fail(entry.first, "machine",
                        fmt::format("unknown key '{}' (known: {})", key, list));
        }
    }
    // The built-in drives sit in the built-in slots: a file with slots of its
    // own starts without NVMe controllers unless it lists them.
    if (document["slots"] && !document["nvme_controllers"]) {
        m.nvme_controllers.clear();
    }
    try {
        for (const auto& [name, read] : sections()) {
            if (document[name]) {
                read(reader, document[name], m);
            }
        }
    } catch (const YAML::Exception& e) {
        throw MachineDescriptionError(fmt::format("{}:{}: {}", source, e.mark.line + 1, e.msg));
    }
    resolve(reader, m);
    return m;
}

MachineDescription load_machine_description(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw MachineDescriptionError(
            fmt::format("{}: cannot read the machine description", file.string()));
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse_machine_description(text.str(), file.string());
}

std::shared_ptr<Machine> install_machine(const MachineDescription& description) {
    auto machine = std::make_shared<Machine>();
    machine->description = description;

    sim::win32::set_windows_folder(description.root.windows_folder);
    sim::win32::set_program_files_folder(description.root.program_files);
    std::vector<std::string> folders = {
        description.root.windows_folder,
        description.root.windows_folder + "\\System32",
        description.root.windows_folder + "\\INF",
        description.root.program_files,
    };
    folders.insert(folders.end(), description.root.folders.begin(), description.root.folders.end());
    for (const auto& folder : folders) {
        auto host = sim::host_path(folder);
        if (!host) {
            throw MachineDescriptionError(
                fmt::format("root: the folder '{}' does not lie below the root", folder));
        }
        std::filesystem::create_directories(*host);
    }

    sim::win32::set_system_identity(description.identity);
    sim::win32::set_processor_brand(description.cpu.brand);

    if (description.bmc) {
        machine->bmc = std::make_shared<SimBmc>(*description.bmc);
        install_ipmi_backend(machine->bmc);
    }
    if (description.cpu.sku) {
        auto die = std::make_shared<PciFunction>(kCpuDieAddress, kSimulatedVendorId, 0x0002);
        die->write8(kCpuSkuRegister, *description.cpu.sku);
        add_pci_function(std::move(die));
    }
    for (const auto& config : description.pci_functions) {
        auto function =
            std::make_shared<PciFunction>(config.address, config.vendor_id, config.device_id);
        for (const auto& [offset, value] : config.registers) {
            function->write32(offset, value);
        }
        add_pci_function(std::move(function));
    }
    for (const auto& slot : description.slots) {
        machine->slots.push_back(add_pci_slot(slot));
    }
    if (!description.has_mcfg) {
        set_firmware_table(kAcpiProvider, kMcfgTable, std::nullopt);
    } else if (description.mcfg) {
        set_mcfg_entries(*description.mcfg);
    }
    if (description.virtport) {
        machine->virtport = add_virtport_adapter(*description.virtport);
    }
    machine->gpus = sim::gpu::install(description.gpus);

    try {
        std::shared_ptr<Disk> volume_c_disk;
        if (!description.system_disk.nvme) {
            machine->system_disk = add_disk(description.system_disk.disk.config);
            volume_c_disk = machine->system_disk;
        }
        for (const auto& d : description.disks) {
            machine->disks.push_back(add_disk(d.config));
        }
        for (const auto& n : description.nvme_controllers) {
            auto placement = std::make_shared<NvmePlacement>(
                std::make_shared<NvmeController>(n.controller), n.placement);
            placement->install();
            if (description.system_disk.nvme == n.placement.address) {
                volume_c_disk = placement->disks().front();
            }
            machine->nvme_controllers.push_back(std::move(placement));
        }
        machine->volumes.push_back(
            add_volume({description.system_disk.volume_guid,
                        'C',
                        {{volume_c_disk->device_number(), 0, volume_c_disk->config().size_bytes}},
                        true}));
        for (const auto& v : description.volumes) {
            auto disk = sim::win32::find_device("\\\\.\\PHYSICALDRIVE" + std::to_string(v.disk));
            const uint64_t size = disk ? disk->size() : 0;
            machine->volumes.push_back(add_volume({v.guid, v.drive_letter, {{v.disk, 0, size}}}));
        }
    } catch (const std::runtime_error& e) {
        throw MachineDescriptionError(fmt::format("cannot install the machine: {}", e.what()));
    }
    return machine;
}

void clear_machine() {
    sim::win32::clear_device_tree();
    sim::win32::clear_devices();
    sim::win32::clear_volume_entries();
    clear_pci_functions();
    reset_firmware_tables();
    clear_port_writes();
    install_ipmi_backend(nullptr);
    sim::win32::set_system_identity({});
    sim::win32::set_processor_brand(sim::win32::kDefaultProcessorBrand);
}

}  // namespace sim::host
