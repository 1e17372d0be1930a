#pragma once
// The simulated machine's device tree, as the device installer API reads it.
// sim/host fills it; SetupDi* sets take a snapshot of it when they are made.
//
// A node is one device instance: its instance id (unique; compared without
// case), its setup class, whether it is present, its properties by key and its
// device interfaces. Location, parent and the bound driver are properties
// (DEVPKEY_Device_LocationInfo, DEVPKEY_Device_Parent, DEVPKEY_Device_DriverDesc
// and DEVPKEY_Device_DriverInfPath), so every reader goes through the same node.
//
// The driver side: a node lists the driver packages it is compatible with.
// DiInstallDevice binds the node to one of them: it rewrites the driver
// properties and then calls the node's `driver_installed` hook, through which
// the device's owner (sim/host) changes what the new driver shows (disks that
// appear or vanish, interfaces, device paths).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devpropdef.h"
#include "win32/base.h"

namespace sim::win32 {

struct DeviceProperty {
    DEVPROPKEY key;
    DEVPROPTYPE type;
    std::vector<uint8_t> data;
};

struct DeviceInterface {
    GUID class_guid;
    // The path CreateFile opens, e.g. "\\?\...#{guid}".
    std::string path;
    bool active = true;
};

// One driver package as the driver installer lists it.
struct DriverPackage {
    std::string description;  // the driver description, e.g. "Zelko NVMe Controller"
    std::string manufacturer;
    std::string provider;
    std::string inf_path;  // full Windows path of its INF file
    std::string section;   // install section
    std::string hardware_id;
    uint64_t version = 0;  // four 16-bit parts, most significant first
};

struct DeviceNode {
    std::string instance_id;
    GUID class_guid{};
    bool present = true;
    std::vector<DeviceProperty> properties;
    std::vector<DeviceInterface> interfaces;
    // Set by the tree: the node's device instance number (DevInst).
    DWORD dev_inst = 0;

    // Driver packages the driver installer offers for this device.
    std::vector<DriverPackage> compatible_drivers;
    // DiInstallDevice reports that a reboot is needed to finish.
    bool install_needs_reboot = false;
    // Called after DiInstallDevice bound the node to `driver`, outside the
    // tree's lock (the hook may change the tree). Answers 0 or a Win32 error,
    // which DiInstallDevice then reports; the new driver properties stay.
    std::function<DWORD(const DeviceNode& node, const DriverPackage& driver)> driver_installed;

    // Replaces or adds a property.
    void set_property(const DEVPROPKEY& key, DEVPROPTYPE type, std::vector<uint8_t> data);
    // A string property: UTF-16 with its terminating zero.
    void set_string_property(const DEVPROPKEY& key, std::u16string_view text);
    // A string property from UTF-8 text.
    void set_text_property(const DEVPROPKEY& key, std::string_view utf8);
    const DeviceProperty* find_property(const DEVPROPKEY& key) const;
    // A string property as UTF-8, or nothing when absent or not a string.
    std::optional<std::string> text_property(const DEVPROPKEY& key) const;

    // Writes the driver properties for `driver`: its description and the file
    // name of its INF (the platform keeps only the name, e.g. "stornvme.inf").
    void bind_driver(const DriverPackage& driver);
};

// Adds `node` at the end of the tree or replaces the node with the same
// instance id in place; answers the node's DevInst.
DWORD add_device_node(DeviceNode node);
bool remove_device_node(std::string_view instance_id);
// Changes a node in place; false when there is none with that id.
bool update_device_node(std::string_view instance_id,
                        const std::function<void(DeviceNode&)>& change);
std::optional<DeviceNode> find_device_node(std::string_view instance_id);
// Every node, in the order they were added.
std::vector<DeviceNode> device_nodes();
void clear_device_tree();

}  // namespace sim::win32
