#include "sim/host/nvme_placement.h"

#include <cctype>

#include <fmt/format.h>

#include "devpkey.h"
#include "ntddstor.h"
#include "setupapi.h"
#include "sim/host/pci_slot.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/numa.h"

namespace sim::host {
namespace {

// Setup classes of storage adapters and of disks.
constexpr GUID kScsiAdapterClass = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kDiskClass = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The product id as the storage stack puts it in an instance id: blanks as
// underscores, at most 16 characters.
std::string product_id(const std::string& model) {
    std::string id;
    for (char c : model) {
        if (id.size() == 16) {
            break;
        }
        id += c == ' ' ? '_' : c;
    }
    while (!id.empty() && id.back() == '_') {
        id.pop_back();
    }
    return id;
}

}  // namespace

sim::win32::DriverPackage system_nvme_package(const std::string& windows_folder) {
    sim::win32::DriverPackage p;
    p.description = "Standard NVM Express Controller";
    p.manufacturer = "Standard NVM Express Controller";
    p.provider = "Microsoft";
    p.inf_path = windows_folder + "\\INF\\stornvme.inf";
    p.section = "Stornvme_Inst";
    p.hardware_id = "PCI\\CC_010802";
    p.version = 0x000A000065F40001ull;
    return p;
}

sim::win32::DriverPackage zelkonvme_package(const std::string& windows_folder) {
    sim::win32::DriverPackage p;
    p.description = kZelkoNvmeDescription;
    p.manufacturer = "Zelko";
    p.provider = "Zelko";
    p.inf_path = windows_folder + "\\INF\\oem42.inf";
    p.section = "zelkonvme_Inst";
    p.hardware_id = "PCI\\CC_010802";
    p.version = 0x0001000000000000ull;
    return p;
}

NvmePlacement::NvmePlacement(NvmePlacementConfig config,
                             std::shared_ptr<sim::win32::Device> controller,
                             std::vector<NvmeDiskNode> disks)
    : config_(std::move(config)),
      controller_(std::move(controller)),
      disks_(std::move(disks)),
      driver_(config_.driver) {
    instance_id_ = pci_instance_id(config_.address, config_.vendor_id, config_.device_id);
    controller_path_ = interface_path(instance_id_, GUID_DEVINTERFACE_STORAGEPORT);
}

std::string NvmePlacement::disk_instance_id(const NvmeDiskNode& disk) const {
    return fmt::format("SCSI\\Disk&Ven_NVMe&Prod_{}\\5&{:x}&0&{:06x}", product_id(disk.model),
                       config_.address, disk.index);
}

std::vector<std::string> NvmePlacement::system_disk_paths() const {
    std::vector<std::string> paths;
    for (const auto& disk : disks_) {
        paths.push_back(interface_path(disk_instance_id(disk), GUID_DEVINTERFACE_DISK));
    }
    return paths;
}

std::vector<std::string> NvmePlacement::disk_paths() const {
    return driver() == NvmeDriver::system ? system_disk_paths() : std::vector<std::string>{};
}

NvmeDriver NvmePlacement::driver() const {
    std::lock_guard lock(mutex_);
    return driver_;
}

void NvmePlacement::on_driver_change(std::function<void(NvmeDriver)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void NvmePlacement::install() {
    sim::win32::DeviceNode node;
    node.instance_id = instance_id_;
    node.class_guid = kScsiAdapterClass;
    node.set_text_property(DEVPKEY_Device_DeviceDesc, "NVM Express Controller");
    node.set_text_property(DEVPKEY_Device_LocationInfo, pci_location_text(config_.address));
    if (!config_.slot_instance_id.empty()) {
        node.set_text_property(DEVPKEY_Device_Parent, config_.slot_instance_id);
    }
    node.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT, controller_path_, true});
    for (NvmeDriver d : config_.compatible) {
        node.compatible_drivers.push_back(d == NvmeDriver::system
                                              ? system_nvme_package(config_.windows_folder)
                                              : zelkonvme_package(config_.windows_folder));
    }
    node.bind_driver(driver() == NvmeDriver::system ? system_nvme_package(config_.windows_folder)
                                                    : zelkonvme_package(config_.windows_folder));
    node.install_needs_reboot = config_.install_needs_reboot;
    std::weak_ptr<NvmePlacement> self = weak_from_this();
    node.driver_installed = [self](const sim::win32::DeviceNode&,
                                   const sim::win32::DriverPackage& package) -> DWORD {
        auto placement = self.lock();
        return placement ? placement->driver_installed(package) : ERROR_NO_SUCH_DEVINST;
    };
    sim::win32::add_device_node(std::move(node));
    if (controller_) {
        sim::win32::register_device(controller_path_, controller_);
        sim::win32::set_numa_node(controller_, static_cast<uint16_t>(config_.numa_node));
    }
    if (driver() == NvmeDriver::system) {
        show_disks();
    }
}

void NvmePlacement::remove() {
    hide_disks();
    sim::win32::unregister_device(controller_path_);
    sim::win32::remove_device_node(instance_id_);
}

void NvmePlacement::show_disks() {
    for (const auto& disk : disks_) {
        sim::win32::DeviceNode node;
        node.instance_id = disk_instance_id(disk);
        node.class_guid = kDiskClass;
        node.set_text_property(DEVPKEY_Device_FriendlyName, "NVMe " + disk.model);
        node.set_text_property(DEVPKEY_Device_Parent, instance_id_);
        const std::string path = interface_path(node.instance_id, GUID_DEVINTERFACE_DISK);
        node.interfaces.push_back({GUID_DEVINTERFACE_DISK, path, true});
        sim::win32::add_device_node(std::move(node));
        if (disk.device) {
            sim::win32::register_device(path, disk.device);
            sim::win32::set_numa_node(disk.device, static_cast<uint16_t>(config_.numa_node));
        }
    }
}

void NvmePlacement::hide_disks() {
    for (const auto& disk : disks_) {
        const std::string id = disk_instance_id(disk);
        sim::win32::unregister_device(interface_path(id, GUID_DEVINTERFACE_DISK));
        sim::win32::remove_device_node(id);
    }
}

DWORD NvmePlacement::driver_installed(const sim::win32::DriverPackage& package) {
    const NvmeDriver next =
        package.description == kZelkoNvmeDescription ? NvmeDriver::zelkonvme : NvmeDriver::system;
    std::function<void(NvmeDriver)> listener;
    NvmeDriver before;
    {
        std::lock_guard lock(mutex_);
        before = driver_;
        driver_ = next;
        listener = listener_;
    }
    if (before != next) {
        if (next == NvmeDriver::system) {
            show_disks();
        } else {
            hide_disks();
        }
        if (listener) {
            listener(next);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace sim::host
