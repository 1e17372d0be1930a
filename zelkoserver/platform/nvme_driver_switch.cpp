#include "zelkoserver/platform/nvme_driver_switch.h"

#include <windows.h>

#include <devpkey.h>
#include <newdev.h>
#include <setupapi.h>

#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/text.h"

namespace {

constexpr char16_t kSystemInfRelative[] = u"\\INF\\stornvme.inf";

std::string narrow(std::u16string_view text) {
    const std::u16string copy(text);
    return wide_to_multibyte(copy.c_str(), CP_UTF8);
}

// The system driver's INF file: "<Windows folder>\INF\stornvme.inf". Empty
// when the Windows folder cannot be read.
std::u16string system_nvme_inf() {
    char16_t folder[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        spdlog::error("Failed to get Windows directory");
        return {};
    }
    return std::u16string(folder, n) + kSystemInfRelative;
}

// The chosen driver of the compatible list, installed. 0 or negative.
int install_matching_driver(HDEVINFO set, SP_DEVINFO_DATA& device, bool bind) {
    std::u16string system_inf;
    if (!bind) {
        system_inf = system_nvme_inf();
        if (system_inf.empty()) {
            return kErrInvalid;
        }
    }
    const std::u16string zelko_description =
        multibyte_to_wide(kZelkoNvmeDriverDescription, CP_UTF8);
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof(driver);
    for (DWORD index = 0; SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, index, &driver);
         ++index) {
        DWORD needed = 0;
        SetupDiGetDriverInfoDetailW(set, &device, &driver, nullptr, 0, &needed);
        std::vector<uint8_t> storage(std::max<size_t>(needed, sizeof(SP_DRVINFO_DETAIL_DATA_W)), 0);
        auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
        if (!SetupDiGetDriverInfoDetailW(set, &device, &driver, detail,
                                         static_cast<DWORD>(storage.size()), nullptr)) {
            spdlog::error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
            return kErrInvalid;
        }
        const std::u16string inf =
            bounded_text(detail->InfFileName, std::size(detail->InfFileName));
        const std::u16string description =
            bounded_text(driver.Description, std::size(driver.Description));
        spdlog::debug("Compat Driver: {}", narrow(description));
        const bool chosen = bind ? equals_ignoring_ascii_case(description, zelko_description)
                                 : equals_ignoring_ascii_case(inf, system_inf);
        if (!chosen) {
            continue;
        }
        spdlog::debug("Set driver to {}", narrow(description));
        BOOL need_reboot = FALSE;
        if (!DiInstallDevice(nullptr, set, &device, &driver, 0, &need_reboot)) {
            spdlog::error("DiInstallDevice failed: {}", GetLastError());
            return kErrInvalid;
        }
        if (need_reboot) {
            spdlog::info("Please reboot to finish!!!\n");
        }
        return 0;
    }
    // Nothing was installed: the controller kept its driver, which the
    // caller must not take for a move.
    spdlog::error("No compatible driver to {}", bind ? "bind to zelko" : "unbind from zelko");
    return kErrNotFound;
}

// Steps of a switch inside a device set of its own.
int switch_in_set(HDEVINFO set, const std::u16string& path, bool bind) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &interface_data)) {
        spdlog::error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
        return kErrNotFound;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    const BOOL found =
        SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, nullptr, &device);
    const DWORD detail_error = GetLastError();
    // The device element stays in the set; the interface record is not needed.
    SetupDiDeleteDeviceInterfaceData(set, &interface_data);
    if (!found && detail_error != ERROR_INSUFFICIENT_BUFFER) {
        spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", detail_error);
        return kErrInvalid;
    }

    char16_t description[4096] = {};  // 8192 bytes
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_DriverDesc, &type,
                                   reinterpret_cast<PBYTE>(description), sizeof(description),
                                   nullptr, 0) ||
        type != DEVPROP_TYPE_STRING) {
        spdlog::error("SetupDiGetDeviceProperty failed: {}", GetLastError());
        return kErrInvalid;
    }
    const std::u16string current = bounded_text(description, std::size(description));
    const bool bound = equals_ignoring_ascii_case(
        current, multibyte_to_wide(kZelkoNvmeDriverDescription, CP_UTF8));
    spdlog::debug("Current driver '{}'; zelko_binded={}, {}", narrow(current), bound,
                  bind ? "bind to zelko" : "unbind from zelko");
    if (bind == bound) {
        spdlog::debug("Driver already binded");
        return 0;
    }
    if (!SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER)) {
        spdlog::error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
        return kErrInvalid;
    }
    const int rc = install_matching_driver(set, device, bind);
    SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER);
    return rc;
}

}  // namespace

int switch_nvme_driver(std::u16string path, bool bind) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        spdlog::error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
        return kErrNotFound;
    }
    const int rc = switch_in_set(set, path, bind);
    spdlog::debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
    SetupDiDestroyDeviceInfoList(set);
    return rc;
}
