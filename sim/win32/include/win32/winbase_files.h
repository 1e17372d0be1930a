#pragma once
// Renaming and deleting files, and local memory of security descriptors.
#include "win32/base.h"

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Renames `existing` to `new_name`. With MOVEFILE_WRITE_THROUGH it returns
// only when the rename is on the disk (the folder entries are flushed).
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);
BOOL DeleteFileA(LPCSTR file_name);

using HLOCAL = void*;
HLOCAL LocalFree(HLOCAL memory);
