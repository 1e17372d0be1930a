#pragma once
// virtport: the virtual storage miniport that presents the storage engine's
// drive groups as SCSI targets 0 to 3 and their virtual drives as logical
// units 0 to 7, and serves the service process's commands.
//
// Everything the driver keeps lives in VirtportAdapter (the adapter's device
// extension) or hangs from it, except the driver-wide values of driver.cpp
// (the adapter pointer of the process notification, the resolved
// ZwQueryInformationProcess, the GPU-driver pin table and the ECAM window
// table). All of the driver's code lives in namespace virtport so that it can
// share one program with the other miniport; ResetDriverGlobals puts every
// driver-wide value back for the next test.
#include <ntddk.h>
#include <scsiwmi.h>
#include <storport.h>
#include <zelkodriver_dll.h>

// The queue contract with the engine: fixed-width integers only.
#include "zelkoserver/gpu/device/virtual_queue.h"

namespace virtport {

// ---- Limits --------------------------------------------------------------
inline constexpr ULONG kMaxDriveGroups = 4;
inline constexpr ULONG kMaxVirtualDrives = 8;
inline constexpr ULONG kMaxQueues = zk_vq::kMaxQueues;
inline constexpr ULONG kDefaultMaxTransfer = 0x20000;
inline constexpr ULONG kDefaultPhysicalBreaks = 32;
inline constexpr ULONG kMaxMembers = 32;
inline constexpr ULONG kMemberRecordLength = 440;
inline constexpr ULONG kVdNqnLength = 223;
// A virtual drive takes at most 2^kMaxTransferShift blocks of 4 KiB per
// request (the service's largest setting), so that a request's pages always
// fit SrbExt::pages.
inline constexpr ULONG kMaxTransferShift = 9;
inline constexpr ULONG kMaxDataPages = 1UL << kMaxTransferShift;
inline constexpr ULONG kPageSize = 4096;

// ---- Virtual queues ------------------------------------------------------
// The engine's side of these values is the same header's (virtual_queue.h).
inline constexpr USHORT kQueueDepth = zk_vq::kQueueDepth;
inline constexpr ULONG kSqEntrySize = zk_vq::kSqEntryBytes;
inline constexpr ULONG kCqEntrySize = zk_vq::kCqEntryBytes;
// Command identifiers: engine-path requests use lun << 11 | tag (up to
// 16383), write-back entries index | 0x4000 (up to 4095 entries).
inline constexpr ULONG kCidTableSize = zk_vq::kRequestCids;
inline constexpr ULONG kWbTableSize = zk_vq::kWriteBackCids;
inline constexpr USHORT kCidWriteBack = zk_vq::kCidWriteBack;
// Commands a queue takes before it answers BUSY.
inline constexpr LONG kQueueLimit = zk_vq::kRequestLimit;
// NVMe opcodes of the virtual commands.
inline constexpr UCHAR kNvmeFlush = zk_vq::kOpFlush;
inline constexpr UCHAR kNvmeWrite = zk_vq::kOpWrite;
inline constexpr UCHAR kNvmeRead = zk_vq::kOpRead;
// Times an engine-path request is put into a queue at most.
inline constexpr ULONG kMaxSubmissions = 6;

// ---- Retry lists ---------------------------------------------------------
// Entry kinds on the retry lists (the word after the list link).
inline constexpr ULONG kKindRequest = 1;
inline constexpr ULONG kKindWriteBack = 2;
// Entries a retry thread takes off its lists per pass at most.
inline constexpr ULONG kRetryPassLimit = 65;

// ---- Write-back ----------------------------------------------------------
inline constexpr ULONG kWbPoolSize = 4096;
// Write-back commands a queue takes before a new one stays on the engine path.
inline constexpr LONG kWbQueueLimit = zk_vq::kWriteBackLimit;
// One bit per block, blocks 2^28 apart sharing a bit.
inline constexpr ULONG kRangeLockWords = 0x800000;
inline constexpr ULONG kRangeLockMask = 0x7FFFFF;
// A range of at most kMaxDataPages blocks touches at most this many words.
inline constexpr ULONG kMaxLockedWords = kMaxDataPages / 32 + 1;

// Drive-group mode flags.
inline constexpr LONG kModeDirectReads = 0x2;
inline constexpr LONG kModeDirectReadsSuspended = 0x20;

// Dword 0 of an engine completion entry: a member of the group went out of
// service since the engine's launch.
inline constexpr ULONG kCqeMemberOut = zk_vq::kCqeMemberOut;

// ---- Pool tags -----------------------------------------------------------
inline constexpr ULONG kTagDefault = PoolTag("CPPM");
inline constexpr ULONG kTagCpuNode = PoolTag("CPUN");
inline constexpr ULONG kTagCpuContext = PoolTag("DPCT");
inline constexpr ULONG kTagMonitor = PoolTag("CTLM");
inline constexpr ULONG kTagNameBuffer = PoolTag("ZBUF");
inline constexpr ULONG kTagQueues = PoolTag("DGQS");
inline constexpr ULONG kTagProcessName = PoolTag("PRCN");
inline constexpr ULONG kTagReserved = PoolTag("RSVD");
inline constexpr ULONG kTagRangeLock = PoolTag("RLOK");
inline constexpr ULONG kTagVraid = PoolTag("VRAD");

// ---- Records -------------------------------------------------------------
struct VirtportAdapter;
struct DgRecord;

struct SrbExt;
struct CpuContext;
struct VdRecord;

// The blocks of a virtual-drive slot under write-back (allocated at attach,
// released at detach unless aborted background writes still hold blocks in
// it; changed only with interlocked operations). Block b is
// bit b & 31 of word (b >> 5) & mask. The map has kRangeLockWords words, or
// fewer for a drive whose blocks (in the group's address space) all fit a
// smaller power of two: such a drive's blocks then never share a bit.
struct RangeLockMap {
    ULONG word_count;
    ULONG mask;  // word_count - 1
    volatile LONG words[1];
};

struct RangeLockWord {
    ULONG word;
    ULONG mask;
};

// A background write of the write-back path. Entry i of the driver's pool
// keeps command identifier i | 0x4000 for good. States: free (on the pool's
// free list, kind 0) -> in use (kind 2, from WbWrite; may sit on a retry
// list) -> free again (FinishWb). An entry whose command was aborted while
// the engine held it stays out of the pool, with its pages, until the late
// completion or a reset of its queue (`aborted`).
struct WbEntry {
    SLIST_ENTRY link;  // on a retry list
    ULONG kind;        // kKindWriteBack while in use
    SLIST_ENTRY free_link;
    USHORT index;
    USHORT cid;
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    UCHAR sqe[kSqEntrySize];
    UCHAR status;   // final SRB status; 2 or more marks the drive as failed
    UCHAR aborted;
    DgRecord* dg;
    VdRecord* vd;
    VirtportAdapter* adapter;
    ULONG64 lba;  // in the group's address space
    ULONG blocks;
    ULONG queue_index;
    CpuContext* cpu_ctx;
    ULONG submissions;
    ULONG pool;
    ULONG page_count;
    ULONG pages_held;
    PVOID pages[kMaxDataPages + 1];
    RangeLockWord locked[kMaxLockedWords];
    ULONG locked_count;
    LONGLONG started;
    LONGLONG freed;
};

// One virtual queue of a drive group, served by the GPU engine: a
// submission ring the driver fills and a completion ring the engine fills,
// both in the export driver's memory, with their doorbells in the group's
// doorbell page.
struct VirtQueue {
    DgRecord* dg;
    ULONG index;  // the CpuContext with this index polls the queue
    // QPC stamp of the last submission or completion; the activity monitor
    // counts a queue as busy for one second after it.
    volatile LONG64 last_activity;
    LIST_ENTRY link;  // in the queue list of CpuContext `index` while the group works
    UCHAR linked;
    KSPIN_LOCK lock;  // submission side
    UCHAR* sq;        // kQueueDepth entries of kSqEntrySize bytes
    UCHAR* cq;        // kQueueDepth entries of kCqEntrySize bytes
    ULONG64 sq_phys;
    ULONG64 cq_phys;
    volatile ULONG* sq_doorbell;
    volatile ULONG* cq_doorbell;
    USHORT depth;
    USHORT sq_head;  // last submission head a completion entry reported
    USHORT sq_tail;  // next free submission slot
    USHORT cq_head;  // next completion entry to look at
    USHORT qid;      // index + 1
    UCHAR phase;     // expected phase bit of the next completion entry
    USHORT irq_mask;  // (qid-1)/12 << 12 | 1 << (qid-1)%12
    USHORT irq_group;
    USHORT irq_bit;
    volatile LONG outstanding;  // commands whose completion this driver counts
    // Set when a table slot is filled; a reset clears the tables only then,
    // sparing 160 KiB of writes per queue for a queue that never carried a
    // command. Set under `lock` before the slot.
    volatile UCHAR tables_used;
    SrbExt* volatile cid_table[kCidTableSize];
    PVOID volatile wb_table[kWbTableSize];
};

// Virtual-drive states (VdRecord::state), changed only by compare-exchange:
//   free -> attaching -> working     (attach)
//   working -> detaching -> free     (detach)
// A paused drive stays working with `paused` = 1.
enum VdState : LONG { kVdFree = 0, kVdAttaching = 1, kVdWorking = 2, kVdDetaching = 3 };
struct VdRecord {
    ULONG dg_id;
    ULONG vd_id;
    ULONG64 offset_blocks;  // first block in the group's address space
    ULONG64 size_blocks;    // capacity in 4 KiB blocks
    CHAR nqn[kVdNqnLength];
    CHAR model[40];
    CHAR serial[20];
    CHAR firmware[8];
    // SYNCHRONIZE CACHE requests waiting for the drive's write-back writes,
    // oldest first, under `lock`.
    LIST_ENTRY flush_waiters;
    KSPIN_LOCK lock;
    ULONG granularity;  // optimal transfer granularity in blocks
    ULONG max_pages;    // most 4 KiB blocks per request
    ULONG max_bytes;
    ULONG bounce_writes;  // only the low byte counts
    ULONG direct_reads;
    DgRecord* dg;
    UCHAR read_cache;
    UCHAR write_cache;
    UCHAR limits_holder;  // this drive holds the adapter's limits gate
    RangeLockMap* range_map;  // null: no write-back for this drive
    volatile LONG pending_flushes;
    volatile LONG paused;
    volatile LONG outstanding;
    volatile LONG wb_outstanding;
    // Aborted background writes the engine may still carry out; their blocks
    // stay locked in `range_map`, which a detach keeps while any is out.
    // Attach leaves it as it is.
    volatile LONG aborted_wb;
    volatile LONG vraid_in_flight;
    // Requests between their check of the drive and the end of their
    // submission (EnterDrive/LeaveDrive); a detach waits for them after it
    // marked the drive and before it aborts.
    volatile LONG entering;
    volatile LONG state;  // VdState
    volatile LONG error;
};

// ---- Direct reads --------------------------------------------------------
// A queue with `outstanding` + 1 at or above this counts as busy.
inline constexpr ULONG kVraidBusyThreshold = 8;
// Direct reads in flight per queue.
inline constexpr ULONG kVraidQueueLimit = 1;
// Scratch pages per queue for the parity blocks between a member's data
// blocks (RAID5, RAID6).
inline constexpr ULONG kVraidScratchRaid5 = 256;
inline constexpr ULONG kVraidScratchRaid6 = 512;
inline constexpr ULONG kVraidSubCmdSize = 4582;
inline constexpr ULONG kVraidSubCmdInputLength = 4688;
inline constexpr ULONG kVraidSubCmdDeviceOffset = 400;
// Page addresses a sub-command record has room for.
inline constexpr ULONG kVraidSubCmdMaxPages = 513;

// A free IRP of a queue's pool.
struct VraidIrpEntry {
    SLIST_ENTRY link;
    PIRP irp;
};

// A scratch page of a queue's pool. While a direct read holds it, `link`
// chains it into the read's list of taken pages.
struct VraidScratchEntry {
    SLIST_ENTRY link;
    PVOID va;
    ULONG64 pa;
};

// The direct-read resources of one queue index of a group: an IRP per
// member and, for parity groups, scratch pages. Everything a direct read
// needs is taken from here, so it never allocates on the way to the members
// beyond its master record.
struct VraidQueueSlot {
    DgRecord* dg;
    ULONG busy_threshold;
    ULONG queue_limit;
    volatile LONG64 busy_stamp;  // QPC when the queue was last seen busy
    volatile LONG in_flight;
    PVOID irp_memory;
    VraidIrpEntry* irp_entries;
    ULONG irp_total;
    volatile LONG irp_free;
    SLIST_HEADER irp_list;
    PVOID parity_memory;
    VraidScratchEntry* parity_entries;
    ULONG parity_total;
    volatile LONG parity_free;
    SLIST_HEADER parity_list;
};

// One direct read: the request, where its data lands, and what it took from
// its queue's pools; `member_count` sub-command records (kVraidSubCmdSize
// bytes each, record i for member i) follow it.
struct VraidMaster {
    SrbExt* ext;
    UCHAR bounced;
    PVOID bounce;
    PVOID caller;
    ULONG64 start_byte;
    ULONG length;
    ULONG raid_mode;
    UCHAR parity_count;
    UCHAR member_count;
    ULONG used;  // records that got pages
    VraidQueueSlot* slot;
    ULONG irps_taken;
    VraidIrpEntry* irps[kMaxMembers];
    VraidScratchEntry* scratch;  // taken scratch pages, chained by `link`
    ULONG scratch_taken;
    // The records; the variable part of the allocation.
    UCHAR* Record(ULONG i) {
        return reinterpret_cast<UCHAR*>(this + 1) + SIZE_T(i) * kVraidSubCmdSize;
    }
};

// Drive-group states (DgRecord::state), changed only by compare-exchange:
//   free -> creating -> working      (create)
//   working -> deleting -> free      (delete), or back to working while
//   virtual drives remain attached.
enum DgState : LONG { kDgFree = 0, kDgCreating = 1, kDgWorking = 2, kDgDeleting = 3 };
// States of a group's direct-read resources (DgRecord::vraid_state): none
// before the adapter's set-up, released (no pools), ready, being rebuilt (a
// create or resume makes new pools), failed (no pools could be made).
enum VraidState : LONG {
    kVraidNone = 0,
    kVraidReleased = 1,
    kVraidReady = 2,
    kVraidRebuilding = 3,
    kVraidFailed = 4,
};
// One member of a drive group: its state word (1 = usable), its drive id and
// the first kMemberRecordLength bytes of its registration record (zeros when
// the drive was not registered). The device object in the copy stays
// referenced while the state word is 1.
struct DgMember {
    USHORT state;
    USHORT drive_id;
    UCHAR registration[kMemberRecordLength];
};

struct DgRecord {
    ULONG id;
    ULONG64 size_blocks;  // the group's address space in 4 KiB blocks
    volatile ULONG* doorbells;  // the group's doorbell page
    ULONG queue_count;
    VirtQueue* queues;  // queue_count entries ("DGQS")
    VdRecord vd[kMaxVirtualDrives];
    VirtportAdapter* adapter;
    ULONG raid_mode;       // 1..5
    UCHAR parity_count;    // 0, 1 or 2
    UCHAR member_count;    // 0..kMaxMembers
    UCHAR irp_stack_size;  // of the group's direct-read IRPs; 0 while they are gone
    DgMember members[kMaxMembers];
    VraidQueueSlot* vraid_slots;  // queue_count entries ("VRAD"); null: none
    KSPIN_LOCK lock;            // create, resume and delete
    volatile LONG vraid_state;  // VraidState
    volatile LONG vraid_in_flight;
    volatile LONG vd_count;
    volatile LONG state;       // DgState
    volatile LONG mode_flags;  // kModeDirectReads, kModeDirectReadsSuspended
};

// Per-queue-index polling and retry context, bound to one processor.
//
// Retry lists: producers (HwStartIo, the completion DPCs, detach) push onto
// list (retry_index + 1) & 1; the context's retry thread alone changes
// retry_index, drains one list and puts what must wait onto the other. The
// thread runs from the first attached virtual drive to the last detach (or
// adapter removal); `retry_in_pass` is 1 while it works through the lists, so
// that a detach or bus reset can wait for the pass to end before it empties
// them.
struct CpuContext {
    VirtportAdapter* adapter;
    ULONG index;
    PROCESSOR_NUMBER processor;
    ULONG node;
    ULONG counter_limit;
    ULONG cqe_step_limit;
    ULONG irq_step_limit;
    LONGLONG retry_interval;
    LIST_ENTRY queues;  // VirtQueues polled on this processor
    KSPIN_LOCK lock;
    KDPC dpc;         // the poll timer's
    KDPC dpc_urgent;  // the engine's notifications'
    GROUP_AFFINITY affinity;  // the context's processor
    SLIST_HEADER retry_lists[2];
    volatile LONG retry_index;
    volatile LONG retry_running;
    volatile LONG retry_in_pass;
    LARGE_INTEGER retry_period;  // relative, 100-ns units
    HANDLE retry_thread;
    KEVENT retry_event;
};

// The request context of every request (Storport's SRB extension; the
// registration sets SrbExtensionSize to its size). It lives from HwStartIo to
// the request's completion and is cleared and filled from the request at
// HwStartIo (InitSrbExt). It begins with a list link and `kind` so that lists
// of the driver can hold it beside other entries.
struct SrbExt {
    SLIST_ENTRY link;  // on a retry list
    ULONG kind;        // kKindRequest
    VirtportAdapter* adapter;
    PVOID srb;         // the Storport request
    ULONG function;    // SRB function
    PVOID data;        // data buffer
    ULONG length;      // data transfer length
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    ULONG tag;         // the request's queue tag
    PUCHAR cdb;
    ULONG cdb_length;
    ULONG cpu_number;
    ULONG queue_index;  // cpu_number modulo the queue count
    CpuContext* cpu_ctx;
    ULONG pool;         // DMA page pool (NUMA node of cpu_number)
    UCHAR status;      // SRB status given at completion
    void (*on_complete)(SrbExt* ext);
    DgRecord* dg;
    VdRecord* vd;
    UCHAR is_write;
    UCHAR is_flush;
    UCHAR bounced;      // the data goes through DMA pages
    ULONG64 lba;        // first block in the group's address space
    ULONG blocks;
    ULONG page_count;   // data pages of the request
    ULONG pages_held;   // pages taken from the pool, the list page included
    PVOID pages[kMaxDataPages + 1];
    UCHAR sqe[kSqEntrySize];
    UCHAR range_wait;
    UCHAR counted;      // already counted in the drive's and adapter's outstanding
    ULONG submissions;  // times the request was put into a queue
    // Set when an abort found the request's command with the engine while it
    // names the caller's own pages: the request completes with this status
    // when its command comes back, not before.
    UCHAR abort_status;
    LIST_ENTRY flush_link;  // in the drive's flush waiters
    // A direct read: its master record, set while it goes to the members;
    // the sub-commands not yet finished; the read's status so far.
    UCHAR is_vraid;
    VraidMaster* master;
    volatile LONG remaining;
    volatile LONG master_status;
    // A WMI request: the request, the data area, the minor function and what
    // the provider's callbacks posted.
    SCSIWMI_REQUEST_CONTEXT wmi;
};

// The controller activity monitor.
struct MonitorContext {
    HANDLE thread;
    KEVENT event;
    LARGE_INTEGER timeout;  // -10000000: one second, relative
    UCHAR running;
    volatile ULONG64* status_word;  // the controller status word
};

struct VirtportAdapter {
    // Processors
    ULONG cpu_count;
    ULONG* cpu_node;  // NUMA node per processor index ("CPUN")

    // Device objects
    PDEVICE_OBJECT adapter_device;
    PDRIVER_OBJECT driver_object;
    PDEVICE_OBJECT physical_device;
    PDEVICE_OBJECT lower_device;

    DgRecord dg[kMaxDriveGroups];

    CpuContext* cpu_ctx;  // queue_count entries ("DPCT")
    ULONG queue_count;

    // Polling limits copied into every CpuContext
    ULONG counter_limit;
    ULONG cqe_step_limit;
    ULONG irq_step_limit;
    LONGLONG retry_interval;  // 100-ns units

    // Flags
    volatile UCHAR shutting_down;
    // Detaches and bus resets emptying the retry lists right now; retry
    // threads submit nothing while it is above 0.
    volatile LONG vd_destroy_in_progress;
    // Set once no engine runs any more (the bound service exited, or the
    // adapter goes with no service bound): aborted commands then hold
    // nothing back.
    volatile LONG engine_stopped;
    // Held (1) while retry threads are started or stopped.
    volatile LONG retry_control;
    // A flush waiter met a full queue and went back to its list; a retry
    // thread issues it on its next pass.
    volatile LONG flush_stalled;
    UCHAR link_created;

    PVOID pnp_notification;
    KSPIN_LOCK config_lock;

    // Poll timer block
    ULONG adaptive_mode;
    ULONG timer_mode;        // 1 idle, 2 busy
    ULONG timer_resolution;  // 100-ns units, 0 = leave the system's alone
    PEX_TIMER busy_timer;
    PEX_TIMER idle_timer;
    ULONG64 busy_period;  // 100-ns units
    ULONG64 idle_period;  // 100-ns units
    EXT_SET_PARAMETERS busy_params;
    EXT_SET_PARAMETERS idle_params;
    ULONG64 idle_no_wake_tolerance;  // 100-ns units
    ULONG busy_io_step;
    LONGLONG qpc_frequency;
    LONGLONG last_idle_switch;
    LONGLONG last_mode_check;

    SCSI_WMILIB_CONTEXT wmi_context;  // the adapter's two WMI data blocks

    ULONG firmware_revision;
    PPORT_CONFIGURATION_INFORMATION config_info;
    MonitorContext* monitor;  // ("CTLM")

    // Direct-read settings
    UCHAR vraid_enabled;
    ULONG vraid_limit;

    // Test counters
    UCHAR test_info;
    volatile LONG submitted_count;
    volatile LONG direct_read_count;

    volatile LONG limits_gate;     // 0 free, 1 held
    // Data pages of a kernel-pool node, as the last drive attach found them
    // (QueryPoolPages); 0 while unknown.
    volatile LONG pool_pages;
    volatile LONG polling_active;  // 1 while a virtual drive is attached

    // Counters, changed only by interlocked operations
    volatile LONG working_dg_count;
    volatile LONG vd_count;
    volatile LONG outstanding;
    volatile LONG vraid_in_flight;
    volatile LONG pending_flushes;
    volatile LONG service_in_flight;

    // Service binding
    PEPROCESS volatile bound_process;
    volatile LONG accepting_service_requests;

    // Registrations made at set-up, undone at tear-down
    UCHAR process_notify_registered;
    UCHAR vport_registered;
};

// ---- driver.cpp ----------------------------------------------------------
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
void LogError(PCSTR format, ...);
// Pool with a tag ("CPPM" when none is given), cleared unless asked not to.
PVOID AllocPool(SIZE_T size, ULONG tag = 0, bool zero = true);
void FreePool(PVOID block, ULONG tag = 0);
// Puts every driver-wide value back to its state before DriverEntry.
void ResetDriverGlobals();

// Clears the request's context and fills it from the request.
SrbExt* InitSrbExt(VirtportAdapter* adapter, PVOID srb);

// ---- tunables.cpp --------------------------------------------------------
void ReadTunables(VirtportAdapter* adapter);
// Moves a test counter (`submitted_count`, `direct_read_count`) by `by`.
// The counters are kept only while ENABLE_TEST_INFO is on; off, they stay
// at 0xFFFFFFFF, which reads as "not kept" rather than as a total.
inline void CountTestEvent(VirtportAdapter* adapter, volatile LONG* counter, LONG by = 1) {
    if (adapter->test_info) {
        InterlockedExchangeAdd(counter, by);
    }
}

// ---- adapter.cpp ---------------------------------------------------------
ULONG VirtportHwFindAdapter(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                            PVOID lower_device, PCHAR argument_string,
                            PPORT_CONFIGURATION_INFORMATION config_info, PBOOLEAN again);
BOOLEAN VirtportHwInitialize(PVOID device_extension);
BOOLEAN VirtportHwPassiveInitialize(PVOID device_extension);
SCSI_ADAPTER_CONTROL_STATUS VirtportHwAdapterControl(PVOID device_extension,
                                                     SCSI_ADAPTER_CONTROL_TYPE type,
                                                     PVOID parameters);
SCSI_UNIT_CONTROL_STATUS VirtportHwUnitControl(PVOID device_extension, SCSI_UNIT_CONTROL_TYPE type,
                                               PVOID parameters);
void VirtportHwFreeAdapterResources(PVOID device_extension);
BOOLEAN VirtportHwStartIo(PVOID device_extension, PVOID srb);
BOOLEAN VirtportHwResetBus(PVOID device_extension, ULONG path_id);
UCHAR HandlePnpRequest(VirtportAdapter* adapter, PVOID srb);
void RemoveAdapter(VirtportAdapter* adapter);
// Gives the limits gate back when `vd` holds it (the READ CAPACITY answer of
// the unit that Storport is configuring).
void ReleaseLimitsGate(VirtportAdapter* adapter, VdRecord* vd);
// How long a unit start waits for the limits gate before it gives up.
inline constexpr ULONG kLimitsGateWaitMs = 30000;

// ---- timers.cpp ----------------------------------------------------------
// Creates both poll timers and starts one: the idle timer in adaptive mode,
// else the busy timer.
NTSTATUS CreatePollTimers(VirtportAdapter* adapter);
// Cancels both timers and starts the one of `mode` (1 idle, 2 busy) at once
// with its period.
void SetTimerMode(VirtportAdapter* adapter, ULONG mode);
// On every tick in adaptive mode: busy while at least busy_io_step requests
// are outstanding, idle otherwise, going idle at most once a second.
void AdaptTimerMode(VirtportAdapter* adapter);
// Polls the named queues of a drive group; the export driver calls it when a
// member drive's notification queue sees a completion.
void VportPollDgCallback(PVOID adapter, ULONG dg_id, USHORT queue_mask);
void DeletePollTimers(VirtportAdapter* adapter);
// Both polling DPCs of a context, targeted at its processor.
void InitPollDpcs(CpuContext* context);
// Walks the completion queues of the context's processor: up to `passes`
// passes of up to `limit` entries per queue, within the DPC watchdog's budget
// (arguments: limit and passes as pointer-sized values).
void QueuePollDpc(PKDPC dpc, PVOID context, PVOID limit, PVOID passes);

// ---- groups.cpp ----------------------------------------------------------
NTSTATUS SetupDriveGroups(VirtportAdapter* adapter);
void FreeDriveGroups(VirtportAdapter* adapter);
// Payloads as the service builds them; the operations read the fields named
// in their records.
NTSTATUS DgCreate(VirtportAdapter* adapter, const UCHAR* params);
NTSTATUS DgDelete(VirtportAdapter* adapter, DgRecord* dg);
NTSTATUS DgResetQueues(DgRecord* dg);
NTSTATUS DgResume(DgRecord* dg, const UCHAR* params);
NTSTATUS VdAttach(VirtportAdapter* adapter, const UCHAR* params);
NTSTATUS VdDetach(VirtportAdapter* adapter, VdRecord* vd);
NTSTATUS VdPause(VirtportAdapter* adapter, ULONG id_word);
NTSTATUS VdResume(VirtportAdapter* adapter, ULONG64 resume_word);
NTSTATUS DestroyAll(VirtportAdapter* adapter);
// The working group and drive of a target and lun; false when there is none.
bool ResolveUnit(VirtportAdapter* adapter, UCHAR target, UCHAR lun, DgRecord** dg, VdRecord** vd);
// Waits in 1 ms steps until `counter` is 0.
void WaitForZero(volatile LONG* counter);

// ---- queues.cpp ----------------------------------------------------------
// Takes group `dg`'s doorbell page and ring memory from the export driver
// and prepares its queues; 0xC00000E5 when the memory is not available,
// 0xC00001AD when the queue array cannot be allocated.
NTSTATUS SetupQueues(VirtportAdapter* adapter, DgRecord* dg);
// Empty rings, heads and tails 0, phase 1, tables cleared, doorbells 0.
void ResetQueue(VirtQueue* queue);
// Puts a read or write on its group's queue: 0 (completes later) or
// SRB_STATUS_BUSY.
UCHAR SubmitToEngine(SrbExt* ext);
// The request's data pages and PRP entries; false (nothing held) on failure.
bool BuildDataPages(SrbExt* ext, ULONG64* prp1, ULONG64* prp2);
// The same, always through DMA pages.
bool BuildRetryPages(SrbExt* ext, ULONG64* prp1, ULONG64* prp2);
// Puts the request's entry into the queue: 0 or SRB_STATUS_BUSY. A resubmit
// is neither limited nor counted.
// Under the queue's lock: the submission tail after one more entry, or
// kSqNoRoom when the queue holds `limit` outstanding commands (a first
// submission only; a resubmission was counted already) or its ring is full.
inline constexpr LONG kSqNoRoom = -1;
LONG NextSqTail(const VirtQueue* queue, LONG limit, bool resubmit);
// One submission, of a request or a write-back alike: its entry, the slot
// its identifier names (a request's refuses a second owner, a write-back's
// is its own), and the counts a first submission raises.
struct QueuedEntry {
    const UCHAR* sqe = nullptr;
    USHORT cid = 0;
    PVOID owner = nullptr;                  // the SrbExt or WbEntry
    LONG limit = 0;                         // kQueueLimit or kWbQueueLimit
    volatile LONG* drive_count = nullptr;   // the drive's count; null: counted already
};
UCHAR SubmitEntry(VirtportAdapter* adapter, VirtQueue* queue, const QueuedEntry& entry,
                  bool resubmit);
UCHAR SubmitSqe(SrbExt* ext, VirtQueue* queue, bool resubmit);
// Gives the request's pool pages back.
void ReleaseDataPages(SrbExt* ext);
// Takes pool pages for `length` bytes (copying `data` into them when given),
// records them in `pages`/`pages_held` and fills the PRP entries (a list page
// from three pages on); false on failure, with what was taken recorded.
bool BuildPoolPrps(ULONG pool, PVOID* pages, ULONG* pages_held, const void* data, ULONG length,
                   ULONG64* prp1, ULONG64* prp2);
// Pool pages a request of `pages` data pages takes through DMA pages: the
// data pages, plus the PRP list page from three pages on.
ULONG BouncePoolPages(ULONG pages);
// Data pages of one kernel-pool node as the export driver describes its
// pool (a request's DMA pages all come from one node); 0 when it cannot.
ULONG QueryPoolPages();
// False when the request's DMA pages outnumber a whole pool node, so that
// no wait on the retry lists can ever give them (an unknown pool size
// holds anything).
bool PoolCanEverHold(const SrbExt* ext);
// The command identifier of an engine-path request: lun << 11 | tag.
USHORT RequestCid(const SrbExt* ext);

// ---- completion.cpp ------------------------------------------------------
// Consumes up to `limit` completion entries; answers how many.
ULONG PollCompletionQueue(VirtQueue* queue, ULONG limit);
// True when the queue's outstanding count drops by one.
bool CompleteCqe(SrbExt* ext, USHORT status_word);
UCHAR NvmeToSrbStatus(USHORT status_word);
// The one way every request ends: status, SCSI status and sense data, pages
// back, and the port told.
void CompleteRequest(SrbExt* ext, UCHAR status);
UCHAR QueueFlush(SrbExt* ext);
void IssueNextFlush(VdRecord* vd);
void CompleteFlush(SrbExt* ext, USHORT status_word);
void CompleteFlushWaiters(VdRecord* vd, UCHAR status);

// ---- retry.cpp -----------------------------------------------------------
// Puts a request on its context's retry list (its DMA pages go back first);
// false when its drive no longer works (the caller completes it).
bool QueueRequestForRetry(SrbExt* ext);
// The same for a direct read that failed on a member drive; it counts again
// in the drive's and adapter's outstanding.
bool RequeueDirectRead(SrbExt* ext);
void CreateRetryThread(VirtportAdapter* adapter);
// Signals every retry thread and waits until each has ended.
void StopRetryThreads(VirtportAdapter* adapter);
void RetryThread(PVOID context);
// Ends the commands in the engine's queues of the matching requests (0xFF
// matches any target or lun) with `status`. The commands stay in the
// engine's queues: their identifier slots and DMA pages stay reserved until
// their late completions come back, and a read or write with the caller's
// own pages completes only then. With `queues_reset` (the queues are being reset, or no
// engine runs) everything ends at once and nothing is reserved.
void AbortQueued(VirtportAdapter* adapter, UCHAR path, UCHAR target, UCHAR lun, UCHAR status,
                 bool queues_reset = false);
// The same for one queue, with its context's lock held.
void AbortQueueTables(VirtQueue* queue, UCHAR target, UCHAR lun, UCHAR status, bool queues_reset);
// Gives back the identifier slots and pages that aborted commands reserved.
void ReleaseReservedSlots(VirtQueue* queue);
// A reserved slot's late completion: pages back, slot free.
void ReleaseReservedSlot(PVOID slot);
bool IsReservedSlot(const void* slot);
void FlushRetryLists(VirtportAdapter* adapter);
void FlushRetryListsOfDrive(VirtportAdapter* adapter, VdRecord* vd);
// Waits until no retry thread is in a pass (after vd_destroy_in_progress was
// raised).
void WaitForRetryPasses(VirtportAdapter* adapter);
// Fills a virtual queue entry: a read or write of a request or a write-back
// (pages and blocks), or a flush (identifier only: no pages, 0 blocks).
void FillIoEntry(UCHAR* sqe, UCHAR opcode, USHORT cid, ULONG64 lba, ULONG blocks, ULONG64 prp1,
                 ULONG64 prp2);

// ---- writeback.cpp -------------------------------------------------------
void InitWbPool();
// Free entries of the pool (for tests).
ULONG WbFreeCount();
bool WbEligible(const SrbExt* ext);
// SRB_STATUS_SUCCESS when the write-back path took the write (it completes
// now), 2 when not (it goes to the engine path).
UCHAR WbWrite(SrbExt* ext);
UCHAR SubmitWb(WbEntry* entry, VirtQueue* queue, bool resubmit);
// True when the queue's outstanding count drops by one.
bool CompleteCqe_WB(WbEntry* entry, USHORT status_word);
bool RetryWb(WbEntry* entry);
bool QueueWbForRetry(WbEntry* entry);
void FinishWb(WbEntry* entry);
// A write-back entry leaves the drive's count (the adapter's too): the next
// flush waiter goes out when it was the last. Then FinishWb.
void EndWb(WbEntry* entry);
// An aborted entry's late completion or its queue's reset: its blocks
// unlocked, pages back, entry free.
void ReleaseAbortedWb(WbEntry* entry);
bool LockRange(RangeLockMap* map, ULONG64 lba, ULONG count, RangeLockWord* pairs, ULONG* pair_count);
bool RangeOverlaps(RangeLockMap* map, ULONG64 lba, ULONG count);
void UnlockRange(RangeLockMap* map, const RangeLockWord* pairs, ULONG pair_count);
// MODE SELECT(6) with the caching page; SetWriteCache answers 0 (pending)
// when the member drives' caches must follow, which WriteCacheWorkItem does.
UCHAR ModeSelect(SrbExt* ext);
UCHAR SetWriteCache(SrbExt* ext, bool wanted);
void WriteCacheWorkItem(PVOID device_extension, PVOID context, PVOID item);
// ZELKONVME_ENABLE_VWC (on) or ZELKONVME_DISABLE_VWC to every registered
// member drive, waiting at PASSIVE_LEVEL for all answers: 0x01 when each
// succeeded, else 0x04.
UCHAR SetMemberVwc(SrbExt* ext, bool on);
// A member's answer to SetMemberVwc: a failure moves the fan-out's result
// to 0x04; the routine ends the request itself.
NTSTATUS VwcRequestCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// The slot's map (attach; a map still there is kept) and its release.
void AllocRangeLockMap(VdRecord* vd);
void FreeRangeLockMap(VdRecord* vd);
// A cleared map for blocks below `end_block`; null when memory is short.
RangeLockMap* NewRangeLockMap(ULONG64 end_block);
void DeleteRangeLockMap(RangeLockMap* map);
// Aborts the write-back commands of the queue's table that match, with its
// context's lock held.
void AbortWbTable(VirtQueue* queue, UCHAR path, UCHAR target, UCHAR lun, bool queues_reset);
// Gives back the entries whose commands were aborted (queue reset).
void ReleaseAbortedWbSlots(VirtQueue* queue);
// Issues the waiting flushes that met a full queue.
void IssueStalledFlushes(VirtportAdapter* adapter);

// ---- scsi.cpp ------------------------------------------------------------
// A request counts itself in before it looks at its drive's state once more:
// false (not counted) when a detach has marked the drive meanwhile.
// LeaveDrive ends the count once the request is submitted or answered.
bool EnterDrive(VdRecord* vd);
void LeaveDrive(VdRecord* vd);
// Answers a SCSI command of a working drive: an SRB status, 0 when the
// request completes later.
UCHAR ExecuteCdb(SrbExt* ext);
// ResolveUnit for a request's address: 0 when it names a working drive, else
// the SRB status that refuses it (INVALID_LUN in a working group, else
// INVALID_TARGET_ID).
UCHAR ResolveRequestUnit(VirtportAdapter* adapter, const SrbExt* ext, DgRecord** dg, VdRecord** vd);

// ---- vraid.cpp -----------------------------------------------------------
// The per-queue slot array of every group (adapter set-up): `vraid_state` 1,
// or 4 when the array cannot be had. FreeVraidSlots gives the pools and the
// arrays back (adapter tear-down; state 0).
void SetupVraidSlots(VirtportAdapter* adapter);
void FreeVraidSlots(VirtportAdapter* adapter);
// A group's direct-read pools, with IRPs of `stack` locations; false (state
// 4, the group works without direct reads) when they cannot be set up.
bool SetupVraid(DgRecord* dg, UCHAR stack, ULONG busy_threshold = kVraidBusyThreshold,
                ULONG queue_limit = kVraidQueueLimit);
// Waits for the group's direct reads (and a pool rebuild) to end, then
// releases the pools (state 1).
void ReleaseVraid(DgRecord* dg);
// Rebuilds the IRP pools for a larger stack size once the group's direct
// reads have drained; false (state 4) on failure.
bool RebuildIrpPools(DgRecord* dg, UCHAR stack);
// True when the read may go the direct way; it is then counted in (the
// queue slot's, the drive's, the group's and the adapter's in-flight
// counts).
bool VraidEligible(SrbExt* ext);
// 0 when the read went to the member drives; any other value sends it to
// the engine path (its counts undone).
UCHAR StartDirectRead(SrbExt* ext);
// Lays the read's pages out on the members' sub-command records.
UCHAR DistributePages(SrbExt* ext, VraidMaster* master);
NTSTATUS VraidIrpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
void VraidMasterCompletion(SrbExt* ext);
void ReleaseDirectRead(SrbExt* ext);

// ---- process.cpp ---------------------------------------------------------
bool LoadUndocumentKernelAPI();
NTSTATUS RegisterProcessNotify(VirtportAdapter* adapter);
void UnregisterProcessNotify();
void ProcessNotifyRoutine(PEPROCESS process, HANDLE process_id, PPS_CREATE_NOTIFY_INFO create_info);
void ServiceProcessExit(PEPROCESS process);
NTSTATUS GetProcessImageName(PEPROCESS process, PVOID buffer, ULONG size);
// True when the image path's base name is "zelko_server.exe" (any case).
bool IsServiceImage(PCUNICODE_STRING image_path);
void InitPinTable();
NTSTATUS PinGpuDriver();
void UnpinGpuDriver();
// The pinned device objects (for tests).
ULONG PinnedDeviceCount();

// ---- monitor.cpp ---------------------------------------------------------
NTSTATUS InitCtlrMonitor(VirtportAdapter* adapter);
NTSTATUS CreateCtlrMonitorThread(VirtportAdapter* adapter);
void CtlrMonitorThread(PVOID context);
void StopCtlrMonitorThread(VirtportAdapter* adapter);
void WakeMonitor(VirtportAdapter* adapter);

// ---- service.cpp ---------------------------------------------------------
void VirtportHwProcessServiceRequest(PVOID device_extension, PVOID irp);
void VirtportHwCompleteServiceIrp(PVOID device_extension);

// ---- wmi.cpp -------------------------------------------------------------
// The WMI data provider: two blocks, served through the SCSI WMI library.
void InitWmiContext(VirtportAdapter* adapter);
UCHAR HandleWmiRequest(SrbExt* ext);
UCHAR WmiQueryRegInfo(PVOID adapter, PSCSIWMI_REQUEST_CONTEXT context, PWCHAR* mof_resource_name);
UCHAR WmiQueryDataBlock(PVOID adapter, PSCSIWMI_REQUEST_CONTEXT context, ULONG guid_index,
                        ULONG instance_index, ULONG instance_count, PULONG instance_length_array,
                        ULONG buffer_avail, PUCHAR buffer);
UCHAR WmiExecuteMethod(PVOID adapter, PSCSIWMI_REQUEST_CONTEXT context, ULONG guid_index,
                       ULONG instance_index, ULONG method_id, ULONG in_buffer_size,
                       ULONG out_buffer_size, PUCHAR buffer);
// Posts the answer through the library and puts it on the request.
void PostWmi(PSCSIWMI_REQUEST_CONTEXT context, UCHAR status, ULONG size);

// ---- Member-drive control requests (member.cpp) --------------------------
// The "NvmeMini" control codes of the member drives' driver.
inline constexpr ULONG kNvmeMiniReset = 0xE1232004;
inline constexpr ULONG kNvmeMiniInternalIo = 0xE1232010;
inline constexpr ULONG kNvmeMiniDealloc = 0xE1232014;
inline constexpr ULONG kNvmeMiniSecureSend = 0xE1232020;
inline constexpr ULONG kNvmeMiniSecureRecv = 0xE1232024;
inline constexpr ULONG kNvmeMiniSetDgId = 0xE1232028;
inline constexpr ULONG kNvmeMiniCtrlerDisable = 0xE123202C;
inline constexpr ULONG kNvmeMiniEnableVwc = 0xE1232030;
inline constexpr ULONG kNvmeMiniDisableVwc = 0xE1232034;
inline constexpr ULONG kNvmeMiniVraidSubcmd = 0xE1232038;
// The request: control header (28 bytes, "NvmeMini", timeout 3) and the
// payload; pool (tag "PTIO") the caller frees, or null.
PUCHAR BuildNvmeMini(ULONG code, const void* payload, ULONG length);
// Sends one request to a member's device object and waits for it at most
// 3 s (STATUS_TIMEOUT then); the member's reply lands in `output`.
NTSTATUS SendNvmeMini(PDEVICE_OBJECT device, ULONG code, const void* payload, ULONG length,
                      PVOID output, ULONG output_length);
// The service commands that forward to a member (payload: the command's).
NTSTATUS ForwardDealloc(const UCHAR* payload);
NTSTATUS ForwardReset(const UCHAR* payload, ULONG length);
NTSTATUS ForwardCtrlerDisable(const UCHAR* payload);
// `payload_room`: the payload bytes the request holds; `output`: where a
// read's data goes (`output_length` bytes).
NTSTATUS ForwardInternalIo(const UCHAR* payload, ULONG payload_room, PUCHAR output,
                           ULONG output_length);
NTSTATUS ForwardSecure(const UCHAR* payload, ULONG length, bool send, PUCHAR output,
                       ULONG output_length);
NTSTATUS ForwardSetDgId(const UCHAR* payload);

// Direct-read sub-commands: one record per member (4582 bytes: the IRP at
// +0, the master at +8, the member's registration bytes 0..439 at +16 with
// its device object at +400, write flag +464, status +465, byte offset +466,
// page count +474, page addresses from +478).
// (kVraidSubCmdSize, kVraidSubCmdInputLength, kVraidSubCmdDeviceOffset:
// with the direct-read records above.)
// Readies a pool IRP (at least the member's stack size plus one) to carry
// `record` to the member: kernel mode, this thread, `adapter_device` as the
// sender's mark, internal device control with the record as
// Type3InputBuffer, `completion` (with the record) on success and error.
void SetUpVraidSubCmdIrp(PIRP irp, PUCHAR record, PDEVICE_OBJECT adapter_device,
                         PIO_COMPLETION_ROUTINE completion);
// Sends the readied IRP to the member's device object (record +400).
NTSTATUS SendVraidSubCmd(PIRP irp, PUCHAR record);

// ---- pci.cpp -------------------------------------------------------------
// Maps the ECAM windows of the firmware's MCFG table (driver entry).
NTSTATUS SetupEcam();
// Unmaps every window (adapter tear-down).
void UnmapEcam();
// Forgets the window table without unmapping (for a fresh kernel in tests).
void ClearEcamTable();
ULONG MappedEcamWindows();
// The service's commands; `payload` is the command's payload, `output` the
// start of the request buffer.
NTSTATUS PciConfigRead(VirtportAdapter* adapter, const UCHAR* payload, PUCHAR output);
NTSTATUS PciConfigWrite(VirtportAdapter* adapter, const UCHAR* payload);
NTSTATUS PortRead(VirtportAdapter* adapter, const UCHAR* payload, PUCHAR output);
NTSTATUS PortWrite(VirtportAdapter* adapter, const UCHAR* payload);

// ---- Byte helpers shared by the driver's files ---------------------------
// Little-endian stores into a queue entry or a request record.
inline void Put16(UCHAR* p, USHORT value) {
    RtlCopyMemory(p, &value, sizeof(value));
}
inline void Put32(UCHAR* p, ULONG value) {
    RtlCopyMemory(p, &value, sizeof(value));
}
inline void Put64(UCHAR* p, ULONG64 value) {
    RtlCopyMemory(p, &value, sizeof(value));
}
// Rings a queue doorbell with one interlocked store.
inline void WriteDoorbell(volatile ULONG* doorbell, USHORT value) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(doorbell), value);
}
// Copies a 223-byte NQN field into terminated text.
inline void NqnText(const UCHAR* field, CHAR (&text)[ZELKO_PCI_NVME_NQN_LENGTH + 1]) {
    RtlCopyMemory(text, field, ZELKO_PCI_NVME_NQN_LENGTH);
    text[ZELKO_PCI_NVME_NQN_LENGTH] = 0;
}

}  // namespace virtport
