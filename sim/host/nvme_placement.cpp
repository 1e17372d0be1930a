/*
 * Puts one simulated NVMe controller on the machine and moves it between two owners: the system
 * driver, under which its namespaces appear as disks, and zelkonvme, under which a register face
 * is handed to the member driver host. install() creates the adapter node and leaves a hook on it;
 * a driver installation comes back through that hook to driver_installed(), which tears down the
 * old side before building the new one. The mutex covers the driver, the disks, the face and the
 * listener, and is released before devices are added or removed and before the host or the
 * listener is called.
 */
#include "sim/host/nvme_placement.h"

#include "devpkey.h"
#include "setupapi.h"
#include "sim/host/member_driver.h"
#include "sim/host/pci_slot.h"
#include "sim/host/storage_machine.h"
#include "sim/host/virtport_adapter.h"
#include "ntddstor.h"

namespace sim::host {

sim::win32::DriverPackage system_nvme_package(const std::string& windows_folder) {
    sim::win32::DriverPackage p;
    p.description = "Standard NVM Express Controller";
    p.manufacturer = "Standard NVM Express Controller";
    p.provider = "Windows";
    p.inf_path = windows_folder + "\\INF\\stornvme.inf";
    p.section = "Stornvme_Inst";
    p.hardware_id = "PCI\\CC_010802";
    p.version = 0x000A000065F40001ull;
    return p;
}

// Has the same hardware id as the system package, so only the description tells the two apart when
// driver_installed() gets one back.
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

// driver_ is read from config_ after the argument has been moved into it, which relies on config_
// being declared before driver_ in the class.
NvmePlacement::NvmePlacement(std::shared_ptr<NvmeController> controller, NvmePlacementConfig config)
    : controller_(std::move(controller)), config_(std::move(config)), driver_(config_.driver) {
    instance_id_ =
        pci_instance_id(config_.address, controller_->config().vendor_id, config_.device_id);
}

std::string NvmePlacement::controller_path() const {
    return interface_path(instance_id_, GUID_DEVINTERFACE_STORAGEPORT);
}

std::vector<std::string> NvmePlacement::disk_paths() const {
    std::vector<std::string> paths;
    for (const auto& disk : disks()) {
        paths.push_back(disk->interface_path());
    }
    return paths;
}

// Returns a copy of the list, so a caller can walk it without the mutex and its disks stay alive
// even if hide_disks() runs meanwhile.
std::vector<std::shared_ptr<Disk>> NvmePlacement::disks() const {
    std::lock_guard lock(mutex_);
    return disks_;
}

NvmeDriver NvmePlacement::driver() const {
    std::lock_guard lock(mutex_);
    return driver_;
}

// Holds a single listener: a second call replaces the first, and an empty function turns
// notification off.
void NvmePlacement::on_driver_change(std::function<void(NvmeDriver)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void NvmePlacement::install() {
    NvmeAdapterConfig adapter;
    adapter.instance_id = instance_id_;
    adapter.numa_node = config_.numa_node;
    adapter_ = add_nvme_controller(controller_, adapter);

    std::weak_ptr<NvmePlacement> self = weak_from_this();
    // Taken from driver_, not from config_.driver, so a controller put back after remove() returns
    // under the driver it was last bound to.
    const NvmeDriver driver = this->driver();
    sim::win32::update_device_node(instance_id_, [&](sim::win32::DeviceNode& node) {
        node.set_text_property(DEVPKEY_Device_LocationInfo, pci_location_text(config_.address));
        if (!config_.slot_instance_id.empty()) {
            node.set_text_property(DEVPKEY_Device_Parent, config_.slot_instance_id);
        }
        for (NvmeDriver d : config_.compatible) {
            node.compatible_drivers.push_back(d == NvmeDriver::system
                                                  ? system_nvme_package(config_.windows_folder)
                                                  : zelkonvme_package(config_.windows_folder));
        }
        node.bind_driver(driver == NvmeDriver::system ? system_nvme_package(config_.windows_folder)
                                                      : zelkonvme_package(config_.windows_folder));
        node.install_needs_reboot = config_.install_needs_reboot;
        // The hook holds a weak reference, so the node does not keep the placement alive; once the
        // placement is gone, an installation is answered with ERROR_NO_SUCH_DEVINST.
        node.driver_installed = [self](const sim::win32::DeviceNode&,
                                       const sim::win32::DriverPackage& package) -> DWORD {
            auto placement = self.lock();
            return placement ? placement->driver_installed(package) : ERROR_NO_SUCH_DEVINST;
        };
    });
    if (driver == NvmeDriver::system) {
        show_disks();
    } else {
        start_member();
    }
}

void NvmePlacement::remove() {
    // Must come before adapter_ is reset, since it takes the port off the adapter. Whichever of
    // these two calls has nothing to undo does nothing.
    stop_member(true);
    hide_disks();
    if (adapter_) {
        remove_nvme_controller(*adapter_);
        adapter_.reset();
    }
    // Off the bus the controller has no power: put back, it comes up as
    // after a power loss (a self-encrypting drive's range locked again).
    controller_->power_cycle();
}

std::shared_ptr<NvmeRegisterFace> NvmePlacement::register_face() const {
    std::lock_guard lock(mutex_);
    return face_;
}

void NvmePlacement::start_member() {
    const MemberDriverHost host = member_driver_host();
    // Without a start function no face is made, so register_face() stays null and a later
    // stop_member() returns at once.
    if (!host.start) {
        return;
    }
    auto face = NvmeRegisterFace::create(controller_, config_.address, config_.registers);
    {
        // Published before host.start, so register_face() already answers while the driver starts.
        std::lock_guard lock(mutex_);
        face_ = face;
    }
    host.start(face);
    if (host.port && adapter_) {
        adapter_->set_port(host.port(face));
    }
}

void NvmePlacement::stop_member(bool surprise) {
    std::shared_ptr<NvmeRegisterFace> face;
    {
        std::lock_guard lock(mutex_);
        // Taking the face out under the lock means a second call finds null and stops there.
        face.swap(face_);
    }
    if (!face) {
        return;
    }
    if (adapter_) {
        adapter_->set_port(nullptr);
    }
    // A pulled controller is gone from the bus before the driver hears of it.
    if (surprise) {
        face->detach();
    }
    const MemberDriverHost host = member_driver_host();
    if (host.remove) {
        host.remove(face, surprise);
    }
    // After an orderly removal this is the real detach, left until now so the driver could still
    // reach the registers while shutting down. After a surprise removal it finds the face already
    // stopped and returns.
    face->detach();
}

void NvmePlacement::show_disks() {
    std::vector<std::shared_ptr<Disk>> shown;
    // Numbering restarts here each time, so disks return under their old numbers: with a first
    // number of 4, three namespaces become 4, 5 and 6.
    uint32_t number = config_.first_device_number;
    for (const auto& ns : controller_->config().namespaces) {
        DiskConfig disk = nvme_namespace_disk_config(*controller_, ns.nsid, number++);
        disk.numa_node = config_.numa_node;
        auto added = add_nvme_namespace_disk(controller_, ns.nsid, std::move(disk), instance_id_);
        shown.push_back(std::move(added));
    }
    std::lock_guard lock(mutex_);
    disks_ = std::move(shown);
}

void NvmePlacement::hide_disks() {
    std::vector<std::shared_ptr<Disk>> hidden;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied first, so disks() reports none while the removals are still running.
        hidden.swap(disks_);
    }
    for (const auto& disk : hidden) {
        remove_disk(*disk);
    }
}

DWORD NvmePlacement::driver_installed(const sim::win32::DriverPackage& package) {
    // Any description other than zelkonvme's counts as the system driver.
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
    // Reinstalling the driver already bound succeeds without touching the devices or calling the
    // listener.
    if (before != next) {
        if (next == NvmeDriver::system) {
            stop_member(false);
            show_disks();
        } else {
            hide_disks();
            start_member();
        }
        if (listener) {
            listener(next);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace sim::host
