#pragma once
// The simulated host's own entry point for libraries that open files by
// themselves (the embedded database engine): it names the file that a Windows
// file path stands for, in the form such a library opens. On the real
// platform the answer is the path itself.
#include "win32/base.h"

// Writes the path of `file_name` (zero-terminated) into `buffer` and answers
// its length without the terminator. When `size` is too small it writes
// nothing and answers the size needed, terminator included. On failure it
// answers 0 and sets the last error (ERROR_INVALID_NAME for a device path or a
// path that leaves the install root).
DWORD GetHostFilePathA(LPCSTR file_name, LPSTR buffer, DWORD size);
