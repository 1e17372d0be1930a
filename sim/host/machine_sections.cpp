// The readers of a machine description's sections, one per section, each
// filling its part of the description from the YAML node; and the table
// that names them in the order they are read.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sim/host/machine.h"
#include "sim/host/machine_reader.h"
#include "win32/stringapi.h"

namespace sim::host::reading {
namespace {

// Turns YAML nodes into fields of a MachineDescription that already holds the built-in machine, so
// a key left out usually keeps a default. The readers of maps first refuse unknown keys, then
// convert values through the Reader, which throws with the source line on a bad one. The readers
// of lists empty the built-in list before they append, so a listed section replaces it whole.
// Several items also have their line noted under a path such as "slots[0]"; resolve() later looks
// up that same path when a check across sections fails, so the two spellings must agree. The table
// at the end ties section names to readers and fixes the order they run in.
void read_root(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "root", {"windows", "program_files", "folders"});
    if (node["windows"]) {
        m.root.windows_folder = r.text(node["windows"], "root.windows");
    }
    if (node["program_files"]) {
        m.root.program_files = r.text(node["program_files"], "root.program_files");
    }
    if (node["folders"]) {
        // The list replaces the built-in folders; an empty list leaves none.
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
    // Pairs a key with the address of the field it fills, so the key also forms the path in the
    // error text and the two cannot drift apart. A key that is absent leaves its field as it was.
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
        // The limit of 0xFF makes the narrowing cast lossless. Once a sku is set, resolve() also
        // claims kCpuDieAddress, so no other item may sit at that address.
        m.cpu.sku = static_cast<uint8_t>(r.number(node["sku"], "cpu.sku", 0xFF));
    }
}

void read_bmc(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "bmc", {"generation", "drives"});
    // Built apart and stored at the end, so an empty map still gives the machine a BMC with
    // default values, and nothing carries over from an earlier one.
    BmcConfig bmc;
    if (node["generation"]) {
        bmc.generation = static_cast<uint8_t>(r.number(node["generation"], "bmc.generation", 0xFF));
    }
    size_t i = 0;
    // Without the key this is a null node, which iterates as empty, so the loop below needs no
    // case of its own.
    const YAML::Node drives =
        node["drives"] ? r.sequence(node["drives"], "bmc.drives") : YAML::Node();
    for (const auto& d : drives) {
        const std::string where = item("bmc.drives", i++);
        r.check_map(d, where, {"address", "bay", "slot"});
        if (!d["address"]) {
            r.fail(d, where, "needs an address");
        }
        BmcDrive drive;
        // Only the form of the address is checked; a drive here is not matched against the NVMe
        // controllers, nor is its address claimed in resolve().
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
    // Two forms are accepted: true or false adds an adapter with default settings or removes it,
    // and a map sets its fields one by one.
    if (node.IsScalar()) {
        if (r.boolean(node, "virtport")) {
            m.virtport = VirtportAdapterConfig{};
        } else {
            m.virtport.reset();
        }
        return;
    }
    r.check_map(node, "virtport", {"present", "interface_active", "instance_id", "description"});
    // The map form starts from the type's defaults and always stores an adapter, even with
    // present: false, which differs from virtport: false, where none is stored.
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
        // A length of -1 makes the call count the terminating null as well, so even an empty text
        // yields 1 and a result of 0 means failure.
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
        if (n <= 0) {
            r.fail(node["description"], "virtport.description", "not UTF-8 text");
        }
        // Sized for the n units the second call writes, terminator included. pop_back() then drops
        // that terminator, since the string keeps its own length: "abc" gives n = 4 and ends with
        // 3 units.
        config.description.assign(static_cast<size_t>(n), u'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, config.description.data(), n);
        config.description.pop_back();
    }
    m.virtport = config;
}

void read_slots(Reader& r, const YAML::Node& node, MachineDescription& m) {
    // The built-in slots go as a whole, so a file that lists one slot has exactly one. The
    // built-in NVMe controllers that named the old slots are dropped earlier, in
    // parse_machine_description(), unless the file lists its own.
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
        // Notes the line of the address rather than of the item, since resolve() reports an
        // address clash under this path.
        r.note(s["address"], where);
        if (s["number"]) {
            // The same upper limit holds for a controller's slot key, so any number accepted here
            // can be named there.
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
    // Replaces the list, and resolve() then claims the address of each function left in it.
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
            // Checked here because the loop reads pairs: a list would give entries without a
            // usable first and second.
            if (!registers.IsMap()) {
                r.fail(registers, where + ".registers", "expected a map of offset to value");
            }
            for (const auto& reg : registers) {
                // The largest offset is four bytes short of the end of the configuration space, so
                // a 32-bit register at it still fits inside.
                const auto offset = static_cast<uint32_t>(
                    r.number(reg.first, where + ".registers", kPciConfigSize - 4));
                // Registers are whole 32-bit words: offset 0x10 passes, while 0x12 leaves a
                // remainder of 2 and is refused.
                if (offset % 4 != 0) {
                    r.fail(reg.first, where + ".registers", "register offsets are multiples of 4");
                }
                const auto value =
                    static_cast<uint32_t>(r.number(reg.second, where + ".registers", 0xFFFFFFFFu));
                // Kept as a list of pairs in the order the loop meets them, with no merging of
                // offsets that are written twice.
                function.registers.emplace_back(offset, value);
            }
        }
        m.pci_functions.push_back(function);
    }
}

void read_mcfg(Reader& r, const YAML::Node& node, MachineDescription& m) {
    // A scalar only says whether the table exists. Resetting mcfg drops any explicit entries, so
    // has_mcfg alone carries the answer.
    if (node.IsScalar()) {
        m.has_mcfg = r.boolean(node, "mcfg");
        m.mcfg.reset();
        return;
    }
    m.has_mcfg = true;
    // Engages the optional before the loop, so an empty list means a table with no entries, which
    // stays distinct from the reset state that mcfg: true leaves.
    m.mcfg.emplace();
    size_t i = 0;
    for (const auto& e : r.sequence(node, "mcfg")) {
        const std::string where = item("mcfg", i++);
        r.check_map(e, where, {"base", "segment", "start_bus", "end_bus"});
        McfgEntry entry;
        if (!e["base"]) {
            r.fail(e, where, "needs a base");
        }
        // number() parses into a signed 64-bit value, so the largest base it can accept is half
        // the unsigned range.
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
    // Replaces the built-in GPUs; an empty list gives a machine without any.
    m.gpus.clear();
    size_t i = 0;
    for (const auto& g : r.sequence(node, "gpus")) {
        const std::string where = item("gpus", i++);
        r.check_map(
            g, where,
            {"name", "serial", "uuid", "pci", "compute_capability", "multiprocessors", "memory",
             "driver_version", "p2p_tokens", "driver_model", "pending_driver_model", "compute_mode",
             "sm_clock_mhz", "graphics_clock_mhz", "memory_clock_mhz"});
        // Starts from a complete GPU, so an entry needs to name only what differs from
        // default_gpu(), its PCI address included.
        sim::gpu::GpuConfig gpu = sim::gpu::default_gpu();
        if (g["name"]) {
            gpu.name = r.text(g["name"], where + ".name");
        }
        if (g["serial"]) {
            gpu.serial = r.text(g["serial"], where + ".serial");
        }
        if (g["uuid"]) {
            std::string hex = r.text(g["uuid"], where + ".uuid");
            // Dashes may stand anywhere or be left out, as they are removed before the count. What
            // remains must be 32 digits, two for each of the 16 bytes.
            hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
            if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                })) {
                r.fail(g["uuid"], where + ".uuid", "expected 32 hexadecimal digits");
            }
            for (size_t b = 0; b < 16; ++b) {
                // Bytes are taken in the order written: a uuid that starts with "1f2e" sets
                // uuid[0] to 0x1F and uuid[1] to 0x2E.
                gpu.uuid[b] = static_cast<uint8_t>(std::stoul(hex.substr(2 * b, 2), nullptr, 16));
            }
        }
        uint64_t address =
            pci_address(static_cast<uint32_t>(gpu.pci_domain), static_cast<uint32_t>(gpu.pci_bus),
                        static_cast<uint32_t>(gpu.pci_device), 0);
        if (g["pci"]) {
            address = r.pci_address(g["pci"], where + ".pci");
            // Unpacks the fields from the packed address: device from bit 8, bus from bit 16,
            // domain from bit 24. For 0000:41:03.0 this gives domain 0, bus 0x41 and device 3. The
            // function number is dropped, and resolve() claims function 0.
            gpu.pci_domain = static_cast<int>((address >> 24) & 0x1FFFF);
            gpu.pci_bus = static_cast<int>((address >> 16) & 0xFF);
            gpu.pci_device = static_cast<int>((address >> 8) & 0x1F);
        }
        // An entry without a pci key has no address line to point at, so the line of the whole
        // entry is noted for the clash check.
        r.note(g["pci"] ? g["pci"] : g, where);
        if (g["compute_capability"]) {
            const std::string cc = r.text(g["compute_capability"], where + ".compute_capability");
            int major = 0;
            int minor = 0;
            char tail = 0;
            // The extra %c catches trailing characters: "8.6" converts two fields and passes,
            // "8.6x" converts three and "8" only one, so both are refused. Reading text rather
            // than a decimal number keeps 8.10 apart from 8.1.
            if (std::sscanf(cc.c_str(), "%d.%d%c", &major, &minor, &tail) != 2 || major < 1 ||
                minor < 0) {
                r.fail(g["compute_capability"], where + ".compute_capability",
                       fmt::format("expected MAJOR.MINOR, not '{}'", cc));
            }
            gpu.major = major;
            gpu.minor = minor;
        }
        if (g["multiprocessors"]) {
            // The minimum of 1 refuses a GPU without multiprocessors.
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
        // Shared by the current and the pending driver model. A missing key leaves `out`
        // untouched, so giving one of the two does not change the other.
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
                // fail() does not return, so the iterator is valid when it is dereferenced below.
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
            // The spelling must match exactly, capitals included, because the map is searched with
            // the text as written.
            const std::string t = r.text(g["compute_mode"], where + ".compute_mode");
            auto it = names.find(t);
            if (it == names.end()) {
                r.fail(
                    g["compute_mode"], where + ".compute_mode",
                    fmt::format("expected default, prohibited or exclusive_process, not '{}'", t));
            }
            gpu.compute_mode = it->second;
        }
        // The three clocks share one type and one limit, and that limit lets the value fit an
        // unsigned without loss.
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
    // Also refuses a node that is not a map, so the key lookups below are made on a map. Fields
    // whose keys are absent keep what the caller put in `d`.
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
        // Stored as the numeric bus type; the built-in system disk uses the same value as "sata"
        // here.
        c.bus_type = it->second;
    }
    if (node["size"]) {
        c.size_bytes = r.size(node["size"], where + ".size");
    }
    // An explicit create decides first, even next to a backing file. With neither key the caller's
    // value of create stays.
    if (node["create"]) {
        d.create = r.boolean(node["create"], where + ".create");
    } else if (node["backing_file"]) {
        d.create = false;  // a named file is the disk's data: it must be there
    }
    if (node["naa"]) {
        const std::string hex = r.text(node["naa"], where + ".naa");
        // An identifier is 8 or 16 bytes long, which makes 16 or 32 digits. The even length lets
        // the loop below take whole pairs.
        if ((hex.size() != 16 && hex.size() != 32) ||
            !std::all_of(hex.begin(), hex.end(),
                         [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
            r.fail(node["naa"], where + ".naa", "expected 16 or 32 hexadecimal digits");
        }
        std::vector<uint8_t> bytes;
        for (size_t b = 0; b < hex.size(); b += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(b, 2), nullptr, 16)));
        }
        // Assigns a list of one, so the naa given here replaces earlier identifiers instead of
        // joining them. "5001..." becomes the bytes 0x50, 0x01 and so on.
        c.identifiers = {DiskIdentifier::naa(std::move(bytes))};
    }
    // resolve() reports a bad backing file under the caller's path, so `where` must be spelled as
    // it is there: "disks[0]" or "system_disk.disk".
    r.note(node, where);
}

void read_disks(Reader& r, const YAML::Node& node, MachineDescription& m) {
    // Replaces the list. The order of the entries matters, because resolve() hands out disk
    // numbers in that order.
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
    // Every other text ends here; fail() is marked noreturn, so the function needs no return after
    // it.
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
        // Cleared so that opal2 holds only if the list names it: [enterprise] gives a drive
        // without it, and an empty list does too. Without an ssc key the type's default stays.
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
    // The four flags are taken independently, with no check of one against another; absent ones
    // keep the defaults of OpalTperConfig.
    for (auto [key, field] : {std::pair{"locking_enabled", &sed.locking_enabled},
                              std::pair{"locked", &sed.locked_at_power_on},
                              std::pair{"mbr_enabled", &sed.mbr_enabled},
                              std::pair{"mbr_done", &sed.mbr_done}}) {
        if (node[key]) {
            *field = r.boolean(node[key], where + "." + key);
        }
    }
    // In NVMe, bit 0 of OACS announces Security Send and Security Receive, the commands that carry
    // TCG traffic. The OR keeps the other capability bits of the controller.
    controller.oacs |= 1;
    controller.sed = std::move(sed);
}

void read_nvme_controllers(Reader& r, const YAML::Node& node, MachineDescription& m) {
    // Replaces the built-in drives. The order of the list sets the order in which resolve() gives
    // their namespaces disk numbers.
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
        // Empties whatever the config type starts with, so the list holds just the namespaces from
        // the file and stays in step with d.create.
        d.controller.namespaces.clear();
        d.placement.address = r.pci_address(n["address"], where + ".address");
        r.note(n["address"], where);
        if (n["slot"]) {
            // Only the range is checked here. Whether a slot with this number exists is left to
            // resolve(), which has the whole slot list.
            d.slot = static_cast<uint32_t>(r.number(n["slot"], where + ".slot", 0x1FFF));
        }
        if (n["numa_node"]) {
            // Stays unset when absent, which lets resolve() tell "not given" from node 0 and fall
            // back to the slot's node.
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
            // The subsystem vendor follows the vendor, as there is no key to set it apart.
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
            // The list replaces the default drivers. It must still contain the controller's own
            // driver, or resolve() refuses it: driver zelkonvme with compatible [system] fails.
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
            // k goes up here, so the path counts from 0 while nsid below counts from 1: the first
            // namespace is "namespaces[0]" with nsid 1. NVMe reserves nsid 0.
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
                // The range given to number() still lets values such as 1024 through, so the two
                // accepted sizes are tested by name.
                if (block != 512 && block != 4096) {
                    r.fail(ns["block_size"], at + ".block_size", "expected 512 or 4096");
                }
                // The shift is the base-2 logarithm of the block size: 512 is 2 to the 9th, 4096
                // is 2 to the 12th.
                config.lba_shift = block == 512 ? 9 : 12;
            }
            // The order of these steps sets the precedence: files are made by default, naming one
            // means it must already exist, and an explicit create overrides both.
            bool create = true;
            if (ns["backing_file"]) {
                config.backing_file = r.text(ns["backing_file"], at + ".backing_file");
                create = false;
            }
            if (ns["create"]) {
                create = r.boolean(ns["create"], at + ".create");
            }
            // The path must equal the one resolve() builds for the namespace, as a missing backing
            // file is reported at this line.
            r.note(ns, at);
            d.controller.namespaces.push_back(config);
            // Pushed together with the namespace, because resolve() reads create[k] for namespace
            // k without a bounds check.
            d.create.push_back(create);
        }
        // With at least one namespace, a controller read from a file takes at least one disk
        // number.
        if (d.controller.namespaces.empty()) {
            r.fail(n["namespaces"], where + ".namespaces", "needs at least one namespace");
        }
        m.nvme_controllers.push_back(std::move(d));
    }
}

void read_system_disk(Reader& r, const YAML::Node& node, MachineDescription& m) {
    r.check_map(node, "system_disk", {"disk", "nvme", "volume_guid"});
    // The system sits on one disk only, so both keys together are refused before either changes
    // the description.
    if (node["disk"] && node["nvme"]) {
        r.fail(node, "system_disk", "names both a disk and an NVMe controller");
    }
    if (node["nvme"]) {
        // Only the address is stored. resolve() looks for a controller there, which must be on the
        // system driver, and then gives no number to the separate disk.
        m.system_disk.nvme = r.pci_address(node["nvme"], "system_disk.nvme");
        r.note(node["nvme"], "system_disk");
    }
    if (node["disk"]) {
        m.system_disk.nvme.reset();
        // Starts from an empty description, so the built-in boot disk's vendor, serial, size and
        // other fields do not show through where the file leaves a key out.
        m.system_disk.disk = {};
        read_disk(r, node["disk"], "system_disk.disk", m.system_disk.disk);
    }
    if (node["volume_guid"]) {
        m.system_disk.volume_guid = r.text(node["volume_guid"], "system_disk.volume_guid");
        // Noted under its own path, since resolve() reports a malformed guid there and not under
        // "system_disk".
        r.note(node["volume_guid"], "system_disk.volume_guid");
    }
}

void read_volumes(Reader& r, const YAML::Node& node, MachineDescription& m) {
    m.volumes.clear();
    size_t i = 0;
    for (const auto& v : r.sequence(node, "volumes")) {
        const std::string where = item("volumes", i++);
        r.check_map(v, where, {"guid", "drive_letter", "disk"});
        // Neither key has a usable default: the guid identifies the volume and the disk number
        // says where it lies.
        if (!v["guid"] || !v["disk"]) {
            r.fail(v, where, "needs a guid and a disk");
        }
        VolumeDescription volume;
        volume.guid = r.text(v["guid"], where + ".guid");
        // This limit is only a first bound. resolve() compares the number with the disks the
        // machine really has, once they are all numbered.
        volume.disk = static_cast<uint32_t>(r.number(v["disk"], where + ".disk", 1023));
        if (v["drive_letter"]) {
            const std::string letter = r.text(v["drive_letter"], where + ".drive_letter");
            // Exactly one letter, without a colon: "E" passes, "E:" and "" do not. The size test
            // comes first, so letter[0] is a real character.
            if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
                r.fail(v["drive_letter"], where + ".drive_letter", "expected one letter");
            }
            // Stored in upper case so that resolve() finds clashes whatever the spelling: "e" and
            // "E" collide, and "c" collides with the system volume.
            volume.drive_letter =
                static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        }
        r.note(v, where);
        m.volumes.push_back(volume);
    }
}

}  // namespace

// Built on the first call and shared by reference afterwards. parse_machine_description() uses it
// twice: to refuse unknown section names, with the known ones listed in this order, and to run the
// readers. The order of sections in the file therefore has no effect, and a new section needs only
// a reader and a row here.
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

}  // namespace sim::host::reading
