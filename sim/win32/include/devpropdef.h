#pragma once
// Keys and types of device properties.
#include "win32/base.h"

using DEVPROPTYPE = ULONG;
using DEVPROPID = ULONG;

struct DEVPROPKEY {
    GUID fmtid;
    DEVPROPID pid;
};
static_assert(sizeof(DEVPROPKEY) == 20);

inline constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x00000007;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT64 = 0x00000009;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0x0000000D;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BOOLEAN = 0x00000011;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BINARY = 0x00001003;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = 0x00002012;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
constexpr bool operator==(const DEVPROPKEY& a, const DEVPROPKEY& b) {
    return a.fmtid == b.fmtid && a.pid == b.pid;
}
