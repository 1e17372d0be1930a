// Listings of disks and NVMe controllers, and the PCI placement of a device,
// through the device installer.
#include "zelkoserver/platform/device_enum.h"

#include <windows.h>

#include <devpkey.h>
#include <ntddstor.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/text.h"

namespace {

constexpr uint32_t kUtf8 = CP_UTF8;

// The text of a zero-filled property buffer, as UTF-8: up to its first zero,
// never past its end.
std::string buffer_text(const std::vector<char16_t>& buffer) {
    return wide_to_multibyte(bounded_text(buffer.data(), buffer.size()).c_str(), kUtf8);
}

// Reads a string property into a zero-filled buffer of `bytes` bytes;
// nothing when the read fails or the property is not a string.
std::optional<std::string> string_property(HDEVINFO set, SP_DEVINFO_DATA& device,
                                           const DEVPROPKEY& key, size_t bytes) {
    std::vector<char16_t> buffer(bytes / sizeof(char16_t), 0);
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &key, &type,
                                   reinterpret_cast<PBYTE>(buffer.data()),
                                   static_cast<DWORD>(bytes), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
        return std::nullopt;
    }
    return buffer_text(buffer);
}

// The path of a device's first interface of `interface_class`; empty when
// the walk is to skip the device (the reason logged). `spare` bytes are added
// to the detail record the size query asks for.
std::string first_interface_path(HDEVINFO set, SP_DEVINFO_DATA& device, const GUID& interface_class,
                                 bool skip_inactive, size_t spare) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    if (!SetupDiEnumDeviceInterfaces(set, &device, &interface_class, 0, &interface_data)) {
        spdlog::error("SetupDiEnumDeviceInterfaces failed");
        return {};
    }
    if (skip_inactive && (interface_data.Flags & SPINT_ACTIVE) == 0) {
        spdlog::debug("Skip inactive interface");
        return {};
    }
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &needed, nullptr);
    const size_t size = needed + spare;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(
        std::calloc(1, std::max<size_t>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))));
    if (detail == nullptr) {
        spdlog::error("Failed to alloc memory for detailed interface data");
        return {};
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    std::string path;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, static_cast<DWORD>(size),
                                          nullptr, nullptr)) {
        spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    } else {
        path = wide_to_multibyte(detail->DevicePath, kUtf8);
    }
    std::free(detail);
    return path;
}

// Calls `visit(set, device)` for each present device that has an interface of
// `interface_class`; nothing when the device set cannot be had.
template <class Visit>
void for_each_present_device(const GUID& interface_class, Visit visit) {
    HDEVINFO set = SetupDiGetClassDevsW(&interface_class, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        visit(set, device);
    }
    SetupDiDestroyDeviceInfoList(set);
}

bool is_nvme_disk_path(const std::string& path) {
    return path.size() > 7 && (path.find("ven_nvme") != std::string::npos ||
                               path.find("VEN_NVME") != std::string::npos);
}

// A device set holding the device behind an interface path, with its
// element; released on destruction.
class OpenedDevice {
  public:
    ~OpenedDevice() {
        if (set_ != nullptr && set_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set_);
        }
    }

    // Steps shared by the PCI lookups: create a set, open the interface, find
    // its device. Answers 0, -2 or -22 (logged).
    int open_interface(const std::string& path) {
        if (!create()) {
            return kErrNotFound;
        }
        const std::u16string wide = multibyte_to_wide(path.c_str(), kUtf8);
        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof(interface_data);
        if (!SetupDiOpenDeviceInterfaceW(set_, wide.c_str(), 0, &interface_data)) {
            spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
            return kErrNotFound;
        }
        device_.cbSize = sizeof(device_);
        if (!SetupDiGetDeviceInterfaceDetailW(set_, &interface_data, nullptr, 0, nullptr,
                                              &device_) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
            return kErrInvalid;
        }
        return 0;
    }

    // A fresh set holding the device with this instance id. 0 or -2.
    int open_instance(const std::u16string& instance_id) {
        if (set_ != nullptr && set_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set_);
            set_ = nullptr;
        }
        if (!create()) {
            return kErrNotFound;
        }
        device_ = {};
        device_.cbSize = sizeof(device_);
        if (!SetupDiOpenDeviceInfoW(set_, instance_id.c_str(), nullptr, 0, &device_)) {
            spdlog::error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
            return kErrNotFound;
        }
        return 0;
    }

    // Reads a string property into a zero-filled 512-byte buffer.
    bool read(const DEVPROPKEY& key, std::u16string& text) {
        char16_t buffer[256] = {};
        DEVPROPTYPE type = 0;
        if (!SetupDiGetDevicePropertyW(set_, &device_, &key, &type, reinterpret_cast<PBYTE>(buffer),
                                       sizeof(buffer), nullptr, 0) ||
            type != DEVPROP_TYPE_STRING) {
            return false;
        }
        text = bounded_text(buffer, std::size(buffer));
        return true;
    }

  private:
    bool create() {
        set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        if (set_ == nullptr || set_ == INVALID_HANDLE_VALUE) {
            spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
            return false;
        }
        return true;
    }

    HDEVINFO set_ = nullptr;
    SP_DEVINFO_DATA device_{};
};

int parse_location_logged(const std::u16string& location, uint64_t& address) {
    if (parse_pci_location(location, address) != 0) {
        spdlog::error("Unrecognised PCI location: {}", wide_to_multibyte(location.c_str(), kUtf8));
        return kErrInvalid;
    }
    return 0;
}

// Reads and parses the device's PCI location. A failed read is logged at
// `level` as "<failure>: <error>" and answers -22.
int read_location_logged(OpenedDevice& device, spdlog::level::level_enum level, const char* failure,
                         uint64_t& address) {
    std::u16string location;
    if (!device.read(DEVPKEY_Device_LocationInfo, location)) {
        spdlog::log(level, "{}: {}", failure, GetLastError());
        return kErrInvalid;
    }
    return parse_location_logged(location, address);
}

}  // namespace

int list_disk_paths(PathSet& paths, bool own, bool nvme) {
    for_each_present_device(GUID_DEVINTERFACE_DISK, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
        auto name = string_property(set, device, DEVPKEY_Device_FriendlyName, 8192);
        if (!name) {
            return;
        }
        const bool is_own =
            name->size() >= 5 && equals_ignoring_ascii_case(name->substr(0, 5), "zelko");
        if (is_own != own) {
            return;
        }
        const std::string path =
            first_interface_path(set, device, GUID_DEVINTERFACE_DISK, false, 4);
        if (!path.empty() && is_nvme_disk_path(path) == nvme) {
            paths.insert(path);
        }
    });
    return 0;
}

int list_scsi_disk_paths(PathSet& paths) {
    return list_disk_paths(paths, false, false);
}

int zelko_os_nvme_list(PathSet& paths, bool own) {
    for_each_present_device(
        GUID_DEVINTERFACE_STORAGEPORT, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
            auto description = string_property(set, device, DEVPKEY_Device_DriverDesc, 4096);
            auto inf = string_property(set, device, DEVPKEY_Device_DriverInfPath, 4096);
            if (!description || !inf) {
                return;
            }
            const bool keep =
                own ? equals_ignoring_ascii_case(*description, kZelkoNvmeDriverDescription)
                    : equals_ignoring_ascii_case(*inf, kSystemNvmeInfName);
            if (!keep) {
                return;
            }
            const std::string path =
                first_interface_path(set, device, GUID_DEVINTERFACE_STORAGEPORT, true, 0);
            if (!path.empty()) {
                paths.insert(path);
            }
        });
    return 0;
}

bool is_win32_device_path(const std::string& text) {
    return text.rfind("\\\\?\\", 0) == 0;
}

int parse_pci_location(const std::u16string& location, uint64_t& address) {
    static const std::regex pattern(R"(^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$)");
    const std::string text = wide_to_multibyte(location.c_str(), kUtf8);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        return kErrInvalid;
    }
    uint64_t parts[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        const std::string digits = match[i + 1].str();
        // Only the low bits are kept, so a long number keeps its last digits' worth.
        uint64_t value = 0;
        for (char c : digits) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            value &= 0xFFFFFFFFull;
        }
        parts[i] = value;
    }
    address = ((parts[0] & 0x1FFFF) << 24) | ((parts[1] & 0xFF) << 16) | ((parts[2] & 0xFF) << 8) |
              (parts[3] & 0xFF);
    return 0;
}

std::string format_bdf(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
    return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", segment, bus, device, function);
}

int get_bdf_by_devpath(const std::string& path, uint64_t& address) {
    OpenedDevice device;
    if (int rc = device.open_interface(path); rc != 0) {
        return rc;
    }
    return read_location_logged(device, spdlog::level::err, "SetupDiGetDeviceProperty failed",
                                address);
}

int get_slot_bdf_by_devpath(const std::string& path, uint64_t& address) {
    OpenedDevice device;
    if (int rc = device.open_interface(path); rc != 0) {
        return rc;
    }
    std::u16string parent;
    if (!device.read(DEVPKEY_Device_Parent, parent)) {
        spdlog::warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
        return kErrInvalid;
    }
    if (int rc = device.open_instance(parent); rc != 0) {
        return rc;
    }
    return read_location_logged(device, spdlog::level::warn,
                                "Get parent device location info failed", address);
}

int get_numa_node_by_path(const std::string& path, int& node) {
    const std::u16string wide = multibyte_to_wide(path.c_str(), kUtf8);
    HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        spdlog::error("Failed to CreateFile {}: {}", path, error);
        node = -1;
        return -static_cast<int>(error);
    }
    USHORT number = 0;
    int rc = 0;
    if (GetNumaNodeNumberFromHandle(handle, &number)) {
        node = number;
    } else {
        rc = -static_cast<int>(GetLastError());
        node = -1;
    }
    CloseHandle(handle);
    return rc;
}
