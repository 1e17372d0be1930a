// Request dispatch and the SCSI commands of a virtual drive: answered from
// the drive's record (identity, capacity, caching pages, limits) or turned
// into reads, writes and flushes on the group's virtual queues.
#include "virtport.h"

namespace virtport {
namespace {

constexpr char kVendor[] = "Zelko   ";
constexpr char kProduct[] = "Virtual Drive   ";
constexpr char kRevision[] = "0100";
constexpr ULONG kTagVpd = PoolTag("vpd1");

ULONG Be(const UCHAR* p, ULONG bytes) {
    ULONG value = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

ULONG64 Be64(const UCHAR* p) {
    return ULONG64(Be(p, 4)) << 32 | Be(p + 4, 4);
}

void PutBe(UCHAR* p, ULONG64 value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) {
        p[bytes - 1 - i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

void SetTransferred(SrbExt* ext, ULONG length) {
    SrbSetDataTransferLength(ext->srb, length);
}

// Address and count of a read, write or verify CDB.
bool BlockRange(const UCHAR* cdb, ULONG64* address, ULONG* count) {
    switch (cdb[0]) {
        case 0x08:
        case 0x0A:
            *address = Be(cdb + 1, 3) & 0x1FFFFF;
            *count = cdb[4] == 0 ? 256 : cdb[4];
            return true;
        case 0x28:
        case 0x2A:
        case 0x2F:
            *address = Be(cdb + 2, 4);
            *count = Be(cdb + 7, 2);
            return true;
        case 0xA8:
        case 0xAA:
        case 0xAF:
            *address = Be(cdb + 2, 4);
            *count = Be(cdb + 6, 4);
            return true;
        case 0x88:
        case 0x8A:
        case 0x8F:
            *address = Be64(cdb + 2);
            *count = Be(cdb + 10, 4);
            return true;
        default:
            return false;
    }
}

UCHAR ReadWrite(SrbExt* ext) {
    const UCHAR op = ext->cdb[0];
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
    ext->length = static_cast<ULONG>(bytes);
    ext->is_write = write ? 1 : 0;
    ext->lba = address + vd->offset_blocks;
    ext->blocks = count;
    // A write the write-back path takes is answered now.
    if (WbEligible(ext) && WbWrite(ext) == SRB_STATUS_SUCCESS) {
        return SRB_STATUS_SUCCESS;
    }
    return SubmitToEngine(ext);
}

UCHAR RangeCheck(SrbExt* ext) {
    ULONG64 address = 0;
    ULONG count = 0;
    BlockRange(ext->cdb, &address, &count);
    return ext->vd->size_blocks < address + count ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
}

UCHAR Inquiry(SrbExt* ext) {
    const bool evpd = (ext->cdb[1] & 1) != 0;
    const UCHAR page = ext->cdb[2];
    VdRecord* vd = ext->vd;
    if (!evpd && page != 0) {
        LogError("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n");
        return SRB_STATUS_ERROR;
    }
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
        size = 36;
        b[2] = 6;
        b[3] = 2;
        b[4] = 31;
        b[7] = 0x42;
        RtlCopyMemory(b + 8, kVendor, 8);
        RtlCopyMemory(b + 16, kProduct, 16);
        RtlCopyMemory(b + 32, kRevision, 4);
    } else if (page == 0x00) {
        size = 9;
        const UCHAR pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1};
        b[3] = 5;
        RtlCopyMemory(b + 4, pages, sizeof(pages));
    } else if (page == 0x80) {
        size = 24;
        b[1] = 0x80;
        b[3] = 20;
        RtlCopyMemory(b + 4, vd->serial, 20);
    } else if (page == 0x83) {
        size = 239;
        b[1] = 0x83;
        b[3] = 235;
        b[4] = 0x02;
        b[5] = 0x01;
        b[7] = 231;
        RtlCopyMemory(b + 8, kVendor, 8);
        RtlCopyMemory(b + 16, vd->nqn, kVdNqnLength);
    } else if (page == 0xB0) {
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
    const ULONG copied = ext->length < size ? ext->length : size;
    if (ext->data != nullptr && copied != 0) {
        RtlCopyMemory(ext->data, b, copied);
    }
    SetTransferred(ext, copied);
    StorPortExtendedFunction(ExtFunctionFreePool, ext->adapter, block);
    if (!evpd) {
        StorPortSetDeviceQueueDepth(ext->adapter, 0, ext->target, ext->lun, 2047);
    }
    return SRB_STATUS_SUCCESS;
}

UCHAR ModeSense(SrbExt* ext, bool ten) {
    if (ext->data == nullptr) {
        return SRB_STATUS_ERROR;
    }
    auto* out = static_cast<UCHAR*>(ext->data);
    const ULONG room = ext->length;
    RtlZeroMemory(out, room);
    const ULONG header = ten ? 8 : 4;
    ULONG data_length = ten ? 6 : 3;
    ULONG written = header < room ? header : room;
    const UCHAR code = ext->cdb[2] & 0x3F;
    const VdRecord* vd = ext->vd;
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
        const ULONG chunk = room - written < 12 ? room - written : 12;
        RtlCopyMemory(out + written, pages[i], chunk);
        written += chunk;
        data_length += 12;
    }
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

UCHAR RequestSense(SrbExt* ext) {
    if (ext->data == nullptr) {
        SetTransferred(ext, 0);
        return SRB_STATUS_SUCCESS;
    }
    RtlZeroMemory(ext->data, ext->length);
    const bool descriptor = (ext->cdb[1] & 1) != 0;
    ULONG size = descriptor ? 9 : 18;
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
    SetTransferred(ext, 8);
    if (ext->data == nullptr || ext->length < 8) {
        return SRB_STATUS_INVALID_PARAMETER;
    }
    auto* out = static_cast<UCHAR*>(ext->data);
    const ULONG64 blocks = ext->vd->size_blocks;
    PutBe(out, blocks > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : blocks - 1, 4);
    PutBe(out + 4, kPageSize, 4);
    return SRB_STATUS_SUCCESS;
}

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

}  // namespace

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
        case 0x15:  // MODE SELECT(6): the caching page is not settable yet
            return SRB_STATUS_INVALID_REQUEST;
        case 0x1A:
            return ModeSense(ext, false);
        case 0x5A:
            return ModeSense(ext, true);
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

BOOLEAN VirtportHwStartIo(PVOID device_extension, PVOID srb) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    SrbExt* ext = InitSrbExt(adapter, srb);
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    if (adapter->shutting_down) {
        status = SRB_STATUS_MESSAGE_REJECTED;
    } else {
        switch (ext->function) {
            case SRB_FUNCTION_EXECUTE_SCSI: {
                DgRecord* dg = nullptr;
                VdRecord* vd = nullptr;
                if (ResolveUnit(adapter, ext->target, ext->lun, &dg, &vd)) {
                    ext->dg = dg;
                    ext->vd = vd;
                    status = ExecuteCdb(ext);
                } else if (ext->target < kMaxDriveGroups && adapter->dg[ext->target].state == 2) {
                    status = SRB_STATUS_INVALID_LUN;
                } else {
                    status = SRB_STATUS_INVALID_TARGET_ID;
                }
                break;
            }
            case SRB_FUNCTION_IO_CONTROL:
                status = ext->data == nullptr ? SRB_STATUS_INVALID_PARAMETER
                                              : SRB_STATUS_INVALID_REQUEST;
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
    if (status != 0) {
        CompleteRequest(ext, status);
    }
    return TRUE;
}

}  // namespace virtport
