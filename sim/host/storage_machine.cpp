/*
 * Puts simulated disks, volumes and NVMe adapters on the machine and takes them off again. The
 * three ways to make a disk differ in the Disk constructor they pick, then share one path that
 * builds the device node, registers two names for the same object and announces the interface.
 * Volumes get a path and a volume list entry instead, with no node and no announcement. The device
 * tree, device namespace and volume list hold all the state, so a removal must undo what the
 * matching addition registered.
 */
#include "sim/host/storage_machine.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "devpkey.h"
#include "ntddstor.h"
#include "sim/host/setup_classes.h"
#include "sim/win32/device_notification.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/volume_list.h"

namespace sim::host {
namespace {

// Each byte becomes one UTF-16 unit with no decoding, so the names in a disk's config must be
// plain ASCII.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::shared_ptr<Disk> attach_disk(std::shared_ptr<Disk> disk, const std::string& parent = {}) {
    const auto& config = disk->config();
    sim::win32::DeviceNode node;
    node.instance_id = config.instance_id;
    node.class_guid = kDiskDriveClass;
    node.set_string_property(DEVPKEY_Device_FriendlyName, wide(config.friendly_name));
    node.set_string_property(DEVPKEY_Device_PDOName, wide(config.pdo_name));
    node.interfaces.push_back({GUID_DEVINTERFACE_DISK, disk->interface_path(), true});
    if (!parent.empty()) {
        node.set_text_property(DEVPKEY_Device_Parent, parent);
    }
    // The node and both paths must be in place before the announcement, because a listener may
    // open the disk as soon as it hears of it.
    sim::win32::add_device_node(std::move(node));
    sim::win32::register_device(disk->interface_path(), disk);
    sim::win32::register_device(disk->physical_path(), disk);
    sim::win32::announce_interface_arrival(GUID_DEVINTERFACE_DISK, disk->interface_path());
    return disk;
}

}  // namespace

std::shared_ptr<NvmeAdapterDevice> add_nvme_controller(std::shared_ptr<NvmeController> controller,
                                                       NvmeAdapterConfig config) {
    auto adapter = std::make_shared<NvmeAdapterDevice>(std::move(controller), std::move(config));
    sim::win32::DeviceNode node;
    // `config` was moved from above, so its values are read back through the adapter.
    node.instance_id = adapter->config().instance_id;
    node.class_guid = kScsiAdapterClass;
    node.set_string_property(DEVPKEY_Device_DeviceDesc, adapter->config().description);
    node.interfaces.push_back({GUID_DEVINTERFACE_STORAGEPORT, adapter->interface_path(),
                               adapter->config().interface_active});
    sim::win32::add_device_node(std::move(node));
    sim::win32::register_device(adapter->interface_path(), adapter);
    return adapter;
}

void remove_nvme_controller(const NvmeAdapterDevice& adapter) {
    sim::win32::unregister_device(adapter.interface_path());
    sim::win32::remove_device_node(adapter.config().instance_id);
}

std::shared_ptr<Disk> add_disk(DiskConfig config) {
    return attach_disk(std::make_shared<Disk>(std::move(config)));
}

std::shared_ptr<Disk> add_nvme_namespace_disk(std::shared_ptr<NvmeController> controller,
                                              uint32_t nsid, DiskConfig config,
                                              const std::string& parent) {
    return attach_disk(std::make_shared<Disk>(std::move(config), std::move(controller), nsid),
                       parent);
}

std::shared_ptr<Disk> add_port_unit_disk(std::shared_ptr<ScsiUnit> unit, DiskConfig config) {
    return attach_disk(std::make_shared<Disk>(std::move(config), std::move(unit)));
}

// Counts up to the first gap: with 0 and 2 registered the answer is 1. Nothing is reserved, so add
// the disk before asking again.
uint32_t free_disk_number() {
    uint32_t number = 0;
    while (sim::win32::find_device(fmt::format("\\\\.\\PHYSICALDRIVE{}", number))) {
        ++number;
    }
    return number;
}

// `disk` is still read after its paths are unregistered, so the caller must hold its own reference
// for the whole call.
void remove_disk(const Disk& disk) {
    sim::win32::unregister_device(disk.interface_path());
    sim::win32::unregister_device(disk.physical_path());
    sim::win32::remove_device_node(disk.config().instance_id);
    sim::win32::announce_interface_removal(GUID_DEVINTERFACE_DISK, disk.interface_path());
}

std::shared_ptr<Volume> add_volume(VolumeConfig config) {
    auto volume = std::make_shared<Volume>(std::move(config));
    sim::win32::register_device(volume->path(), volume);
    sim::win32::add_volume_entry({volume->name(), volume->config().drive_letter});
    return volume;
}

void remove_volume(const Volume& volume) {
    sim::win32::unregister_device(volume.path());
    sim::win32::remove_volume_entry(volume.name());
}

}  // namespace sim::host
