// PCI configuration and port access for the service. The ECAM windows that
// the firmware's MCFG table describes are mapped once at driver entry and
// kept in a driver-wide table; the service's four commands read and write
// configuration registers through them, and x86 I/O ports, one at a time
// under the adapter's `config_lock`.
//
// Each window maps only the buses its MCFG entry lists and serves the segment
// the entry names: mapping a whole 256 MiB from the base of a partial range
// would let configuration writes land on whatever device range follows it.
#include <aux_klib.h>

#include "virtport.h"

namespace virtport {
namespace {

constexpr ULONG kMaxEcamWindows = 64;
constexpr ULONG kMcfgHeaderLength = 44;
constexpr ULONG kMcfgEntryLength = 16;
constexpr ULONG kConfigPageSize = 4096;
constexpr ULONG kAcpiProvider = PoolTag("ACPI");
constexpr ULONG kMcfgSignature = PoolTag("MCFG");
// Result when no window could be mapped; as an error-severity status it fails NT_SUCCESS.
constexpr NTSTATUS kStatusNoWindows = ntstatus(0xC0000088);

struct EcamWindow {
    PVOID mapped;  // null while the entry holds no window
    // Physical address of start_bus, not the base from the MCFG entry, which refers to bus 0.
    ULONG64 physical_base;
    SIZE_T length;
    USHORT segment;
    UCHAR start_bus;
    UCHAR end_bus;
};

struct EcamTable {
    ULONG count;  // mapped windows
    EcamWindow windows[kMaxEcamWindows];
};

EcamTable g_ecam;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. There is
// no bounds check here: the caller must know that offset plus sizeof(T) lies inside the buffer.
template <typename T>
T Field(const UCHAR* bytes, ULONG offset) {
    T value;
    RtlCopyMemory(&value, bytes + offset, sizeof(value));
    return value;
}

// Maps the windows of a table of `length` bytes.
NTSTATUS MapWindows(const UCHAR* table, ULONG length) {
    // This forgets earlier mappings without releasing them, so UnmapEcam has to run before the
    // table is built a second time.
    RtlZeroMemory(&g_ecam, sizeof(g_ecam));
    // A table that cannot hold its own header, or whose header claims more
    // than was read, has no entries to trust.
    if (length < kMcfgHeaderLength) {
        return kStatusNoWindows;
    }
    const ULONG table_length = Field<ULONG>(table, 4);
    if (table_length < kMcfgHeaderLength || table_length > length) {
        return kStatusNoWindows;
    }
    // Division drops a partial trailing entry: a 70-byte table leaves 26 bytes after the header
    // and gives one entry.
    ULONG entries = (table_length - kMcfgHeaderLength) / kMcfgEntryLength;
    if (entries > kMaxEcamWindows) {
        entries = kMaxEcamWindows;
    }
    for (ULONG i = 0; i < entries; ++i) {
        const UCHAR* entry = table + kMcfgHeaderLength + i * kMcfgEntryLength;
        const ULONG64 base = Field<ULONG64>(entry, 0);
        const USHORT segment = Field<USHORT>(entry, 8);
        const UCHAR start_bus = entry[10];
        const UCHAR end_bus = entry[11];
        // Skipped entries leave their slot empty, and one bad entry doesn't cost the others their
        // windows.
        if (base == 0 || end_bus < start_bus) {
            continue;
        }
        PHYSICAL_ADDRESS physical;
        // Each bus takes 1 MiB (32 devices of 8 functions with 4096 bytes each). For buses 0x40 to
        // 0x7F the mapping starts 0x4000000 past the entry's base and is 64 MiB long.
        physical.QuadPart = static_cast<LONGLONG>(base + (static_cast<ULONG64>(start_bus) << 20));
        const SIZE_T window_length = (static_cast<SIZE_T>(end_bus) - start_bus + 1) << 20;
        PVOID mapped = MmMapIoSpace(physical, window_length, MmNonCached);
        if (mapped == nullptr) {
            continue;
        }
        // The slot index follows the MCFG entry, so the array can have gaps. Code that walks it
        // must test `mapped` on all slots and not stop at `count`.
        g_ecam.windows[i] = EcamWindow{mapped,        static_cast<ULONG64>(physical.QuadPart),
                                       window_length, segment,
                                       start_bus,     end_bus};
        ++g_ecam.count;
    }
    return g_ecam.count == 0 ? kStatusNoWindows : STATUS_SUCCESS;
}

// The address's 4096-byte configuration page, or null.
volatile UCHAR* FindFunction(ULONG64 address) {
    // Kept at 64 bits so that stray high bits in the address match no window, instead of being cut
    // off and selecting a wrong segment.
    const ULONG64 segment = address >> 24;
    const ULONG bus = static_cast<ULONG>(address >> 16) & 0xFF;
    const ULONG device = static_cast<ULONG>(address >> 8) & 0xFF;
    const ULONG function = static_cast<ULONG>(address) & 0x7;
    // A device number of 32 or more would spill into the bus bits of the offset below and reach
    // another bus.
    if (device >= 32) {
        return nullptr;
    }
    for (const EcamWindow& window : g_ecam.windows) {
        if (window.mapped == nullptr || window.segment != segment || bus < window.start_bus ||
            bus > window.end_bus) {
            continue;
        }
        // The bus is counted from the window's first one. With start_bus 0, address 0x10305 is bus
        // 1, device 3, function 5 and gives offset 0x11D000.
        const ULONG64 offset =
            static_cast<ULONG64>(((bus - window.start_bus) << 5 | device) << 3 | function) << 12;
        auto* page = static_cast<volatile UCHAR*>(window.mapped) + offset;
        // Reads of an absent function come back as all ones, so the vendor ID at the start of the
        // page tells whether a function answers there.
        const USHORT vendor = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(page));
        if (vendor == 0xFFFF || vendor == 0x0000) {
            return nullptr;
        }
        return page;
    }
    return nullptr;
}

bool ValidWidth(ULONG64 width) {
    return width == 1 || width == 2 || width == 4;
}

// Serialises the four commands of the service.
class ConfigLock {
  public:
    explicit ConfigLock(VirtportAdapter* adapter) {
        KeAcquireInStackQueuedSpinLock(&adapter->config_lock, &handle_);
    }
    ~ConfigLock() { KeReleaseInStackQueuedSpinLock(&handle_); }
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;

  private:
    KLOCK_QUEUE_HANDLE handle_;
};

}  // namespace

// Asks for the table size with an empty buffer, then fetches the table and maps its windows.
// AuxKlibInitialize has to come before the other AuxKlib calls.
NTSTATUS SetupEcam() {
    NTSTATUS status = AuxKlibInitialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG length = 0;
    status = AuxKlibGetSystemFirmwareTable(kAcpiProvider, kMcfgSignature, nullptr, 0, &length);
    // STATUS_BUFFER_TOO_SMALL is the expected answer to the size query and means that `length` now
    // holds the size needed.
    if (status != STATUS_BUFFER_TOO_SMALL) {
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Nothing to read: a table without even a header.
        return MapWindows(nullptr, 0);
    }
    auto* table = static_cast<UCHAR*>(AllocPool(length));
    if (table == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = AuxKlibGetSystemFirmwareTable(kAcpiProvider, kMcfgSignature, table, length, &length);
    if (NT_SUCCESS(status)) {
        status = MapWindows(table, length);
    }
    // The windows keep copies of the entry fields, so the table can go whether or not the mapping
    // worked.
    FreePool(table);
    return status;
}

void UnmapEcam() {
    for (EcamWindow& window : g_ecam.windows) {
        if (window.mapped != nullptr) {
            MmUnmapIoSpace(window.mapped, window.length);
        }
        // Emptying the slot makes a second call harmless and stops FindFunction from matching a
        // released window.
        window = EcamWindow{};
    }
    g_ecam.count = 0;
}

// Only resets the bookkeeping and unmaps nothing, so it suits a table that holds no mappings;
// UnmapEcam is the one that releases them.
void ClearEcamTable() {
    RtlZeroMemory(&g_ecam, sizeof(g_ecam));
}

ULONG MappedEcamWindows() {
    return g_ecam.count;
}

// The payload holds the address at byte 0, the register offset at 8 and the width at 16. Output
// receives four bytes, with narrow values zero-extended, except when no function is found: then it
// is left untouched.
NTSTATUS PciConfigRead(VirtportAdapter* adapter, const UCHAR* payload, PUCHAR output) {
    const ULONG64 address = Field<ULONG64>(payload, 0);
    const ULONG offset = Field<ULONG>(payload, 8);
    const ULONG64 width = Field<ULONG64>(payload, 16);
    ConfigLock lock(adapter);
    volatile UCHAR* page = FindFunction(address);
    if (page == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    ULONG value = 0xFFFFFFFF;
    // A register beyond the function's page would be another function's, or
    // whatever lies past the window.
    if (!ValidWidth(width) || static_cast<ULONG64>(offset) + width > kConfigPageSize) {
        RtlCopyMemory(output, &value, sizeof(value));
        return STATUS_INVALID_PARAMETER;
    }
    volatile UCHAR* reg = page + offset;
    switch (width) {
        case 1:
            value = READ_REGISTER_UCHAR(reg);
            break;
        case 2:
            value = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(reg));
            break;
        default:
            value = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reg));
            break;
    }
    RtlCopyMemory(output, &value, sizeof(value));
    return STATUS_SUCCESS;
}

// Uses the same payload layout as PciConfigRead, with the value in bytes 12 to 15. For widths 1
// and 2 only the low bytes of the value are written.
NTSTATUS PciConfigWrite(VirtportAdapter* adapter, const UCHAR* payload) {
    const ULONG64 address = Field<ULONG64>(payload, 0);
    const ULONG offset = Field<ULONG>(payload, 8);
    const ULONG value = Field<ULONG>(payload, 12);
    const ULONG64 width = Field<ULONG64>(payload, 16);
    ConfigLock lock(adapter);
    volatile UCHAR* page = FindFunction(address);
    if (page == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!ValidWidth(width) || static_cast<ULONG64>(offset) + width > kConfigPageSize) {
        return STATUS_INVALID_PARAMETER;
    }
    volatile UCHAR* reg = page + offset;
    switch (width) {
        case 1:
            WRITE_REGISTER_UCHAR(reg, static_cast<UCHAR>(value));
            break;
        case 2:
            WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(reg),
                                  static_cast<USHORT>(value));
            break;
        default:
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reg), value);
            break;
    }
    // Keeps the register write ahead of this processor's later memory accesses, including the
    // release of the lock.
    KeMemoryBarrier();
    return STATUS_SUCCESS;
}

// The port is the 16-bit number at byte 0 and the size is at byte 8. Output is written in every
// case: an unsupported size stores all ones and returns STATUS_INVALID_PARAMETER without touching
// the port.
NTSTATUS PortRead(VirtportAdapter* adapter, const UCHAR* payload, PUCHAR output) {
    const auto port = static_cast<ULONG_PTR>(Field<USHORT>(payload, 0));
    const ULONG size = Field<ULONG>(payload, 8);
    ConfigLock lock(adapter);
    ULONG value;
    NTSTATUS status = STATUS_SUCCESS;
    switch (size) {
        case 1:
            value = READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(port));
            break;
        case 2:
            value = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(port));
            break;
        case 4:
            value = READ_PORT_ULONG(reinterpret_cast<PULONG>(port));
            break;
        default:
            value = 0xFFFFFFFF;
            status = STATUS_INVALID_PARAMETER;
            break;
    }
    RtlCopyMemory(output, &value, sizeof(value));
    return status;
}

// Same layout as PortRead, plus the value at byte 4, which is cut to its low bytes for sizes 1 and
// 2. An unsupported size writes nothing.
NTSTATUS PortWrite(VirtportAdapter* adapter, const UCHAR* payload) {
    const auto port = static_cast<ULONG_PTR>(Field<USHORT>(payload, 0));
    const ULONG value = Field<ULONG>(payload, 4);
    const ULONG size = Field<ULONG>(payload, 8);
    ConfigLock lock(adapter);
    switch (size) {
        case 1:
            WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(port), static_cast<UCHAR>(value));
            return STATUS_SUCCESS;
        case 2:
            WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(port), static_cast<USHORT>(value));
            return STATUS_SUCCESS;
        case 4:
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(port), value);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace virtport
