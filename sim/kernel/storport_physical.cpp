// The storage port driver's side of physical miniports: the function's bus
// data and access ranges, register calls, busy-waits on the substitute clock,
// memory with physical addresses (extensions, contiguous memory), DPCs with
// their spin locks, timers and work items.
//
// A device base is address space reserved without access, like the HAL's
// device mappings: the miniport reaches the function only through
// StorPortRead/WriteRegister*, which translate through the table below into
// the machine's physical address space. After every register write the
// device behind it hears of it (sim::phys::register_written), so a doorbell
// written through the port is served at once.
//
// State: one record per physical adapter (by extension), guarded by
// g_physical_mutex; register accesses look the mapping up under the shared side of
// g_bus_mappings_mutex and call the device with no lock held.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/common/phys_memory.h"
#include "sim/common/register_hook.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel::detail {
namespace {

// A block from StorPortAllocateContiguousMemorySpecifyCacheNode. The miniport must give exactly
// `bytes` again to free it, and `physical` keeps the block reachable at its physical address until
// it is released.
struct Contiguous {
    SIZE_T bytes;
    sim::phys::Registration physical;
};

// The address of this object is both the handle the miniport holds and the key under which the
// timer is armed and disarmed. It keeps the extension because StorPortRequestTimer ignores the one
// it is passed.
struct Timer {
    void* extension;
};

// Everything the port holds for one physical adapter. The adapters() table owns the record;
// release_adapter must run before it is destroyed, because the raw host blocks and address
// reservations are not freed by the members' destructors.
struct PhysicalAdapter {
    storport::PciSlot slot;
    // The port configuration points into this vector's storage (see physical_attach), so it must
    // not grow or shrink once the adapter is attached.
    std::vector<ACCESS_RANGE> ranges;
    sim::phys::Registration extension_memory;
    std::map<void*, Contiguous> contiguous;  // host start -> allocation
    void* uncached = nullptr;
    SIZE_T uncached_length = 0;
    sim::phys::Registration uncached_memory;
    std::vector<std::unique_ptr<Timer>> timers;
    // Only the address of each char matters: it is a unique handle for a work item, and the byte
    // itself is not read or written.
    std::vector<std::unique_ptr<char>> workers;
    std::vector<std::pair<void*, SIZE_T>> bases;  // reservations of device bases
};

// Translates one device base. With a start of 0x10000 and `physical` 0xF0000000, a register at
// host address 0x10014 is at physical address 0xF0000014.
struct BusMapping {
    SIZE_T length;
    uint64_t physical;
};

// May be held while g_bus_mappings_mutex is taken, as StorPortGetDeviceBase does. The opposite
// order would risk a deadlock and must not be introduced.
std::mutex g_physical_mutex;
std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA>& physical_miniports() {
    static std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA> table;
    return table;
}
std::map<void*, std::unique_ptr<PhysicalAdapter>>& adapters() {
    static std::map<void*, std::unique_ptr<PhysicalAdapter>> table;
    return table;
}

std::shared_mutex g_bus_mappings_mutex;
std::map<uintptr_t, BusMapping>& bus_mappings() {  // host start -> mapping
    static std::map<uintptr_t, BusMapping> table;
    return table;
}

// Memory from the aligned operator new must be deleted with the same alignment, so each allocation
// and deletion of host blocks here names this constant.
constexpr std::align_val_t kHostPageAlignment{4096};

// The caller must hold g_physical_mutex and keep it for as long as it uses the result:
// physical_detach may take the record away as soon as the mutex is free.
PhysicalAdapter* physical_adapter_of(void* extension) {
    auto it = adapters().find(extension);
    return it == adapters().end() ? nullptr : it->second.get();
}

// The configuration access (`read_config` or `write_config`) of the function
// a bus data call names: the adapter's own slot, PCI configuration space
// only; empty otherwise.
template <typename Access>
Access slot_access(void* extension, ULONG bus_data_type, ULONG bus, ULONG slot,
                   Access storport::PciSlot::*access) {
    std::lock_guard lock(g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(extension);
    if (adapter == nullptr || bus_data_type != PCIConfiguration || adapter->slot.bus != bus ||
        adapter->slot.slot != slot) {
        // An empty function tests false, so the bus data calls skip their loops and answer 0
        // bytes.
        return {};
    }
    // Returned as a copy, so the caller can run it after the mutex is dropped, even if the adapter
    // is detached in the meantime.
    return adapter->slot.*access;
}

// The physical address of a register of `width` bytes inside a device base;
// bug-checks outside every one, as a stray access would fault.
uint64_t register_address(const volatile void* reg, unsigned width) {
    const auto at = reinterpret_cast<uintptr_t>(reg);
    {
        std::shared_lock lock(g_bus_mappings_mutex);
        // upper_bound finds the first mapping that starts after `at`; the one before it is the
        // only candidate. With bases at 0x10000 and 0x50000, address 0x10010 finds 0x50000 and
        // steps back to 0x10000. When there is nothing to step back to, the address lies below
        // every base.
        auto it = bus_mappings().upper_bound(at);
        if (it != bus_mappings().begin()) {
            --it;
            // The whole register must fit, not just its first byte. In a base of 0x1000 bytes,
            // offset 0xFFC leaves 4 bytes, so a 4-byte access passes and an 8-byte access does
            // not. Subtracting from the length avoids an overflow that adding the width to the
            // offset could cause.
            if (at - it->first < it->second.length && it->second.length - (at - it->first) >= width) {
                return it->second.physical + (at - it->first);
            }
        }
    }
    KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, at, width, 0, 0);
}

uint64_t read_bus_register(const volatile void* reg, unsigned width) {
    const uint64_t physical = register_address(reg, width);
    const auto value = sim::phys::bus_read(physical, width);
    // A function gone from the bus reads all ones, as a read that no device
    // claims does on PCI Express.
    if (!value) {
        // Eight bytes need their own case because shifting a 64-bit value by 64 is undefined. For
        // 4 bytes the result is (1 << 32) - 1, which is 0xFFFFFFFF.
        return width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
    }
    return *value;
}

void write_bus_register(volatile void* reg, unsigned width, uint64_t value) {
    const uint64_t physical = register_address(reg, width);
    // A write to a function gone from the bus is dropped.
    if (sim::phys::bus_write(physical, width, value)) {
        // Comes after the write so that a device reacting to the notice finds the new value in
        // place, and only when the write was accepted.
        sim::phys::register_written(physical, width);
    }
}

// The exclusive lock covers both the translation and the reservation. If the system hands the same
// host address out again, its new mapping can only be entered after the old one has been erased
// here.
void unmap_bases(PhysicalAdapter& adapter) {
    std::unique_lock lock(g_bus_mappings_mutex);
    for (const auto& [host, length] : adapter.bases) {
        bus_mappings().erase(reinterpret_cast<uintptr_t>(host));
        munmap(host, length);
    }
    adapter.bases.clear();
}

// Both callers take the record out of the table first and call this without g_physical_mutex, so
// the interrupt callback runs with that mutex free. Interrupts are disconnected before anything
// the miniport's handler might use is torn down.
void release_adapter(PhysicalAdapter& adapter) {
    if (adapter.slot.connect_interrupts) {
        adapter.slot.connect_interrupts(nullptr);
    }
    unmap_bases(adapter);
    for (auto& timer : adapter.timers) {
        disarm_timer(timer.get());
    }
    // The physical registration goes before the host memory, so no physical address leads to a
    // block that is already freed. The uncached extension below follows the same order.
    for (auto& [host, block] : adapter.contiguous) {
        block.physical.release();
        ::operator delete(host, kHostPageAlignment);
    }
    adapter.contiguous.clear();
    adapter.uncached_memory.release();
    if (adapter.uncached != nullptr) {
        ::operator delete(adapter.uncached, kHostPageAlignment);
    }
    // Only the registration is withdrawn; the extension's memory belongs to the caller of
    // physical_attach and is not freed here.
    adapter.extension_memory.release();
}

}  // namespace

// Keeps its own copy of the registration data; a second registration of the same driver replaces
// the first.
void remember_physical_miniport(PDRIVER_OBJECT driver, const HW_INITIALIZATION_DATA& data) {
    std::lock_guard lock(g_physical_mutex);
    physical_miniports()[driver] = data;
}

bool physical_miniport(PDRIVER_OBJECT driver) {
    std::lock_guard lock(g_physical_mutex);
    return physical_miniports().count(driver) != 0;
}

// Null has two meanings: the driver is not registered as a physical miniport, or it registered
// without a HwBuildIo routine.
PHW_BUILDIO physical_build_io(PDRIVER_OBJECT driver) {
    std::lock_guard lock(g_physical_mutex);
    auto it = physical_miniports().find(driver);
    return it == physical_miniports().end() ? nullptr : it->second.HwBuildIo;
}

// Builds the record without the lock, fills in the bus, slot and access ranges of `config` for
// HwFindAdapter, and publishes the record last. Until then the StorPort calls that look up the
// extension do not find it.
void physical_attach(void* extension, ULONG extension_size, const storport::PciSlot& slot,
                     PORT_CONFIGURATION_INFORMATION& config) {
    auto adapter = std::make_unique<PhysicalAdapter>();
    adapter->slot = slot;
    for (const auto& range : slot.ranges) {
        ACCESS_RANGE access{};
        access.RangeStart.QuadPart = static_cast<LONGLONG>(range.physical);
        access.RangeLength = range.length;
        access.RangeInMemory = range.memory;
        adapter->ranges.push_back(access);
    }
    if (extension_size > 0) {
        adapter->extension_memory = sim::phys::add_memory(
            sim::phys::allocate(extension_size), extension_size, extension, "device extension");
    }
    config.SystemIoBusNumber = slot.bus;
    config.SlotNumber = slot.slot;
    config.NumberOfAccessRanges = static_cast<ULONG>(adapter->ranges.size());
    // Points into the record's own vector. Moving the unique_ptr into the table below leaves that
    // storage where it is, so the pointer holds until the adapter is detached.
    config.AccessRanges = adapter->ranges.empty() ? nullptr : adapter->ranges.data();
    std::lock_guard lock(g_physical_mutex);
    // An extension must be detached before it is attached again, since replacing an entry here
    // would skip release_adapter.
    adapters()[extension] = std::move(adapter);
}

// Does nothing for an extension that has no record, so it may also be called for adapters that are
// not physical.
void physical_detach(void* extension) {
    std::unique_ptr<PhysicalAdapter> adapter;
    {
        std::lock_guard lock(g_physical_mutex);
        auto it = adapters().find(extension);
        if (it == adapters().end()) {
            return;
        }
        // Taken out under the lock and released after it: later lookups fail at once, while the
        // interrupt callback and the clean-up run without the mutex.
        adapter = std::move(it->second);
        adapters().erase(it);
    }
    release_adapter(*adapter);
}

void reset_physical() {
    std::map<void*, std::unique_ptr<PhysicalAdapter>> all;
    {
        std::lock_guard lock(g_physical_mutex);
        // The swap empties the table in one step, for the same reason as in physical_detach: the
        // records are then released with the mutex free.
        all.swap(adapters());
        physical_miniports().clear();
    }
    for (auto& [extension, adapter] : all) {
        release_adapter(*adapter);
    }
}

}  // namespace sim::kernel::detail

using namespace sim::kernel;
using namespace sim::kernel::detail;

// Reads configuration space one byte at a time from offset 0 and answers how many bytes arrived.
// If the function refuses offset 256, a request for 4096 bytes fills and answers 256; the rest of
// the buffer stays untouched.
ULONG StorPortGetBusData(PVOID device_extension, ULONG bus_data_type, ULONG system_io_bus_number,
                         ULONG slot_number, PVOID buffer, ULONG length) {
    if (sim::Faults::hit("StorPortGetBusData")) {
        return 0;
    }
    const auto read = slot_access(device_extension, bus_data_type, system_io_bus_number,
                                  slot_number, &storport::PciSlot::read_config);
    auto* bytes = static_cast<UCHAR*>(buffer);
    ULONG done = 0;
    while (read && done < length) {
        ULONG value = 0;
        if (!read(done, 1, &value)) {
            break;
        }
        bytes[done++] = static_cast<UCHAR>(value);
    }
    return done;
}

ULONG StorPortSetBusDataByOffset(PVOID device_extension, ULONG bus_data_type,
                                 ULONG system_io_bus_number, ULONG slot_number, PVOID buffer,
                                 ULONG offset, ULONG length) {
    if (sim::Faults::hit("StorPortSetBusDataByOffset")) {
        return 0;
    }
    const auto write = slot_access(device_extension, bus_data_type, system_io_bus_number,
                                   slot_number, &storport::PciSlot::write_config);
    const auto* bytes = static_cast<const UCHAR*>(buffer);
    ULONG done = 0;
    // Stops at the first refused byte, so the answer counts the bytes accepted before it, and
    // these stay written. With offset 4 and length 2, the writes go to offsets 4 and 5.
    while (write && done < length && write(offset + done, 1, bytes[done])) {
        ++done;
    }
    return done;
}

// Each successful call makes a new reservation, even for a range that is already mapped, and it
// lasts until the adapter is released. The bus type and number are ignored; the adapter's own
// ranges decide.
PVOID StorPortGetDeviceBase(PVOID device_extension, INTERFACE_TYPE, ULONG, PHYSICAL_ADDRESS io_address,
                            ULONG number_of_bytes, BOOLEAN in_io_space) {
    if (sim::Faults::hit("StorPortGetDeviceBase") || in_io_space || number_of_bytes == 0) {
        return nullptr;
    }
    const auto start = static_cast<uint64_t>(io_address.QuadPart);
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return nullptr;
    }
    bool inside = false;
    for (const auto& range : adapter->ranges) {
        const auto base = static_cast<uint64_t>(range.RangeStart.QuadPart);
        // The request must lie in a single memory range. For a range at 0xF0000000 of 0x4000
        // bytes, a start of 0xF0002000 leaves 0x2000 bytes, so a request for 0x2000 passes and one
        // for 0x2001 does not.
        if (range.RangeInMemory && start >= base && start - base < range.RangeLength &&
            number_of_bytes <= range.RangeLength - (start - base)) {
            inside = true;
        }
    }
    if (!inside) {
        return nullptr;
    }
    // PROT_NONE makes a direct dereference of the base fault, which forces the miniport through
    // the register calls. The reservation only supplies unique host addresses for the table.
    void* host = mmap(nullptr, number_of_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (host == MAP_FAILED) {
        return nullptr;
    }
    adapter->bases.emplace_back(host, number_of_bytes);
    std::unique_lock mapped(g_bus_mappings_mutex);
    bus_mappings()[reinterpret_cast<uintptr_t>(host)] = BusMapping{number_of_bytes, start};
    return host;
}

// The extension is ignored in all four register calls, because the register's address alone finds
// the mapping. The width passed on, 4 or 8, is what the bounds check uses.
ULONG StorPortReadRegisterUlong(PVOID, volatile ULONG* reg) {
    return static_cast<ULONG>(read_bus_register(reg, 4));
}

ULONG64 StorPortReadRegisterUlong64(PVOID, volatile ULONG64* reg) {
    return read_bus_register(reg, 8);
}

void StorPortWriteRegisterUlong(PVOID, volatile ULONG* reg, ULONG value) {
    write_bus_register(reg, 4, value);
}

void StorPortWriteRegisterUlong64(PVOID, volatile ULONG64* reg, ULONG64 value) {
    write_bus_register(reg, 8, value);
}

void StorPortStallExecution(ULONG microseconds) {
    const std::chrono::microseconds stall(microseconds);
    if (dispatch_mode() == DispatchMode::manual) {
        // Nothing else runs the machine's DPCs and timers: the stalling
        // thread lets them run while its time passes.
        if (sim::Clock::is_virtual()) {
            // On the virtual clock no real time passes: moving the clock forward is the stall
            // itself.
            advance(stall);
        } else {
            sim::Clock::sleep_for(stall);
            run_pending();
        }
        return;
    }
    // Outside manual mode this function only lets the time pass and leaves DPCs and timers to the
    // dispatcher.
    sim::Clock::sleep_for(stall);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base) {
    PHYSICAL_ADDRESS address{};
    // A device base answers the physical address behind it.
    const auto at = reinterpret_cast<uintptr_t>(base);
    {
        std::shared_lock lock(g_bus_mappings_mutex);
        auto it = bus_mappings().upper_bound(at);
        if (it != bus_mappings().begin()) {
            --it;
            // Unlike register_address, only the address itself has to lie inside the base, as no
            // access width is known here.
            if (at - it->first < it->second.length) {
                address.QuadPart = static_cast<LONGLONG>(it->second.physical + (at - it->first));
                return address;
            }
        }
    }
    // An address in neither a device base nor registered memory answers 0 rather than a bug check,
    // so callers must treat 0 as having no physical address.
    address.QuadPart = static_cast<LONGLONG>(sim::phys::physical_of(base).value_or(0));
    return address;
}

PVOID StorPortGetUncachedExtension(PVOID device_extension, PPORT_CONFIGURATION_INFORMATION,
                                   ULONG length) {
    if (sim::Faults::hit("StorPortGetUncachedExtension") || length == 0) {
        return nullptr;
    }
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return nullptr;
    }
    // One per adapter, kept across a restart of the adapter.
    if (adapter->uncached != nullptr) {
        // A later request gets the same block with its contents kept. After a first call for 8192
        // bytes, 4096 succeeds and 12288 answers null, because the block is not enlarged.
        return length <= adapter->uncached_length ? adapter->uncached : nullptr;
    }
    adapter->uncached = ::operator new(length, kHostPageAlignment);
    std::memset(adapter->uncached, 0, length);
    adapter->uncached_length = length;
    adapter->uncached_memory = sim::phys::add_memory(sim::phys::allocate(length), length,
                                                     adapter->uncached, "uncached extension");
    return adapter->uncached;
}

// The address limits, boundary, caching type and node are ignored. `buffer` is cleared first, so
// it is null after every failure.
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID device_extension, SIZE_T bytes,
                                                       PHYSICAL_ADDRESS, PHYSICAL_ADDRESS,
                                                       PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE, ULONG,
                                                       PVOID* buffer) {
    *buffer = nullptr;
    if (sim::Faults::hit("StorPortAllocateContiguousMemorySpecifyCacheNode")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    if (bytes == 0) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    void* host = ::operator new(bytes, kHostPageAlignment);
    // Not zeroed: the miniport clears what it uses.
    std::memset(host, 0xC3, bytes);
    // One physical allocation covers the whole block, which is what makes it contiguous. The host
    // start is the key the free call looks for.
    adapter->contiguous[host] =
        Contiguous{bytes, sim::phys::add_memory(sim::phys::allocate(bytes), bytes, host,
                                                "contiguous memory")};
    *buffer = host;
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID device_extension, PVOID buffer, SIZE_T bytes,
                                               MEMORY_CACHING_TYPE) {
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    auto it = adapter->contiguous.find(buffer);
    // The pointer must be the block's start and the size the one it was allocated with; a pointer
    // into the middle, a second free or another size ends in a bug check.
    if (it == adapter->contiguous.end() || it->second.bytes != bytes) {
        KeBugCheckEx(BAD_POOL_CALLER, 0x46, reinterpret_cast<ULONG_PTR>(buffer), bytes, 0);
    }
    // Out of the physical address space first: a late transfer fails loudly.
    it->second.physical.release();
    ::operator delete(buffer, kHostPageAlignment);
    adapter->contiguous.erase(it);
    return STOR_STATUS_SUCCESS;
}

namespace {

// Adapts the kernel's DPC signature to the miniport's: the context is the STOR_DPC itself, which
// supplies the routine and the extension.
void dpc_trampoline(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
    auto* dpc = static_cast<PSTOR_DPC>(context);
    dpc->Routine(dpc, dpc->DeviceExtension, argument1, argument2);
}

}  // namespace

// The kernel DPC keeps the address of `dpc`, so the structure must stay in place while it can be
// queued. Its spin lock is set up here too, so this must come before StorPortAcquireSpinLock on
// the same DPC.
void StorPortInitializeDpc(PVOID device_extension, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine) {
    dpc->Routine = routine;
    dpc->DeviceExtension = device_extension;
    KeInitializeSpinLock(&dpc->Lock);
    KeInitializeDpc(&dpc->Dpc, dpc_trampoline, dpc);
}

BOOLEAN StorPortIssueDpc(PVOID, PSTOR_DPC dpc, PVOID argument1, PVOID argument2) {
    return KeInsertQueueDpc(&dpc->Dpc, argument1, argument2);
}

// The lock type is not looked at: `context` has to be an initialised STOR_DPC. The handle records
// that DPC and the previous IRQL, so the release needs the same handle, unchanged.
void StorPortAcquireSpinLock(PVOID, STOR_SPINLOCK, PVOID context, PSTOR_LOCK_HANDLE handle) {
    handle->Dpc = static_cast<PSTOR_DPC>(context);
    KeAcquireSpinLock(&handle->Dpc->Lock, &handle->OldIrql);
}

void StorPortReleaseSpinLock(PVOID, PSTOR_LOCK_HANDLE handle) {
    KeReleaseSpinLock(&handle->Dpc->Lock, handle->OldIrql);
}

ULONG StorPortInitializeTimer(PVOID device_extension, PVOID* timer_handle) {
    *timer_handle = nullptr;
    if (sim::Faults::hit("StorPortInitializeTimer")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // Held through a unique_ptr so that the handle stays valid when the vector grows. The timer
    // starts out unarmed.
    adapter->timers.push_back(std::make_unique<Timer>(Timer{device_extension}));
    *timer_handle = adapter->timers.back().get();
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortRequestTimer(PVOID, PVOID timer_handle, PHW_TIMER_EX callback, PVOID context,
                           ULONG64 timer_value, ULONG64) {
    if (timer_handle == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    auto* timer = static_cast<Timer*>(timer_handle);
    // A time of zero cancels the timer instead of firing it at once.
    if (timer_value == 0) {
        disarm_timer(timer);
        return STOR_STATUS_SUCCESS;
    }
    // Copied out so that the callback does not depend on the Timer object.
    void* extension = timer->extension;
    // The time is relative and in microseconds, while the clock counts nanoseconds: 500 becomes a
    // due time 500000 ns from now.
    arm_timer(timer, now_ns() + static_cast<int64_t>(timer_value) * 1000, 0,
              [extension, callback, context] {
                  run_at_irql(DISPATCH_LEVEL, [&] { callback(extension, context); });
              });
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeTimer(PVOID device_extension, PVOID timer_handle) {
    disarm_timer(timer_handle);
    // Waits before g_physical_mutex is taken; otherwise a running callback that needs the mutex,
    // say to allocate memory, could not finish.
    wait_timer_idle(timer_handle);
    // A callback that was running may have requested the timer again before
    // it returned: a freed timer never fires, so that request goes too.
    disarm_timer(timer_handle);
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // Destroys the Timer, so the handle is invalid afterwards. A handle this adapter does not own
    // removes nothing and still answers success.
    std::erase_if(adapter->timers, [&](const auto& t) { return t.get() == timer_handle; });
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortInitializeWorker(PVOID device_extension, PVOID* worker) {
    *worker = nullptr;
    if (sim::Faults::hit("StorPortInitializeWorker")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    adapter->workers.push_back(std::make_unique<char>());
    *worker = adapter->workers.back().get();
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueueWorkItem(PVOID device_extension, PHW_WORKITEM routine, PVOID worker,
                            PVOID context) {
    if (worker == nullptr || sim::Faults::hit("StorPortQueueWorkItem")) {
        return STOR_STATUS_UNSUCCESSFUL;
    }
    // The routine takes the context before the worker, the reverse of this function's parameters.
    // The result is whatever queue_adapter_work answers.
    return queue_adapter_work(device_extension, [device_extension, routine, worker, context] {
        routine(device_extension, context, worker);
    });
}

ULONG StorPortFreeWorker(PVOID device_extension, PVOID worker) {
    std::lock_guard lock(detail::g_physical_mutex);
    PhysicalAdapter* adapter = physical_adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // As with timers, a handle the adapter does not own is ignored and the call still succeeds.
    std::erase_if(adapter->workers, [&](const auto& w) { return w.get() == worker; });
    return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueryPerformanceCounter(PVOID, PLARGE_INTEGER frequency, PLARGE_INTEGER counter) {
    *counter = KeQueryPerformanceCounter(frequency);
    return STOR_STATUS_SUCCESS;
}
