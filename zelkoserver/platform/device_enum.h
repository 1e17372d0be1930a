#pragma once
// Finding the host's disks and NVMe controllers through the device installer:
// listings by driver, lookups by subsystem NQN and by WWID, a disk path's
// drive identity, PCI placement (the controller's own address, the slot above
// it, its NUMA node) and the identifiers of the disk that holds Windows.
//
// A controller is named by its subsystem NQN as zelko_os_nvme_get_info
// answers it; every lookup by NQN lists the controllers of one driver afresh
// and identifies them in path order until one matches. Results are 0 or a
// negative number; a lookup that finds nothing leaves its outputs as they
// were.
#include <cstdint>
#include <set>
#include <string>

// Device interface paths (UTF-8), ascending byte-wise, without duplicates.
using PathSet = std::set<std::string>;

// The driver descriptions and INF names that tell the two NVMe drivers apart.
inline constexpr char kZelkoNvmeDriverDescription[] = "Zelko NVMe Controller";
inline constexpr char kSystemNvmeInfName[] = "stornvme.inf";

// Adds the present disks with a friendly name that pass both filters: own
// (friendly name beginning with "zelko") and nvme (path containing
// "ven_nvme" or "VEN_NVME"). Answers 0.
int list_disk_paths(PathSet& paths, bool own, bool nvme);
// The host's non-NVMe disks that are not the engine's own.
int list_scsi_disk_paths(PathSet& paths);
// Adds the present NVMe controllers on the system driver (own = false) or on
// zelkonvme (own = true). Answers 0.
int zelko_os_nvme_list(PathSet& paths, bool own);

// The device path of the controller with that NQN among one driver's
// controllers; 0 or -2.
int get_nvme_devpath_by_nqn(const std::string& nqn, std::string& path, bool own);
// The host's non-NVMe, non-own disk with exactly that WWID; 0 or -2.
int find_disk_path_by_wwid(const std::string& wwid, std::string& path);
// "\\.\PHYSICALDRIVEn" of the engine's own disk with a matching WWID; 0, or
// -2 with the path "N/A".
int get_own_disk_path_by_wwid(const std::string& wwid, std::string& path);
// The NQN (NVMe disks) or WWID (others) of the drive at a disk path and its
// drive type; -22 for the engine's own virtual disks.
int get_drive_id_by_devpath(const std::string& path, std::string& id, uint32_t& drive_type);

bool is_win32_device_path(const std::string& text);
// The NQN and WWID of the disk that holds the Windows folder, found once.
std::set<std::string> get_system_disk_ids();

// Parses a device's PCI location text (the platform's "PCI bus B, device D,
// function F", optionally with a segment number first). Answers 0, or -22 and
// leaves `address` as it was when the text does not have that form.
int parse_pci_location(const std::u16string& location, uint64_t& address);
// The controller's own PCI address.
int get_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool own);
// The PCI address of the controller's parent (the slot's port or bridge).
int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool own);
// "%.4x:%.2x:%.2x.%.1x".
std::string format_bdf(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function);
// The NUMA node of the device behind a path; -1 when it cannot be read.
int get_numa_node_by_path(const std::string& path, int& node);
// The same for the controller with that NQN (system driver first).
int get_numa_node_by_nqn(const std::string& nqn, int& node);

// The PCI address of the device that owns the interface `path`,
// or of its parent; the steps of get_bdf_by_nqn and
// get_slot_bdf_by_nqn after the lookup.
int get_bdf_by_devpath(const std::string& path, uint64_t& address);
int get_slot_bdf_by_devpath(const std::string& path, uint64_t& address);
