#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "setupapi.h"
#include "sim/common/faults.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/handles.h"
#include "win32/stringapi.h"

namespace sim::win32 {
namespace {

std::mutex g_tree_mutex;
std::vector<DeviceNode>& tree() {
    static std::vector<DeviceNode> nodes;
    return nodes;
}
DWORD g_next_dev_inst = 1;

bool same_id(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<DeviceNode>::iterator find_node(std::string_view instance_id) {
    return std::find_if(tree().begin(), tree().end(),
                        [&](const DeviceNode& n) { return same_id(n.instance_id, instance_id); });
}

// A device information set: the nodes it was made from, as they were then.
class DeviceInfoSet : public KernelObject {
  public:
    GUID interface_class{};
    bool interfaces = false;
    std::vector<DeviceNode> nodes;
};

std::shared_ptr<DeviceInfoSet> set_of(HDEVINFO handle) {
    auto set = lookup_handle_as<DeviceInfoSet>(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return set;
}

// The node a SP_DEVINFO_DATA of this set names (its index in Reserved).
const DeviceNode* node_of(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->Reserved >= set.nodes.size() || set.nodes[data->Reserved].dev_inst != data->DevInst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set.nodes[data->Reserved];
}

void fill_devinfo(const DeviceInfoSet& set, size_t index, SP_DEVINFO_DATA* data) {
    data->ClassGuid = set.nodes[index].class_guid;
    data->DevInst = set.nodes[index].dev_inst;
    data->Reserved = index;
}

}  // namespace

void DeviceNode::set_property(const DEVPROPKEY& key, DEVPROPTYPE type, std::vector<uint8_t> data) {
    for (auto& p : properties) {
        if (p.key == key) {
            p.type = type;
            p.data = std::move(data);
            return;
        }
    }
    properties.push_back({key, type, std::move(data)});
}

void DeviceNode::set_string_property(const DEVPROPKEY& key, std::u16string_view text) {
    std::vector<uint8_t> data((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(data.data(), text.data(), text.size() * sizeof(char16_t));
    set_property(key, DEVPROP_TYPE_STRING, std::move(data));
}

const DeviceProperty* DeviceNode::find_property(const DEVPROPKEY& key) const {
    for (const auto& p : properties) {
        if (p.key == key) {
            return &p;
        }
    }
    return nullptr;
}

DWORD add_device_node(DeviceNode node) {
    std::lock_guard lock(g_tree_mutex);
    auto it = find_node(node.instance_id);
    if (it != tree().end()) {
        node.dev_inst = it->dev_inst;
        *it = std::move(node);
        return it->dev_inst;
    }
    node.dev_inst = g_next_dev_inst++;
    tree().push_back(std::move(node));
    return tree().back().dev_inst;
}

bool remove_device_node(std::string_view instance_id) {
    std::lock_guard lock(g_tree_mutex);
    auto it = find_node(instance_id);
    if (it == tree().end()) {
        return false;
    }
    tree().erase(it);
    return true;
}

bool update_device_node(std::string_view instance_id,
                        const std::function<void(DeviceNode&)>& change) {
    std::lock_guard lock(g_tree_mutex);
    auto it = find_node(instance_id);
    if (it == tree().end()) {
        return false;
    }
    const DWORD dev_inst = it->dev_inst;
    change(*it);
    it->dev_inst = dev_inst;
    return true;
}

std::optional<DeviceNode> find_device_node(std::string_view instance_id) {
    std::lock_guard lock(g_tree_mutex);
    auto it = find_node(instance_id);
    if (it == tree().end()) {
        return std::nullopt;
    }
    return *it;
}

std::vector<DeviceNode> device_nodes() {
    std::lock_guard lock(g_tree_mutex);
    return tree();
}

void clear_device_tree() {
    std::lock_guard lock(g_tree_mutex);
    tree().clear();
}

}  // namespace sim::win32

using sim::win32::DeviceInfoSet;
using sim::win32::DeviceNode;

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR /*enumerator*/, HWND /*parent*/,
                              DWORD flags) {
    if (auto fault = sim::Faults::hit("SetupDiGetClassDevs")) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_HANDLE_VALUE;
    }
    const bool all_classes = (flags & DIGCF_ALLCLASSES) != 0;
    if (class_guid == nullptr && !all_classes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    if (class_guid != nullptr) {
        set->interface_class = *class_guid;
    }
    for (auto& node : sim::win32::device_nodes()) {
        if ((flags & DIGCF_PRESENT) != 0 && !node.present) {
            continue;
        }
        if (!all_classes) {
            bool member = false;
            if (set->interfaces) {
                member = std::any_of(node.interfaces.begin(), node.interfaces.end(),
                                     [&](const auto& i) { return i.class_guid == *class_guid; });
            } else {
                member = node.class_guid == *class_guid;
            }
            if (!member) {
                continue;
            }
        }
        set->nodes.push_back(std::move(node));
    }
    SetLastError(ERROR_SUCCESS);
    return sim::win32::insert_handle(std::move(set));
}

HDEVINFO SetupDiCreateDeviceInfoListW(const GUID* class_guid, HWND /*parent*/) {
    if (auto fault = sim::Faults::hit("SetupDiCreateDeviceInfoList")) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    if (class_guid != nullptr) {
        set->interface_class = *class_guid;
    }
    SetLastError(ERROR_SUCCESS);
    return sim::win32::insert_handle(std::move(set));
}

BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO device_info_set, PCWSTR device_path, DWORD /*open_flags*/,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data) {
    if (auto fault = sim::Faults::hit("SetupDiOpenDeviceInterface")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto set = sim::win32::set_of(device_info_set);
    if (!set) {
        return FALSE;
    }
    if (device_path == nullptr ||
        (device_interface_data != nullptr &&
         device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, device_path, -1, nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(std::max(needed, 1)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, device_path, -1, path.data(), needed, nullptr, nullptr);
    path.resize(std::strlen(path.c_str()));
    for (auto& node : sim::win32::device_nodes()) {
        for (size_t i = 0; i < node.interfaces.size(); ++i) {
            if (!sim::win32::same_id(node.interfaces[i].path, path)) {
                continue;
            }
            // A device already in the set keeps its element.
            size_t n = 0;
            while (n < set->nodes.size() && set->nodes[n].dev_inst != node.dev_inst) {
                ++n;
            }
            if (n == set->nodes.size()) {
                set->nodes.push_back(node);
            }
            if (device_interface_data != nullptr) {
                device_interface_data->InterfaceClassGuid = node.interfaces[i].class_guid;
                device_interface_data->Flags = node.interfaces[i].active ? SPINT_ACTIVE : 0;
                device_interface_data->Reserved = (static_cast<ULONG_PTR>(n) << 16) | i;
            }
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
    return FALSE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO device_info_set) {
    if (!sim::win32::set_of(device_info_set)) {
        return FALSE;
    }
    return CloseHandle(device_info_set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO device_info_set, DWORD member_index,
                           PSP_DEVINFO_DATA device_info_data) {
    auto set = sim::win32::set_of(device_info_set);
    if (!set) {
        return FALSE;
    }
    if (device_info_data == nullptr || device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (member_index >= set->nodes.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    sim::win32::fill_devinfo(*set, member_index, device_info_data);
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                               const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                               PBYTE property_buffer, DWORD property_buffer_size,
                               PDWORD required_size, DWORD flags) {
    if (auto fault = sim::Faults::hit("SetupDiGetDeviceProperty")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto set = sim::win32::set_of(device_info_set);
    if (!set) {
        return FALSE;
    }
    const DeviceNode* node = sim::win32::node_of(*set, device_info_data);
    if (node == nullptr) {
        return FALSE;
    }
    if (property_key == nullptr || property_type == nullptr || flags != 0 ||
        (property_buffer == nullptr && property_buffer_size != 0)) {
        SetLastError(property_key == nullptr || property_type == nullptr
                         ? ERROR_INVALID_USER_BUFFER
                         : (flags != 0 ? ERROR_INVALID_FLAGS : ERROR_INVALID_USER_BUFFER));
        return FALSE;
    }
    const auto* property = node->find_property(*property_key);
    if (property == nullptr) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    const auto size = static_cast<DWORD>(property->data.size());
    if (required_size != nullptr) {
        *required_size = size;
    }
    *property_type = property->type;
    if (property_buffer_size < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (size > 0) {
        std::memcpy(property_buffer, property->data.data(), size);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 const GUID* interface_class_guid, DWORD member_index,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data) {
    if (auto fault = sim::Faults::hit("SetupDiEnumDeviceInterfaces")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto set = sim::win32::set_of(device_info_set);
    if (!set) {
        return FALSE;
    }
    if (interface_class_guid == nullptr || device_interface_data == nullptr ||
        device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    size_t first = 0;
    size_t last = set->nodes.size();
    if (device_info_data != nullptr) {
        if (sim::win32::node_of(*set, device_info_data) == nullptr) {
            return FALSE;
        }
        first = device_info_data->Reserved;
        last = first + 1;
    }
    DWORD seen = 0;
    for (size_t n = first; n < last; ++n) {
        const auto& interfaces = set->nodes[n].interfaces;
        for (size_t i = 0; i < interfaces.size(); ++i) {
            if (!(interfaces[i].class_guid == *interface_class_guid)) {
                continue;
            }
            if (seen++ == member_index) {
                device_interface_data->InterfaceClassGuid = interfaces[i].class_guid;
                device_interface_data->Flags = interfaces[i].active ? SPINT_ACTIVE : 0;
                // Node index in the high half, interface index in the low half.
                device_interface_data->Reserved = (static_cast<ULONG_PTR>(n) << 16) | i;
                return TRUE;
            }
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO device_info_set,
                                      PSP_DEVICE_INTERFACE_DATA device_interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                      PDWORD required_size, PSP_DEVINFO_DATA device_info_data) {
    if (auto fault = sim::Faults::hit("SetupDiGetDeviceInterfaceDetail")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto set = sim::win32::set_of(device_info_set);
    if (!set) {
        return FALSE;
    }
    if (device_interface_data == nullptr ||
        device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const size_t n = device_interface_data->Reserved >> 16;
    const size_t i = device_interface_data->Reserved & 0xFFFF;
    if (n >= set->nodes.size() || i >= set->nodes[n].interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto& path = set->nodes[n].interfaces[i].path;
    const int wide_chars =
        MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);  // with the zero
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           static_cast<size_t>(wide_chars) * sizeof(WCHAR));
    if (required_size != nullptr) {
        *required_size = needed;
    }
    if (detail == nullptr) {
        if (detail_size != 0) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        // Callers ask for the device's element alone this way.
        if (device_info_data != nullptr && device_info_data->cbSize == sizeof(SP_DEVINFO_DATA)) {
            sim::win32::fill_devinfo(*set, n, device_info_data);
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detail_size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, detail->DevicePath, wide_chars);
    if (device_info_data != nullptr) {
        if (device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        sim::win32::fill_devinfo(*set, n, device_info_data);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
