#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/file_object.h"
#include "win32/winbase_files.h"

namespace {

// Makes the folder's entries durable, so a rename survives a crash. Counted
// (and failed on purpose) as "MoveFileEx.WriteThrough", so a test can see
// that a rename asked for it.
DWORD flush_folder(const std::filesystem::path& folder) {
    if (auto fault = sim::Faults::hit("MoveFileEx.WriteThrough")) {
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
    if (std::rename(from->c_str(), to->c_str()) != 0) {
        SetLastError(sim::win32::win32_error_from_errno(errno));
        return FALSE;
    }
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) {
        if (DWORD err = flush_folder(to->parent_path())) {
            SetLastError(err);
            return FALSE;
        }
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
    if (::unlink(host->c_str()) != 0) {
        SetLastError(sim::win32::win32_error_from_errno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
