/*
 * Shared helpers for simulated storage devices: they complete and journal I/O requests, inject
 * faults, and turn protocol queries and property sets into NVMe admin commands. The NVMe handlers
 * check the caller's record, run the command with retries, and write the answer into the same
 * request buffer. They return a status and a byte count without completing the request;
 * complete_storage_request does that and records the outcome. One mutex guards the journal, which
 * all devices share.
 */
#include "sim/host/storage_device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "sim/common/faults.h"
#include "winioctl.h"

namespace sim::host {
namespace {

std::mutex g_journal_mutex;
std::vector<StorageRequestRecord>& journal() {
    static std::vector<StorageRequestRecord> records;
    return records;
}

}  // namespace

std::vector<StorageRequestRecord> storage_journal() {
    std::lock_guard lock(g_journal_mutex);
    return journal();
}

void clear_storage_journal() {
    std::lock_guard lock(g_journal_mutex);
    journal().clear();
}

// The name serves both as the journal entry and as the key for fault injection. Unlisted codes
// become eight upper-case hex digits, so 0x1234 is "0x00001234".
std::string storage_request_name(DWORD code) {
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return "IOCTL_STORAGE_QUERY_PROPERTY";
        case IOCTL_STORAGE_SET_PROPERTY:
            return "IOCTL_STORAGE_SET_PROPERTY";
        case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
            return "IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES";
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
            return "IOCTL_STORAGE_GET_DEVICE_NUMBER";
        case IOCTL_DISK_GET_LENGTH_INFO:
            return "IOCTL_DISK_GET_LENGTH_INFO";
        case IOCTL_DISK_SET_DISK_ATTRIBUTES:
            return "IOCTL_DISK_SET_DISK_ATTRIBUTES";
        case IOCTL_DISK_GET_CACHE_INFORMATION:
            return "IOCTL_DISK_GET_CACHE_INFORMATION";
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return "IOCTL_DISK_SET_CACHE_INFORMATION";
        case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
            return "IOCTL_DISK_DELETE_DRIVE_LAYOUT";
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
            return "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS";
        case FSCTL_LOCK_VOLUME:
            return "FSCTL_LOCK_VOLUME";
        case FSCTL_UNLOCK_VOLUME:
            return "FSCTL_UNLOCK_VOLUME";
        case FSCTL_DISMOUNT_VOLUME:
            return "FSCTL_DISMOUNT_VOLUME";
        default:
            return fmt::format("0x{:08X}", code);
    }
}

void complete_storage_request(sim::win32::IoRequest& request, std::string_view device,
                              NTSTATUS status, size_t information) {
    {
        // The record is added before the request completes, so a thread woken by the completion
        // already finds it in the journal.
        std::lock_guard lock(g_journal_mutex);
        journal().push_back({std::string(device), storage_request_name(request.code()), status});
    }
    // NT_ERROR holds only for error severity, so a warning such as STATUS_BUFFER_OVERFLOW keeps
    // its byte count while an error reports 0.
    request.complete(status, NT_ERROR(status) ? 0 : information);
}

NvmeCompletion execute_nvme_command(NvmeController& controller, const NvmeCommand& command,
                                    std::span<uint8_t> data) {
    // The first attempt is not counted as a retry, so a command runs at most kNvmeCommandRetries +
    // 1 times. A removed controller or a do-not-retry answer ends the loop early. Each attempt
    // gets the same data buffer.
    NvmeCompletion done = controller.execute(command, data);
    for (int retry = 0;
         retry < kNvmeCommandRetries && !done.ok() && !done.removed && !done.do_not_retry();
         ++retry) {
        done = controller.execute(command, data);
    }
    return done;
}

NTSTATUS nvme_ntstatus(const NvmeCompletion& done) {
    // Removal is tested first, so it wins over whatever status code the completion carries.
    if (done.removed) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    switch (done.code()) {
        case NvmeStatus::Success:
            return STATUS_SUCCESS;
        case NvmeStatus::InvalidField:
        case NvmeStatus::InvalidNamespace:
        case NvmeStatus::InvalidLogPage:
        case NvmeStatus::InvalidOpcode:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

bool fail_storage_request(sim::win32::IoRequest& request, std::string_view device) {
    // A true result means that the request has already been completed and journalled with the
    // injected status; the caller must not complete it again. Without a fault the request is
    // untouched.
    auto fault = sim::Faults::hit(storage_request_name(request.code()));
    if (!fault) {
        return false;
    }
    complete_storage_request(request, device, static_cast<NTSTATUS>(*fault));
    return true;
}

// Copies the protocol record of type `Record` that lies `head` bytes into the
// request's buffer: STATUS_INVALID_PARAMETER when the input is too short to
// hold it, STATUS_NOT_SUPPORTED when it is not for NVMe.
template <typename Record>
NTSTATUS read_nvme_record(sim::win32::IoRequest& request, size_t head, Record& record) {
    if (request.input_length() < head + sizeof(Record)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copying avoids relying on the buffer's alignment, and gives the handlers a record that
    // survives while the answer overwrites the buffer.
    std::memcpy(&record, request.buffer() + head, sizeof(record));
    if (record.ProtocolType != ProtocolTypeNvme) {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS nvme_protocol_query(NvmeController& controller, sim::win32::IoRequest& request,
                             size_t* information) {
    // The query's parameters and the answer's protocol data both start behind two 32-bit fields,
    // so one offset serves for reading the record and for writing it back.
    constexpr size_t kHead = offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData);
    STORAGE_PROTOCOL_SPECIFIC_DATA data;
    if (NTSTATUS status = read_nvme_record(request, kHead, data); status != STATUS_SUCCESS) {
        return status;
    }
    uint8_t* buffer = request.buffer();
    // The data area must lie behind the record and inside both buffers.
    const uint64_t end =
        kHead + static_cast<uint64_t>(data.ProtocolDataOffset) + data.ProtocolDataLength;
    // With the 40-byte record directly followed by 4096 bytes of data, `end` is 8 + 40 + 4096 =
    // 4144. The sum is made in 64 bits so that large 32-bit fields cannot wrap past the checks.
    // The minimum offset keeps the data clear of the descriptor, which is written last.
    if (data.ProtocolDataOffset < sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) ||
        end > request.buffer_size() || end > request.output_length()) {
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t* area = buffer + kHead + data.ProtocolDataOffset;
    const size_t length = data.ProtocolDataLength;
    NvmeCommand command;
    command.queue = NvmeQueue::Admin;
    // The CNS value, log page id and feature id are 8-bit fields, so higher bits of the request
    // value are dropped before they can spill into other parts of cdw10.
    const auto value = static_cast<uint8_t>(data.ProtocolDataRequestValue);
    NvmeCompletion done;
    switch (data.DataType) {
        case NVMeDataTypeIdentify: {
            // Identify returns a whole page, so a smaller data area is refused before any command
            // is sent.
            if (length < kNvmeIdentifySize) {
                return STATUS_INVALID_PARAMETER;
            }
            command.opcode = kNvmeAdminIdentify;
            command.nsid = data.ProtocolDataRequestSubValue;
            command.cdw10 = value;
            // The answer reaches the caller's buffer only when the command succeeds.
            std::array<uint8_t, kNvmeIdentifySize> page{};
            done = execute_nvme_command(controller, command, page);
            if (done.ok()) {
                std::memcpy(area, page.data(), page.size());
            }
            break;
        }
        case NVMeDataTypeLogPage: {
            // The 0-based dword count that covers the data area.
            const uint64_t dwords = std::max<uint64_t>((length + 3) / 4, 1) - 1;
            command.opcode = kNvmeAdminGetLogPage;
            command.nsid = kNvmeAllNamespaces;
            // The count is split, with its low 16 bits in the upper half of cdw10 and the rest in
            // cdw11. Log page 2 with 512 bytes asks for 128 dwords, giving a count of 127 and
            // cdw10 0x007F0002. The lower bound of 1 keeps a zero length from wrapping when 1 is
            // subtracted.
            command.cdw10 = value | static_cast<uint32_t>(dwords & 0xFFFF) << 16;
            command.cdw11 = static_cast<uint32_t>(dwords >> 16);
            // The log goes straight into the request's data area, without the intermediate page
            // used for Identify.
            done = execute_nvme_command(controller, command, std::span<uint8_t>(area, length));
            break;
        }
        case NVMeDataTypeFeature:
            command.opcode = kNvmeAdminGetFeatures;
            command.cdw10 = value;
            command.cdw11 = data.ProtocolDataRequestSubValue;
            done = execute_nvme_command(controller, command, {});
            // A feature's value arrives in completion dword 0. An area under 4 bytes gets no copy
            // but is no error, because the value is also returned in FixedProtocolReturnData.
            if (done.ok() && length >= sizeof(done.dw0)) {
                std::memcpy(area, &done.dw0, sizeof(done.dw0));
            }
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    // On failure the descriptor is not written and `*information` stays as the caller set it.
    if (!done.ok()) {
        return nvme_ntstatus(done);
    }
    const uint32_t dw0 = done.dw0;
    data.FixedProtocolReturnData = dw0;
    STORAGE_PROTOCOL_DATA_DESCRIPTOR descriptor{};
    descriptor.Version = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
    descriptor.Size = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
    // The record goes back with the caller's own data offset and length, which still locate the
    // data area.
    descriptor.ProtocolSpecificData = data;
    std::memcpy(buffer, &descriptor, sizeof(descriptor));
    *information = static_cast<size_t>(end);
    return STATUS_SUCCESS;
}

// Sets an NVMe feature from a property-set request. Unlike the query it has no data area: the
// input is two values in the record, and the result is completion dword 0, returned inside the
// same record.
NTSTATUS nvme_protocol_set(NvmeController& controller, sim::win32::IoRequest& request,
                           size_t* information) {
    constexpr size_t kHead = offsetof(STORAGE_PROPERTY_SET, AdditionalParameters);
    STORAGE_PROTOCOL_SPECIFIC_DATA_EXT data;
    if (NTSTATUS status = read_nvme_record(request, kHead, data); status != STATUS_SUCCESS) {
        return status;
    }
    uint8_t* buffer = request.buffer();
    if (data.DataType != NVMeDataTypeFeature) {
        return STATUS_NOT_SUPPORTED;
    }
    NvmeCommand command;
    command.queue = NvmeQueue::Admin;
    command.opcode = kNvmeAdminSetFeatures;
    // Only the 8-bit feature id is passed on, so the Save bit (bit 31) of Set Features stays
    // clear.
    command.cdw10 = static_cast<uint8_t>(data.ProtocolDataValue);
    command.cdw11 = data.ProtocolDataSubValue;
    const NvmeCompletion done = execute_nvme_command(controller, command, {});
    if (!done.ok()) {
        return nvme_ntstatus(done);
    }
    const uint32_t dw0 = done.dw0;
    // The answer starts with a protocol data descriptor header.
    const uint32_t header[2] = {sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR),
                                sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR)};
    // These 8 bytes replace the property id and set type of the input, which are no longer needed.
    // The record behind them is then rewritten with the returned dword, its other fields
    // unchanged.
    std::memcpy(buffer, header, sizeof(header));
    data.FixedProtocolReturnData = dw0;
    std::memcpy(buffer + kHead, &data, sizeof(data));
    *information = request.buffer_size();
    return STATUS_SUCCESS;
}

}  // namespace sim::host
