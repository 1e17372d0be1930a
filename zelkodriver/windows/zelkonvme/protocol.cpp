// The storage stack's control requests of a member drive: "PROTOCOL"
// requests (the NVMe identify, health-log and feature queries the service
// issues on the drive's path) and "FIRMWARE" requests, which only imitate a
// firmware interface: the drive's firmware is never read or written.
//
// Both carry offsets chosen by their sender (ProtocolDataOffset,
// DataBufferOffset); whatever they place must lie inside the request's
// buffer, or the request is refused as too short.
#include <cstdio>
#include <cstring>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

constexpr ULONG kProtocolTypeNvme = 3;
constexpr ULONG kDataTypeIdentify = 1;
constexpr ULONG kDataTypeLogPage = 2;
constexpr ULONG kDataTypeFeature = 3;
constexpr ULONG kLogHealth = 2;
constexpr ULONG kHealthLogBytes = 512;
constexpr UCHAR kOpGetLogPage = 0x02;
constexpr UCHAR kOpGetFeatures = 0x0A;
constexpr ULONG kAllNamespaces = 0xFFFFFFFF;
// Header, property id and query type, then the protocol record.
constexpr ULONG kProtocolRecord = kControlHeaderLength + 8;
// These minimums are floors for the whole buffer and do not replace the check on the sender's
// offset: a buffer of 4172 bytes with a large ProtocolDataOffset still has no room for the page.
constexpr ULONG kMinimumIdentify = 4172;
constexpr ULONG kMinimumLogPage = 560;
constexpr ULONG kMinimumFeature = 80;
// Protocol record offsets.
constexpr ULONG kProtocolType = 0;
constexpr ULONG kDataType = 4;
constexpr ULONG kRequestValue = 8;
constexpr ULONG kRequestSubValue = 12;
constexpr ULONG kDataOffset = 16;
// The last record field in use. The length gate in ProtocolQuery is sized by it, so a field added
// behind it needs a larger gate.
constexpr ULONG kFixedReturnData = 24;

// Return codes of the protocol and firmware answers.
constexpr ULONG kProtocolSuccess = 0;
constexpr ULONG kProtocolFailed = 1;
constexpr ULONG kProtocolLength = 4;
constexpr ULONG kProtocolUnsupported = 8;
constexpr ULONG kProtocolBadNamespace = 19;
constexpr ULONG kFirmwareSuccess = 0;
constexpr ULONG kFirmwareInvalid = 2;
constexpr ULONG kFirmwareBadImage = 3;
constexpr ULONG kFirmwareSize = 5;

// The firmware request block behind the header, and the info answer.
constexpr ULONG kFirmwareBlock = 24;
constexpr ULONG kFirmwareFunction = 8;
constexpr ULONG kFirmwareBufferOffset = 16;
constexpr ULONG kFirmwareBufferLength = 20;
constexpr ULONG kFirmwareInfoLength = 48;
constexpr ULONG kFirmwareActivateLength = 12;

// Copies bytes instead of storing through a cast pointer, because the sender's offsets can put the
// target at any alignment.
template <typename T>
void Write(PUCHAR at, T value) {
    RtlCopyMemory(at, &value, sizeof value);
}

PSRB_IO_CONTROL Header(SrbExt* request) {
    return static_cast<PSRB_IO_CONTROL>(request->data_buffer);
}
PUCHAR Record(SrbExt* request) {
    return static_cast<PUCHAR>(request->data_buffer) + kProtocolRecord;
}
// The first byte of the protocol data, counted from the buffer's start.
ULONG64 DataStart(SrbExt* request) {
    return static_cast<ULONG64>(kProtocolRecord) + Read<ULONG>(Record(request) + kDataOffset);
}

// Sets both levels of the result in one step: the code in the request's header, which the sender
// reads, and the SRB status, handed back so that callers can return it directly.
UCHAR Answer(SrbExt* request, ULONG return_code, UCHAR status) {
    Header(request)->ReturnCode = return_code;
    return status;
}

// Callback of HealthLog, run once the command has ended; it moves the log from the request's own
// page into the sender's buffer.
void LogPageDone(SrbExt* request) {
    if (request->status != kSrbSuccess) {
        Header(request)->ReturnCode = kProtocolFailed;
        return;
    }
    // The subtraction is unsigned and relies on HealthLog having refused a start at or past the
    // end. The copy is cut to the room left: with 600 bytes and a start of 100, 500 bytes are
    // copied. With more room than the 512-byte log, the zeroed rest of the page follows it, up to
    // kPageSize.
    const ULONG64 room = request->data_length - DataStart(request);
    const ULONG copied = static_cast<ULONG>(room < kPageSize ? room : kPageSize);
    RtlCopyMemory(static_cast<PUCHAR>(request->data_buffer) + DataStart(request),
                  request->owned_buffer, copied);
    Header(request)->ReturnCode = kProtocolSuccess;
}

// Callback of Feature. The value arrives in the completion's dw0, so it goes into the record's
// fixed field and neither a data buffer nor ProtocolDataOffset is involved.
void FeatureDone(SrbExt* request) {
    if (request->status != kSrbSuccess) {
        Header(request)->ReturnCode = kProtocolFailed;
        return;
    }
    Write<ULONG>(Record(request) + kFixedReturnData, request->completion.dw0);
    Header(request)->ReturnCode = kProtocolSuccess;
}

// Answers from the identify pages kept in the adapter, so no command is sent and the result is
// final on return. The length is checked before the request value, so a short buffer is reported
// as such even if the value is unsupported too.
UCHAR Identify(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    PUCHAR record = Record(request);
    if (request->data_length < kMinimumIdentify ||
        DataStart(request) + kIdentifySize > request->data_length) {
        return Answer(request, kProtocolLength, kSrbBadSrbBlockLength);
    }
    PUCHAR data = static_cast<PUCHAR>(request->data_buffer) + DataStart(request);
    const ULONG value = Read<ULONG>(record + kRequestValue);
    if (value == 1) {
        RtlCopyMemory(data, adapter->identify_controller, kIdentifySize);
        return Answer(request, kProtocolSuccess, kSrbSuccess);
    }
    if (value == 0) {
        const ULONG n = Read<ULONG>(record + kRequestSubValue);
        // Namespace numbers start at 1 while the array starts at 0. With two namespaces, 1 and 2
        // map to entries 0 and 1; 0, 3 and the all-namespaces value 0xFFFFFFFF are refused before
        // n - 1 is used as an index.
        if (n < 1 || n > adapter->namespace_count) {
            return Answer(request, kProtocolBadNamespace, kSrbInvalidParameter);
        }
        RtlCopyMemory(data, adapter->identify_namespace[n - 1], kIdentifySize);
        return Answer(request, kProtocolSuccess, kSrbSuccess);
    }
    return Answer(request, kProtocolUnsupported, kSrbInvalidRequest);
}

// Checks the request, then sends an asynchronous Get Log Page. A return of 0 means LogPageDone
// will write the ReturnCode later; any other status is final.
UCHAR HealthLog(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    if (Read<ULONG>(Record(request) + kRequestValue) != kLogHealth) {
        return Answer(request, kProtocolUnsupported, kSrbInvalidRequest);
    }
    // Step 3's copy is the transfer length less the data's start: that start
    // must lie inside the buffer.
    if (request->data_length < kMinimumLogPage || DataStart(request) >= request->data_length) {
        return Answer(request, kProtocolLength, kSrbInvalidParameter);
    }
    PVOID page = nullptr;
    if (StorPortAllocatePool(adapter, kPageSize, kTagBuffer, &page) != STOR_STATUS_SUCCESS ||
        page == nullptr) {
        return kSrbError;
    }
    // The drive is asked for 512 bytes only, but LogPageDone may copy the whole page; without the
    // clearing, old pool contents would reach the sender.
    RtlZeroMemory(page, kPageSize);
    // From here the page belongs to the request: no later exit of this function frees it, and
    // LogPageDone finds it through this field.
    request->owned_buffer = page;
    NvmeCommand& command = request->command;
    RtlZeroMemory(&command, sizeof command);
    // With 512 bytes the count is 512 / 4 - 1 = 127, so cdw10 becomes 0x007F0002: the count above,
    // the log's number 2 below.
    command.cdw0 = kOpGetLogPage;
    command.nsid = kAllNamespaces;
    // NUMD (0-based dwords) in bits 31:16; a 1.0 controller reads the same
    // field (its NUMD is 12 bits wide, which 127 fits).
    command.cdw10 = kLogHealth | (kHealthLogBytes / 4 - 1) << 16;
    if (!BuildPrpFromBuffer(request, page, kHealthLogBytes)) {
        return Answer(request, kProtocolFailed, kSrbOutOfResources);
    }
    // The callback must be in place before the submit, since the command may complete before
    // SubmitAdminAsync returns.
    request->callback = LogPageDone;
    const UCHAR status = SubmitAdminAsync(adapter, request);
    return status == 0 ? 0 : Answer(request, kProtocolFailed, status);
}

UCHAR Feature(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    PUCHAR record = Record(request);
    const ULONG value = Read<ULONG>(record + kRequestValue);
    // Only the low byte names the feature; the bits above it are let through here and partly used
    // below. Reading the record before the length check is possible because ProtocolQuery has
    // already made sure it is there.
    if (Read<ULONG>(record + kRequestSubValue) != 0 || (value & 0xFF) != kFeatureVolatileWriteCache) {
        return Answer(request, kProtocolUnsupported, kSrbInvalidRequest);
    }
    if (request->data_length < kMinimumFeature) {
        return Answer(request, kProtocolLength, kSrbInvalidParameter);
    }
    NvmeCommand& command = request->command;
    RtlZeroMemory(&command, sizeof command);
    command.cdw0 = kOpGetFeatures;
    // Bits 8 to 10 of the request value are the Get Features select field and keep their place;
    // higher bits are dropped. A second byte of 0x0B, for example, is cut to 3 and adds 0x300.
    command.cdw10 = kFeatureVolatileWriteCache | ((value >> 8) & 7) << 8;
    request->callback = FeatureDone;
    const UCHAR status = SubmitAdminAsync(adapter, request);
    return status == 0 ? 0 : Answer(request, kProtocolFailed, status);
}

}  // namespace

UCHAR ProtocolQuery(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    // The protocol record must be there to be read.
    if (request->data_length < kProtocolRecord + kFixedReturnData + 4) {
        return kSrbBadSrbBlockLength;
    }
    // A preset for the exits that set no code of their own: a foreign protocol type, an unknown
    // data type, and HealthLog's failed allocation. It has to follow the length check, as a
    // shorter buffer may not even hold the header.
    Header(request)->ReturnCode = 2;
    const PUCHAR record = Record(request);
    if (Read<ULONG>(record + kProtocolType) != kProtocolTypeNvme) {
        return kSrbInvalidRequest;
    }
    switch (Read<ULONG>(record + kDataType)) {
        case kDataTypeIdentify:
            return Identify(adapter, request);
        case kDataTypeLogPage:
            return HealthLog(adapter, request);
        case kDataTypeFeature:
            return Feature(adapter, request);
        default:
            return kSrbInvalidRequest;
    }
}

// Completes every request at once, without a command to the drive. The only state behind it is the
// adapter's firmware_counter, which a download (function 2) raises and the info answer (function
// 1) shows as the revision.
UCHAR FirmwareRequest(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    auto* buffer = static_cast<PUCHAR>(request->data_buffer);
    if (request->data_length < kControlHeaderLength + kFirmwareBlock) {
        return Answer(request, kFirmwareSize, kSrbBadSrbBlockLength);
    }
    PUCHAR block = buffer + kControlHeaderLength;
    const ULONG offset = Read<ULONG>(block + kFirmwareBufferOffset);
    const ULONG length = Read<ULONG>(block + kFirmwareBufferLength);
    // The offset counts from the start of the buffer, not from the block. Widening matters:
    // 0xFFFFFFF0 + 48 would wrap to 32 in 32 bits and pass.
    auto fits = [&](ULONG bytes) {
        return static_cast<ULONG64>(offset) + bytes <= request->data_length;
    };
    switch (Read<ULONG>(block + kFirmwareFunction)) {
        case 1: {
            if (length < kFirmwareInfoLength || !fits(kFirmwareInfoLength)) {
                // Reports the length needed, so the sender can retry with a large enough buffer.
                Write<ULONG>(block + kFirmwareBufferLength, kFirmwareInfoLength);
                return Answer(request, kFirmwareSize, kSrbBadSrbBlockLength);
            }
            PUCHAR info = buffer + offset;
            Write<ULONG>(info + 0, 2);   // Version
            // 24 is the length of the part before the slot entries, which is why slot 0 is written
            // from info + 24 and its revision, 8 bytes into the entry, at info + 32. The 16
            // revision bytes end at 48, kFirmwareInfoLength.
            Write<ULONG>(info + 4, 24);  // Size
            info[8] = 1;                 // UpgradeSupport
            info[9] = 1;                 // SlotCount
            info[10] = 0;                // ActiveSlot
            info[11] = 0xFF;             // PendingActivateSlot
            Write<ULONG>(info + 16, 1);     // ImagePayloadAlignment
            Write<ULONG>(info + 20, 4096);  // ImagePayloadMaxSize
            info[24] = 0;                   // slot 0: SlotNumber
            info[25] = 0;                   // ReadOnly
            // A counter of 7 gives "000000007". The array starts zeroed because all 16 bytes are
            // copied, including those behind the terminator.
            CHAR revision[16] = {};
            std::snprintf(revision, sizeof revision, "%09d",
                          static_cast<int>(static_cast<LONG>(adapter->firmware_counter)));
            RtlCopyMemory(info + 32, revision, sizeof revision);
            return Answer(request, kFirmwareSuccess, kSrbSuccess);
        }
        case 2: {
            if (!fits(4)) {
                return Answer(request, kFirmwareSize, kSrbBadSrbBlockLength);
            }
            // The image's first four bytes are all that is looked at; a value of 1 or 2 is
            // accepted and the rest of the image is ignored.
            const ULONG version = Read<ULONG>(buffer + offset);
            if (version != 1 && version != 2) {
                return Answer(request, kFirmwareBadImage, kSrbError);
            }
            // The sole effect of a download: the next info answer shows a new revision, as if the
            // image had been taken over.
            ++adapter->firmware_counter;
            return Answer(request, kFirmwareSuccess, kSrbSuccess);
        }
        case 3:
            // Activation changes nothing and writes no result block; apart from the length check
            // it just reports success.
            if (length < kFirmwareActivateLength) {
                Write<ULONG>(block + kFirmwareBufferLength, kFirmwareActivateLength);
                return Answer(request, kFirmwareSize, kSrbBadSrbBlockLength);
            }
            return Answer(request, kFirmwareSuccess, kSrbSuccess);
        default:
            return Answer(request, kFirmwareInvalid, kSrbInvalidRequest);
    }
}

BOOLEAN IsProtocolQuery(ULONG code) {
    return code == IOCTL_STORAGE_QUERY_PROPERTY;
}

}  // namespace zelkonvme
