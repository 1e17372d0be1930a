#include "sim/win32/settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/process.h"
#include "sim/win32/wmi.h"
#include "shlobj.h"
#include "win32/sysinfoapi.h"
#include "sim/win32/utf.h"
#include "win32/stringapi.h"
#include "win32/synchapi.h"

namespace sim::win32 {
namespace {

constexpr uint32_t kDefaultBuild = 26100;
constexpr const char* kDefaultProgramFiles = "C:\\Program Files";
constexpr const char* kSystemFiles[] = {
    "c:\\windows\\system32\\kernel32.dll",
    "c:\\windows\\system32\\ntoskrnl.exe",
};

struct Settings {
    uint32_t build = kDefaultBuild;
    uint32_t revision = 0;
    std::string program_files = kDefaultProgramFiles;
    std::string windows = "C:\\Windows";
    std::map<std::string, VS_FIXEDFILEINFO> versions;
};

std::mutex g_settings_mutex;
Settings& settings() {
    static Settings s;
    return s;
}

std::string normalise(std::string_view path) {
    std::string out(path);
    for (auto& c : out) {
        c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

VS_FIXEDFILEINFO system_file_version(uint32_t build, uint32_t revision) {
    VS_FIXEDFILEINFO info{};
    info.dwSignature = VS_FFI_SIGNATURE;
    info.dwStrucVersion = 0x00010000;
    info.dwFileVersionMS = info.dwProductVersionMS = (10u << 16) | 0u;
    info.dwFileVersionLS = info.dwProductVersionLS = (build << 16) | (revision & 0xFFFF);
    info.dwFileOS = 0x00040004;
    info.dwFileType = 2;
    return info;
}

// The version resource block: a tag followed by the fixed file information.
struct VersionBlock {
    char tag[4];
    VS_FIXEDFILEINFO fixed;
};

std::optional<VS_FIXEDFILEINFO> version_of(std::string_view path) {
    std::lock_guard lock(g_settings_mutex);
    const std::string key = normalise(path);
    auto it = settings().versions.find(key);
    if (it != settings().versions.end()) {
        return it->second;
    }
    for (const char* f : kSystemFiles) {
        if (key == f) {
            return system_file_version(settings().build, settings().revision);
        }
    }
    return std::nullopt;
}

}  // namespace

void set_os_build(uint32_t build, uint32_t revision) {
    std::lock_guard lock(g_settings_mutex);
    settings().build = build;
    settings().revision = revision;
}

uint32_t os_build() {
    std::lock_guard lock(g_settings_mutex);
    return settings().build;
}

void set_program_files_folder(std::string_view windows_path) {
    std::lock_guard lock(g_settings_mutex);
    settings().program_files = std::string(windows_path);
}

std::string program_files_folder() {
    std::lock_guard lock(g_settings_mutex);
    return settings().program_files;
}

void set_windows_folder(std::string_view windows_path) {
    std::lock_guard lock(g_settings_mutex);
    settings().windows = std::string(windows_path);
}

std::string windows_folder() {
    std::lock_guard lock(g_settings_mutex);
    return settings().windows;
}

std::string system_folder() {
    return windows_folder() + "\\System32";
}

void set_file_version(std::string_view windows_path, const VS_FIXEDFILEINFO& info) {
    std::lock_guard lock(g_settings_mutex);
    settings().versions[normalise(windows_path)] = info;
}

void remove_file_version(std::string_view windows_path) {
    std::lock_guard lock(g_settings_mutex);
    settings().versions.erase(normalise(windows_path));
}

void reset_settings() {
    {
        std::lock_guard lock(g_settings_mutex);
        settings() = Settings{};
    }
    registry_reset();
    reset_wmi();
    reset_processes();
}

}  // namespace sim::win32

using namespace sim::win32;

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    if (auto fault = sim::Faults::hit("GetFileVersionInfoSizeW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    if (!version_of(utf8_of(file_name))) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD size, LPVOID data) {
    if (auto fault = sim::Faults::hit("GetFileVersionInfoW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto info = version_of(utf8_of(file_name));
    if (!info) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    if (data == nullptr || size < sizeof(VersionBlock)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    VersionBlock block{{'Z', 'V', 'E', 'R'}, *info};
    std::memcpy(data, &block, sizeof(block));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT size) {
    if (auto fault = sim::Faults::hit("VerQueryValueW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (block == nullptr || sub_block == nullptr || buffer == nullptr ||
        std::memcmp(block, "ZVER", 4) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (std::u16string_view(sub_block) != u"\\") {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    auto* vb = static_cast<VersionBlock*>(const_cast<void*>(block));
    *buffer = &vb->fixed;
    if (size != nullptr) {
        *size = sizeof(VS_FIXEDFILEINFO);
    }
    return TRUE;
}

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
    if (auto fault = sim::Faults::hit("SHGetSpecialFolderPathA")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    std::string folder;
    switch (csidl) {
        case CSIDL_PROGRAM_FILES:
            folder = program_files_folder();
            break;
        case CSIDL_WINDOWS:
            folder = windows_folder();
            break;
        case CSIDL_SYSTEM:
            folder = system_folder();
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    if (path == nullptr || folder.size() >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    sim::Faults::hit("Sleep");
    sim::Clock::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// Copies `folder` as wide text into the caller's buffer of `size` characters:
// the length without the zero, or the size needed with it when too small.
UINT copy_folder(const std::string& folder, LPWSTR buffer, UINT size) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0);
    if (n <= 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (buffer == nullptr || size < static_cast<UINT>(n)) {
        return static_cast<UINT>(n);
    }
    MultiByteToWideChar(CP_UTF8, 0, folder.c_str(), -1, buffer, n);
    return static_cast<UINT>(n - 1);
}

}  // namespace

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    if (auto fault = sim::Faults::hit("GetWindowsDirectoryW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    return copy_folder(sim::win32::windows_folder(), buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    if (auto fault = sim::Faults::hit("GetSystemDirectoryW")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    return copy_folder(sim::win32::system_folder(), buffer, size);
}
