#include "zelkoserver/platform/storage_query.h"

#include <winioctl.h>
#include <devpkey.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/byte_load.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/text.h"

namespace {

constexpr size_t kQueryBufferSize = 1036;
constexpr size_t kWwidAreaSize = 256;

// The query buffer with its header set and the rest zero; null when it
// cannot be had.
std::unique_ptr<uint8_t[]> make_query(uint32_t property_id) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kQueryBufferSize]);
    if (buffer) {
        std::memset(buffer.get(), 0, kQueryBufferSize);
        const uint32_t head[2] = {property_id, PropertyStandardQuery};
        std::memcpy(buffer.get(), head, sizeof(head));
    }
    return buffer;
}

// The kinds of identifier the WWID is chosen from, in the order of the walk.
enum class Chosen { none, naa, scsi_name, eui64, t10 };

// The text of one identifier in the 256-byte area; false when it does not
// fit the area (so that a WWID is never stored cut short).
bool identifier_text(uint32_t type, const uint8_t* bytes, uint16_t size, std::string& text) {
    char area[kWwidAreaSize] = {};
    if (type == StorageIdTypeFCPHName) {
        std::memcpy(area, "naa.", 4);
        for (uint16_t i = 0; i < size; ++i) {
            std::snprintf(area + 4 + 2 * i, 3, "%02hhX", bytes[i]);
        }
    } else {
        const size_t prefix = type == StorageIdTypeScsiNameString ? 0 : 4;
        if (prefix + size > kWwidAreaSize - 1) {
            return false;
        }
        std::memcpy(area, type == StorageIdTypeEUI64 ? "eui." : "t10.", prefix);
        std::memcpy(area + prefix, bytes, size);
    }
    text = area;
    return true;
}

HANDLE open_read_write(const std::string& path) {
    const std::u16string wide = multibyte_to_wide(path.c_str(), CP_UTF8);
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int get_dev_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                 bool& flag) {
    HANDLE handle = open_read_write(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        spdlog::error("Failed to CreateFile {}: {}", path, error);
        return -static_cast<int>(error);
    }
    if (int rc = scsi_get_dev_wwid(handle, wwid); rc < 0) {
        spdlog::warn("Faid to get WWID of {}: {}", path, rc);
    }
    if (int rc = scsi_get_dev_model(handle, model); rc < 0) {
        spdlog::warn("Faid to get model of {}: {}", path, rc);
    }
    const int rc = scsi_get_dev_size(handle, size);
    if (rc < 0) {
        spdlog::error("Faid to get size of {}: {}", path, rc);
    }
    flag = false;
    CloseHandle(handle);
    return rc;
}

}  // namespace

int scsi_get_dev_model(HANDLE handle, std::string& model) {
    auto buffer = make_query(StorageDeviceProperty);
    if (!buffer) {
        spdlog::error("scsi_get_dev_model: allocate buffer failed");
        return kErrNoMemory;
    }
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), kQueryBufferSize,
                         buffer.get(), kQueryBufferSize, &returned, nullptr)) {
        spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", GetLastError());
        return kErrInvalid;
    }
    const uint8_t* answer = buffer.get();
    if (load32(answer + offsetof(STORAGE_DEVICE_DESCRIPTOR, Version)) !=
        sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
        return kErrInvalid;
    }
    const uint32_t offset = load32(answer + offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset));
    if (offset == 0) {
        spdlog::error("scsi_get_dev_model: no product id found");
        return kErrNotFound;
    }
    // The text must start and end inside the buffer.
    const void* end = offset < kQueryBufferSize
                          ? std::memchr(answer + offset, 0, kQueryBufferSize - offset)
                          : nullptr;
    if (end == nullptr) {
        spdlog::error("scsi_get_dev_model: product id offset {} not valid.", offset);
        return kErrInvalid;
    }
    model.assign(reinterpret_cast<const char*>(answer + offset));
    return 0;
}

int scsi_get_dev_wwid(HANDLE handle, std::string& wwid) {
    auto buffer = make_query(StorageDeviceIdProperty);
    if (!buffer) {
        spdlog::error("scsi_get_dev_wwid: allocate buffer failed");
        return kErrNoMemory;
    }
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), kQueryBufferSize,
                         buffer.get(), kQueryBufferSize, &returned, nullptr)) {
        spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", GetLastError());
        return kErrInvalid;
    }
    const uint8_t* answer = buffer.get();
    if (load32(answer) != sizeof(STORAGE_DEVICE_ID_DESCRIPTOR)) {
        spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
        return kErrInvalid;
    }
    const uint32_t count =
        load32(answer + offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, NumberOfIdentifiers));
    constexpr size_t kHeader = offsetof(STORAGE_IDENTIFIER, Identifier);
    size_t at = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    Chosen chosen = Chosen::none;
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        // Each identifier, header and bytes, must lie inside the buffer, and
        // the next one must start behind it.
        if (at + kHeader > kQueryBufferSize) {
            spdlog::error("scsi_get_dev_wwid: identifier {} lies outside the answer.", i);
            return kErrInvalid;
        }
        const uint8_t* id = answer + at;
        const uint32_t type = load32(id + offsetof(STORAGE_IDENTIFIER, Type));
        const uint16_t size = load16(id + offsetof(STORAGE_IDENTIFIER, IdentifierSize));
        const uint16_t next = load16(id + offsetof(STORAGE_IDENTIFIER, NextOffset));
        const uint32_t association = load32(id + offsetof(STORAGE_IDENTIFIER, Association));
        if (at + kHeader + size > kQueryBufferSize || (i + 1 < count && next < kHeader + size)) {
            spdlog::error("scsi_get_dev_wwid: identifier {} lies outside the answer.", i);
            return kErrInvalid;
        }
        at += next;
        if (association != StorageIdAssocDevice) {
            continue;
        }
        Chosen kind = Chosen::none;
        switch (type) {
            case StorageIdTypeFCPHName:
                if (size == 8 || size == 16) {
                    kind = Chosen::naa;
                }
                break;
            case StorageIdTypeScsiNameString:
                kind = Chosen::scsi_name;
                break;
            case StorageIdTypeEUI64:
                if ((size == 8 || size == 12 || size == 16) && chosen != Chosen::naa) {
                    kind = Chosen::eui64;
                }
                break;
            case StorageIdTypeVendorId:
                if (chosen == Chosen::none || chosen == Chosen::t10) {
                    kind = Chosen::t10;
                }
                break;
            default:
                break;
        }
        if (kind == Chosen::none) {
            continue;
        }
        if (!identifier_text(type, id + kHeader, size, text)) {
            spdlog::warn("scsi_get_dev_wwid: identifier of {} bytes does not fit, skipped", size);
            continue;
        }
        chosen = kind;
    }
    if (chosen == Chosen::none) {
        return kErrNotFound;
    }
    // The text of the last identifier taken; stored only once the whole
    // answer has proved sound.
    wwid = text;
    return 0;
}

int scsi_get_dev_size(HANDLE handle, uint64_t& size) {
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info),
                         &returned, nullptr)) {
        spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
        return kErrIo;
    }
    size = static_cast<uint64_t>(info.Length.QuadPart);
    return 0;
}

int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      uint64_t& size, bool& flag) {
    return get_dev_info(path, wwid, model, size, flag);
}

int scsi_get_disk_info(const std::string& path, std::string& wwid, std::string& model,
                       uint64_t& size, bool& flag) {
    return get_dev_info(path, wwid, model, size, flag);
}

int get_disk_size(const std::string& path, uint64_t& size) {
    HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
        return kErrNoAccess;
    }
    uint64_t length = 0;
    int rc = scsi_get_dev_size(handle, length);
    if (rc < 0) {
        spdlog::error("Faid to get size of {}: {}", path, rc);
    } else {
        size = length;
        spdlog::debug("Got total size of {} => {}", path, size);
        rc = 0;
    }
    CloseHandle(handle);
    return rc;
}

int get_pdo_name(BlkCreateParams& params) {
    char path[sizeof(params.path) + 1] = {};
    std::memcpy(path, params.path, sizeof(params.path));
    const std::u16string wide = multibyte_to_wide(path, CP_UTF8);

    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) {
        spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
        return kErrNotFound;
    }
    int rc = 0;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    DEVPROPTYPE type = 0;
    if (!SetupDiOpenDeviceInterfaceW(set, wide.c_str(), 0, &interface_data)) {
        spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
        rc = -2;
    } else if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, nullptr,
                                                 &device) &&
               GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
        rc = -22;
    } else {
        std::memset(params.pdo_name, 0, sizeof(params.pdo_name));
        if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_PDOName, &type,
                                       reinterpret_cast<PBYTE>(params.pdo_name),
                                       sizeof(params.pdo_name), nullptr, 0) ||
            type != DEVPROP_TYPE_STRING) {
            spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
            rc = -22;
        }
        // A name that fills the field keeps its last character as the end.
        params.pdo_name[std::size(params.pdo_name) - 1] = 0;
    }
    SetupDiDestroyDeviceInfoList(set);
    return rc;
}

bool wwid_equals(const std::string& found, const std::string& wanted) {
    // An empty identifier names no disk, not even another empty one.
    if (found.empty() || wanted.empty()) {
        return false;
    }
    if (found == wanted) {
        return true;
    }
    if (found[0] == 'i' && found.compare(1, std::string::npos, wanted, 1) == 0) {
        return true;
    }
    return found.size() >= 12 && found.compare(12, std::string::npos, wanted) == 0;
}
