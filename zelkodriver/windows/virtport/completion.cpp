// The completion side of the virtual queues: walking a completion ring,
// mapping NVMe status to SRB status, handing finished requests back to the
// port with their SCSI status and sense data, and the drives' flush queues.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

USHORT Load16(const UCHAR* p) {
    return static_cast<USHORT>(
        __atomic_load_n(reinterpret_cast<const volatile USHORT*>(p), __ATOMIC_ACQUIRE));
}

ULONG Load32(const UCHAR* p) {
    return __atomic_load_n(reinterpret_cast<const volatile ULONG*>(p), __ATOMIC_ACQUIRE);
}

SrbExt* TakeSlot(SrbExt* volatile* slot) {
    return static_cast<SrbExt*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), nullptr));
}

// Sets the request's SCSI status and sense data for its SRB status.
void SetScsiStatus(PVOID srb, UCHAR* status) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        return;
    }
    auto* scsi = static_cast<SRBEX_DATA_SCSI_CDB16*>(SrbGetExData(block, SrbExDataTypeScsiCdb16));
    if (scsi == nullptr) {
        return;
    }
    switch (*status) {
        case SRB_STATUS_SUCCESS:
            scsi->ScsiStatus = 0;  // GOOD
            break;
        case SRB_STATUS_ERROR:
            if (scsi->SenseInfoBuffer != nullptr && scsi->SenseInfoBufferLength != 0) {
                auto* sense = static_cast<UCHAR*>(scsi->SenseInfoBuffer);
                const ULONG length = scsi->SenseInfoBufferLength;
                RtlZeroMemory(sense, length);
                // Fixed format, ILLEGAL REQUEST, as far as the buffer reaches.
                const UCHAR fixed[14] = {0x70, 0, 5, 0, 0, 0, 0,
                                         static_cast<UCHAR>(length > 7 ? length - 7 : 0),
                                         0, 0, 0, 0, 0x20, 0};
                RtlCopyMemory(sense, fixed, length < sizeof(fixed) ? length : sizeof(fixed));
                scsi->ScsiStatus = 2;  // CHECK CONDITION
                *status |= SRB_STATUS_AUTOSENSE_VALID;
            } else {
                scsi->ScsiStatus = 4;
            }
            break;
        case SRB_STATUS_BUSY:
            scsi->ScsiStatus = 8;  // BUSY
            break;
        default:
            break;
    }
}

// Copies a bounced read's pages into the caller's buffer.
void CopyBack(SrbExt* ext) {
    ULONG left = ext->length;
    for (ULONG p = 0; p < ext->page_count && left > 0; ++p) {
        const ULONG chunk = left < kPageSize ? left : kPageSize;
        RtlCopyMemory(static_cast<UCHAR*>(ext->data) + ULONG64(p) * kPageSize, ext->pages[p],
                      chunk);
        left -= chunk;
    }
}

}  // namespace

UCHAR NvmeToSrbStatus(USHORT w) {
    const ULONG sc = (w >> 1) & 0xFF;
    const ULONG sct = (w >> 9) & 0x7;
    if (sc == 0 && sct == 0) {
        return SRB_STATUS_SUCCESS;
    }
    if ((w & zk_vq::kCqeDoNotRetry) != 0) {
        LogError("Got nvme status error code = 0x%04X \n", w);
        return sct <= 2 ? SRB_STATUS_ERROR : SRB_STATUS_INVALID_REQUEST;
    }
    LogError("Got nvme status error code = 0x%04X, Retry! \n", w);
    return SRB_STATUS_BUSY;
}

void CompleteRequest(SrbExt* ext, UCHAR status) {
    ext->status = status;
    if (ext->on_complete != nullptr) {
        ext->on_complete(ext);
    }
    // The pages go back first: once the port hears of the completion the
    // request and its extension belong to it again.
    ReleaseDataPages(ext);
    PVOID srb = ext->srb;
    if (srb != nullptr) {
        UCHAR srb_status = status;
        SetScsiStatus(srb, &srb_status);
        srb_status |= SrbGetSrbStatus(srb) & SRB_STATUS_AUTOSENSE_VALID;
        SrbSetSrbStatus(srb, srb_status);
        StorPortNotification(RequestComplete, ext->adapter, srb);
    }
}

bool CompleteCqe(SrbExt* ext, USHORT w) {
    if (ext->is_flush) {
        CompleteFlush(ext, w);
        return false;
    }
    VirtportAdapter* adapter = ext->adapter;
    VdRecord* vd = ext->vd;
    if (ext->abort_status != 0) {
        // Aborted while the engine still had its command: it ends now, with
        // the abort's status.
        InterlockedDecrement(&vd->outstanding);
        InterlockedDecrement(&adapter->outstanding);
        CompleteRequest(ext, ext->abort_status);
        return true;
    }
    const bool success = ((w >> 1) & 0xFF) == 0 && ((w >> 9) & 0x7) == 0;
    if (success && !ext->is_write && ext->bounced) {
        CopyBack(ext);
    }
    // A retryable failure goes to the retry list while the request has been
    // put into a queue fewer than kMaxSubmissions times.
    if (!success && (w & zk_vq::kCqeDoNotRetry) == 0 && ext->submissions < kMaxSubmissions) {
        ext->counted = 1;  // its first submission counted it already
        if (QueueRequestForRetry(ext)) {
            return true;
        }
    }
    InterlockedDecrement(&vd->outstanding);
    InterlockedDecrement(&adapter->outstanding);
    CompleteRequest(ext, NvmeToSrbStatus(w));
    return true;
}

ULONG PollCompletionQueue(VirtQueue* queue, ULONG limit) {
    ULONG count = 0;
    while (count < limit) {
        const UCHAR* entry = queue->cq + ULONG64(queue->cq_head) * kCqEntrySize;
        const USHORT w = Load16(entry + offsetof(zk_vq::CompletionEntry, status));
        if ((w & zk_vq::kCqePhase) != queue->phase) {
            break;
        }
        const USHORT head = Load16(entry + offsetof(zk_vq::CompletionEntry, sq_head));
        const USHORT cid = Load16(entry + offsetof(zk_vq::CompletionEntry, cid));
        queue->cq_head = static_cast<USHORT>((queue->cq_head + 1) & (queue->depth - 1));
        if (queue->cq_head == 0) {
            queue->phase ^= 1;
        }
        ++count;
        // A member of the group went out of service since the engine's
        // launch and misses the writes made since: reads stop going to the
        // members directly before this entry's request is answered (and
        // before a write-back releases its range), until the group is resumed
        // with its new state.
        if ((Load32(entry + offsetof(zk_vq::CompletionEntry, result)) & kCqeMemberOut) != 0 &&
            queue->dg != nullptr) {
            InterlockedOr(&queue->dg->mode_flags, kModeDirectReadsSuspended);
        }
        // Completion entries come from outside: an identifier past its table
        // finds nothing, and a head outside the ring is not taken.
        if ((cid & zk_vq::kCidUnused) != 0) {
            LogError("CompleteCqe() can't find SrbExt : queue[%d] CID=%X\n", queue->qid, cid);
            continue;
        }
        if (zk_vq::is_write_back_cid(cid)) {
            const ULONG index = zk_vq::write_back_index(cid);
            PVOID wb = index < kWbTableSize
                           ? InterlockedExchangePointer(&queue->wb_table[index], nullptr)
                           : nullptr;
            if (wb == nullptr) {
                LogError("CompleteCqe_WB() can't find WB Entry : queue[%d] cid=%X\n", queue->qid,
                         cid);
                continue;
            }
            if (head < queue->depth) {
                queue->sq_head = head;
            }
            auto* entry = static_cast<WbEntry*>(wb);
            if (entry->aborted) {
                ReleaseAbortedWb(entry);  // the late answer of an aborted write-back
            } else if (CompleteCqe_WB(entry, w)) {
                InterlockedDecrement(&queue->outstanding);
            }
            continue;
        }
        SrbExt* ext = TakeSlot(&queue->cid_table[cid]);
        if (ext == nullptr) {
            LogError("CompleteCqe() can't find SrbExt : queue[%d] CID=%X\n", queue->qid, cid);
            continue;
        }
        if (head < queue->depth) {
            queue->sq_head = head;
        }
        if (IsReservedSlot(ext)) {
            // The late answer of an aborted command: its pages and its
            // identifier are free again.
            LogError("CompleteCqe() skips aborted command : queue[%d] CID=%X\n", queue->qid, cid);
            ReleaseReservedSlot(ext);
            continue;
        }
        if (CompleteCqe(ext, w)) {
            InterlockedDecrement(&queue->outstanding);
        }
    }
    if (count != 0) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(queue->cq_doorbell), queue->cq_head);
    }
    return count;
}

// ---- Flushes -------------------------------------------------------------

UCHAR QueueFlush(SrbExt* ext) {
    VdRecord* vd = ext->vd;
    VirtportAdapter* adapter = ext->adapter;
    ext->is_flush = 1;
    KIRQL irql;
    KeAcquireSpinLock(&vd->lock, &irql);
    InsertTailList(&vd->flush_waiters, &ext->flush_link);
    InterlockedIncrement(&vd->pending_flushes);
    InterlockedIncrement(&adapter->pending_flushes);
    KeReleaseSpinLock(&vd->lock, irql);
    if (vd->wb_outstanding == 0) {
        IssueNextFlush(vd);
        if (adapter->flush_stalled != 0 && ext->cpu_ctx != nullptr) {
            KeSetEvent(&ext->cpu_ctx->retry_event, IO_NO_INCREMENT, FALSE);
        }
    }
    return 0;
}

void IssueNextFlush(VdRecord* vd) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&vd->lock, &irql);
        if (IsListEmpty(&vd->flush_waiters)) {
            KeReleaseSpinLock(&vd->lock, irql);
            return;
        }
        LIST_ENTRY* first = RemoveHeadList(&vd->flush_waiters);
        KeReleaseSpinLock(&vd->lock, irql);
        SrbExt* ext = CONTAINING_RECORD(first, SrbExt, flush_link);
        FillIoEntry(ext->sqe, kNvmeFlush, RequestCid(ext), 0, 0, 0, 0);
        if (SubmitSqe(ext, &ext->dg->queues[ext->queue_index], true) == 0) {
            return;
        }
        // No room: the waiter goes back to the head of the list and a retry
        // thread issues it on its next pass (one interval later, not at once:
        // the ring frees up only as the engine answers), so it is not lost.
        KeAcquireSpinLock(&vd->lock, &irql);
        InsertHeadList(&vd->flush_waiters, &ext->flush_link);
        KeReleaseSpinLock(&vd->lock, irql);
        InterlockedExchange(&ext->adapter->flush_stalled, 1);
        return;
    }
}

void CompleteFlush(SrbExt* ext, USHORT w) {
    VdRecord* vd = ext->vd;
    InterlockedDecrement(&vd->pending_flushes);
    InterlockedDecrement(&ext->adapter->pending_flushes);
    CompleteRequest(ext, vd->error ? SRB_STATUS_ERROR : NvmeToSrbStatus(w));
    // The next waiter goes out now when no background write holds it back:
    // every waiter is issued.
    if (vd->wb_outstanding == 0 && vd->pending_flushes != 0) {
        IssueNextFlush(vd);
    }
}

void CompleteFlushWaiters(VdRecord* vd, UCHAR status) {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&vd->lock, &irql);
    while (!IsListEmpty(&vd->flush_waiters)) {
        InsertTailList(&taken, RemoveHeadList(&vd->flush_waiters));
    }
    KeReleaseSpinLock(&vd->lock, irql);
    while (!IsListEmpty(&taken)) {
        SrbExt* ext = CONTAINING_RECORD(RemoveHeadList(&taken), SrbExt, flush_link);
        InterlockedDecrement(&vd->pending_flushes);
        InterlockedDecrement(&ext->adapter->pending_flushes);
        CompleteRequest(ext, vd->error ? SRB_STATUS_ERROR : status);
    }
}

}  // namespace virtport
