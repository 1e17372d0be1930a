// The machine description's entry points (see machine.h): the built-in
// default machine, and a description read from YAML text or a file, section
// by section over the default, then checked as a whole.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "sim/host/machine.h"
#include "sim/host/machine_reader.h"

namespace sim::host {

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
    reading::resolve(reading::Reader("built-in machine"), m);
    return m;
}

MachineDescription parse_machine_description(std::string_view yaml, std::string_view source) {
    reading::Reader reader{std::string(source)};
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
        const auto& table = reading::sections();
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
        for (const auto& [name, read] : reading::sections()) {
            if (document[name]) {
                read(reader, document[name], m);
            }
        }
    } catch (const YAML::Exception& e) {
        throw MachineDescriptionError(fmt::format("{}:{}: {}", source, e.mark.line + 1, e.msg));
    }
    reading::resolve(reader, m);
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

}  // namespace sim::host
