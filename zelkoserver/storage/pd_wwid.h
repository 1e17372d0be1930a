#pragma once
// Turning a device name given by a management client into a drive kind and
// the key by which that kind finds the device.
#include <string>

#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/nvme_subsystem.h"

// Names, tested in this order (a prefix matches only a name at least as long):
//   "zelko.nvmeof:..."  fabric namespace; the key is left as it was
//   "zelko.fake:..."    placeholder; key "zelkodev:fake"
//   "zelko.blk:<path>"  block device; key <path>
//   "t10." / "naa."     SCSI disk found by its WWID
//   "nqn...."           NVMe subsystem by NQN; key: its first namespace's path
//   anything else       NVMe namespace by WWID; key: that namespace's path
// The NVMe lookups use `subsystems` when given, else list the host's.
// Answers 0, -2 when nothing matches, or the failed lookup's answer.
int parse_pd_wwid(const std::string& name, std::string& key, zkapi::PhysicalDriveType& type,
                  const NvmeSubsystemList* subsystems = nullptr);
