// The storage port driver's adapters: the miniports' initialisation data,
// adapter start (HwFindAdapter, HwInitialize, the passive initialisation)
// and removal, the adapter table and its lookups, message interrupts, a
// physical miniport's work items, and the reset between tests. Requests,
// rescans, device-control requests and the miniport's other calls are in
// the other storport*.cpp files (see storport_adapter.h).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <shared_mutex>

#include "sim/common/faults.h"
#include "sim/common/wait.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_adapter.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

namespace {

// Page-aligned: a physical adapter's extension gets a physical address.
constexpr std::align_val_t kExtensionAlignment{4096};

// Raised by remove_adapter for as long as it waits for work items, and read through
// removals_waiting_for_work.
size_t g_removals_waiting = 0;  // guarded by the wait lock
// Holds a copy of each driver's data, so the structure passed to StorPortInitialize need not
// outlive that call.
std::map<PDRIVER_OBJECT, VIRTUAL_HW_INITIALIZATION_DATA>& miniports() {
    static std::map<PDRIVER_OBJECT, VIRTUAL_HW_INITIALIZATION_DATA> table;
    return table;
}
// Also set to SP_RETURN_NOT_FOUND when start_adapter refuses before HwFindAdapter is reached.
ULONG g_last_find = SP_RETURN_NOT_FOUND;
// Goes up with each start and back to 0 only in reset_storport. Between resets no number is used
// twice, which lets adapter_numbered tell a removed adapter from a newer one.
unsigned g_next_number = 0;
// Owns the physical device objects; created by the first adapter start after a reset.
PDRIVER_OBJECT g_bus_driver = nullptr;
InterfaceHook g_hook;
UnitHook g_unit_hook;

// The user-mode side hears of every unit the adapter still has, before it goes.
void forget_units(Adapter* adapter) {
    // Copied under the lock so that the hook runs without it and may take locks of its own.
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

// Returns null when creation fails. The length is in bytes and leaves out the terminator:
// "\Device\RaidPort0" has 17 characters, so Length is 34.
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

// Takes down an adapter that failed to start or whose miniport has finished with it. Timers are
// disarmed and held controls collected under the lock, the controls are then answered, the devices
// and the extension go, and the table entry goes last. The caller's pointer is dangling on return.
void drop_adapter(Adapter* adapter) {
    std::vector<std::unique_ptr<PendingControl>> orphans;
    {
        std::lock_guard lock(g_mutex);
        // A pause timer is identified by its key's address, so it is disarmed before clear() gives
        // up the key.
        for (auto& [unit, key] : adapter->paused) {
            detail::disarm_timer(key.get());
        }
        adapter->paused.clear();
        detail::disarm_timer(adapter->adapter_pause_key.get());
        adapter->adapter_paused = false;
        // These requests go with the adapter, so a timer left armed would fire on freed memory.
        for (auto& [key, request] : adapter->pending) {
            detail::disarm_timer(request.get());
        }
        adapter->held.clear();
        // Controls still held by a pause never reached the miniport: their
        // callers hear that the device went away.
        for (PVOID key : adapter->held_controls) {
            // held_controls stores keys only; the control itself is owned by the controls table
            // and may no longer be there.
            auto it = adapter->controls.find(key);
            if (it != adapter->controls.end()) {
                it->second->block.srb.SrbStatus = SRB_STATUS_NO_DEVICE;
                orphans.push_back(std::move(it->second));
                adapter->controls.erase(it);
            }
        }
        adapter->held_controls.clear();
    }
    // Finished after the lock above is released, so that what a completion runs does not run under
    // it.
    for (auto& control : orphans) {
        finish_control(std::move(control));
    }
    // The extension must leave the physical address space while its memory still exists.
    if (adapter->physical) {
        detail::physical_detach(adapter->extension);
    }
    IoDeleteDevice(adapter->fdo);
    IoDeleteDevice(adapter->pdo);
    ::operator delete(adapter->extension, kExtensionAlignment);
    std::lock_guard lock(g_mutex);
    // The table owns the Adapter, so this erase destroys it and nothing may use the pointer
    // afterwards.
    by_extension().erase(adapter->extension);
}

// Braces, dashes and 32 lower-case hex digits make 38 characters, which fit the buffer with their
// terminator.
std::string guid_text(const GUID& g) {
    char text[48];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

// Guards the adapter table and the adapters' request and pause state. It is recursive because
// lookups such as adapter_of lock it themselves and may be called by a thread that already holds
// it.
std::recursive_mutex g_mutex;
// Owns the adapters. The key is the device extension's address, the one handle a miniport passes
// back in its calls.
std::map<void*, std::unique_ptr<Adapter>>& by_extension() {
    static std::map<void*, std::unique_ptr<Adapter>> table;
    return table;
}
// reset_storport restores this same set from a list of its own, so a change here must be made
// there too.
ULONG g_supported_perf = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                         STOR_PERF_INTERRUPT_MESSAGE_RANGES |
                         STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                         STOR_PERF_DPC_REDIRECTION_CURRENT_CPU | STOR_PERF_NO_SGL;

// Returns a copy, so the caller can invoke the hook after the lock is gone.
UnitHook unit_hook() {
    std::lock_guard lock(g_mutex);
    return g_unit_hook;
}

// Null for an unknown extension. The lock ends with the call, so the pointer holds only until the
// adapter is removed.
Adapter* adapter_of(PVOID extension) {
    std::lock_guard lock(g_mutex);
    auto it = by_extension().find(extension);
    return it == by_extension().end() ? nullptr : it->second.get();
}

// For callers that may come late: they keep the number instead of a pointer and get null once the
// adapter is gone.
Adapter* adapter_numbered(unsigned number) {
    std::lock_guard lock(g_mutex);
    for (const auto& [extension, adapter] : by_extension()) {
        if (adapter->number == number) {
            return adapter.get();
        }
    }
    return nullptr;
}

namespace {

// HwFindAdapter, HwInitialize and the passive initialisation of an adapter
// (again, for a physical adapter started after a Plug and Play stop).
ULONG find_and_initialize(Adapter* adapter) {
    const VIRTUAL_HW_INITIALIZATION_DATA& data = adapter->data;
    BOOLEAN again = FALSE;
    char arguments[1] = {0};
    ULONG found = SP_RETURN_ERROR;
    // Cleared so that a restart does not run a routine left from the previous start; it is looked
    // at again only after HwInitialize has returned.
    adapter->passive = nullptr;
    // Each step has its own level: finding the adapter and the passive routine run at
    // PASSIVE_LEVEL, HwInitialize at DISPATCH_LEVEL.
    detail::run_at_irql(PASSIVE_LEVEL, [&] {
        found = data.HwFindAdapter(adapter->extension, nullptr, nullptr, nullptr, arguments,
                                   &adapter->config, &again);
    });
    g_last_find = found;
    // Any other result skips the initialisation; cleaning up is left to the caller.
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

// Starts a virtual adapter when slot is null and a physical one otherwise. The adapter is built
// and entered in the table, then its miniport is initialised, and only after that succeeds do the
// device interface and the hook make it known. Returns null if the driver is not registered, is of
// the other kind, or does not find its adapter.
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
        // A copy, so the start goes on without the lock and a later StorPortInitialize does not
        // change a running adapter.
        data = it->second;
        // A physical miniport needs a slot and a virtual one must not have one. The check comes
        // before a number is taken, so a refusal uses none up.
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
    // Adapter 0 gets "\Device\00000040", adapter 1 "\Device\00000041".
    adapter->pdo =
        create_device(g_bus_driver, to_u16("\\Device\\000000" + std::to_string(40 + number)));
    adapter->fdo = create_device(driver, to_u16("\\Device\\RaidPort" + std::to_string(number)));
    // The port's device sits on top of the physical one, so a request sent to it needs one more
    // stack location.
    adapter->fdo->StackSize = static_cast<CCHAR>(adapter->pdo->StackSize + 1);
    adapter->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    adapter->pdo->AttachedDevice = adapter->fdo;
    // An extension size of 0 still gets one byte, so that the adapter has an address of its own as
    // its table key.
    adapter->extension = ::operator new(
        data.DeviceExtensionSize == 0 ? 1 : data.DeviceExtensionSize, kExtensionAlignment);
    // Fresh memory is not zero: the miniport clears its extension itself.
    // A physical adapter's extension comes zeroed, as the port promises it.
    std::memset(adapter->extension, slot != nullptr ? 0 : 0x5A, data.DeviceExtensionSize);
    // The defaults have to be in place before physical_attach and HwFindAdapter, which both
    // receive this structure.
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
        // Ownership passes to the table here and the raw pointer stays valid until drop_adapter.
        // The entry must exist before interrupts are connected and HwFindAdapter runs, because
        // adapters are looked up in this table from then on.
        by_extension()[adapter->extension] = std::move(owned);
    }
    if (slot != nullptr && slot->connect_interrupts) {
        // Captures the number, not the pointer: an interrupt raised after the removal finds no
        // adapter and is dropped.
        slot->connect_interrupts([number](ULONG message_id) {
            if (Adapter* current = adapter_numbered(number)) {
                message_interrupt(current, message_id);
            }
        });
    }
    // The hook has not heard of this adapter yet, so dropping it needs no notice of removal.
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
    // Called last and without the lock, when the adapter is initialised and its link is set.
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

// Returns true only if the miniport's routine was called; an adapter not in the table, one without
// a routine and one being removed give false.
bool message_interrupt(Adapter* adapter, ULONG message_id) {
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE routine = nullptr;
    void* extension = nullptr;
    {
        std::lock_guard lock(g_mutex);
        for (const auto& [key, known] : by_extension()) {
            // The pointer is only compared until a table entry matches it, so one to an adapter
            // already gone is not followed here.
            if (known.get() == adapter) {
                routine = adapter->config.HwMSInterruptRoutine;
                extension = adapter->extension;
            }
        }
    }
    if (routine == nullptr) {
        return false;
    }
    // Held shared through the routine, so interrupts can run side by side while remove_adapter,
    // which takes the gate exclusively, waits for them to end.
    std::shared_lock gate(adapter->interrupt_gate);
    if (adapter->interrupts_off) {
        return false;
    }
    constexpr KIRQL kDeviceLevel = 5;
    detail::run_at_irql(kDeviceLevel, [&] { routine(extension, message_id); });
    return true;
}

// Restarts the miniport on the same extension and configuration, neither of which is cleared in
// between. The adapter stays in the table even if the restart fails, so the caller has to look at
// the result.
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

// The order matters: rescans and work items end first, then the user-mode side forgets the units
// and the adapter, then the miniport is told, and only then is the memory freed. The pointer is
// invalid on return.
void remove_adapter(Adapter* adapter, bool surprise) {
    stop_rescans(adapter);
    // No work item is queued from here on; those queued or running end
    // before the miniport hears of the removal and its extension goes. When
    // they cannot be waited for (the removal runs on their thread, or the
    // test runs them), those left find the adapter gone and are not called.
    if (detail::can_wait_for_work_items()) {
        std::unique_lock lock(sim::wait_mutex());
        ++g_removals_waiting;
        // Sleeps on the address of work_in_flight, the same one that the end of a work item wakes.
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
    // Called while the extension and the devices still exist, so a listener can wait here for its
    // own calls into the adapter to end.
    if (hook) {
        hook(adapter, false);
    }
    remove_device_interface(adapter->link);
    // The miniport's chance to complete the service requests it still holds, before it hears of
    // the removal.
    if (adapter->data.HwCompleteServiceIrp != nullptr) {
        detail::run_at_irql(PASSIVE_LEVEL,
                            [&] { adapter->data.HwCompleteServiceIrp(adapter->extension); });
    }
    if (adapter->physical) {
        // The miniport frees what its DPCs use when it hears of the removal:
        // no interrupt may queue one from here on, and those queued run first.
        {
            // Taking the gate exclusively waits out the interrupt routines already running; those
            // that come later see the flag and return.
            std::unique_lock gate(adapter->interrupt_gate);
            adapter->interrupts_off = true;
        }
        KeFlushQueuedDpcs();
    }
    send_pnp(adapter, surprise ? StorSurpriseRemoval : StorRemoveDevice,
             SRB_PNP_FLAGS_ADAPTER_REQUEST, 0, 0, nullptr, 0);
    // The last call into the miniport, so the extension has to be intact until it returns.
    if (adapter->data.HwFreeAdapterResources != nullptr) {
        detail::run_at_irql(PASSIVE_LEVEL,
                            [&] { adapter->data.HwFreeAdapterResources(adapter->extension); });
    }
    drop_adapter(adapter);
}

// A snapshot, which lets callers remove adapters while they walk the list. The pointers own
// nothing.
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

// "\Driver\virtport" gives "virtport". In a name without a backslash, npos + 1 wraps to 0 and the
// whole name is returned.
std::string driver_name(Adapter* adapter) {
    const std::string name = to_utf8(detail::name_of(adapter->driver));
    return name.substr(name.find_last_of('\\') + 1);
}

// The number is padded to four digits: adapter 7 of "virtport" is "ROOT\ZELKO_VIRTPORT\0007".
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

size_t removals_waiting_for_work() {
    std::lock_guard lock(sim::wait_mutex());
    return g_removals_waiting;
}

bool passive_initialization_ran(Adapter* adapter) {
    return adapter->passive_ran;
}

// Adapters that are already running are not announced to a new hook; it hears only of later starts
// and removals.
void set_interface_hook(InterfaceHook hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

void set_unit_hook(UnitHook hook) {
    std::lock_guard lock(g_mutex);
    g_unit_hook = std::move(hook);
}

}  // namespace sim::kernel::storport

namespace sim::kernel::detail {

// Runs work later at PASSIVE_LEVEL for the adapter that owns the extension. An unknown extension
// or an adapter being removed gets an error status, and work is then not called.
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
    // Lowers the count and wakes under the lock the remover waits with, so the remover cannot miss
    // the change to 0.
    auto done = [adapter] {
        std::lock_guard lock(sim::wait_mutex());
        --adapter->work_in_flight;
        sim::wake_locked(&adapter->work_in_flight);
    };
    if (removing) {
        // The refused item was already counted; without giving that back the removal would wait
        // for it forever.
        done();
        return STOR_STATUS_UNSUCCESSFUL;
    }
    // The count drops only after work has returned, which keeps a waiting removal from freeing the
    // extension while work uses it.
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
    // Dropped after the adapters are gone; from here on add_adapter returns null for this driver
    // until it registers again.
    storport::miniports().erase(driver);
}

// Clears the port without calling any miniport routine from here, unlike remove_adapter: hooks are
// told, memory is freed and the tables and counters return to their initial state.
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
    // The key is the extension itself, freed while the entries still exist; clear() then destroys
    // the Adapter objects.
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

// Only registers the miniport; its adapters start later through add_adapter. A second call for the
// same driver object replaces the data kept for it.
ULONG StorPortInitialize(PVOID driver_object, PVOID, PVOID hw_initialization_data, PVOID) {
    // An injected fault returns before the driver object or the table is touched.
    if (auto code = sim::Faults::hit("StorPortInitialize")) {
        return static_cast<ULONG>(*code);
    }
    // The port serves its adapters' device-control requests; a miniport may
    // put a routine of its own in front of the internal ones.
    auto* driver = static_cast<PDRIVER_OBJECT>(driver_object);
    // Replaces what the driver had in these two entries, so a miniport's own routine has to be
    // installed after this call.
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = port_device_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = port_internal_device_control;
    // The size field tells the two kinds of miniport apart. Null data falls through to the virtual
    // branch, which refuses it.
    if (hw_initialization_data != nullptr &&
        static_cast<PHW_INITIALIZATION_DATA>(hw_initialization_data)->HwInitializationDataSize ==
            sizeof(HW_INITIALIZATION_DATA)) {
        const auto* physical = static_cast<PHW_INITIALIZATION_DATA>(hw_initialization_data);
        if (physical->HwFindAdapter == nullptr || physical->HwStartIo == nullptr) {
            return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
        }
        // The port keeps what both kinds of miniport share in one form.
        VIRTUAL_HW_INITIALIZATION_DATA common{};
        // Names the size of the common form, not the one the driver passed in.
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
        // The full structure is kept apart from the common form; start_adapter later asks there
        // whether the driver is physical and for its build routine.
        detail::remember_physical_miniport(static_cast<PDRIVER_OBJECT>(driver_object), *physical);
        std::lock_guard lock(g_mutex);
        miniports()[static_cast<PDRIVER_OBJECT>(driver_object)] = common;
        return STATUS_SUCCESS;
    }
    auto* data = static_cast<PVIRTUAL_HW_INITIALIZATION_DATA>(hw_initialization_data);
    // The size must match exactly and is checked before the callbacks, so a structure of another
    // layout is refused without reading them.
    if (data == nullptr ||
        data->HwInitializationDataSize != sizeof(VIRTUAL_HW_INITIALIZATION_DATA) ||
        data->HwFindAdapter == nullptr || data->HwStartIo == nullptr) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    std::lock_guard lock(g_mutex);
    miniports()[static_cast<PDRIVER_OBJECT>(driver_object)] = *data;
    return STATUS_SUCCESS;
}
