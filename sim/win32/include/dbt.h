#pragma once
// Device-change broadcast records of the simulated host (our own
// declarations). Their layouts are fixed byte for byte: a receiver reads
// fields at known offsets, so the static checks below pin every one.
#include <cstddef>

#include "win32/base.h"

using HDEVNOTIFY = PVOID;

// Event types (the wParam of WM_DEVICECHANGE, the event type of a service's
// device-event control).
inline constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr DWORD DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr DWORD DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_CUSTOMEVENT = 0x8006;

// Record kinds (dbch_devicetype).
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;

// A device interface that arrived or left; the path follows the class.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
using PDEV_BROADCAST_DEVICEINTERFACE_W = DEV_BROADCAST_DEVICEINTERFACE_W*;

// An event on an open device handle; a custom event carries its own GUID and
// the sender's bytes from dbch_data on.
struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};
using PDEV_BROADCAST_HANDLE = DEV_BROADCAST_HANDLE*;

static_assert(sizeof(DEV_BROADCAST_HDR) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 24);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 32);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 48);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);
