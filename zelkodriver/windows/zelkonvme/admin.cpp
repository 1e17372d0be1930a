// Admin commands: builders, synchronous and asynchronous submission, and the
// bring-up sequences (identify, set features, create the I/O queues).
#include "zelkonvme.h"

namespace zelkonvme {
namespace {

// Builds NVMe admin commands and runs them, either handed to the admin queue for a later
// completion or waited for in place. The builders fill a caller's command, SyncAdminCommand copies
// it into a request context, and SubmitAdminAsync queues it after checking the controller. The
// bring-up sequences on top must run in order: IdentifyController fills the identify data,
// SetControllerFeatures reads it and learns the I/O queue count, and CreateIoQueues comes last.
// They share the adapter's admin queue, timeouts and identify buffers.
constexpr UCHAR kOpIdentify = 0x06;
constexpr UCHAR kOpSetFeatures = 0x09;
constexpr UCHAR kOpCreateCq = 0x05;
constexpr UCHAR kOpCreateSq = 0x01;

constexpr ULONG kFeatureArbitration = 0x01;
constexpr ULONG kFeaturePowerManagement = 0x02;
constexpr ULONG kFeatureNumberOfQueues = 0x07;
constexpr ULONG kFeatureInterruptCoalescing = 0x08;
constexpr ULONG kFeatureTimestamp = 0x0E;

// Byte offset into the identify-controller data, where the field takes two bytes, low byte first.
constexpr ULONG kIdOncs = 520;

// The builders set only the dwords they need and callers reuse one command for several requests,
// so a value left from the previous command would otherwise be sent again.
void ZeroCommand(NvmeCommand* command, UCHAR opcode) {
    RtlZeroMemory(command, sizeof *command);
    command->cdw0 = opcode;
}

}  // namespace

void BuildIdentify(NvmeCommand* command, ULONG nsid, ULONG cns, ULONG cdw11) {
    ZeroCommand(command, kOpIdentify);
    command->nsid = nsid;
    command->cdw10 = cns;
    command->cdw11 = cdw11;
}

void BuildSetFeatures(NvmeCommand* command, ULONG fid, ULONG cdw11) {
    ZeroCommand(command, kOpSetFeatures);
    command->cdw10 = fid;
    command->cdw11 = cdw11;
}

// The queue's memory must already exist, since its physical address goes into the command. The
// depth is sent zero-based: queue 1 with 256 entries gives cdw10 0x00FF0001.
void BuildCreateCq(NvmeCommand* command, const CmdQueue* queue) {
    ZeroCommand(command, kOpCreateCq);
    command->cdw10 = queue->qid | static_cast<ULONG>(queue->depth - 1) << 16;
    // Bit 0 says the ring is physically contiguous and bit 1 enables its interrupt, which only
    // types up to kQueueInternal get. The type doubles as the interrupt vector in the upper half.
    command->cdw11 = 1u | (queue->type <= kQueueInternal ? 2u : 0u) | queue->type << 16;
    command->prp1 = queue->cq_physical;
}

void BuildCreateSq(NvmeCommand* command, const CmdQueue* queue) {
    ZeroCommand(command, kOpCreateSq);
    command->cdw10 = queue->qid | static_cast<ULONG>(queue->depth - 1) << 16;
    // The upper half names the completion queue that receives the answers. It is the queue's own
    // id, so submission and completion queues pair one to one: queue 3 posts to completion queue
    // 3.
    command->cdw11 = 1u | 1u << 1 | static_cast<ULONG>(queue->qid) << 16;
    command->prp1 = queue->sq_physical;
}

// Returns 0 once the command is queued, and its result then arrives through the request's
// completion. A nonzero SRB status means it was not queued and the caller must finish the request.
// The command has to be in request->command already.
UCHAR SubmitAdminAsync(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    // A command is refused unless the controller is present, reports ready and has both admin
    // queue base addresses programmed.
    if (DeviceMissing(adapter) || (ReadRegister32(adapter, 0x1C) & 1) == 0 ||
        ReadRegister64(adapter, 0x28) == 0 || ReadRegister64(adapter, 0x30) == 0) {
        return kSrbAborted;
    }
    if (adapter->admin_queue == nullptr) {
        return kSrbNoDevice;
    }
    return SubmitCommand(adapter->admin_queue, request, &request->command);
}

// Runs one command and busy-waits for its end. With a null context it allocates a request and
// frees it again, unless the wait runs out. With owned set, the buffer must be non-null pool
// memory tagged kTagBuffer and belongs to this call on every path, so the caller must not touch it
// afterwards. On the early failure returns *dw0 is left unwritten.
NTSTATUS SyncAdminCommand(ZelkoNvmeHbaExt* adapter, SrbExt* context, const NvmeCommand* command,
                          PVOID buffer, ULONG length, BOOLEAN poll, ULONG* dw0, BOOLEAN owned) {
    SrbExt* request = context;
    if (request == nullptr) {
        request = static_cast<SrbExt*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, kSrbExtSize, kTagRequest));
        if (request == nullptr) {
            // No request exists yet to carry the buffer, so ownership has to end here.
            if (owned) {
                ExFreePoolWithTag(buffer, kTagBuffer);
            }
            return kStatusUnsuccessful;
        }
        InitSrbExt(request, adapter, nullptr);
    }
    request->command = *command;
    if (owned) {
        request->owned_buffer = buffer;
    }
    UCHAR status = 0;
    if (buffer != nullptr && !BuildPrpFromBuffer(request, buffer, length)) {
        status = kSrbInsufficientResources;
    }
    if (status == 0) {
        status = SubmitAdminAsync(adapter, request);
    }
    if (status != 0) {
        CompleteSrbExt(request, status);
    } else {
        // Counts only the stalls, not the time spent processing completions, so the real wait can
        // exceed the timeout. The poll interval must not be 0, or elapsed would never advance.
        ULONG64 elapsed = 0;
        while (request->handoff != kHandoffDone && elapsed < adapter->admin_timeout_us) {
            // Needed while no interrupt delivers completions, as in HwFindAdapter. Without poll,
            // something else must set the handoff to done.
            if (poll) {
                ProcessCompletionQueue(adapter->admin_queue, 0);
                if (request->handoff == kHandoffDone) {
                    break;
                }
            }
            StorPortStallExecution(adapter->poll_interval_us);
            elapsed += adapter->poll_interval_us;
        }
        // The atomic exchange settles the race with a late completion. If the command is still
        // running, the request is given up and must not be touched again. If it finished just now,
        // the exchange fails and the result is used as normal.
        if (context == nullptr && InterlockedCompareExchange(&request->handoff, kHandoffAbandoned,
                                                             kHandoffRunning) == kHandoffRunning) {
            // The controller may still answer (and transfer): the context
            // stays with its command slot and is freed by that completion or
            // by the sweep that ends the command.
            return kStatusUnsuccessful;
        }
        if (request->handoff != kHandoffDone) {
            request->status = kSrbTimeout;
        }
    }
    status = request->status;
    if (dw0 != nullptr) {
        *dw0 = request->completion.dw0;
    }
    if (context == nullptr) {
        ExFreePoolWithTag(request, kTagRequest);
    }
    // Each failure collapses into one status, so callers cannot tell a timeout from a command the
    // controller rejected.
    return status == kSrbSuccess ? STATUS_SUCCESS : kStatusUnsuccessful;
}

// Reads the controller data first, then up to two namespaces. Pass poll as TRUE when interrupts
// are not yet available.
NTSTATUS IdentifyController(ZelkoNvmeHbaExt* adapter, BOOLEAN poll) {
    NvmeCommand command;
    BuildIdentify(&command, 0, 1, 0);
    if (!NT_SUCCESS(SyncAdminCommand(adapter, nullptr, &command, adapter->identify_controller,
                                     kIdentifySize, poll))) {
        return kStatusUnsuccessful;
    }
    adapter->max_transfer_pages = TransferPages(adapter->identify_controller[kIdMdts]);
    adapter->max_transfer_bytes = adapter->max_transfer_pages * kPageSize;
    BuildNqn(adapter->identify_controller, adapter->vs, adapter->nqn);

    // Its answer is not used here; a controller without it leaves zeros.
    BuildIdentify(&command, 0, 6, 0);
    SyncAdminCommand(adapter, nullptr, &command, adapter->identify_command_set, kIdentifySize,
                     poll);

    adapter->namespace_count = 0;
    adapter->namespace_id = 0;
    // The active namespace list (CNS 2) came after NVMe 1.0, so such a controller is asked for
    // namespace 1 directly.
    if (IsVersion10(adapter->vs)) {
        BuildIdentify(&command, 1, 0, 0);
        if (!NT_SUCCESS(SyncAdminCommand(adapter, nullptr, &command, adapter->identify_namespace[0],
                                         kIdentifySize, poll))) {
            return kStatusUnsuccessful;
        }
        adapter->namespace_count = 1;
        adapter->namespace_id = 1;
    } else {
        auto* list = static_cast<ULONG*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, kIdentifySize, kTagBuffer));
        if (list == nullptr) {
            return kStatusUnsuccessful;
        }
        BuildIdentify(&command, 0, 2, 0);
        if (!NT_SUCCESS(
                SyncAdminCommand(adapter, nullptr, &command, list, kIdentifySize, poll))) {
            // The list stays allocated: the controller may still write it.
            return kStatusUnsuccessful;
        }
        ULONG count = 0;
        // The ids end at the first zero, or at the end of the buffer when it is full.
        while (count < kIdentifySize / sizeof(ULONG) && list[count] != 0) {
            ++count;
        }
        // Only the first two namespaces are used. Ids 3, 5, 9, 0 count as 3, are cut to 2, and
        // namespace_id becomes 3. An empty list gives id 0 and count 0 and still succeeds.
        count = count > 2 ? 2 : count;
        adapter->namespace_id = list[0];
        for (ULONG i = 0; i < count; ++i) {
            BuildIdentify(&command, list[i], 0, 0);
            if (!NT_SUCCESS(SyncAdminCommand(adapter, nullptr, &command,
                                             adapter->identify_namespace[i], kIdentifySize,
                                             poll))) {
                // Freeing is fine here, unlike above, because the list command has completed.
                ExFreePoolWithTag(list, kTagBuffer);
                return kStatusUnsuccessful;
            }
        }
        // Set only after each namespace answered, so a failure in the loop leaves the count at 0.
        adapter->namespace_count = count;
        ExFreePoolWithTag(list, kTagBuffer);
    }
    // The imitated firmware revision starts from the tick count of every
    // identify.
    LARGE_INTEGER ticks{};
    KeQueryTickCount(&ticks);
    adapter->firmware_counter = static_cast<ULONG>(ticks.QuadPart);
    RefreshExposedUnit(adapter);
    return STATUS_SUCCESS;
}

// Only the queue count is mandatory. The other features are logged when they fail and do not stop
// the bring-up. It needs the identify data, and must precede queue creation because NVMe accepts
// the queue count only before I/O queues exist.
NTSTATUS SetControllerFeatures(ZelkoNvmeHbaExt* adapter) {
    NvmeCommand command;
    ULONG dw0 = 0;
    // Both halves are zero-based, so 0x40 asks for 65 submission and 65 completion queues. The
    // controller answers in dw0 with what it grants.
    BuildSetFeatures(&command, kFeatureNumberOfQueues, 0x00400040);
    if (!NT_SUCCESS(SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE, &dw0))) {
        adapter->io_queue_count = 0;
        return kStatusUnsuccessful;
    }
    adapter->io_queue_count = IoQueueCount(dw0);

    BuildSetFeatures(&command, kFeatureInterruptCoalescing,
                     adapter->coalescing_entries | adapter->coalescing_time << 8);
    NTSTATUS status = SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE);
    if (!NT_SUCCESS(status)) {
        ZelkoNvmeLogError("SetInterruptCoalescing() failed, status=0x%08X\n", status);
    }
    BuildSetFeatures(&command, kFeatureArbitration, 0x7F3F1F07);
    status = SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE);
    if (!NT_SUCCESS(status)) {
        ZelkoNvmeLogError("SetArbitration() failed, status=0x%08X\n", status);
    }
    BuildSetFeatures(&command, kFeaturePowerManagement, 0);
    status = SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE);
    if (!NT_SUCCESS(status)) {
        ZelkoNvmeLogError("SetPowerManagement() failed, status=0x%08X\n", status);
    }
    if ((adapter->identify_controller[kIdVwc] & 1) != 0) {
        BuildSetFeatures(&command, kFeatureVolatileWriteCache, 1);
        status = SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE);
    } else {
        ZelkoNvmeLogError("SetVolatileWriteCache() is not supported!!\n");
        status = kStatusNotSupported;
    }
    if (!NT_SUCCESS(status)) {
        ZelkoNvmeLogError("SetVolatileWriteCache() failed, status=0x%08X\n", status);
    }
    const USHORT oncs = static_cast<USHORT>(adapter->identify_controller[kIdOncs] |
                                            adapter->identify_controller[kIdOncs + 1] << 8);
    if ((oncs & (1u << 6)) != 0) {
        // A page of its own: the controller reads the value by DMA.
        auto* stamp = static_cast<ULONG64*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, kPageSize, kTagBuffer));
        if (stamp == nullptr) {
            status = kStatusInsufficientResources;
        } else {
            // The division drops fractions of a second: 116444736015000000 becomes 11644473601,
            // less the epoch difference is 1, and 1000 ms is stored.
            LARGE_INTEGER now{};
            KeQuerySystemTime(&now);
            // 100-ns units since 1601 -> whole seconds since 1970, in ms.
            constexpr LONGLONG kEpochDifference = 11644473600LL;
            *stamp = static_cast<ULONG64>(now.QuadPart / 10000000LL - kEpochDifference) * 1000;
            BuildSetFeatures(&command, kFeatureTimestamp, 0);
            // Ownership of the page passes along, since after a timeout the controller may still
            // read it.
            status = SyncAdminCommand(adapter, nullptr, &command, stamp, 8, FALSE, nullptr, TRUE);
        }
    } else {
        ZelkoNvmeLogError("SetSyncHostTime() is not supported!!\n");
        status = kStatusNotSupported;
    }
    if (!NT_SUCCESS(status)) {
        ZelkoNvmeLogError("SetSyncHostTime() failed, status=0x%08X\n", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateIoQueues(ZelkoNvmeHbaExt* adapter, LONG qp_id) {
    NTSTATUS status = CreateIoQueueSet(adapter, qp_id);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Each completion queue is created before its submission queue, which refers to it by id. The
    // first failure stops the loop and leaves cleanup to the caller.
    for (ULONG i = 0; i < adapter->io_queue_objects; ++i) {
        NvmeCommand command;
        BuildCreateCq(&command, adapter->io_queues[i]);
        if (!NT_SUCCESS(SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE))) {
            return kStatusQueueCreationFailed;
        }
        BuildCreateSq(&command, adapter->io_queues[i]);
        if (!NT_SUCCESS(SyncAdminCommand(adapter, nullptr, &command, nullptr, 0, FALSE))) {
            return kStatusQueueCreationFailed;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace zelkonvme
