#pragma once
// The storage port driver's record of one adapter and the requests it holds,
// and what the parts of the port share about them: the adapter table, its
// lock, and the steps one part calls in another. The parts: adapters
// (storport.cpp), bus rescans (storport_rescan.cpp), requests answered
// during the call (storport_request_block.cpp), queued SCSI requests
// (storport_queue.cpp), device-control requests (storport_control.cpp) and
// the miniport's calls into the port (storport_services.cpp). Not for
// drivers or tests: they reach adapters through sim/kernel/storport_host.h.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sim/kernel/internal.h"
#include "sim/kernel/locked_buffers.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

// A SCSI request started with send_scsi_async: it lives, with its buffer
// locked, until the miniport completes it.
struct PendingScsi {
    struct Block {
        STORAGE_REQUEST_BLOCK srb;
        STOR_ADDR_BTL8 address;
        SRBEX_DATA_SCSI_CDB16 scsi;
    };
    Block block{};
    std::vector<UCHAR> srb_extension;
    UCHAR sense[32]{};
    sim::kernel::LockedBuffer locked;
    Unit unit{};
    ULONG tag = 0;
    ULONG length = 0;      // the data length as sent (a retry starts from it again)
    ULONG busy_tries = 0;  // times the port sent it again after a BUSY answer
    ScsiDone done;
};

// A control request (IOCTL_SCSI_MINIPORT, or a protocol query turned into a
// "PROTOCOL" control request) handed to the miniport as
// SRB_FUNCTION_IO_CONTROL: it lives, with its data buffer locked, until the
// miniport completes it, and then completes its IRP.
struct PendingControl {
    struct Block {
        STORAGE_REQUEST_BLOCK srb;
        STOR_ADDR_BTL8 address;
    };
    Block block{};
    std::vector<UCHAR> srb_extension;
    // The protocol form's own buffer: the control header, then the query.
    std::vector<UCHAR> protocol;
    sim::kernel::LockedBuffer locked;
    PIRP irp = nullptr;
    ULONG output_length = 0;
};

struct Adapter {
    PDRIVER_OBJECT driver;
    VIRTUAL_HW_INITIALIZATION_DATA data;
    void* extension;
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT pdo;
    PORT_CONFIGURATION_INFORMATION config;
    unsigned number;
    std::string link;
    PHW_PASSIVE_INITIALIZE_ROUTINE passive = nullptr;
    bool passive_ran = false;
    size_t bus_changes = 0;
    std::vector<CompleteRequestCall> completes;
    std::vector<DeviceQueueCall> queue_calls;
    PERF_CONFIGURATION_DATA applied{};
    std::map<PVOID, bool> completed_srbs;
    std::set<Unit> units;
    size_t rescans = 0;
    // Paused units; the value is the key of the pause's timeout timer.
    std::map<Unit, std::unique_ptr<char>> paused;
    // Physical adapters: the miniport's HwBuildIo and its StorPortResume calls.
    bool physical = false;
    PHW_BUILDIO build_io = nullptr;
    size_t resumes = 0;
    // Requests started and not completed yet, and the tags they hold per unit.
    std::map<PVOID, std::unique_ptr<PendingScsi>> pending;
    std::map<Unit, std::set<ULONG>> tags_in_use;
    std::map<Unit, ULONG> queue_depths;
    // Control requests not completed yet; internal device-control requests
    // that reached the port's own routine; StorPortPause calls.
    std::map<PVOID, std::unique_ptr<PendingControl>> controls;
    size_t internal_requests = 0;
    size_t pauses = 0;
    // A paused adapter (StorPortPause) starts no request and no control
    // until it resumes or the pause's timeout passes; the key is the
    // timeout timer's. Controls that arrive meanwhile wait here in order.
    bool adapter_paused = false;
    std::unique_ptr<char> adapter_pause_key = std::make_unique<char>();
    std::deque<PVOID> held_controls;
    // The transfer limit each started unit got (MaximumTransferLength as
    // the miniport left it once the unit had started).
    std::map<Unit, ULONG> unit_limits;
    // Removal waits for a rescan under way and keeps later ones out.
    bool removing = false;
    int rescans_running = 0;
    // Requests of paused units, in arrival order, started once the unit's
    // queue resumes; while a bus reset runs every unit's requests wait.
    std::map<Unit, std::deque<PVOID>> held;
    bool resetting = false;
    size_t bus_resets = 0;
    ULONG request_timeout = 0;  // seconds; 0: requests never time out
    ULONG busy_retries = 0;
    int64_t busy_delay_ns = 0;
    // Miniport work items (ExtFunctionInitializeWorkItem) and how many of
    // them are queued and have not run yet.
    std::vector<std::unique_ptr<char>> work_items;
    size_t work_items_queued = 0;
    // A physical miniport's work items queued or running (StorPortQueueWorkItem),
    // guarded by the wait lock: the adapter's device, and with it the
    // extension they are given, lives until the last of them has ended.
    size_t work_in_flight = 0;
    // Interrupts reach the miniport under the gate (shared); removal shuts
    // it (exclusive), so no interrupt routine runs once it is shut.
    std::shared_mutex interrupt_gate;
    bool interrupts_off = false;
    // MDLs the miniport asked for (StorPortGetOriginalMdl), by request, kept
    // until the request completes.
    std::map<PVOID, std::unique_ptr<MDL>> mdls;
};

// ---- The adapter table (storport.cpp) ------------------------------------
// Guards the adapter table and the adapters' request, unit and pause state.
extern std::recursive_mutex g_mutex;
// Every adapter, by its device extension.
std::map<void*, std::unique_ptr<Adapter>>& by_extension();
// The performance flags the port supports (ExtFunctionInitializePerformanceOptimizations).
extern ULONG g_supported_perf;
UnitHook unit_hook();
// The adapter of a device extension, or of its number; null when it is gone.
Adapter* adapter_of(PVOID extension);
Adapter* adapter_numbered(unsigned number);

// ---- Bus rescans (storport_rescan.cpp) -----------------------------------
// Keeps rescans away from an adapter about to be removed, and waits for one
// under way to end.
void stop_rescans(Adapter* adapter);
// Rescans the adapter numbered `number`, after any other rescan has ended.
void rescan_in_turn(unsigned number);

// ---- Queued SCSI requests (storport_queue.cpp) ---------------------------
void finish_scsi(std::unique_ptr<PendingScsi> request);
// With g_mutex held: starts the held requests of queues that run again.
void release_held_locked(Adapter* adapter);
// With g_mutex held: a request the port stops running loses its timer and
// its place among the held requests.
void forget_request(Adapter* adapter, PVOID key, PendingScsi* request);
// With g_mutex held: sends a BUSY answer again later while it has retries
// left; false when the request ends now.
bool retry_busy_locked(Adapter* adapter, PVOID key, PendingScsi* request);

// ---- Device-control requests (storport_control.cpp) ----------------------
void finish_control(std::unique_ptr<PendingControl> request);
void dispatch_control(Adapter* adapter, PVOID key);

}  // namespace sim::kernel::storport
