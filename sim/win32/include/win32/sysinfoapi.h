#pragma once
// The Windows and system folders, and NUMA placement.
#include "win32/base.h"

// Copy the folder into `buffer` (`size` characters); answer its length without
// the zero, or the size needed with it when the buffer is too small, or 0 on
// failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

using PUSHORT = USHORT*;

// The NUMA node of the device behind an open handle; fails for handles of
// files and of devices without a placement.
BOOL GetNumaNodeNumberFromHandle(HANDLE file, PUSHORT node_number);
