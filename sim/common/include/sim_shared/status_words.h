#pragma once
// Status words that the simulated kernel and the simulated user-mode layer
// both know, defined once so that both sides agree on every value. Each side
// adds the words only it uses.
#include "sim_shared/base_types.h"

using NTSTATUS = LONG;

constexpr NTSTATUS ntstatus(uint32_t word) {
    return static_cast<NTSTATUS>(word);
}

// Success and informational words (the two high bits clear or 01).
constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = ntstatus(0x80000011);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntstatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntstatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = ntstatus(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = ntstatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntstatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntstatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntstatus(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = ntstatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = ntstatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntstatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = ntstatus(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntstatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntstatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntstatus(0xC0000035);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = ntstatus(0xC0000061);
inline constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND = ntstatus(0xC000007A);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntstatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = ntstatus(0xC00000A3);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntstatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = ntstatus(0xC00000EF);
inline constexpr NTSTATUS STATUS_CANCELLED = ntstatus(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = ntstatus(0xC0000184);
inline constexpr NTSTATUS STATUS_NOT_FOUND = ntstatus(0xC0000225);
