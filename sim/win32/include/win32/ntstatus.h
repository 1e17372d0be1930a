#pragma once
// Status words of the kernel side and their Win32 form.
#include "win32/base.h"
// NTSTATUS, NT_SUCCESS and the words the kernel side knows too.
#include "sim_shared/status_words.h"

// Words only the user-mode side uses.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntstatus(0x80000005);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = ntstatus(0xC000000F);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntstatus(0xC0000016);
inline constexpr NTSTATUS STATUS_NOT_MAPPED_VIEW = ntstatus(0xC0000019);
inline constexpr NTSTATUS STATUS_NOT_LOCKED = ntstatus(0xC000002A);
inline constexpr NTSTATUS STATUS_INVALID_ACL = ntstatus(0xC0000077);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = ntstatus(0xC00000A2);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = ntstatus(0xC000009D);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = ntstatus(0xC00000B5);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = ntstatus(0xC00000E5);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = ntstatus(0xC0000141);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = ntstatus(0xC0000185);
inline constexpr NTSTATUS STATUS_RESOURCE_NOT_OWNED = ntstatus(0xC0000264);

// Error words (the two high bits set).
constexpr bool NT_ERROR(NTSTATUS status) {
    return (static_cast<uint32_t>(status) >> 30) == 3;
}

// The one table from status words to Win32 errors; a word that is not in it
// becomes ERROR_MR_MID_NOT_FOUND.
DWORD RtlNtStatusToDosError(NTSTATUS status);
