#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "newdev.h"
#include "devpkey.h"
#include "setupapi.h"
#include "sim/common/faults.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/handles.h"
#include "sim/win32/utf.h"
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

// A device information set: the nodes it was made from or that were opened
// into it, as they were then, and the driver lists built for them.
class DeviceInfoSet : public KernelObject {
  public:
    GUID interface_class{};
    bool interfaces = false;
    std::vector<DeviceNode> nodes;
    // Compatible-driver lists by node index.
    std::map<size_t, std::vector<DriverPackage>> driver_lists;

    // Index of the node with this instance id in the set, adding it when new.
    size_t add(DeviceNode node) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (same_id(nodes[i].instance_id, node.instance_id)) {
                return i;
            }
        }
        nodes.push_back(std::move(node));
        return nodes.size() - 1;
    }
};

std::u16string to_wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::u16string out(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    }
    out.pop_back();  // the terminating zero
    return out;
}

// Copies `text` into a fixed WCHAR field, cut to fit with its zero.
template <size_t N>
void copy_field(WCHAR (&field)[N], const std::string& text) {
    const std::u16string wide = to_wide(text);
    const size_t n = std::min(wide.size(), N - 1);
    std::memcpy(field, wide.data(), n * sizeof(WCHAR));
    field[n] = 0;
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<DeviceInfoSet> set_of(HDEVINFO handle) {
    auto set = lookup_handle_as<DeviceInfoSet>(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return set;
}

// The set behind `handle` for the entry point named `entry`; null, with the
// last error set, when a fault is injected for the entry point or the handle
// names no set.
std::shared_ptr<DeviceInfoSet> enter_set(std::string_view entry, HDEVINFO handle) {
    if (auto fault = sim::Faults::hit(entry)) {
        SetLastError(static_cast<DWORD>(*fault));
        return nullptr;
    }
    return set_of(handle);
}

// Whether the caller's variable-size detail record of `detail_size` bytes
// takes the `needed` bytes; sets the last error when not. A null record with
// a size of zero only asks for the size.
template <typename Detail>
bool detail_fits(const Detail* detail, DWORD detail_size, DWORD needed) {
    if (detail == nullptr) {
        SetLastError(detail_size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return false;
    }
    if (detail->cbSize != sizeof(Detail)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    if (detail_size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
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

void DeviceNode::set_text_property(const DEVPROPKEY& key, std::string_view utf8) {
    set_string_property(key, to_wide(std::string(utf8)));
}

std::optional<std::string> DeviceNode::text_property(const DEVPROPKEY& key) const {
    const auto* p = find_property(key);
    if (p == nullptr || p->type != DEVPROP_TYPE_STRING || p->data.size() < 2 ||
        p->data.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string wide(p->data.size() / 2, u'\0');
    std::memcpy(wide.data(), p->data.data(), p->data.size());
    return utf8_of(wide.c_str());
}

void DeviceNode::bind_driver(const DriverPackage& driver) {
    set_text_property(DEVPKEY_Device_DriverDesc, driver.description);
    set_text_property(DEVPKEY_Device_DriverInfPath, file_name_of(driver.inf_path));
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
using sim::win32::DriverPackage;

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
    auto set = sim::win32::enter_set("SetupDiOpenDeviceInterface", device_info_set);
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
    auto set = sim::win32::enter_set("SetupDiGetDeviceProperty", device_info_set);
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
    auto set = sim::win32::enter_set("SetupDiEnumDeviceInterfaces", device_info_set);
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
    auto set = sim::win32::enter_set("SetupDiGetDeviceInterfaceDetail", device_info_set);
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
    if (device_info_data != nullptr) {
        if (device_info_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        sim::win32::fill_devinfo(*set, n, device_info_data);
    }
    if (!sim::win32::detail_fits(detail, detail_size, needed)) {
        return FALSE;
    }
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, detail->DevicePath, wide_chars);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO device_info_set, PCWSTR instance_id, HWND /*parent*/,
                            DWORD /*flags*/, PSP_DEVINFO_DATA device_info_data) {
    auto set = sim::win32::enter_set("SetupDiOpenDeviceInfo", device_info_set);
    if (!set) {
        return FALSE;
    }
    if (instance_id == nullptr ||
        (device_info_data != nullptr && device_info_data->cbSize != sizeof(SP_DEVINFO_DATA))) {
        SetLastError(instance_id == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    auto node = sim::win32::find_device_node(sim::win32::utf8_of(instance_id));
    if (!node) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    const size_t n = set->add(std::move(*node));
    if (device_info_data != nullptr) {
        sim::win32::fill_devinfo(*set, n, device_info_data);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO device_info_set,
                                      PSP_DEVICE_INTERFACE_DATA device_interface_data) {
    auto set = sim::win32::enter_set("SetupDiDeleteDeviceInterfaceData", device_info_set);
    if (!set) {
        return FALSE;
    }
    if (device_interface_data == nullptr ||
        device_interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The set keeps its device snapshots; the record no longer names anything.
    device_interface_data->Reserved = ~static_cast<ULONG_PTR>(0);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                DWORD driver_type) {
    auto set = sim::win32::enter_set("SetupDiBuildDriverInfoList", device_info_set);
    if (!set) {
        return FALSE;
    }
    if (driver_type != SPDIT_COMPATDRIVER && driver_type != SPDIT_CLASSDRIVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (device_info_data == nullptr) {
        // Class lists are not kept; nothing to build.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    const DeviceNode* node = sim::win32::node_of(*set, device_info_data);
    if (node == nullptr) {
        return FALSE;
    }
    if (driver_type == SPDIT_COMPATDRIVER) {
        set->driver_lists[device_info_data->Reserved] = node->compatible_drivers;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace sim::win32 {
namespace {

// The driver a SP_DRVINFO_DATA of this set names, or null (last error set).
const DriverPackage* driver_of(DeviceInfoSet& set, const SP_DEVINFO_DATA* device,
                               const SP_DRVINFO_DATA_V2_W* driver) {
    if (driver == nullptr || driver->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (node_of(set, device) == nullptr) {
        return nullptr;
    }
    auto list = set.driver_lists.find(device->Reserved);
    if (list == set.driver_lists.end() || driver->Reserved >= list->second.size()) {
        SetLastError(ERROR_NO_DRIVER_SELECTED);
        return nullptr;
    }
    return &list->second[driver->Reserved];
}

}  // namespace
}  // namespace sim::win32

BOOL SetupDiEnumDriverInfoW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                            DWORD driver_type, DWORD member_index,
                            PSP_DRVINFO_DATA_W driver_info_data) {
    auto set = sim::win32::enter_set("SetupDiEnumDriverInfo", device_info_set);
    if (!set) {
        return FALSE;
    }
    if (driver_info_data == nullptr || driver_info_data->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (device_info_data == nullptr || driver_type != SPDIT_COMPATDRIVER) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (sim::win32::node_of(*set, device_info_data) == nullptr) {
        return FALSE;
    }
    auto list = set->driver_lists.find(device_info_data->Reserved);
    if (list == set->driver_lists.end() || member_index >= list->second.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const DriverPackage& driver = list->second[member_index];
    driver_info_data->DriverType = SPDIT_COMPATDRIVER;
    driver_info_data->Reserved = member_index;
    sim::win32::copy_field(driver_info_data->Description, driver.description);
    sim::win32::copy_field(driver_info_data->MfgName, driver.manufacturer);
    sim::win32::copy_field(driver_info_data->ProviderName, driver.provider);
    driver_info_data->DriverDate = {};
    driver_info_data->DriverVersion = driver.version;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 PSP_DRVINFO_DATA_W driver_info_data,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD detail_size,
                                 PDWORD required_size) {
    auto set = sim::win32::enter_set("SetupDiGetDriverInfoDetail", device_info_set);
    if (!set) {
        return FALSE;
    }
    const DriverPackage* driver = sim::win32::driver_of(*set, device_info_data, driver_info_data);
    if (driver == nullptr) {
        return FALSE;
    }
    // The hardware id, then an empty compatible-id list: two terminating zeros.
    const std::u16string hardware_id = sim::win32::to_wide(driver->hardware_id);
    const size_t ids_bytes = (hardware_id.size() + 2) * sizeof(WCHAR);
    const DWORD needed =
        static_cast<DWORD>(std::max(sizeof(SP_DRVINFO_DETAIL_DATA_W),
                                    offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + ids_bytes));
    if (required_size != nullptr) {
        *required_size = needed;
    }
    if (!sim::win32::detail_fits(detail, detail_size, needed)) {
        return FALSE;
    }
    detail->InfDate = {};
    detail->CompatIDsOffset = static_cast<DWORD>(hardware_id.size() + 1);
    detail->CompatIDsLength = 0;
    detail->Reserved = 0;
    sim::win32::copy_field(detail->SectionName, driver->section);
    sim::win32::copy_field(detail->InfFileName, driver->inf_path);
    sim::win32::copy_field(detail->DrvDescription, driver->description);
    auto* ids = reinterpret_cast<uint8_t*>(detail) + offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);
    std::memset(ids, 0, ids_bytes);
    std::memcpy(ids, hardware_id.data(), hardware_id.size() * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                  DWORD driver_type) {
    auto set = sim::win32::set_of(device_info_set);
    if (!set) {
        return FALSE;
    }
    if (device_info_data != nullptr) {
        if (sim::win32::node_of(*set, device_info_data) == nullptr) {
            return FALSE;
        }
        if (driver_type == SPDIT_COMPATDRIVER) {
            set->driver_lists.erase(device_info_data->Reserved);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DiInstallDevice(HWND /*parent*/, HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                     PSP_DRVINFO_DATA_W driver_info_data, DWORD flags, PBOOL need_reboot) {
    auto set = sim::win32::enter_set("DiInstallDevice", device_info_set);
    if (!set) {
        return FALSE;
    }
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    if (driver_info_data == nullptr) {
        // Choosing the best driver is not simulated: the caller names one.
        SetLastError(ERROR_NO_DRIVER_SELECTED);
        return FALSE;
    }
    const DriverPackage* chosen = sim::win32::driver_of(*set, device_info_data, driver_info_data);
    if (chosen == nullptr) {
        return FALSE;
    }
    const DriverPackage driver = *chosen;
    const size_t index = device_info_data->Reserved;
    const std::string instance_id = set->nodes[index].instance_id;

    // The live node changes; its hook runs after the tree's lock is left.
    bool found = sim::win32::update_device_node(
        instance_id, [&](DeviceNode& node) { node.bind_driver(driver); });
    auto live = sim::win32::find_device_node(instance_id);
    if (!found || !live) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    set->nodes[index].bind_driver(driver);
    if (live->driver_installed) {
        if (DWORD error = live->driver_installed(*live, driver); error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
    }
    if (need_reboot != nullptr) {
        *need_reboot = live->install_needs_reboot ? TRUE : FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
