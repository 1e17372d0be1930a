#pragma once
// Setup classes of the devices the machine models put in the device tree.
#include <windows.h>

namespace sim::host {

// Storage adapters (host bus adapters and the virtual port's adapter).
inline constexpr GUID kScsiAdapterClass = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Disks.
inline constexpr GUID kDiskDriveClass = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

}  // namespace sim::host
