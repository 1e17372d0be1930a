#include "zelkoserver/platform/library_path.h"

#include <windows.h>
#include <hostfile.h>

#include <spdlog/spdlog.h>

std::string library_file_path(const std::string& path) {
    std::string out(MAX_PATH, '\0');
    DWORD length = GetHostFilePathA(path.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (length >= out.size()) {
        out.resize(length);
        length = GetHostFilePathA(path.c_str(), out.data(), static_cast<DWORD>(out.size()));
    }
    if (length == 0 || length >= out.size()) {
        spdlog::error("Failed to resolve file path {}: {}", path, GetLastError());
        return {};
    }
    out.resize(length);
    return out;
}
