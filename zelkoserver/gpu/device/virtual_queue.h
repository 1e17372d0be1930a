#pragma once
// The virtual queue contract between virtport and the engine.
//
// Every drive group has up to kMaxQueues pairs of rings in host memory, one
// pair per processor: virtport writes a submission entry for each request of
// a virtual drive and rings the SQ doorbell; the engine fetches the entry,
// carries it out on the members and writes a completion entry; virtport
// polls the CQ by its phase bit and rings the CQ doorbell. The entries have
// the shape of NVMe I/O entries, with the fields below only.
//
// Both sides include this header: virtport (kernel code, so nothing here
// needs more than fixed-width integers) and the device image (compiled by
// nvcc too, so it stays C++17). Sizes and offsets are checked where they are
// defined; a change here is a change of both sides at once.
#include <cstddef>
#include <cstdint>

// Helpers callable from device code too, without the device image's own
// portability header (which virtport does not include).
#if defined(__CUDACC__)
#define ZK_VQ_HD __host__ __device__
#else
#define ZK_VQ_HD
#endif

namespace zk_vq {

// ---- Rings ------------------------------------------------------------------

// Entries per virtual SQ and CQ; a power of two, so that ring positions wrap
// with a mask.
constexpr uint32_t kQueueDepth = 1024;
static_assert((kQueueDepth & (kQueueDepth - 1)) == 0, "the ring depth is a power of two");
// Queue pairs per group: one per processor, at most 128 processors.
constexpr uint32_t kMaxQueues = 128;
constexpr uint32_t kSqEntryBytes = 64;
constexpr uint32_t kCqEntryBytes = 16;
// What virtport keeps outstanding on one queue: new requests up to
// kRequestLimit, new write-backs up to kWriteBackLimit. The rest of the ring
// is room for resubmissions (retries and flushes), which take no new place.
constexpr uint32_t kRequestLimit = 1016;
constexpr uint32_t kWriteBackLimit = 952;
static_assert(kWriteBackLimit < kRequestLimit && kRequestLimit < kQueueDepth,
              "the limits leave room in the ring for resubmissions");

// ---- Submission entry -------------------------------------------------------

constexpr uint8_t kOpFlush = 0x00;
constexpr uint8_t kOpWrite = 0x01;
constexpr uint8_t kOpRead = 0x02;
// A virtual drive is one namespace of its group's queues.
constexpr uint32_t kNamespaceId = 1;

// Command identifiers. A request's is lun << 11 | tag, so it names its
// request in a table of every (lun, tag); a write-back's is the write-back
// bit with the index of its pool entry. Bit 15 is never set: a completion
// carrying it names nothing.
constexpr uint32_t kCidLunShift = 11;
constexpr uint16_t kCidTagMask = 0x7FF;
constexpr uint16_t kCidWriteBack = 0x4000;
constexpr uint16_t kCidUnused = 0x8000;
// Table sizes on virtport's side: every request identifier, every
// write-back index.
constexpr uint32_t kRequestCids = 16384;
constexpr uint32_t kWriteBackCids = 4096;

ZK_VQ_HD constexpr uint16_t request_cid(uint32_t lun, uint32_t tag) {
    return static_cast<uint16_t>(lun << kCidLunShift | (tag & kCidTagMask));
}
ZK_VQ_HD constexpr uint16_t write_back_cid(uint32_t index) {
    return static_cast<uint16_t>(kCidWriteBack | index);
}
ZK_VQ_HD constexpr bool is_write_back_cid(uint16_t cid) { return (cid & kCidWriteBack) != 0; }
ZK_VQ_HD constexpr uint32_t write_back_index(uint16_t cid) {
    return static_cast<uint32_t>(cid & ~kCidWriteBack & 0xFFFF);
}
static_assert(request_cid(7, kCidTagMask) < kRequestCids, "every request identifier has a slot");
static_assert(write_back_index(write_back_cid(kWriteBackCids - 1)) == kWriteBackCids - 1);

struct SubmissionEntry {
    uint8_t opcode;         // kOp*
    uint8_t flags;          // 0
    uint16_t cid;
    uint32_t nsid;          // kNamespaceId
    uint32_t reserved8[4];
    uint64_t prp1;          // first data page
    uint64_t prp2;          // second page, or the list page (its low bits the pool's tag)
    uint64_t slba;          // first 4 KiB block of the group's address space
    uint16_t nlb;           // blocks - 1 (reads and writes)
    uint16_t reserved50;
    uint32_t reserved52[3];
};
static_assert(sizeof(SubmissionEntry) == kSqEntryBytes);

// The engine reads an entry as 16 little-endian dwords: dword 0 holds the
// opcode in its low byte and the identifier in its high half.
constexpr uint32_t kSqeDwords = kSqEntryBytes / 4;
constexpr uint32_t kSqeOpcodeCid = 0;
constexpr uint32_t kSqeNsid = 1;
constexpr uint32_t kSqePrp1 = 6;   // and 7
constexpr uint32_t kSqePrp2 = 8;   // and 9
constexpr uint32_t kSqeSlba = 10;  // and 11
constexpr uint32_t kSqeNlb = 12;   // low half
static_assert(offsetof(SubmissionEntry, cid) == 4 * kSqeOpcodeCid + 2);
static_assert(offsetof(SubmissionEntry, nsid) == 4 * kSqeNsid);
static_assert(offsetof(SubmissionEntry, prp1) == 4 * kSqePrp1);
static_assert(offsetof(SubmissionEntry, prp2) == 4 * kSqePrp2);
static_assert(offsetof(SubmissionEntry, slba) == 4 * kSqeSlba);
static_assert(offsetof(SubmissionEntry, nlb) == 4 * kSqeNlb);

// ---- Completion entry -------------------------------------------------------

struct CompletionEntry {
    uint32_t result;     // kCqeMemberOut, else 0
    uint32_t reserved4;
    uint16_t sq_head;    // the SQ's fetch position when the entry was written
    uint16_t sq_id;      // the queue's qid (1-based)
    uint16_t cid;
    uint16_t status;     // the completion word: phase bit 0, status field bits 15-1
};
static_assert(sizeof(CompletionEntry) == kCqEntryBytes);

// `result`: a member of the group went out of service since the engine's
// launch, so reads must stop going to the members directly.
constexpr uint32_t kCqeMemberOut = 0x1;
// The completion word: the phase in bit 0, then the status field shifted up
// by one (code bits 8-1, type bits 11-9, do-not-retry bit 15).
constexpr uint16_t kCqePhase = 0x1;
constexpr uint16_t kCqeDoNotRetry = 0x8000;
constexpr uint32_t kCqeDwords = kCqEntryBytes / 4;
constexpr uint32_t kCqeResult = 0;
constexpr uint32_t kCqeHeadQid = 2;    // sq_head | sq_id << 16
constexpr uint32_t kCqeCidStatus = 3;  // cid | completion word << 16
static_assert(offsetof(CompletionEntry, sq_head) == 4 * kCqeHeadQid);
static_assert(offsetof(CompletionEntry, sq_id) == 4 * kCqeHeadQid + 2);
static_assert(offsetof(CompletionEntry, cid) == 4 * kCqeCidStatus);
static_assert(offsetof(CompletionEntry, status) == 4 * kCqeCidStatus + 2);

ZK_VQ_HD constexpr uint16_t completion_word(uint32_t phase, uint32_t status_field) {
    return static_cast<uint16_t>((phase & kCqePhase) | status_field << 1);
}

// ---- Drive-state words ------------------------------------------------------

// A group's state word in the create and resume payloads: what virtport may
// do around the engine. 1 and 4 allow direct reads from the members; 5 is
// known and allows nothing more (the service does not send it).
constexpr uint32_t kGroupOptimal = 1;
constexpr uint32_t kGroupDegraded = 2;
constexpr uint32_t kGroupOffline = 3;  // offline or failed
constexpr uint32_t kGroupInitialising = 4;  // initialising or resynchronising
constexpr uint32_t kGroupReserved = 5;

// A member's drive-state word: the low half of a member word of the payloads,
// the state byte of the group record's member entry, and the live drive state
// of the IPC page. Values of the physical-drive states.
constexpr uint32_t kDriveOnline = 1;
constexpr uint32_t kDriveFailed = 3;
constexpr uint32_t kDriveOffline = 4;
constexpr uint32_t kDriveRebuilding = 5;
constexpr uint32_t kDriveMissing = 6;

// A member word of the payloads: drive id << 16 | drive-state word.
ZK_VQ_HD constexpr uint32_t member_word(uint32_t drive_id, uint32_t state) {
    return drive_id << 16 | (state & 0xFFFF);
}
ZK_VQ_HD constexpr uint32_t member_word_drive(uint32_t word) { return word >> 16; }
ZK_VQ_HD constexpr uint32_t member_word_state(uint32_t word) { return word & 0xFFFF; }

}  // namespace zk_vq
