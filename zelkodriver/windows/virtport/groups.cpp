// Drive groups (SCSI targets 0 to 3) and their virtual drives (logical units
// 0 to 7): slot set-up with the adapter, and the operations behind the
// service's group and drive commands.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// ---- Payload fields ------------------------------------------------------
template <typename T>
T Read(const UCHAR* p, ULONG offset) {
    T value;
    RtlCopyMemory(&value, p + offset, sizeof(value));
    return value;
}

constexpr ULONG kCreateSize = 8;
constexpr ULONG kCreateParity = 16;
constexpr ULONG kCreateMembers = 17;
constexpr ULONG kCreateState = 20;
constexpr ULONG kCreateRaidMode = 24;
constexpr ULONG kCreatePairs = 28;

constexpr ULONG kResumeState = 4;
constexpr ULONG kResumeFlags = 8;
constexpr ULONG kResumePairs = 12;

constexpr ULONG kVdOffset = 0;
constexpr ULONG kVdSize = 8;
constexpr ULONG kVdGroup = 16;
constexpr ULONG kVdDrive = 20;
constexpr ULONG kVdDirectReads = 24;
constexpr ULONG kVdGranularity = 32;
constexpr ULONG kVdNqn = 68;
constexpr ULONG kVdModel = 291;
constexpr ULONG kVdSerial = 331;
constexpr ULONG kVdFirmware = 351;
constexpr ULONG kVdTransferShift = 383;
constexpr ULONG kVdBounceWrites = 384;

constexpr UCHAR kMinIrpStackSize = 3;

PDEVICE_OBJECT MemberDevice(const DgMember& member) {
    PDEVICE_OBJECT device;
    RtlCopyMemory(&device, member.registration + ZELKO_PCI_NVME_DEVICE_OFFSET, sizeof(device));
    return device;
}

// Fills a member entry from the payload's {state word, drive id} pair and
// the drive's registration; a usable registered member's device object is
// referenced. Raises `stack` to the device's stack size.
void LookupMember(DgMember* member, ULONG pair, UCHAR* stack) {
    const USHORT state = static_cast<USHORT>(zk_vq::member_word_state(pair));
    const USHORT drive_id = static_cast<USHORT>(zk_vq::member_word_drive(pair));
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE];
    const bool found = zelko_query_pci_nvme_by_id(drive_id, record) == STATUS_SUCCESS;
    member->drive_id = drive_id;
    member->state = state;
    if (found) {
        RtlCopyMemory(member->registration, record, kMemberRecordLength);
    } else {
        RtlZeroMemory(member->registration, kMemberRecordLength);
    }
    if (state == zk_vq::kDriveOnline && found) {
        PDEVICE_OBJECT device = MemberDevice(*member);
        if (device != nullptr) {
            ObfReferenceObject(device);
            if (device->StackSize > static_cast<CCHAR>(*stack)) {
                *stack = static_cast<UCHAR>(device->StackSize);
            }
        }
    }
    if (found) {
        zelko_release_pci_nvme(record);
    }
}

void DropMember(DgMember* member) {
    PDEVICE_OBJECT device = MemberDevice(*member);
    if (member->state == zk_vq::kDriveOnline && device != nullptr) {
        ObfDereferenceObject(device);
    }
}

void SetModeFlags(DgRecord* dg, ULONG state_word) {
    InterlockedAnd(&dg->mode_flags, ~(kModeDirectReads | kModeDirectReadsSuspended));
    switch (state_word) {
        case zk_vq::kGroupOptimal:
        case zk_vq::kGroupInitialising:
            InterlockedOr(&dg->mode_flags, kModeDirectReads);
            break;
        case zk_vq::kGroupDegraded:
        case zk_vq::kGroupOffline:
        case zk_vq::kGroupReserved:
            break;
        default:
            LogError("Undefined IOCTL state: 0x%08X\n", state_word);
            break;
    }
}

void LinkQueues(DgRecord* dg) {
    VirtportAdapter* adapter = dg->adapter;
    for (ULONG q = 0; q < dg->queue_count; ++q) {
        VirtQueue* queue = &dg->queues[q];
        ResetQueue(queue);
        CpuContext* context = &adapter->cpu_ctx[q];
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->lock, &lock);
        if (!queue->linked) {
            InsertTailList(&context->queues, &queue->link);
            queue->linked = 1;
        }
        KeReleaseInStackQueuedSpinLock(&lock);
    }
}

void UnlinkQueues(DgRecord* dg) {
    VirtportAdapter* adapter = dg->adapter;
    for (ULONG q = 0; q < dg->queue_count; ++q) {
        VirtQueue* queue = &dg->queues[q];
        CpuContext* context = &adapter->cpu_ctx[q];
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->lock, &lock);
        if (queue->linked) {
            RemoveEntryList(&queue->link);
            queue->linked = 0;
        }
        KeReleaseInStackQueuedSpinLock(&lock);
    }
}

bool ValidDrive(LONG dg_id, LONG vd_id) {
    return dg_id >= 0 && dg_id < static_cast<LONG>(kMaxDriveGroups) && vd_id >= 0 &&
           vd_id < static_cast<LONG>(kMaxVirtualDrives);
}

}  // namespace

NTSTATUS SetupDriveGroups(VirtportAdapter* adapter) {
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        dg->id = g;
        dg->adapter = adapter;
        dg->queue_count = adapter->queue_count;
        KeInitializeSpinLock(&dg->lock);
        for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
            dg->vd[v].dg_id = g;
            dg->vd[v].vd_id = v;
            dg->vd[v].dg = dg;
            InitializeListHead(&dg->vd[v].flush_waiters);
            KeInitializeSpinLock(&dg->vd[v].lock);
        }
        const NTSTATUS status = SetupQueues(adapter, dg);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Without its slots a group works all the same, only without direct
    // reads.
    SetupVraidSlots(adapter);
    return STATUS_SUCCESS;
}

void FreeDriveGroups(VirtportAdapter* adapter) {
    FreeVraidSlots(adapter);
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        if (dg->queues != nullptr) {
            for (ULONG q = 0; q < dg->queue_count; ++q) {
                ReleaseReservedSlots(&dg->queues[q]);
                ReleaseAbortedWbSlots(&dg->queues[q]);
            }
            FreePool(dg->queues, kTagQueues);
            dg->queues = nullptr;
        }
        // Maps that detaches kept for aborted background writes.
        for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
            FreeRangeLockMap(&dg->vd[v]);
        }
    }
}

void WaitForZero(volatile LONG* counter) {
    LARGE_INTEGER step;
    step.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(counter, 0, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

NTSTATUS DgCreate(VirtportAdapter* adapter, const UCHAR* params) {
    DgRecord* dg = &adapter->dg[Read<ULONG>(params, 0)];
    const UCHAR member_count = params[kCreateMembers];
    // The payload holds kMaxMembers pairs and the record kMaxMembers entries.
    if (member_count > kMaxMembers) {
        LogError("DG%d: invalid member count %d\n", dg->id, member_count);
        return STATUS_INVALID_PARAMETER;
    }
    if (InterlockedCompareExchange(&dg->state, kDgCreating, kDgFree) != kDgFree) {
        return ntstatus(0xC0000708);
    }
    LinkQueues(dg);
    if (adapter->monitor != nullptr && adapter->monitor->status_word != nullptr &&
        *adapter->monitor->status_word == 0) {
        WakeMonitor(adapter);
    }

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
    InterlockedExchange(&dg->vd_count, 0);
    dg->size_blocks = Read<ULONG64>(params, kCreateSize);
    dg->member_count = member_count;
    dg->raid_mode = Read<ULONG>(params, kCreateRaidMode);
    dg->parity_count = params[kCreateParity];
    InterlockedExchange(&dg->vraid_in_flight, 0);
    RtlZeroMemory(dg->members, sizeof(dg->members));
    UCHAR stack = kMinIrpStackSize;
    for (ULONG i = 0; i < member_count; ++i) {
        LookupMember(&dg->members[i], Read<ULONG>(params, kCreatePairs + 4 * i), &stack);
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    if (!SetupVraid(dg, stack)) {
        LogError("Set DG[%d] vraid failed\n", dg->id);
    }
    SetModeFlags(dg, Read<ULONG>(params, kCreateState));
    InterlockedIncrement(&adapter->working_dg_count);
    InterlockedExchange(&dg->state, kDgWorking);
    return STATUS_SUCCESS;
}

NTSTATUS DgDelete(VirtportAdapter* adapter, DgRecord* dg) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
    const LONG state = InterlockedCompareExchange(&dg->state, kDgDeleting, kDgWorking);
    if (state != kDgWorking) {
        KeReleaseInStackQueuedSpinLock(&lock);
        LogError("can't delete DG%d, current state=%d\n", dg->id, state);
        return ntstatus(0xC000009D);
    }
    if (dg->vd_count > 0) {
        const LONG count = dg->vd_count;
        InterlockedExchange(&dg->state, kDgWorking);
        KeReleaseInStackQueuedSpinLock(&lock);
        LogError("Still has %d VDs\n", count);
        return ntstatus(0xC0000708);
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    // Deleting (3) keeps create, resume and attach away from the group; the
    // member references go only after the group's direct reads have ended.
    ReleaseVraid(dg);
    for (ULONG i = 0; i < dg->member_count && i < kMaxMembers; ++i) {
        DropMember(&dg->members[i]);
    }
    RtlZeroMemory(dg->members, sizeof(dg->members));
    UnlinkQueues(dg);
    // No engine answers for a deleted group's queues any more: what aborted
    // commands reserved goes back.
    for (ULONG q = 0; q < dg->queue_count; ++q) {
        ReleaseReservedSlots(&dg->queues[q]);
        ReleaseAbortedWbSlots(&dg->queues[q]);
    }
    InterlockedExchange(&dg->state, kDgFree);
    if (InterlockedDecrement(&adapter->working_dg_count) == 0 && adapter->test_info) {
        InterlockedExchange(&adapter->submitted_count, 0);
        InterlockedExchange(&adapter->direct_read_count, 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DgResetQueues(DgRecord* dg) {
    // Under the group's lock, so that a delete cannot unlink the queues while
    // they are being reset.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
    if (dg->state != kDgWorking) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return ntstatus(0xC000009D);
    }
    // Requests still in the tables would never complete once the tables are
    // cleared: they end now, and the counters that count them drop. Each
    // queue is reset under its context's lock, so its completion DPC never
    // walks it halfway.
    for (ULONG q = 0; q < dg->queue_count; ++q) {
        KLOCK_QUEUE_HANDLE context_lock;
        KeAcquireInStackQueuedSpinLock(&dg->adapter->cpu_ctx[q].lock, &context_lock);
        AbortQueueTables(&dg->queues[q], 0xFF, 0xFF, SRB_STATUS_BUS_RESET, true);
        ResetQueue(&dg->queues[q]);
        KeReleaseInStackQueuedSpinLock(&context_lock);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    // Flush waiters held back by background writes that the reset ended.
    for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
        VdRecord* vd = &dg->vd[v];
        if (vd->state == kVdWorking && vd->pending_flushes != 0 && vd->wb_outstanding == 0) {
            IssueNextFlush(vd);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DgResume(DgRecord* dg, const UCHAR* params) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
    // Checked under the lock that delete takes, so a group cannot be deleted
    // between the check and the member walk.
    const LONG state = dg->state;
    if (state != kDgWorking) {
        KeReleaseInStackQueuedSpinLock(&lock);
        LogError("can't resume DG%d, current state=%d\n", dg->id, state);
        return ntstatus(0xC000009D);
    }
    UCHAR stack = dg->irp_stack_size;
    for (ULONG i = 0; i < dg->member_count; ++i) {
        DropMember(&dg->members[i]);
        LookupMember(&dg->members[i], Read<ULONG>(params, kResumePairs + 4 * i), &stack);
    }
    SetModeFlags(dg, Read<ULONG>(params, kResumeState));
    if ((Read<ULONG>(params, kResumeFlags) & 1) != 0) {
        InterlockedOr(&dg->mode_flags, kModeDirectReadsSuspended);
    }
    const bool grow = stack > dg->irp_stack_size;
    if (grow) {
        // Marked before the lock goes: a delete that comes in between waits
        // for the rebuild instead of freeing the pools under it, and no new
        // direct read starts.
        InterlockedExchange(&dg->vraid_state, kVraidRebuilding);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (grow) {
        RebuildIrpPools(dg, stack);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VdAttach(VirtportAdapter* adapter, const UCHAR* params) {
    DgRecord* dg = &adapter->dg[Read<ULONG>(params, kVdGroup)];
    VdRecord* vd = &dg->vd[Read<ULONG>(params, kVdDrive)];
    {
        // The group's check and its drive count change under the lock that
        // delete takes, so a group being deleted never gains a drive.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
        if (dg->state != kDgWorking) {
            KeReleaseInStackQueuedSpinLock(&lock);
            LogError("DG(%d) not working\n", dg->id);
            return ntstatus(0xC0000264);
        }
        if (InterlockedCompareExchange(&vd->state, kVdAttaching, kVdFree) != kVdFree) {
            KeReleaseInStackQueuedSpinLock(&lock);
            return ntstatus(0xC0000264);
        }
        InterlockedIncrement(&dg->vd_count);
        KeReleaseInStackQueuedSpinLock(&lock);
    }

    vd->offset_blocks = Read<ULONG64>(params, kVdOffset);
    vd->size_blocks = Read<ULONG64>(params, kVdSize);
    RtlCopyMemory(vd->nqn, params + kVdNqn, sizeof(vd->nqn));
    RtlCopyMemory(vd->model, params + kVdModel, sizeof(vd->model));
    RtlCopyMemory(vd->serial, params + kVdSerial, sizeof(vd->serial));
    RtlCopyMemory(vd->firmware, params + kVdFirmware, sizeof(vd->firmware));
    vd->granularity = Read<ULONG>(params, kVdGranularity) + 1;
    ULONG shift = params[kVdTransferShift] & 31;
    if (shift > kMaxTransferShift) {
        shift = kMaxTransferShift;
    }
    vd->bounce_writes = Read<ULONG>(params, kVdBounceWrites);
    const ULONG pool_pages = QueryPoolPages();
    InterlockedExchange(&adapter->pool_pages, static_cast<LONG>(pool_pages));
    // A drive whose writes go through DMA pages takes no request larger than
    // one pool node holds with its PRP list page: the pages of a larger one
    // are never all free at once. Its unit then advertises the lower limit,
    // and the port splits larger transfers.
    if ((vd->bounce_writes & 0xFF) != 0 && pool_pages != 0) {
        while (shift > 0 && BouncePoolPages(1UL << shift) > pool_pages) {
            --shift;
        }
    }
    vd->max_pages = 1UL << shift;
    vd->max_bytes = vd->max_pages * 4096;
    vd->direct_reads = Read<ULONG>(params, kVdDirectReads);
    InterlockedExchange(&vd->pending_flushes, 0);
    InterlockedExchange(&vd->paused, 0);
    InterlockedExchange(&vd->error, 0);
    InterlockedExchange(&vd->outstanding, 0);
    InterlockedExchange(&vd->wb_outstanding, 0);
    InterlockedExchange(&vd->vraid_in_flight, 0);
    vd->read_cache = 1;
    vd->write_cache = 1;
    AllocRangeLockMap(vd);

    InterlockedExchange(&vd->state, kVdWorking);
    if (InterlockedIncrement(&adapter->vd_count) == 1) {
        InterlockedExchange(&adapter->polling_active, 1);
        CreateRetryThread(adapter);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VdDetach(VirtportAdapter* adapter, VdRecord* vd) {
    if (InterlockedCompareExchange(&vd->state, kVdDetaching, kVdWorking) != kVdWorking) {
        return ntstatus(0xC0000708);
    }
    StorPortPauseDevice(adapter, 0, static_cast<UCHAR>(vd->dg_id), static_cast<UCHAR>(vd->vd_id),
                        0xFFFFFFFF);
    InterlockedCompareExchange(&vd->paused, 1, 0);
    // Aborts first, then waits: the retry threads stay out of the lists, the
    // drive's listed requests end, its queued commands are aborted and its
    // flush waiters complete. Only what the engine still holds is waited
    // for: direct reads, completions being handled, and reads and writes
    // with the callers' own pages.
    InterlockedIncrement(&adapter->vd_destroy_in_progress);
    WaitForRetryPasses(adapter);
    // A request that found the drive working just before the mark finishes
    // its submission first, so that the aborts below find it.
    WaitForZero(&vd->entering);
    const UCHAR target = static_cast<UCHAR>(vd->dg_id);
    const UCHAR lun = static_cast<UCHAR>(vd->vd_id);
    FlushRetryListsOfDrive(adapter, vd);
    AbortQueued(adapter, 0, target, lun, SRB_STATUS_NO_DEVICE, adapter->engine_stopped != 0);
    CompleteFlushWaiters(vd, SRB_STATUS_NO_DEVICE);
    LARGE_INTEGER step;
    step.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(&vd->outstanding, 0, 0) != 0 ||
           InterlockedCompareExchange(&vd->wb_outstanding, 0, 0) != 0) {
        // A completion that looked at the drive before it was marked may
        // still put a request on a list, and an engine that stops meanwhile
        // answers nothing more.
        KeDelayExecutionThread(KernelMode, FALSE, &step);
        FlushRetryListsOfDrive(adapter, vd);
        if (adapter->engine_stopped != 0) {
            AbortQueued(adapter, 0, target, lun, SRB_STATUS_NO_DEVICE, true);
        }
    }
    WaitForZero(&vd->vraid_in_flight);
    // A drive that holds the limits gate gives it back here: the capacity
    // answer that would have released it can no longer come, and a gate held
    // for good would refuse every later unit start.
    ReleaseLimitsGate(adapter, vd);
    // The engine may still carry out an aborted background write: its blocks
    // stay locked until its late answer, and the map goes with the slot to
    // the drive attached next. The last such answer leaves the map clear.
    if (InterlockedCompareExchange(&vd->aborted_wb, 0, 0) == 0) {
        FreeRangeLockMap(vd);
    }
    InterlockedDecrement(&adapter->vd_destroy_in_progress);

    if (InterlockedDecrement(&adapter->vd_count) == 0) {
        InterlockedExchange(&adapter->polling_active, 0);
        StopRetryThreads(adapter);
    }
    StorPortResumeDevice(adapter, 0, static_cast<UCHAR>(vd->dg_id), static_cast<UCHAR>(vd->vd_id));
    InterlockedDecrement(&vd->dg->vd_count);
    InterlockedExchange(&vd->state, kVdFree);
    return STATUS_SUCCESS;
}

NTSTATUS VdPause(VirtportAdapter* adapter, ULONG id_word) {
    const LONG dg_id = static_cast<LONG>(id_word >> 16);
    const LONG vd_id = static_cast<LONG>(id_word & 0xFFFF);
    if (!ValidDrive(dg_id, vd_id)) {
        return STATUS_INVALID_PARAMETER;
    }
    DgRecord* dg = &adapter->dg[dg_id];
    VdRecord* vd = &dg->vd[vd_id];
    if (dg->state != kDgWorking || vd->state != kVdWorking) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (InterlockedCompareExchange(&vd->paused, 1, 0) != 0) {
        return STATUS_SUCCESS;
    }
    StorPortPauseDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id),
                        0xFFFFFFFF);
    return STATUS_SUCCESS;
}

NTSTATUS VdResume(VirtportAdapter* adapter, ULONG64 resume_word) {
    const LONG vd_id = static_cast<LONG>(resume_word & 0xFFFF);
    const LONG dg_id = static_cast<SHORT>((resume_word >> 16) & 0xFFFF);
    if (!ValidDrive(dg_id, vd_id)) {
        return STATUS_INVALID_PARAMETER;
    }
    DgRecord* dg = &adapter->dg[dg_id];
    VdRecord* vd = &dg->vd[vd_id];
    if (dg->state != kDgWorking || vd->state != kVdWorking) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    InterlockedExchange(&vd->paused, 0);
    vd->direct_reads = static_cast<ULONG>(resume_word >> 32);
    StorPortResumeDevice(adapter, 0, static_cast<UCHAR>(dg_id), static_cast<UCHAR>(vd_id));
    return STATUS_SUCCESS;
}

NTSTATUS DestroyAll(VirtportAdapter* adapter) {
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        for (ULONG v = kMaxVirtualDrives; v-- > 0;) {
            VdDetach(adapter, &dg->vd[v]);  // free slots answer 0xC0000708
        }
        DgDelete(adapter, dg);  // a free group answers 0xC000009D
    }
    StorPortNotification(BusChangeDetected, adapter, 0);
    return STATUS_SUCCESS;
}

bool ResolveUnit(VirtportAdapter* adapter, UCHAR target, UCHAR lun, DgRecord** dg, VdRecord** vd) {
    if (target >= kMaxDriveGroups || adapter->dg[target].state != kDgWorking) {
        return false;
    }
    if (lun >= kMaxVirtualDrives || adapter->dg[target].vd[lun].state != kVdWorking) {
        return false;
    }
    *dg = &adapter->dg[target];
    *vd = &adapter->dg[target].vd[lun];
    return true;
}

}  // namespace virtport
