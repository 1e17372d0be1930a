#pragma once
// Where an NVMe controller of the simulated machine shows in the device tree,
// and which driver it is bound to.
//
// The controller is a PCI function below a slot: a device node with its PCI
// location text, its slot's port as parent, the storage-port interface (whose
// path opens the controller's device) and the two driver packages it is
// compatible with. Bound to the system NVMe driver, each namespace shows as a
// disk node ("SCSI\Disk&Ven_NVMe&Prod_...") with a disk interface whose path
// opens the namespace's disk device. Bound to zelkonvme, the disks are gone:
// the member drive belongs to the engine. DiInstallDevice on the controller
// moves it between the two; its disk paths vanish or come back accordingly.
//
// Binding states (changed only by DiInstallDevice through the node's hook, or
// by the machine when it places the controller):
//   system  --install zelkonvme-->  zelkonvme  --install system-->  system
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"

namespace sim::host {

enum class NvmeDriver { system, zelkonvme };

inline constexpr char kZelkoNvmeDescription[] = "Zelko NVMe Controller";

// The driver packages as the driver installer lists them; the system
// driver's INF lies in the INF folder of `windows_folder`.
sim::win32::DriverPackage system_nvme_package(const std::string& windows_folder);
sim::win32::DriverPackage zelkonvme_package(const std::string& windows_folder);

// One namespace's disk as the system driver shows it.
struct NvmeDiskNode {
    std::string model;   // gives the disk's product id and friendly name
    uint32_t index = 0;  // namespace index on the controller
    std::shared_ptr<sim::win32::Device> device;
};

struct NvmePlacementConfig {
    uint64_t address = 0;          // the controller's PCI function
    std::string slot_instance_id;  // that port's device node
    int numa_node = 0;
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    NvmeDriver driver = NvmeDriver::system;
    // Drivers offered for it; without zelkonvme's package it cannot be taken over.
    std::vector<NvmeDriver> compatible = {NvmeDriver::system, NvmeDriver::zelkonvme};
    bool install_needs_reboot = false;
    std::string windows_folder = "C:\\Windows";
};

// A placed controller. Shared with the node's hook, so it lives as long as
// the node does.
class NvmePlacement : public std::enable_shared_from_this<NvmePlacement> {
  public:
    NvmePlacement(NvmePlacementConfig config, std::shared_ptr<sim::win32::Device> controller,
                  std::vector<NvmeDiskNode> disks);

    const std::string& instance_id() const { return instance_id_; }
    // The storage-port interface path; the same under either driver.
    const std::string& controller_path() const { return controller_path_; }
    // Disk interface paths while on the system driver; empty on zelkonvme.
    std::vector<std::string> disk_paths() const;
    // Disk paths under the system driver, whether shown now or not.
    std::vector<std::string> system_disk_paths() const;
    NvmeDriver driver() const;
    const NvmePlacementConfig& config() const { return config_; }

    // Called after the driver changed (from DiInstallDevice).
    void on_driver_change(std::function<void(NvmeDriver)> listener);

    // Puts the nodes in the tree and registers the devices.
    void install();
    // Takes the nodes and devices out again.
    void remove();
    // The controller vanishes (surprise removal): its node and devices go,
    // as if pulled from the slot.
    void vanish() { remove(); }

  private:
    DWORD driver_installed(const sim::win32::DriverPackage& package);
    void show_disks();
    void hide_disks();
    std::string disk_instance_id(const NvmeDiskNode& disk) const;

    NvmePlacementConfig config_;
    std::shared_ptr<sim::win32::Device> controller_;
    std::vector<NvmeDiskNode> disks_;
    std::string instance_id_;
    std::string controller_path_;
    mutable std::mutex mutex_;
    NvmeDriver driver_;
    std::function<void(NvmeDriver)> listener_;
};

}  // namespace sim::host
