#pragma once
// The device installer API: device information sets over the simulated device
// tree, device properties, device interfaces and the driver side (driver
// information lists and their details; DiInstallDevice is in newdev.h).
#include "devpropdef.h"
#include "win32/base.h"
#include "win32/sysinfoapi.h"

using HDEVINFO = void*;

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

inline constexpr DWORD SPDIT_NODRIVER = 0x00000000;
inline constexpr DWORD SPDIT_CLASSDRIVER = 0x00000001;
inline constexpr DWORD SPDIT_COMPATDRIVER = 0x00000002;

inline constexpr DWORD LINE_LEN = 256;
inline constexpr DWORD ANYSIZE_ARRAY = 1;

// The setup API's own error codes.
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;

inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

// A variable-length record: cbSize holds the size of the fixed part (8), the
// zero-terminated path runs on past the end of the declared array.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

using DWORDLONG = uint64_t;
using PBOOL = BOOL*;

// One driver of a driver information list. Reserved names the entry of the
// set's list.
struct SP_DRVINFO_DATA_V2_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    DWORDLONG DriverVersion;
};
using SP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W;
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W*;
static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568);
static_assert(offsetof(SP_DRVINFO_DATA_V2_W, Reserved) == 8);
static_assert(offsetof(SP_DRVINFO_DATA_V2_W, Description) == 16);
static_assert(offsetof(SP_DRVINFO_DATA_V2_W, DriverDate) == 1552);

// A variable-length record: cbSize holds the size of the fixed part (1584);
// HardwareID runs on past the declared array as a list of zero-terminated
// texts ended by an empty one (the hardware id, then the compatible ids).
struct SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    FILETIME InfDate;
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    ULONG_PTR Reserved;
    WCHAR SectionName[LINE_LEN];
    WCHAR InfFileName[MAX_PATH];
    WCHAR DrvDescription[LINE_LEN];
    WCHAR HardwareID[ANYSIZE_ARRAY];
};
using PSP_DRVINFO_DETAIL_DATA_W = SP_DRVINFO_DETAIL_DATA_W*;
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, Reserved) == 24);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, SectionName) == 32);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, InfFileName) == 544);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, DrvDescription) == 1064);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) == 1576);

// `class_guid` is an interface class with DIGCF_DEVICEINTERFACE, else a setup
// class; DIGCF_ALLCLASSES ignores it. Answers INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags);
// An empty set, to which devices are added by opening them.
HDEVINFO SetupDiCreateDeviceInfoListW(const GUID* class_guid, HWND parent);
inline HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent) {
    return SetupDiCreateDeviceInfoListW(class_guid, parent);
}
// Adds the device that owns the interface at `device_path` to the set and
// answers the interface in `device_interface_data` (may be null).
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO device_info_set, PCWSTR device_path, DWORD open_flags,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO device_info_set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO device_info_set, DWORD member_index,
                           PSP_DEVINFO_DATA device_info_data);
BOOL SetupDiGetDevicePropertyW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                               const DEVPROPKEY* property_key, DEVPROPTYPE* property_type,
                               PBYTE property_buffer, DWORD property_buffer_size,
                               PDWORD required_size, DWORD flags);
// With `device_info_data` only that device's interfaces count, else those of
// every device of the set, in the set's order.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 const GUID* interface_class_guid, DWORD member_index,
                                 PSP_DEVICE_INTERFACE_DATA device_interface_data);
// Size query: with no record (and size 0) it fails with
// ERROR_INSUFFICIENT_BUFFER and stores the size the record needs; the
// device's element (`device_info_data`) is filled in all the same.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO device_info_set,
                                      PSP_DEVICE_INTERFACE_DATA device_interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                      PDWORD required_size, PSP_DEVINFO_DATA device_info_data);

// Adds the device with this instance id to the set.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO device_info_set, PCWSTR instance_id, HWND parent,
                            DWORD open_flags, PSP_DEVINFO_DATA device_info_data);
// Forgets the interface record; its device stays in the set.
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO device_info_set,
                                      PSP_DEVICE_INTERFACE_DATA device_interface_data);

// Driver lists are kept per device of the set. Only SPDIT_COMPATDRIVER lists
// hold anything here.
BOOL SetupDiBuildDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                DWORD driver_type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                            DWORD driver_type, DWORD member_index,
                            PSP_DRVINFO_DATA_W driver_info_data);
// Size query: with no record (and size 0) it fails with
// ERROR_INSUFFICIENT_BUFFER and stores the size the record needs.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                 PSP_DRVINFO_DATA_W driver_info_data,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD detail_size,
                                 PDWORD required_size);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO device_info_set, PSP_DEVINFO_DATA device_info_data,
                                  DWORD driver_type);
