// The export driver substitute's member drives: queue-pair ids shared by both
// miniports, the registrations of member drives and the per-drive flags.
#include <array>
#include <bitset>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/common/faults.h"
#include "sim/kernel/locked_buffers.h"
#include "sim/zelkodriver/control.h"
#include "sim/zelkodriver/internal.h"

namespace sim::zelkodriver {
namespace {

// Keeps an in-memory table of member drives, keyed by queue-pair id, and answers the miniports'
// calls from it. Registration stores a copy of the caller's record; lookups by id, NQN or device
// object then read fields out of that copy at fixed offsets. Queries and device references are
// counted, so a test can see whether each one was released. One mutex guards the tables and
// counters, and the helpers ending in _locked expect the caller to hold it. The event sink has its
// own lock and is called with neither held. Many entry points first ask sim::Faults whether to
// fail.
struct Drive {
    std::array<UCHAR, ZELKO_PCI_NVME_RECORD_SIZE> record{};
    bool force_kmem = false;
};

std::mutex g_mutex;
// A set bit means the id is handed out. This is separate from g_drives: freeing an id leaves a
// registration under that id in place.
std::bitset<ZELKO_MAX_PD_QP_ID> g_qp_ids;
std::map<LONG, Drive> g_drives;  // by queue-pair id
// Successful queries not yet released, summed over all drives rather than kept per drive.
size_t g_queries = 0;
std::map<ULONG, ULONG> g_doorbells;
size_t g_pd_references = 0;
// Under its own lock: the sink runs outside g_mutex.
std::mutex g_sink_mutex;
DriveEventSink g_sink;

void tell_drive_event(int32_t code, const std::string& nqn) {
    // The sink is copied under its lock and called after the lock is dropped, so a sink may itself
    // call set_drive_event_sink without deadlocking.
    DriveEventSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    // A drive whose record holds an empty NQN raises no event.
    if (sink && !nqn.empty()) {
        sink(code, nqn);
    }
}

// A locked user buffer behind an MDL that MapUserVaToSystemVa made.
struct UserMapping {
    MDL mdl{};
    sim::kernel::LockedBuffer locked;
};
// Keyed by the address of the MDL inside the mapping it owns. The heap allocation keeps that
// address fixed while the unique_ptr moves.
std::map<PMDL, std::unique_ptr<UserMapping>> g_user_mappings;

// Byte offset of the adapter pointer that GetZelkoNvmeHbaExt returns. An 8-byte pointer there ends
// at byte 440, inside the 448-byte record.
constexpr ULONG kRecordAdapterOffset = 432;

PDEVICE_OBJECT device_of(const Drive& drive) {
    PDEVICE_OBJECT device = nullptr;
    // Copied bytewise because the record is a plain byte array with no alignment promised for a
    // pointer.
    std::memcpy(&device, drive.record.data() + ZELKO_PCI_NVME_DEVICE_OFFSET, sizeof device);
    return device;
}

// References the drive's device object (under g_mutex).
PDEVICE_OBJECT reference_locked(const Drive* drive) {
    if (drive == nullptr) {
        return nullptr;
    }
    PDEVICE_OBJECT device = device_of(*drive);
    // A record without a device pointer yields null and leaves the count alone, which matches
    // zelko_release_pd_object ignoring null.
    if (device != nullptr) {
        ObfReferenceObject(device);
        ++g_pd_references;
    }
    return device;
}

std::string nqn_of(const UCHAR* record) {
    const auto* text = reinterpret_cast<const char*>(record + ZELKO_PCI_NVME_NQN_OFFSET);
    // The length is capped at the field size, so an NQN that fills all 223 bytes needs no
    // terminator.
    return std::string(text, strnlen(text, ZELKO_PCI_NVME_NQN_LENGTH));
}

std::string nqn_text(PCSTR nqn) {
    return nqn == nullptr ? std::string()
                          : std::string(nqn, strnlen(nqn, ZELKO_PCI_NVME_NQN_LENGTH));
}

Drive* find_by_nqn_locked(PCSTR nqn) {
    const std::string name = nqn_text(nqn);
    // A null or empty name matches nothing, so a drive registered with an empty NQN can be reached
    // only by id or device object.
    if (name.empty()) {
        return nullptr;
    }
    // The map is walked in ascending id order; if two drives carry the same NQN, the one with the
    // lower id is found.
    for (auto& [id, drive] : g_drives) {
        if (nqn_of(drive.record.data()) == name) {
            return &drive;
        }
    }
    return nullptr;
}

NTSTATUS answer_query_locked(const Drive* drive, PVOID record) {
    if (drive == nullptr) {
        return STATUS_NOT_FOUND;
    }
    std::memcpy(record, drive->record.data(), ZELKO_PCI_NVME_RECORD_SIZE);
    // Counted only on success, so a failed query must not be followed by a release.
    ++g_queries;
    return STATUS_SUCCESS;
}

}  // namespace

bool pd_qp_id_allocated(LONG id) {
    std::lock_guard lock(g_mutex);
    // The range is checked first because bitset::test throws for a position outside the set.
    return id >= 0 && id < ZELKO_MAX_PD_QP_ID && g_qp_ids.test(static_cast<size_t>(id));
}

size_t outstanding_pci_nvme_queries() {
    std::lock_guard lock(g_mutex);
    return g_queries;
}

bool force_kmem(std::string_view nqn) {
    std::lock_guard lock(g_mutex);
    // A string_view need not end in a null character, while the lookup takes a C string; the copy
    // supplies the terminator.
    const std::string name(nqn);
    Drive* drive = find_by_nqn_locked(name.c_str());
    return drive != nullptr && drive->force_kmem;
}

size_t user_mapping_count() {
    std::lock_guard lock(g_mutex);
    return g_user_mappings.size();
}

size_t pd_object_references() {
    std::lock_guard lock(g_mutex);
    return g_pd_references;
}

std::optional<ULONG> doorbell_forwarding(ULONG drive_id) {
    std::lock_guard lock(g_mutex);
    auto it = g_doorbells.find(drive_id);
    if (it == g_doorbells.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace detail {

void reset_drives() {
    // Clears drives, ids, counters, doorbells and user mappings, but leaves the event sink
    // installed.
    std::lock_guard lock(g_mutex);
    g_qp_ids.reset();
    g_drives.clear();
    g_queries = 0;
    g_doorbells.clear();
    g_pd_references = 0;
    g_user_mappings.clear();
}

}  // namespace detail

void set_drive_event_sink(DriveEventSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

}  // namespace sim::zelkodriver

using namespace sim::zelkodriver;

LONG zelko_alloc_pd_qp_id() {
    if (sim::Faults::hit("zelko_alloc_pd_qp_id")) {
        return -1;
    }
    std::lock_guard lock(g_mutex);
    // Takes the lowest clear bit: with 0, 1 and 3 in use the answer is 2, and a freed id is the
    // next one given if it is the lowest.
    for (LONG id = 0; id < ZELKO_MAX_PD_QP_ID; ++id) {
        if (!g_qp_ids.test(static_cast<size_t>(id))) {
            g_qp_ids.set(static_cast<size_t>(id));
            return id;
        }
    }
    return -1;
}

void zelko_free_pd_qp_id(LONG id) {
    std::lock_guard lock(g_mutex);
    if (id >= 0 && id < ZELKO_MAX_PD_QP_ID) {
        g_qp_ids.reset(static_cast<size_t>(id));
    }
}

NTSTATUS zelko_register_pci_nvme(PVOID record, UCHAR) {
    if (auto code = sim::Faults::hit("zelko_register_pci_nvme")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG id;
    // The id comes from the record itself, at byte 24, and must be 0 to 31 before it may become a
    // key.
    std::memcpy(&id, static_cast<UCHAR*>(record) + ZELKO_PCI_NVME_QP_ID_OFFSET, sizeof(id));
    if (id < 0 || id >= ZELKO_MAX_PD_QP_ID) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string nqn;
    {
        std::lock_guard lock(g_mutex);
        // Registering an id again replaces the whole record but reuses the entry, so its
        // force_kmem flag carries over.
        Drive& drive = g_drives[id];
        std::memcpy(drive.record.data(), record, ZELKO_PCI_NVME_RECORD_SIZE);
        nqn = nqn_of(drive.record.data());
    }
    // Sent after g_mutex is released, so the sink may call back into the functions here. Code 0
    // reports a registration, code 1 an unregistration.
    tell_drive_event(0, nqn);
    return STATUS_SUCCESS;
}

NTSTATUS zelko_unregister_pci_nvme(LONG qp_id, ULONG) {
    std::string nqn;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_drives.find(qp_id);
        if (it == g_drives.end()) {
            return STATUS_NOT_FOUND;
        }
        // The name is copied out before the erase destroys the record it is read from.
        nqn = nqn_of(it->second.record.data());
        g_drives.erase(it);
    }
    tell_drive_event(1, nqn);
    return STATUS_SUCCESS;
}

NTSTATUS zelko_query_pci_nvme_by_id(ULONG drive_id, PVOID record) {
    if (auto code = sim::Faults::hit("zelko_query_pci_nvme_by_id")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_mutex);
    // An id above the LONG range turns negative in the cast and finds nothing, since registered
    // keys are 0 to 31.
    auto it = g_drives.find(static_cast<LONG>(drive_id));
    return answer_query_locked(it == g_drives.end() ? nullptr : &it->second, record);
}

NTSTATUS zelko_query_pci_nvme(PCSTR nqn, PVOID record) {
    if (auto code = sim::Faults::hit("zelko_query_pci_nvme")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_mutex);
    return answer_query_locked(find_by_nqn_locked(nqn), record);
}

void zelko_release_pci_nvme(PVOID) {
    std::lock_guard lock(g_mutex);
    // A surplus release leaves the count at zero instead of wrapping the unsigned value.
    if (g_queries > 0) {
        --g_queries;
    }
}

NTSTATUS NvmeDevSetForceKmem(PCSTR nqn) {
    if (auto code = sim::Faults::hit("NvmeDevSetForceKmem")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_mutex);
    Drive* drive = find_by_nqn_locked(nqn);
    if (drive == nullptr) {
        return STATUS_NOT_FOUND;
    }
    drive->force_kmem = true;
    return STATUS_SUCCESS;
}

NTSTATUS NvmeDevUnsetForceKmem(PCSTR nqn) {
    if (auto code = sim::Faults::hit("NvmeDevUnsetForceKmem")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_mutex);
    Drive* drive = find_by_nqn_locked(nqn);
    if (drive == nullptr) {
        return STATUS_NOT_FOUND;
    }
    drive->force_kmem = false;
    return STATUS_SUCCESS;
}

NTSTATUS DblFw_AddPd(ULONG drive_id, ULONG value) {
    if (auto code = sim::Faults::hit("DblFw_AddPd")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (drive_id >= static_cast<ULONG>(ZELKO_MAX_PD_QP_ID)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_mutex);
    // Adding a drive again overwrites its value. The drive need not be registered, as only the id
    // range is checked.
    g_doorbells[drive_id] = value;
    return STATUS_SUCCESS;
}

NTSTATUS DblFw_RemovePd(ULONG drive_id) {
    std::lock_guard lock(g_mutex);
    return g_doorbells.erase(drive_id) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

PDEVICE_OBJECT zelko_get_pd_object_by_id(ULONG drive_id) {
    if (sim::Faults::hit("zelko_get_pd_object_by_id")) {
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    auto it = g_drives.find(static_cast<LONG>(drive_id));
    return reference_locked(it == g_drives.end() ? nullptr : &it->second);
}

PDEVICE_OBJECT zelko_get_pd_object(PCSTR nqn) {
    if (sim::Faults::hit("zelko_get_pd_object")) {
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    return reference_locked(find_by_nqn_locked(nqn));
}

void zelko_release_pd_object(PDEVICE_OBJECT device) {
    if (device == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_mutex);
        // The count covers all devices together, so this stops the system only when no reference
        // at all is outstanding.
        if (g_pd_references == 0) {
            KeBugCheckEx(0x18, reinterpret_cast<ULONG_PTR>(device), 0, 0, 0);  // reference count
        }
        --g_pd_references;
    }
    // Dropped outside g_mutex, so nothing the dereference sets off runs under the lock.
    ObfDereferenceObject(device);
}

PVOID GetZelkoNvmeHbaExt(PDEVICE_OBJECT device) {
    if (device == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(g_mutex);
    for (const auto& [id, drive] : g_drives) {
        // Compares device pointers only and takes no reference on the device or the adapter.
        if (device_of(drive) == device) {
            PVOID adapter = nullptr;
            std::memcpy(&adapter, drive.record.data() + kRecordAdapterOffset, sizeof adapter);
            return adapter;
        }
    }
    return nullptr;
}

PMDL MapUserVaToSystemVa(PVOID address, ULONG length) {
    if (address == nullptr || length == 0 || sim::Faults::hit("MapUserVaToSystemVa")) {
        return nullptr;
    }
    auto mapping = std::make_unique<UserMapping>();
    const auto start = reinterpret_cast<uintptr_t>(address);
    mapping->mdl.Size = sizeof(MDL);
    // Splits the address into page base and offset: 0x12345678 gives StartVa 0x12345000 and
    // ByteOffset 0x678.
    mapping->mdl.StartVa = reinterpret_cast<PVOID>(start & ~uintptr_t{0xFFF});
    mapping->mdl.ByteOffset = static_cast<ULONG>(start & 0xFFF);
    mapping->mdl.ByteCount = length;
    // The system address is the caller's own address; no second mapping is created.
    mapping->mdl.MappedSystemVa = address;
    mapping->mdl.MdlFlags = MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    mapping->locked = sim::kernel::LockedBuffer(address, length);
    // Taken before the move below empties the local pointer; the MDL itself stays where it is.
    PMDL mdl = &mapping->mdl;
    std::lock_guard lock(g_mutex);
    g_user_mappings[mdl] = std::move(mapping);
    return mdl;
}

void UnMapUserVaMdl(PMDL mdl) {
    // Declared outside the locked block so that the buffer is unlocked and the MDL freed after
    // g_mutex is released.
    std::unique_ptr<UserMapping> mapping;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_user_mappings.find(mdl);
        // An MDL that is not in the table, including null or one already unmapped, is ignored.
        if (it == g_user_mappings.end()) {
            return;
        }
        mapping = std::move(it->second);
        g_user_mappings.erase(it);
    }
}
