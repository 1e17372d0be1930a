// Request dispatch and the SCSI commands of a virtual drive: answered from
// the drive's record (identity, capacity, caching pages, limits) or turned
// into reads, writes and flushes on the group's virtual queues.
#include "virtport.h"

namespace virtport {
namespace {

// These identity strings are padded with spaces to the fixed widths of the INQUIRY answer: 8, 16
// and 4 characters. Inquiry copies exactly those counts and leaves the terminator out, so a new
// text must keep its width.
constexpr char kVendor[] = "Zelko   ";
constexpr char kProduct[] = "Virtual Drive   ";
constexpr char kRevision[] = "0100";
constexpr ULONG kTagVpd = PoolTag("vpd1");

// Reads a big-endian number, shifting what it has up by 8 bits for each further byte: 01 00 gives
// 256. The result holds 32 bits, so bytes must be at most 4; a longer field would lose its leading
// bytes.
ULONG Be(const UCHAR* p, ULONG bytes) {
    ULONG value = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 would not move it
// into the upper half.
ULONG64 Be64(const UCHAR* p) {
    return ULONG64(Be(p, 4)) << 32 | Be(p + 4, 4);
}

// Fills the field from its last byte backwards, so the low byte of value lands at the end: 0x1234
// in 2 bytes becomes 12 34. Bits that do not fit the width are dropped without notice.
void PutBe(UCHAR* p, ULONG64 value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) {
        p[bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

// Reports the byte count to the port through the SRB only. ext->length, which the handlers check
// as the size of the buffer, stays as it was.
void SetTransferred(SrbExt* ext, ULONG length) {
    SrbSetDataTransferLength(ext->srb, length);
}

// Address and count of a read, write or verify CDB.
bool BlockRange(const UCHAR* cdb, ULONG64* address, ULONG* count) {
    switch (cdb[0]) {
        // The 6-byte form has a 21-bit address, so the mask removes the top three bits of byte 1.
        // Its count is a single byte in which 0 means 256 blocks; in the longer forms a 0 stays 0.
        case 0x08:
        case 0x0A:
            *address = Be(cdb + 1, 3) & 0x1FFFFF;
            *count = cdb[4] == 0 ? 256 : cdb[4];
            return true;
        // The 10-byte form: a 32-bit address at byte 2 and a 16-bit count at byte 7.
        case 0x28:
        case 0x2A:
        case 0x2F:
            *address = Be(cdb + 2, 4);
            *count = Be(cdb + 7, 2);
            return true;
        // The 12-byte form keeps the 32-bit address but widens the count to 32 bits, starting at
        // byte 6.
        case 0xA8:
        case 0xAA:
        case 0xAF:
            *address = Be(cdb + 2, 4);
            *count = Be(cdb + 6, 4);
            return true;
        // The 16-byte form: a 64-bit address at byte 2 and a 32-bit count at byte 10.
        case 0x88:
        case 0x8A:
        case 0x8F:
            *address = Be64(cdb + 2);
            *count = Be(cdb + 10, 4);
            return true;
        // The outputs are left untouched here. ReadWrite and RangeCheck preset them to 0 and
        // ignore the result, which works because the opcodes ExecuteCdb sends them are all listed
        // above; a new opcode there needs a case here too.
        default:
            return false;
    }
}

// Checks the range, fills the request's engine fields and offers it to three paths in turn:
// write-back, direct read, engine. A return of 0 leaves the request open for a later completion,
// because VirtportHwStartIo completes nonzero statuses only.
UCHAR ReadWrite(SrbExt* ext) {
    const UCHAR op = ext->cdb[0];
    // These are the four write opcodes; whatever else ExecuteCdb routes here is a read.
    const bool write = op == 0x0A || op == 0x2A || op == 0x8A || op == 0xAA;
    VdRecord* vd = ext->vd;
    if (vd->paused) {
        return SRB_STATUS_ERROR;
    }
    if (ext->data == nullptr) {
        LogError("CDB off=%llu, len=%lu, SrbDataBufLen=%lu, No Data buffer\n", 0ULL, 0UL,
                 static_cast<unsigned long>(ext->length));
        return SRB_STATUS_ERROR;
    }
    ULONG64 address = 0;
    ULONG count = 0;
    BlockRange(ext->cdb, &address, &count);
    // A count of 0 moves nothing; its entry would otherwise ask the engine
    // for 65536 blocks.
    if (count == 0) {
        SetTransferred(ext, 0);
        return SRB_STATUS_SUCCESS;
    }
    // The count is at least 1 here, so address + count - 1 is the last block touched. On a drive
    // of 1000 blocks, address 992 with count 8 ends at 999 and passes, while count 9 ends at 1000
    // and is refused. The second line repeats the test against the group, after adding the drive's
    // offset.
    if (count > vd->max_pages || address + count - 1 >= vd->size_blocks ||
        address + vd->offset_blocks + count - 1 >= ext->dg->size_blocks) {
        return SRB_STATUS_DATA_OVERRUN;
    }
    // The transfer is count blocks; a shorter buffer would be read or
    // written past its end.
    const ULONG64 bytes = ULONG64(count) * kPageSize;
    if (ext->length < bytes) {
        return SRB_STATUS_DATA_OVERRUN;
    }
    // The cast loses nothing, as bytes was just found to be no larger than the 32-bit buffer
    // length. From here ext->length is the exact size of the transfer, not of the buffer.
    ext->length = static_cast<ULONG>(bytes);
    ext->is_write = write ? 1 : 0;
    // The block address becomes relative to the drive group. These fields must be set before the
    // paths below, which receive nothing but ext.
    ext->lba = address + vd->offset_blocks;
    ext->blocks = count;
    // A write the write-back path takes is answered now.
    if (WbEligible(ext) && WbWrite(ext) == SRB_STATUS_SUCCESS) {
        return SRB_STATUS_SUCCESS;
    }
    // A read of a quiet queue goes to the member drives; when it cannot, the
    // engine takes it.
    if (VraidEligible(ext) && StartDirectRead(ext) == 0) {
        // The read has been started, so its status comes later and must not be set here.
        return 0;
    }
    // Also the way on for a write the write-back path was offered but did not take; that refusal
    // is not reported to the host.
    return SubmitToEngine(ext);
}

// Answers a verify from the range alone and moves no data. The end is exclusive here: with 1000
// blocks, address 992 and count 8 give 1000 and pass, count 9 gives 1001 and fails.
UCHAR RangeCheck(SrbExt* ext) {
    ULONG64 address = 0;
    ULONG count = 0;
    BlockRange(ext->cdb, &address, &count);
    return ext->vd->size_blocks < address + count ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
}

// Builds the whole answer in a zeroed 256-byte block and then copies as much of it as the caller
// has room for. The page branches can therefore write at fixed offsets without looking at the
// caller's length, and fields they skip read as zero.
UCHAR Inquiry(SrbExt* ext) {
    const bool evpd = (ext->cdb[1] & 1) != 0;
    const UCHAR page = ext->cdb[2];
    VdRecord* vd = ext->vd;
    if (!evpd && page != 0) {
        LogError("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n");
        return SRB_STATUS_ERROR;
    }
    // This list, the pages array below and the branches must agree. The last branch takes whatever
    // is left as page 0xB1, so a page added here without its own branch would be answered with the
    // wrong content.
    if (evpd && page != 0x00 && page != 0x80 && page != 0x83 && page != 0xB0 && page != 0xB1) {
        LogError("SCSIOP_INQUIRY: EVPD bit set; Unknown PageCode\n");
        return SRB_STATUS_INVALID_REQUEST;
    }
    PVOID block = nullptr;
    if (StorPortExtendedFunction(ExtFunctionAllocatePool, ext->adapter, 0, SIZE_T(256), kTagVpd,
                                 &block) != STOR_STATUS_SUCCESS ||
        block == nullptr) {
        return SRB_STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* b = static_cast<UCHAR*>(block);
    RtlZeroMemory(b, 256);
    ULONG size = 0;
    if (!evpd) {
        // Byte 4 counts the bytes that follow it, 36 - 5 = 31, and has to change together with
        // size.
        size = 36;
        b[2] = 6;
        b[3] = 2;
        b[4] = 31;
        b[7] = 0x42;
        RtlCopyMemory(b + 8, kVendor, 8);
        RtlCopyMemory(b + 16, kProduct, 16);
        RtlCopyMemory(b + 32, kRevision, 4);
    } else if (page == 0x00) {
        // Four header bytes and one byte for each of the five supported pages; b[3] holds that
        // page count.
        size = 9;
        const UCHAR pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1};
        b[3] = 5;
        RtlCopyMemory(b + 4, pages, sizeof(pages));
    } else if (page == 0x80) {
        // Four header bytes and the 20 bytes of the serial, which is copied at full width with no
        // terminator.
        size = 24;
        b[1] = 0x80;
        b[3] = 20;
        RtlCopyMemory(b + 4, vd->serial, 20);
    } else if (page == 0x83) {
        // The lengths nest: 239 less the 4-byte page header is 235, less the 4-byte descriptor
        // header is 231. Of those, 8 are the vendor text and 223 remain for the NQN. Changing
        // either text means changing all three numbers.
        size = 239;
        b[1] = 0x83;
        b[3] = 235;
        b[4] = 0x02;
        b[5] = 0x01;
        b[7] = 231;
        RtlCopyMemory(b + 8, kVendor, 8);
        RtlCopyMemory(b + 16, vd->nqn, kVdNqnLength);
    } else if (page == 0xB0) {
        // Four header bytes plus 0x3C, which is 60. The transfer limits announced here are in
        // blocks and come from the same max_pages that ReadWrite enforces, so the host learns the
        // limit before it can break it.
        size = 64;
        b[1] = 0xB0;
        b[3] = 0x3C;
        PutBe(b + 6, vd->granularity, 2);
        PutBe(b + 8, vd->max_pages, 4);
        PutBe(b + 12, vd->max_pages, 4);
    } else {
        size = 64;
        b[1] = 0xB1;
        b[3] = 0x3C;
        b[5] = 0x01;
    }
    // A short buffer is not an error: a caller with 36 bytes asking for a 64-byte page gets the
    // first 36 and a success status, with 36 as the transferred length.
    const ULONG copied = ext->length < size ? ext->length : size;
    if (ext->data != nullptr && copied != 0) {
        RtlCopyMemory(ext->data, b, copied);
    }
    SetTransferred(ext, copied);
    // No path returns between the allocation and this call, so the block is freed exactly once; an
    // early return added above would leak it.
    StorPortExtendedFunction(ExtFunctionFreePool, ext->adapter, block);
    // The queue depth is set on the plain inquiry only, so the page queries do not repeat the
    // call.
    if (!evpd) {
        StorPortSetDeviceQueueDepth(ext->adapter, 0, ext->target, ext->lun, 2047);
    }
    return SRB_STATUS_SUCCESS;
}

// Writes a header, 8 bytes in the 10-byte form and 4 in the 6-byte form, then the requested
// 12-byte pages until the buffer is full. An unknown page code still succeeds and returns the
// header alone.
UCHAR ModeSense(SrbExt* ext, bool ten) {
    if (ext->data == nullptr) {
        return SRB_STATUS_ERROR;
    }
    auto* out = static_cast<UCHAR*>(ext->data);
    const ULONG room = ext->length;
    // Clearing the buffer also makes the header's block descriptor length zero, which is why the
    // pages can follow the header directly.
    RtlZeroMemory(out, room);
    const ULONG header = ten ? 8 : 4;
    // The length field does not count itself: 8 - 2 = 6 or 4 - 1 = 3 before any page is added.
    // With room for everything, code 0x3F in the 10-byte form ends at 6 + 3 * 12 = 42.
    ULONG data_length = ten ? 6 : 3;
    ULONG written = header < room ? header : room;
    // The upper two bits choose between current, changeable, default and saved values; they are
    // dropped, so the answer is the same for each.
    const UCHAR code = ext->cdb[2] & 0x3F;
    const VdRecord* vd = ext->vd;
    // Byte 2 mixes two senses: bit 0 disables the read cache and bit 2 enables the write cache.
    // Both caches on gives 4, both off gives 1. The 0x0A in byte 1 of each page is the 10 bytes
    // that follow it.
    UCHAR caching[12] = {0x88, 0x0A,
                         static_cast<UCHAR>((vd->read_cache ? 0 : 1) | (vd->write_cache ? 4 : 0))};
    const UCHAR control[12] = {0x0A, 0x0A};
    const UCHAR exceptions[12] = {0x1C, 0x0A, 0, 5};
    const UCHAR* pages[3] = {};
    ULONG page_count = 0;
    if (code == 0x08 || code == 0x3F) {
        pages[page_count++] = caching;
    }
    if (code == 0x0A || code == 0x3F) {
        pages[page_count++] = control;
    }
    if (code == 0x1C || code == 0x3F) {
        pages[page_count++] = exceptions;
    }
    for (ULONG i = 0; i < page_count && written < room; ++i) {
        // The last page may be cut to the room left, but data_length still grows by the full 12,
        // so it can exceed what was written.
        const ULONG chunk = room - written < 12 ? room - written : 12;
        RtlCopyMemory(out + written, pages[i], chunk);
        written += chunk;
        data_length += 12;
    }
    // The length goes in last, because it depends on the pages the loop reached. The 2-byte form
    // is built aside first so that a 1-byte buffer receives only its high byte.
    if (ten) {
        UCHAR length_field[2];
        PutBe(length_field, data_length, 2);
        for (ULONG i = 0; i < 2 && i < room; ++i) {
            out[i] = length_field[i];
        }
    } else if (room > 0) {
        out[0] = static_cast<UCHAR>(data_length);
    }
    SetTransferred(ext, written);
    return SRB_STATUS_SUCCESS;
}

// Reports that there is no error to fetch: apart from the response code the sense data is all
// zero, which means sense key 0. A missing buffer also counts as success, with nothing
// transferred.
UCHAR RequestSense(SrbExt* ext) {
    if (ext->data == nullptr) {
        SetTransferred(ext, 0);
        return SRB_STATUS_SUCCESS;
    }
    RtlZeroMemory(ext->data, ext->length);
    const bool descriptor = (ext->cdb[1] & 1) != 0;
    ULONG size = descriptor ? 9 : 18;
    // The size is the smallest of three: the format's own length, the allocation length in the CDB
    // and the buffer. A fixed-format request for 18 bytes into an 8-byte buffer returns 8.
    if (ext->cdb[4] < size) {
        size = ext->cdb[4];
    }
    if (ext->length < size) {
        size = ext->length;
    }
    if (size > 0) {
        static_cast<UCHAR*>(ext->data)[0] = descriptor ? 0x72 : 0x70;
    }
    SetTransferred(ext, size);
    return SRB_STATUS_SUCCESS;
}

UCHAR ReadCapacity10(SrbExt* ext) {
    if (ext->data != nullptr) {
        RtlZeroMemory(ext->data, ext->length);
    }
    // Set before the check on purpose of the failing path too: a caller whose buffer is too short
    // gets an error with the needed 8 bytes in the length.
    SetTransferred(ext, 8);
    if (ext->data == nullptr || ext->length < 8) {
        return SRB_STATUS_INVALID_PARAMETER;
    }
    auto* out = static_cast<UCHAR*>(ext->data);
    const ULONG64 blocks = ext->vd->size_blocks;
    // The field is the address of the last block, not the count: 1000 blocks give 999. When that
    // address does not fit below the marker 0xFFFFFFFF, the marker itself is returned, which tells
    // the host to use the 16-byte command.
    PutBe(out, blocks > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : blocks - 1, 4);
    PutBe(out + 4, kPageSize, 4);
    return SRB_STATUS_SUCCESS;
}

// Accepts any buffer from 12 bytes up, enough for the 8-byte last block address and the 4-byte
// block size. With 32 or more the full length is reported, its tail being the zeros written above;
// from 12 to 31 the report is 12.
UCHAR ReadCapacity16(SrbExt* ext) {
    if (ext->data != nullptr) {
        RtlZeroMemory(ext->data, ext->length);
    }
    if (ext->data == nullptr || ext->length < 12) {
        SetTransferred(ext, 32);
        return SRB_STATUS_INVALID_PARAMETER;
    }
    auto* out = static_cast<UCHAR*>(ext->data);
    PutBe(out, ext->vd->size_blocks - 1, 8);
    PutBe(out + 8, kPageSize, 4);
    SetTransferred(ext, ext->length >= 32 ? 32 : 12);
    return SRB_STATUS_SUCCESS;
}

// Control requests: the header, a firmware request block after it, and the
// protocol-specific data after the property query's two words.
constexpr ULONG kControlHeader = sizeof(SRB_IO_CONTROL);
constexpr ULONG kFirmwareRequestEnd = kControlHeader + sizeof(FIRMWARE_REQUEST_BLOCK);
constexpr ULONG kProtocolData = kControlHeader + 8;
constexpr ULONG kIdentifySize = 4096;
constexpr ULONG kProtocolRequestSize =
    kProtocolData + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) + kIdentifySize;
constexpr ULONG kFirmwareBufferTooSmall = 5;
constexpr ULONG kFirmwareBadVersion = 3;
constexpr ULONG kProtocolBufferTooSmall = 4;

// True when [offset, offset + length) lies inside the request's buffer; the
// offsets and lengths of a control request are the caller's and trusted
// only once checked.
bool Inside(const SrbExt* ext, ULONG64 offset, ULONG64 length) {
    // Comparing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With a 100-byte buffer, offset 96 and length 8 fail because only 4 bytes
    // remain.
    return offset <= ext->length && length <= ext->length - offset;
}

// The revision text: the number in at least nine digits, zero-padded to 16
// bytes.
void RevisionText(ULONG value, UCHAR* out) {
    // Ten digits hold the largest 32-bit value, 4294967295. They are collected lowest first, and
    // the loop body runs once even for 0.
    char digits[10];
    ULONG count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const ULONG width = count < 9 ? 9 : count;
    RtlZeroMemory(out, 16);
    // For 42, count is 2 and width 9, so seven zeros come first and the text is 000000042.
    for (ULONG i = 0; i < width; ++i) {
        out[i] = static_cast<UCHAR>(i < width - count ? '0' : digits[width - 1 - i]);
    }
}

// The checks build on each other: the buffer must hold the request block before its fields are
// read, the data area must suit the function, and it must lie inside the buffer before area is
// formed. The outcome goes both into the SRB status and into the header's ReturnCode.
UCHAR FirmwareRequest(SrbExt* ext, SRB_IO_CONTROL* control) {
    if (ext->length < kFirmwareRequestEnd) {
        control->ReturnCode = kFirmwareBufferTooSmall;
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    auto* base = static_cast<UCHAR*>(ext->data);
    auto* request = reinterpret_cast<FIRMWARE_REQUEST_BLOCK*>(base + kControlHeader);
    // The smallest data area each function needs.
    ULONG needed = 0;
    switch (request->Function) {
        case FIRMWARE_FUNCTION_GET_INFO:
            needed = sizeof(STORAGE_FIRMWARE_INFO_V2);
            break;
        case FIRMWARE_FUNCTION_DOWNLOAD:
            needed = sizeof(ULONG);  // its version
            break;
        case FIRMWARE_FUNCTION_ACTIVATE:
            needed = sizeof(STORAGE_FIRMWARE_ACTIVATE);
            break;
        default:
            return SRB_STATUS_INVALID_REQUEST;
    }
    if (request->DataBufferLength < needed) {
        control->ReturnCode = kFirmwareBufferTooSmall;
        // Except for a download, the needed size is written back so the caller can retry with a
        // larger area.
        if (request->Function != FIRMWARE_FUNCTION_DOWNLOAD) {
            request->DataBufferLength = needed;
        }
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    if (!Inside(ext, request->DataBufferOffset, request->DataBufferLength)) {
        control->ReturnCode = kFirmwareBufferTooSmall;
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    UCHAR* area = base + request->DataBufferOffset;
    VirtportAdapter* adapter = ext->adapter;
    if (request->Function == FIRMWARE_FUNCTION_GET_INFO) {
        // Assembled on the stack and copied as a whole, since the caller picks the offset and area
        // need not be aligned for the structure. The version in the download branch is copied out
        // for the same reason.
        STORAGE_FIRMWARE_INFO_V2 info;
        RtlZeroMemory(&info, sizeof(info));
        info.Version = 2;
        info.Size = offsetof(STORAGE_FIRMWARE_INFO_V2, Slot);
        info.UpgradeSupport = TRUE;
        info.SlotCount = 1;
        info.ActiveSlot = 0;
        // 0xFF means that no slot is waiting to be activated.
        info.PendingActivateSlot = 0xFF;
        info.ImagePayloadAlignment = 1;
        info.ImagePayloadMaxSize = 4096;
        info.Slot[0].SlotNumber = 0;
        info.Slot[0].ReadOnly = FALSE;
        RevisionText(adapter->firmware_revision, info.Slot[0].Revision);
        RtlCopyMemory(area, &info, sizeof(info));
    } else if (request->Function == FIRMWARE_FUNCTION_DOWNLOAD) {
        ULONG version = 0;
        RtlCopyMemory(&version, area, sizeof(version));
        if (version != 1 && version != 2) {
            control->ReturnCode = kFirmwareBadVersion;
            return SRB_STATUS_ERROR;
        }
        // The image is not kept; the revision shows the update took.
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&adapter->firmware_revision));
    }
    // An activate request arrives here once its checks pass; nothing is changed for it.
    control->ReturnCode = 0;
    return SRB_STATUS_SUCCESS;
}

// Answers an NVMe identify query from the drive's record. The unit is looked up here because
// VirtportHwStartIo does so for SCSI commands only.
UCHAR ProtocolRequest(SrbExt* ext, SRB_IO_CONTROL* control) {
    DgRecord* dg = nullptr;
    VdRecord* vd = nullptr;
    if (const UCHAR refused = ResolveRequestUnit(ext->adapter, ext, &dg, &vd)) {
        return refused;
    }
    if (ext->length < kProtocolData + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)) {
        control->ReturnCode = kProtocolBufferTooSmall;
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    auto* base = static_cast<UCHAR*>(ext->data);
    const auto* query =
        reinterpret_cast<const STORAGE_PROTOCOL_SPECIFIC_DATA*>(base + kProtocolData);
    if (query->ProtocolType != ProtocolTypeNvme || query->DataType != NVMeDataTypeIdentify ||
        query->ProtocolDataRequestValue != 1) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    // The identify structure goes where the query says, and only inside the
    // buffer.
    if (ext->length < kProtocolRequestSize ||
        !Inside(ext, ULONG64(kProtocolData) + query->ProtocolDataOffset, kIdentifySize)) {
        control->ReturnCode = kProtocolBufferTooSmall;
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    // The caller may place this area over the query itself, so the query must not be read after
    // the clearing that follows.
    UCHAR* identify = base + kProtocolData + query->ProtocolDataOffset;
    RtlZeroMemory(identify, kIdentifySize);
    // The offsets 4, 24, 64 and 768 are those of the serial, model, firmware revision and
    // subsystem NQN in the NVMe identify controller structure.
    RtlCopyMemory(identify + 4, vd->serial, sizeof(vd->serial));
    RtlCopyMemory(identify + 24, vd->model, sizeof(vd->model));
    RtlCopyMemory(identify + 64, vd->firmware, sizeof(vd->firmware));
    RtlCopyMemory(identify + 768, vd->nqn, kVdNqnLength);
    return SRB_STATUS_SUCCESS;
}

// Compares eight bytes without expecting a terminator in the header. The array reference of nine
// characters makes the compiler reject a literal that is not eight long.
bool SignatureIs(const SRB_IO_CONTROL* control, const char (&signature)[9]) {
    for (ULONG i = 0; i < 8; ++i) {
        if (control->Signature[i] != static_cast<UCHAR>(signature[i])) {
            return false;
        }
    }
    return true;
}

// Tests the length before reading the header, then requires both the signature and the control
// code to match, so a known code under another signature is refused.
UCHAR ControlRequest(SrbExt* ext) {
    if (ext->data == nullptr) {
        return SRB_STATUS_INVALID_PARAMETER;
    }
    if (ext->length < kControlHeader) {
        return SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
    }
    auto* control = static_cast<SRB_IO_CONTROL*>(ext->data);
    if (SignatureIs(control, "FIRMWARE") && control->ControlCode == IOCTL_SCSI_MINIPORT_FIRMWARE) {
        return FirmwareRequest(ext, control);
    }
    if (SignatureIs(control, "PROTOCOL") && control->ControlCode == IOCTL_STORAGE_QUERY_PROPERTY) {
        return ProtocolRequest(ext, control);
    }
    return SRB_STATUS_INVALID_REQUEST;
}

}  // namespace

// Returns 0 when the unit was found, and otherwise the status to refuse the request with. The SCSI
// target is the group's index and the LUN selects the drive within it.
UCHAR ResolveRequestUnit(VirtportAdapter* adapter, const SrbExt* ext, DgRecord** dg,
                         VdRecord** vd) {
    if (ResolveUnit(adapter, ext->target, ext->lun, dg, vd)) {
        return 0;
    }
    // The range test must come first, as it guards the array index. A working group means only the
    // LUN was wrong; otherwise the target itself is reported as invalid.
    return ext->target < kMaxDriveGroups && adapter->dg[ext->target].state == kDgWorking
               ? SRB_STATUS_INVALID_LUN
               : SRB_STATUS_INVALID_TARGET_ID;
}

// Expects ext->dg and ext->vd to be set and the drive to be entered. The result follows the rule
// of ReadWrite: 0 means the request is still open.
UCHAR ExecuteCdb(SrbExt* ext) {
    if (ext->vd->paused) {
        return SRB_STATUS_ABORTED;
    }
    if (ext->cdb == nullptr || ext->cdb_length == 0) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    switch (ext->cdb[0]) {
        case 0x00:  // TEST UNIT READY
        case 0x04:  // FORMAT UNIT
            return SRB_STATUS_SUCCESS;
        case 0x03:
            return RequestSense(ext);
        case 0x08:
        case 0x0A:
        case 0x28:
        case 0x2A:
        case 0x88:
        case 0x8A:
        case 0xA8:
        case 0xAA:
            return ReadWrite(ext);
        case 0x12:
            return Inquiry(ext);
        case 0x15:
            return ModeSelect(ext);
        case 0x1A:
            return ModeSense(ext, false);
        case 0x5A:
            return ModeSense(ext, true);
        // The status is held back so that the gate is released only after the answer has been
        // built; it is released even when the command failed.
        case 0x25: {
            const UCHAR status = ReadCapacity10(ext);
            ReleaseLimitsGate(ext->adapter, ext->vd);
            return status;
        }
        case 0x9E: {
            const UCHAR status = ReadCapacity16(ext);
            ReleaseLimitsGate(ext->adapter, ext->vd);
            return status;
        }
        case 0x2F:
        case 0x8F:
        case 0xAF:
            return RangeCheck(ext);
        case 0x35:
        case 0x91:
            return QueueFlush(ext);
        default:
            return SRB_STATUS_INVALID_REQUEST;
    }
}

bool EnterDrive(VdRecord* vd) {
    // Interlocked on both sides: a detach marks the drive, then reads the
    // count; a request counts itself, then reads the mark. One of the two
    // sees the other.
    InterlockedIncrement(&vd->entering);
    // Exchanging the value for itself changes nothing but reads the state with a full barrier,
    // which the ordering above relies on. On failure the count is taken back here, so only a true
    // result must be paired with LeaveDrive.
    if (InterlockedCompareExchange(&vd->state, kVdWorking, kVdWorking) != kVdWorking) {
        InterlockedDecrement(&vd->entering);
        return false;
    }
    return true;
}

void LeaveDrive(VdRecord* vd) {
    InterlockedDecrement(&vd->entering);
}

BOOLEAN VirtportHwStartIo(PVOID device_extension, PVOID srb) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    SrbExt* ext = InitSrbExt(adapter, srb);
    // The default for functions the switch does not know.
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    if (adapter->shutting_down) {
        status = SRB_STATUS_MESSAGE_REJECTED;
    } else {
        switch (ext->function) {
            case SRB_FUNCTION_EXECUTE_SCSI: {
                DgRecord* dg = nullptr;
                VdRecord* vd = nullptr;
                status = ResolveRequestUnit(adapter, ext, &dg, &vd);
                if (status == 0 && !EnterDrive(vd)) {
                    status = SRB_STATUS_INVALID_LUN;  // being detached
                } else if (status == 0) {
                    ext->dg = dg;
                    ext->vd = vd;
                    status = ExecuteCdb(ext);
                    // The count covers the dispatch only; a request still open at this point is no
                    // longer included in it.
                    LeaveDrive(vd);
                }
                break;
            }
            case SRB_FUNCTION_IO_CONTROL:
                status = ControlRequest(ext);
                break;
            case SRB_FUNCTION_SHUTDOWN:
            case SRB_FUNCTION_FLUSH:
                status = SRB_STATUS_SUCCESS;
                break;
            case SRB_FUNCTION_PNP:
                status = HandlePnpRequest(adapter, srb);
                break;
            case SRB_FUNCTION_WMI:
                status = HandleWmiRequest(ext);
                break;
            default:
                break;
        }
    }
    // The single place where this routine completes a request. With 0 another path owns it, and
    // completing it here as well would finish it twice.
    if (status != 0) {
        CompleteRequest(ext, status);
    }
    // TRUE even for a refused request, because the refusal has already been delivered through the
    // SRB status.
    return TRUE;
}

}  // namespace virtport
