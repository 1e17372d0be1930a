// Folder listing and file attributes over the root mapping.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/handles.h"
#include "sim/win32/utf.h"
#include "win32/fileapi.h"

namespace sim::win32 {
namespace {

struct FoundEntry {
    std::string name;
    DWORD attributes;
    uint64_t size;
};

// An open listing: the entries as they were when it started.
class FileFind : public KernelObject {
  public:
    std::vector<FoundEntry> entries;
    size_t next = 0;
};

DWORD error_of(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

// Attributes of a host path; 0 and the error when it cannot be read.
DWORD attributes_of(const std::filesystem::path& host, uint64_t* size, DWORD* error) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
        *error = error_of(errno);
        return 0;
    }
    *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

DWORD fill(const FoundEntry& e, LPWIN32_FIND_DATAW data) {
    const std::u16string wide = utf16_of(e.name);
    if (wide.size() >= MAX_PATH) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = e.attributes;
    data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(e.size);
    std::copy(wide.begin(), wide.end(), data->cFileName);
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace sim::win32

using sim::win32::FileFind;
using sim::win32::FoundEntry;

HANDLE FindFirstFileW(LPCWSTR file_name, LPWIN32_FIND_DATAW find_data) {
    if (auto fault = sim::Faults::hit("FindFirstFile")) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_HANDLE_VALUE;
    }
    const std::string pattern = sim::win32::utf8_of(file_name);
    const size_t cut = pattern.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string() : pattern.substr(0, cut);
    const std::string last = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
    const auto host = sim::host_path(folder.empty() ? "." : folder);
    if (!host || find_data == nullptr || last.empty()) {
        SetLastError(host ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    uint64_t size = 0;
    if (sim::win32::attributes_of(*host, &size, &error) != FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                                                             : error);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FileFind>();
    if (last == "*" || last == "*.*") {
        find->entries.push_back({".", FILE_ATTRIBUTE_DIRECTORY, 0});
        find->entries.push_back({"..", FILE_ATTRIBUTE_DIRECTORY, 0});
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(*host, ec)) {
            names.push_back(e.path().filename().string());
        }
        if (ec) {
            SetLastError(sim::win32::error_of(ec.value()));
            return INVALID_HANDLE_VALUE;
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            DWORD entry_error = ERROR_SUCCESS;
            uint64_t entry_size = 0;
            const DWORD attributes =
                sim::win32::attributes_of(*host / name, &entry_size, &entry_error);
            // An entry that vanished between the two reads is not listed.
            if (attributes != 0) {
                find->entries.push_back({name, attributes, entry_size});
            }
        }
    } else {
        const DWORD attributes = sim::win32::attributes_of(*host / last, &size, &error);
        if (attributes == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        find->entries.push_back({last, attributes, size});
    }
    if (DWORD err = sim::win32::fill(find->entries[0], find_data)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return sim::win32::insert_handle(std::move(find));
}

BOOL FindNextFileW(HANDLE find_file, LPWIN32_FIND_DATAW find_data) {
    if (auto fault = sim::Faults::hit("FindNextFile")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto find = sim::win32::lookup_handle_as<FileFind>(find_file);
    if (!find || find_data == nullptr) {
        SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (DWORD err = sim::win32::fill(find->entries[find->next++], find_data)) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE find_file) {
    if (!sim::win32::lookup_handle_as<FileFind>(find_file)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(find_file);
}

DWORD GetFileAttributesW(LPCWSTR file_name) {
    if (auto fault = sim::Faults::hit("GetFileAttributes")) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_FILE_ATTRIBUTES;
    }
    const auto host = sim::host_path(sim::win32::utf8_of(file_name));
    if (!host) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD error = ERROR_SUCCESS;
    uint64_t size = 0;
    const DWORD attributes = sim::win32::attributes_of(*host, &size, &error);
    if (attributes == 0) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
}
