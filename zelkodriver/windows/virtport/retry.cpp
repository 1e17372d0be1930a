// Retry lists and their threads, aborts of the commands in the engine's
// queues, and the bus reset.
//
// A request that cannot go into a queue now (no DMA pages), or that the
// engine answered with a retryable status, waits on a retry list of its
// processor's CpuContext; the context's retry thread submits it again every
// retry interval. Detach and bus reset take entries off the lists and abort
// queued commands; every request still ends exactly once.
//
// An aborted command stays in the engine's queue: the engine answers every
// command it fetched. Until that answer (or a reset of the queues) the
// command's identifier slot stays reserved, so that its late completion
// cannot end a newer request that reused the identifier, and its DMA pages
// stay out of the pool, so that the engine never moves data into pages given
// to someone else. A read or write with the caller's own pages is not
// completed by the abort at all: it completes when its command comes back.
#include <zelkodriver_dll.h>

#include <initializer_list>

#include "virtport.h"

namespace virtport {
namespace {

// What an aborted command held: its DMA pages (data pages and list page).
struct ReservedSlot {
    ULONG pool;
    ULONG pages_held;
    PVOID pages[kMaxDataPages + 1];
};
// The reservation of a command without pool pages, shared by all of them.
ReservedSlot g_without_pages;
// Table slots hold SrbExt pointers; a reservation is marked by bit 0.
constexpr ULONG_PTR kReservedBit = 1;

PVOID Marked(ReservedSlot* slot) {
    return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(slot) | kReservedBit);
}

ReservedSlot* Unmarked(PVOID slot) {
    return reinterpret_cast<ReservedSlot*>(reinterpret_cast<ULONG_PTR>(slot) & ~kReservedBit);
}

// Moves the request's pages into a reservation for its table slot.
PVOID Reserve(SrbExt* ext) {
    if (ext->pages_held == 0) {
        return Marked(&g_without_pages);
    }
    auto* slot =
        static_cast<ReservedSlot*>(AllocPool(sizeof(ReservedSlot), kTagReserved, false));
    if (slot == nullptr) {
        // Without a record the pages cannot be given back later; they stay
        // out of the pool for good rather than being reused under the engine.
        LogError("Abort: %lu DMA pages kept, no memory to track them\n",
                 static_cast<unsigned long>(ext->pages_held));
        RtlZeroMemory(ext->pages, sizeof(ext->pages));
        ext->pages_held = 0;
        return Marked(&g_without_pages);
    }
    slot->pool = ext->pool;
    slot->pages_held = ext->pages_held;
    RtlCopyMemory(slot->pages, ext->pages, sizeof(PVOID) * ext->pages_held);
    RtlZeroMemory(ext->pages, sizeof(ext->pages));
    ext->pages_held = 0;
    return Marked(slot);
}

PVOID TakeSlotValue(SrbExt* volatile* slot) {
    return InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), nullptr);
}

void PutSlot(SrbExt* volatile* slot, PVOID value) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), value);
}

bool Matches(const SrbExt* ext, UCHAR path, UCHAR target, UCHAR lun) {
    if (path == 0xFF && target == 0xFF && lun == 0xFF) {
        return true;
    }
    return (path == 0xFF || ext->path == path) && (target == 0xFF || ext->target == target) &&
           (lun == 0xFF || ext->lun == lun);
}

bool DriveCounts(const VdRecord* vd) {
    return vd->state == kVdWorking || vd->state == kVdDetaching;
}

// The list producers push onto; the thread hears of it at once (it sleeps
// without a timeout while it has nothing to do).
void PushRetry(CpuContext* context, SLIST_ENTRY* entry) {
    InterlockedPushEntrySList(&context->retry_lists[(context->retry_index + 1) & 1], entry);
    KeSetEvent(&context->retry_event, IO_NO_INCREMENT, FALSE);
}

// Something to try again later: the thread wakes every interval.
bool HasWork(CpuContext* context) {
    return QueryDepthSList(&context->retry_lists[0]) != 0 ||
           QueryDepthSList(&context->retry_lists[1]) != 0 ||
           InterlockedCompareExchange(&context->adapter->flush_stalled, 0, 0) != 0;
}

// Ends a list entry that will not be tried again.
void FinishListed(VirtportAdapter* adapter, SLIST_ENTRY* entry, UCHAR status) {
    auto* ext = CONTAINING_RECORD(entry, SrbExt, link);
    if (ext->kind == kKindWriteBack) {
        auto* wb = CONTAINING_RECORD(entry, WbEntry, link);
        wb->status = SRB_STATUS_ABORTED;
        EndWb(wb);
        return;
    }
    if (ext->kind == kKindRequest) {
        InterlockedDecrement(&adapter->outstanding);
        InterlockedDecrement(&ext->vd->outstanding);
        ReleaseDataPages(ext);
        CompleteRequest(ext, status);
        return;
    }
    LogError("Unknown I/O type in Retry List.\n");
}

// One entry taken off the list being drained; what must wait goes onto
// `wait`.
void RetryEntry(SLIST_ENTRY* entry, PSLIST_HEADER wait) {
    auto* ext = CONTAINING_RECORD(entry, SrbExt, link);
    if (ext->kind == kKindWriteBack) {
        auto* wb = CONTAINING_RECORD(entry, WbEntry, link);
        if (wb->vd->state != kVdWorking) {
            FinishListed(wb->adapter, entry, SRB_STATUS_ABORTED);
        } else if (SubmitWb(wb, &wb->dg->queues[wb->queue_index], true) != 0) {
            InterlockedPushEntrySList(wait, entry);
        }
        return;
    }
    if (ext->kind != kKindRequest) {
        LogError("Unknown I/O type in Retry List.\n");
        InterlockedPushEntrySList(wait, entry);
        return;
    }
    VdRecord* vd = ext->vd;
    if (vd->state != kVdWorking) {
        FinishListed(ext->adapter, entry, SRB_STATUS_ABORTED);
        return;
    }
    // Blocks under write-back: it waits until the background write is done.
    if (vd->write_cache && RangeOverlaps(vd->range_map, ext->lba, ext->blocks)) {
        InterlockedPushEntrySList(wait, entry);
        return;
    }
    ULONG64 prp1 = 0;
    ULONG64 prp2 = 0;
    if (!BuildRetryPages(ext, &prp1, &prp2)) {
        // Pages a whole pool node cannot hold never come: the request fails
        // rather than waiting for good.
        if (!PoolCanEverHold(ext)) {
            LogError("VD(%d,%d): %lu bytes exceed the DMA pool, request refused\n", vd->dg_id,
                     vd->vd_id, static_cast<unsigned long>(ext->length));
            FinishListed(ext->adapter, entry, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        InterlockedPushEntrySList(wait, entry);
        return;
    }
    FillIoEntry(ext->sqe, ext->is_write ? kNvmeWrite : kNvmeRead, RequestCid(ext), ext->lba,
                ext->blocks, prp1, prp2);
    // Counted before the entry is visible, as on the first submission.
    ++ext->submissions;
    if (SubmitSqe(ext, &ext->dg->queues[ext->queue_index], false) != 0) {
        --ext->submissions;
        ReleaseDataPages(ext);
        InterlockedPushEntrySList(wait, entry);
    }
}

// One pass: switch to the other list and drain it; when it runs empty,
// switch once more and go on with the other one; at most kRetryPassLimit
// entries in all.
void RetryPass(CpuContext* context) {
    LONG index = context->retry_index ^ 1;
    InterlockedExchange(&context->retry_index, index);
    ULONG switches = 1;
    ULONG taken = 0;
    while (taken < kRetryPassLimit) {
        SLIST_ENTRY* entry = InterlockedPopEntrySList(&context->retry_lists[index]);
        if (entry == nullptr) {
            if (switches == 2) {
                break;
            }
            index ^= 1;
            InterlockedExchange(&context->retry_index, index);
            ++switches;
            continue;
        }
        ++taken;
        RetryEntry(entry, &context->retry_lists[index ^ 1]);
    }
    IssueStalledFlushes(context->adapter);
}

// With the adapter's retry-control word held: starts or stops threads.
void LockRetryControl(VirtportAdapter* adapter) {
    LARGE_INTEGER step;
    step.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(&adapter->retry_control, 1, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

void UnlockRetryControl(VirtportAdapter* adapter) {
    InterlockedExchange(&adapter->retry_control, 0);
}

void StopThreads(VirtportAdapter* adapter) {
    // Every thread is told first, so that they end side by side.
    for (ULONG i = 0; i < adapter->queue_count; ++i) {
        CpuContext* context = &adapter->cpu_ctx[i];
        if (context->retry_thread != nullptr) {
            InterlockedExchange(&context->retry_running, 0);
            KeSetEvent(&context->retry_event, IO_NO_INCREMENT, FALSE);
        }
    }
    for (ULONG i = 0; i < adapter->queue_count; ++i) {
        CpuContext* context = &adapter->cpu_ctx[i];
        if (context->retry_thread == nullptr) {
            continue;
        }
        // The thread reads its context until its last step; the context may
        // be freed only once the thread has ended.
        PVOID thread = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(context->retry_thread, SYNCHRONIZE,
                                                 *PsThreadType, KernelMode, &thread, nullptr))) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
        ZwClose(context->retry_thread);
        context->retry_thread = nullptr;
    }
}

}  // namespace

bool IsReservedSlot(const void* slot) {
    return (reinterpret_cast<ULONG_PTR>(slot) & kReservedBit) != 0;
}

void ReleaseReservedSlot(PVOID marked) {
    ReservedSlot* slot = Unmarked(marked);
    if (slot == &g_without_pages) {
        return;
    }
    zelko_free_pages(slot->pool, slot->pages_held, slot->pages);
    FreePool(slot, kTagReserved);
}

void ReleaseReservedSlots(VirtQueue* queue) {
    if (queue->tables_used == 0) {
        return;
    }
    for (ULONG cid = 0; cid < kCidTableSize; ++cid) {
        if (IsReservedSlot(queue->cid_table[cid])) {
            PVOID slot = TakeSlotValue(&queue->cid_table[cid]);
            if (IsReservedSlot(slot)) {
                ReleaseReservedSlot(slot);
            }
        }
    }
}

// ---- Producers -------------------------------------------------------------

bool QueueRequestForRetry(SrbExt* ext) {
    ReleaseDataPages(ext);
    VdRecord* vd = ext->vd;
    VirtportAdapter* adapter = ext->adapter;
    // Counted before the drive's state is looked at: a detach that finds the
    // count at 0 after marking the drive can then miss no entry.
    const bool newly = ext->counted == 0;
    if (newly) {
        ext->counted = 1;
        InterlockedIncrement(&vd->outstanding);
        InterlockedIncrement(&adapter->outstanding);
        CountTestEvent(adapter, &adapter->submitted_count);
    }
    if (vd->state != kVdWorking || ext->cpu_ctx == nullptr) {
        if (newly) {
            ext->counted = 0;
            InterlockedDecrement(&vd->outstanding);
            InterlockedDecrement(&adapter->outstanding);
            CountTestEvent(adapter, &adapter->submitted_count, -1);
        }
        return false;
    }
    PushRetry(ext->cpu_ctx, &ext->link);
    return true;
}

bool RequeueDirectRead(SrbExt* ext) {
    VdRecord* vd = ext->vd;
    VirtportAdapter* adapter = ext->adapter;
    InterlockedIncrement(&vd->outstanding);
    InterlockedIncrement(&adapter->outstanding);
    if (vd->state != kVdWorking || ext->cpu_ctx == nullptr) {
        InterlockedDecrement(&vd->outstanding);
        InterlockedDecrement(&adapter->outstanding);
        return false;
    }
    ext->counted = 1;
    // Done again through the engine: a submission there like any other (its
    // first submission finds it counted).
    CountTestEvent(adapter, &adapter->submitted_count);
    PushRetry(ext->cpu_ctx, &ext->link);
    return true;
}

// ---- Threads ---------------------------------------------------------------

void CreateRetryThread(VirtportAdapter* adapter) {
    if (adapter->cpu_ctx == nullptr) {
        return;
    }
    LockRetryControl(adapter);
    // A detach that stopped the threads meanwhile is over (the control word
    // orders the two); with drives attached every context gets its thread.
    if (adapter->vd_count > 0) {
        for (ULONG i = 0; i < adapter->queue_count; ++i) {
            CpuContext* context = &adapter->cpu_ctx[i];
            if (context->retry_thread != nullptr) {
                continue;
            }
            InterlockedExchange(&context->retry_running, 1);
            const NTSTATUS status =
                PsCreateSystemThread(&context->retry_thread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                     nullptr, RetryThread, context);
            if (!NT_SUCCESS(status)) {
                context->retry_thread = nullptr;
                InterlockedExchange(&context->retry_running, 0);
                LogError("CreateRetryThread failed. status=%X\n", status);
            }
        }
    }
    UnlockRetryControl(adapter);
}

void StopRetryThreads(VirtportAdapter* adapter) {
    if (adapter->cpu_ctx == nullptr) {
        return;
    }
    LockRetryControl(adapter);
    // An attach since the last detach keeps the threads; the adapter's
    // tear-down (shutting down) stops them all the same.
    if (adapter->vd_count == 0 || adapter->shutting_down) {
        StopThreads(adapter);
    }
    UnlockRetryControl(adapter);
}

void RetryThread(PVOID context_pointer) {
    auto* context = static_cast<CpuContext*>(context_pointer);
    VirtportAdapter* adapter = context->adapter;
    GROUP_AFFINITY previous;
    KeSetSystemGroupAffinityThread(&context->affinity, &previous);
    while (adapter->shutting_down == 0 && context->retry_running == 1) {
        // In a pass only while no detach or bus reset empties the lists; they
        // raise the count first and then wait for the pass to end.
        InterlockedExchange(&context->retry_in_pass, 1);
        if (InterlockedCompareExchange(&adapter->vd_destroy_in_progress, 0, 0) == 0) {
            RetryPass(context);
        }
        InterlockedExchange(&context->retry_in_pass, 0);
        // Idle threads cost nothing: with empty lists the thread sleeps until
        // a producer, a polling DPC or the stop signals it.
        KeWaitForSingleObject(&context->retry_event, Executive, KernelMode, FALSE,
                              HasWork(context) ? &context->retry_period : nullptr);
    }
    KeRevertToUserGroupAffinityThread(&previous);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void WaitForRetryPasses(VirtportAdapter* adapter) {
    if (adapter->cpu_ctx == nullptr) {
        return;
    }
    for (ULONG i = 0; i < adapter->queue_count; ++i) {
        WaitForZero(&adapter->cpu_ctx[i].retry_in_pass);
    }
}

// ---- Aborts ----------------------------------------------------------------

void AbortQueueTables(VirtQueue* queue, UCHAR target, UCHAR lun, UCHAR status,
                      bool queues_reset) {
    if (queue->tables_used == 0) {
        return;  // no slot was filled since the last reset
    }
    AbortWbTable(queue, 0xFF, target, lun, queues_reset);
    VirtportAdapter* adapter = queue->dg->adapter;
    for (ULONG cid = 0; cid < kCidTableSize; ++cid) {
        PVOID seen = queue->cid_table[cid];
        if (seen == nullptr || IsReservedSlot(seen)) {
            continue;
        }
        PVOID taken = TakeSlotValue(&queue->cid_table[cid]);
        if (taken == nullptr) {
            continue;
        }
        auto* ext = static_cast<SrbExt*>(taken);
        if (IsReservedSlot(taken) || !Matches(ext, 0xFF, target, lun) ||
            (ext->abort_status != 0 && !queues_reset)) {
            PutSlot(&queue->cid_table[cid], taken);
            continue;
        }
        VdRecord* owner = ext->vd;
        const bool caller_pages = !ext->is_flush && !ext->bounced && ext->page_count != 0;
        if (caller_pages && !queues_reset) {
            // The engine may still move data into or out of the caller's
            // pages: the request ends when its command comes back.
            ext->abort_status = status;
            PutSlot(&queue->cid_table[cid], taken);
            continue;
        }
        if (!queues_reset) {
            PutSlot(&queue->cid_table[cid], Reserve(ext));
        }
        if (ext->is_flush) {
            InterlockedDecrement(&owner->pending_flushes);
            InterlockedDecrement(&adapter->pending_flushes);
            CompleteRequest(ext, owner->error ? SRB_STATUS_ERROR : status);
            continue;
        }
        InterlockedDecrement(&queue->outstanding);
        if (DriveCounts(owner)) {
            InterlockedDecrement(&owner->outstanding);
            InterlockedDecrement(&adapter->outstanding);
        }
        CompleteRequest(ext, status);
    }
}

void AbortQueued(VirtportAdapter* adapter, UCHAR, UCHAR target, UCHAR lun, UCHAR status,
                 bool queues_reset) {
    if (adapter->cpu_ctx == nullptr) {
        return;
    }
    for (ULONG i = 0; i < adapter->queue_count; ++i) {
        CpuContext* context = &adapter->cpu_ctx[i];
        // Under the context's lock: its completion DPC walks the same queues.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->lock, &lock);
        for (LIST_ENTRY* link = context->queues.Flink; link != &context->queues;
             link = link->Flink) {
            VirtQueue* queue = CONTAINING_RECORD(link, VirtQueue, link);
            if (target == 0xFF || queue->dg->id == target) {
                AbortQueueTables(queue, target, lun, status, queues_reset);
            }
        }
        KeReleaseInStackQueuedSpinLock(&lock);
    }
}

void FlushRetryLists(VirtportAdapter* adapter) {
    if (adapter->cpu_ctx == nullptr) {
        return;
    }
    for (ULONG i = 0; i < adapter->queue_count; ++i) {
        CpuContext* context = &adapter->cpu_ctx[i];
        for (PSLIST_HEADER list : {&context->retry_lists[0], &context->retry_lists[1]}) {
            while (SLIST_ENTRY* entry = InterlockedPopEntrySList(list)) {
                FinishListed(adapter, entry, SRB_STATUS_ABORTED);
            }
        }
    }
}

void FlushRetryListsOfDrive(VirtportAdapter* adapter, VdRecord* vd) {
    if (adapter->cpu_ctx == nullptr) {
        return;
    }
    for (ULONG i = 0; i < adapter->queue_count; ++i) {
        CpuContext* context = &adapter->cpu_ctx[i];
        SLIST_ENTRY* others = nullptr;
        for (PSLIST_HEADER list : {&context->retry_lists[0], &context->retry_lists[1]}) {
            while (SLIST_ENTRY* entry = InterlockedPopEntrySList(list)) {
                auto* ext = CONTAINING_RECORD(entry, SrbExt, link);
                const VdRecord* owner = ext->kind == kKindWriteBack
                                            ? CONTAINING_RECORD(entry, WbEntry, link)->vd
                                            : ext->vd;
                if ((ext->kind == kKindRequest || ext->kind == kKindWriteBack) &&
                    owner->dg_id == vd->dg_id && owner->vd_id == vd->vd_id) {
                    FinishListed(adapter, entry, SRB_STATUS_ABORTED);
                } else {
                    entry->Next = others;
                    others = entry;
                }
            }
        }
        while (others != nullptr) {
            SLIST_ENTRY* next = others->Next;
            InterlockedPushEntrySList(&context->retry_lists[0], others);
            others = next;
        }
    }
}

BOOLEAN VirtportHwResetBus(PVOID device_extension, ULONG path_id) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    LogError("Virtport ResetBus: PathId: %u\n", path_id);
    // Runs at DISPATCH_LEVEL: nothing here waits. A retry pass under way may
    // still submit an entry it took; that request stays in its queue and
    // ends with its completion.
    InterlockedIncrement(&adapter->vd_destroy_in_progress);
    FlushRetryLists(adapter);
    AbortQueued(adapter, 0xFF, 0xFF, 0xFF, SRB_STATUS_BUS_RESET, adapter->engine_stopped != 0);
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
            VdRecord* vd = &adapter->dg[g].vd[v];
            if (vd->state != kVdFree) {
                CompleteFlushWaiters(vd, SRB_STATUS_BUS_RESET);
            }
        }
    }
    InterlockedDecrement(&adapter->vd_destroy_in_progress);
    return TRUE;
}

}  // namespace virtport
