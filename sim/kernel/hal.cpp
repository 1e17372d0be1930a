// Device mappings, register and port accesses, and the firmware-table query
// of the auxiliary library.
//
// A mapping reserves host address space without access (no memory is
// committed, so a 256 MiB window costs nothing and a stray dereference
// faults) and remembers the physical range behind it; register routines
// translate through the table of mappings and reach the device range. The
// table is guarded by a reader-writer lock: accesses share it, mapping and
// unmapping take it alone.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "aux_klib.h"
#include "sim/common/faults.h"
#include "sim/host/firmware_tables.h"
#include "sim/host/io_ports.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace {

struct Mapping {
    uintptr_t host;
    SIZE_T length;
    uint64_t physical;
};

std::shared_mutex g_mappings_mutex;
std::map<uintptr_t, Mapping>& mappings() {
    static std::map<uintptr_t, Mapping> table;
    return table;
}

std::atomic<bool> g_aux_initialized{false};

constexpr uintptr_t kReservationHint = 0x500000000000ULL;

// The physical address of a register of `width` bytes; bug-checks outside
// every mapping.
uint64_t physical_of(volatile void* reg, uint32_t width) {
    const auto at = reinterpret_cast<uintptr_t>(reg);
    {
        std::shared_lock lock(g_mappings_mutex);
        auto it = mappings().upper_bound(at);
        if (it != mappings().begin()) {
            const Mapping& m = std::prev(it)->second;
            if (at - m.host < m.length && m.length - (at - m.host) >= width) {
                return m.physical + (at - m.host);
            }
        }
    }
    KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, at, width, 0, 0);
}

// An access that is not aligned to its width reaches the device as one
// access per byte, as the processor splits it on the bus.
template <typename T>
T read_register(volatile T* reg) {
    const uint64_t physical = physical_of(reg, sizeof(T));
    uint32_t value = 0;
    bool ok = true;
    if (physical % sizeof(T) == 0) {
        ok = detail::device_read(physical, sizeof(T), &value);
    } else {
        for (uint32_t i = 0; i < sizeof(T) && ok; ++i) {
            uint32_t byte = 0;
            ok = detail::device_read(physical + i, 1, &byte);
            value |= (byte & 0xFF) << (8 * i);
        }
    }
    if (!ok) {
        KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, reinterpret_cast<ULONG_PTR>(reg), sizeof(T), 1,
                     0);
    }
    return static_cast<T>(value);
}

template <typename T>
void write_register(volatile T* reg, T value) {
    const uint64_t physical = physical_of(reg, sizeof(T));
    bool ok = true;
    if (physical % sizeof(T) == 0) {
        ok = detail::device_write(physical, sizeof(T), value);
    } else {
        for (uint32_t i = 0; i < sizeof(T) && ok; ++i) {
            ok = detail::device_write(physical + i, 1,
                                      (static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
        }
    }
    if (!ok) {
        KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, reinterpret_cast<ULONG_PTR>(reg), sizeof(T), 2,
                     0);
    }
}

uint16_t port_of(const void* port) {
    const auto number = reinterpret_cast<uintptr_t>(port);
    if (number > 0xFFFF) {
        KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, number, 0, 3, 0);
    }
    return static_cast<uint16_t>(number);
}

}  // namespace

std::vector<IoSpaceMapping> io_space_mappings() {
    std::shared_lock lock(g_mappings_mutex);
    std::vector<IoSpaceMapping> list;
    for (const auto& [host, m] : mappings()) {
        list.push_back({m.physical, m.length});
    }
    std::sort(list.begin(), list.end(), [](const IoSpaceMapping& a, const IoSpaceMapping& b) {
        return a.physical < b.physical;
    });
    return list;
}

namespace detail {

void reset_io_space() {
    std::unique_lock lock(g_mappings_mutex);
    for (const auto& [host, m] : mappings()) {
        munmap(reinterpret_cast<void*>(m.host), m.length);
    }
    mappings().clear();
    g_aux_initialized = false;
}

}  // namespace detail
}  // namespace sim::kernel

using namespace sim::kernel;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T length, MEMORY_CACHING_TYPE) {
    if (sim::Faults::hit("MmMapIoSpace")) {
        return nullptr;
    }
    const auto base = static_cast<uint64_t>(physical.QuadPart);
    if (length == 0 || !detail::device_range_covers(base, length)) {
        return nullptr;
    }
    // Placed apart from where the process's other mappings come and go, so
    // that a large reservation does not change where they land.
    void* view = mmap(reinterpret_cast<void*>(kReservationHint), length, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (view == MAP_FAILED) {
        return nullptr;
    }
    std::unique_lock lock(g_mappings_mutex);
    const auto host = reinterpret_cast<uintptr_t>(view);
    mappings()[host] = Mapping{host, length, base};
    return view;
}

void MmUnmapIoSpace(PVOID base, SIZE_T length) {
    const auto host = reinterpret_cast<uintptr_t>(base);
    {
        std::unique_lock lock(g_mappings_mutex);
        auto it = mappings().find(host);
        if (it != mappings().end() && it->second.length == length) {
            mappings().erase(it);
            lock.unlock();
            munmap(base, length);
            return;
        }
    }
    KeBugCheckEx(DRIVER_UNMAPPING_INVALID_VIEW, host, length, 0, 0);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    return read_register(reg);
}
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
    return read_register(reg);
}
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    return read_register(reg);
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    write_register(reg, value);
}
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
    write_register(reg, value);
}
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    write_register(reg, value);
}

UCHAR READ_PORT_UCHAR(PUCHAR port) {
    return static_cast<UCHAR>(sim::host::port_read(port_of(port), 1));
}
USHORT READ_PORT_USHORT(PUSHORT port) {
    return static_cast<USHORT>(sim::host::port_read(port_of(port), 2));
}
ULONG READ_PORT_ULONG(PULONG port) {
    return sim::host::port_read(port_of(port), 4);
}
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) {
    sim::host::port_write(port_of(port), 1, value);
}
void WRITE_PORT_USHORT(PUSHORT port, USHORT value) {
    sim::host::port_write(port_of(port), 2, value);
}
void WRITE_PORT_ULONG(PULONG port, ULONG value) {
    sim::host::port_write(port_of(port), 4, value);
}

NTSTATUS AuxKlibInitialize() {
    if (auto code = sim::Faults::hit("AuxKlibInitialize")) {
        return static_cast<NTSTATUS>(*code);
    }
    g_aux_initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS AuxKlibGetSystemFirmwareTable(ULONG provider, ULONG table_id, PVOID buffer,
                                       ULONG buffer_length, PULONG return_length) {
    if (auto code = sim::Faults::hit("AuxKlibGetSystemFirmwareTable")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (!g_aux_initialized) {
        return STATUS_UNSUCCESSFUL;
    }
    const auto table = sim::host::firmware_table(provider, table_id);
    if (!table) {
        return STATUS_NOT_FOUND;
    }
    const auto size = static_cast<ULONG>(table->size());
    if (return_length != nullptr) {
        *return_length = size;
    }
    if (size == 0) {
        return STATUS_SUCCESS;
    }
    if (buffer == nullptr || buffer_length < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, table->data(), size);
    return STATUS_SUCCESS;
}
