// The direct-read path: a read of a healthy group whose engine queue is
// quiet goes straight to the member drives. Each member gets one
// sub-command for its contiguous part of the read; parity blocks that lie
// between a member's data blocks are read into scratch pages. A read that
// fails on any member is read again through the engine.
//
// Per group and queue index a slot keeps an IRP per member and, for parity
// groups, the scratch pages; the pools are built with the group, rebuilt
// when a member with a deeper device stack arrives, and released with the
// group.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// Byte offsets into a member's sub-command record, a packed layout: the 8-byte drive offset at 466
// ends at 474, the 4-byte page count there ends at 478, and the list of 8-byte page addresses
// follows. The IRP pointer sits at offset 0.
constexpr ULONG kSubCmdMaster = 8;
constexpr ULONG kSubCmdRegistration = 16;
constexpr ULONG kSubCmdStatus = 465;
constexpr ULONG kSubCmdOffset = 466;
constexpr ULONG kSubCmdPages = 474;
constexpr ULONG kSubCmdPageList = 478;

// Fields are copied out byte by byte because the packed layout leaves some unaligned: 466, for
// one, is not a multiple of 8. Reading through a cast pointer would assume an alignment the record
// does not have.
template <typename T>
T Load(const UCHAR* p) {
    T value;
    RtlCopyMemory(&value, p, sizeof value);
    return value;
}

template <typename T>
void Store(UCHAR* p, T value) {
    RtlCopyMemory(p, &value, sizeof value);
}

ULONG PageCount(const UCHAR* record) {
    return Load<ULONG>(record + kSubCmdPages);
}

PDEVICE_OBJECT RecordDevice(const UCHAR* record) {
    return Load<PDEVICE_OBJECT>(record + kVraidSubCmdDeviceOffset);
}

// Appends a destination page to a member's record; false when the record is
// full.
bool AppendPage(UCHAR* record, ULONG64 address) {
    const ULONG count = PageCount(record);
    if (count >= kVraidSubCmdMaxPages) {
        return false;
    }
    // The address is written at the old count and the count raised after it, so the count also
    // names the next free place. With 3 pages present the new address goes to 478 + 24 = 502 and
    // the count becomes 4.
    Store<ULONG64>(record + kSubCmdPageList + 8 * count, address);
    Store<ULONG>(record + kSubCmdPages, count + 1);
    return true;
}

// Data members of a group; 0 when the mode and parity count do not go
// together (such a group never reads directly).
ULONG DataMembers(const DgRecord* dg) {
    // Mode 4 must come with one parity member, mode 5 with two, the other modes with none. Six
    // members in mode 5 with a parity count of 2 give 4; the same group with a parity count of 1
    // gives 0. The last test also keeps the subtraction below from reaching zero or wrapping.
    const ULONG expected = dg->raid_mode == 4 ? 1 : dg->raid_mode == 5 ? 2 : 0;
    if (dg->raid_mode < 1 || dg->raid_mode > 5 || dg->parity_count != expected ||
        dg->member_count <= dg->parity_count) {
        return 0;
    }
    return dg->member_count - dg->parity_count;
}

ULONG ScratchPages(ULONG raid_mode) {
    return raid_mode == 4 ? kVraidScratchRaid5 : raid_mode == 5 ? kVraidScratchRaid6 : 0;
}

// Frees the blocks whatever is on the list, so every IRP of the slot must be back before this
// runs. It copes with a half-built pool and leaves an empty one, which is why the builder uses it
// both to start afresh and to clean up after a failure.
void FreeIrpPool(VraidQueueSlot* slot) {
    if (slot->irp_memory != nullptr) {
        FreePool(slot->irp_memory, kTagVraid);
    }
    if (slot->irp_entries != nullptr) {
        FreePool(slot->irp_entries, kTagVraid);
    }
    slot->irp_memory = nullptr;
    slot->irp_entries = nullptr;
    slot->irp_total = 0;
    InterlockedExchange(&slot->irp_free, 0);
    InitializeSListHead(&slot->irp_list);
}

void FreeScratchPool(VraidQueueSlot* slot) {
    if (slot->parity_memory != nullptr) {
        FreePool(slot->parity_memory, kTagVraid);
    }
    if (slot->parity_entries != nullptr) {
        FreePool(slot->parity_entries, kTagVraid);
    }
    slot->parity_memory = nullptr;
    slot->parity_entries = nullptr;
    slot->parity_total = 0;
    InterlockedExchange(&slot->parity_free, 0);
    InitializeSListHead(&slot->parity_list);
}

// `count` IRPs of `stack` locations in one block, all on the free list.
bool BuildIrpPool(VraidQueueSlot* slot, ULONG count, UCHAR stack) {
    FreeIrpPool(slot);
    if (count == 0) {
        return true;
    }
    // The size covers the IRP and its stack locations, so IRP i starts at i times this size within
    // the block. A drive with a deeper stack needs larger IRPs, which is why the whole pool has to
    // be built again for it.
    const USHORT size = IoSizeOfIrp(static_cast<CCHAR>(stack));
    slot->irp_memory = AllocPool(SIZE_T(size) * count, kTagVraid);
    slot->irp_entries =
        static_cast<VraidIrpEntry*>(AllocPool(sizeof(VraidIrpEntry) * count, kTagVraid));
    // Both allocations are tried before either is checked; the cleanup frees whichever one
    // succeeded.
    if (slot->irp_memory == nullptr || slot->irp_entries == nullptr) {
        FreeIrpPool(slot);
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        auto* irp = reinterpret_cast<PIRP>(static_cast<UCHAR*>(slot->irp_memory) +
                                           SIZE_T(size) * i);
        IoInitializeIrp(irp, size, static_cast<CCHAR>(stack));
        slot->irp_entries[i].irp = irp;
        InterlockedPushEntrySList(&slot->irp_list, &slot->irp_entries[i].link);
    }
    slot->irp_total = count;
    InterlockedExchange(&slot->irp_free, static_cast<LONG>(count));
    return true;
}

// `count` cleared scratch pages with their physical addresses.
bool BuildScratchPool(VraidQueueSlot* slot, ULONG count) {
    FreeScratchPool(slot);
    if (count == 0) {
        return true;
    }
    slot->parity_memory = AllocPool(SIZE_T(count) * kPageSize, kTagVraid);
    slot->parity_entries =
        static_cast<VraidScratchEntry*>(AllocPool(sizeof(VraidScratchEntry) * count, kTagVraid));
    ZELKO_PHYS_ADDR_LIST* list = nullptr;
    // The pool counts as built only when memory, entries and physical addresses are all there. The
    // address list is needed just long enough to copy each page's address into its entry.
    if (slot->parity_memory == nullptr || slot->parity_entries == nullptr ||
        BuildPhyAddrListByVa(&list, slot->parity_memory, count) < 0) {
        FreeScratchPool(slot);
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        VraidScratchEntry* entry = &slot->parity_entries[i];
        entry->va = static_cast<UCHAR*>(slot->parity_memory) + SIZE_T(i) * kPageSize;
        entry->pa = list->address[i];
        InterlockedPushEntrySList(&slot->parity_list, &entry->link);
    }
    FreePhyAddrList(list);
    slot->parity_total = count;
    InterlockedExchange(&slot->parity_free, static_cast<LONG>(count));
    return true;
}

void FreePools(DgRecord* dg) {
    if (dg->vraid_slots == nullptr) {
        return;
    }
    // Each queue has pools of its own, so all slots are emptied. The slot array itself stays and
    // can be filled again by SetupVraid.
    for (ULONG q = 0; q < dg->queue_count; ++q) {
        FreeIrpPool(&dg->vraid_slots[q]);
        FreeScratchPool(&dg->vraid_slots[q]);
    }
}

// Sleeps between looks, so it must be called where a thread may wait, never with a spin lock held.
void WaitWhileRebuilding(DgRecord* dg) {
    LARGE_INTEGER step;
    step.QuadPart = -10000;  // 1 ms
    // Comparing and exchanging the same value changes nothing; it serves as an atomic read of the
    // state.
    while (InterlockedCompareExchange(&dg->vraid_state, kVraidRebuilding, kVraidRebuilding) ==
           kVraidRebuilding) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

// The four counts a direct read is counted in, taken back.
void UncountDirectRead(SrbExt* ext) {
    DgRecord* dg = ext->dg;
    InterlockedDecrement(&dg->vraid_slots[ext->queue_index].in_flight);
    InterlockedDecrement(&ext->adapter->vraid_in_flight);
    InterlockedDecrement(&ext->vd->vraid_in_flight);
    // The group's count last: a delete or a pool rebuild waits for it and
    // then frees what the read used.
    InterlockedDecrement(&dg->vraid_in_flight);
}

// Undoes a direct read of which no sub-command has been sent yet, so no completion can be running
// against the master. The request is left without a master, a completion hook or direct-read
// counts, ready to be sent through the engine by the caller.
UCHAR GiveUp(SrbExt* ext, UCHAR status) {
    ReleaseDirectRead(ext);
    ext->on_complete = nullptr;
    ext->is_vraid = 0;
    InterlockedExchange(&ext->remaining, 0);
    UncountDirectRead(ext);
    return status;
}

// The master record with a sub-command record per member, each holding the
// member's registration and an IRP of the queue's pool. 0 or the status that
// sends the read to the engine (what was taken stays recorded in the master
// for ReleaseDirectRead).
UCHAR PrepareMaster(SrbExt* ext, VraidMaster* master) {
    DgRecord* dg = ext->dg;
    VraidQueueSlot* slot = master->slot;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
    UCHAR status = 0;
    // VraidEligible looked at the state without the lock, so it is checked again here. The read is
    // already in the group's count: either this check sees a rebuild that has begun, or the
    // rebuild waits for this read to finish before it replaces the IRPs.
    if (dg->vraid_state != kVraidReady) {
        status = SRB_STATUS_INSUFFICIENT_RESOURCES;
    }
    // All members are prepared, including those the read may turn out not to touch, so one offline
    // member sends the whole read to the engine. The loop takes as many IRPs as the slot's pool
    // holds; another read on the same slot finds the list empty until these are returned.
    for (ULONG i = 0; status == 0 && i < master->member_count; ++i) {
        const DgMember& member = dg->members[i];
        PDEVICE_OBJECT device = Load<PDEVICE_OBJECT>(member.registration + ZELKO_PCI_NVME_DEVICE_OFFSET);
        if (member.state != zk_vq::kDriveOnline || device == nullptr) {
            status = SRB_STATUS_NO_DEVICE;
            break;
        }
        UCHAR* record = master->Record(i);
        // The reference keeps the device object alive until the read is released. The registration
        // is copied right after it, before the IRP can be refused, because ReleaseDirectRead finds
        // the device to dereference in the record.
        ObfReferenceObject(device);
        RtlCopyMemory(record + kSubCmdRegistration, member.registration, kMemberRecordLength);
        PSLIST_ENTRY taken = InterlockedPopEntrySList(&slot->irp_list);
        if (taken == nullptr) {
            LogError("irp pool is depletion, irp count: %d\n", slot->irp_free);
            status = SRB_STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        InterlockedDecrement(&slot->irp_free);
        auto* entry = CONTAINING_RECORD(taken, VraidIrpEntry, link);
        // Recorded at once, so that a failure at a later member still returns this IRP to the
        // pool.
        master->irps[master->irps_taken++] = entry;
        Store<PIRP>(record, entry->irp);
        Store<VraidMaster*>(record + kSubCmdMaster, master);
        record[kSubCmdStatus] = 0;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return status;
}

}  // namespace

// ---- Slots and pools ---------------------------------------------------------

void SetupVraidSlots(VirtportAdapter* adapter) {
    // Runs before any pool is built: a group with slots starts as released and becomes ready
    // through SetupVraid. A group without queues, or whose allocation fails, is marked failed and
    // the loop goes on with the next, so one group does not stop the others.
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        dg->vraid_slots = dg->queue_count == 0
                              ? nullptr
                              : static_cast<VraidQueueSlot*>(AllocPool(
                                    sizeof(VraidQueueSlot) * dg->queue_count, kTagVraid));
        if (dg->vraid_slots == nullptr) {
            InterlockedExchange(&dg->vraid_state, kVraidFailed);
            continue;
        }
        for (ULONG q = 0; q < dg->queue_count; ++q) {
            VraidQueueSlot* slot = &dg->vraid_slots[q];
            slot->dg = dg;
            InitializeSListHead(&slot->irp_list);
            InitializeSListHead(&slot->parity_list);
        }
        InterlockedExchange(&dg->vraid_state, kVraidReleased);
    }
}

// Does not wait for reads in flight, so they must have drained before. The pools go first because
// the pointers to them live in the slots.
void FreeVraidSlots(VirtportAdapter* adapter) {
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        FreePools(dg);
        if (dg->vraid_slots != nullptr) {
            FreePool(dg->vraid_slots, kTagVraid);
            dg->vraid_slots = nullptr;
        }
        dg->irp_stack_size = 0;
        InterlockedExchange(&dg->vraid_state, kVraidNone);
    }
}

// Builds the pools of every queue and only then publishes the ready state, so no read can meet a
// half-built slot. If one queue fails, the pools of the queues before it are freed too: a group
// has direct reads on all its queues or on none.
bool SetupVraid(DgRecord* dg, UCHAR stack, ULONG busy_threshold, ULONG queue_limit) {
    if (dg->vraid_slots == nullptr) {
        return false;
    }
    const ULONG scratch = ScratchPages(dg->raid_mode);
    for (ULONG q = 0; q < dg->queue_count; ++q) {
        VraidQueueSlot* slot = &dg->vraid_slots[q];
        if (!BuildIrpPool(slot, dg->member_count, stack)) {
            LogError("Allocate dg irp pool failed\n");
            FreePools(dg);
            dg->irp_stack_size = 0;
            InterlockedExchange(&dg->vraid_state, kVraidFailed);
            return false;
        }
        if (!BuildScratchPool(slot, scratch)) {
            LogError("Allocate dg parity page pool failed\n");
            FreePools(dg);
            dg->irp_stack_size = 0;
            InterlockedExchange(&dg->vraid_state, kVraidFailed);
            return false;
        }
        slot->busy_threshold = busy_threshold;
        slot->queue_limit = queue_limit;
        InterlockedExchange(&slot->in_flight, 0);
    }
    dg->irp_stack_size = stack;
    InterlockedExchange(&dg->vraid_state, kVraidReady);
    return true;
}

void ReleaseVraid(DgRecord* dg) {
    // A rebuild in progress (3) finishes first; then no direct read is left.
    WaitWhileRebuilding(dg);
    WaitForZero(&dg->vraid_in_flight);
    FreePools(dg);
    dg->irp_stack_size = 0;
    // A group that never got its slots keeps its earlier state, since released means that there
    // are slots to fill.
    if (dg->vraid_slots != nullptr) {
        InterlockedExchange(&dg->vraid_state, kVraidReleased);
    }
}

bool RebuildIrpPools(DgRecord* dg, UCHAR stack) {
    // IRPs with more stack locations than needed serve as well, so nothing is rebuilt for a
    // shallower stack. The state is still set, because the caller may already have moved it to
    // rebuilding and reads would otherwise stay shut out.
    if (dg->irp_stack_size >= stack) {
        InterlockedExchange(&dg->vraid_state, kVraidReady);
        return true;
    }
    // State 3 (set by the caller under the group's lock, or here) keeps new
    // direct reads out while the old ones drain.
    InterlockedExchange(&dg->vraid_state, kVraidRebuilding);
    WaitForZero(&dg->vraid_in_flight);
    // Only the IRPs depend on the stack depth; the scratch pages stay as they are.
    for (ULONG q = 0; dg->vraid_slots != nullptr && q < dg->queue_count; ++q) {
        if (!BuildIrpPool(&dg->vraid_slots[q], dg->member_count, stack)) {
            LogError("Update Irp pool for Vraid failed\n");
            InterlockedExchange(&dg->vraid_state, kVraidFailed);
            return false;
        }
    }
    if (dg->vraid_slots == nullptr) {
        InterlockedExchange(&dg->vraid_state, kVraidFailed);
        return false;
    }
    dg->irp_stack_size = stack;
    InterlockedExchange(&dg->vraid_state, kVraidReady);
    return true;
}

// ---- The read ----------------------------------------------------------------

bool VraidEligible(SrbExt* ext) {
    VirtportAdapter* adapter = ext->adapter;
    DgRecord* dg = ext->dg;
    VdRecord* vd = ext->vd;
    const LONG flags = dg->mode_flags;
    if (!adapter->vraid_enabled || dg->vraid_state != kVraidReady ||
        (flags & kModeDirectReads) == 0 || (flags & kModeDirectReadsSuspended) != 0 ||
        ext->is_write || dg->vraid_slots == nullptr || ext->queue_index >= dg->queue_count ||
        DataMembers(dg) == 0) {
        return false;
    }
    if (vd->write_cache && RangeOverlaps(vd->range_map, ext->lba, ext->blocks)) {
        return false;
    }
    // This is a look, not a reservation: processors that arrive together can all pass it. The
    // per-slot limit further down is the exact one.
    if (static_cast<ULONG>(adapter->vraid_in_flight) >= adapter->vraid_limit) {
        return false;
    }
    VraidQueueSlot* slot = &dg->vraid_slots[ext->queue_index];
    const VirtQueue* queue = &dg->queues[ext->queue_index];
    LARGE_INTEGER frequency;
    const LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONGLONG since = now - slot->busy_stamp;
    // The read itself is counted in by the + 1. With a threshold of 8, 7 outstanding requests make
    // the queue busy and 6 do not.
    if (static_cast<ULONG>(queue->outstanding) + 1 >= slot->busy_threshold) {
        // The stamp is renewed only once it is 2.5 seconds old, so a busy queue does not write it
        // on every read. Direct reads resume 5 seconds after the stamp, which is between 2.5 and 5
        // seconds after the queue was last seen busy: stamped at 0 s and busy again at 2 s, it
        // resumes at 5 s.
        if (since >= frequency.QuadPart * 5 / 2) {
            InterlockedExchange64(&slot->busy_stamp, now);
        }
        return false;
    }
    if (since < frequency.QuadPart * 5) {
        return false;
    }
    // Counted first and checked after, so that two processors sharing the
    // queue index never both get the last place.
    if (static_cast<ULONG>(InterlockedIncrement(&slot->in_flight)) > slot->queue_limit) {
        InterlockedDecrement(&slot->in_flight);
        return false;
    }
    InterlockedIncrement(&vd->vraid_in_flight);
    InterlockedIncrement(&dg->vraid_in_flight);
    InterlockedIncrement(&adapter->vraid_in_flight);
    return true;
}

// Returns 0 when the sub-commands are out; the request may then already be complete and must not
// be touched. With any other status nothing was sent, and the counts and resources have been given
// back.
UCHAR StartDirectRead(SrbExt* ext) {
    DgRecord* dg = ext->dg;
    if (dg->raid_mode < 1 || dg->raid_mode > 5) {
        UncountDirectRead(ext);
        return SRB_STATUS_INVALID_PARAMETER;
    }
    const ULONG members = dg->member_count;
    // The master and the records of all members share one allocation, so a single free at the end
    // releases them together.
    auto* master = static_cast<VraidMaster*>(
        AllocPool(sizeof(VraidMaster) + SIZE_T(members) * kVraidSubCmdSize, kTagVraid));
    if (master == nullptr) {
        UncountDirectRead(ext);
        return SRB_STATUS_INSUFFICIENT_RESOURCES;
    }
    master->ext = ext;
    master->caller = ext->data;
    master->start_byte = ext->lba * kPageSize;
    master->length = ext->length;
    master->raid_mode = dg->raid_mode;
    master->parity_count = dg->parity_count;
    master->member_count = static_cast<UCHAR>(members);
    master->slot = &dg->vraid_slots[ext->queue_index];
    // Set before anything is taken, because GiveUp reaches the partly filled master through the
    // request.
    ext->master = master;
    if (PrepareMaster(ext, master) != 0) {
        return GiveUp(ext, 2);
    }
    ext->is_vraid = 1;
    // The page lists hold addresses of whole pages, so a caller's buffer that does not start on a
    // page boundary is read through a bounce buffer. It is rounded up to whole pages: with
    // 4096-byte pages, 5000 bytes take 8192. VraidMasterCompletion copies the data back.
    if ((reinterpret_cast<ULONG_PTR>(ext->data) & (kPageSize - 1)) != 0) {
        const ULONG rounded = (ext->length + kPageSize - 1) / kPageSize * kPageSize;
        master->bounce = AllocPool(rounded, kTagVraid);
        if (master->bounce == nullptr) {
            return GiveUp(ext, 2);
        }
        master->bounced = 1;
    }
    if (DistributePages(ext, master) != SRB_STATUS_SUCCESS) {
        return GiveUp(ext, 2);
    }

    // Once the last sub-command is out the read may end at any moment: the
    // loop reads nothing of the master after it.
    const ULONG used = master->used;
    // The full count must stand before the first send. A drive can finish at once, and a count
    // raised step by step could drop to zero while sub-commands are still to be sent.
    InterlockedExchange(&ext->remaining, static_cast<LONG>(used));
    ext->on_complete = VraidMasterCompletion;
    InterlockedExchange(&ext->master_status, SRB_STATUS_SUCCESS);
    CountTestEvent(ext->adapter, &ext->adapter->direct_read_count);
    PDEVICE_OBJECT sender = ext->adapter->adapter_device;
    ULONG sent = 0;
    // While one sub-command is unsent, remaining is above zero and the master stays allocated.
    // Testing sent before the next record is read matters for that reason: with 5 members of which
    // 1 and 2 are used, the loop must end without looking at record 3, which may be freed by then.
    for (ULONG i = 0; i < members && sent < used; ++i) {
        UCHAR* record = master->Record(i);
        if (PageCount(record) == 0) {
            continue;
        }
        const PIRP irp = Load<PIRP>(record);
        SetUpVraidSubCmdIrp(irp, record, sender, VraidIrpCompletion);
        ++sent;
        SendVraidSubCmd(irp, record);
    }
    return 0;
}

// Fills the members' page lists and start offsets by walking the group page by page, in the order
// the data is laid out. Success here is SRB_STATUS_SUCCESS, not 0 as in StartDirectRead. After a
// failure the records may be partly filled and must not be sent.
UCHAR DistributePages(SrbExt* ext, VraidMaster* master) {
    const ULONG pages = (master->length + kPageSize - 1) / kPageSize;
    PVOID destination = master->bounced ? master->bounce : master->caller;
    ZELKO_PHYS_ADDR_LIST* list = nullptr;
    if (pages == 0 || BuildPhyAddrListByVa(&list, destination, pages) < 0) {
        return SRB_STATUS_ERROR;
    }
    const ULONG n = master->member_count;
    UCHAR status = SRB_STATUS_SUCCESS;
    // No striping: member 0 holds the whole range at the same offset as the drive itself, so it
    // takes every page. The other members of a mode 2 group keep empty records and are not sent
    // anything.
    if (master->raid_mode == 2 || n == 1) {
        UCHAR* record = master->Record(0);
        Store<ULONG64>(record + kSubCmdOffset, master->start_byte);
        for (ULONG p = 0; p < pages && status == SRB_STATUS_SUCCESS; ++p) {
            if (!AppendPage(record, list->address[p])) {
                status = SRB_STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        master->used = 1;
        FreePhyAddrList(list);
        return status;
    }

    // One page is the unit of striping, so a row holds d data pages. VraidEligible has refused
    // groups for which d would be zero.
    const ULONG d = n - master->parity_count;
    const ULONG64 lba = ext->lba;
    ULONG64 row = lba / d;
    ULONG column = 0;
    // The parity positions of the current row (none: n, never met).
    ULONG p_col = n;
    ULONG q_col = n;
    auto set_row = [&](ULONG64 r) {
        row = r;
        p_col = n;
        q_col = n;
        if (master->raid_mode == 4 || master->raid_mode == 5) {
            // Parity moves one member to the right with each row, and the second parity follows
            // the first, wrapping round. With n = 5 in mode 5, row 4 has them at members 4 and 0,
            // which leaves the data at 1, 2 and 3.
            p_col = static_cast<ULONG>(r % n);
        }
        if (master->raid_mode == 5) {
            q_col = p_col == n - 1 ? 0 : p_col + 1;
        }
    };
    auto is_parity = [&](ULONG c) { return c == p_col || c == q_col; };
    auto step = [&] {
        if (++column == n) {
            column = 0;
            set_row(row + 1);
        }
    };
    // Finds the member of the first block: go to the row's first data member, then pass lba % d
    // further ones. In mode 4 with 4 members, block 7 is in row 2, whose parity is at member 2;
    // one step from member 0 leads to member 1. As the remainder is below d, this never leaves the
    // row.
    set_row(row);
    while (is_parity(column)) {
        step();
    }
    for (ULONG64 k = lba % d; k > 0; --k) {
        do {
            step();
        } while (is_parity(column));
    }

    VraidQueueSlot* slot = master->slot;
    ULONG page = 0;
    // Each record covers consecutive rows from its start offset on. Continuing the example with 6
    // pages from block 7: member 1 gets rows 2 to 4, member 3 gets rows 2 and 3, member 0 rows 3
    // and 4, member 2 row 3. Parity at member 3 in row 3 and at member 0 in row 4 takes two
    // scratch pages.
    while (page < pages && status == SRB_STATUS_SUCCESS) {
        UCHAR* record = master->Record(column);
        if (!is_parity(column)) {
            if (PageCount(record) == 0) {
                Store<ULONG64>(record + kSubCmdOffset, row * kPageSize);
            }
            // A member's part beyond its record's room goes to the engine.
            if (!AppendPage(record, list->address[page])) {
                status = SRB_STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            ++page;
        } else if (PageCount(record) != 0) {
            PSLIST_ENTRY taken = InterlockedPopEntrySList(&slot->parity_list);
            if (taken == nullptr) {
                LogError("parity pool is depletion, parity count: %d\n", slot->parity_free);
                status = SRB_STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            InterlockedDecrement(&slot->parity_free);
            auto* entry = CONTAINING_RECORD(taken, VraidScratchEntry, link);
            // While the entry is off the free list its link is used to chain the pages this read
            // holds. It is chained before the page is appended, so a full record does not lose it.
            entry->link.Next = master->scratch != nullptr ? &master->scratch->link : nullptr;
            master->scratch = entry;
            ++master->scratch_taken;
            if (!AppendPage(record, entry->pa)) {
                status = SRB_STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
        }
        step();
    }
    // A short read can leave members without pages. Only those with pages are sent and counted, so
    // remaining must start from this number and not from the member count.
    ULONG used = 0;
    for (ULONG i = 0; i < n; ++i) {
        if (PageCount(master->Record(i)) != 0) {
            ++used;
        }
    }
    master->used = used;
    FreePhyAddrList(list);
    return status;
}

// Runs once per sub-command, possibly on several processors at a time. Every path returns
// STATUS_MORE_PROCESSING_REQUIRED because the IRP belongs to the slot's pool: the I/O manager must
// not go on with it, and the last completion may already have given it back.
NTSTATUS VraidIrpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* record = static_cast<UCHAR*>(context);
    auto* master = Load<VraidMaster*>(record + kSubCmdMaster);
    SrbExt* ext = master->ext;
    if (irp->IoStatus.Status != STATUS_SUCCESS) {
        InterlockedCompareExchange(&ext->master_status, SRB_STATUS_ERROR, SRB_STATUS_SUCCESS);
    }
    // Whoever brings the count to zero finishes the read. The others must leave the request and
    // the master alone from here on, since both may be gone.
    if (InterlockedDecrement(&ext->remaining) != 0) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (InterlockedCompareExchange(&ext->master_status, 0, 0) == SRB_STATUS_SUCCESS) {
        CompleteRequest(ext, SRB_STATUS_SUCCESS);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Some member failed: the whole read goes through the engine. It counts
    // as outstanding before it leaves the direct-read counts, so that a
    // detach never sees the drive idle in between.
    ReleaseDirectRead(ext);
    // The hook is cleared because the counts are taken back by hand below; a later completion of
    // this request must not run VraidMasterCompletion and take them back a second time.
    ext->on_complete = nullptr;
    ext->is_vraid = 0;
    InterlockedExchange(&ext->remaining, 0);
    // Fetched before the request is handed over: once requeued it may complete on another
    // processor, so the decrements below work from these copies and not from the request.
    DgRecord* dg = ext->dg;
    VdRecord* vd = ext->vd;
    VirtportAdapter* adapter = ext->adapter;
    VraidQueueSlot* slot = &dg->vraid_slots[ext->queue_index];
    const bool requeued = RequeueDirectRead(ext);
    InterlockedDecrement(&slot->in_flight);
    InterlockedDecrement(&adapter->vraid_in_flight);
    InterlockedDecrement(&vd->vraid_in_flight);
    InterlockedDecrement(&dg->vraid_in_flight);
    if (!requeued) {
        CompleteRequest(ext, SRB_STATUS_ERROR);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void VraidMasterCompletion(SrbExt* ext) {
    VraidMaster* master = ext->master;
    if (ext->remaining > 0) {
        LogError("MasterSrbext failed before all subcmd submitted. left un-submit subcmds=%d\n",
                 ext->remaining);
    }
    // The copy must come before the release, which frees both the bounce buffer and the master
    // holding the caller's pointer. Only the requested length is copied, not the rounded size.
    if (master != nullptr && master->bounced) {
        RtlCopyMemory(master->caller, master->bounce, master->length);
    }
    ReleaseDirectRead(ext);
    UncountDirectRead(ext);
}

// Returns whatever the master has recorded, so it serves a finished read as well as one that
// stopped halfway. No sub-command may still be running. Clearing the request's master at the end
// makes a second call do nothing.
void ReleaseDirectRead(SrbExt* ext) {
    VraidMaster* master = ext->master;
    if (master == nullptr) {
        return;
    }
    if (master->bounce != nullptr) {
        FreePool(master->bounce, kTagVraid);
    }
    for (ULONG i = 0; i < master->member_count; ++i) {
        PDEVICE_OBJECT device = RecordDevice(master->Record(i));
        // A member that PrepareMaster did not reach has no device in its record and no reference
        // to drop.
        if (device != nullptr) {
            ObfDereferenceObject(device);
        }
    }
    VraidQueueSlot* slot = master->slot;
    for (ULONG i = 0; i < master->irps_taken; ++i) {
        InterlockedPushEntrySList(&slot->irp_list, &master->irps[i]->link);
        InterlockedIncrement(&slot->irp_free);
    }
    for (VraidScratchEntry* entry = master->scratch; entry != nullptr;) {
        // The next entry is fetched first, because pushing this one onto the free list overwrites
        // its link.
        VraidScratchEntry* next =
            entry->link.Next != nullptr ? CONTAINING_RECORD(entry->link.Next, VraidScratchEntry, link)
                                        : nullptr;
        InterlockedPushEntrySList(&slot->parity_list, &entry->link);
        InterlockedIncrement(&slot->parity_free);
        entry = next;
    }
    FreePool(master, kTagVraid);
    ext->master = nullptr;
}

}  // namespace virtport
