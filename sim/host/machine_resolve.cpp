// The checks of a machine description that need every section, made once
// all are read: PCI addresses unique, slots and disks that items name exist,
// volumes well formed; and the values derived from the whole description
// (disk numbers, where each NVMe controller sits).
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "sim/common/root.h"
#include "sim/host/machine.h"
#include "sim/host/machine_reader.h"

namespace sim::host::reading {
namespace {

// Claims the PCI addresses, numbers the disks, then tests the volumes against those numbers, and
// throws at the first fault. resolve() drives all of it and changes the description in place,
// while the helpers above it only test a text or a path. The order of the steps matters: one
// counter runs through the system disk, the plain disks and the NVMe namespaces, and its final
// value bounds the disk a volume may name. The built-in machine passes through here before a
// file's sections are read over it and the result passes through again, so derived fields are
// assigned afresh.
bool is_volume_guid(const std::string& g) {
    static const std::regex pattern(
        R"(^\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}$)");
    return std::regex_match(g, pattern);
}

// A named backing file that is not to be made must be there.
void check_backing_file(const Reader& r, const std::string& where, const std::string& file,
                        bool create) {
    // With no file named there is nothing to look for, and with create set a missing file is no
    // error.
    if (file.empty() || create) {
        return;
    }
    auto host = sim::host_path(file);
    std::error_code ec;
    if (!host) {
        r.fail_at(where, fmt::format("backing file '{}' does not lie below the root", file));
    }
    // The error_code overload returns false instead of throwing when the path cannot be queried,
    // so that case ends in fail_at() too.
    if (!std::filesystem::is_regular_file(*host, ec)) {
        r.fail_at(where,
                  fmt::format("backing file '{}' does not exist (create: true makes it)", file));
    }
}

}  // namespace

void resolve(const Reader& r, MachineDescription& m) {
    std::map<uint64_t, std::string> claimed;
    auto claim = [&](uint64_t address, const std::string& where) {
        // emplace keeps the first claimant, so on a clash `where` is the later item and it->second
        // the one that already holds the address.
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
        // A GPU is placed by domain, bus and device alone, so it claims function 0 of its device.
        claim(pci_address(static_cast<uint32_t>(g.pci_domain), static_cast<uint32_t>(g.pci_bus),
                          static_cast<uint32_t>(g.pci_device), 0),
              item("gpus", i));
    }
    for (size_t i = 0; i < m.nvme_controllers.size(); ++i) {
        claim(m.nvme_controllers[i].placement.address, item("nvme_controllers", i));
    }

    // Example: a separate system disk takes 0, two plain disks take 1 and 2, and a controller with
    // two namespaces starts at 3, leaving 5 for the next one. With the system on NVMe the plain
    // disks start at 0.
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
        // Emptied first, so a controller that names no slot ends without an instance id, whatever
        // it held before.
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
        // The controller's own node wins over its slot's; with neither the node is 0.
        n.placement.numa_node = n.numa_node.value_or(numa);
        if (n.placement.compatible.empty() ||
            std::find(n.placement.compatible.begin(), n.placement.compatible.end(),
                      n.placement.driver) == n.placement.compatible.end()) {
            r.fail_at(where, "its driver is not among its compatible drivers");
        }
        // create is indexed in step with namespaces, so whoever fills one list must fill the
        // other.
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

    // The letter C and the system volume's guid count as used from the start, so a listed volume
    // cannot take either.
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
        // A letter of 0 means the volume has none, and several volumes may share that.
        if (v.drive_letter != 0 && !letters.insert(v.drive_letter).second) {
            r.fail_at(where, fmt::format("drive letter {} is taken", v.drive_letter));
        }
        // next_disk is now one past the last number given. With a system disk and four controllers
        // of one namespace it is 5, so disk 4 passes and disk 5 is refused.
        if (v.disk >= next_disk) {
            r.fail_at(where, fmt::format("no disk {}", v.disk));
        }
    }
}

}  // namespace sim::host::reading
