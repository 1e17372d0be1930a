// Rules of bring-up that do not touch the controller, the registration
// record and the completion status translation.
#include "zelkonvme.h"

namespace zelkonvme {
namespace {

// Controller data is little-endian, so the loop starts at the highest byte and shifts it up: bytes
// 00 02 followed by zeroes give 0x200. Reading byte by byte also puts no alignment demand on the
// pointer.
ULONG64 Get64(const UCHAR* at) {
    ULONG64 v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | at[i];
    }
    return v;
}

USHORT Get16(const UCHAR* at) {
    return static_cast<USHORT>(at[0] | at[1] << 8);
}

// MQES in the low 16 bits of CAP is zero-based. It is widened before the 1 is added, so 0xFFFF
// gives 65536 instead of wrapping to 0.
ULONG MqesPlusOne(ULONG64 cap) {
    return static_cast<ULONG>(cap & 0xFFFF) + 1;
}

}  // namespace

ULONG AdminQueueDepth(ULONG64 cap) {
    const ULONG limit = MqesPlusOne(cap);
    return limit < kMaxAdminDepth ? limit : kMaxAdminDepth;
}

// Gives the largest power of two within both limits, because the registration record keeps the
// depth as an exponent. MQES 299 allows 300 entries, which becomes 256. The limit is at least 1,
// so the result cannot be 0.
ULONG IoQueueDepth(ULONG64 cap) {
    ULONG limit = MqesPlusOne(cap);
    if (limit > kMaxIoDepth) {
        limit = kMaxIoDepth;
    }
    ULONG depth = 1;
    while (depth * 2 <= limit) {
        depth *= 2;
    }
    return depth;
}

// Floor of log2: 256 gives 8. Depths 0 and 1 both give 0.
USHORT DepthExponent(ULONG depth) {
    USHORT exponent = 0;
    while (depth > 1) {
        depth >>= 1;
        ++exponent;
    }
    return exponent;
}

ULONG DoorbellStride(ULONG64 cap) {
    return 4u << ((cap >> 32) & 0xF);
}

// CAP.TO counts units of 500 ms. Its largest value, 255, gives 127,500,000 us, which still fits a
// ULONG.
ULONG ReadyTimeoutUs(ULONG64 cap) {
    return static_cast<ULONG>((cap >> 24) & 0xFF) * 500000u;
}

// MDTS is a power of two in pages, and 0 means that the drive sets no limit. So 5 gives 32 pages,
// while 0 and values from 9 up fall back to the driver's own maximum.
ULONG TransferPages(UCHAR mdts) {
    if (mdts == 0 || mdts >= 9) {
        return kMaxTransferPages;
    }
    return 1u << mdts;
}

// Both halves of the completion dword are zero-based grants, submission queues low and completion
// queues high. A queue needs one of both, so the smaller counts: 7 and 3 give 4 queues.
ULONG IoQueueCount(ULONG dw0) {
    const ULONG sq = dw0 & 0xFFFF;
    const ULONG cq = dw0 >> 16;
    const ULONG count = (sq < cq ? sq : cq) + 1;
    return count < kMaxIoQueues ? count : kMaxIoQueues;
}

// Two queues are held back from the engine. The comparison keeps the unsigned subtraction from
// wrapping when there are fewer than two.
ULONG EngineQueueCount(ULONG io_queue_objects) {
    return io_queue_objects > 2 ? io_queue_objects - 2 : 0;
}

BOOLEAN IsVersion10(ULONG vs) {
    return (vs >> 16) == 1 && ((vs >> 8) & 0xFF) == 0;
}

// The drive's own SUBNQN is used unless the version is 1.0 or the field is all zero. Otherwise the
// name is put together from the prefix, vendor and subsystem vendor id as four hex digits apiece,
// then serial and model with their padding. That is 27 + 8 + 20 + 40 = 95 bytes, and the zeroes
// written first end the string.
void BuildNqn(const UCHAR* identify_controller, ULONG vs, CHAR* nqn) {
    const UCHAR* subnqn = identify_controller + kIdSubnqn;
    BOOLEAN reported = FALSE;
    for (ULONG i = 0; i < kNqnLength && !reported; ++i) {
        reported = subnqn[i] != 0;
    }
    if (!IsVersion10(vs) && reported) {
        RtlCopyMemory(nqn, subnqn, kNqnLength);
        return;
    }
    RtlZeroMemory(nqn, kNqnLength);
    static const char kPrefix[] = "nqn.2014.08.org.nvmexpress:";
    static const char kHex[] = "0123456789abcdef";
    ULONG prefix = sizeof(kPrefix) - 1;
    RtlCopyMemory(nqn, kPrefix, prefix);
    const USHORT ids[2] = {Get16(identify_controller + kIdVid),
                           Get16(identify_controller + kIdSsvid)};
    for (USHORT id : ids) {
        for (int shift = 12; shift >= 0; shift -= 4) {
            nqn[prefix++] = kHex[(id >> shift) & 0xF];
        }
    }
    RtlCopyMemory(nqn + prefix, identify_controller + kIdSn, 20);
    RtlCopyMemory(nqn + prefix + 20, identify_controller + kIdMn, 40);
}

// The low four bits of byte 26 pick an entry of the format table at byte 128, four bytes per entry
// with the shift in its third byte. Format 1 therefore reads byte 134.
ULONG CurrentLbaShift(const UCHAR* identify_namespace) {
    const ULONG format = identify_namespace[26] & 0xF;
    return identify_namespace[128 + 4 * format + 2];
}

// Converts blocks to 512-byte sectors, rounds down to 8 sectors and takes off the reserve.
// 250,000,000 blocks with shift 12 become 2,000,000,000 sectors before the reserve. A shift
// outside 9 to 63, a product beyond 64 bits or a drive no larger than the reserve gives 0.
ULONG64 UsableCapacity(ULONG64 nsze, ULONG lbads) {
    if (lbads < 9 || lbads >= 64) {
        return 0;
    }
    const ULONG shift = lbads - 9;
    if (shift > 0 && nsze > (~0ull >> shift)) {
        return 0;
    }
    const ULONG64 sectors = nsze << shift;
    if (sectors <= kReserveSectors) {
        return 0;
    }
    return (sectors & ~7ull) - kReserveSectors;
}

BOOLEAN IsEmulatedVendor(USHORT vendor_id) {
    return vendor_id == kVendorVmware || vendor_id == kVendorRedHat;
}

void BuildRegistration(PciNvmeRegistration* record, const RegistrationSource& s) {
    RtlZeroMemory(record, sizeof(*record));
    record->bar_address = s.bar_address;
    record->bar_length = s.bar_length;
    ULONG lba_shift = 0;
    // With no identified namespace the capacity and LBA shift stay 0, and the rest of the record
    // is still filled.
    if (s.identify_namespace != nullptr) {
        lba_shift = CurrentLbaShift(s.identify_namespace);
        record->capacity_sectors = UsableCapacity(Get64(s.identify_namespace), lba_shift);
    }
    record->qp_id = s.qp_id;
    record->engine_queues = EngineQueueCount(s.io_queue_objects);
    record->doorbell_stride = static_cast<USHORT>(DoorbellStride(s.cap));
    record->emulated = s.emulated ? 1 : 0;
    record->depth_exponent = DepthExponent(s.io_depth);
    record->max_transfer_pages = static_cast<USHORT>(s.max_transfer_pages);
    record->lba_shift = static_cast<USHORT>(lba_shift);
    // This is the MPSMIN exponent, not a byte count: 0 stands for 4 KiB pages.
    record->min_page_size = static_cast<USHORT>((s.cap >> 48) & 0xF);
    RtlCopyMemory(record->nqn, s.nqn, kRecordNqnLength);
    RtlCopyMemory(record->model, s.identify_controller + kIdMn, 40);
    RtlCopyMemory(record->serial, s.identify_controller + kIdSn, 20);
    RtlCopyMemory(record->firmware, s.identify_controller + kIdFr, 8);
    record->ready_timeout_ms = static_cast<ULONG>((s.cap >> 24) & 0xFF) * 500u;
    record->namespace_id = s.namespace_id;
    record->valid = 1;
    record->device_object = reinterpret_cast<ULONG64>(s.device_object);
    record->registers = reinterpret_cast<ULONG64>(s.registers);
    record->doorbell_physical = s.doorbell_physical;
    record->doorbell_mapping = reinterpret_cast<ULONG64>(s.doorbell_mapping);
    record->emulated_byte = s.emulated ? 1 : 0;
    record->numa_node = s.numa_node;
    record->device_extension = reinterpret_cast<ULONG64>(s.device_extension);
    record->adapter = reinterpret_cast<ULONG64>(s.adapter);
}

// Takes the completion's upper status word, where bit 0 is the phase tag, bits 1-8 the code and
// bits 9-11 the code type. 0x0502 has type 2 and so gives kSrbError before its code is looked at;
// the code tests below apply to type 0 alone.
UCHAR NvmeStatusToSrbStatus(USHORT status_field) {
    const ULONG sc = (status_field >> 1) & 0xFF;
    const ULONG sct = (status_field >> 9) & 0x7;
    if (sct == 1 || sct == 2) {
        return kSrbError;
    }
    if (sct != 0) {
        return kSrbInternalError;
    }
    if (sc == 0x00) {
        return kSrbSuccess;
    }
    if (sc == 0x01) {
        return kSrbInvalidRequest;
    }
    if (sc == 0x02 || sc == 0x03) {
        return kSrbInvalidParameter;
    }
    if (sc == 0x05) {
        return kSrbNotPowered;
    }
    if ((sc >= 0x07 && sc <= 0x0A) || sc == 0x1B) {
        return kSrbAborted;
    }
    if (sc == 0x1D || sc == 0x84) {
        return kSrbBusy;
    }
    if (sc == 0x82) {
        return kSrbInvalidLun;
    }
    if ((sc >= 0x1F && sc <= 0x6F) || (sc >= 0x72 && sc <= 0x7F) || sc >= 0x85) {
        return kSrbError;
    }
    // 0x04, 0x06, 0x0B-0x1A, 0x1C, 0x1E, 0x70, 0x71, 0x80, 0x81, 0x83.
    return kSrbInternalError;
}

}  // namespace zelkonvme
