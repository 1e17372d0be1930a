#pragma once
// Installing a driver on a device.
#include "setupapi.h"

// Binds the device to the driver of its driver list (a record that
// SetupDiEnumDriverInfoW filled). `need_reboot`, when given, tells whether a
// reboot is needed to finish.
BOOL DiInstallDevice(HWND parent, HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                     PSP_DRVINFO_DATA_W driver_info_data, DWORD flags, PBOOL need_reboot);
