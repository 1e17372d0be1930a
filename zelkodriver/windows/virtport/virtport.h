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
#include <storport.h>

namespace virtport {

// ---- Limits --------------------------------------------------------------
inline constexpr ULONG kMaxDriveGroups = 4;
inline constexpr ULONG kMaxVirtualDrives = 8;
inline constexpr ULONG kMaxQueues = 128;
inline constexpr ULONG kDefaultMaxTransfer = 0x20000;
inline constexpr ULONG kDefaultPhysicalBreaks = 32;

// ---- Pool tags -----------------------------------------------------------
inline constexpr ULONG kTagDefault = PoolTag("CPPM");
inline constexpr ULONG kTagCpuNode = PoolTag("CPUN");
inline constexpr ULONG kTagCpuContext = PoolTag("DPCT");
inline constexpr ULONG kTagMonitor = PoolTag("CTLM");
inline constexpr ULONG kTagNameBuffer = PoolTag("ZBUF");
inline constexpr ULONG kTagQueues = PoolTag("DGQS");
inline constexpr ULONG kTagProcessName = PoolTag("PRCN");

// ---- Records -------------------------------------------------------------
struct VirtportAdapter;
struct DgRecord;

// One virtual queue of a drive group, served by the GPU engine.
struct VirtQueue {
    DgRecord* dg;
    ULONG index;
    // QPC stamp of the last submission or completion; the activity monitor
    // counts a queue as busy for one second after it.
    volatile LONG64 last_activity;
};

// Virtual-drive states (VdRecord::state), changed only by compare-exchange:
//   0 free -> 1 attaching -> 2 working     (attach)
//   2 working -> 3 detaching -> 0 free     (detach)
// A paused drive stays working with `paused` = 1.
struct VdRecord {
    ULONG dg_id;
    ULONG vd_id;
    ULONG max_pages;  // most 4 KiB blocks per request
    ULONG max_bytes;
    DgRecord* dg;
    UCHAR limits_holder;  // this drive holds the adapter's limits gate
    volatile LONG paused;
    volatile LONG outstanding;
    volatile LONG state;
};

// Drive-group states (DgRecord::state), changed only by compare-exchange:
//   0 free -> 1 creating -> 2 working      (create)
//   2 working -> 3 deleting -> 0 free      (delete), or back to 2 while
//   virtual drives remain attached.
struct DgRecord {
    ULONG id;
    ULONG queue_count;
    VirtQueue* queues;  // queue_count entries ("DGQS")
    VdRecord vd[kMaxVirtualDrives];
    VirtportAdapter* adapter;
    KSPIN_LOCK lock;
    volatile LONG vd_count;
    volatile LONG state;
};

// Per-queue-index polling context, bound to one processor.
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
    volatile UCHAR vd_destroy_in_progress;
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

// ---- tunables.cpp --------------------------------------------------------
void ReadTunables(VirtportAdapter* adapter);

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
NTSTATUS CreatePollTimers(VirtportAdapter* adapter);
// Polls the named queues of a drive group; the export driver calls it when a
// member drive's notification queue sees a completion.
void VportPollDgCallback(PVOID adapter, ULONG dg_id, USHORT queue_mask);
void DeletePollTimers(VirtportAdapter* adapter);

// ---- groups.cpp ----------------------------------------------------------
NTSTATUS SetupDriveGroups(VirtportAdapter* adapter);
void FreeDriveGroups(VirtportAdapter* adapter);
NTSTATUS VdDetach(VirtportAdapter* adapter, VdRecord* vd);
NTSTATUS DgDelete(VirtportAdapter* adapter, DgRecord* dg);
NTSTATUS DestroyAll(VirtportAdapter* adapter);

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

// ---- pci.cpp -------------------------------------------------------------
NTSTATUS SetupEcamWindows();
void UnmapEcamWindows();

}  // namespace virtport
