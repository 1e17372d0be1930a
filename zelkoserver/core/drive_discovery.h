#pragma once
// Which NVMe namespaces of a host snapshot can still be taken in as physical
// drives. A pure function of the snapshot, so the rule is the same for every
// listing and can be checked on snapshots the host never reports.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zelkoserver/platform/nvme_subsystem.h"

struct FreeNvmeNamespace {
    // The name a creation accepts: the subsystem's NQN when a controller is
    // reached over PCI Express, else (fabric only) the namespace's own
    // identifier.
    std::string name;
    const NvmeSubsystem* subsystem;
    const NvmeNamespace* ns;
};

// In ascending NQN, then namespace id. A PCIe subsystem is considered only
// with exactly one namespace, counted by its namespaces and by the host's
// disks of its NQN (a controller is taken in whole); one with more is left
// out with a warning. A namespace whose name is a system-disk id or names a
// drive of the engine is left out.
std::vector<FreeNvmeNamespace> select_free_nvme_namespaces(
    const NvmeSubsystemList& snapshot, const std::set<std::string>& system_disk_ids,
    const std::function<bool(const std::string&)>& is_physical_drive);
