/*
 * Sorts a device name by its prefix and fills in the drive kind and lookup key. The zelko.* names
 * are settled from the text alone, SCSI names go to the disk enumeration, and NVMe names are
 * looked up in a subsystem list that is fetched only when the caller passed none. Tests run from
 * specific prefixes to the catch-all WWID lookup, so a new prefix has to be placed before that
 * last step.
 */
#include "zelkoserver/storage/pd_wwid.h"

#include <string_view>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/error_codes.h"

namespace {

bool has_prefix(const std::string& name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

zkapi::PhysicalDriveType nvme_kind(const NvmeSubsystem& subsystem) {
    return subsystem.has_no_pcie_ctrl() ? zkapi::PDT_NVME_FABRIC : zkapi::PDT_NVME_PCI;
}

}  // namespace

// On failure the outputs are not uniform: the SCSI branch sets type before its lookup can fail,
// while the NVMe branches write type and key on success alone.
int parse_pd_wwid(const std::string& name, std::string& key, zkapi::PhysicalDriveType& type,
                  const NvmeSubsystemList* subsystems) {
    constexpr std::string_view kFabricPrefix = "zelko.nvmeof:";
    constexpr std::string_view kFakePrefix = "zelko.fake:";
    constexpr std::string_view kBlockPrefix = "zelko.blk:";
    if (has_prefix(name, kFabricPrefix)) {
        type = zkapi::PDT_NVME_FABRIC_NS;
        return 0;
    }
    if (has_prefix(name, kFakePrefix)) {
        type = zkapi::PDT_FAKE;
        key = "zelkodev:fake";
        return 0;
    }
    if (has_prefix(name, kBlockPrefix)) {
        type = zkapi::PDT_GENERIC_BLK;
        // "zelko.blk:disk1" gives "disk1"; the bare prefix gives an empty key and still answers 0.
        key = name.substr(kBlockPrefix.size());
        return 0;
    }
    if (has_prefix(name, "t10.") || has_prefix(name, "naa.")) {
        type = zkapi::PDT_SCSI;
        return find_disk_path_by_wwid(name, key);
    }

    // Declared outside the if because subsystems may point to it until the end of the function.
    NvmeSubsystemList listed;
    if (subsystems == nullptr) {
        const int rc = list_nvme_subsystems(listed);
        if (rc < 0) {
            return rc;
        }
        subsystems = &listed;
    }
    if (has_prefix(name, "nqn.")) {
        const auto found = subsystems->subsystems.find(name);
        // A subsystem without namespaces counts as not found, which also keeps begin() below from
        // being dereferenced on an empty map.
        if (found == subsystems->subsystems.end() || found->second.namespaces.empty()) {
            return kErrNotFound;
        }
        type = nvme_kind(found->second);
        // The namespaces are ordered by id: the first is the lowest.
        key = found->second.namespaces.begin()->second.dev_path;
        return 0;
    }
    const auto ref = subsystems->by_wwid.find(name);
    // ns is set only after owner, so testing ns alone covers both.
    const NvmeSubsystem* owner = nullptr;
    const NvmeNamespace* ns = nullptr;
    if (ref != subsystems->by_wwid.end()) {
        const auto subsystem = subsystems->subsystems.find(ref->second.nqn);
        if (subsystem != subsystems->subsystems.end()) {
            owner = &subsystem->second;
            const auto entry = owner->namespaces.find(ref->second.nsid);
            if (entry != owner->namespaces.end()) {
                ns = &entry->second;
            }
        }
    }
    // An index entry whose namespace is not in the map is as good as none.
    if (ns == nullptr) {
        spdlog::error("Cannot find the WWID: {}", name);
        return kErrNotFound;
    }
    type = nvme_kind(*owner);
    key = ns->dev_path;
    return 0;
}
