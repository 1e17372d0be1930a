#pragma once
// The machine description: what the simulated machine holds, read from a YAML
// file or taken from the built-in default (a small server), and installed
// into the substitutes in one step.
//
// A description file is a map of sections; every section is optional and
// falls back to the default machine's:
//
//   root:      {windows: "C:\\Windows", program_files: "C:\\Program Files",
//               folders: ["C:\\data"]}
//   system:    {vendor: ..., product_name: ..., product_version: ..., bios_version: ...}
//   cpu:       {brand: "...", sku: 0xC0}   the processor's brand string (default
//              sim::win32::kDefaultProcessorBrand), and
//              the die byte at register 0x94 of 0000:ff:1e.3 (no sku: no function)
//   bmc:       {generation: 0x31, drives: [{address: "0000:3b:00.0", bay: 0, slot: 4}]}
//              the baseboard management controller, installed as the IPMI backend
//   virtport:  {present: true, interface_active: true, instance_id: ..., description: ...}
//              (or `virtport: false` for a machine without the adapter)
//   slots:     [{address: "0000:00:01.0", number: 1, numa_node: 0,
//                attention_indicator: true, power_indicator: true, npem: false}]
//   pci_functions: [{address: "0000:ff:1e.3", vendor_id: 0x8086, device_id: 0x1234,
//                    registers: {0x94: 0x0}}]
//   mcfg:      [{base: 0xE0000000, segment: 0, start_bus: 0, end_bus: 255}]
//              the ECAM windows of the firmware's MCFG table (default: one per
//              PCI segment in use, buses 0-255); `mcfg: false` for no table
//   gpus:      [{name: ..., serial: ..., pci: "0000:65:00.0", compute_capability: "8.6",
//                multiprocessors: 84, memory: 24GiB, driver_version: 12040,
//                driver_model: wdm, ...}]   (an empty list: no GPU)
//   nvme_controllers:
//     - address: "0000:03:00.0"
//       slot: 1                # the slot's number: parent device and NUMA node
//       numa_node: 0           # without a slot, or to differ from it
//       nqn: ...               # subsystem NQN; "" reports none
//       model: ... ; serial: ... ; firmware: ... ; vendor_id: 0x1e0f ; device_id: 0x0a01
//       driver: system         # or zelkonvme
//       compatible: [system, zelkonvme]
//       namespaces: [{size: 64GiB, backing_file: 'C:\sim\nvme\a.img', create: true}]
//       sed: {password: "...", ssc: [opal2, opal1, enterprise], locking_enabled: true,
//             locked: true, mbr_enabled: false, mbr_done: false}
//                              # a self-encrypting drive (sets OACS bit 0): Admin1's
//                              # password, the SSCs advertised (default opal2), and
//                              # whether the global range locks at power-on
//   disks:     [{vendor: ..., product: ..., revision: ..., serial: ..., bus: sas,
//                size: 1GiB, backing_file: ..., create: true, naa: 5000c500a1b2c3d4}]
//   system_disk: {disk: {...a disk as above...}, volume_guid: '{...}'}
//              or {nvme: "0000:03:00.0", volume_guid: '{...}'}: the disk that
//              holds the Windows folder, with volume C on it
//   volumes:   [{guid: '{...}', drive_letter: D, disk: 3}]   (disk: its number)
//
// A file that gives `slots` but no `nvme_controllers` has no NVMe controllers
// (the built-in ones sit in the built-in slots). Disk numbers go in order: the system disk's own
// disk 0, then `disks`, then the namespaces of the NVMe controllers. A backing file that is named
// must exist unless `create` says to make it; files that are not named are made (sparse) below the
// root folder.
//
// Reading refuses what it does not know, with the file, line and place named:
// an unknown key, a value of the wrong kind, a PCI address that does not parse
// or that two items share. Sections are read by a table of section readers,
// so a new kind of device is one more entry.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/gpu/gpu_config.h"
#include "sim/host/bmc.h"
#include "sim/host/disk.h"
#include "sim/host/firmware_tables.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/volume.h"
#include "sim/host/pci_slot.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/processor.h"
#include "sim/win32/wmi.h"

namespace sim::gpu {
class SimGpuMachine;
}

namespace sim::host {

class MachineDescriptionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RootLayout {
    std::string windows_folder = "C:\\Windows";
    std::string program_files = "C:\\Program Files";
    // Further folders (Windows paths) that exist below the root.
    std::vector<std::string> folders;
};

// A PCI function with nothing else behind it (a processor die's registers,
// a device the service only reads).
struct PciFunctionConfig {
    uint64_t address = 0;
    uint16_t vendor_id = kSimulatedVendorId;
    uint16_t device_id = 0;
    // 32-bit registers to preset, by offset.
    std::vector<std::pair<uint32_t, uint32_t>> registers;
};

// The processor as the LED files' index tells machines apart.
inline constexpr uint64_t kCpuDieAddress = pci_address(0, 0xFF, 0x1E, 3);
inline constexpr uint32_t kCpuSkuRegister = 0x94;
struct CpuDescription {
    std::string brand = sim::win32::kDefaultProcessorBrand;
    std::optional<uint8_t> sku;
};

// A disk of the machine with a backing file of its own (SAS, SATA).
struct DiskDescription {
    DiskConfig config;
    bool create = true;  // make the backing file when it is missing
};

// An NVMe controller: what it answers, and where it sits.
struct NvmeControllerDescription {
    NvmeControllerConfig controller;
    NvmePlacementConfig placement;
    std::optional<uint32_t> slot;       // slot number
    std::optional<uint16_t> numa_node;  // else the slot's (or 0)
    std::vector<bool> create;           // per namespace: make a missing backing file
};

struct SystemDiskDescription {
    // Namespace 1 of the NVMe controller at this address holds Windows; else
    // `disk` does.
    std::optional<uint64_t> nvme;
    DiskDescription disk;
    std::string volume_guid = "{5a4c0000-0000-4000-8000-000000000001}";
};

struct VolumeDescription {
    std::string guid;
    char drive_letter = 0;
    uint32_t disk = 0;  // disk number; the volume spans the whole disk
};

struct MachineDescription {
    RootLayout root;
    sim::win32::SystemIdentity identity;
    CpuDescription cpu;
    std::optional<BmcConfig> bmc;
    std::optional<VirtportAdapterConfig> virtport = VirtportAdapterConfig{};
    std::vector<SlotConfig> slots;
    std::vector<PciFunctionConfig> pci_functions;
    // The MCFG table's entries; none given: the default table.
    std::optional<std::vector<McfgEntry>> mcfg;
    bool has_mcfg = true;
    std::vector<sim::gpu::GpuConfig> gpus = {sim::gpu::default_gpu()};
    std::vector<NvmeControllerDescription> nvme_controllers;
    std::vector<DiskDescription> disks;
    SystemDiskDescription system_disk;
    std::vector<VolumeDescription> volumes;
};

// The built-in machine.
MachineDescription default_machine();
// Reads a description; `source` names it in messages. Throws
// MachineDescriptionError.
MachineDescription parse_machine_description(std::string_view yaml, std::string_view source);
MachineDescription load_machine_description(const std::filesystem::path& file);

// The installed machine: what tests and the kernel substitute reach.
struct Machine {
    MachineDescription description;
    std::optional<VirtportAdapter> virtport;
    std::vector<PciSlot> slots;
    std::shared_ptr<sim::gpu::SimGpuMachine> gpus;
    std::shared_ptr<SimBmc> bmc;  // null without a controller
    std::vector<std::shared_ptr<NvmePlacement>> nvme_controllers;
    std::vector<std::shared_ptr<Disk>> disks;
    std::shared_ptr<Disk> system_disk;             // null when an NVMe namespace holds Windows
    std::vector<std::shared_ptr<Volume>> volumes;  // volume C first
};

// Installs the machine into the substitutes: the folders below the root, the
// Windows and Program Files folders, the system identity, the processor's
// brand text, the PCI functions and slots, the virtport adapter, the GPUs, the
// disks and NVMe controllers (their backing files made as needed) and the
// volumes. Throws
// MachineDescriptionError when a backing file cannot be made. Expects substitutes without
// an earlier machine (see clear_machine).
std::shared_ptr<Machine> install_machine(const MachineDescription& description);
// Takes the machine's devices out again: device tree, device namespace,
// volume list, PCI functions, firmware tables, recorded port writes, system
// identity, processor brand.
void clear_machine();

}  // namespace sim::host
