#pragma once
// The engine's I/O: virtual commands taken from the groups' virtual
// submission queues, carried out as member commands on the members' engine
// queues (plainly for RAID0/1/10 and healthy RAID5/6 reads, as parity jobs
// under row locks for RAID5/6 writes and degraded reads), and completed on
// the virtual completion queues; beside them the launch's background task
// (rebuild, initialisation, resynchronisation, consistency check) in units
// run the same way. This header holds the constants, the state records and
// the entry points the kernels call; the code is a stack of headers from
// engine_pools.h up to engine_step.h (the list is at the top of
// engine_step.h), each including only those below it.
//
// Where the state lives (device memory, all of it the device code's own):
// - `RaidCmd` records (one per virtual command in flight) in raid_cmd_pool,
//   1024 bytes each; their free stack in raid_pool_idx, the count in use in
//   raid_pool_used (the host copies both for its diagnostic report).
// - `EngineIo` (groups, member queues and their command slots, virtual
//   queues, the per-warp deferred rings, the engine page stack) in the
//   storage of rcmd_lock_state.
// - `ParityJob` records at their rcmd's index of pjob_pool, the background
//   units (`BgUnit`) behind them; the row lock words in parity_lock_hash.
// - Ring positions in the engine words of the device copy of nvme_qps, so
//   that they survive a relaunch and read 0 exactly when the host re-created
//   the queue: member queue +24 SQ tail, +28 SQ head last reported, +56 CQ
//   head, +60 bit 0 = expected phase XOR 1; virtual queue +24 SQ fetch head,
//   +56 CQ tail, +60 bit 0 = phase XOR 1.
//
// Life of a virtual command (rcmd):
//   fetched   the SQE is copied into a free rcmd by the warp that owns the
//             virtual SQ; refused commands go straight to posting.
//   submitting  its job (`kind`) issues member commands: the walk from a
//             cursor (see `next_member_command`), a parity job or a
//             background unit phase by phase. Each member command takes a
//             slot of one of the member's engine queues (and an engine page
//             for its PRP list when it moves more than two pages). No slot or
//             page: the rcmd waits in the owner warp's deferred ring and the
//             job resumes there.
//   running   member commands are out; the warp that completes the last of
//             a phase carries a parity job or a unit on (back to submitting).
//   posting   when the last member command completed and the job ended
//             (`pending` reached 0), the warp that saw it posts the CQE; a
//             full virtual CQ defers the post in that warp's ring.
//   free      after the post.
// `pending` counts the member commands in flight plus one hold of the warp
// working on the job, so that exactly one warp sees it reach 0.
//
// Ownership: each virtual SQ is read by one secondary warp, each member CQ
// by one primary warp (block 0 warp 0, the control warp, excepted); anyone
// may submit to a member SQ or post to a virtual CQ under that ring's short
// spin lock. No warp waits for another warp's progress.
#include <cstdint>

#include "zelkoserver/gpu/device/engine.h"
#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/gpu/device/virtual_queue.h"

namespace zk_io {

constexpr uint32_t kGroups = kIpcDriveGroups;
constexpr uint32_t kInstances = kIpcDriveInstances;
constexpr uint32_t kMaxMembers = zk::kMaxGroupMembers;
// The virtual queues' shape is virtport's too (virtual_queue.h).
constexpr uint32_t kVirtualEntries = zk_vq::kQueueDepth;
// Dword 0 of a virtual completion entry: a member of the group went out of
// service since the launch.
constexpr uint32_t kCqeMemberOut = zk_vq::kCqeMemberOut;
constexpr uint32_t kMaxVirtualQueues = zk_vq::kMaxQueues;
// Member queues: qid 1 carries notifications, qids 2-5 the engine's commands.
constexpr uint16_t kNotifyQid = 1;
constexpr uint16_t kFirstEngineQid = 2;
constexpr uint32_t kEngineQueues = 4;
constexpr uint32_t kMemberQueues = 5;
constexpr uint32_t kMaxMemberDepth = 512;
// Member commands carry at most this many pages: the only transfer size every
// member is known to take.
constexpr uint32_t kMemberCommandPages = 32;
// A virtual command's PRP list is one page.
constexpr uint32_t kMaxCommandPages = 512;
constexpr uint32_t kRaidCmds = 4096;
constexpr uint32_t kRaidCmdBytes = 1024;
// Retries of a member command that failed without do-not-retry.
constexpr uint32_t kMemberRetries = 3;
// How long a stop waits for member commands before their drives count as missing.
constexpr uint64_t kDrainNs = 5000000000ull;
constexpr uint32_t kMaxWarps = kPrimaryBlocks * kPrimaryWarps + kSecondaryBlocks * kSecondaryWarps;
// Notification groups: 12 virtual queues per group of the notification CID.
constexpr uint32_t kIrqGroups = (kMaxVirtualQueues + 11) / 12;
constexpr uint32_t kMaxEnginePages = 131072;

// Status fields as a completion's upper half carries them, without the phase
// bit: status code bits 7-0, status code type 10-8, do not retry bit 14.
constexpr uint16_t kStatusDnr = 1u << 14;
constexpr uint16_t kStatusMask = 0x47FF;
ZK_HD constexpr uint16_t nvme_status(uint16_t sct, uint16_t sc, bool dnr) {
    return static_cast<uint16_t>(sc | sct << 8 | (dnr ? kStatusDnr : 0));
}
constexpr uint16_t kScInvalidOpcode = 0x01;
constexpr uint16_t kScInvalidField = 0x02;
constexpr uint16_t kScDataTransfer = 0x04;
constexpr uint16_t kScInternal = 0x06;
constexpr uint16_t kScPrpOffset = 0x13;
constexpr uint16_t kScLbaRange = 0x80;
constexpr uint16_t kScUnrecoveredRead = 0x81;  // media error (type 2)
constexpr uint16_t kScUntranslated = 0x82;     // the engine cannot reach a page: bounce it
constexpr uint16_t kScReadOnly = 0x82;  // command specific (type 1)

// NVMe opcodes, of the virtual commands and the member commands alike.
constexpr uint8_t kOpFlush = zk_vq::kOpFlush;
constexpr uint8_t kOpWrite = zk_vq::kOpWrite;
constexpr uint8_t kOpRead = zk_vq::kOpRead;

// ---- State records ----------------------------------------------------------------

struct RaidCmd {
    uint32_t state;
    uint32_t pending;
    uint16_t cid;
    uint16_t qid;
    uint8_t g;
    uint8_t opcode;
    uint16_t kind;  // kJob*: how the command is carried out (engine_jobs.h dispatches on it)
    uint32_t pages;  // blocks of a read or write; 0 for a flush
    uint32_t read_member;
    uint64_t slba;
    uint64_t prp1;
    uint64_t prp2;
    uint64_t list;  // host-visible PRP list page of three pages or more, else 0
    // The walk's cursor.
    uint32_t copy;
    uint32_t column;
    uint64_t row;
    uint32_t status;  // status field of the CQE; merged by every warp that sees an error
    uint8_t unit;       // a background unit's index (kJobBackground)
    uint8_t row_locks;  // kRowLocks*: a RAID1/10 write's row locks
    uint16_t reserved78;
    uint8_t reserved[944];
};
static_assert(sizeof(RaidCmd) == kRaidCmdBytes);

// How an rcmd is carried out: the plain walk over its member commands, a
// parity job (RAID5/6 rows under row locks), or a unit of the background task.
enum JobKind : uint16_t { kJobWalk = 0, kJobParity = 1, kJobBackground = 2 };
// A RAID1/10 write of a group with a background task takes the row locks the
// task's units take, so that a copy never overwrites newer data.
enum RowLockState : uint8_t { kRowLocksNone = 0, kRowLocksWanted = 1, kRowLocksHeld = 2 };

enum RaidCmdState : uint32_t { kRcFree = 0, kRcSubmitting = 1, kRcRunning = 2, kRcPosting = 3 };

// One member command slot of an engine queue; the CID is its index.
struct MemberSlot {
    uint32_t state;     // kSlot*
    uint32_t rcmd;
    uint32_t retries;
    uint32_t tag;  // a parity job's run: rows << 16 | first row in its chunk << 8 | column
    uint64_t list_page;  // physical address of its PRP list page, 0: none
    uint64_t submit_ns;
    uint32_t sqe[16];
};
enum SlotState : uint32_t { kSlotFree = 0, kSlotBusy = 1, kSlotAbandoned = 2, kSlotCompleting = 3 };

struct MemberQueue {
    uint32_t lock;
    uint32_t inflight;
    uint32_t depth;  // 0: not served in this launch
    uint32_t hint;
    uint32_t owner;  // global warp id that reads the CQ
    uint32_t record;
    uint64_t sq;  // host-visible addresses of the rings and doorbells
    uint64_t cq;
    uint64_t sq_doorbell;
    uint64_t cq_doorbell;
};

struct VirtualQueue {
    uint32_t lock;
    uint32_t served;
    uint32_t owner;
    uint32_t record;
    uint32_t bad_doorbell;  // the last out-of-ring value reported, + 1
    uint32_t reserved;
    uint64_t sq;
    uint64_t cq;
    uint64_t sq_doorbell;
    uint64_t cq_doorbell;
};

struct GroupState {
    uint32_t served;
    uint32_t mode;
    uint32_t n;
    uint32_t n_d;
    uint64_t block_num;
    uint64_t mirror_base;
    uint32_t read_only;
    uint32_t read_rotor;
    uint32_t notify_rotor;
    uint32_t refusal_reported;
    uint32_t state;     // the record's group state
    uint32_t lock_writes;  // RAID1/10 writes take row locks (a background task may run)
    uint64_t sync_pos;  // member sectors; INIT and RESYNC, or a check's resume position
    uint32_t zero_init;     // the record's zero-init byte
    uint32_t check_policy;  // the record's check policy byte
    uint32_t speed;         // the record's rebuild speed byte
    uint32_t foreground;    // virtual commands of the group in flight
    uint64_t rebuilt;       // sectors the running rebuild finished on its members
    uint8_t instance[kMaxMembers];
    uint8_t record_state[kMaxMembers];
    uint8_t lba_shift[kMaxMembers];
    int32_t nsid[kMaxMembers];
    uint32_t notify_pending[kIrqGroups + 1];
    uint32_t notify_inflight[kIrqGroups + 1];
};

// A warp's deferred rcmds; only that warp reads and writes it.
struct WarpRing {
    uint32_t head;
    uint32_t tail;
    uint32_t ids[kRaidCmds];
};

// ---- Background task ------------------------------------------------------------------
// The control warp runs at most one background task per launch (rebuild,
// then initialisation or resynchronisation, then a consistency check; lowest
// group first), in units of kBgUnitRows member rows. Each unit is an rcmd
// of kind kJobBackground whose state is a BgUnit; it takes its row locks and
// engine pages all at once, reads, computes, writes, and is retired by the
// control warp in any order. Rows below the lowest unit not yet retired are
// done: that low-water mark is bg_cur_pos, which only grows.
constexpr uint32_t kBgUnitRows = 32;
constexpr uint32_t kBgMaxUnits = 32;
// Events a unit can hold until the control warp hands them to the host: a
// RAID10 row can report each of its mirror pairs.
constexpr uint32_t kBgUnitEvents = kBgUnitRows * kMaxMembers / 2;
constexpr uint32_t kBgMaxRuns = kBgUnitRows * kMaxMembers;
constexpr uint32_t kBgListPages = 2 * kMaxMembers;
constexpr uint32_t kCcEventCapacity = 8192;
// Event kinds in bits 63-56 of an event record; the position below.
constexpr uint64_t kCcFound = 1;
constexpr uint64_t kCcForceResynced = 2;
constexpr uint64_t kCcRepaired = 3;

enum BgKind : uint32_t { kBgNone = 0, kBgRebuild = 1, kBgZero = 2, kBgSync = 3, kBgCheck = 4 };

struct BgTask {
    uint32_t kind;    // kBg*; kBgNone until a task was chosen
    uint32_t g;
    uint32_t policy;  // a check's: 1 stop at the first finding, 2 repair
    uint32_t speed;   // units in flight at most
    uint32_t rebuild_mask;  // member slots being rebuilt
    uint32_t complete;      // bg_cur_pos reached bg_end_pos
    uint32_t halted;        // a check found a difference and stops there
    uint32_t found_reported;
    uint64_t next_row;  // first row no unit took yet
    uint64_t end_row;
    uint64_t end_pos;   // sectors
    uint64_t published_row;  // bg_cur_pos / 8
    uint64_t cap_row;        // rows at or above it are not done (a unit gave up); ~0: none
    uint64_t found_row;      // the first difference of a stopping check; ~0: none
    uint64_t found_position; // its event position
    uint64_t zero_page;      // the page zero-filling writes from
    uint32_t unit_state[kBgMaxUnits];  // kBu*
    uint32_t unit_rcmd[kBgMaxUnits];
};
enum BgUnitState : uint32_t { kBuFree = 0, kBuRunning = 1, kBuDone = 2 };

// ---- The warp's computing sections -----------------------------------------------------
// The leader (lane 0) runs the warp's engine work and decides what a job
// computes; the page arithmetic itself (parity, recovery, page copies) it
// hands to the whole warp. It publishes the section in the warp's WarpMath,
// the warp meets at a barrier, each lane takes its tiles of the pages
// (lane, 32), the warp meets again and the leader goes on. Meanwhile the
// other lanes wait for the next section (engine_lead_warp, engine_lanes.h).
enum LaneOp : uint32_t {
    kLaneXorGen = 1,      // p = XOR of data[0..d)
    kLanePqGen = 2,       // p (may be null) and q of data[0..d)
    kLanePqUpdate = 3,    // data index x changes from `from` to data[0]: p, q updated
    kLaneRecover1p = 4,   // data[x] from p
    kLaneRecover1q = 5,   // data[x] from q
    kLaneRecover2Data = 6,  // data[x], data[y] from p and q
    kLaneCopy = 7,        // data[0] = from
    kLaneLeave = 8,       // the leader's step ended: the lanes leave too
};
struct WarpMath {
    uint32_t op;       // kLane*
    uint32_t serving;  // the other lanes wait for sections (the leader's step runs)
    uint32_t d;
    uint32_t x;
    uint32_t y;
    uint32_t reserved;
    uint64_t* p;
    uint64_t* q;
    const uint64_t* from;
    uint64_t* data[kMaxMembers];
};

struct EngineIo {
    GroupState groups[kGroups];
    MemberQueue member_queues[kInstances][kMemberQueues];
    VirtualQueue virtual_queues[kGroups][kMaxVirtualQueues];
    MemberSlot slots[kInstances][kEngineQueues][kMaxMemberDepth];
    WarpRing deferred[kMaxWarps];
    WarpMath math[kMaxWarps];
    uint32_t instance_group[kInstances];  // group + 1, 0: no group
    uint32_t missing_mask;                // instances the engine marked missing
    uint32_t failed_mask;                 // instances the engine marked failed
    uint32_t verdict_lock;
    uint64_t last_progress_ns[kInstances];  // the last completion of the member's engine queues
    uint32_t dma_errors[kInstances];        // failed transfers of this launch (pd_dma_errors)
    uint32_t page_lock;
    uint32_t page_top;
    uint32_t notify_inflight_total;
    uint32_t drain_expired;
    uint32_t drained;  // the control warp found nothing in flight: every warp leaves
    uint64_t stop_seen_ns;
    uint64_t stall_scan_ns;  // the control warp's last look for stalled members
    uint64_t notify_page;  // physical address of the page notifications read into
    BgTask bg;
    uint64_t pages[kMaxEnginePages];
};

// ---- Parity jobs ----------------------------------------------------------------------
// A RAID5/6 write, and a RAID5/6 read of a group with a member it cannot
// read, are carried out chunk by chunk: a chunk is up to kChunkRows rows,
// taken with their row locks and all their engine pages at once, then
//   R  member reads into engine pages (or straight into the destination),
//      a column's consecutive rows in one command,
//   C  parity, or the lost blocks, computed by the warp that saw R end,
//   W  data and parity written to the writable columns,
// then the locks and pages are given back and the next chunk starts. A
// member command that fails for good marks its column bad for the command;
// a failed read sends the chunk back to planning, where the bad column is
// one more erasure.
constexpr uint32_t kChunkRows = 32;
// Engine pages a chunk may hold: rows x members stays below this bound, so
// that a chunk always fits into the page pool.
constexpr uint32_t kChunkPages = 64;
// Row locks: 2^26 words of parity_lock_hash, 0 or the holder's rcmd id + 1.
constexpr uint32_t kRowLockBits = 26;
// A member command outstanding this long without any completion from the
// member makes it missing: the drive driver's own command timeout.
constexpr uint64_t kMissingNs = 30000000000ull;
// How often the control warp looks for stalled members.
constexpr uint64_t kStallScanNs = 100000000ull;

enum ParityStrategy : uint32_t {
    kPsNone = 0,     // nothing of the command in the row
    kPsFullRow = 1,  // parity from the new data alone
    kPsRmw = 2,      // old data and parity read, parity updated by the change
    kPsRcw = 3,      // untouched data read, parity regenerated
    kPsDegraded = 4, // readable columns read, lost data rebuilt, parity regenerated
    kPsDirect = 5,   // a read whose blocks all come straight from their members
    kPsRebuild = 6,  // a read that rebuilds lost blocks into the destination
    kPsRefused = 7,  // more erasures than parity: nothing done in the row
};

struct ParityRow {
    uint64_t row;
    uint32_t strategy;
    uint32_t read_mask;    // columns read into engine pages
    uint32_t direct_mask;  // columns read straight into the destination
    uint32_t write_mask;   // columns written
    uint32_t lost_mask;    // data columns rebuilt
    uint32_t failed;       // columns whose member command failed for good
};

enum ParityPhase : uint32_t {
    kPjPlan = 0,
    kPjRead = 1,
    kPjAfterRead = 2,
    kPjWrite = 3,
    kPjAfterWrite = 4,
    kPjDone = 5,
};

struct ParityJob {
    uint32_t phase;
    uint32_t rows;      // rows of the current chunk
    uint32_t cursor;    // issue cursor: column x kChunkRows + row in chunk
    uint32_t bad_cols;  // columns that failed for good in this command
    uint32_t locks;     // lock words taken for the chunk
    uint32_t pages;     // engine pages held for the chunk
    uint32_t reserved[2];
    uint64_t next_row;  // first row of the current (or next) chunk
    uint64_t last_row;
    uint32_t lock_word[kChunkRows];
    ParityRow row[kChunkRows];
    uint64_t page[kChunkRows][kMaxMembers];  // engine page of (row, column), 0: none
};

// ---- Background units ------------------------------------------------------------------
// One member command run of a unit: `rows` consecutive member blocks of one
// column from `block`, the pages those of (set, page_column) from unit row
// `first`. Set 0 holds a row's blocks by column; set 1 the mirror half of a
// RAID10 check.
struct BgRun {
    uint8_t column;
    uint8_t set;
    uint8_t page_column;
    uint8_t first;
    uint8_t rows;
    uint8_t reserved[3];
    uint64_t block;
};

enum BgPhase : uint32_t { kBpRead = 0, kBpAfterRead = 1, kBpWrite = 2, kBpAfterWrite = 3, kBpDone = 4 };

struct BgUnit {
    uint32_t phase;
    uint32_t rows;
    uint64_t first_row;  // the task's row of unit row 0
    uint64_t lock_row;   // the row lock of unit row 0
    uint32_t cursor;     // run being issued
    uint32_t sub;        // its rows already issued
    uint32_t runs;
    uint32_t lost;       // columns the unit cannot read
    uint32_t failed;     // columns whose member command failed for good
    uint32_t aborted;    // the unit's rows do not count as done
    uint32_t events;
    uint32_t found;      // a stopping check found a difference at found_row
    uint64_t found_row;
    uint64_t found_position;
    uint32_t lists;      // list pages left in list_page
    uint32_t source;     // RAID1: the column copies are made from; RAID10: primaries served
    uint32_t from_mirror;  // RAID10 sync: primaries whose copy was read from the mirror
    uint64_t list_page[kBgListPages];
    uint64_t scratch[2];
    uint64_t page[2][kBgUnitRows][kMaxMembers];
    uint32_t write_mask[kBgUnitRows];
    BgRun run[kBgMaxRuns];
    uint64_t event[kBgUnitEvents];
};

}  // namespace zk_io

// ---- The warp's entry points (gpu_queue) ---------------------------------------------
// Builds the I/O state of a launch (gpu_state_init, one warp).
ZK_DEVICE void engine_io_init(IPCPage* page, int min_queue_length);
// One step of a warp's I/O work; `intake` false once the warp stopped taking
// virtual commands. Answers whether it did anything; `awaiting` tells
// whether the warp waits for completions of its member queues or for the
// background units in flight.
ZK_DEVICE bool engine_io_step(IPCPage* page, uint32_t warp_id, bool intake, bool stopping,
                              bool& awaiting);
// Whether a stopping warp may leave. The control warp (warp 0) decides, once
// the engine has nothing left in flight (every intake warp that started has
// stopped, every virtual command is posted, every notification answered),
// and its answer holds for every warp from then on: the counts can move again
// after it left (a notification the drain deadline gave up on completes
// late), and a warp that waited for them to read zero again would never
// leave, nor would its kernel end.
ZK_DEVICE bool engine_io_drained(uint32_t warp_id);
// Whether the warp reads a virtual submission queue or a member completion
// queue in this launch (ownership is set by engine_io_init).
ZK_DEVICE bool engine_io_owns_queues(uint32_t warp_id);
