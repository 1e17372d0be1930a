/*
 * Checks how a configured drive name is turned into a drive kind and a lookup key. A small
 * hand-built subsystem list stands in for the host's NVMe devices, and the parser gets it by
 * pointer. Names with a product prefix are settled from the text alone, NQNs and namespace WWIDs
 * are looked up in the list, and SCSI names go to a separate lookup.
 */
#include "zelkoserver/storage/pd_wwid.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace {

// Two PCI Express subsystems (one without namespaces) and one fabric subsystem.
NvmeSubsystemList subsystems() {
    NvmeSubsystemList list;
    NvmeSubsystem pci;
    pci.nqn = "nqn.2024-01.org.example:pci";
    // Namespace 2 is added before namespace 1 on purpose: the bare NQN has to resolve to
    // PHYSICALDRIVE1, so the choice must not follow the order of insertion.
    pci.namespaces[2] = NvmeNamespace{"ns", 2, "eui.0002", 1 << 20, "\\\\.\\PHYSICALDRIVE2"};
    pci.namespaces[1] = NvmeNamespace{"ns", 1, "eui.0001", 1 << 20, "\\\\.\\PHYSICALDRIVE1"};
    pci.controllers["0000:03:00.0"] = NvmeController{"ctrl", "0000:03:00.0", "pcie", "", 0};
    NvmeSubsystem empty;
    empty.nqn = "nqn.2024-01.org.example:empty";
    empty.controllers["0000:04:00.0"] = NvmeController{"ctrl", "0000:04:00.0", "pcie", "", 0};
    NvmeSubsystem fabric;
    fabric.nqn = "nqn.2024-01.org.example:fabric";
    fabric.namespaces[1] = NvmeNamespace{"ns", 1, "eui.0009", 1 << 20, "\\\\.\\PHYSICALDRIVE9"};
    fabric.controllers["tcp"] = NvmeController{"ctrl", "", "tcp", "", -1};
    for (const auto* s : {&pci, &empty, &fabric}) {
        list.subsystems[s->nqn] = *s;
        // Fills the WWID index from the namespaces themselves, so these entries lead back to an
        // existing namespace; the subsystem without namespaces adds none.
        for (const auto& [nsid, ns] : s->namespaces) {
            list.by_wwid[ns.wwid] = NvmeNamespaceRef{s->nqn, nsid};
        }
    }
    // An index entry whose namespace is not in the map.
    list.by_wwid["eui.dead"] = NvmeNamespaceRef{"nqn.2024-01.org.example:pci", 7};
    return list;
}

TEST(ParsePdWwid, NamesToKindsAndKeys) {
    const NvmeSubsystemList list = subsystems();
    const struct {
        const char* name;
        int answer;
        zkapi::PhysicalDriveType type;
        // "unchanged" is the value the key is seeded with, so it marks names for which the parser
        // must not write the key. That covers the failures and also the fabric namespace prefix,
        // which succeeds and sets only the type.
        const char* key;
    } cases[] = {
        {"zelko.nvmeof:nqn.x", 0, zkapi::PDT_NVME_FABRIC_NS, "unchanged"},
        {"zelko.fake:", 0, zkapi::PDT_FAKE, "zelkodev:fake"},
        {"zelko.fake:anything", 0, zkapi::PDT_FAKE, "zelkodev:fake"},
        {"zelko.blk:\\\\.\\PHYSICALDRIVE5", 0, zkapi::PDT_GENERIC_BLK, "\\\\.\\PHYSICALDRIVE5"},
        {"zelko.blk:", 0, zkapi::PDT_GENERIC_BLK, ""},
        {"nqn.2024-01.org.example:pci", 0, zkapi::PDT_NVME_PCI, "\\\\.\\PHYSICALDRIVE1"},
        {"nqn.2024-01.org.example:fabric", 0, zkapi::PDT_NVME_FABRIC, "\\\\.\\PHYSICALDRIVE9"},
        {"nqn.2024-01.org.example:empty", -2, zkapi::PDT_UNKNOWN, "unchanged"},
        {"nqn.2024-01.org.example:none", -2, zkapi::PDT_UNKNOWN, "unchanged"},
        {"eui.0002", 0, zkapi::PDT_NVME_PCI, "\\\\.\\PHYSICALDRIVE2"},
        {"eui.0009", 0, zkapi::PDT_NVME_FABRIC, "\\\\.\\PHYSICALDRIVE9"},
        {"eui.dead", -2, zkapi::PDT_UNKNOWN, "unchanged"},
        {"eui.0003", -2, zkapi::PDT_UNKNOWN, "unchanged"},
        // Shorter than their prefixes: taken as namespace WWIDs.
        {"zelko.fake", -2, zkapi::PDT_UNKNOWN, "unchanged"},
        {"zelko.blk", -2, zkapi::PDT_UNKNOWN, "unchanged"},
        {"zelko.nvmeof", -2, zkapi::PDT_UNKNOWN, "unchanged"},
    };
    for (const auto& c : cases) {
        zelko::testing::LogCapture log;
        std::string key = "unchanged";
        zkapi::PhysicalDriveType type = zkapi::PDT_UNKNOWN;
        EXPECT_EQ(parse_pd_wwid(c.name, key, type, &list), c.answer) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
        // Names that begin with "nqn." fail with the same -2, but the WWID message is not demanded
        // for them.
        const bool wwid_lookup = std::string(c.name).rfind("nqn.", 0) != 0;
        if (c.answer == -2 && wwid_lookup) {
            EXPECT_TRUE(log.has(spdlog::level::err, std::string("Cannot find the WWID: ") + c.name))
                << c.name << "\n"
                << log.dump();
        }
    }
}

TEST(ParsePdWwid, ScsiNamesAreLookedUpByTheirWwid) {
    // The host has no such SCSI disk: the lookup's answer is passed on.
    for (const char* name : {"naa.5000c500a1b2c3d4", "t10.ATA_disk"}) {
        std::string key;
        zkapi::PhysicalDriveType type = zkapi::PDT_UNKNOWN;
        const NvmeSubsystemList list = subsystems();
        EXPECT_EQ(parse_pd_wwid(name, key, type, &list), -2) << name;
        // The type is already set to SCSI although the lookup fails, unlike the failed NVMe names,
        // which leave it unknown.
        EXPECT_EQ(type, zkapi::PDT_SCSI) << name;
    }
}

}  // namespace
