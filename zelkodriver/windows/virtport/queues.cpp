// The drive groups' virtual queues and the engine path: queue set-up, the
// data pages of a request (its own buffer or DMA pages, with a PRP list page
// from three pages on), and submission into the group's queue of the
// submitting processor.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// Pool pages taken so far are recorded in `pages`/`held`, so that the caller
// gives them back whatever the outcome.
struct PoolPages {
    ULONG pool;
    PVOID* pages;
    ULONG* held;
};

// Step 2 of the page build: the data goes through pages of the pool (copied
// into them when `data` is given).
bool BounceIntoPool(const PoolPages& set, const void* data, ULONG length, ULONG pages,
                    ZELKO_PHYS_ADDR_LIST** list) {
    PVOID* data_pages = set.pages + *set.held;
    const LONG taken = zelko_alloc_pages(set.pool, pages, data_pages);
    if (taken < 0 || data_pages[0] == nullptr) {
        return false;
    }
    *set.held += pages;
    if (data != nullptr) {
        ULONG left = length;
        for (ULONG p = 0; p < pages; ++p) {
            const ULONG chunk = left < kPageSize ? left : kPageSize;
            RtlCopyMemory(data_pages[p], static_cast<const UCHAR*>(data) + ULONG64(p) * kPageSize,
                          chunk);
            left -= chunk;
        }
    }
    if (BuildPhyAddrListFromDmaPool(list, pages, set.pool, data_pages) < 0) {
        LogError("failed to build physical address list of srbDataBuf from DMA\n");
        *list = nullptr;
        return false;
    }
    return true;
}

// Step 3: PRP entries from the address list.
bool FillPrps(const PoolPages& set, ZELKO_PHYS_ADDR_LIST* list, ULONG pages, ULONG64* prp1,
              ULONG64* prp2) {
    *prp1 = list->address[0];
    if (pages <= 2) {
        *prp2 = pages == 2 ? list->address[1] : 0;
        return true;
    }
    PVOID* list_page = set.pages + *set.held;
    if (zelko_alloc_pages(set.pool, 1, list_page) < 0 || *list_page == nullptr) {
        return false;
    }
    ++*set.held;
    ZELKO_PHYS_ADDR_LIST* list_address = nullptr;
    // The engine resolves the list page by its physical address; its low 12
    // bits (a page is 4 KiB aligned) name the pool, plus one.
    if (BuildPhyAddrListFromDmaPool(&list_address, 1, set.pool, list_page) < 0) {
        LogError("failed to build physical address list of srbDataBuf from DMA\n");
        return false;
    }
    RtlZeroMemory(*list_page, kPageSize);
    auto* entries = static_cast<UCHAR*>(*list_page);
    for (ULONG p = 1; p < pages; ++p) {
        Put64(entries + (p - 1) * sizeof(ULONG64), list->address[p]);
    }
    *prp2 = list_address->address[0] | (set.pool + 1);
    FreePhyAddrList(list_address);
    return true;
}

PoolPages PagesOf(SrbExt* ext) {
    return PoolPages{ext->pool, ext->pages, &ext->pages_held};
}

}  // namespace

namespace {

// Heads, tails, phase, counter, both rings and both doorbells.
void ResetRings(VirtQueue* queue) {
    queue->phase = 1;
    queue->sq_head = 0;
    queue->sq_tail = 0;
    queue->cq_head = 0;
    InterlockedExchange(&queue->outstanding, 0);
    if (queue->sq != nullptr) {
        RtlZeroMemory(queue->sq, ULONG64(kQueueDepth) * kSqEntrySize);
    }
    if (queue->cq != nullptr) {
        RtlZeroMemory(queue->cq, ULONG64(kQueueDepth) * kCqEntrySize);
    }
    KeMemoryBarrier();
    if (queue->sq_doorbell != nullptr) {
        WriteDoorbell(queue->sq_doorbell, 0);
        WriteDoorbell(queue->cq_doorbell, 0);
    }
    InterlockedExchange64(&queue->last_activity, KeQueryPerformanceCounter(nullptr).QuadPart);
}

}  // namespace

void ResetQueue(VirtQueue* queue) {
    // A reset runs while nothing submits to the queue (set-up, group
    // creation, or a group reset after its requests were completed), so the
    // tables are cleared in one sweep rather than slot by slot.
    if (queue->tables_used != 0) {
        ReleaseReservedSlots(queue);
        ReleaseAbortedWbSlots(queue);
        RtlZeroMemory(const_cast<SrbExt**>(queue->cid_table), sizeof(queue->cid_table));
        RtlZeroMemory(const_cast<PVOID*>(queue->wb_table), sizeof(queue->wb_table));
        queue->tables_used = 0;
    }
    ResetRings(queue);
}

NTSTATUS SetupQueues(VirtportAdapter* adapter, DgRecord* dg) {
    const ULONG g = dg->id;
    dg->doorbells = static_cast<volatile ULONG*>(zelko_vir_get_dbs_vaddr(g));
    if (dg->doorbells == nullptr) {
        return ntstatus(0xC00000E5);
    }
    dg->queue_count = adapter->queue_count;
    dg->queues =
        static_cast<VirtQueue*>(AllocPool(sizeof(VirtQueue) * dg->queue_count, kTagQueues));
    if (dg->queues == nullptr) {
        return ntstatus(0xC00001AD);
    }
    for (ULONG i = 0; i < dg->queue_count; ++i) {
        VirtQueue* queue = &dg->queues[i];
        queue->dg = dg;
        queue->index = i;
        queue->depth = kQueueDepth;
        queue->qid = static_cast<USHORT>(i + 1);
        queue->sq = static_cast<UCHAR*>(zelko_vir_get_sq_vaddr(g, queue->qid));
        queue->sq_phys = zelko_vir_get_sq_paddr(g, queue->qid);
        queue->cq = static_cast<UCHAR*>(zelko_vir_get_cq_vaddr(g, queue->qid));
        queue->cq_phys = zelko_vir_get_cq_paddr(g, queue->qid);
        if (queue->sq == nullptr || queue->sq_phys == 0 || queue->cq == nullptr ||
            queue->cq_phys == 0) {
            return ntstatus(0xC00000E5);
        }
        queue->sq_doorbell = dg->doorbells + ULONG64(queue->qid) * 2;
        queue->cq_doorbell = queue->sq_doorbell + 1;
        queue->irq_group = static_cast<USHORT>(i / 12);
        queue->irq_bit = static_cast<USHORT>(1u << (i % 12));
        queue->irq_mask = static_cast<USHORT>(queue->irq_group << 12 | queue->irq_bit);
        ResetQueue(queue);
        InitializeListHead(&queue->link);
        KeInitializeSpinLock(&queue->lock);
    }
    return STATUS_SUCCESS;
}

void ReleaseDataPages(SrbExt* ext) {
    if (ext->pages_held != 0) {
        zelko_free_pages(ext->pool, ext->pages_held, ext->pages);
        RtlZeroMemory(ext->pages, sizeof(ext->pages));
        ext->pages_held = 0;
    }
}

ULONG BouncePoolPages(ULONG pages) {
    return pages + (pages >= 3 ? 1 : 0);
}

ULONG QueryPoolPages() {
    UCHAR pool[ZELKO_DMA_POOL_SIZE];
    RtlZeroMemory(pool, sizeof(pool));
    if (zelko_get_dma_pool(pool) != STATUS_SUCCESS) {
        return 0;
    }
    // The record's u32 at byte 4: data pages of a kernel-pool node.
    ULONG pages = 0;
    RtlCopyMemory(&pages, pool + 4, sizeof(pages));
    return pages;
}

bool PoolCanEverHold(const SrbExt* ext) {
    const ULONG capacity = static_cast<ULONG>(ext->adapter->pool_pages);
    return capacity == 0 || BouncePoolPages((ext->length + kPageSize - 1) / kPageSize) <= capacity;
}

bool BuildPoolPrps(ULONG pool, PVOID* pages, ULONG* pages_held, const void* data, ULONG length,
                   ULONG64* prp1, ULONG64* prp2) {
    const ULONG count = (length + kPageSize - 1) / kPageSize;
    if (count == 0 || count > kMaxDataPages) {
        return false;
    }
    const PoolPages set{pool, pages, pages_held};
    ZELKO_PHYS_ADDR_LIST* list = nullptr;
    if (!BounceIntoPool(set, data, length, count, &list)) {
        return false;
    }
    const bool filled = FillPrps(set, list, count, prp1, prp2);
    FreePhyAddrList(list);
    return filled;
}

bool BuildDataPages(SrbExt* ext, ULONG64* prp1, ULONG64* prp2) {
    const ULONG pages = (ext->length + kPageSize - 1) / kPageSize;
    if (pages == 0 || pages > kMaxDataPages) {
        return false;
    }
    const VdRecord* vd = ext->vd;
    const bool aligned = (reinterpret_cast<ULONG_PTR>(ext->data) & (kPageSize - 1)) == 0;
    const bool direct = aligned && ((vd->bounce_writes & 0xFF) == 0 ||
                                    (!ext->is_write && vd->direct_reads != 0));
    if (!direct) {
        return BuildRetryPages(ext, prp1, prp2);
    }
    ext->bounced = 0;
    ZELKO_PHYS_ADDR_LIST* list = nullptr;
    if (BuildPhyAddrListByVa(&list, ext->data, pages) < 0) {
        LogError("failed to build physical address list of srbDataBuf by VA\n");
        ReleaseDataPages(ext);
        return false;
    }
    const bool filled = FillPrps(PagesOf(ext), list, pages, prp1, prp2);
    FreePhyAddrList(list);
    if (!filled) {
        ReleaseDataPages(ext);
        return false;
    }
    ext->page_count = pages;
    return true;
}

bool BuildRetryPages(SrbExt* ext, ULONG64* prp1, ULONG64* prp2) {
    ext->bounced = 1;
    if (!BuildPoolPrps(ext->pool, ext->pages, &ext->pages_held, ext->is_write ? ext->data : nullptr,
                       ext->length, prp1, prp2)) {
        ReleaseDataPages(ext);
        return false;
    }
    ext->page_count = (ext->length + kPageSize - 1) / kPageSize;
    return true;
}

USHORT RequestCid(const SrbExt* ext) {
    return zk_vq::request_cid(ext->lun, ext->tag);
}

void FillIoEntry(UCHAR* sqe, UCHAR opcode, USHORT cid, ULONG64 lba, ULONG blocks, ULONG64 prp1,
                 ULONG64 prp2) {
    zk_vq::SubmissionEntry entry{};
    entry.opcode = opcode;
    entry.cid = cid;
    entry.nsid = zk_vq::kNamespaceId;
    entry.prp1 = prp1;
    entry.prp2 = prp2;
    entry.slba = lba;
    entry.nlb = static_cast<USHORT>(blocks != 0 ? blocks - 1 : 0);
    RtlCopyMemory(sqe, &entry, sizeof(entry));
}

LONG NextSqTail(const VirtQueue* queue, LONG limit, bool resubmit) {
    if (!resubmit && queue->outstanding >= limit) {
        return kSqNoRoom;
    }
    const USHORT new_tail = static_cast<USHORT>((queue->sq_tail + 1) & (queue->depth - 1));
    return new_tail == queue->sq_head ? kSqNoRoom : new_tail;
}

UCHAR SubmitEntry(VirtportAdapter* adapter, VirtQueue* queue, const QueuedEntry& entry,
                  bool resubmit) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &lock);
    const LONG next = NextSqTail(queue, entry.limit, resubmit);
    if (next == kSqNoRoom) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return SRB_STATUS_BUSY;
    }
    const USHORT new_tail = static_cast<USHORT>(next);
    queue->tables_used = 1;
    if (zk_vq::is_write_back_cid(entry.cid)) {
        // A write-back entry owns its identifier for good: its slot holds
        // nothing else.
        InterlockedExchangePointer(&queue->wb_table[zk_vq::write_back_index(entry.cid)],
                                   entry.owner);
    } else if (InterlockedCompareExchangePointer(
                   reinterpret_cast<PVOID volatile*>(&queue->cid_table[entry.cid]), entry.owner,
                   nullptr) != nullptr) {
        // An occupied slot means the engine may still own that command and
        // its pages: the occupant stays, the newcomer is refused.
        KeReleaseInStackQueuedSpinLock(&lock);
        LogError("queue[%d] CID=%X still in use\n", queue->qid, entry.cid);
        return SRB_STATUS_BUSY;
    }
    RtlCopyMemory(queue->sq + ULONG64(queue->sq_tail) * kSqEntrySize, entry.sqe, kSqEntrySize);
    queue->sq_tail = new_tail;
    if (!resubmit) {
        InterlockedIncrement(&queue->outstanding);
        if (entry.drive_count != nullptr) {
            InterlockedIncrement(entry.drive_count);
            InterlockedIncrement(&adapter->outstanding);
            CountTestEvent(adapter, &adapter->submitted_count);
        }
    }
    KeMemoryBarrier();
    WriteDoorbell(queue->sq_doorbell, new_tail);
    InterlockedExchange64(&queue->last_activity, KeQueryPerformanceCounter(nullptr).QuadPart);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (adapter->monitor != nullptr && adapter->monitor->status_word != nullptr &&
        *adapter->monitor->status_word == 0) {
        WakeMonitor(adapter);
    }
    return 0;
}

UCHAR SubmitSqe(SrbExt* ext, VirtQueue* queue, bool resubmit) {
    QueuedEntry entry;
    entry.sqe = ext->sqe;
    RtlCopyMemory(&entry.cid, ext->sqe + 2, sizeof(entry.cid));
    entry.owner = ext;
    entry.limit = kQueueLimit;
    entry.drive_count = ext->counted ? nullptr : &ext->vd->outstanding;
    return SubmitEntry(ext->adapter, queue, entry, resubmit);
}

UCHAR SubmitToEngine(SrbExt* ext) {
    // Blocks under write-back: the request waits on the retry list until the
    // background write is done.
    if (ext->vd->write_cache && RangeOverlaps(ext->vd->range_map, ext->lba, ext->blocks)) {
        ext->range_wait = 1;
        return QueueRequestForRetry(ext) ? 0 : SRB_STATUS_BUSY;
    }
    ULONG64 prp1 = 0;
    ULONG64 prp2 = 0;
    if (!BuildDataPages(ext, &prp1, &prp2)) {
        // Tried again with DMA pages from the retry list; a drive that no
        // longer works answers busy.
        return QueueRequestForRetry(ext) ? 0 : SRB_STATUS_BUSY;
    }
    FillIoEntry(ext->sqe, ext->is_write ? kNvmeWrite : kNvmeRead, RequestCid(ext), ext->lba,
                ext->blocks, prp1, prp2);
    VirtQueue* queue = &ext->dg->queues[ext->queue_index];
    // Counted before the entry is visible: its completion may run on another
    // processor before SubmitSqe returns.
    ++ext->submissions;
    const UCHAR status = SubmitSqe(ext, queue, false);
    if (status != 0) {
        --ext->submissions;
        ReleaseDataPages(ext);
        return status;
    }
    return 0;
}

}  // namespace virtport
