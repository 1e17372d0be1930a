// Queue pairs and completions: queue objects and their memory, submission,
// the completion drain, the sweep of outstanding commands, the interrupt
// routine, the notification queue, the per-queue watchdog timer, request
// completion and PRP building.
#include <atomic>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

// An entry takes 64 bytes in the submission ring and 16 in the completion ring. The two byte sizes
// describe rings placed in given memory and come to 512 entries each, 32768 / 64 and 8192 / 16,
// whatever depth the descriptor asks for.
constexpr ULONG kSqEntry = 64;
constexpr ULONG kCqEntry = 16;
constexpr ULONG kDriverSqBytes = 32768;
constexpr ULONG kDriverCqBytes = 8192;

// The mask works because the page size is a power of two. With 4096-byte pages, 100 entries of 64
// bytes are 6400 bytes and become 8192; 0 stays 0.
ULONG RoundPage(ULONG bytes) {
    return (bytes + kPageSize - 1) & ~(kPageSize - 1);
}

// Empty because nothing here issues lock_dpc: StorPort's DpcLock needs an initialised DPC object
// to lock on, and SubmitCommand uses this one for that alone.
void LockDpcRoutine(PSTOR_DPC, PVOID, PVOID, PVOID) {}

// Both callers zero-initialise it, so sq and cq left null make CreateQueue allocate the rings
// itself. Given memory stays with its owner: it is not recorded in queue->memory, and ReleaseQueue
// leaves it alone.
struct QueueDescriptor {
    USHORT qid;
    USHORT depth;
    ULONG type;
    volatile ULONG* tail_doorbell;
    volatile ULONG* head_doorbell;
    PVOID sq;  // given memory (both or none)
    PVOID cq;
};

// Returns a queue that is open for use, or null after giving back whatever it had taken. Only
// admin and internal queues get a slot table and a watchdog timer. The others keep a null table,
// so SubmitCommand must not be used on them.
CmdQueue* CreateQueue(ZelkoNvmeHbaExt* adapter, const QueueDescriptor& descriptor) {
    if (adapter == nullptr || adapter->self == nullptr || descriptor.depth == 0 ||
        descriptor.tail_doorbell == nullptr || descriptor.head_doorbell == nullptr ||
        descriptor.type > kQueueEngine) {
        return nullptr;
    }
    // ExAllocatePool2 returns zeroed memory, so the indexes, counters, drain guard, timer, table
    // and memory start at 0 or null without being set below. ReleaseQueue relies on that when it
    // gets a half-built queue.
    auto* queue = static_cast<CmdQueue*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CmdQueue), kTagQueue));
    if (queue == nullptr) {
        return nullptr;
    }
    queue->adapter = adapter;
    queue->handle = adapter->self;
    queue->qid = descriptor.qid;
    queue->depth = descriptor.depth;
    queue->node = MM_ANY_NODE_OK;
    queue->type = descriptor.type;
    queue->tail_doorbell = descriptor.tail_doorbell;
    queue->head_doorbell = descriptor.head_doorbell;
    // The controller tags the entries of its first pass through the ring with 1, so zeroed entries
    // read as not yet written. The expected tag flips each time cq_head wraps.
    queue->phase = 1;
    StorPortInitializeDpc(adapter, &queue->dpc, CmdQueueDpc);
    StorPortInitializeDpc(adapter, &queue->lock_dpc, LockDpcRoutine);
    if (descriptor.sq != nullptr && descriptor.cq != nullptr) {
        queue->sq = static_cast<NvmeCommand*>(descriptor.sq);
        queue->sq_size = kDriverSqBytes;
        queue->cq = static_cast<NvmeCompletion*>(descriptor.cq);
        queue->cq_size = kDriverCqBytes;
    } else {
        // Both rings share one allocation, with the completion ring starting on a page boundary
        // behind the submission ring. Depth 100 with 4096-byte pages gives 8192 + 4096 bytes, and
        // cq begins at memory + 8192.
        const ULONG sq_bytes = RoundPage(descriptor.depth * kSqEntry);
        const ULONG cq_bytes = RoundPage(descriptor.depth * kCqEntry);
        queue->cache_type = descriptor.type == kQueueEngine ? MmNonCached : MmCached;
        PHYSICAL_ADDRESS lowest{}, highest{}, boundary{};
        lowest.QuadPart = 0x100000000LL;
        highest.QuadPart = -1;
        PVOID memory = nullptr;
        if (StorPortAllocateContiguousMemorySpecifyCacheNode(
                adapter, sq_bytes + cq_bytes, lowest, highest, boundary, queue->cache_type,
                MM_ANY_NODE_OK, &memory) != STOR_STATUS_SUCCESS ||
            memory == nullptr) {
            ExFreePoolWithTag(queue, kTagQueue);
            return nullptr;
        }
        // A leftover phase tag of 1 would be taken for a completion by the first drain, so the
        // rings are cleared before the controller learns their address.
        RtlZeroMemory(memory, sq_bytes + cq_bytes);
        queue->memory = memory;
        queue->memory_size = sq_bytes + cq_bytes;
        queue->sq = static_cast<NvmeCommand*>(memory);
        queue->sq_size = sq_bytes;
        queue->cq = reinterpret_cast<NvmeCompletion*>(static_cast<PUCHAR>(memory) + sq_bytes);
        queue->cq_size = cq_bytes;
    }
    queue->sq_physical = static_cast<ULONG64>(MmGetPhysicalAddress(queue->sq).QuadPart);
    queue->cq_physical = static_cast<ULONG64>(MmGetPhysicalAddress(queue->cq).QuadPart);
    const bool timed = descriptor.type == kQueueAdmin || descriptor.type == kQueueInternal;
    if (timed) {
        queue->table = static_cast<CmdSlot*>(ExAllocatePool2(
            POOL_FLAG_NON_PAGED, sizeof(CmdSlot) * descriptor.depth, kTagQueue));
        // At this point the timer is null and active is 0, so ReleaseQueue frees just the rings
        // allocated above, if any, and the queue object.
        if (queue->table == nullptr) {
            ReleaseQueue(queue);
            return nullptr;
        }
    }
    InterlockedExchange(&queue->active, 1);
    if (timed) {
        // Failing to get a timer is not fatal: the queue is returned and works, but it has no tick
        // of its own to look for overdue commands.
        if (StorPortInitializeTimer(adapter, &queue->timer) != STOR_STATUS_SUCCESS ||
            queue->timer == nullptr) {
            queue->timer = nullptr;
            ZelkoNvmeLogError(descriptor.type == kQueueAdmin
                                  ? "Create Admin I/O Queue Timer failed\n"
                                  : "Create Internal I/O Queue Timer failed\n");
        } else {
            // The flag is raised before the request because the callback asks for its next tick
            // only while the flag is set. In the other order, an early first tick could also be
            // the last.
            InterlockedExchange(&queue->timer_armed, 1);
            StorPortRequestTimer(adapter, queue->timer, CmdQueueTimer, queue, kQueueTimerUs,
                                 kQueueTimerToleranceUs);
        }
    }
    return queue;
}

}  // namespace

// Takes its depth and doorbell stride from the adapter, so ReadCapabilities has to run first.
// Missing doorbells make CreateQueue refuse, which is reported as insufficient resources. An
// existing queue is kept, and the call fails.
NTSTATUS CreateAdminQueue(ZelkoNvmeHbaExt* adapter) {
    if (adapter->admin_queue != nullptr) {
        return kStatusAlreadyExists;
    }
    QueueDescriptor descriptor{};
    descriptor.qid = 0;
    descriptor.depth = adapter->admin_depth;
    descriptor.type = kQueueAdmin;
    descriptor.tail_doorbell = reinterpret_cast<volatile ULONG*>(adapter->doorbells);
    descriptor.head_doorbell =
        adapter->doorbells == nullptr
            ? nullptr
            : reinterpret_cast<volatile ULONG*>(adapter->doorbells + adapter->doorbell_stride);
    adapter->admin_queue = CreateQueue(adapter, descriptor);
    return adapter->admin_queue != nullptr ? STATUS_SUCCESS : kStatusInsufficientResources;
}

// Replaces the whole I/O set: the old queues are released first, even if the new count then proves
// to be 0, so pointers to them must not be kept across this call. If one queue fails, those
// already built are released too.
NTSTATUS CreateIoQueueSet(ZelkoNvmeHbaExt* adapter, LONG qp_id) {
    ReleaseIoQueues(adapter);
    const ULONG count = adapter->io_queue_count;
    if (count == 0) {
        return kStatusInvalidParameter;
    }
    for (ULONG qid = 1; qid <= count; ++qid) {
        QueueDescriptor descriptor{};
        descriptor.qid = static_cast<USHORT>(qid);
        descriptor.depth = adapter->io_depth;
        // The last queue is tested first, so a single queue is the internal one and there is no
        // notification queue. With 4 queues, qid 1 is notification, 2 and 3 are engine and 4 is
        // internal.
        descriptor.type = qid == count ? kQueueInternal
                          : qid == 1   ? kQueueNotification
                                       : kQueueEngine;
        if (adapter->doorbells != nullptr) {
            // Each queue owns two neighbouring doorbells, tail then head, and the admin queue has
            // the first pair. For qid 2 the tail is 4 strides from the base and the head 5.
            descriptor.tail_doorbell = reinterpret_cast<volatile ULONG*>(
                adapter->doorbells + 2 * qid * adapter->doorbell_stride);
            descriptor.head_doorbell = reinterpret_cast<volatile ULONG*>(
                adapter->doorbells + (2 * qid + 1) * adapter->doorbell_stride);
        }
        if (descriptor.type != kQueueInternal) {
            // The engine's queues (and the notification queue) live in the
            // export driver's memory, where the service's records name them.
            descriptor.sq = zelko_pci_get_sq_vaddr(qp_id, static_cast<USHORT>(qid),
                                                   qid == 1 ? 1 : 3, adapter->doorbells);
            descriptor.cq =
                descriptor.sq != nullptr ? zelko_pci_get_cq_vaddr(qp_id, static_cast<USHORT>(qid))
                                         : nullptr;
            // CreateQueue uses given memory only as a pair, so a missing completion ring drops the
            // submission ring as well, and the queue falls back to its own allocation.
            if (descriptor.cq == nullptr) {
                descriptor.sq = nullptr;
            }
        }
        CmdQueue* queue = CreateQueue(adapter, descriptor);
        if (queue == nullptr) {
            ReleaseIoQueues(adapter);
            return kStatusInsufficientResources;
        }
        adapter->io_queues[qid - 1] = queue;
        adapter->io_queue_objects = qid;
    }
    adapter->notification_queue = count > 1 ? adapter->io_queues[0] : nullptr;
    adapter->internal_queue = adapter->io_queues[count - 1];
    adapter->engine_queues = EngineQueueCount(adapter->io_queue_objects);
    return STATUS_SUCCESS;
}

// Accepts null and half-built queues. It must not run from a completion callback that the watchdog
// timer invoked: timer_running is still 1 there, and the wait below would never end. Outstanding
// requests are not completed here, so they have to be swept beforehand.
void ReleaseQueue(CmdQueue* queue) {
    if (queue == nullptr) {
        return;
    }
    ZelkoNvmeHbaExt* adapter = queue->adapter;
    // Lowered before the cancel, so that a tick which reads the flag afterwards does not request
    // the timer again.
    InterlockedExchange(&queue->timer_armed, 0);
    if (queue->timer != nullptr) {
        StorPortRequestTimer(adapter, queue->timer, CmdQueueTimer, queue, 0, 0);
        // A tick in progress still uses the queue, its table and its timer, so none of them may be
        // freed until it has cleared timer_running.
        while (queue->timer_running != 0) {
            StorPortStallExecution(adapter->poll_interval_us);
        }
        StorPortFreeTimer(adapter, queue->timer);
        queue->timer = nullptr;
    }
    InterlockedExchange(&queue->active, 0);
    if (queue->memory != nullptr) {
        StorPortFreeContiguousMemorySpecifyCache(adapter, queue->memory, queue->memory_size,
                                                 queue->cache_type);
    }
    if (queue->table != nullptr) {
        ExFreePoolWithTag(queue->table, kTagQueue);
    }
    ExFreePoolWithTag(queue, kTagQueue);
}

void ReleaseIoQueues(ZelkoNvmeHbaExt* adapter) {
    // Walks every possible slot instead of io_queue_objects, so a partly built set is released as
    // well; ReleaseQueue ignores the null entries.
    for (ULONG i = 0; i < kMaxIoQueues; ++i) {
        ReleaseQueue(adapter->io_queues[i]);
        adapter->io_queues[i] = nullptr;
    }
    adapter->notification_queue = nullptr;
    adapter->internal_queue = nullptr;
    adapter->io_queue_objects = 0;
    adapter->engine_queues = 0;
}

void ReleaseAllQueues(ZelkoNvmeHbaExt* adapter) {
    ReleaseIoQueues(adapter);
    ReleaseQueue(adapter->admin_queue);
    adapter->admin_queue = nullptr;
}

// Returns 0 once the command is in the ring and the doorbell is rung. Any other value is an SRB
// status, and the request remains the caller's to finish. After 0 the drain or the sweep will
// complete it, possibly before this call returns. The queue must have a slot table.
UCHAR SubmitCommand(CmdQueue* queue, SrbExt* request, const NvmeCommand* command) {
    if (queue == nullptr || queue->active == 0) {
        return kSrbNoDevice;
    }
    ZelkoNvmeHbaExt* adapter = queue->adapter;
    if (adapter->stalled != 0) {
        return kSrbError;
    }
    // Some entries are held back, so a full ring is never mistaken for an empty one: depth 128
    // allows 96 commands on an I/O queue and 120 on the admin queue. An admin queue of 8 entries
    // or fewer would be busy from the start.
    const LONG limit = queue->depth - (queue->qid == 0 ? 8 : 32);
    if (queue->outstanding >= limit) {
        return kSrbBusy;
    }
    STOR_LOCK_HANDLE lock{};
    StorPortAcquireSpinLock(adapter, DpcLock, &queue->lock_dpc, &lock);
    // Identifiers run from 1 to depth, and 0 is not used. With depth 128 the first is 2, old = 126
    // gives 128, and old = 127 gives 1. The unsigned cast keeps the result in range when the
    // counter turns negative. Slot cid - 1 tracks the command.
    const LONG old = InterlockedIncrement(&queue->cid_counter) - 1;
    const ULONG cid = (static_cast<ULONG>(old) + 1) % queue->depth + 1;
    NvmeCommand entry = *command;
    entry.cdw0 = (entry.cdw0 & 0xFFFF) | cid << 16;
    LARGE_INTEGER frequency{}, now{};
    StorPortQueryPerformanceCounter(adapter, &frequency, &now);
    request->sq_entry = &queue->sq[queue->tail];
    CmdSlot* slot = &queue->table[cid - 1];
    // The identifier may still belong to a slow command from an earlier round. The caller then
    // gets busy, and since the counter has moved on, its retry tries the next slot.
    if (InterlockedCompareExchange(&slot->state, kSlotReserved, kSlotIdle) != kSlotIdle) {
        StorPortReleaseSpinLock(adapter, &lock);
        return kSrbBusy;
    }
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&slot->source),
                                          request, nullptr) != nullptr) {
        ZelkoNvmeLogError("CMD Queue state is IDLE, but SourceSrb isn't NULL\n");
        InterlockedExchange(&slot->state, kSlotIdle);
        StorPortReleaseSpinLock(adapter, &lock);
        return kSrbBusy;
    }
    // The request and the deadline are stored before the slot becomes submitted, because the
    // drain, the sweep and the watchdog use those fields as soon as they see that state.
    slot->deadline = now.QuadPart + kCommandTimeoutSeconds * frequency.QuadPart;
    InterlockedExchange(&slot->state, kSlotSubmitted);
    request->command = entry;
    RtlCopyMemory(&queue->sq[queue->tail], &entry, sizeof entry);
    InterlockedIncrement(&queue->outstanding);
    queue->tail = (queue->tail + 1) % queue->depth;
    // The entry must be in memory before the doorbell tells the controller to fetch it. The value
    // written is the index after the new entry, so 127 + 1 wraps to 0 at depth 128.
    Barrier();
    StorPortWriteRegisterUlong(adapter, queue->tail_doorbell, queue->tail);
    Barrier();
    StorPortReleaseSpinLock(adapter, &lock);
    return 0;
}

namespace {

ULONG ReadCompletionDw3(const CmdQueue* queue, ULONG index) {
    // The phase tag in this dword shows that the controller has written the entry. The acquire
    // load keeps later reads of the entry's other dwords from being done before it and returning
    // old contents.
    const auto* dw3 = reinterpret_cast<const std::atomic<ULONG>*>(&queue->cq[index].dw3);
    return dw3->load(std::memory_order_acquire);
}

}  // namespace

// Takes new entries in ring order, finds each request through its slot and completes it with the
// status translated from dword 3. A limit of 0 means half the depth, so one DPC handles at most 64
// entries of a 128-entry queue.
void ProcessCompletionQueue(CmdQueue* queue, ULONG limit) {
    if (queue == nullptr || queue->active == 0) {
        return;
    }
    if (limit == 0) {
        limit = queue->depth / 2u;
    }
    // One drainer at a time owns cq_head and phase. A second caller leaves at once instead of
    // spinning.
    if (InterlockedCompareExchange(&queue->drain_guard, 1, 0) != 0) {
        return;
    }
    ULONG taken = 0;
    ULONG completed = 0;
    for (;;) {
        const ULONG dw3 = ReadCompletionDw3(queue, queue->cq_head);
        if (((dw3 >> 16) & 1) != queue->phase) {
            break;
        }
        // Tested after the phase tag, so the DPC is issued again only when another new entry is
        // really waiting.
        if (taken == limit) {
            StorPortIssueDpc(queue->adapter, &queue->dpc, nullptr, nullptr);
            break;
        }
        ++taken;
        // Bit 16 holds the phase tag and the low half the identifier: 0x00010005 is phase 1,
        // command 5, slot index 4. An identifier outside 1 to depth is skipped, but the head still
        // moves past it.
        const ULONG cid = dw3 & 0xFFFF;
        if (cid >= 1 && cid <= queue->depth && queue->table != nullptr) {
            CmdSlot* slot = &queue->table[cid - 1];
            // The drain and the sweep both claim a slot by moving it out of submitted. Whichever
            // exchange succeeds owns the request, so it cannot be completed twice; a repeated
            // completion finds the slot idle and is passed over.
            if (InterlockedCompareExchange(&slot->state, kSlotCompleting, kSlotSubmitted) ==
                kSlotSubmitted) {
                auto* request = static_cast<SrbExt*>(InterlockedExchangePointer(
                    reinterpret_cast<PVOID volatile*>(&slot->source), nullptr));
                InterlockedExchange(&slot->state, kSlotIdle);
                queue->head_from_controller = queue->cq[queue->cq_head].dw2 & 0xFFFF;
                if (request != nullptr) {
                    // Copied before the callback runs and before the head doorbell is written,
                    // since the controller may reuse the entry after that write.
                    RtlCopyMemory(&request->completion, &queue->cq[queue->cq_head],
                                  sizeof(NvmeCompletion));
                    ++completed;
                    CompleteSrbExt(request, NvmeStatusToSrbStatus(static_cast<USHORT>(dw3 >> 16)));
                    InterlockedDecrement(&queue->outstanding);
                }
            }
        }
        queue->cq_head = (queue->cq_head + 1) % queue->depth;
        if (queue->cq_head == 0) {
            queue->phase ^= 1;
        }
    }
    if (completed != 0) {
        // A pass writes the doorbell at most once, with the index of the next unread entry: 5
        // entries taken from index 126 of a 128-entry ring leave the head at 3.
        StorPortWriteRegisterUlong(queue->adapter, queue->head_doorbell, queue->cq_head);
        Barrier();
    }
    InterlockedExchange(&queue->drain_guard, 0);
}

// Ends the submitted commands with the given status without waiting for the controller, and
// returns how many slots it cleared. If the controller could still transfer data for them, it has
// to be stopped first, as the watchdog does.
ULONG CompleteAllCommands(CmdQueue* queue, UCHAR status) {
    if (queue == nullptr || queue->table == nullptr) {
        return 0;
    }
    // While active is 0, new submissions get kSrbNoDevice and a drain that starts now returns at
    // once. That includes a completion callback that tries to submit to this queue again during
    // the sweep.
    InterlockedExchange(&queue->active, 0);
    if (queue->outstanding == 0) {
        InterlockedExchange(&queue->active, 1);
        return 0;
    }
    ULONG count = 0;
    for (ULONG i = 0; i < queue->depth; ++i) {
        CmdSlot* slot = &queue->table[i];
        if (InterlockedCompareExchange(&slot->state, kSlotAborting, kSlotSubmitted) !=
            kSlotSubmitted) {
            continue;
        }
        auto* request = static_cast<SrbExt*>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&slot->source), nullptr));
        if (request != nullptr) {
            CompleteSrbExt(request, status);
        }
        InterlockedDecrement(&queue->outstanding);
        ++count;
        // The slot is freed only after its request has been completed, so the identifier cannot be
        // reused while the callback runs.
        InterlockedExchange(&slot->state, kSlotIdle);
    }
    InterlockedExchange(&queue->active, 1);
    return count;
}

void CompleteEverything(ZelkoNvmeHbaExt* adapter, UCHAR status) {
    // These are the two kinds of queue that have slot tables, and a queue that does not exist
    // counts as empty.
    CompleteAllCommands(adapter->internal_queue, status);
    CompleteAllCommands(adapter->admin_queue, status);
}

void InitSrbExt(SrbExt* request, ZelkoNvmeHbaExt* adapter, PVOID srb) {
    // Clears kSrbExtSize bytes, so the caller's block must be at least that large. Buffers a
    // reused request still owns would be lost here. With a null srb the request is the driver's
    // own, and its address stays 0xFF.
    RtlZeroMemory(request, kSrbExtSize);
    request->adapter = adapter;
    request->srb = srb;
    request->path = request->target = request->lun = 0xFF;
    if (srb == nullptr) {
        return;
    }
    request->function = static_cast<UCHAR>(SrbGetSrbFunction(srb));
    request->data_buffer = SrbGetDataBuffer(srb);
    request->data_length = SrbGetDataTransferLength(srb);
    ULONG cdb_length = 0;
    request->cdb = SrbGetCdb(srb, &cdb_length);
    SrbGetPathTargetLun(srb, &request->path, &request->target, &request->lun);
}

// Finishes a request from either the drain or the sweep. The order matters: the callback runs
// while the data buffer and PRP list still exist, then both are freed, and the request itself is
// handed over last. The callback must not free the request, which is read again after it returns.
void CompleteSrbExt(SrbExt* request, UCHAR status) {
    request->status = status;
    if (request->callback != nullptr) {
        request->callback(request);
    }
    if (request->owned_buffer != nullptr) {
        ExFreePoolWithTag(request->owned_buffer, kTagBuffer);
        request->owned_buffer = nullptr;
    }
    if (request->prp_list_owned && request->prp_list != nullptr) {
        ExFreePoolWithTag(request->prp_list, kTagPrpList);
        request->prp_list = nullptr;
        request->prp_list_owned = 0;
    }
    if (request->srb != nullptr) {
        auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(request->srb);
        // Starts from the parameter, so a callback that changes request->status does not alter
        // what the SRB reports.
        UCHAR srb_status = status;
        if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
            auto* scsi = static_cast<SRBEX_DATA_SCSI_CDB16*>(
                SrbGetExData(block, SrbExDataTypeScsiCdb16));
            if (scsi != nullptr) {
                if (status == kSrbSuccess) {
                    scsi->ScsiStatus = 0x00;
                } else if (status == kSrbBusy) {
                    scsi->ScsiStatus = 0x08;
                } else if (status == kSrbError && scsi->SenseInfoBuffer != nullptr &&
                           scsi->SenseInfoBufferLength != 0) {
                    // Builds fixed-format sense data with key 0x05. Each later byte is written
                    // only when the buffer reaches that far, so a short buffer is not overrun.
                    auto* sense = static_cast<PUCHAR>(scsi->SenseInfoBuffer);
                    const ULONG length = scsi->SenseInfoBufferLength;
                    RtlZeroMemory(sense, length);
                    sense[0] = 0x70;
                    if (length > 2) {
                        sense[2] = 0x05;
                    }
                    if (length > 7) {
                        sense[7] = static_cast<UCHAR>(length - 7);
                    }
                    if (length > 12) {
                        sense[12] = 0x20;
                    }
                    scsi->ScsiStatus = 0x02;
                    // Bit 0x80 tells the port that sense data is present. The final status also
                    // keeps this bit if it was already set in the SRB.
                    srb_status = static_cast<UCHAR>(status | 0x80);
                } else if (status == kSrbError) {
                    scsi->ScsiStatus = 0x04;
                }
            }
        }
        SrbSetSrbStatus(request->srb,
                        static_cast<UCHAR>(srb_status | (SrbGetSrbStatus(request->srb) & 0x80)));
        // The context is the request's own extension: it is the port's
        // again once the request is complete.
        StorPortNotification(RequestComplete, request->adapter, request->srb);
        return;
    }
    if (request->free_on_completion) {
        ExFreePoolWithTag(request, kTagRequest);
    } else if (InterlockedCompareExchange(&request->handoff, kHandoffDone, kHandoffRunning) ==
               kHandoffAbandoned) {
        ExFreePoolWithTag(request, kTagRequest);
    }
}

// Admin and internal completions are left to the queue's DPC, because finishing requests is too
// much work for an interrupt. Notifications are short and handled on the spot. Unknown messages
// are claimed as well.
BOOLEAN ZelkoNvmeHwMSInterrupt(PVOID device_extension, ULONG message_id) {
    auto* adapter = static_cast<ZelkoNvmeHbaExt*>(device_extension);
    switch (message_id) {
        case 0:
            if (adapter->admin_queue != nullptr) {
                StorPortIssueDpc(adapter, &adapter->admin_queue->dpc, nullptr, nullptr);
            }
            break;
        case 1:
            ProcessNotificationQueue(adapter->notification_queue,
                                     static_cast<ULONG>(adapter->dg_id));
            break;
        case 2:
            if (adapter->internal_queue != nullptr) {
                StorPortIssueDpc(adapter, &adapter->internal_queue->dpc, nullptr, nullptr);
            }
            break;
        default:
            break;
    }
    return TRUE;
}

// Without a drive group the entries stay unread in the ring, and a later call with a valid group
// delivers them. The loop is bounded so that a steady stream cannot hold the interrupt. TRUE does
// not mean that an entry was found.
BOOLEAN ProcessNotificationQueue(CmdQueue* queue, ULONG dg_id) {
    if (queue == nullptr || queue->active == 0 || dg_id == kNoDriveGroup) {
        return FALSE;
    }
    for (ULONG i = 0; i < kMaxNotificationsPerInterrupt; ++i) {
        const ULONG dw3 = ReadCompletionDw3(queue, queue->cq_head);
        if (((dw3 >> 16) & 1) != queue->phase) {
            break;
        }
        NotifyVportPollDg(dg_id, static_cast<USHORT>(dw3 & 0xFFFF));
        queue->cq_head = (queue->cq_head + 1) % queue->depth;
        if (queue->cq_head == 0) {
            queue->phase ^= 1;
        }
    }
    return TRUE;
}

void CmdQueueDpc(PSTOR_DPC dpc, PVOID, PVOID, PVOID) {
    // The DPC object is the queue's first DPC member.
    auto* queue = reinterpret_cast<CmdQueue*>(reinterpret_cast<PUCHAR>(dpc) -
                                              offsetof(CmdQueue, dpc));
    ProcessCompletionQueue(queue, 0);
}

// Runs as a one-shot timer that requests itself again at each tick. It looks for a fatal
// controller status or an overdue command, and either one ends the commands of both the internal
// and the admin queue, not just those of the queue that ticked.
void CmdQueueTimer(PVOID device_extension, PVOID context) {
    auto* adapter = static_cast<ZelkoNvmeHbaExt*>(device_extension);
    auto* queue = static_cast<CmdQueue*>(context);
    if (adapter == nullptr || queue == nullptr) {
        ZelkoNvmeLogError("hbaext is %llx, context is %llx\n",
                          static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(adapter)),
                          static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(queue)));
        return;
    }
    if (queue->active != 0 && queue->timer_armed != 0 && adapter->state == kStateRunning &&
        adapter->busy == 0) {
        InterlockedExchange(&queue->timer_running, 1);
        LARGE_INTEGER frequency{}, now{};
        StorPortQueryPerformanceCounter(adapter, &frequency, &now);
        const ULONG head = queue->cq_head;
        if (queue->outstanding > 0) {
            UCHAR status = 0;
            // Offset 0x1C is the controller status register and bit 1 its fatal flag. A removed
            // device reads as all ones, which would look fatal, so it is excluded here and its
            // commands end through their deadlines.
            if (!DeviceMissing(adapter) && (ReadRegister32(adapter, 0x1C) & 0x2) != 0) {
                status = kSrbError;
            } else if (head == queue->head_at_last_tick) {
                // Deadlines count only when the head has not moved since the last tick: a
                // controller that still completes something is given more time. One overdue
                // command is enough, and setting stalled makes SubmitCommand refuse new ones with
                // kSrbError.
                for (ULONG i = 0; i < queue->depth; ++i) {
                    const CmdSlot& slot = queue->table[i];
                    if (slot.state == kSlotSubmitted && slot.deadline < now.QuadPart) {
                        status = kSrbTimeout;
                        InterlockedExchange(&adapter->stalled, 1);
                        break;
                    }
                }
            }
            // The controller is disabled first (unless it is gone), so that
            // it transfers nothing more for the commands completed here. One
            // that cannot be disabled (it stopped being ready) has them
            // completed all the same: it has not answered them, the stall
            // keeps new ones from it, and a request left with it would never
            // end (a direct read of its group would hang for good). Its bus
            // mastering is turned off first, so that a late transfer cannot
            // land in pages those requests gave back; the drive stays lost.
            if (status != 0) {
                if (!DeviceMissing(adapter) && !NT_SUCCESS(DisableController(adapter))) {
                    const NTSTATUS stopped = StopBusMastering(adapter);
                    ZelkoNvmeLogError(
                        "controller could not be disabled, bus mastering %s, commands completed\n",
                        NT_SUCCESS(stopped) ? "turned off" : "could not be turned off");
                }
                CompleteEverything(adapter, status);
            }
        }
        queue->head_at_last_tick = head;
    }
    // Reached also when the checks were skipped, so the watchdog carries on through a busy or not
    // yet running adapter.
    if (queue->timer_armed != 0) {
        StorPortRequestTimer(adapter, queue->timer, CmdQueueTimer, queue, kQueueTimerUs,
                             kQueueTimerToleranceUs);
    }
    // Last access to the queue: ReleaseQueue may free it as soon as this reads 0.
    InterlockedExchange(&queue->timer_running, 0);
}

// Describes a virtually contiguous buffer to the controller in one of three ways: prp1 alone, prp1
// and prp2, or prp1 and a list. The buffer must stay resident until completion. On FALSE no list
// is owned and the command's own PRP fields are unchanged.
BOOLEAN BuildPrpFromBuffer(SrbExt* request, PVOID buffer, ULONG length) {
    auto* start = static_cast<PUCHAR>(buffer);
    request->prp1 = static_cast<ULONG64>(MmGetPhysicalAddress(start).QuadPart);
    request->prp2 = 0;
    // Bytes from start to the end of its page. With 4096-byte pages, an offset of 512 and a length
    // of 12288, first is 3584 and rest is 8704, which needs a list of 3 entries.
    const ULONG first = kPageSize - static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(start) %
                                                       kPageSize);
    if (length > first) {
        const ULONG rest = length - first;
        PUCHAR next = start + first;
        if (rest <= kPageSize) {
            request->prp2 = static_cast<ULONG64>(MmGetPhysicalAddress(next).QuadPart);
        } else {
            // The list is a single page with no chaining: 512 addresses with 4096-byte pages, so
            // callers must keep the rest within 2 MiB. A pool block of a full page is
            // page-aligned, as the list needs to be.
            auto* list = static_cast<ULONG64*>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED, kPageSize, kTagPrpList));
            if (list == nullptr) {
                return FALSE;
            }
            request->prp_list = list;
            request->prp_list_owned = 1;
            request->prp2 = static_cast<ULONG64>(MmGetPhysicalAddress(list).QuadPart);
            const ULONG pages = (rest + kPageSize - 1) / kPageSize;
            for (ULONG i = 0; i < pages; ++i) {
                // Each page is translated separately, because neighbouring virtual pages need not
                // be neighbours in physical memory.
                list[i] = static_cast<ULONG64>(MmGetPhysicalAddress(next + i * kPageSize).QuadPart);
            }
        }
    }
    request->command.prp1 = request->prp1;
    request->command.prp2 = request->prp2;
    return TRUE;
}

}  // namespace zelkonvme
