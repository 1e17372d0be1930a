#pragma once
// Control side of the simulated storage port driver: what the Plug and Play
// manager and the I/O manager do to a miniport's adapters. Tests and the
// simulated machine add and remove adapters, send service requests on an
// adapter's kernel interface, send Plug and Play and unit-control requests,
// and read what the miniport told the port.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scsiwmi.h"
#include "storport.h"

namespace sim::kernel::storport {

struct Adapter;

// Starts an adapter of a loaded miniport driver: creates its device objects,
// runs HwFindAdapter, HwInitialize and the passive initialisation, and
// publishes its storage-port interface. Null when HwFindAdapter did not
// answer SP_RETURN_FOUND (the answer is in last_find_result()).
Adapter* add_adapter(PDRIVER_OBJECT driver);
ULONG last_find_result();

// A PCI function as the port hands it to a physical miniport: its bus and
// slot numbers, its configuration space (read through `read_config` and
// written, as a configuration write from the bus, through `write_config`;
// both answer false past its end or once the function is gone) and its
// memory ranges (BARs).
struct PciSlot {
    ULONG bus = 0;
    ULONG slot = 0;  // device | function << 5
    std::function<bool(ULONG offset, ULONG width, ULONG* value)> read_config;
    std::function<bool(ULONG offset, ULONG width, ULONG value)> write_config;
    struct Range {
        ULONG64 physical;
        ULONG length;
        bool memory;
    };
    std::vector<Range> ranges;
    // Connects the function's MSI-X messages to the adapter when it starts,
    // and disconnects them (null) when it goes.
    std::function<void(std::function<void(ULONG message_id)> deliver)> connect_interrupts;
};
// Starts an adapter of a physical miniport (one that registered
// HW_INITIALIZATION_DATA) for a PCI function: HwFindAdapter with the
// function's resources, HwInitialize, the passive initialisation. The device
// extension then has a physical address (the port's extensions are
// non-paged). Null when HwFindAdapter did not answer SP_RETURN_FOUND.
Adapter* add_adapter(PDRIVER_OBJECT driver, const PciSlot& slot);
// A message-signalled interrupt of the adapter's function: the miniport's
// HwMSInterruptRoutine runs at device level on the calling thread. Answers
// false when the adapter has no such routine (or is gone).
bool message_interrupt(Adapter* adapter, ULONG message_id);
// A Plug and Play stop and start of a physical adapter, as the Plug and Play
// manager rebalances resources: StorStopDevice, ScsiStopAdapter, then
// HwFindAdapter, HwInitialize and the passive initialisation again on the
// same extension. Answers HwFindAdapter's result.
ULONG stop_and_start(Adapter* adapter);
// How often the miniport called StorPortResume.
size_t resume_count(Adapter* adapter);
// Removes an adapter as the Plug and Play manager does: the interface goes,
// HwCompleteServiceIrp runs, the adapter's remove (or surprise-removal)
// request reaches HwStartIo, then HwFreeAdapterResources.
void remove_adapter(Adapter* adapter, bool surprise = false);
std::vector<Adapter*> adapters();

PVOID device_extension(Adapter* adapter);
PDEVICE_OBJECT adapter_device(Adapter* adapter);
PDEVICE_OBJECT physical_device(Adapter* adapter);
PDEVICE_OBJECT lower_device(Adapter* adapter);
const PORT_CONFIGURATION_INFORMATION& config(Adapter* adapter);
// The kernel interface's symbolic link ("\??\root#...#{class}") and the
// user-mode path that opens it ("\\?\root#...#{class}").
std::string interface_link(Adapter* adapter);
std::string interface_path(Adapter* adapter);

// A buffered IOCTL_MINIPORT_PROCESS_SERVICE_IRP from the calling thread's
// process: `buffer` holds `input_length` bytes in and receives up to
// `output_length` bytes. `done` runs once the miniport has completed the
// request (possibly later, on another thread).
// `system_buffer`, when given, receives the whole system buffer as the
// miniport left it (the caller's buffer only gets the output of a success).
using ServiceDone = std::function<void(NTSTATUS status, ULONG_PTR information)>;
void service_request_async(Adapter* adapter, void* buffer, ULONG input_length, ULONG output_length,
                           ServiceDone done, std::vector<UCHAR>* system_buffer = nullptr);
// The same, waiting for the completion.
NTSTATUS service_request(Adapter* adapter, void* buffer, ULONG input_length, ULONG output_length,
                         ULONG_PTR* information, std::vector<UCHAR>* system_buffer = nullptr);

// A buffered device-control request (IOCTL_SCSI_MINIPORT, or a storage
// property query or set) on the adapter's device object, as the I/O manager
// builds it, from `mode`: `buffer` holds `input_length` bytes in and receives
// up to `output_length` bytes of a successful answer. The port hands
// IOCTL_SCSI_MINIPORT to the miniport as SRB_FUNCTION_IO_CONTROL with the
// request's system buffer as data buffer, and a protocol-specific query or
// set of a physical adapter as a "PROTOCOL" control request (the query's
// buffer behind the control header); the answer of a query is its protocol
// data descriptor. `done` gets the status, the output byte count and the
// whole system buffer as it came back.
using DeviceControlDone =
    std::function<void(NTSTATUS status, ULONG_PTR information, const std::vector<UCHAR>& system)>;
void device_control_async(Adapter* adapter, ULONG code, void* buffer, ULONG input_length,
                          ULONG output_length, KPROCESSOR_MODE mode, DeviceControlDone done);
// The port's own table from SRB status to NTSTATUS (the autosense and
// frozen bits ignored): success is STATUS_SUCCESS, every other status a
// negative NTSTATUS.
NTSTATUS srb_status_to_ntstatus(UCHAR srb_status);
// Internal device-control requests that reached the port's own routine;
// StorPortPause calls; control requests not completed yet.
size_t internal_request_count(Adapter* adapter);
size_t pause_count(Adapter* adapter);
size_t pending_control_count(Adapter* adapter);
// The port's dispatch routines (StorPortInitialize puts them in the driver
// object).
NTSTATUS port_device_control(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS port_internal_device_control(PDEVICE_OBJECT device, PIRP irp);

// Sends a Plug and Play request through HwStartIo and answers its SRB status
// (SRB_STATUS_PENDING when the miniport did not complete it).
UCHAR send_pnp(Adapter* adapter, STOR_PNP_ACTION action, ULONG flags, UCHAR target, UCHAR lun,
               void* buffer, ULONG length);
// A WMI request as the kernel's WMI component sends it to the adapter
// (SRB_FUNCTION_WMI): the block's GUID, the minor function, the instance and
// method, the method's input, and the size of the data area the caller
// offers. By default an extended request for the adapter; `classic` sends a
// classic request block instead.
struct WmiRequest {
    UCHAR minor = IRP_MN_QUERY_SINGLE_INSTANCE;
    GUID guid{};
    ULONG instance = 0;
    ULONG method = 0;
    std::vector<UCHAR> input;
    ULONG data_size = 0;  // at least the input's size is offered
    bool adapter_request = true;
    UCHAR target = 0;
    UCHAR lun = 0;
    bool classic = false;
    bool no_buffer = false;  // send no data buffer at all
};
// What the adapter posted: the SRB status (SRB_STATUS_PENDING when the
// miniport did not complete the request), the data transfer length, the first
// instance's length of a query, and the data area as the miniport left it.
struct WmiReply {
    UCHAR srb_status;
    ULONG data_transfer_length;
    ULONG instance_length;
    std::vector<UCHAR> data;
};
WmiReply send_wmi(Adapter* adapter, const WmiRequest& request);

SCSI_UNIT_CONTROL_STATUS unit_control(Adapter* adapter, SCSI_UNIT_CONTROL_TYPE type,
                                      PVOID parameters);
SCSI_UNIT_CONTROL_STATUS unit_start(Adapter* adapter, UCHAR target, UCHAR lun);
SCSI_ADAPTER_CONTROL_STATUS adapter_control(Adapter* adapter, SCSI_ADAPTER_CONTROL_TYPE type,
                                            PVOID parameters);

// What the miniport told the port.
size_t bus_change_count(Adapter* adapter);
// A bus change makes the port rescan the adapter's units (as a work item, so
// it runs with the dispatcher): every target and lun within the adapter's
// limits is asked INQUIRY through HwStartIo; a unit that answers and was not
// known is started (ScsiUnitStart, then READ CAPACITY (16) as the disk's class
// driver asks it), a known unit that no longer answers is removed
// (ScsiUnitRemove).
struct Unit {
    UCHAR target, lun;
    bool operator<(const Unit& other) const {
        return target != other.target ? target < other.target : lun < other.lun;
    }
    bool operator==(const Unit& other) const = default;
};
std::vector<Unit> units(Adapter* adapter);
size_t rescan_count(Adapter* adapter);
// Called (on the rescan's thread) for every unit a rescan has started, once
// it has answered READ CAPACITY (16), and for every unit before it is
// removed (a rescan that no longer finds it, the adapter's removal).
using UnitHook = std::function<void(Adapter* adapter, const Unit& unit, bool added)>;
void set_unit_hook(UnitHook hook);
// The transfer limit of a started unit: the adapter's MaximumTransferLength
// as the miniport left it when the unit had started (0 for an unknown unit).
ULONG unit_max_transfer(Adapter* adapter, UCHAR target, UCHAR lun);
// Sends one SCSI command through HwStartIo and answers its SRB status
// (SRB_STATUS_PENDING when the miniport did not complete it).
UCHAR send_scsi(Adapter* adapter, UCHAR target, UCHAR lun, const std::vector<UCHAR>& cdb,
                void* buffer, ULONG length);
// Sends a control request (SRB_FUNCTION_IO_CONTROL) whose data buffer starts
// with an SRB_IO_CONTROL, through HwStartIo; answers its SRB status
// (SRB_STATUS_PENDING when the miniport did not complete it).
UCHAR send_io_control(Adapter* adapter, UCHAR target, UCHAR lun, void* buffer, ULONG length);
// A SCSI request that lives until the miniport completes it
// (StorPortNotification RequestComplete), however late and on whatever
// thread. Its data buffer is locked meanwhile (its pages get physical
// addresses, sim/kernel/locked_buffers.h). The request carries a queue tag
// below MaxIOsPerLun that no other running request of the unit holds: the
// given one, or the lowest free one. False (nothing started) when the tag is
// taken or out of range, or no tag is free.
struct ScsiResult {
    UCHAR srb_status;
    UCHAR scsi_status;
    ULONG transferred;          // DataTransferLength as the miniport left it
    std::vector<UCHAR> sense;   // the sense buffer (32 bytes)
    ULONG tag;
};
using ScsiDone = std::function<void(const ScsiResult& result)>;
bool send_scsi_async(Adapter* adapter, UCHAR target, UCHAR lun, const std::vector<UCHAR>& cdb,
                     void* buffer, ULONG length, ScsiDone done,
                     std::optional<ULONG> tag = std::nullopt);
// The queue depth the miniport set for a unit (0 when it set none).
ULONG device_queue_depth(Adapter* adapter, UCHAR target, UCHAR lun);
// Requests started with send_scsi_async and not completed yet.
size_t pending_request_count(Adapter* adapter);
// Whether the unit's queue is paused (StorPortPauseDevice until
// StorPortResumeDevice or the pause's timeout).
bool unit_paused(Adapter* adapter, UCHAR target, UCHAR lun);
// Requests of paused units wait in the port and start once the unit resumes;
// how many wait now.
size_t held_request_count(Adapter* adapter);
// Request timeouts (0: none, the default): a request the miniport has not
// completed `seconds` after it started makes the port hold every unit's
// requests, call HwResetBus at DISPATCH_LEVEL, and then let them run again.
void set_request_timeout(Adapter* adapter, ULONG seconds);
size_t bus_reset_count(Adapter* adapter);
// A request answered SRB_STATUS_BUSY is sent again after `delay`, up to
// `count` times (0, the default: the BUSY answer reaches the caller at once).
void set_busy_retries(Adapter* adapter, ULONG count, std::chrono::nanoseconds delay);
// The miniport's work items: initialised and not freed, or (queued_only)
// queued and not run yet.
size_t miniport_work_item_count(Adapter* adapter, bool queued_only = false);
// Removals that wait, now, for a physical miniport's work items to end.
size_t removals_waiting_for_work();
// Rescans that wait, now, for the one under way to end.
size_t rescans_waiting_for_turn();
bool passive_initialization_ran(Adapter* adapter);
struct CompleteRequestCall {
    UCHAR path, target, lun, srb_status;
};
std::vector<CompleteRequestCall> complete_request_calls(Adapter* adapter);
struct DeviceQueueCall {
    bool pause;  // false: resume
    UCHAR path, target, lun;
    ULONG timeout;
};
std::vector<DeviceQueueCall> device_queue_calls(Adapter* adapter);
// Performance options: the flags a query reports as supported (default all),
// and what the miniport applied.
void set_supported_performance_flags(ULONG flags);
PERF_CONFIGURATION_DATA applied_performance(Adapter* adapter);

// The adapter's device instance ("ROOT\ZELKO_VIRTPORT\0000") and the name of
// its driver ("virtport").
std::string instance_id(Adapter* adapter);
std::string driver_name(Adapter* adapter);

// Called whenever an adapter's kernel interface appears or goes; the
// user-mode side publishes the adapter there (see sim/kernel/bridge.h).
using InterfaceHook = std::function<void(Adapter* adapter, bool added)>;
void set_interface_hook(InterfaceHook hook);

}  // namespace sim::kernel::storport
