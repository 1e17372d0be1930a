#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/file_object.h"
#include "sim/win32/power_cut.h"
#include "win32/winbase_files.h"

namespace {

// Makes the folder's entries durable, so a rename survives a crash. Counted
// (and failed on purpose) as "MoveFileEx.WriteThrough", and as
// "MoveFileEx.WriteThrough:<name of the file moved>", so a test can see that
// a rename asked for it.
DWORD flush_folder(const std::filesystem::path& folder, std::string_view moved) {
    if (auto fault = sim::Faults::hit("MoveFileEx.WriteThrough")) {
        return static_cast<DWORD>(*fault);
    }
    if (auto fault = sim::win32::hit_host_file("MoveFileEx.WriteThrough", moved)) {
        return static_cast<DWORD>(*fault);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return sim::win32::win32_error_from_errno(errno);
    }
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return rc == 0 ? ERROR_SUCCESS : sim::win32::win32_error_from_errno(err);
}

}  // namespace

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    if (auto fault = sim::Faults::hit("MoveFileEx")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (existing == nullptr || new_name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (auto fault = sim::win32::hit_host_file("MoveFileEx", existing)) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto from = sim::host_path(existing);
    auto to = sim::host_path(new_name);
    if (!from || !to) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::access(from->c_str(), F_OK) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 && ::access(to->c_str(), F_OK) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    const auto power = sim::win32::power_cut::guard();
    sim::win32::power_cut::before_move(*from, *to);
    if (std::rename(from->c_str(), to->c_str()) != 0) {
        SetLastError(sim::win32::win32_error_from_errno(errno));
        return FALSE;
    }
    sim::win32::power_cut::moved(*from, *to);
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        if (DWORD err = flush_folder(to->parent_path(), existing)) {
            SetLastError(err);
            return FALSE;
        }
        sim::win32::power_cut::names_durable();
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR file_name) {
    if (auto fault = sim::Faults::hit("DeleteFile")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto host = file_name != nullptr ? sim::host_path(file_name) : std::nullopt;
    if (!host) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (auto fault = sim::win32::hit_host_file("DeleteFile", file_name)) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    const auto power = sim::win32::power_cut::guard();
    sim::win32::power_cut::before_delete(*host);
    if (::unlink(host->c_str()) != 0) {
        SetLastError(sim::win32::win32_error_from_errno(errno));
        return FALSE;
    }
    sim::win32::power_cut::deleted(*host);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
