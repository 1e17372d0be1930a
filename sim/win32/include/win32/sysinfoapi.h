#pragma once
// The Windows and system folders.
#include "win32/base.h"

// Copy the folder into `buffer` (`size` characters); answer its length without
// the zero, or the size needed with it when the buffer is too small, or 0 on
// failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
