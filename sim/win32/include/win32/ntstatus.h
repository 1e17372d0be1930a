#pragma once
// Status words of the kernel side and their Win32 form.
#include "win32/base.h"

using NTSTATUS = LONG;

constexpr NTSTATUS ntstatus(uint32_t word) {
    return static_cast<NTSTATUS>(word);
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntstatus(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntstatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntstatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = ntstatus(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = ntstatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntstatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntstatus(0xC000000E);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = ntstatus(0xC000000F);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntstatus(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = ntstatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = ntstatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntstatus(0xC0000023);
inline constexpr NTSTATUS STATUS_NOT_LOCKED = ntstatus(0xC000002A);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = ntstatus(0xC00000A2);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntstatus(0xC0000034);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntstatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = ntstatus(0xC000009D);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = ntstatus(0xC00000B5);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntstatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = ntstatus(0xC00000E5);
inline constexpr NTSTATUS STATUS_CANCELLED = ntstatus(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = ntstatus(0xC0000141);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = ntstatus(0xC0000184);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = ntstatus(0xC0000185);
inline constexpr NTSTATUS STATUS_NOT_FOUND = ntstatus(0xC0000225);

// Success and informational words (the two high bits clear or 01).
constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}
// Error words (the two high bits set).
constexpr bool NT_ERROR(NTSTATUS status) {
    return (static_cast<uint32_t>(status) >> 30) == 3;
}

// The one table from status words to Win32 errors; a word that is not in it
// becomes ERROR_MR_MID_NOT_FOUND.
DWORD RtlNtStatusToDosError(NTSTATUS status);
