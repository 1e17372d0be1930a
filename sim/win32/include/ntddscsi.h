#pragma once
// I/O control codes of storage adapters (the port driver's interface).
#include "winioctl.h"

inline constexpr DWORD IOCTL_SCSI_BASE = FILE_DEVICE_CONTROLLER;

// Hands a buffered request to the miniport's own service-request handler.
inline constexpr DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP =
    CTL_CODE(IOCTL_SCSI_BASE, 0x040E, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_MINIPORT_PROCESS_SERVICE_IRP == 0x4D038);
