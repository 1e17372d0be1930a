#pragma once
// The NVMe drives the host has while the system NVMe driver drives them, as
// NVMe subsystems keyed by subsystem NQN, with an index from each namespace's
// WWID back to its subsystem. Built afresh by every listing; nothing cached.
#include <cstdint>
#include <map>
#include <string>

struct NvmeNamespace {
    std::string kind = "ns";
    int32_t nsid = 1;
    std::string wwid;
    uint64_t size = 0;  // bytes
    std::string dev_path;
};

struct NvmeController {
    std::string kind = "ctrl";
    std::string address;  // BDF text of the controller's PCI function
    std::string transport;
    std::string dev_path;  // the disk path through which it was found
    int32_t numa_node = -1;
};

struct NvmeSubsystem {
    std::string nqn;
    std::string model;
    std::string serial;    // the 20 serial bytes, blanks included
    std::string firmware;  // the 8 firmware-revision bytes, blanks included
    std::map<int32_t, NvmeNamespace> namespaces;
    std::map<std::string, NvmeController> controllers;
    // How many of the host's disks carry this NQN. `namespaces` keeps only
    // the last disk's namespace, so a controller that shows two namespaces
    // (two disks) is told apart by this count alone.
    uint32_t disks = 0;

    // The first controller's address, or "" without controllers.
    std::string first_ctrl_address() const;
    // The first controller's NUMA node, or -1 without controllers.
    int32_t first_ctrl_numa_node() const;
    // No controller is reached over PCI Express: the subsystem is a fabric's.
    bool has_no_pcie_ctrl() const;
};

struct NvmeNamespaceRef {
    std::string nqn;
    int32_t nsid = 1;
};

struct NvmeSubsystemList {
    std::map<std::string, NvmeSubsystem> subsystems;
    std::map<std::string, NvmeNamespaceRef> by_wwid;
};

// Fills `list` (passed empty) from the present NVMe disks of the system
// driver. Answers 0; a disk that cannot be identified, placed or measured is
// left out.
int list_nvme_subsystems(NvmeSubsystemList& list);
