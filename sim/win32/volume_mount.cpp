// Mount points of the machine's volumes: a drive letter's root names the
// volume that has that letter.
#include <cctype>
#include <string>

#include "sim/common/faults.h"
#include "sim/win32/utf.h"
#include "sim/win32/volume_list.h"
#include "win32/fileapi.h"
#include "win32/stringapi.h"

namespace {

// Copies `text` with its zero into a buffer of `length` characters.
BOOL copy_out(const std::string& text, LPWSTR buffer, DWORD length) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (buffer == nullptr || n <= 0 || length < static_cast<DWORD>(n)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer, n);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool drive_root(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
           path[1] == ':' && (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

}  // namespace

BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path, DWORD buffer_length) {
    if (auto fault = sim::Faults::hit("GetVolumePathNameW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (file_name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = sim::win32::utf8_of(file_name);
    if (!drive_root(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::string root = path.substr(0, 2) + "\\";
    root[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    return copy_out(root, volume_path, buffer_length);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name,
                                       DWORD buffer_length) {
    if (auto fault = sim::Faults::hit("GetVolumeNameForVolumeMountPointW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (mount_point == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string point = sim::win32::utf8_of(mount_point);
    // A mount point names a folder: "X:\" with its trailing backslash.
    if (point.size() != 3 || !drive_root(point) || point[2] != '\\') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(point[0])));
    for (const auto& entry : sim::win32::volume_entries()) {
        if (std::toupper(static_cast<unsigned char>(entry.drive_letter)) == letter) {
            return copy_out(entry.name, volume_name, buffer_length);
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}
