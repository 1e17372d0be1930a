#include "zelkoserver/platform/service_request.h"

#include <cstring>
#include <vector>

#include <ntddscsi.h>
#include <spdlog/spdlog.h>

BOOL send_service_request(HANDLE handle, uint32_t command, const void* payload,
                          uint32_t payload_length, void* output, uint32_t output_size,
                          int32_t* error) {
    // The whole buffer's length must fit the request's 32-bit input length.
    // Counted in 64 bits, so the sum itself cannot wrap to a short buffer; a
    // refused request takes no step at all, not even its event.
    const uint64_t total = uint64_t{payload_length} + 16;
    if (total > UINT32_MAX) {
        *error = ERROR_INVALID_PARAMETER;
        spdlog::error("Payload of {} bytes does not fit one request", payload_length);
        return FALSE;
    }

    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        // Without an event the completion cannot be waited for.
        *error = static_cast<int32_t>(GetLastError());
        spdlog::error("CreateEvent() err={}", *error);
        return FALSE;
    }

    std::vector<uint8_t> buffer(total, 0);
    const ServiceRequestHeader header{static_cast<uint32_t>(total), command, payload_length};
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (payload_length > 0) {
        std::memcpy(buffer.data() + sizeof(header), payload, payload_length);
    }

    DWORD transferred = 0;
    BOOL result =
        DeviceIoControl(handle, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, buffer.data(),
                        static_cast<DWORD>(total), output, output_size, &transferred, &overlapped);
    if (!result && GetLastError() == ERROR_IO_PENDING) {
        result = GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
        if (!result) {
            *error = static_cast<int32_t>(GetLastError());
        }
    } else {
        *error = static_cast<int32_t>(GetLastError());
        spdlog::debug("DeviceIoControl() err={}", *error);
    }
    CloseHandle(overlapped.hEvent);
    return result;
}
