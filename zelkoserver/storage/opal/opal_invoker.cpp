#include "zelkoserver/storage/opal/opal_invoker.h"

#include <cstring>
#include <vector>

#include "zelkoserver/platform/service_request.h"

namespace {

// The direct pass-through control codes under which the ATA and SCSI forms
// travel; the kernel driver serves neither, so they answer its refusal.
constexpr uint32_t kAtaPassThroughDirect = 0x4D030;
constexpr uint32_t kScsiPassThroughDirect = 0x4D014;

// SecureCommandParams: instance id, protocol, reserved, ComID, transfer
// length, then the data and four reserved bytes.
std::vector<uint8_t> secure_request(uint32_t instance_id, uint8_t protocol, uint16_t com_id,
                                    const uint8_t* data, uint32_t length) {
    std::vector<uint8_t> request(uint64_t{length} + 16, 0);
    std::memcpy(request.data(), &instance_id, 4);
    request[4] = protocol;
    std::memcpy(request.data() + 6, &com_id, 2);
    std::memcpy(request.data() + 8, &length, 4);
    if (length != 0) {
        std::memcpy(request.data() + 12, data, length);
    }
    return request;
}

}  // namespace

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<ZelkoHandle> handle) : handle_(std::move(handle)) {
    Open();
}

bool COpalWinInvoker::handle_valid() const {
    if (!handle_) {
        return false;
    }
    HANDLE raw = handle_->get();
    return raw != nullptr && raw != INVALID_HANDLE_VALUE;
}

int COpalWinInvoker::Open() {
    if (borrowed_ && handle_valid()) {
        open_ = true;
    }
    return 0;
}

int COpalWinInvoker::Close() {
    // The handle is the caller's: nothing to close.
    return 0;
}

int COpalWinInvoker::send(uint32_t command, const void* payload, uint32_t payload_length,
                          void* output, uint32_t output_size) const {
    int32_t error = 0;
    if (send_service_request(handle_->get(), command, payload, payload_length, output,
                             output_size, &error)) {
        return 0;
    }
    return error != 0 ? error : -1;
}

int COpalWinInvoker::IfSendNvme(uint32_t instance_id, const uint8_t* data, uint32_t length,
                                uint8_t protocol, uint16_t com_id) {
    if (!open_) {
        return kOpalErrorDeviceNotConnected;
    }
    auto request = secure_request(instance_id, protocol, com_id, data, length);
    if (!handle_valid()) {
        return kOpalErrorDeviceNotConnected;
    }
    return send(IOCTL_SECURE_SEND, request.data(), static_cast<uint32_t>(request.size()), nullptr,
                0);
}

int COpalWinInvoker::IfRecvNvme(uint32_t instance_id, uint8_t* buffer, uint32_t length,
                                uint8_t protocol, uint16_t com_id) {
    if (!open_) {
        return kOpalErrorDeviceNotConnected;
    }
    // The transfer length stays 0: the kernel side answers as many bytes as
    // the request's output holds.
    auto request = secure_request(instance_id, protocol, com_id, nullptr, 0);
    if (!handle_valid()) {
        return kOpalErrorDeviceNotConnected;
    }
    return send(IOCTL_SECURE_RECV, request.data(), static_cast<uint32_t>(request.size()), buffer,
                length);
}

// The ATA and SCSI forms: nothing in the system calls them, and the kernel
// driver refuses their codes, so each sends its data under its code and
// answers the refusal.
int COpalWinInvoker::pass_through(uint32_t code, const uint8_t* data, uint32_t length,
                                  uint8_t* output, uint32_t output_size, uint8_t protocol,
                                  uint16_t com_id) const {
    if (!open_ || !handle_valid()) {
        return kOpalErrorDeviceNotConnected;
    }
    auto request = secure_request(0, protocol, com_id, data, data == nullptr ? 0 : length);
    return send(code, request.data(), static_cast<uint32_t>(request.size()), output,
                output_size);
}

int COpalWinInvoker::IfRecvAta(uint8_t* data, uint32_t length, uint8_t protocol,
                               uint16_t com_id) {
    return pass_through(kAtaPassThroughDirect, nullptr, 0, data, length, protocol, com_id);
}

int COpalWinInvoker::IfSendAta(const uint8_t* data, uint32_t length, uint8_t protocol,
                               uint16_t com_id) {
    return pass_through(kAtaPassThroughDirect, data, length, nullptr, 0, protocol, com_id);
}

int COpalWinInvoker::IfRecvScsi(uint8_t* data, uint32_t length, uint8_t protocol,
                                uint16_t com_id) {
    return pass_through(kScsiPassThroughDirect, nullptr, 0, data, length, protocol, com_id);
}

int COpalWinInvoker::IfSendScsi(const uint8_t* data, uint32_t length, uint8_t protocol,
                                uint16_t com_id) {
    return pass_through(kScsiPassThroughDirect, data, length, nullptr, 0, protocol, com_id);
}
