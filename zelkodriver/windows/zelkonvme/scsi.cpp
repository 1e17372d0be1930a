// SCSI translation of the exposed drive (only with TEST_LU): one logical
// unit covering the first 128 MiB of the namespace in use. Reads, writes and
// flushes become NVMe commands on the Internal I/O Queue; everything else is
// answered here from the values the last identify left in the adapter.
#include <cstring>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

constexpr UCHAR kOpTestUnitReady = 0x00;
constexpr UCHAR kOpRequestSense = 0x03;
constexpr UCHAR kOpFormatUnit = 0x04;
constexpr UCHAR kOpRead6 = 0x08;
constexpr UCHAR kOpWrite6 = 0x0A;
constexpr UCHAR kOpInquiry = 0x12;
constexpr UCHAR kOpModeSelect6 = 0x15;
constexpr UCHAR kOpModeSense6 = 0x1A;
constexpr UCHAR kOpReadCapacity10 = 0x25;
constexpr UCHAR kOpRead10 = 0x28;
constexpr UCHAR kOpWrite10 = 0x2A;
constexpr UCHAR kOpVerify10 = 0x2F;
constexpr UCHAR kOpSyncCache10 = 0x35;
constexpr UCHAR kOpModeSense10 = 0x5A;
constexpr UCHAR kOpRead16 = 0x88;
constexpr UCHAR kOpWrite16 = 0x8A;
constexpr UCHAR kOpVerify16 = 0x8F;
constexpr UCHAR kOpSyncCache16 = 0x91;
constexpr UCHAR kOpServiceActionIn16 = 0x9E;
constexpr UCHAR kOpRead12 = 0xA8;
constexpr UCHAR kOpWrite12 = 0xAA;
constexpr UCHAR kOpVerify12 = 0xAF;

// These are NVM command opcodes. They go into the low byte of cdw0, and the rest of that dword
// stays 0 in the commands built here.
constexpr UCHAR kNvmeFlush = 0x00;
constexpr UCHAR kNvmeWrite = 0x01;
constexpr UCHAR kNvmeRead = 0x02;

constexpr ULONG kInquiryLength = 36;
constexpr ULONG kQueueDepth = 256;
// Two bytes of page code and length, then the 10 bytes that the length byte 0x0A announces.
constexpr ULONG kModePageLength = 12;
constexpr ULONG kSerialLength = 20;
constexpr ULONG kExposedNqnLength = 223;

// Takes up to 4 bytes; with more, the first ones would be shifted out of the ULONG. Wider fields
// go through Be64.
ULONG Be(const UCHAR* at, ULONG bytes) {
    ULONG value = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        value = value << 8 | at[i];
    }
    return value;
}
ULONG64 Be64(const UCHAR* at) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<ULONG64>(Be(at, 4)) << 32 | Be(at + 4, 4);
}
// Writes the low bytes of the value with the most significant first, and drops what does not fit:
// 0x1234 in 2 bytes is stored as 12 34.
void PutBe(PUCHAR at, ULONG64 value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) {
        at[bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

// Both members are 64 bits wide, so a 32-bit block count times the block size cannot overflow in
// ReadWrite.
struct BlockRange {
    ULONG64 lba;
    ULONG64 count;
};

// LBA and block count of a read, write or verify CDB (big-endian fields).
BlockRange RangeOf(const UCHAR* cdb) {
    // The 6-byte form has a 21-bit address, and its count 0 means 256 blocks. In the longer forms
    // 0 stays 0, which ReadWrite answers without a command. The default branch relies on
    // ScsiTranslate passing in just the opcodes of reads, writes and verifies.
    switch (cdb[0]) {
        case kOpRead6:
        case kOpWrite6:
            return {static_cast<ULONG64>(cdb[1] & 0x1F) << 16 | Be(cdb + 2, 2),
                    cdb[4] == 0 ? 256u : cdb[4]};
        case kOpRead10:
        case kOpWrite10:
        case kOpVerify10:
            return {Be(cdb + 2, 4), Be(cdb + 7, 2)};
        case kOpRead12:
        case kOpWrite12:
        case kOpVerify12:
            return {Be(cdb + 2, 4), Be(cdb + 6, 4)};
        default:  // the 16-byte forms
            return {Be64(cdb + 2), Be(cdb + 10, 4)};
    }
}

bool IsWrite(UCHAR opcode) {
    return opcode == kOpWrite6 || opcode == kOpWrite10 || opcode == kOpWrite12 ||
           opcode == kOpWrite16;
}

// The data buffer, cleared over its whole transfer length.
PUCHAR ClearedBuffer(SrbExt* request) {
    auto* data = static_cast<PUCHAR>(request->data_buffer);
    if (data != nullptr) {
        RtlZeroMemory(data, request->data_length);
    }
    return data;
}

// For requests answered on the spot: the SRB is told how many bytes of its buffer are valid, which
// may be fewer than it asked for.
UCHAR Done(SrbExt* request, ULONG transferred) {
    SrbSetDataTransferLength(request->srb, transferred);
    return kSrbSuccess;
}

// PRP1/PRP2 (and a list page) for the pages an MDL describes.
UCHAR BuildPrpFromMdl(SrbExt* request, PMDL mdl) {
    // The offset into the first page counts too: 4096 bytes starting at offset 512 touch 2 pages
    // of 4096.
    const ULONG pages = (mdl->ByteCount + kPageSize - 1 + mdl->ByteOffset) / kPageSize;
    if (mdl->ByteCount == 0 || pages == 0) {
        return kSrbError;
    }
    // MappedSystemVa already includes the byte offset. StartVa is the start of the first page, so
    // the offset has to be added there.
    PVOID start = mdl->MappedSystemVa != nullptr
                      ? mdl->MappedSystemVa
                      : static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
    // 0 means that the caller may go on. It is not kSrbSuccess, which would end the request as
    // done.
    return BuildPrpFromBuffer(request, start, mdl->ByteCount) ? 0 : kSrbInsufficientResources;
}

// Checks the CDB against the buffer and the unit, finds the MDL, fills the command kept in the
// request and hands it to SubmitInternal, whose status becomes the result. The early returns come
// before submission, so a refused request sends nothing to the drive.
UCHAR ReadWrite(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    const UCHAR* cdb = request->cdb;
    const BlockRange range = RangeOf(cdb);
    // A count of 0 in the longer forms transfers nothing (NLB would wrap).
    if (range.count == 0) {
        return Done(request, 0);
    }
    const ULONG64 bytes = range.count * adapter->lu_block_size;
    // The buffer must hold what the command moves, before any PRP points
    // past it.
    if (bytes > request->data_length || bytes / kPageSize > adapter->max_transfer_pages ||
        range.lba >= adapter->lu_block_count || range.count > adapter->lu_block_count - range.lba) {
        return kSrbDataOverrun;
    }
    PVOID mdl = nullptr;
    if (StorPortGetOriginalMdl(adapter, request->srb, &mdl) != STOR_STATUS_SUCCESS ||
        mdl == nullptr) {
        return kSrbError;
    }
    NvmeCommand& command = request->command;
    // The clear comes before the fields and PRPs are set, so nothing of an earlier command in this
    // request is left in it.
    RtlZeroMemory(&command, sizeof command);
    command.cdw0 = IsWrite(cdb[0]) ? kNvmeWrite : kNvmeRead;
    command.nsid = adapter->lu_namespace;
    command.cdw10 = static_cast<ULONG>(range.lba);
    command.cdw11 = static_cast<ULONG>(range.lba >> 32);
    // NLB is zero-based and fills the low 16 bits, with control flags above it. The page limit
    // keeps the count small: 512 pages of 4096 bytes hold fewer than 4104 blocks of 512 bytes.
    command.cdw12 = static_cast<ULONG>(range.count - 1);
    if (const UCHAR status = BuildPrpFromMdl(request, static_cast<PMDL>(mdl)); status != 0) {
        return status;
    }
    return SubmitInternal(adapter, request);
}

// The block range in the CDB is not read: an NVMe flush covers the whole namespace. It moves no
// data, so no PRP is built.
UCHAR Flush(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    NvmeCommand& command = request->command;
    RtlZeroMemory(&command, sizeof command);
    command.cdw0 = kNvmeFlush;
    command.nsid = adapter->lu_namespace;
    return SubmitInternal(adapter, request);
}

// Checks the range and nothing more; no block is read from the drive. Unlike ReadWrite it accepts
// an address just past the last block, provided the count is 0.
UCHAR Verify(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    const BlockRange range = RangeOf(request->cdb);
    if (range.lba > adapter->lu_block_count || range.count > adapter->lu_block_count - range.lba) {
        return kSrbError;
    }
    return kSrbSuccess;
}

// Answers with no sense data, because the cleared buffer leaves the sense key 0. The length is the
// smallest of the format's size, the CDB's allocation length and the buffer: fixed format with
// allocation length 8 returns 8 of its 18 bytes.
UCHAR RequestSense(SrbExt* request) {
    PUCHAR data = ClearedBuffer(request);
    const bool descriptor = (request->cdb[1] & 1) != 0;
    ULONG length = descriptor ? 9 : 18;
    length = length < request->cdb[4] ? length : request->cdb[4];
    length = length < request->data_length ? length : request->data_length;
    if (data != nullptr && length > 0) {
        data[0] = descriptor ? 0x72 : 0x70;
    }
    return Done(request, data == nullptr ? 0 : length);
}

// The vital product data page `code` into `page` (64 bytes at least, or 237
// for page 0x83); its size, or 0 for a page not served.
ULONG VpdPage(ZelkoNvmeHbaExt* adapter, UCHAR code, PUCHAR page) {
    // The page must arrive zeroed, as the cases below write just the bytes that are not 0.
    page[1] = code;
    switch (code) {
        case 0x00: {
            static const UCHAR kPages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1};
            page[3] = sizeof kPages;
            RtlCopyMemory(page + 4, kPages, sizeof kPages);
            return 4 + sizeof kPages;
        }
        case 0x80:
            page[3] = kSerialLength;
            RtlCopyMemory(page + 4, adapter->identify_controller + kIdSerial, kSerialLength);
            return 4 + kSerialLength;
        case 0x83: {
            ULONG nqn = 0;
            // The bound covers a name that fills the field without a terminator. It also keeps the
            // designator length within a byte, 223 + 5 = 228, and the copy inside the 237 bytes.
            while (nqn < kExposedNqnLength && adapter->nqn[nqn] != 0) {
                ++nqn;
            }
            page[3] = 233;
            page[4] = 0x02;  // code set ASCII
            page[5] = 0x01;  // association 0, type T10 vendor identification
            page[7] = static_cast<UCHAR>(nqn + 5);
            RtlCopyMemory(page + 8, "Zelko", 5);
            RtlCopyMemory(page + 13, adapter->nqn, nqn);
            return 237;
        }
        case 0xB0: {
            // The block size is a divisor here, so RefreshExposedUnit must have run before. A
            // limit of 131072 bytes with 512-byte blocks gives 256.
            const ULONG blocks = adapter->max_transfer_bytes / adapter->lu_block_size;
            page[3] = 0x3C;
            PutBe(page + 6, blocks & 0xFFFF, 2);
            PutBe(page + 8, blocks, 4);
            PutBe(page + 12, blocks, 4);
            return 64;
        }
        case 0xB1:
            page[3] = 0x3C;
            PutBe(page + 4, 0x0001, 2);  // non-rotating
            return 64;
        default:
            return 0;
    }
}

// Without EVPD it gives the standard 36 bytes, with it the product data page named in the CDB. A
// page code without EVPD is refused.
UCHAR Inquiry(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    const UCHAR* cdb = request->cdb;
    if ((cdb[1] & 1) == 0) {
        if (cdb[2] != 0) {
            ZelkoNvmeLogError("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n");
            return kSrbInvalidRequest;
        }
        PUCHAR data = ClearedBuffer(request);
        // Standard data is written only as far as the buffer goes.
        UCHAR standard[kInquiryLength] = {};
        standard[2] = 6;
        standard[3] = 2;
        // The additional length counts the bytes after this one: 36 - 5 = 31.
        standard[4] = 31;
        standard[7] = 0x42;
        RtlCopyMemory(standard + 8, "Zelko", 5);
        RtlCopyMemory(standard + 16, "ZelkoNvme", 9);
        RtlCopyMemory(standard + 32, "0100", 4);
        const ULONG length =
            request->data_length < kInquiryLength ? request->data_length : kInquiryLength;
        if (data != nullptr) {
            RtlCopyMemory(data, standard, length);
        }
        // The standard inquiry is also where the port driver is given the queue depth of this
        // unit.
        StorPortSetDeviceQueueDepth(adapter, request->path, request->target, request->lun,
                                    kQueueDepth);
        return Done(request, data == nullptr ? 0 : length);
    }
    PVOID page = nullptr;
    // VpdPage writes its full page whatever the request's buffer holds, so it works in a pool page
    // and the result is cut to the buffer afterwards. The pool page is freed for a refused page
    // code as well.
    if (StorPortAllocatePool(adapter, kPageSize, kTagBuffer, &page) != STOR_STATUS_SUCCESS ||
        page == nullptr) {
        return kSrbOutOfResources;
    }
    RtlZeroMemory(page, kPageSize);
    const ULONG size = VpdPage(adapter, cdb[2], static_cast<PUCHAR>(page));
    if (size != 0 && request->data_buffer != nullptr) {
        RtlCopyMemory(request->data_buffer, page,
                      request->data_length < size ? request->data_length : size);
    }
    StorPortFreePool(adapter, page);
    return size == 0 ? kSrbInvalidRequest : kSrbSuccess;
}

UCHAR ReadCapacity10(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    // Eight bytes are the whole answer. A shorter buffer gets none of it, but the transfer length
    // tells the caller how much is needed.
    if (request->data_length < 8 || request->data_buffer == nullptr) {
        SrbSetDataTransferLength(request->srb, 8);
        return kSrbDataOverrun;
    }
    PUCHAR data = ClearedBuffer(request);
    // The answer is the last block's address, not the count: 262144 blocks give 0x3FFFF. An
    // address that does not fit 32 bits is reported as 0xFFFFFFFF, which sends the host to the
    // 16-byte form.
    const ULONG64 last = adapter->lu_block_count - 1;
    PutBe(data, adapter->lu_block_count >= (1ull << 32) ? 0xFFFFFFFFull : last, 4);
    PutBe(data + 4, adapter->lu_block_size, 4);
    return Done(request, 8);
}

UCHAR ReadCapacity16(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    PUCHAR data = ClearedBuffer(request);
    // The parameter data goes only as far as the buffer does.
    UCHAR answer[32] = {};
    PutBe(answer, adapter->lu_block_count - 1, 8);
    PutBe(answer + 8, adapter->lu_block_size, 4);
    const ULONG length = data == nullptr                        ? 0
                         : request->data_length < sizeof answer ? request->data_length
                                                                : 32;
    if (length > 0) {
        RtlCopyMemory(data, answer, length);
    }
    return Done(request, length);
}

// Puts the caching, control and informational exceptions pages behind a 6- or 10-byte command's
// header. Page code 0x3F asks for the three together; an unknown code gets the header alone, with
// success. No block descriptors are returned.
UCHAR ModeSense(SrbExt* request) {
    const bool ten = request->cdb[0] == kOpModeSense10;
    const UCHAR code = request->cdb[2] & 0x3F;
    PUCHAR data = ClearedBuffer(request);
    // A missing buffer counts as no room, which also keeps the writes below away from the null
    // pointer.
    const ULONG room = data == nullptr ? 0 : request->data_length;
    const ULONG header = ten ? 8 : 4;
    UCHAR pages[3][kModePageLength] = {};
    pages[0][0] = 0x88;
    pages[0][1] = 0x0A;
    pages[0][2] = 0x01;  // RCD set, WCE clear
    pages[1][0] = 0x0A;
    pages[1][1] = 0x0A;
    pages[2][0] = 0x1C;
    pages[2][1] = 0x0A;
    pages[2][3] = 0x05;  // MRIE 5
    bool wanted[3] = {code == 0x08 || code == 0x3F, code == 0x0A || code == 0x3F,
                      code == 0x1C || code == 0x3F};
    // The mode data length leaves out its own field: header 8 less 2, or 4 less 1. With the three
    // pages it is 42 or 39.
    ULONG mode_length = ten ? 6 : 3;
    ULONG at = header;
    for (ULONG i = 0; i < 3; ++i) {
        // Skipping once the buffer is full keeps room - at from wrapping. A page that is cut still
        // counts in full: with 10 bytes of room the short form copies 6 bytes of the first page,
        // reports 15 and leaves the others out.
        if (!wanted[i] || at >= room) {
            continue;
        }
        const ULONG piece = room - at < kModePageLength ? room - at : kModePageLength;
        RtlCopyMemory(data + at, pages[i], piece);
        at += piece;
        mode_length += kModePageLength;
    }
    if (ten) {
        if (room >= 2) {
            PutBe(data, mode_length, 2);
        }
    } else if (room >= 1) {
        data[0] = static_cast<UCHAR>(mode_length);
    }
    return kSrbSuccess;
}

}  // namespace

// Must run after identify and before a request is translated, since the block size is used as a
// divisor and the block count as the limit. With no namespace 512-byte blocks are assumed. Shift
// 12 gives 32768 blocks of 4096 bytes in the 128 MiB.
void RefreshExposedUnit(ZelkoNvmeHbaExt* adapter) {
    const ULONG shift =
        adapter->namespace_count > 0 ? CurrentLbaShift(adapter->identify_namespace[0]) : 9;
    adapter->lu_block_size = 1u << shift;
    adapter->lu_block_count = kExposedUnitBytes / adapter->lu_block_size;
    adapter->lu_namespace = adapter->namespace_id;
}

// Returns the SRB status: the local answers are final, while reads, writes and flushes pass on
// what SubmitInternal returns. Format unit is accepted without doing anything, and mode select is
// refused like an unknown opcode.
UCHAR ScsiTranslate(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    if (request->cdb == nullptr) {
        return kSrbInvalidRequest;
    }
    switch (request->cdb[0]) {
        case kOpTestUnitReady:
        case kOpFormatUnit:
            return kSrbSuccess;
        case kOpRequestSense:
            return RequestSense(request);
        case kOpRead6:
        case kOpWrite6:
        case kOpRead10:
        case kOpWrite10:
        case kOpRead12:
        case kOpWrite12:
        case kOpRead16:
        case kOpWrite16:
            return ReadWrite(adapter, request);
        case kOpInquiry:
            return Inquiry(adapter, request);
        case kOpModeSense6:
        case kOpModeSense10:
            return ModeSense(request);
        case kOpReadCapacity10:
            return ReadCapacity10(adapter, request);
        case kOpServiceActionIn16:
            return ReadCapacity16(adapter, request);
        case kOpVerify10:
        case kOpVerify12:
        case kOpVerify16:
            return Verify(adapter, request);
        case kOpSyncCache10:
        case kOpSyncCache16:
            return Flush(adapter, request);
        case kOpModeSelect6:
        default:
            return kSrbInvalidRequest;
    }
}

}  // namespace zelkonvme
