#include "zelkoserver/platform/kernel_interface.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include <devpkey.h>
#include <ntddstor.h>
#include <setupapi.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/platform/text.h"

namespace {

constexpr char16_t kAdapterDescription[] = u"Zelko Virtual NVMe Controller";

// The device path of the first present adapter that describes itself as
// virtport and whose storage-port interface is active; empty when none.
std::u16string find_kernel_interface_path() {
    std::u16string found;
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE) {
        return found;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        char16_t description[260] = {};  // 520 bytes
        DEVPROPTYPE type = 0;
        if (!SetupDiGetDevicePropertyW(devices, &device, &DEVPKEY_Device_DeviceDesc, &type,
                                       reinterpret_cast<PBYTE>(description), sizeof(description),
                                       nullptr, 0) ||
            !equals_ignoring_ascii_case(bounded_text(description, std::size(description)),
                                        kAdapterDescription)) {
            continue;
        }
        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof(interface_data);
        if (!SetupDiEnumDeviceInterfaces(devices, &device, &GUID_DEVINTERFACE_STORAGEPORT, 0,
                                         &interface_data)) {
            spdlog::error("SetupDiEnumDeviceInterfaces failed");
            continue;
        }
        if ((interface_data.Flags & SPINT_ACTIVE) == 0) {
            spdlog::debug("Skip inactive interface");
            continue;
        }
        alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) uint8_t storage[1024] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(devices, &interface_data, detail, sizeof(storage),
                                             nullptr, nullptr) != TRUE) {
            spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
            continue;
        }
        // The path area is the 1020 bytes behind the size field.
        found = bounded_text(reinterpret_cast<const char16_t*>(storage + sizeof(DWORD)),
                             (sizeof(storage) - sizeof(DWORD)) / sizeof(char16_t));
        spdlog::debug("found path: {}", wide_to_multibyte(found.c_str(), CP_UTF8));
        break;
    }
    SetupDiDestroyDeviceInfoList(devices);
    return found;
}

}  // namespace

std::shared_ptr<ZelkoHandle> open_kernel_interface() {
    const std::u16string path = find_kernel_interface_path();
    if (path.empty()) {
        spdlog::error("No zelko kernel devif found....");
        return nullptr;
    }
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        spdlog::error("Failed to CreateFile: {}", GetLastError());
        return nullptr;
    }
    return make_shared_handle(new ZelkoWinHandle(handle));
}

std::shared_ptr<ZelkoHandle> open_device_handle(const std::string& path) {
    HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        spdlog::error("Failed to CreateFile() {}: {}", path, GetLastError());
        return nullptr;
    }
    return make_shared_handle(new ZelkoWinHandle(handle));
}
