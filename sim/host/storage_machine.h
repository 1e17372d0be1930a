#pragma once
// Putting simulated storage on the machine: each add_ call makes the object,
// adds its node to the device tree and registers its paths in the device
// namespace; each remove_ call takes them away again (handles already open
// keep the object alive).
//
//   NVMe controller  node with the storage-port interface (description from
//                    the adapter config); path: its interface path
//   disk             node of the disk setup class with the disk interface,
//                    friendly name and PDO name; paths: its interface path
//                    and "\\.\PHYSICALDRIVE<n>"
//   volume           path "\\?\Volume{guid}" and an entry of the volume walk
//
// Later layers (machine description, enumeration, driver binding) add
// properties to these nodes through sim/win32/device_tree.h.
#include <cstdint>
#include <memory>

#include "sim/host/disk.h"
#include "sim/host/nvme_adapter_device.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/volume.h"

namespace sim::host {

std::shared_ptr<NvmeAdapterDevice> add_nvme_controller(std::shared_ptr<NvmeController> controller,
                                                       NvmeAdapterConfig config);
void remove_nvme_controller(const NvmeAdapterDevice& adapter);

// Every disk added or removed here is announced as a disk interface that
// arrived or left (sim/win32/device_notification.h), once its device node and
// paths are complete (arrival) or gone (removal).
//
// A disk with its own backing file.
std::shared_ptr<Disk> add_disk(DiskConfig config);
// Namespace `nsid` of `controller` as a disk of the system NVMe driver.
// `parent` (when not empty) is its node's parent instance id, the controller.
std::shared_ptr<Disk> add_nvme_namespace_disk(std::shared_ptr<NvmeController> controller,
                                              uint32_t nsid, DiskConfig config,
                                              const std::string& parent = {});
// A logical unit of a storage port as a disk (identity and size from the
// unit); throws std::runtime_error when the unit cannot be identified.
std::shared_ptr<Disk> add_port_unit_disk(std::shared_ptr<ScsiUnit> unit, DiskConfig config);
void remove_disk(const Disk& disk);
// The lowest disk number ("\\.\PHYSICALDRIVE<n>") no disk holds now.
uint32_t free_disk_number();

std::shared_ptr<Volume> add_volume(VolumeConfig config);
void remove_volume(const Volume& volume);

}  // namespace sim::host
