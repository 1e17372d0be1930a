#pragma once
// The simulated machine's device tree, as the device installer API reads it.
// sim/host fills it; SetupDi* sets take a snapshot of it when they are made.
//
// A node is one device instance: its instance id (unique; compared without
// case), its setup class, whether it is present, its properties by key and its
// device interfaces. Further facts of a device (location, parent, driver
// binding) are properties or fields added here, so every reader goes through
// the same node.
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

struct DeviceNode {
    std::string instance_id;
    GUID class_guid{};
    bool present = true;
    std::vector<DeviceProperty> properties;
    std::vector<DeviceInterface> interfaces;
    // Set by the tree: the node's device instance number (DevInst).
    DWORD dev_inst = 0;

    // Replaces or adds a property.
    void set_property(const DEVPROPKEY& key, DEVPROPTYPE type, std::vector<uint8_t> data);
    // A string property: UTF-16 with its terminating zero.
    void set_string_property(const DEVPROPKEY& key, std::u16string_view text);
    const DeviceProperty* find_property(const DEVPROPKEY& key) const;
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
