#pragma once
// Where an NVMe controller of the simulated machine shows in the device tree,
// and which driver it is bound to.
//
// The controller (nvme_controller.h) is a PCI function below a slot: its
// adapter node (storage_machine.h) gets its PCI location text, its slot's
// port as parent, and the two driver packages it is compatible with. Bound to
// the system NVMe driver, each namespace shows as a disk ("SCSI\DISK&VEN_NVME&
// PROD_...") whose paths open the namespace. Bound to zelkonvme, the disks
// are gone: the member drive belongs to the engine. The adapter's
// storage-port path stays under either driver; under zelkonvme (with a
// member driver host that names a port) its requests reach the driver
// through the port, no longer the controller object. DiInstallDevice on the controller moves it
// between the two drivers; its disk paths vanish or come back accordingly.
//
// Binding states, changed only by DiInstallDevice (through the node's hook)
// or when the machine places the controller:
//   system  --install zelkonvme-->  zelkonvme  --install system-->  system
// The state is guarded by the placement's mutex; listeners run outside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/host/disk.h"
#include "sim/host/nvme_adapter_device.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/nvme_registers.h"
#include "sim/win32/device_tree.h"

namespace sim::host {

enum class NvmeDriver { system, zelkonvme };

inline constexpr char kZelkoNvmeDescription[] = "Zelko NVMe Controller";
inline constexpr uint16_t kSimulatedNvmeDeviceId = 0x0A01;

// The driver packages as the driver installer lists them; their INF files
// lie in the INF folder of `windows_folder`.
sim::win32::DriverPackage system_nvme_package(const std::string& windows_folder);
sim::win32::DriverPackage zelkonvme_package(const std::string& windows_folder);

struct NvmePlacementConfig {
    uint64_t address = 0;          // the controller's PCI function
    std::string slot_instance_id;  // the port above it; empty: no parent
    uint16_t numa_node = 0;
    uint16_t device_id = kSimulatedNvmeDeviceId;
    NvmeDriver driver = NvmeDriver::system;
    // Drivers offered for it; without zelkonvme's package it cannot be taken over.
    std::vector<NvmeDriver> compatible = {NvmeDriver::system, NvmeDriver::zelkonvme};
    bool install_needs_reboot = false;
    std::string windows_folder = "C:\\Windows";
    // Disk numbers of its namespaces, in namespace order, from this one.
    uint32_t first_device_number = 0;
    // Its registers as zelkonvme meets them (sim/host/member_driver.h).
    NvmeRegisterConfig registers;
};

class NvmePlacement : public std::enable_shared_from_this<NvmePlacement> {
  public:
    NvmePlacement(std::shared_ptr<NvmeController> controller, NvmePlacementConfig config);

    const std::shared_ptr<NvmeController>& controller() const { return controller_; }
    const NvmePlacementConfig& config() const { return config_; }
    const std::string& instance_id() const { return instance_id_; }
    // The storage-port interface path; the same under either driver.
    std::string controller_path() const;
    // Disk interface paths of its namespaces now (none on zelkonvme).
    std::vector<std::string> disk_paths() const;
    // The disks now shown (none on zelkonvme).
    std::vector<std::shared_ptr<Disk>> disks() const;
    NvmeDriver driver() const;

    // Called after DiInstallDevice changed the driver.
    void on_driver_change(std::function<void(NvmeDriver)> listener);

    // Puts the adapter (and, on the system driver, the disks) on the machine.
    void install();
    // Takes everything off again; also what a controller pulled from its slot
    // looks like to the host (bound to zelkonvme: a surprise removal). The
    // controller loses its power: installed again, it keeps its media and
    // its driver, and starts as after a power cycle.
    void remove();
    // The register face while the controller is bound to zelkonvme under a
    // member driver host; null otherwise.
    std::shared_ptr<NvmeRegisterFace> register_face() const;

  private:
    DWORD driver_installed(const sim::win32::DriverPackage& package);
    void show_disks();
    void hide_disks();
    // Binding to zelkonvme: the register face appears and the driver starts
    // an adapter for it; unbinding removes the adapter (it shuts the
    // controller down) and the face goes.
    void start_member();
    void stop_member(bool surprise);

    std::shared_ptr<NvmeController> controller_;
    NvmePlacementConfig config_;
    std::string instance_id_;
    std::shared_ptr<NvmeAdapterDevice> adapter_;

    mutable std::mutex mutex_;
    NvmeDriver driver_;
    std::vector<std::shared_ptr<Disk>> disks_;
    std::function<void(NvmeDriver)> listener_;
    std::shared_ptr<NvmeRegisterFace> face_;
};

}  // namespace sim::host
