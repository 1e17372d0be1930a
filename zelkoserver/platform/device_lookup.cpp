// Lookups of controllers and disks by NQN and WWID, a disk path's drive
// identity, the system disk's identifiers, and PCI placement by NQN.
#include <windows.h>

#include <winioctl.h>

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/storage_query.h"
#include "zelkoserver/platform/string_utils.h"
#include "zelkoserver/platform/text.h"

namespace {

// The identifiers of the disk that holds the Windows folder. Filled by the
// first call that finds any, then kept; its callers run under the service's
// core mutex, the lock only keeps the set itself whole.
std::mutex g_system_disk_mutex;
std::set<std::string> g_system_disk_ids;

HANDLE open_path(const std::string& path) {
    const std::u16string wide = multibyte_to_wide(path.c_str(), CP_UTF8);
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The subsystem NQN of the controller behind `path`, with
// zelko_os_nvme_get_info's answer; its other fields are dropped.
int nvme_nqn(const std::string& path, std::string& nqn) {
    std::string model;
    std::string serial;
    std::string firmware;
    std::string transport;
    uint64_t size = 0;
    return zelko_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport);
}

// Compares the first `n` characters of `text` with `prefix` without case.
bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int get_nvme_devpath_by_nqn(const std::string& nqn, std::string& path, bool own) {
    std::string wanted = nqn;
    rtrim(wanted, " ");
    PathSet controllers;
    if (const int rc = zelko_os_nvme_list(controllers, own); rc < 0) {
        spdlog::error("zelko_os_nvme_list failed: {}", rc);
        return rc;
    }
    for (const auto& candidate : controllers) {
        std::string found;
        const int rc = nvme_nqn(candidate, found);
        if (rc < 0) {
            spdlog::debug("zelko_os_nvme_get_info failed: {}", rc);
            continue;
        }
        if (found == wanted) {
            path = candidate;
            return 0;
        }
    }
    return kErrNotFound;
}

int find_disk_path_by_wwid(const std::string& wwid, std::string& path) {
    PathSet disks;
    if (list_disk_paths(disks, false, false) < 0) {
        return kErrNotFound;
    }
    for (const auto& candidate : disks) {
        HANDLE handle = open_path(candidate);
        if (handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::string found;
        const int rc = scsi_get_dev_wwid(handle, found);
        spdlog::info("scsi_get_dev_wwid: {}: {}", candidate, found);
        CloseHandle(handle);
        if (rc == 0 && found == wwid) {
            path = candidate;
            return 0;
        }
    }
    return kErrNotFound;
}

int get_own_disk_path_by_wwid(const std::string& wwid, std::string& path) {
    PathSet disks;
    if (list_disk_paths(disks, true, false) < 0) {
        return kErrNotFound;
    }
    for (const auto& candidate : disks) {
        HANDLE handle = open_path(candidate);
        if (handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::string found;
        if (scsi_get_dev_wwid(handle, found) == 0 && wwid_equals(found, wwid)) {
            STORAGE_DEVICE_NUMBER number{};
            DWORD returned = 0;
            if (DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                sizeof(number), &returned, nullptr)) {
                path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
            } else {
                spdlog::error("error: {}", GetLastError());
                path = candidate;
            }
            CloseHandle(handle);
            return 0;
        }
        CloseHandle(handle);
    }
    path = "N/A";
    return kErrNotFound;
}

int get_drive_id_by_devpath(const std::string& path, std::string& id, uint32_t& drive_type) {
    if (starts_with_ignoring_case(path, "\\\\?\\scsi#disk&ven_nvme")) {
        drive_type = zkapi::PDT_NVME_PCI;
        std::string nqn;
        const int rc = nvme_nqn(path, nqn);
        if (rc < 0) {
            return rc;
        }
        id = nqn;
        return 0;
    }
    if (starts_with_ignoring_case(path, "\\\\?\\scsi#disk&ven_zelko")) {
        return kErrInvalid;
    }
    drive_type = zkapi::PDT_SCSI;
    std::string wwid;
    std::string model;
    uint64_t size = 0;
    bool flag = false;
    const int rc = scsi_get_dev_info(path, wwid, model, size, flag);
    if (rc < 0) {
        return rc;
    }
    id = wwid;
    return 0;
}

std::set<std::string> get_system_disk_ids() {
    std::lock_guard lock(g_system_disk_mutex);
    if (!g_system_disk_ids.empty()) {
        return g_system_disk_ids;
    }
    char16_t windows[MAX_PATH] = {};
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0) {
        spdlog::error("Failed to get Windows directory");
        return g_system_disk_ids;
    }
    spdlog::debug("win path: {}\n", wide_to_multibyte(windows, CP_UTF8));
    char16_t volume_path[MAX_PATH] = {};
    if (!GetVolumePathNameW(windows, volume_path, MAX_PATH)) {
        spdlog::error("Failed to get windows volume path: {}", GetLastError());
        return g_system_disk_ids;
    }
    spdlog::debug("vol path: {}", wide_to_multibyte(volume_path, CP_UTF8));
    char16_t volume_name[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(volume_path, volume_name, MAX_PATH)) {
        spdlog::error("Failed to get windows volume name: {}", GetLastError());
        return g_system_disk_ids;
    }
    std::string name = wide_to_multibyte(volume_name, CP_UTF8);
    if (!name.empty()) {
        name.pop_back();  // the trailing backslash
    }
    spdlog::debug("vol name: {}", name);

    std::string nqn;
    if (nvme_nqn(name, nqn) == 0) {
        spdlog::debug("got nqn {}", nqn);
        g_system_disk_ids.insert(nqn);
    }
    std::string wwid;
    std::string model;
    uint64_t size = 0;
    bool flag = false;
    if (scsi_get_dev_info(name, wwid, model, size, flag) == 0) {
        spdlog::debug("got wwid {}", wwid);
        g_system_disk_ids.insert(wwid);
    }
    return g_system_disk_ids;
}

int get_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool own) {
    std::string path;
    if (const int rc = get_nvme_devpath_by_nqn(nqn, path, own); rc < 0) {
        spdlog::error("Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    return get_bdf_by_devpath(path, address);
}

int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool own) {
    std::string path;
    if (const int rc = get_nvme_devpath_by_nqn(nqn, path, own); rc < 0) {
        spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    return get_slot_bdf_by_devpath(path, address);
}

int get_numa_node_by_nqn(const std::string& nqn, int& node) {
    std::string path;
    if (get_nvme_devpath_by_nqn(nqn, path, false) < 0 &&
        get_nvme_devpath_by_nqn(nqn, path, true) < 0) {
        spdlog::error("Failed to get devpath of nqn {}", nqn);
        return kErrNotFound;
    }
    return get_numa_node_by_path(path, node);
}
