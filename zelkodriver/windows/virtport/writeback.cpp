// The write-back path: a write to a drive with its write cache on completes
// once its data is in DMA pages; the NVMe write runs in the background as a
// write-back entry. A bitmap of blocks under write-back (the range lock map)
// keeps later reads and writes of those blocks on the retry list until the
// background write is done, and flushes wait for all of a drive's background
// writes.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// The pool lives in the driver's static data: the path allocates nothing.
WbEntry g_wb[kWbPoolSize];
SLIST_HEADER g_wb_free;

LONGLONG Now() {
    return KeQueryPerformanceCounter(nullptr).QuadPart;
}

void GiveBackPages(WbEntry* entry) {
    if (entry->pages_held != 0) {
        zelko_free_pages(entry->pool, entry->pages_held, entry->pages);
        RtlZeroMemory(entry->pages, sizeof(PVOID) * entry->pages_held);
        entry->pages_held = 0;
    }
}

// A final status of 2 or more marks the drive as failed.
void MarkDrive(WbEntry* entry) {
    if (entry->status >= 2) {
        InterlockedExchange(&entry->vd->error, 1);
    }
}

// The entry's blocks are free for other writes again.
void UnlockEntry(WbEntry* entry) {
    if (entry->locked_count != 0 && entry->vd->range_map != nullptr) {
        UnlockRange(entry->vd->range_map, entry->locked, entry->locked_count);
    }
    entry->locked_count = 0;
}

void PushFree(WbEntry* entry) {
    entry->kind = 0;
    entry->aborted = 0;
    entry->freed = Now();
    InterlockedPushEntrySList(&g_wb_free, &entry->free_link);
    KeMemoryBarrier();
}

WbEntry* EntryOf(PVOID slot) {
    return static_cast<WbEntry*>(slot);
}

}  // namespace

void InitWbPool() {
    InitializeSListHead(&g_wb_free);
    // Pushed from the last so that entry 0 is given first.
    for (ULONG i = kWbPoolSize; i-- > 0;) {
        WbEntry* entry = &g_wb[i];
        entry->link.Next = nullptr;
        entry->kind = 0;
        entry->index = static_cast<USHORT>(i);
        entry->cid = zk_vq::write_back_cid(i);
        entry->status = 0;
        entry->aborted = 0;
        entry->pages_held = 0;
        entry->page_count = 0;
        entry->locked_count = 0;
        entry->submissions = 0;
        InterlockedPushEntrySList(&g_wb_free, &entry->free_link);
    }
}

ULONG WbFreeCount() {
    return QueryDepthSList(&g_wb_free);
}

// ---- Range locks -----------------------------------------------------------

bool LockRange(RangeLockMap* map, ULONG64 lba, ULONG count, RangeLockWord* pairs,
               ULONG* pair_count) {
    *pair_count = 0;
    if (count == 0) {
        return true;
    }
    const ULONG64 last = lba + count - 1;
    for (ULONG64 word = lba >> 5; word <= last >> 5; ++word) {
        const ULONG first_bit = word == lba >> 5 ? ULONG(lba & 31) : 0;
        const ULONG last_bit = word == last >> 5 ? ULONG(last & 31) : 31;
        const ULONG mask = static_cast<ULONG>(
            (last_bit - first_bit == 31 ? 0xFFFFFFFFull : ((1ull << (last_bit - first_bit + 1)) - 1))
            << first_bit);
        const ULONG index = ULONG(word) & map->mask;
        volatile LONG* target = &map->words[index];
        for (;;) {
            const LONG old = InterlockedCompareExchange(target, 0, 0);
            if ((ULONG(old) & mask) != 0) {
                // Someone owns one of these blocks: back out completely, so
                // that two writes never both own a block.
                UnlockRange(map, pairs, *pair_count);
                *pair_count = 0;
                return false;
            }
            if (InterlockedCompareExchange(target, LONG(ULONG(old) | mask), old) == old) {
                break;
            }
        }
        pairs[*pair_count] = RangeLockWord{index, mask};
        ++*pair_count;
    }
    return true;
}

bool RangeOverlaps(RangeLockMap* map, ULONG64 lba, ULONG count) {
    if (map == nullptr || count == 0) {
        return false;
    }
    const ULONG64 last = lba + count - 1;
    for (ULONG64 word = lba >> 5; word <= last >> 5; ++word) {
        const ULONG first_bit = word == lba >> 5 ? ULONG(lba & 31) : 0;
        const ULONG last_bit = word == last >> 5 ? ULONG(last & 31) : 31;
        const ULONG64 bits = ((2ull << (last_bit - first_bit)) - 1) << first_bit;
        const LONG value = InterlockedCompareExchange(&map->words[ULONG(word) & map->mask], 0, 0);
        if ((ULONG64(ULONG(value)) & bits) != 0) {
            return true;
        }
    }
    return false;
}

void UnlockRange(RangeLockMap* map, const RangeLockWord* pairs, ULONG pair_count) {
    for (ULONG i = pair_count; i-- > 0;) {
        InterlockedAnd(&map->words[pairs[i].word], LONG(~pairs[i].mask));
    }
}

RangeLockMap* NewRangeLockMap(ULONG64 end_block) {
    ULONG words = 1;
    while (words < kRangeLockWords && ULONG64(words) * 32 < end_block) {
        words <<= 1;
    }
    const SIZE_T size = offsetof(RangeLockMap, words) + SIZE_T(words) * sizeof(LONG);
    auto* map = static_cast<RangeLockMap*>(AllocPool(size, kTagRangeLock));
    if (map != nullptr) {
        map->word_count = words;
        map->mask = words - 1;
    }
    return map;
}

void DeleteRangeLockMap(RangeLockMap* map) {
    if (map != nullptr) {
        FreePool(map, kTagRangeLock);
    }
}

void AllocRangeLockMap(VdRecord* vd) {
    if (vd->range_map != nullptr) {
        return;
    }
    // A map kept by the detach (aborted background writes still out, their
    // blocks locked in it) serves the drive attached again: see VdDetach.
    // Without a map the drive simply has no write-back path.
    RangeLockMap* map = NewRangeLockMap(vd->offset_blocks + vd->size_blocks);
    if (map == nullptr) {
        LogError("VD(%d,%d): no range lock map, write-back off\n", vd->dg_id, vd->vd_id);
        return;
    }
    vd->range_map = map;
}

void FreeRangeLockMap(VdRecord* vd) {
    RangeLockMap* map = vd->range_map;
    vd->range_map = nullptr;
    DeleteRangeLockMap(map);
}

// ---- The path ----------------------------------------------------------------

bool WbEligible(const SrbExt* ext) {
    const VdRecord* vd = ext->vd;
    return ext->is_write && vd->write_cache && vd->range_map != nullptr && !ext->range_wait &&
           !ext->counted && vd->pending_flushes == 0 && vd->error == 0;
}

UCHAR WbWrite(SrbExt* ext) {
    constexpr UCHAR kNotTaken = 2;
    SLIST_ENTRY* free = InterlockedPopEntrySList(&g_wb_free);
    if (free == nullptr) {
        return kNotTaken;
    }
    WbEntry* entry = CONTAINING_RECORD(free, WbEntry, free_link);
    entry->kind = kKindWriteBack;
    RtlZeroMemory(entry->sqe, sizeof(entry->sqe));
    entry->pages_held = 0;
    entry->locked_count = 0;
    entry->status = 0;
    entry->aborted = 0;
    entry->submissions = 0;
    entry->path = ext->path;
    entry->target = ext->target;
    entry->lun = ext->lun;
    entry->dg = ext->dg;
    entry->vd = ext->vd;
    entry->adapter = ext->adapter;
    entry->lba = ext->lba;
    entry->blocks = ext->blocks;
    entry->queue_index = ext->queue_index;
    entry->cpu_ctx = ext->cpu_ctx;
    entry->pool = ext->pool;
    entry->started = Now();
    if (!LockRange(entry->vd->range_map, entry->lba, entry->blocks, entry->locked,
                   &entry->locked_count)) {
        FinishWb(entry);
        return kNotTaken;
    }
    ULONG64 prp1 = 0;
    ULONG64 prp2 = 0;
    if (!BuildPoolPrps(entry->pool, entry->pages, &entry->pages_held, ext->data, ext->length,
                       &prp1, &prp2)) {
        FinishWb(entry);
        return kNotTaken;
    }
    entry->page_count = (ext->length + kPageSize - 1) / kPageSize;
    FillIoEntry(entry->sqe, kNvmeWrite, entry->cid, entry->lba, entry->blocks, prp1, prp2);
    ++entry->submissions;
    if (SubmitWb(entry, &entry->dg->queues[entry->queue_index], false) != 0) {
        FinishWb(entry);
        return kNotTaken;
    }
    return SRB_STATUS_SUCCESS;
}

UCHAR SubmitWb(WbEntry* entry, VirtQueue* queue, bool resubmit) {
    QueuedEntry queued;
    queued.sqe = entry->sqe;
    queued.cid = entry->cid;
    queued.owner = entry;
    queued.limit = kWbQueueLimit;
    queued.drive_count = &entry->vd->wb_outstanding;
    return SubmitEntry(entry->adapter, queue, queued, resubmit);
}

bool RetryWb(WbEntry* entry) {
    if (SubmitWb(entry, &entry->dg->queues[entry->queue_index], true) == 0) {
        return true;
    }
    return QueueWbForRetry(entry);
}

bool QueueWbForRetry(WbEntry* entry) {
    if (entry->vd->state != kVdWorking || entry->cpu_ctx == nullptr) {
        return false;
    }
    CpuContext* context = entry->cpu_ctx;
    InterlockedPushEntrySList(&context->retry_lists[(context->retry_index + 1) & 1], &entry->link);
    KeSetEvent(&context->retry_event, IO_NO_INCREMENT, FALSE);
    return true;
}

bool CompleteCqe_WB(WbEntry* entry, USHORT w) {
    const bool success = ((w >> 1) & 0xFF) == 0 && ((w >> 9) & 0x7) == 0;
    if (!success && (w & zk_vq::kCqeDoNotRetry) == 0) {
        LogError("[WB] Got nvme status error code = 0x%04X \n", w);
        // A background write has no request to answer: it is tried until it
        // succeeds or its drive goes.
        if (entry->vd->state == kVdWorking && RetryWb(entry)) {
            return false;
        }
    }
    entry->status = NvmeToSrbStatus(w);
    EndWb(entry);
    return true;
}

void EndWb(WbEntry* entry) {
    VdRecord* vd = entry->vd;
    InterlockedDecrement(&entry->adapter->outstanding);
    const bool last = InterlockedDecrement(&vd->wb_outstanding) == 0;
    FinishWb(entry);
    if (last && vd->pending_flushes != 0) {
        IssueNextFlush(vd);
    }
}

void FinishWb(WbEntry* entry) {
    MarkDrive(entry);
    UnlockEntry(entry);
    GiveBackPages(entry);
    PushFree(entry);
}

void ReleaseAbortedWb(WbEntry* entry) {
    // The engine is done with the command: a newer write of its blocks can
    // no longer be overwritten by it. The drive's count drops only after the
    // unlock, so that a detach that sees it at 0 may free the map.
    UnlockEntry(entry);
    InterlockedDecrement(&entry->vd->aborted_wb);
    GiveBackPages(entry);
    PushFree(entry);
}

void AbortWbTable(VirtQueue* queue, UCHAR path, UCHAR target, UCHAR lun, bool queues_reset) {
    if (queue->tables_used == 0) {
        return;
    }
    const bool everything = path == 0xFF && target == 0xFF && lun == 0xFF;
    for (ULONG i = 0; i < kWbTableSize; ++i) {
        if (queue->wb_table[i] == nullptr) {
            continue;
        }
        PVOID taken = InterlockedExchangePointer(&queue->wb_table[i], nullptr);
        if (taken == nullptr) {
            continue;
        }
        WbEntry* entry = EntryOf(taken);
        const bool match = everything || ((path == 0xFF || entry->path == path) &&
                                           (target == 0xFF || entry->target == target) &&
                                           (lun == 0xFF || entry->lun == lun));
        if (entry->aborted) {
            if (queues_reset) {
                ReleaseAbortedWb(entry);
            } else {
                InterlockedExchangePointer(&queue->wb_table[i], taken);
            }
            continue;
        }
        if (!match) {
            InterlockedExchangePointer(&queue->wb_table[i], taken);
            continue;
        }
        InterlockedDecrement(&queue->outstanding);
        VdRecord* vd = entry->vd;
        if (vd->state == kVdWorking || vd->state == kVdDetaching) {
            InterlockedDecrement(&vd->wb_outstanding);
            InterlockedDecrement(&entry->adapter->outstanding);
        }
        entry->status = SRB_STATUS_ABORTED;
        if (queues_reset) {
            FinishWb(entry);
        } else {
            // The engine still has the command and may still carry it out:
            // its pages, identifier and locked blocks stay with it until its
            // late completion, so that no newer write of those blocks reaches
            // the engine before it.
            MarkDrive(entry);
            InterlockedIncrement(&vd->aborted_wb);
            entry->aborted = 1;
            InterlockedExchangePointer(&queue->wb_table[i], taken);
        }
    }
}

void ReleaseAbortedWbSlots(VirtQueue* queue) {
    if (queue->tables_used == 0) {
        return;
    }
    for (ULONG i = 0; i < kWbTableSize; ++i) {
        PVOID slot = queue->wb_table[i];
        if (slot != nullptr && EntryOf(slot)->aborted) {
            queue->wb_table[i] = nullptr;
            ReleaseAbortedWb(EntryOf(slot));
        }
    }
}

void IssueStalledFlushes(VirtportAdapter* adapter) {
    if (InterlockedExchange(&adapter->flush_stalled, 0) == 0) {
        return;
    }
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
            VdRecord* vd = &adapter->dg[g].vd[v];
            if (vd->state == kVdWorking && vd->pending_flushes != 0 && vd->wb_outstanding == 0) {
                IssueNextFlush(vd);
            }
        }
    }
}

// ---- The write-cache setting -------------------------------------------------

namespace {

constexpr UCHAR kCachingPage = 0x08;
constexpr UCHAR kCachingPageLength = 10;

// What a queued write-cache switch carries to its work item.
struct WriteCacheContext {
    SrbExt* request;
    UCHAR wanted;
};

// Whether every working drive of the group other than `vd` has its write
// cache on (true when there is none).
bool OthersCacheOn(const VdRecord* vd) {
    const DgRecord* dg = vd->dg;
    for (ULONG v = 0; v < kMaxVirtualDrives; ++v) {
        const VdRecord* other = &dg->vd[v];
        if (other != vd && other->state == kVdWorking && other->write_cache == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

UCHAR ModeSelect(SrbExt* ext) {
    // The parameter list is what the CDB names, and never more than the
    // request's buffer holds.
    ULONG list = ext->cdb_length > 4 ? ext->cdb[4] : 0;
    if (list > ext->length) {
        list = ext->length;
    }
    if (list <= 3 || ext->data == nullptr) {
        SrbSetDataTransferLength(ext->srb, 4);
        return SRB_STATUS_SUCCESS;
    }
    if ((ext->cdb[1] & 0x10) == 0) {  // PF: the pages follow the standard format
        return SRB_STATUS_INVALID_REQUEST;
    }
    const auto* params = static_cast<const UCHAR*>(ext->data);
    // Pages start after the 4-byte header and the block descriptors.
    ULONG at = 4 + params[3];
    while (at + 2 <= list) {
        const UCHAR code = params[at] & 0x3F;
        const UCHAR length = params[at + 1];
        if (length == 0 || at + 2 + length > list) {
            break;
        }
        if (code == kCachingPage && length == kCachingPageLength) {
            const UCHAR flags = params[at + 2];
            ext->vd->read_cache = (flags & 0x01) == 0;       // RCD: read cache disabled
            return SetWriteCache(ext, (flags & 0x04) != 0);  // WCE: write cache enabled
        }
        at += 2 + length;
    }
    return SRB_STATUS_SUCCESS;
}

UCHAR SetWriteCache(SrbExt* ext, bool wanted) {
    VdRecord* vd = ext->vd;
    if ((vd->write_cache != 0) == wanted || !OthersCacheOn(vd)) {
        // The members' caches are on exactly while every working drive of
        // the group has its write cache on: only the flag changes.
        vd->write_cache = wanted ? 1 : 0;
        return SRB_STATUS_SUCCESS;
    }
    // The members' caches follow; that waits for the member drives, so it
    // runs in a work item at PASSIVE_LEVEL.
    auto* context =
        static_cast<WriteCacheContext*>(AllocPool(sizeof(WriteCacheContext), kTagDefault));
    if (context == nullptr) {
        return SRB_STATUS_ERROR;
    }
    context->request = ext;
    context->wanted = wanted ? 1 : 0;
    PVOID item = nullptr;
    if (StorPortExtendedFunction(ExtFunctionInitializeWorkItem, ext->adapter, &item) !=
        STOR_STATUS_SUCCESS) {
        FreePool(context, kTagDefault);
        return SRB_STATUS_ERROR;
    }
    if (StorPortExtendedFunction(ExtFunctionQueueWorkItem, ext->adapter,
                                 static_cast<PHW_WORKITEM>(WriteCacheWorkItem), item,
                                 context) != STOR_STATUS_SUCCESS) {
        StorPortExtendedFunction(ExtFunctionFreeWorkItem, ext->adapter, item);
        FreePool(context, kTagDefault);
        return SRB_STATUS_ERROR;
    }
    return 0;
}

void WriteCacheWorkItem(PVOID device_extension, PVOID argument, PVOID item) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    auto* context = static_cast<WriteCacheContext*>(argument);
    SrbExt* ext = context->request;
    VdRecord* vd = ext->vd;
    UCHAR status = SRB_STATUS_SUCCESS;
    if (!adapter->shutting_down && ext->dg->state == kDgWorking) {
        if (SetMemberVwc(ext, context->wanted != 0) == SRB_STATUS_SUCCESS) {
            vd->write_cache = context->wanted;
        } else if (context->wanted != 0) {
            // Members that refused to turn theirs on leave the drive's
            // cache on all the same.
            vd->write_cache = 1;
        } else {
            // The members' caches must not stay half off: turn them on
            // again and leave the drive's setting as it was.
            SetMemberVwc(ext, true);
            status = SRB_STATUS_ERROR;
        }
    }
    FreePool(context, kTagDefault);
    StorPortExtendedFunction(ExtFunctionFreeWorkItem, adapter, item);
    CompleteRequest(ext, status);
}

}  // namespace virtport
