// Status words of the kernel side become the Win32 errors the platform
// documents for them. The words and errors are written as numbers, so a
// mistyped constant fails here as well.
#include <windows.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(NtStatusToDosError, WordsTheDriversAnswerMapAsDocumented) {
    struct Row {
        uint32_t word;
        DWORD error;
    } rows[] = {
        {0x00000000, 0},     // success
        {0x00000103, 997},   // pending: ERROR_IO_PENDING
        {0x80000005, 234},   // buffer overflow: ERROR_MORE_DATA
        {0x80000011, 170},   // device busy: ERROR_BUSY
        {0xC0000001, 31},    // unsuccessful: ERROR_GEN_FAILURE
        {0xC0000002, 1},     // not implemented: ERROR_INVALID_FUNCTION
        {0xC0000004, 24},    // info length mismatch: ERROR_BAD_LENGTH
        {0xC0000008, 6},     // invalid handle: ERROR_INVALID_HANDLE
        {0xC000000D, 87},    // invalid parameter: ERROR_INVALID_PARAMETER
        {0xC000000E, 2},     // no such device: ERROR_FILE_NOT_FOUND
        {0xC0000010, 1},     // invalid device request: ERROR_INVALID_FUNCTION
        {0xC0000016, 234},   // more processing required: ERROR_MORE_DATA
        {0xC0000017, 8},     // no memory: ERROR_NOT_ENOUGH_MEMORY
        {0xC0000019, 487},   // not mapped view: ERROR_INVALID_ADDRESS
        {0xC0000022, 5},     // access denied: ERROR_ACCESS_DENIED
        {0xC0000023, 122},   // buffer too small: ERROR_INSUFFICIENT_BUFFER
        {0xC0000024, 6},     // object type mismatch: ERROR_INVALID_HANDLE
        {0xC0000033, 123},   // object name invalid: ERROR_INVALID_NAME
        {0xC0000034, 2},     // object name not found: ERROR_FILE_NOT_FOUND
        {0xC0000035, 183},   // object name collision: ERROR_ALREADY_EXISTS
        {0xC0000061, 1314},  // privilege not held: ERROR_PRIVILEGE_NOT_HELD
        {0xC0000077, 1336},  // invalid ACL: ERROR_INVALID_ACL
        {0xC000007A, 127},   // procedure not found: ERROR_PROC_NOT_FOUND
        {0xC000009A, 1450},  // insufficient resources: ERROR_NO_SYSTEM_RESOURCES
        {0xC000009D, 1167},  // device not connected: ERROR_DEVICE_NOT_CONNECTED
        {0xC00000A3, 21},    // device not ready: ERROR_NOT_READY
        {0xC00000B5, 121},   // I/O timeout: ERROR_SEM_TIMEOUT
        {0xC00000BB, 50},    // not supported: ERROR_NOT_SUPPORTED
        {0xC00000E5, 1359},  // internal error: ERROR_INTERNAL_ERROR
        {0xC00000EF, 87},    // invalid parameter 1: ERROR_INVALID_PARAMETER
        {0xC0000120, 995},   // cancelled: ERROR_OPERATION_ABORTED
        {0xC0000141, 59},    // invalid address: ERROR_UNEXP_NET_ERR
        {0xC0000184, 22},    // invalid device state: ERROR_BAD_COMMAND
        {0xC0000185, 1117},  // I/O device error: ERROR_IO_DEVICE
        {0xC0000225, 1168},  // not found: ERROR_NOT_FOUND
        {0xC0000264, 288},   // resource not owned: ERROR_NOT_OWNER
        // Words without a documented error keep ERROR_MR_MID_NOT_FOUND.
        {0xC0000708, 317},  // resource in use
        {0xC1000002, 317},  // a customer word
        {0xC0FFEE00, 317},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.word);
        EXPECT_EQ(RtlNtStatusToDosError(ntstatus(row.word)), row.error);
    }
}

}  // namespace
