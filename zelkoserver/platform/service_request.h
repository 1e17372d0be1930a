#pragma once
// The one transport to virtport: a buffered IOCTL_MINIPORT_PROCESS_SERVICE_IRP
// request on the kernel interface that carries a 12-byte header, the inner
// command's payload and four zero bytes, with the caller's own output buffer.
#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "zelkoserver/platform/service_commands.h"

#pragma pack(push, 1)
struct ServiceRequestHeader {
    uint32_t total_length;    // payload length + 16
    uint32_t command;         // inner command code
    uint32_t payload_length;  // payload length n
};
#pragma pack(pop)
static_assert(sizeof(ServiceRequestHeader) == 12);
static_assert(offsetof(ServiceRequestHeader, command) == 4);
static_assert(offsetof(ServiceRequestHeader, payload_length) == 8);

// Sends one command and waits for its completion. Answers the Win32 boolean of
// the request; on failure `error` holds the Win32 error. Keeps no state: any
// thread may send on the shared handle at any time.
BOOL send_service_request(HANDLE handle, uint32_t command, const void* payload,
                          uint32_t payload_length, void* output, uint32_t output_size,
                          int32_t* error);
