// The storage port driver's side of virtual miniports: initialisation data,
// adapter start and removal, service requests, Plug and Play requests,
// notifications and extended functions.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <shared_mutex>
#include <type_traits>

#include "sim/common/faults.h"
#include "sim/common/wait.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_host.h"
#include "sim/kernel/locked_buffers.h"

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

void finish_control(std::unique_ptr<PendingControl> request);
void dispatch_control(Adapter* adapter, PVOID key);

namespace {

// Page-aligned: a physical adapter's extension gets a physical address.
constexpr std::align_val_t kExtensionAlignment{4096};

std::recursive_mutex g_mutex;
size_t g_removals_waiting = 0;  // guarded by the wait lock
std::map<PDRIVER_OBJECT, VIRTUAL_HW_INITIALIZATION_DATA>& miniports() {
    static std::map<PDRIVER_OBJECT, VIRTUAL_HW_INITIALIZATION_DATA> table;
    return table;
}
std::map<void*, std::unique_ptr<Adapter>>& by_extension() {
    static std::map<void*, std::unique_ptr<Adapter>> table;
    return table;
}
ULONG g_last_find = SP_RETURN_NOT_FOUND;
unsigned g_next_number = 0;
ULONG g_supported_perf = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                         STOR_PERF_INTERRUPT_MESSAGE_RANGES |
                         STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                         STOR_PERF_DPC_REDIRECTION_CURRENT_CPU | STOR_PERF_NO_SGL;
PDRIVER_OBJECT g_bus_driver = nullptr;
InterfaceHook g_hook;
UnitHook g_unit_hook;

UnitHook unit_hook() {
    std::lock_guard lock(g_mutex);
    return g_unit_hook;
}

// The user-mode side hears of every unit the adapter still has, before it goes.
void forget_units(Adapter* adapter) {
    std::set<Unit> known;
    {
        std::lock_guard lock(g_mutex);
        known = adapter->units;
    }
    if (UnitHook hook = unit_hook()) {
        for (const Unit& unit : known) {
            hook(adapter, unit, false);
        }
    }
}

Adapter* adapter_of(PVOID extension) {
    std::lock_guard lock(g_mutex);
    auto it = by_extension().find(extension);
    return it == by_extension().end() ? nullptr : it->second.get();
}

PDEVICE_OBJECT create_device(PDRIVER_OBJECT driver, const std::u16string& name) {
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    PDEVICE_OBJECT device = nullptr;
    // The port's own devices are not subject to the driver's faults.
    const auto created =
        IoCreateDevice(driver, 0, &text, FILE_DEVICE_CONTROLLER, 0, FALSE, &device);
    return NT_SUCCESS(created) ? device : nullptr;
}

void drop_adapter(Adapter* adapter) {
    std::vector<std::unique_ptr<PendingControl>> orphans;
    {
        std::lock_guard lock(g_mutex);
        for (auto& [unit, key] : adapter->paused) {
            detail::disarm_timer(key.get());
        }
        adapter->paused.clear();
        detail::disarm_timer(adapter->adapter_pause_key.get());
        adapter->adapter_paused = false;
        for (auto& [key, request] : adapter->pending) {
            detail::disarm_timer(request.get());
        }
        adapter->held.clear();
        // Controls still held by a pause never reached the miniport: their
        // callers hear that the device went away.
        for (PVOID key : adapter->held_controls) {
            auto it = adapter->controls.find(key);
            if (it != adapter->controls.end()) {
                it->second->block.srb.SrbStatus = SRB_STATUS_NO_DEVICE;
                orphans.push_back(std::move(it->second));
                adapter->controls.erase(it);
            }
        }
        adapter->held_controls.clear();
    }
    for (auto& control : orphans) {
        finish_control(std::move(control));
    }
    if (adapter->physical) {
        detail::physical_detach(adapter->extension);
    }
    IoDeleteDevice(adapter->fdo);
    IoDeleteDevice(adapter->pdo);
    ::operator delete(adapter->extension, kExtensionAlignment);
    std::lock_guard lock(g_mutex);
    by_extension().erase(adapter->extension);
}

std::string guid_text(const GUID& g) {
    char text[48];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

struct ServiceCall {
    std::vector<UCHAR> system_buffer;
    void* user_buffer;
    ULONG output_length;
    ServiceDone done;
    std::vector<UCHAR>* keep;
};

NTSTATUS service_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<ServiceCall> call(static_cast<ServiceCall*>(context));
    const NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    if (information > call->output_length) {
        information = call->output_length;
    }
    if (NT_SUCCESS(status) && information > 0) {
        std::memcpy(call->user_buffer, call->system_buffer.data(), information);
    }
    if (call->keep != nullptr) {
        *call->keep = call->system_buffer;
    }
    IoFreeIrp(irp);
    call->done(status, information);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

Adapter* adapter_numbered(unsigned number) {
    std::lock_guard lock(g_mutex);
    for (const auto& [extension, adapter] : by_extension()) {
        if (adapter->number == number) {
            return adapter.get();
        }
    }
    return nullptr;
}

std::condition_variable_any g_rescan_done;

// The adapter numbered `number`, counted as being rescanned; null when it is
// gone or being removed.
Adapter* begin_rescan(unsigned number) {
    std::lock_guard lock(g_mutex);
    Adapter* adapter = adapter_numbered(number);
    if (adapter == nullptr || adapter->removing) {
        return nullptr;
    }
    ++adapter->rescans_running;
    return adapter;
}

void end_rescan(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    --adapter->rescans_running;
    g_rescan_done.notify_all();
}

// Keeps rescans away from an adapter about to be removed, and waits for one
// under way (on a worker thread) to end.
void stop_rescans(Adapter* adapter) {
    std::unique_lock lock(g_mutex);
    adapter->removing = true;
    g_rescan_done.wait(lock, [&] { return adapter->rescans_running == 0; });
}

constexpr UCHAR kInquiry = 0x12;
constexpr UCHAR kServiceActionIn16 = 0x9E;
constexpr UCHAR kReadCapacity16 = 0x10;

void rescan(Adapter* adapter) {
    const UCHAR targets = adapter->config.MaximumNumberOfTargets;
    const UCHAR luns = adapter->config.MaximumNumberOfLogicalUnits;
    std::set<Unit> present;
    for (UCHAR target = 0; target < targets; ++target) {
        for (UCHAR lun = 0; lun < luns; ++lun) {
            UCHAR inquiry[96] = {};
            const UCHAR status = send_scsi(adapter, target, lun, {kInquiry, 0, 0, 0, 96, 0},
                                           inquiry, sizeof inquiry);
            if (status == SRB_STATUS_SUCCESS) {
                present.insert(Unit{target, lun});
            }
        }
    }
    std::set<Unit> known;
    {
        std::lock_guard lock(g_mutex);
        known = adapter->units;
    }
    const UnitHook hook = unit_hook();
    for (const Unit& unit : known) {
        if (present.count(unit) == 0) {
            // The unit's disk goes before the miniport hears of the removal.
            if (hook) {
                hook(adapter, unit, false);
            }
            STOR_ADDR_BTL8 address{};
            address.Type = STORAGE_ADDRESS_TYPE_BTL8;
            address.AddressLength = 4;
            address.Target = unit.target;
            address.Lun = unit.lun;
            unit_control(adapter, ScsiUnitRemove, &address);
        }
    }
    std::vector<Unit> started;
    for (const Unit& unit : present) {
        if (known.count(unit) == 0 &&
            unit_start(adapter, unit.target, unit.lun) == ScsiUnitControlSuccess) {
            started.push_back(unit);
            {
                std::lock_guard lock(g_mutex);
                adapter->unit_limits[unit] = adapter->config.MaximumTransferLength;
            }
            std::vector<UCHAR> cdb(16, 0);
            cdb[0] = kServiceActionIn16;
            cdb[1] = kReadCapacity16;
            cdb[13] = 32;
            UCHAR capacity[32] = {};
            send_scsi(adapter, unit.target, unit.lun, cdb, capacity, sizeof capacity);
        }
    }
    {
        std::lock_guard lock(g_mutex);
        adapter->units = present;
        ++adapter->rescans;
    }
    if (hook) {
        for (const Unit& unit : started) {
            hook(adapter, unit, true);
        }
    }
}

// Rescans run one at a time, as the system's Plug and Play manager runs its
// bus enumerations: work items run side by side on the worker pool, and two
// rescans of one adapter that overlapped could each take the other's view of
// which units are known, so that an older one removes a unit a newer one
// just started. Guarded by sim::wait_mutex(); waited on as a key of its own.
bool g_rescan_under_way = false;
size_t g_rescans_waiting = 0;

void rescan_in_turn(unsigned number) {
    {
        std::unique_lock lock(sim::wait_mutex());
        ++g_rescans_waiting;
        sim::wait_locked(lock, &g_rescan_under_way, [] { return !g_rescan_under_way; },
                         std::nullopt);
        --g_rescans_waiting;
        g_rescan_under_way = true;
    }
    if (Adapter* current = begin_rescan(number)) {
        rescan(current);
        end_rescan(current);
    }
    std::lock_guard lock(sim::wait_mutex());
    g_rescan_under_way = false;
    sim::wake_locked(&g_rescan_under_way);
}

}  // namespace

namespace {

// HwFindAdapter, HwInitialize and the passive initialisation of an adapter
// (again, for a physical adapter started after a Plug and Play stop).
ULONG find_and_initialize(Adapter* adapter) {
    const VIRTUAL_HW_INITIALIZATION_DATA& data = adapter->data;
    BOOLEAN again = FALSE;
    char arguments[1] = {0};
    ULONG found = SP_RETURN_ERROR;
    adapter->passive = nullptr;
    detail::run_at_irql(PASSIVE_LEVEL, [&] {
        found = data.HwFindAdapter(adapter->extension, nullptr, nullptr, nullptr, arguments,
                                   &adapter->config, &again);
    });
    g_last_find = found;
    if (found != SP_RETURN_FOUND) {
        return found;
    }
    if (data.HwInitialize != nullptr) {
        detail::run_at_irql(DISPATCH_LEVEL, [&] { data.HwInitialize(adapter->extension); });
    }
    if (adapter->passive != nullptr) {
        detail::run_at_irql(PASSIVE_LEVEL, [&] { adapter->passive(adapter->extension); });
        adapter->passive_ran = true;
    }
    return found;
}

Adapter* start_adapter(PDRIVER_OBJECT driver, const PciSlot* slot) {
    VIRTUAL_HW_INITIALIZATION_DATA data;
    unsigned number;
    {
        std::lock_guard lock(g_mutex);
        auto it = miniports().find(driver);
        if (it == miniports().end()) {
            g_last_find = SP_RETURN_NOT_FOUND;
            return nullptr;
        }
        data = it->second;
        if ((slot != nullptr) != detail::physical_miniport(driver)) {
            g_last_find = SP_RETURN_NOT_FOUND;
            return nullptr;
        }
        number = g_next_number++;
        if (g_bus_driver == nullptr) {
            g_bus_driver = create_driver_object("\\Driver\\Root");
        }
    }
    auto owned = std::make_unique<Adapter>();
    Adapter* adapter = owned.get();
    adapter->driver = driver;
    adapter->data = data;
    adapter->number = number;
    adapter->pdo =
        create_device(g_bus_driver, to_u16("\\Device\\000000" + std::to_string(40 + number)));
    adapter->fdo = create_device(driver, to_u16("\\Device\\RaidPort" + std::to_string(number)));
    adapter->fdo->StackSize = static_cast<CCHAR>(adapter->pdo->StackSize + 1);
    adapter->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    adapter->pdo->AttachedDevice = adapter->fdo;
    adapter->extension = ::operator new(
        data.DeviceExtensionSize == 0 ? 1 : data.DeviceExtensionSize, kExtensionAlignment);
    // Fresh memory is not zero: the miniport clears its extension itself.
    // A physical adapter's extension comes zeroed, as the port promises it.
    std::memset(adapter->extension, slot != nullptr ? 0 : 0x5A, data.DeviceExtensionSize);
    std::memset(&adapter->config, 0, sizeof adapter->config);
    adapter->config.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
    adapter->config.AdapterInterfaceType = data.AdapterInterfaceType;
    adapter->config.MaximumTransferLength = 0x10000;
    adapter->config.NumberOfPhysicalBreaks = 17;
    adapter->config.MapBuffers = data.MapBuffers;
    if (slot != nullptr) {
        adapter->physical = true;
        adapter->build_io = detail::physical_build_io(driver);
        detail::physical_attach(adapter->extension, data.DeviceExtensionSize, *slot,
                                adapter->config);
    }
    {
        std::lock_guard lock(g_mutex);
        by_extension()[adapter->extension] = std::move(owned);
    }
    if (slot != nullptr && slot->connect_interrupts) {
        slot->connect_interrupts([number](ULONG message_id) {
            if (Adapter* current = adapter_numbered(number)) {
                message_interrupt(current, message_id);
            }
        });
    }
    if (find_and_initialize(adapter) != SP_RETURN_FOUND) {
        drop_adapter(adapter);
        return nullptr;
    }
    adapter->link = "\\??\\";
    for (char c : instance_id(adapter)) {
        adapter->link +=
            c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    adapter->link += '#';
    adapter->link += guid_text(GUID_DEVINTERFACE_STORAGEPORT);
    add_device_interface(GUID_DEVINTERFACE_STORAGEPORT, adapter->link, adapter->fdo);
    InterfaceHook hook;
    {
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(adapter, true);
    }
    return adapter;
}

}  // namespace

Adapter* add_adapter(PDRIVER_OBJECT driver) {
    return start_adapter(driver, nullptr);
}

Adapter* add_adapter(PDRIVER_OBJECT driver, const PciSlot& slot) {
    return start_adapter(driver, &slot);
}

bool message_interrupt(Adapter* adapter, ULONG message_id) {
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE routine = nullptr;
    void* extension = nullptr;
    {
        std::lock_guard lock(g_mutex);
        for (const auto& [key, known] : by_extension()) {
            if (known.get() == adapter) {
                routine = adapter->config.HwMSInterruptRoutine;
                extension = adapter->extension;
            }
        }
    }
    if (routine == nullptr) {
        return false;
    }
    std::shared_lock gate(adapter->interrupt_gate);
    if (adapter->interrupts_off) {
        return false;
    }
    constexpr KIRQL kDeviceLevel = 5;
    detail::run_at_irql(kDeviceLevel, [&] { routine(extension, message_id); });
    return true;
}

ULONG stop_and_start(Adapter* adapter) {
    send_pnp(adapter, StorStopDevice, SRB_PNP_FLAGS_ADAPTER_REQUEST, 0, 0, nullptr, 0);
    adapter_control(adapter, ScsiStopAdapter, nullptr);
    return find_and_initialize(adapter);
}

size_t resume_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->resumes;
}

ULONG last_find_result() {
    return g_last_find;
}

void remove_adapter(Adapter* adapter, bool surprise) {
    stop_rescans(adapter);
    // No work item is queued from here on; those queued or running end
    // before the miniport hears of the removal and its extension goes. When
    // they cannot be waited for (the removal runs on their thread, or the
    // test runs them), those left find the adapter gone and are not called.
    if (detail::can_wait_for_work_items()) {
        std::unique_lock lock(sim::wait_mutex());
        ++g_removals_waiting;
        sim::wait_locked(
            lock, &adapter->work_in_flight, [&] { return adapter->work_in_flight == 0; },
            std::nullopt);
        --g_removals_waiting;
    }
    forget_units(adapter);
    InterfaceHook hook;
    {
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(adapter, false);
    }
    remove_device_interface(adapter->link);
    if (adapter->data.HwCompleteServiceIrp != nullptr) {
        detail::run_at_irql(PASSIVE_LEVEL,
                            [&] { adapter->data.HwCompleteServiceIrp(adapter->extension); });
    }
    if (adapter->physical) {
        // The miniport frees what its DPCs use when it hears of the removal:
        // no interrupt may queue one from here on, and those queued run first.
        {
            std::unique_lock gate(adapter->interrupt_gate);
            adapter->interrupts_off = true;
        }
        KeFlushQueuedDpcs();
    }
    send_pnp(adapter, surprise ? StorSurpriseRemoval : StorRemoveDevice,
             SRB_PNP_FLAGS_ADAPTER_REQUEST, 0, 0, nullptr, 0);
    if (adapter->data.HwFreeAdapterResources != nullptr) {
        detail::run_at_irql(PASSIVE_LEVEL,
                            [&] { adapter->data.HwFreeAdapterResources(adapter->extension); });
    }
    drop_adapter(adapter);
}

std::vector<Adapter*> adapters() {
    std::lock_guard lock(g_mutex);
    std::vector<Adapter*> list;
    for (const auto& [extension, adapter] : by_extension()) {
        list.push_back(adapter.get());
    }
    return list;
}

PVOID device_extension(Adapter* adapter) {
    return adapter->extension;
}
PDEVICE_OBJECT adapter_device(Adapter* adapter) {
    return adapter->fdo;
}
PDEVICE_OBJECT physical_device(Adapter* adapter) {
    return adapter->pdo;
}
PDEVICE_OBJECT lower_device(Adapter* adapter) {
    return adapter->pdo;
}
const PORT_CONFIGURATION_INFORMATION& config(Adapter* adapter) {
    return adapter->config;
}
std::string interface_link(Adapter* adapter) {
    return adapter->link;
}

std::string driver_name(Adapter* adapter) {
    const std::string name = to_utf8(detail::name_of(adapter->driver));
    return name.substr(name.find_last_of('\\') + 1);
}

std::string instance_id(Adapter* adapter) {
    std::string driver = driver_name(adapter);
    for (auto& c : driver) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    char number[8];
    std::snprintf(number, sizeof number, "%04u", adapter->number);
    return "ROOT\\ZELKO_" + driver + "\\" + number;
}
std::string interface_path(Adapter* adapter) {
    return "\\\\?\\" + adapter->link.substr(4);
}

void service_request_async(Adapter* adapter, void* buffer, ULONG input_length, ULONG output_length,
                           ServiceDone done, std::vector<UCHAR>* system_buffer) {
    if (adapter->data.HwProcessServiceRequest == nullptr) {
        done(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    auto call = std::make_unique<ServiceCall>();
    // A request without input or output has no system buffer (null), as on
    // the platform; the driver must not touch it.
    call->system_buffer.assign(std::max(input_length, output_length), 0);
    if (input_length > 0) {
        std::memcpy(call->system_buffer.data(), buffer, input_length);
    }
    call->user_buffer = buffer;
    call->output_length = output_length;
    call->done = std::move(done);
    call->keep = system_buffer;
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->RequestorMode = UserMode;
    irp->AssociatedIrp.SystemBuffer = call->system_buffer.data();
    irp->CurrentLocation = 1;
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack;
    IO_STACK_LOCATION* location = irp->Stack;
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->DeviceObject = adapter->fdo;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
    location->Parameters.DeviceIoControl.InputBufferLength = input_length;
    location->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    location->CompletionRoutine = service_completion;
    location->Context = call.release();
    location->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    detail::run_at_irql(PASSIVE_LEVEL,
                        [&] { adapter->data.HwProcessServiceRequest(adapter->extension, irp); });
}

NTSTATUS service_request(Adapter* adapter, void* buffer, ULONG input_length, ULONG output_length,
                         ULONG_PTR* information, std::vector<UCHAR>* system_buffer) {
    struct Result {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
    };
    auto result = std::make_shared<Result>();
    service_request_async(
        adapter, buffer, input_length, output_length,
        [result](NTSTATUS status, ULONG_PTR information) {
            std::lock_guard lock(result->mutex);
            result->status = status;
            result->information = information;
            result->done = true;
            result->cv.notify_all();
        },
        system_buffer);
    std::unique_lock lock(result->mutex);
    result->cv.wait(lock, [&] { return result->done; });
    if (information != nullptr) {
        *information = result->information;
    }
    return result->status;
}

namespace {

// Builds a request block addressed to one unit with one extended data record
// of type `Data`, lets `fill` set that record, and hands the block to the
// miniport's HwStartIo at DISPATCH_LEVEL. Returns the block's status when the
// miniport completed it during the call, else SRB_STATUS_PENDING.
// A request block without extended data (a control request's).
struct NoExData {};

template <typename Data, typename Fill>
UCHAR start_request_block(Adapter* adapter, ULONG srb_function, UCHAR target, UCHAR lun,
                          void* buffer, ULONG length, Fill fill, ULONG* transferred = nullptr) {
    struct Block {
        STORAGE_REQUEST_BLOCK srb;
        STOR_ADDR_BTL8 address;
        Data data;
    };
    auto block = std::make_unique<Block>();
    std::memset(block.get(), 0, sizeof(Block));
    std::vector<UCHAR> srb_extension(adapter->data.SrbExtensionSize);
    STORAGE_REQUEST_BLOCK& srb = block->srb;
    srb.Length = sizeof(STORAGE_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.SrbLength = sizeof(Block);
    srb.SrbFunction = srb_function;
    srb.AddressOffset = offsetof(Block, address);
    if constexpr (!std::is_same_v<Data, NoExData>) {
        srb.NumSrbExData = 1;
        srb.SrbExDataOffset[0] = offsetof(Block, data);
    }
    srb.DataBuffer = buffer;
    srb.DataTransferLength = length;
    srb.MiniportContext = srb_extension.empty() ? nullptr : srb_extension.data();
    block->address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    block->address.AddressLength = 4;
    block->address.Target = target;
    block->address.Lun = lun;
    fill(block->data);
    {
        std::lock_guard lock(g_mutex);
        adapter->completed_srbs.erase(&srb);
    }
    detail::run_at_irql(DISPATCH_LEVEL, [&] {
        // A physical miniport prepares each request in HwBuildIo first; FALSE
        // means it completed the request there.
        if (adapter->build_io == nullptr || adapter->build_io(adapter->extension, &srb)) {
            adapter->data.HwStartIo(adapter->extension, &srb);
        }
    });
    if (transferred != nullptr) {
        *transferred = srb.DataTransferLength;
    }
    std::lock_guard lock(g_mutex);
    const bool completed = adapter->completed_srbs.erase(&srb) != 0;
    return completed ? srb.SrbStatus : SRB_STATUS_PENDING;
}

}  // namespace

namespace {

void finish_scsi(std::unique_ptr<PendingScsi> request) {
    ScsiResult result;
    const STORAGE_REQUEST_BLOCK& srb = request->block.srb;
    result.srb_status = srb.SrbStatus;
    result.scsi_status = request->block.scsi.ScsiStatus;
    result.transferred = srb.DataTransferLength;
    result.sense.assign(request->sense, request->sense + sizeof request->sense);
    result.tag = request->tag;
    // The buffer is unlocked before the caller hears of the completion.
    request->locked.unlock();
    ScsiDone done = std::move(request->done);
    request.reset();
    if (done) {
        done(result);
    }
}

bool unit_held(const Adapter* adapter, const Unit& unit) {
    return adapter->resetting || adapter->adapter_paused || adapter->paused.count(unit) != 0;
}

void request_timed_out(unsigned number, PVOID key);

// Hands a started request to the miniport at DISPATCH_LEVEL, or holds it
// while its unit's queue is paused or a bus reset runs.
void dispatch_request(Adapter* adapter, PVOID key) {
    {
        std::lock_guard lock(g_mutex);
        auto it = adapter->pending.find(key);
        if (it == adapter->pending.end()) {
            return;
        }
        PendingScsi* request = it->second.get();
        if (unit_held(adapter, request->unit)) {
            adapter->held[request->unit].push_back(key);
            return;
        }
        if (adapter->request_timeout != 0) {
            const unsigned number = adapter->number;
            detail::arm_timer(request,
                              detail::now_ns() + int64_t(adapter->request_timeout) * 1000000000LL,
                              0, [number, key] { request_timed_out(number, key); });
        }
    }
    detail::run_at_irql(DISPATCH_LEVEL, [&] {
        if (adapter->build_io == nullptr || adapter->build_io(adapter->extension, key)) {
            adapter->data.HwStartIo(adapter->extension, key);
        }
    });
}

// With g_mutex held: the held requests of units whose queues run again are
// started from a work item, in the order they arrived.
void release_held_locked(Adapter* adapter) {
    std::vector<PVOID> controls;
    if (!adapter->adapter_paused && !adapter->resetting) {
        controls.assign(adapter->held_controls.begin(), adapter->held_controls.end());
        adapter->held_controls.clear();
    }
    std::vector<PVOID> ready;
    for (auto it = adapter->held.begin(); it != adapter->held.end();) {
        if (unit_held(adapter, it->first)) {
            ++it;
            continue;
        }
        ready.insert(ready.end(), it->second.begin(), it->second.end());
        it = adapter->held.erase(it);
    }
    if (ready.empty() && controls.empty()) {
        return;
    }
    const unsigned number = adapter->number;
    detail::queue_work_item([number, controls, ready] {
        for (PVOID key : controls) {
            if (Adapter* current = adapter_numbered(number)) {
                dispatch_control(current, key);
            }
        }
        for (PVOID key : ready) {
            if (Adapter* current = adapter_numbered(number)) {
                dispatch_request(current, key);
            }
        }
    });
}

// A request outlived its timeout: the port holds every unit's requests,
// asks the miniport to reset the bus, then lets the queues run again.
void request_timed_out(unsigned number, PVOID key) {
    Adapter* adapter = adapter_numbered(number);
    if (adapter == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_mutex);
        if (adapter->pending.count(key) == 0 || adapter->resetting) {
            return;
        }
        adapter->resetting = true;
        ++adapter->bus_resets;
    }
    if (adapter->data.HwResetBus != nullptr) {
        detail::run_at_irql(DISPATCH_LEVEL,
                            [&] { adapter->data.HwResetBus(adapter->extension, 0); });
    }
    std::lock_guard lock(g_mutex);
    adapter->resetting = false;
    release_held_locked(adapter);
}

// With g_mutex held: a request the port stops running loses its timer and
// its place among the held requests.
void forget_request(Adapter* adapter, PVOID key, PendingScsi* request) {
    detail::disarm_timer(request);
    auto it = adapter->held.find(request->unit);
    if (it != adapter->held.end()) {
        std::erase(it->second, key);
    }
}

// With g_mutex held: a BUSY answer is sent again after the adapter's delay,
// as long as the request has retries left.
bool retry_busy_locked(Adapter* adapter, PVOID key, PendingScsi* request) {
    if ((request->block.srb.SrbStatus & 0x3F) != SRB_STATUS_BUSY ||
        request->busy_tries >= adapter->busy_retries) {
        return false;
    }
    ++request->busy_tries;
    const unsigned number = adapter->number;
    detail::arm_timer(request, detail::now_ns() + adapter->busy_delay_ns, 0, [number, key] {
        Adapter* current = adapter_numbered(number);
        if (current == nullptr) {
            return;
        }
        {
            std::lock_guard lock(g_mutex);
            auto it = current->pending.find(key);
            if (it == current->pending.end()) {
                return;
            }
            PendingScsi& again = *it->second;
            again.block.srb.SrbStatus = SRB_STATUS_PENDING;
            again.block.srb.DataTransferLength = again.length;
            again.block.scsi.ScsiStatus = 0;
            std::memset(again.sense, 0, sizeof again.sense);
        }
        dispatch_request(current, key);
    });
    return true;
}

}  // namespace

bool send_scsi_async(Adapter* adapter, UCHAR target, UCHAR lun, const std::vector<UCHAR>& cdb,
                     void* buffer, ULONG length, ScsiDone done, std::optional<ULONG> tag) {
    if (adapter->data.HwStartIo == nullptr) {
        return false;
    }
    auto request = std::make_unique<PendingScsi>();
    request->unit = Unit{target, lun};
    {
        std::lock_guard lock(g_mutex);
        auto& used = adapter->tags_in_use[request->unit];
        const ULONG limit = adapter->config.MaxIOsPerLun != 0 ? adapter->config.MaxIOsPerLun : 1;
        if (tag) {
            if (*tag >= limit || used.count(*tag) != 0) {
                return false;
            }
            request->tag = *tag;
        } else {
            ULONG free = 0;
            while (free < limit && used.count(free) != 0) {
                ++free;
            }
            if (free == limit) {
                return false;
            }
            request->tag = free;
        }
        used.insert(request->tag);
    }
    request->done = std::move(done);
    request->srb_extension.assign(adapter->data.SrbExtensionSize, 0);
    PendingScsi::Block& block = request->block;
    STORAGE_REQUEST_BLOCK& srb = block.srb;
    srb.Length = sizeof(STORAGE_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.SrbLength = sizeof(PendingScsi::Block);
    srb.SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
    srb.AddressOffset = offsetof(PendingScsi::Block, address);
    srb.NumSrbExData = 1;
    srb.SrbExDataOffset[0] = offsetof(PendingScsi::Block, scsi);
    srb.DataBuffer = buffer;
    srb.DataTransferLength = length;
    srb.RequestTag = request->tag;
    srb.MiniportContext = request->srb_extension.empty() ? nullptr : request->srb_extension.data();
    block.address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    block.address.AddressLength = 4;
    block.address.Target = target;
    block.address.Lun = lun;
    block.scsi.Type = SrbExDataTypeScsiCdb16;
    block.scsi.Length = sizeof(SRBEX_DATA_SCSI_CDB16) - 8;
    block.scsi.CdbLength = static_cast<UCHAR>(std::min<size_t>(cdb.size(), 16));
    std::memcpy(block.scsi.Cdb, cdb.data(), block.scsi.CdbLength);
    block.scsi.SenseInfoBuffer = request->sense;
    block.scsi.SenseInfoBufferLength = sizeof request->sense;
    // The port locks the buffer for the request's lifetime, as it would map
    // it for DMA.
    request->locked = sim::kernel::LockedBuffer(buffer, length);
    request->length = length;
    PVOID key = &srb;
    {
        std::lock_guard lock(g_mutex);
        adapter->pending[key] = std::move(request);
    }
    dispatch_request(adapter, key);
    return true;
}

ULONG device_queue_depth(Adapter* adapter, UCHAR target, UCHAR lun) {
    std::lock_guard lock(g_mutex);
    auto it = adapter->queue_depths.find(Unit{target, lun});
    return it == adapter->queue_depths.end() ? 0 : it->second;
}

size_t pending_request_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->pending.size();
}

UCHAR send_pnp(Adapter* adapter, STOR_PNP_ACTION action, ULONG flags, UCHAR target, UCHAR lun,
               void* buffer, ULONG length) {
    if (adapter->data.HwStartIo == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    return start_request_block<SRBEX_DATA_PNP>(adapter, SRB_FUNCTION_PNP, target, lun, buffer,
                                               length, [&](SRBEX_DATA_PNP& pnp) {
                                                   pnp.Type = SrbExDataTypePnP;
                                                   pnp.Length = sizeof(SRBEX_DATA_PNP) - 8;
                                                   pnp.PnPAction = action;
                                                   pnp.SrbPnPFlags = flags;
                                               });
}

UCHAR send_io_control(Adapter* adapter, UCHAR target, UCHAR lun, void* buffer, ULONG length) {
    if (adapter->data.HwStartIo == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    return start_request_block<NoExData>(adapter, SRB_FUNCTION_IO_CONTROL, target, lun, buffer,
                                         length, [](NoExData&) {});
}

UCHAR send_scsi(Adapter* adapter, UCHAR target, UCHAR lun, const std::vector<UCHAR>& cdb,
                void* buffer, ULONG length) {
    return start_request_block<SRBEX_DATA_SCSI_CDB16>(
        adapter, SRB_FUNCTION_EXECUTE_SCSI, target, lun, buffer, length,
        [&](SRBEX_DATA_SCSI_CDB16& scsi) {
            scsi.Type = SrbExDataTypeScsiCdb16;
            scsi.Length = sizeof(SRBEX_DATA_SCSI_CDB16) - 8;
            scsi.CdbLength = static_cast<UCHAR>(std::min<size_t>(cdb.size(), 16));
            std::memcpy(scsi.Cdb, cdb.data(), scsi.CdbLength);
        });
}

WmiReply send_wmi(Adapter* adapter, const WmiRequest& request) {
    const ULONG data_size =
        std::max<ULONG>(request.data_size, static_cast<ULONG>(request.input.size()));
    std::vector<UCHAR> buffer(sizeof(SIM_WMI_BUFFER_HEAD) + data_size, 0);
    SIM_WMI_BUFFER_HEAD head{};
    head.instance = request.instance;
    head.count_or_method = request.method;
    head.input_size = static_cast<ULONG>(request.input.size());
    std::memcpy(buffer.data(), &head, sizeof(head));
    if (!request.input.empty()) {
        std::memcpy(buffer.data() + sizeof(head), request.input.data(), request.input.size());
    }
    GUID guid = request.guid;
    void* data = request.no_buffer ? nullptr : buffer.data();
    const ULONG length = request.no_buffer ? 0 : static_cast<ULONG>(buffer.size());
    const UCHAR flags = request.adapter_request ? SRB_WMI_FLAGS_ADAPTER_REQUEST : 0;

    WmiReply reply{};
    if (request.classic) {
        std::vector<UCHAR> srb_extension(adapter->data.SrbExtensionSize);
        SCSI_WMI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_WMI;
        srb.TargetId = request.target;
        srb.Lun = request.lun;
        srb.WMISubFunction = request.minor;
        srb.WMIFlags = flags;
        srb.DataTransferLength = length;
        srb.DataBuffer = data;
        srb.SrbExtension = srb_extension.empty() ? nullptr : srb_extension.data();
        srb.DataPath = &guid;
        {
            std::lock_guard lock(g_mutex);
            adapter->completed_srbs.erase(&srb);
        }
        detail::run_at_irql(DISPATCH_LEVEL,
                            [&] { adapter->data.HwStartIo(adapter->extension, &srb); });
        std::lock_guard lock(g_mutex);
        reply.srb_status =
            adapter->completed_srbs.erase(&srb) != 0 ? srb.SrbStatus : SRB_STATUS_PENDING;
        reply.data_transfer_length = srb.DataTransferLength;
    } else {
        ULONG transferred = 0;
        reply.srb_status = start_request_block<SRBEX_DATA_WMI>(
            adapter, SRB_FUNCTION_WMI, request.target, request.lun, data, length,
            [&](SRBEX_DATA_WMI& wmi) {
                wmi.Type = SrbExDataTypeWmi;
                wmi.Length = sizeof(SRBEX_DATA_WMI) - 8;
                wmi.WMISubFunction = request.minor;
                wmi.WMIFlags = flags;
                wmi.DataPath = &guid;
            },
            &transferred);
        reply.data_transfer_length = transferred;
    }
    std::memcpy(&head, buffer.data(), sizeof(head));
    reply.instance_length = head.instance_length;
    reply.data.assign(buffer.begin() + sizeof(head), buffer.end());
    return reply;
}

std::vector<Unit> units(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return std::vector<Unit>(adapter->units.begin(), adapter->units.end());
}

size_t rescan_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->rescans;
}

void set_request_timeout(Adapter* adapter, ULONG seconds) {
    std::lock_guard lock(g_mutex);
    adapter->request_timeout = seconds;
}

void set_busy_retries(Adapter* adapter, ULONG count, std::chrono::nanoseconds delay) {
    std::lock_guard lock(g_mutex);
    adapter->busy_retries = count;
    adapter->busy_delay_ns = delay.count();
}

size_t bus_reset_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->bus_resets;
}

size_t held_request_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    size_t count = 0;
    for (const auto& [unit, keys] : adapter->held) {
        count += keys.size();
    }
    return count;
}

size_t removals_waiting_for_work() {
    std::lock_guard lock(sim::wait_mutex());
    return g_removals_waiting;
}

size_t rescans_waiting_for_turn() {
    std::lock_guard lock(sim::wait_mutex());
    return g_rescans_waiting;
}

size_t miniport_work_item_count(Adapter* adapter, bool queued_only) {
    std::lock_guard lock(g_mutex);
    return queued_only ? adapter->work_items_queued : adapter->work_items.size();
}

bool unit_paused(Adapter* adapter, UCHAR target, UCHAR lun) {
    std::lock_guard lock(g_mutex);
    return adapter->paused.count(Unit{target, lun}) != 0;
}

SCSI_UNIT_CONTROL_STATUS unit_control(Adapter* adapter, SCSI_UNIT_CONTROL_TYPE type,
                                      PVOID parameters) {
    if (adapter->data.HwUnitControl == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    SCSI_UNIT_CONTROL_STATUS status = ScsiUnitControlUnsuccessful;
    detail::run_at_irql(PASSIVE_LEVEL, [&] {
        status = adapter->data.HwUnitControl(adapter->extension, type, parameters);
    });
    return status;
}

SCSI_UNIT_CONTROL_STATUS unit_start(Adapter* adapter, UCHAR target, UCHAR lun) {
    STOR_ADDR_BTL8 address{};
    address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    address.AddressLength = 4;
    address.Target = target;
    address.Lun = lun;
    return unit_control(adapter, ScsiUnitStart, &address);
}

SCSI_ADAPTER_CONTROL_STATUS adapter_control(Adapter* adapter, SCSI_ADAPTER_CONTROL_TYPE type,
                                            PVOID parameters) {
    if (adapter->data.HwAdapterControl == nullptr) {
        return ScsiAdapterControlUnsuccessful;
    }
    SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
    detail::run_at_irql(PASSIVE_LEVEL, [&] {
        status = adapter->data.HwAdapterControl(adapter->extension, type, parameters);
    });
    return status;
}

size_t bus_change_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->bus_changes;
}

bool passive_initialization_ran(Adapter* adapter) {
    return adapter->passive_ran;
}

std::vector<CompleteRequestCall> complete_request_calls(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->completes;
}

std::vector<DeviceQueueCall> device_queue_calls(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->queue_calls;
}

void set_supported_performance_flags(ULONG flags) {
    g_supported_perf = flags;
}

PERF_CONFIGURATION_DATA applied_performance(Adapter* adapter) {
    return adapter->applied;
}

void set_interface_hook(InterfaceHook hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

void set_unit_hook(UnitHook hook) {
    std::lock_guard lock(g_mutex);
    g_unit_hook = std::move(hook);
}

ULONG unit_max_transfer(Adapter* adapter, UCHAR target, UCHAR lun) {
    std::lock_guard lock(g_mutex);
    auto it = adapter->unit_limits.find(Unit{target, lun});
    return it == adapter->unit_limits.end() ? 0 : it->second;
}

}  // namespace sim::kernel::storport

namespace sim::kernel::storport {
namespace {

constexpr ULONG kStorageSetProperty = 0x2D93FC;
constexpr ULONG kAdapterProtocolProperty = 49;
constexpr ULONG kDeviceProtocolProperty = 50;
constexpr ULONG kPropertyExistsQuery = 1;
constexpr ULONG kDescriptorSize = 48;
constexpr ULONG kControlTimeout = 30;

Adapter* adapter_of_device(PDEVICE_OBJECT device) {
    std::lock_guard lock(g_mutex);
    for (const auto& [extension, adapter] : by_extension()) {
        if (adapter->fdo == device) {
            return adapter.get();
        }
    }
    return nullptr;
}

NTSTATUS complete_now(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

void finish_control(std::unique_ptr<PendingControl> request) {
    PIRP irp = request->irp;
    const STORAGE_REQUEST_BLOCK& srb = request->block.srb;
    NTSTATUS status = srb_status_to_ntstatus(srb.SrbStatus);
    ULONG_PTR information;
    if (!request->protocol.empty()) {
        // The answer is the query's buffer as the miniport left it, headed
        // by the protocol data descriptor; a ReturnCode other than 0 is a
        // failure of the query.
        SRB_IO_CONTROL header;
        std::memcpy(&header, request->protocol.data(), sizeof header);
        auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        std::memcpy(system, request->protocol.data() + sizeof header,
                    request->protocol.size() - sizeof header);
        if (NT_SUCCESS(status) && header.ReturnCode != 0) {
            status = STATUS_IO_DEVICE_ERROR;
        }
        if (NT_SUCCESS(status) && request->output_length >= 8) {
            const ULONG descriptor[2] = {kDescriptorSize, kDescriptorSize};
            std::memcpy(system, descriptor, sizeof descriptor);
        }
        information = request->output_length;
    } else {
        information = std::min<ULONG_PTR>(request->output_length, srb.DataTransferLength);
    }
    request->locked.unlock();
    request.reset();
    complete_now(irp, status, NT_SUCCESS(status) ? information : 0);
}

NTSTATUS srb_status_to_ntstatus(UCHAR srb_status) {
    switch (srb_status & 0x3F) {
        case 0x01:
            return STATUS_SUCCESS;
        case 0x02:  // aborted
            return STATUS_CANCELLED;
        case 0x05:  // busy
            return STATUS_DEVICE_BUSY;
        case 0x06:  // invalid request
            return STATUS_INVALID_DEVICE_REQUEST;
        case 0x08:  // no device
            return STATUS_NO_SUCH_DEVICE;
        case 0x09:  // timeout
        case 0x0B:  // command timeout
            return STATUS_IO_TIMEOUT;
        case 0x12:  // data overrun
            return STATUS_BUFFER_OVERFLOW;
        case 0x15:  // bad block length
        case 0x28:  // invalid parameter
        case 0x35:
            return STATUS_INVALID_PARAMETER;
        case 0x26:  // insufficient resources
        case 0x34:
            return STATUS_INSUFFICIENT_RESOURCES;
        case 0x30:  // internal error
            return STATUS_INTERNAL_ERROR;
        case 0x00:  // never completed: not a success either
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

NTSTATUS port_device_control(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = adapter_of_device(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    const ULONG input = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG output = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (adapter == nullptr) {
        return complete_now(irp, STATUS_NO_SUCH_DEVICE);
    }
    const ULONG length = std::max(input, output);
    auto request = std::make_unique<PendingControl>();
    PVOID data = nullptr;
    ULONG transfer = 0;
    if (code == IOCTL_SCSI_MINIPORT) {
        if (system == nullptr || input < sizeof(SRB_IO_CONTROL)) {
            return complete_now(irp, STATUS_INVALID_PARAMETER);
        }
        data = system;
        transfer = length;
    } else if ((code == IOCTL_STORAGE_QUERY_PROPERTY || code == kStorageSetProperty) &&
               adapter->physical) {
        ULONG head[2] = {0, 0};
        if (system == nullptr || input < sizeof head) {
            return complete_now(irp, STATUS_INVALID_PARAMETER);
        }
        std::memcpy(head, system, sizeof head);
        if (head[0] != kAdapterProtocolProperty && head[0] != kDeviceProtocolProperty) {
            return complete_now(irp, STATUS_NOT_SUPPORTED);
        }
        if (code == IOCTL_STORAGE_QUERY_PROPERTY && head[1] == kPropertyExistsQuery) {
            return complete_now(irp, STATUS_SUCCESS);
        }
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof header;
        std::memcpy(header.Signature, "PROTOCOL", 8);
        header.Timeout = kControlTimeout;
        header.ControlCode = code;
        header.Length = length;
        request->protocol.assign(sizeof header + length, 0);
        std::memcpy(request->protocol.data(), &header, sizeof header);
        std::memcpy(request->protocol.data() + sizeof header, system, length);
        data = request->protocol.data();
        transfer = static_cast<ULONG>(request->protocol.size());
    } else {
        return complete_now(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    request->irp = irp;
    request->output_length = output;
    request->srb_extension.assign(adapter->data.SrbExtensionSize, 0);
    PendingControl::Block& block = request->block;
    STORAGE_REQUEST_BLOCK& srb = block.srb;
    srb.Length = sizeof(STORAGE_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.SrbLength = sizeof(PendingControl::Block);
    srb.SrbFunction = SRB_FUNCTION_IO_CONTROL;
    srb.AddressOffset = offsetof(PendingControl::Block, address);
    srb.DataBuffer = data;
    srb.DataTransferLength = transfer;
    srb.OriginalRequest = irp;
    srb.TimeOutValue = kControlTimeout;
    srb.MiniportContext = request->srb_extension.empty() ? nullptr : request->srb_extension.data();
    block.address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    block.address.AddressLength = 4;
    // The port locks the buffer for the request's lifetime, as it would map
    // it for DMA.
    request->locked = sim::kernel::LockedBuffer(data, transfer);
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    PVOID key = &srb;
    {
        std::lock_guard lock(g_mutex);
        adapter->controls[key] = std::move(request);
    }
    dispatch_control(adapter, key);
    return STATUS_PENDING;
}

// Hands a control request to the miniport at DISPATCH_LEVEL, or holds it
// while the adapter is paused or a bus reset runs.
void dispatch_control(Adapter* adapter, PVOID key) {
    {
        std::lock_guard lock(g_mutex);
        if (adapter->controls.count(key) == 0) {
            return;
        }
        if (adapter->adapter_paused || adapter->resetting) {
            adapter->held_controls.push_back(key);
            return;
        }
    }
    detail::run_at_irql(DISPATCH_LEVEL, [&] {
        if (adapter->build_io == nullptr || adapter->build_io(adapter->extension, key)) {
            adapter->data.HwStartIo(adapter->extension, key);
        }
    });
}

NTSTATUS port_internal_device_control(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = adapter_of_device(device);
    if (adapter != nullptr) {
        std::lock_guard lock(g_mutex);
        ++adapter->internal_requests;
    }
    return complete_now(irp, STATUS_INVALID_DEVICE_REQUEST);
}

namespace {

struct ControlCall {
    void* user_buffer;
    ULONG output_length;
    DeviceControlDone done;
};

NTSTATUS control_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<ControlCall> call(static_cast<ControlCall*>(context));
    const NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = std::min<ULONG_PTR>(irp->IoStatus.Information, call->output_length);
    PIO_STACK_LOCATION first = irp->Stack + irp->StackCount - 1;
    const ULONG length = std::max(first->Parameters.DeviceIoControl.InputBufferLength,
                                  first->Parameters.DeviceIoControl.OutputBufferLength);
    const auto* system = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    std::vector<UCHAR> whole(system, system == nullptr ? system : system + length);
    if (NT_SUCCESS(status) && information > 0 && call->user_buffer != nullptr) {
        std::memcpy(call->user_buffer, system, information);
    }
    IoFreeIrp(irp);
    call->done(status, information, whole);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void device_control_async(Adapter* adapter, ULONG code, void* buffer, ULONG input_length,
                          ULONG output_length, KPROCESSOR_MODE mode, DeviceControlDone done) {
    PIRP irp = IoBuildDeviceIoControlRequest(code, adapter->fdo, buffer, input_length, nullptr,
                                             0, FALSE, nullptr, nullptr);
    if (irp == nullptr) {
        done(STATUS_INSUFFICIENT_RESOURCES, 0, {});
        return;
    }
    // Built as a request without output; the output length is the caller's.
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    if (output_length > input_length) {
        auto* bigger = new UCHAR[output_length]();
        if (input_length > 0) {
            std::memcpy(bigger, buffer, input_length);
        }
        delete[] static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = bigger;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    irp->RequestorMode = mode;
    IoSetCompletionRoutine(irp, control_completion,
                           new ControlCall{buffer, output_length, std::move(done)}, TRUE, TRUE,
                           TRUE);
    detail::run_at_irql(PASSIVE_LEVEL, [&] { IofCallDriver(adapter->fdo, irp); });
}

size_t internal_request_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->internal_requests;
}

size_t pause_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->pauses;
}

size_t pending_control_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->controls.size();
}

}  // namespace sim::kernel::storport

namespace sim::kernel::detail {

ULONG queue_adapter_work(PVOID extension, std::function<void()> work) {
    storport::Adapter* adapter = nullptr;
    {
        std::lock_guard lock(storport::g_mutex);
        auto it = storport::by_extension().find(extension);
        if (it == storport::by_extension().end()) {
            return STOR_STATUS_INVALID_PARAMETER;
        }
        adapter = it->second.get();
    }
    // Counted before removal is looked at: a removal that starts later waits
    // for this item; one already started (it marks the adapter first, then
    // waits for the count) is seen here, and the item is refused.
    {
        std::lock_guard lock(sim::wait_mutex());
        ++adapter->work_in_flight;
    }
    bool removing = false;
    {
        std::lock_guard lock(storport::g_mutex);
        removing = adapter->removing;
    }
    const unsigned number = adapter->number;
    auto done = [adapter] {
        std::lock_guard lock(sim::wait_mutex());
        --adapter->work_in_flight;
        sim::wake_locked(&adapter->work_in_flight);
    };
    if (removing) {
        done();
        return STOR_STATUS_UNSUCCESSFUL;
    }
    queue_work_item([number, work = std::move(work), done] {
        // Only a removal that could not wait leaves an item behind: the
        // adapter is gone then, and so is its count.
        if (storport::adapter_numbered(number) == nullptr) {
            return;
        }
        run_at_irql(PASSIVE_LEVEL, work);
        done();
    });
    return STOR_STATUS_SUCCESS;
}

void remove_adapters_of(PDRIVER_OBJECT driver) {
    for (auto* adapter : storport::adapters()) {
        if (adapter->driver == driver) {
            storport::remove_adapter(adapter);
        }
    }
    std::lock_guard lock(storport::g_mutex);
    storport::miniports().erase(driver);
}

void reset_storport() {
    // The user-mode side forgets adapters that were never removed.
    storport::InterfaceHook hook;
    {
        std::lock_guard lock(storport::g_mutex);
        hook = storport::g_hook;
    }
    for (auto* adapter : storport::adapters()) {
        storport::forget_units(adapter);
        if (hook) {
            hook(adapter, false);
        }
    }
    // Physical adapters' memory leaves the physical address space before the
    // extensions are freed.
    reset_physical();
    std::lock_guard lock(storport::g_mutex);
    for (auto& [extension, adapter] : storport::by_extension()) {
        ::operator delete(extension, storport::kExtensionAlignment);
    }
    storport::by_extension().clear();
    storport::miniports().clear();
    storport::g_last_find = SP_RETURN_NOT_FOUND;
    storport::g_next_number = 0;
    storport::g_bus_driver = nullptr;
    storport::g_supported_perf = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                                 STOR_PERF_INTERRUPT_MESSAGE_RANGES |
                                 STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                                 STOR_PERF_DPC_REDIRECTION_CURRENT_CPU | STOR_PERF_NO_SGL;
}

}  // namespace sim::kernel::detail

using namespace sim::kernel;
using namespace sim::kernel::storport;

ULONG StorPortInitialize(PVOID driver_object, PVOID, PVOID hw_initialization_data, PVOID) {
    if (auto code = sim::Faults::hit("StorPortInitialize")) {
        return static_cast<ULONG>(*code);
    }
    // The port serves its adapters' device-control requests; a miniport may
    // put a routine of its own in front of the internal ones.
    auto* driver = static_cast<PDRIVER_OBJECT>(driver_object);
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = port_device_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = port_internal_device_control;
    if (hw_initialization_data != nullptr &&
        static_cast<PHW_INITIALIZATION_DATA>(hw_initialization_data)->HwInitializationDataSize ==
            sizeof(HW_INITIALIZATION_DATA)) {
        const auto* physical = static_cast<PHW_INITIALIZATION_DATA>(hw_initialization_data);
        if (physical->HwFindAdapter == nullptr || physical->HwStartIo == nullptr) {
            return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
        }
        // The port keeps what both kinds of miniport share in one form.
        VIRTUAL_HW_INITIALIZATION_DATA common{};
        common.HwInitializationDataSize = sizeof(VIRTUAL_HW_INITIALIZATION_DATA);
        common.AdapterInterfaceType = physical->AdapterInterfaceType;
        common.HwInitialize = physical->HwInitialize;
        common.HwStartIo = physical->HwStartIo;
        common.HwFindAdapter = physical->HwFindAdapter;
        common.HwResetBus = physical->HwResetBus;
        common.HwAdapterControl = physical->HwAdapterControl;
        common.DeviceExtensionSize = physical->DeviceExtensionSize;
        common.SpecificLuExtensionSize = physical->SpecificLuExtensionSize;
        common.SrbExtensionSize = physical->SrbExtensionSize;
        common.MapBuffers = physical->MapBuffers;
        common.NeedPhysicalAddresses = physical->NeedPhysicalAddresses;
        common.TaggedQueuing = physical->TaggedQueuing;
        common.AutoRequestSense = physical->AutoRequestSense;
        common.MultipleRequestPerLu = physical->MultipleRequestPerLu;
        common.FeatureSupport = physical->FeatureSupport;
        common.SrbTypeFlags = physical->SrbTypeFlags;
        common.AddressTypeFlags = physical->AddressTypeFlags;
        detail::remember_physical_miniport(static_cast<PDRIVER_OBJECT>(driver_object), *physical);
        std::lock_guard lock(g_mutex);
        miniports()[static_cast<PDRIVER_OBJECT>(driver_object)] = common;
        return STATUS_SUCCESS;
    }
    auto* data = static_cast<PVIRTUAL_HW_INITIALIZATION_DATA>(hw_initialization_data);
    if (data == nullptr ||
        data->HwInitializationDataSize != sizeof(VIRTUAL_HW_INITIALIZATION_DATA) ||
        data->HwFindAdapter == nullptr || data->HwStartIo == nullptr) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    std::lock_guard lock(g_mutex);
    miniports()[static_cast<PDRIVER_OBJECT>(driver_object)] = *data;
    return STATUS_SUCCESS;
}

ULONG StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID device_extension, ...) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, device_extension);
    ULONG status = STOR_STATUS_SUCCESS;
    switch (type) {
        case RequestComplete: {
            PVOID srb = va_arg(args, PVOID);
            std::unique_ptr<PendingScsi> finished;
            std::unique_ptr<PendingControl> control;
            {
                std::lock_guard lock(g_mutex);
                adapter->mdls.erase(srb);
                auto it = adapter->pending.find(srb);
                auto found = adapter->controls.find(srb);
                if (found != adapter->controls.end()) {
                    control = std::move(found->second);
                    adapter->controls.erase(found);
                } else if (it != adapter->pending.end() &&
                           retry_busy_locked(adapter, srb, it->second.get())) {
                    // sent again later
                } else if (it != adapter->pending.end()) {
                    forget_request(adapter, srb, it->second.get());
                    finished = std::move(it->second);
                    adapter->pending.erase(it);
                    adapter->tags_in_use[finished->unit].erase(finished->tag);
                } else {
                    adapter->completed_srbs[srb] = true;
                }
            }
            if (finished) {
                finish_scsi(std::move(finished));
            }
            if (control) {
                finish_control(std::move(control));
            }
            break;
        }
        case BusChangeDetected: {
            (void)va_arg(args, int);
            {
                std::lock_guard lock(g_mutex);
                ++adapter->bus_changes;
            }
            // The adapter may be gone, or going, by the time the rescan runs.
            const unsigned number = adapter->number;
            detail::queue_work_item([number] { rescan_in_turn(number); });
            break;
        }
        case EnablePassiveInitialization: {
            auto routine = va_arg(args, PHW_PASSIVE_INITIALIZE_ROUTINE);
            auto* result = va_arg(args, PBOOLEAN);
            adapter->passive = routine;
            if (result != nullptr) {
                *result = TRUE;
            }
            break;
        }
        default:
            status = STOR_STATUS_NOT_IMPLEMENTED;
            break;
    }
    va_end(args);
    return status;
}

ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE function, PVOID device_extension, ...) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, device_extension);
    ULONG status = STOR_STATUS_SUCCESS;
    switch (function) {
        case ExtFunctionAllocatePool: {
            (void)va_arg(args, ULONG);
            const auto size = va_arg(args, SIZE_T);
            const auto tag = va_arg(args, ULONG);
            auto** block = va_arg(args, PVOID*);
            *block = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag);
            status = *block != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        case ExtFunctionFreePool:
            ExFreePool(va_arg(args, PVOID));
            break;
        case ExtFunctionInitializePerformanceOptimizations: {
            const int query = va_arg(args, int);
            auto* data = va_arg(args, PPERF_CONFIGURATION_DATA);
            if (sim::Faults::hit("ExtFunctionInitializePerformanceOptimizations")) {
                status = STOR_STATUS_UNSUCCESSFUL;
            } else if (query) {
                data->Version = STOR_PERF_VERSION_6;
                data->Size = sizeof(PERF_CONFIGURATION_DATA);
                data->Flags = g_supported_perf;
            } else if ((data->Flags & ~g_supported_perf) != 0) {
                status = STOR_STATUS_INVALID_PARAMETER;
            } else {
                adapter->applied = *data;
            }
            break;
        }
        case ExtFunctionGetDeviceObjects: {
            auto** fdo = va_arg(args, PVOID*);
            auto** pdo = va_arg(args, PVOID*);
            auto** lower = va_arg(args, PVOID*);
            if (sim::Faults::hit("ExtFunctionGetDeviceObjects")) {
                status = STOR_STATUS_UNSUCCESSFUL;
                break;
            }
            *fdo = adapter->fdo;
            *pdo = adapter->pdo;
            *lower = adapter->pdo;
            break;
        }
        case ExtFunctionCompleteServiceIrp:
            IoCompleteRequest(va_arg(args, PIRP), IO_NO_INCREMENT);
            break;
        case ExtFunctionInitializeWorkItem: {
            auto** item = va_arg(args, PVOID*);
            *item = nullptr;
            if (sim::Faults::hit("ExtFunctionInitializeWorkItem")) {
                status = STOR_STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            std::lock_guard lock(g_mutex);
            adapter->work_items.push_back(std::make_unique<char>());
            *item = adapter->work_items.back().get();
            break;
        }
        case ExtFunctionQueueWorkItem: {
            auto routine = va_arg(args, PHW_WORKITEM);
            PVOID item = va_arg(args, PVOID);
            PVOID context = va_arg(args, PVOID);
            if (item == nullptr || routine == nullptr ||
                sim::Faults::hit("ExtFunctionQueueWorkItem")) {
                status = STOR_STATUS_UNSUCCESSFUL;
                break;
            }
            {
                std::lock_guard lock(g_mutex);
                ++adapter->work_items_queued;
            }
            // The routine runs at PASSIVE_LEVEL on a system worker; an adapter
            // removed meanwhile is not called.
            const unsigned number = adapter->number;
            PVOID extension = adapter->extension;
            detail::queue_work_item([number, extension, routine, item, context] {
                Adapter* current = adapter_numbered(number);
                if (current == nullptr) {
                    return;
                }
                {
                    std::lock_guard lock(g_mutex);
                    --current->work_items_queued;
                }
                detail::run_at_irql(PASSIVE_LEVEL, [&] { routine(extension, context, item); });
            });
            break;
        }
        case ExtFunctionFreeWorkItem: {
            PVOID item = va_arg(args, PVOID);
            std::lock_guard lock(g_mutex);
            std::erase_if(adapter->work_items, [&](const auto& w) { return w.get() == item; });
            break;
        }
        default:
            status = STOR_STATUS_NOT_IMPLEMENTED;
            break;
    }
    va_end(args);
    return status;
}

BOOLEAN StorPortRegistryRead(PVOID device_extension, PUCHAR value_name, ULONG, ULONG type,
                             PUCHAR buffer, PULONG length) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr || sim::Faults::hit("StorPortRegistryRead")) {
        return FALSE;
    }
    if (type != MINIPORT_REG_DWORD || *length < sizeof(ULONG)) {
        return FALSE;
    }
    // "\Driver\virtport" -> "virtport"
    std::u16string driver = detail::name_of(adapter->driver);
    driver = driver.substr(driver.find_last_of(u'\\') + 1);
    const auto value = detail::driver_parameter(driver, reinterpret_cast<const char*>(value_name));
    if (!value) {
        return FALSE;
    }
    std::memcpy(buffer, &*value, sizeof(ULONG));
    *length = sizeof(ULONG);
    return TRUE;
}

void StorPortCompleteRequest(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun,
                             UCHAR srb_status) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return;
    }
    // Every running request of the named units ends with the status (0xFF
    // names every target or lun).
    std::vector<std::unique_ptr<PendingScsi>> finished;
    {
        std::lock_guard lock(g_mutex);
        adapter->completes.push_back(CompleteRequestCall{path_id, target_id, lun, srb_status});
        for (auto it = adapter->pending.begin(); it != adapter->pending.end();) {
            const Unit unit = it->second->unit;
            if ((target_id == 0xFF || target_id == unit.target) &&
                (lun == 0xFF || lun == unit.lun)) {
                it->second->block.srb.SrbStatus = srb_status;
                forget_request(adapter, it->first, it->second.get());
                adapter->tags_in_use[unit].erase(it->second->tag);
                finished.push_back(std::move(it->second));
                it = adapter->pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : finished) {
        finish_scsi(std::move(request));
    }
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID device_extension, UCHAR, UCHAR target_id, UCHAR lun,
                                    ULONG depth) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    adapter->queue_depths[Unit{target_id, lun}] = depth;
    return TRUE;
}

BOOLEAN StorPortPauseDevice(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun,
                            ULONG timeout) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    adapter->queue_calls.push_back(DeviceQueueCall{true, path_id, target_id, lun, timeout});
    // The queue resumes by itself once the timeout (seconds) has passed.
    const Unit unit{target_id, lun};
    auto& key = adapter->paused[unit];
    if (!key) {
        key = std::make_unique<char>();
    }
    const unsigned number = adapter->number;
    detail::arm_timer(key.get(), detail::now_ns() + int64_t(timeout) * 1000000000LL, 0,
                      [number, unit] {
                          Adapter* current = adapter_numbered(number);
                          if (current == nullptr) {
                              return;
                          }
                          std::lock_guard inner(g_mutex);
                          current->paused.erase(unit);
                          release_held_locked(current);
                      });
    return TRUE;
}

BOOLEAN StorPortResumeDevice(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    adapter->queue_calls.push_back(DeviceQueueCall{false, path_id, target_id, lun, 0});
    auto it = adapter->paused.find(Unit{target_id, lun});
    if (it != adapter->paused.end()) {
        detail::disarm_timer(it->second.get());
        adapter->paused.erase(it);
        release_held_locked(adapter);
    }
    return TRUE;
}

BOOLEAN StorPortPause(PVOID device_extension, ULONG timeout) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    ++adapter->pauses;
    adapter->adapter_paused = true;
    // The adapter resumes by itself once the timeout (seconds) has passed;
    // the sum saturates, so the largest timeout means "until resumed".
    const int64_t now = detail::now_ns();
    const int64_t span = int64_t(timeout) * 1000000000LL;
    const int64_t due = span > INT64_MAX - now ? INT64_MAX : now + span;
    const unsigned number = adapter->number;
    detail::arm_timer(adapter->adapter_pause_key.get(), due, 0, [number] {
        Adapter* current = adapter_numbered(number);
        if (current == nullptr) {
            return;
        }
        std::lock_guard inner(g_mutex);
        current->adapter_paused = false;
        release_held_locked(current);
    });
    return TRUE;
}

ULONG StorPortAllocatePool(PVOID device_extension, ULONG bytes, ULONG tag, PVOID* buffer) {
    *buffer = nullptr;
    if (adapter_of(device_extension) == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (sim::Faults::hit("StorPortAllocatePool")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    *buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, tag);
    return *buffer != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

ULONG StorPortGetOriginalMdl(PVOID device_extension, PVOID srb, PVOID* mdl) {
    if (mdl == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    *mdl = nullptr;
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr || srb == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PVOID buffer = SrbGetDataBuffer(srb);
    const ULONG length = SrbGetDataTransferLength(srb);
    if (buffer == nullptr || length == 0) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (sim::Faults::hit("StorPortGetOriginalMdl")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(g_mutex);
    std::unique_ptr<MDL>& entry = adapter->mdls[srb];
    if (!entry) {
        // The buffer as the port locked and mapped it for the request.
        const auto address = reinterpret_cast<ULONG_PTR>(buffer);
        entry = std::make_unique<MDL>();
        entry->Size = sizeof(MDL);
        entry->MdlFlags = MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
        entry->MappedSystemVa = buffer;
        entry->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR{4095});
        entry->ByteOffset = static_cast<ULONG>(address & 4095);
        entry->ByteCount = length;
    }
    *mdl = entry.get();
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreePool(PVOID, PVOID buffer) {
    ExFreePool(buffer);
    return STOR_STATUS_SUCCESS;
}

BOOLEAN StorPortResume(PVOID device_extension) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    ++adapter->resumes;
    if (adapter->adapter_paused) {
        detail::disarm_timer(adapter->adapter_pause_key.get());
        adapter->adapter_paused = false;
        release_held_locked(adapter);
    }
    return TRUE;
}
