#pragma once
// zelkonvme: the physical NVMe miniport that takes over member drives. For
// each controller it keeps the admin queue, the notification queue (qid 1)
// and the Internal I/O Queue (the highest qid) for itself, creates the other
// I/O queues for the GPU engine and registers the drive with the export
// driver through the record below.
//
// Everything the driver keeps for a controller lives in ZelkoNvmeHbaExt (the
// adapter's device extension) or hangs from it. All of the driver's code
// lives in namespace zelkonvme so that it can share one program with the
// other miniport.
//
// This file holds the rules of bring-up that do not touch the controller:
// what the registers and identify data give (queue depths, transfer limit,
// queue count, the drive's NQN), the registration record and the translation
// of NVMe completion status into SRB status.
#include <atomic>

#include <ntddk.h>
#include <storport.h>
#include <zelkodriver_dll.h>

namespace zelkonvme {

// ---- Limits and defaults -------------------------------------------------
inline constexpr ULONG kMaxIoDepth = 512;
inline constexpr ULONG kMaxAdminDepth = 128;
inline constexpr ULONG kMaxIoQueues = 65;
inline constexpr ULONG kMaxTransferPages = 512;
inline constexpr ULONG kPageSize = 4096;
inline constexpr ULONG kIdentifySize = 4096;
inline constexpr ULONG kNqnLength = 256;
inline constexpr ULONG kRecordNqnLength = 223;
// Sectors of 512 bytes kept free at the end of a member drive (64 MiB).
inline constexpr ULONG64 kReserveSectors = 131072;

// Identify Controller offsets read here.
inline constexpr ULONG kIdVid = 0;
inline constexpr ULONG kIdSsvid = 2;
inline constexpr ULONG kIdSn = 4;
inline constexpr ULONG kIdMn = 24;
inline constexpr ULONG kIdFr = 64;
inline constexpr ULONG kIdMdts = 77;
inline constexpr ULONG kIdSerial = 4;
// The exposed drive (TEST_LU) covers this much of the namespace in use.
inline constexpr ULONG64 kExposedUnitBytes = 134217728;
inline constexpr ULONG kIdSubnqn = 768;

// PCI vendor ids under which hypervisors present emulated controllers.
inline constexpr USHORT kVendorVmware = 0x15AD;
inline constexpr USHORT kVendorRedHat = 0x1B36;

// ---- SRB status values used by this driver -------------------------------
inline constexpr UCHAR kSrbSuccess = 0x01;
inline constexpr UCHAR kSrbAborted = 0x02;
inline constexpr UCHAR kSrbError = 0x04;
inline constexpr UCHAR kSrbBusy = 0x05;
inline constexpr UCHAR kSrbInvalidRequest = 0x06;
inline constexpr UCHAR kSrbNoDevice = 0x08;
inline constexpr UCHAR kSrbTimeout = 0x09;
inline constexpr UCHAR kSrbBusReset = 0x0E;
inline constexpr UCHAR kSrbInvalidLun = 0x20;
inline constexpr UCHAR kSrbNotPowered = 0x24;
inline constexpr UCHAR kSrbDataOverrun = 0x12;
inline constexpr UCHAR kSrbBadSrbBlockLength = 0x15;
inline constexpr UCHAR kSrbOutOfResources = 0x26;
inline constexpr UCHAR kSrbInvalidParameter = 0x28;
inline constexpr UCHAR kSrbInternalError = 0x30;
inline constexpr UCHAR kSrbInsufficientResources = 0x34;

// ---- The registration record ---------------------------------------------
// The 448-byte record with which a member drive is announced to the export
// driver; its first 384 bytes are what callers outside the kernel see.
#pragma pack(push, 1)
struct PciNvmeRegistration {
    ULONG64 bar_address;
    ULONG64 bar_length;
    ULONG64 capacity_sectors;  // usable, in 512-byte sectors; 0 = not usable
    LONG qp_id;
    ULONG engine_queues;
    USHORT doorbell_stride;
    USHORT emulated;
    USHORT depth_exponent;
    USHORT max_transfer_pages;
    USHORT lba_shift;
    USHORT min_page_size;
    UCHAR reserved0[32];
    CHAR nqn[kRecordNqnLength];
    CHAR model[40];
    CHAR serial[20];
    CHAR firmware[8];
    UCHAR reserved1;
    ULONG ready_timeout_ms;
    ULONG namespace_id;
    UCHAR valid;
    UCHAR reserved2[7];
    // Kernel addresses, for kernel-mode users only.
    ULONG64 device_object;
    ULONG64 registers;
    ULONG64 doorbell_physical;
    ULONG64 doorbell_mapping;
    UCHAR reserved3;
    UCHAR emulated_byte;
    USHORT numa_node;
    ULONG reserved4;
    ULONG64 device_extension;
    ULONG64 adapter;
    ULONG64 reserved5;
};
#pragma pack(pop)
static_assert(sizeof(PciNvmeRegistration) == 448);
static_assert(offsetof(PciNvmeRegistration, nqn) == 76);
static_assert(offsetof(PciNvmeRegistration, model) == 299);
static_assert(offsetof(PciNvmeRegistration, ready_timeout_ms) == 368);
static_assert(offsetof(PciNvmeRegistration, valid) == 376);
static_assert(offsetof(PciNvmeRegistration, device_object) == 384);
static_assert(offsetof(PciNvmeRegistration, emulated_byte) == 417);
static_assert(offsetof(PciNvmeRegistration, adapter) == 432);
inline constexpr ULONG kPciNvmeInfoLength = 384;

// What the record is built from: the adapter's values after bring-up.
struct RegistrationSource {
    ULONG64 bar_address;
    ULONG64 bar_length;
    ULONG64 cap;
    LONG qp_id;
    ULONG io_queue_objects;
    ULONG io_depth;
    ULONG max_transfer_pages;
    BOOLEAN emulated;
    const UCHAR* identify_controller;  // 4096 bytes
    const UCHAR* identify_namespace;   // 4096 bytes of the namespace in use; null: none
    const CHAR* nqn;                   // kNqnLength bytes
    ULONG namespace_id;
    USHORT numa_node;
    PVOID device_object;
    PVOID registers;
    ULONG64 doorbell_physical;
    PVOID doorbell_mapping;
    PVOID device_extension;
    PVOID adapter;
};

// ---- Rules of bring-up ---------------------------------------------------
// Admin queue depth: 128, lowered to CAP.MQES + 1 (counted in 32 bits).
ULONG AdminQueueDepth(ULONG64 cap);
// I/O queue depth: the engine knows only the exponent of the depth, so the
// depth is the largest power of two within min(512, CAP.MQES + 1).
ULONG IoQueueDepth(ULONG64 cap);
// floor(log2(depth)).
USHORT DepthExponent(ULONG depth);
// Doorbell stride in bytes: 4 << CAP.DSTRD.
ULONG DoorbellStride(ULONG64 cap);
// Ready timeout in microseconds: CAP.TO x 500,000.
ULONG ReadyTimeoutUs(ULONG64 cap);
// Pages of 4 KiB per command: 2^MDTS, at most 512; 512 when MDTS is 0 (no
// limit), which the PRP list of one page still holds.
ULONG TransferPages(UCHAR mdts);
// I/O queues from the answer of Set Features Number of Queues: the smaller
// of the granted submission and completion queue counts, at most 65.
ULONG IoQueueCount(ULONG dw0);
// Engine queues: I/O queue objects less the notification queue and the
// Internal I/O Queue, never below 0.
ULONG EngineQueueCount(ULONG io_queue_objects);
// Whether the version register says NVM Express 1.0.
BOOLEAN IsVersion10(ULONG vs);
// The drive's NQN into `nqn` (kNqnLength bytes): SUBNQN as the controller
// reports it, or for a 1.0 controller or an empty SUBNQN the name built from
// the vendor ids, serial number and model.
void BuildNqn(const UCHAR* identify_controller, ULONG vs, CHAR* nqn);
// Usable capacity in 512-byte sectors of a namespace of `nsze` blocks of
// 2^lbads bytes: rounded down to 4 KiB, less the reserve; 0 when it does not
// exceed the reserve or the block size is below 512 bytes.
ULONG64 UsableCapacity(ULONG64 nsze, ULONG lbads);
// LBADS of the current LBA format of an Identify Namespace page.
ULONG CurrentLbaShift(const UCHAR* identify_namespace);
BOOLEAN IsEmulatedVendor(USHORT vendor_id);
// Fills the record (cleared first).
void BuildRegistration(PciNvmeRegistration* record, const RegistrationSource& source);

// The SRB status of an NVMe completion's status field (the upper 16 bits of
// completion dword 3: phase in bit 0, SC in 8:1, SCT in 11:9).
UCHAR NvmeStatusToSrbStatus(USHORT status_field);

// ===========================================================================
// The driver proper.
//
// Where the state lives: everything of one controller is in its
// ZelkoNvmeHbaExt (Storport's device extension, zeroed by HwFindAdapter on a
// fresh adapter) or hangs from it (queue objects, their memory and command
// tables, the interrupt-target buffer). Nothing is global but the saved
// dispatch routine of the port.
//
// Adapter states (`state`, interlocked exchanges):
//   0 stopped            ScsiStopAdapter while not PnP-stopped
//   1 found              HwFindAdapter on a fresh adapter
//   2 removed            end of PnP remove or surprise removal
//   3 PnP-stopped        StorStopDevice; HwFindAdapter then rebuilds the
//                        queues and keeps the queue-pair and group ids
//   4 restart pending    ScsiRestartAdapter, until RestartAdapter succeeds
//   5 running            passive initialisation or a restart succeeded
//   6 removing           StorRemoveDevice is running
//   7 surprise-removing  StorSurpriseRemoval is running
// Requests are taken only in state 5 with the busy flag clear.
//
// Controller phase (`controller_phase`): 1 initialising, 2 disabled on
// request, 3 resetting, 5 removed, 16 ready.
//
// The stall flag (`stalled`) is set by a queue timer that found a command
// outstanding for 30 s with no progress; every submission then fails with
// SRB status 0x04 until a restart or a new find-adapter clears it, and
// nothing the controller may still transfer for is released before the
// controller is disabled, never became ready, or is gone. A controller the
// timer cannot disable has its bus mastering turned off before its commands
// are completed.
// ===========================================================================

inline constexpr ULONG kSrbExtSize = 280;
inline constexpr ULONG kUncachedExtensionSize = 0x15000;
inline constexpr ULONG kAdminTimeoutUs = 2000000;
inline constexpr ULONG kPollIntervalUs = 100;
inline constexpr ULONG kInitialReadyTimeoutUs = 30000000;
inline constexpr ULONG kQueueTimerUs = 30000000;
inline constexpr ULONG kQueueTimerToleranceUs = 5000000;
inline constexpr ULONG kCommandTimeoutSeconds = 30;
inline constexpr ULONG kNoDriveGroup = 0xFFFFFFFF;
inline constexpr ULONG kMaxNotificationsPerInterrupt = 8;
inline constexpr ULONG kTagAdapter = PoolTag("ZNVA");
inline constexpr ULONG kTagQueue = PoolTag("ZNVQ");
inline constexpr ULONG kTagRequest = PoolTag("ZNVR");
inline constexpr ULONG kTagPrpList = PoolTag("ZNVP");
inline constexpr ULONG kTagBuffer = PoolTag("ZNVB");

// NTSTATUS values answered here.
inline constexpr NTSTATUS kStatusUnsuccessful = ntstatus(0xC0000001);
inline constexpr NTSTATUS kStatusInvalidParameter = ntstatus(0xC000000D);
inline constexpr NTSTATUS kStatusDeviceNotReady = ntstatus(0xC000009D);
inline constexpr NTSTATUS kStatusInsufficientResources = ntstatus(0xC00000A0);
inline constexpr NTSTATUS kStatusNotSupported = ntstatus(0xC00000BB);
inline constexpr NTSTATUS kStatusIoDeviceError = ntstatus(0xC00000E5);
inline constexpr NTSTATUS kStatusDeviceConfigurationError = ntstatus(0xC0000182);
inline constexpr NTSTATUS kStatusInvalidDeviceState = ntstatus(0xC0000184);
inline constexpr NTSTATUS kStatusQueueCreationFailed = ntstatus(0xC0000240);
inline constexpr NTSTATUS kStatusAlreadyExists = ntstatus(0xC0000510);

enum AdapterState : ULONG {
    kStateStopped = 0,
    kStateFound = 1,
    kStateRemoved = 2,
    kStatePnpStopped = 3,
    kStateRestartPending = 4,
    kStateRunning = 5,
    kStateRemoving = 6,
    kStateSurpriseRemoving = 7,
};
enum ControllerPhase : ULONG {
    kPhaseInitialising = 1,
    kPhaseDisabled = 2,
    kPhaseResetting = 3,
    kPhaseRemoved = 5,
    kPhaseReady = 16,
};
enum QueueType : ULONG {
    kQueueAdmin = 0,
    kQueueNotification = 1,
    kQueueInternal = 2,
    kQueueEngine = 3,
};
enum SlotState : LONG {
    kSlotIdle = 0,
    kSlotReserved = 1,
    kSlotSubmitted = 2,
    kSlotCompleting = 3,
    kSlotAborting = 4,
};

struct ZelkoNvmeHbaExt;
struct SrbExt;

struct NvmeCommand {
    ULONG cdw0;  // opcode 7:0, CID 31:16
    ULONG nsid;
    ULONG cdw2, cdw3;
    ULONG64 mptr;
    ULONG64 prp1, prp2;
    ULONG cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
static_assert(sizeof(NvmeCommand) == 64);
struct NvmeCompletion {
    ULONG dw0, dw1;
    ULONG dw2;  // SQ head 15:0, SQ id 31:16
    ULONG dw3;  // CID 15:0, phase 16, status 31:17
};
static_assert(sizeof(NvmeCompletion) == 16);

// One entry of a command table (entry CID - 1).
struct CmdSlot {
    volatile LONG state;
    LONGLONG deadline;  // performance-counter ticks
    SrbExt* volatile source;
};

// A queue pair of the controller. Submissions are serialised by the lock of
// `lock_dpc`; completions are taken by one drain at a time (`drain_guard`),
// outside that lock; command-table entries change only by interlocked
// compare-exchange, so whoever moves an entry out of submitted owns its
// request.
struct CmdQueue {
    ZelkoNvmeHbaExt* adapter;
    PVOID handle;
    USHORT qid;
    USHORT depth;
    ULONG node;
    ULONG type;
    volatile ULONG* tail_doorbell;
    volatile ULONG* head_doorbell;
    NvmeCommand* sq;
    ULONG sq_size;
    ULONG64 sq_physical;
    NvmeCompletion* cq;
    ULONG cq_size;
    ULONG64 cq_physical;
    volatile LONG active;
    STOR_DPC dpc;
    STOR_DPC lock_dpc;
    ULONG tail;
    ULONG head_from_controller;
    ULONG cq_head;
    ULONG phase;
    volatile LONG drain_guard;
    volatile LONG outstanding;
    MEMORY_CACHING_TYPE cache_type;
    PVOID memory;
    SIZE_T memory_size;
    PVOID timer;
    volatile LONG timer_armed;
    volatile LONG timer_running;
    ULONG head_at_last_tick;
    volatile LONG cid_counter;
    CmdSlot* table;
};

using SrbCallback = void (*)(SrbExt* request);
inline constexpr LONG kHandoffRunning = 0;
inline constexpr LONG kHandoffAbandoned = 1;
inline constexpr LONG kHandoffDone = 2;

// The context of one request (the SRB extension of a Storport request, or a
// pool block for an internal one).
struct SrbExt {
    union {
        SrbExt* master;
        struct {
            volatile LONG pending;
            UCHAR aggregate;
        } counts;
    } link;
    PVOID srb;
    ZelkoNvmeHbaExt* adapter;
    volatile UCHAR status;  // SRB status once completed; 0 while pending
    UCHAR prp_list_owned;
    NvmeCommand command;
    NvmeCompletion completion;
    ULONG64 prp1;
    ULONG64* prp_list;
    ULONG64 prp2;
    SrbCallback callback;
    PVOID owned_buffer;
    UCHAR path, target, lun;
    UCHAR function;
    PUCHAR cdb;
    PVOID data_buffer;
    ULONG data_length;
    NvmeCommand* sq_entry;
    // A split request's user mapping (master); the direct read's record and
    // the IRP that carries it (fast-path master).
    PVOID mdl;
    PVOID context;
    PVOID irp;
    UCHAR free_on_completion;
    // 0 while the request runs, 2 once its completion is wholly done, 1 when
    // a synchronous waiter gave up on it (the completion then frees it).
    volatile LONG handoff;
};
static_assert(sizeof(SrbExt) <= kSrbExtSize);

struct ZelkoNvmeHbaExt {
    ZelkoNvmeHbaExt* self;
    USHORT io_depth;
    USHORT admin_depth;
    UCHAR coalescing_entries;
    UCHAR coalescing_time;
    UCHAR test_lu;
    ULONG io_queue_count;
    ULONG64 bar_physical;
    ULONG bar_length;
    PUCHAR registers;
    ULONG vs;
    ULONG64 cap;
    UCHAR identify_controller[kIdentifySize];
    UCHAR identify_command_set[kIdentifySize];
    UCHAR identify_namespace[2][kIdentifySize];
    PUCHAR doorbells;
    ULONG64 doorbell_physical;
    UCHAR emulated;
    volatile LONG controller_phase;
    ULONG doorbell_stride;
    ULONG max_transfer_pages;
    ULONG max_transfer_bytes;
    ULONG io_queue_objects;
    ULONG engine_queues;
    ULONG ready_timeout_us;
    ULONG admin_timeout_us;
    ULONG poll_interval_us;
    ULONG namespace_count;
    ULONG namespace_id;
    CmdQueue* io_queues[kMaxIoQueues];
    CmdQueue* admin_queue;
    CmdQueue* notification_queue;
    CmdQueue* internal_queue;
    CHAR nqn[kNqnLength];
    ULONG firmware_counter;
    PPORT_CONFIGURATION_INFORMATION config;
    // Where the function's configuration space is reached (the port's
    // configuration record lives only as long as HwFindAdapter).
    ULONG bus_number;
    ULONG slot_number;
    USHORT vendor_id;
    ULONG processors;
    PVOID interrupt_targets;
    USHORT numa_node;
    volatile LONG qp_id;
    volatile LONG dg_id;
    PVOID restart_worker;
    STOR_DPC restart_dpc;
    PVOID adapter_device;
    PVOID physical_device;
    PVOID lower_device;
    volatile LONG state;
    volatile LONG busy;
    volatile LONG stalled;
    UCHAR registered;
    PVOID uncached;
    // The exposed drive (TEST_LU), refreshed at every identify: block size
    // and count (of the first kExposedUnitBytes) and its namespace.
    ULONG lu_block_size;
    ULONG64 lu_block_count;
    ULONG lu_namespace;
};

// ---- Driver entry and adapter life cycle (driver.cpp) --------------------
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
void ZelkoNvmeLogError(PCSTR format, ...);
ULONG ZelkoNvmeHwFindAdapter(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                             PVOID lower_device, PCHAR argument_string,
                             PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again);
BOOLEAN ZelkoNvmeHwInitialize(PVOID device_extension);
BOOLEAN ZelkoNvmeHwPassiveInitialize(PVOID device_extension);
BOOLEAN ZelkoNvmeHwBuildIo(PVOID device_extension, PVOID srb);
BOOLEAN ZelkoNvmeHwStartIo(PVOID device_extension, PVOID srb);
BOOLEAN ZelkoNvmeHwResetBus(PVOID device_extension, ULONG path_id);
SCSI_ADAPTER_CONTROL_STATUS ZelkoNvmeHwAdapterControl(PVOID device_extension,
                                                      SCSI_ADAPTER_CONTROL_TYPE type,
                                                      PVOID parameters);
UCHAR ZelkoNvmePnp(ZelkoNvmeHbaExt* adapter, PVOID srb);
void RestartAdapterDpc(PSTOR_DPC dpc, PVOID device_extension, PVOID argument1, PVOID argument2);
void RestartAdapter(PVOID device_extension, PVOID context, PVOID worker);
// Whether the controller is gone: no register mapping, or VS reads all ones.
BOOLEAN DeviceMissing(ZelkoNvmeHbaExt* adapter);
// The dispatch routine put in place of the port's internal device control.
NTSTATUS VraidFastPathDispatch(PDEVICE_OBJECT device, PIRP irp);

// The registration record of the adapter as it is now.
void BuildAdapterRegistration(ZelkoNvmeHbaExt* adapter, PciNvmeRegistration* record);

// ---- Control requests (control.cpp) --------------------------------------
// The "NvmeMini" control codes.
inline constexpr ULONG kNvmeMiniReset = 0xE1232004;
inline constexpr ULONG kNvmeMiniQueryInfo = 0xE1232008;
inline constexpr ULONG kNvmeMiniInternalIo = 0xE1232010;
inline constexpr ULONG kNvmeMiniDealloc = 0xE1232014;
inline constexpr ULONG kNvmeMiniSecureSend = 0xE1232020;
inline constexpr ULONG kNvmeMiniSecureRecv = 0xE1232024;
inline constexpr ULONG kNvmeMiniSetDgId = 0xE1232028;
inline constexpr ULONG kNvmeMiniCtrlerDisable = 0xE123202C;
inline constexpr ULONG kNvmeMiniEnableVwc = 0xE1232030;
inline constexpr ULONG kNvmeMiniDisableVwc = 0xE1232034;
inline constexpr ULONG kNvmeMiniVraidSubcmd = 0xE1232038;
inline constexpr ULONG kControlHeaderLength = 28;
inline constexpr ULONG kMaxSecurityLength = 4096;
// Addresses from here up are kernel addresses; below, a process's.
inline constexpr ULONG64 kKernelAddressStart = 0x0000800000000000ULL;

// An SRB_FUNCTION_IO_CONTROL request: 0 when it completes later, else the
// SRB status it completes with now.
UCHAR ZelkoNvmeIoControl(ZelkoNvmeHbaExt* adapter, PVOID srb);
UCHAR NvmeMiniDispatch(ZelkoNvmeHbaExt* adapter, SrbExt* request, PSRB_IO_CONTROL header);
// Register mapping present, VS readable, phase 16 and CSTS.CFS clear.
BOOLEAN IoReady(ZelkoNvmeHbaExt* adapter);
// Busy-waits one poll interval, or prints the watchdog message when the
// budget is nearly spent.
void PollIntervalWait(ZelkoNvmeHbaExt* adapter);

// ---- Protocol and firmware requests (protocol.cpp) -----------------------
UCHAR ProtocolQuery(ZelkoNvmeHbaExt* adapter, SrbExt* request);
UCHAR FirmwareRequest(ZelkoNvmeHbaExt* adapter, SrbExt* request);
BOOLEAN IsProtocolQuery(ULONG code);

// ---- Split transfers and the direct-read fast path (transfer.cpp) --------
// Data transfer of the 40-byte internal I/O parameters at `params`.
UCHAR DataTransfer(ZelkoNvmeHbaExt* adapter, SrbExt* master, const UCHAR* params);
// Deallocation of the whole namespace in use.
UCHAR Deallocate(ZelkoNvmeHbaExt* adapter, SrbExt* master);
// Read or Write of `blocks` blocks at `lba` into `pages` (packed u64
// physical addresses of 4 KiB pages, `bytes` long); FALSE when the list page
// cannot be had.
BOOLEAN BuildPrp_Vraid(SrbExt* request, const UCHAR* pages, ULONG bytes, ULONG64 lba,
                       ULONG blocks, BOOLEAN write);
// The direct read of a sub-command record carried by `irp` (completed when
// the read ends, with the record's status byte written).
void DirectRead(ZelkoNvmeHbaExt* adapter, PIRP irp, PUCHAR record);
// The checks before every submission to the Internal I/O Queue, then
// SubmitCommand.
UCHAR SubmitInternal(ZelkoNvmeHbaExt* adapter, SrbExt* request);

// ---- SCSI translation of the exposed drive (scsi.cpp) --------------------
// The exposed unit's block size and count and namespace from the identify
// data.
void RefreshExposedUnit(ZelkoNvmeHbaExt* adapter);
// An EXECUTE_SCSI request: 0 when it completes later, else its SRB status.
UCHAR ScsiTranslate(ZelkoNvmeHbaExt* adapter, SrbExt* request);

// ---- Register handshakes (registers.cpp) ---------------------------------
ULONG ReadRegister32(ZelkoNvmeHbaExt* adapter, ULONG offset);
ULONG64 ReadRegister64(ZelkoNvmeHbaExt* adapter, ULONG offset);
void WriteRegister32(ZelkoNvmeHbaExt* adapter, ULONG offset, ULONG value);
void WriteRegister64(ZelkoNvmeHbaExt* adapter, ULONG offset, ULONG64 value);
BOOLEAN ReadCapabilities(ZelkoNvmeHbaExt* adapter);
NTSTATUS EnableController(ZelkoNvmeHbaExt* adapter);
NTSTATUS DisableController(ZelkoNvmeHbaExt* adapter);
NTSTATUS ProgramAdminQueue(ZelkoNvmeHbaExt* adapter);
NTSTATUS ResetController(ZelkoNvmeHbaExt* adapter);
NTSTATUS ShutdownController(ZelkoNvmeHbaExt* adapter);
// Clears Bus Master Enable in the function's PCI command register: the
// controller then transfers nothing to or from host memory. Nothing sets it
// again; the drive is given up.
NTSTATUS StopBusMastering(ZelkoNvmeHbaExt* adapter);

// ---- Queue pairs and completions (queues.cpp) ----------------------------
NTSTATUS CreateAdminQueue(ZelkoNvmeHbaExt* adapter);
NTSTATUS CreateIoQueueSet(ZelkoNvmeHbaExt* adapter, LONG qp_id);
void ReleaseQueue(CmdQueue* queue);
void ReleaseIoQueues(ZelkoNvmeHbaExt* adapter);
void ReleaseAllQueues(ZelkoNvmeHbaExt* adapter);
UCHAR SubmitCommand(CmdQueue* queue, SrbExt* request, const NvmeCommand* command);
void ProcessCompletionQueue(CmdQueue* queue, ULONG limit);
ULONG CompleteAllCommands(CmdQueue* queue, UCHAR status);
// Everything of the Internal I/O Queue, then of the admin queue.
void CompleteEverything(ZelkoNvmeHbaExt* adapter, UCHAR status);
void CompleteSrbExt(SrbExt* request, UCHAR status);
void InitSrbExt(SrbExt* request, ZelkoNvmeHbaExt* adapter, PVOID srb);
BOOLEAN ZelkoNvmeHwMSInterrupt(PVOID device_extension, ULONG message_id);
BOOLEAN ProcessNotificationQueue(CmdQueue* queue, ULONG dg_id);
void CmdQueueDpc(PSTOR_DPC dpc, PVOID device_extension, PVOID argument1, PVOID argument2);
void CmdQueueTimer(PVOID device_extension, PVOID context);
// PRP1/PRP2 (and a PRP list page) for [buffer, buffer + length); false when
// the list page cannot be had.
BOOLEAN BuildPrpFromBuffer(SrbExt* request, PVOID buffer, ULONG length);

// ---- Admin commands and controller features (admin.cpp) ------------------
void BuildIdentify(NvmeCommand* command, ULONG nsid, ULONG cns, ULONG cdw11);
void BuildSetFeatures(NvmeCommand* command, ULONG fid, ULONG cdw11);
void BuildCreateCq(NvmeCommand* command, const CmdQueue* queue);
void BuildCreateSq(NvmeCommand* command, const CmdQueue* queue);
UCHAR SubmitAdminAsync(ZelkoNvmeHbaExt* adapter, SrbExt* request);
// Runs one admin command and waits for it (passive level only). `buffer`
// (may be null) is the command's data; `dw0` receives completion dword 0.
// With `owned` the buffer (pool, kTagBuffer) goes with the command and is
// freed when the command is over, however late.
NTSTATUS SyncAdminCommand(ZelkoNvmeHbaExt* adapter, SrbExt* context, const NvmeCommand* command,
                          PVOID buffer, ULONG length, BOOLEAN poll, ULONG* dw0 = nullptr,
                          BOOLEAN owned = FALSE);
NTSTATUS IdentifyController(ZelkoNvmeHbaExt* adapter, BOOLEAN poll);
NTSTATUS SetControllerFeatures(ZelkoNvmeHbaExt* adapter);
NTSTATUS CreateIoQueues(ZelkoNvmeHbaExt* adapter, LONG qp_id);

// ---- Helpers shared by the driver's files --------------------------------
// The volatile write cache feature and the byte of the controller's identify
// data that says whether it has one.
inline constexpr ULONG kFeatureVolatileWriteCache = 0x06;
inline constexpr ULONG kIdVwc = 525;

// A little-endian value of a command payload or a data buffer.
template <typename T>
T Read(const UCHAR* at) {
    T value;
    RtlCopyMemory(&value, at, sizeof value);
    return value;
}

// Orders the driver's stores to host memory and device registers.
inline void Barrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace zelkonvme
