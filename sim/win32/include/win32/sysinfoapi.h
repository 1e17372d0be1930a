#pragma once
// System time and the high-resolution performance counter; the Windows and
// system folders.
#include "win32/base.h"

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

void GetSystemTimeAsFileTime(LPFILETIME time);

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

// Copy the folder into `buffer` (`size` characters); answer its length without
// the zero, or the size needed with it when the buffer is too small, or 0 on
// failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
