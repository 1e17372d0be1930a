#pragma once
// Device property keys read by the system's code.
#include "devpropdef.h"

inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
