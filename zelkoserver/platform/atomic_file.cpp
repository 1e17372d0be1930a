#include "zelkoserver/platform/atomic_file.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

namespace {

// Full access for the local system account (the service) and the
// administrators, nothing inherited from the folder, nobody else.
constexpr const char* kOwnerOnlyDescriptor = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

int minus_or_failure(DWORD error) {
    return -static_cast<int>(error == 0 ? ERROR_GEN_FAILURE : error);
}

int write_all(HANDLE file, const std::string& path, const std::string& bytes) {
    size_t done = 0;
    do {
        const DWORD part = static_cast<DWORD>(
            std::min<size_t>(bytes.size() - done, std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, part, &written, nullptr) || written != part) {
            const DWORD err =
                written != part && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
            spdlog::error("Failed to write file {}: {}", path, err);
            return minus_or_failure(err);
        }
        done += part;
    } while (done < bytes.size());
    if (!FlushFileBuffers(file)) {
        const DWORD err = GetLastError();
        spdlog::error("Failed to flush file {}: {}", path, err);
        return minus_or_failure(err);
    }
    return 0;
}

}  // namespace

std::string temporary_path_for(const std::string& path) {
    return path + ".tmp";
}

int write_file_atomic(const std::string& path, const std::string& bytes, bool owner_only) {
    const std::string temporary = temporary_path_for(path);

    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (owner_only &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(
            kOwnerOnlyDescriptor, SDDL_REVISION_1, &security.lpSecurityDescriptor, nullptr)) {
        const DWORD err = GetLastError();
        spdlog::error("Failed to build the security descriptor for {}: {}", path, err);
        return minus_or_failure(err);
    }

    // A temporary file left by an earlier crash is removed first: overwriting
    // it would keep its old permissions instead of the ones given here.
    DeleteFileA(temporary.c_str());
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, owner_only ? &security : nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD create_error = GetLastError();
    if (security.lpSecurityDescriptor != nullptr) {
        LocalFree(security.lpSecurityDescriptor);
    }
    if (file == INVALID_HANDLE_VALUE) {
        spdlog::error("Failed to create file {}: {}", temporary, create_error);
        return minus_or_failure(create_error);
    }
    int rc = write_all(file, temporary, bytes);
    CloseHandle(file);
    if (rc == 0 && !MoveFileExA(temporary.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        spdlog::error("Failed to replace file {}: {}", path, err);
        rc = minus_or_failure(err);
    }
    if (rc != 0) {
        DeleteFileA(temporary.c_str());
    }
    return rc;
}
