#include "zelkoserver/platform/system_settings.h"

#include <windows.h>
#include <winver.h>

#include <vector>

#include <spdlog/spdlog.h>

namespace {

constexpr const char* kGraphicsDriversKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr DWORD kHardwareScheduling = 2;
// Build 26100 in the upper half of the product version's low word.
constexpr DWORD kBuild26100 = 0x65F40000;

}  // namespace

void enable_hw_gpu_scheduling(bool& written) {
    written = false;
    DWORD value = 0;
    DWORD size = sizeof(value);
    LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, kGraphicsDriversKey, "HwSchMode",
                              RRF_RT_REG_DWORD | RRF_NOEXPAND, nullptr, &value, &size);
    if (rc != ERROR_SUCCESS) {
        spdlog::debug("Failed to read reg HwSchMode. rc={}", rc);
        value = 0;
    }
    if (value == kHardwareScheduling) {
        return;
    }

    HKEY key = nullptr;
    rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGraphicsDriversKey, 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        spdlog::error("Failed to open reg HwSchMode. rc={}", rc);
        return;
    }
    const DWORD wanted = kHardwareScheduling;
    rc = RegSetValueExA(key, "HwSchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted),
                        sizeof(wanted));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        spdlog::error("Failed to set reg HwSchMode. rc={}", rc);
        return;
    }
    written = true;
}

bool os_build_at_least_26100() {
    const WCHAR* path = u"C:\\Windows\\System32\\kernel32.dll";
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    std::vector<BYTE> block(size);
    if (size == 0 || !GetFileVersionInfoW(path, handle, size, block.data())) {
        spdlog::warn("Failed to get version info of kernel32.dll: {}", GetLastError());
        return false;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) ||
        info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
        spdlog::debug("Failed to get version value: {}", GetLastError());
        return false;
    }
    return static_cast<uint32_t>(info->dwProductVersionLS) >= kBuild26100;
}
