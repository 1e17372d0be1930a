// The adapter's two poll timers (busy and idle) and the export driver's poll
// callback. The timers are created with the adapter and deleted at its
// tear-down; one of them runs at a time: the idle timer while few requests
// are outstanding (in adaptive mode), the busy timer otherwise.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// True while the DPC watchdog's cumulative budget leaves room for polling
// (or cannot be asked).
bool BudgetLeft(const CpuContext* context) {
    KDPC_WATCHDOG_INFORMATION info;
    if (!NT_SUCCESS(KeQueryDpcWatchdogInformation(&info))) {
        return true;
    }
    return ULONG64(info.DpcWatchdogCount) + context->counter_limit >= info.DpcWatchdogLimit;
}

void PollTimerCallback(PEX_TIMER, PVOID context) {
    auto* adapter = static_cast<VirtportAdapter*>(context);
    if (adapter == nullptr || adapter->shutting_down || adapter->cpu_ctx == nullptr) {
        return;
    }
    if (adapter->adaptive_mode) {
        AdaptTimerMode(adapter);
    }
    if (adapter->polling_active == 1) {
        ULONG limit = adapter->cqe_step_limit;
        ULONG passes = 4;
        if (adapter->working_dg_count > 1) {
            passes = 8;
            limit /= 2;
        }
        for (ULONG i = 0; i < adapter->queue_count; ++i) {
            KeInsertQueueDpc(&adapter->cpu_ctx[i].dpc, reinterpret_cast<PVOID>(ULONG_PTR(limit)),
                             reinterpret_cast<PVOID>(ULONG_PTR(passes)));
        }
    }
    DblFw_DoForward(0);
}

}  // namespace

NTSTATUS CreatePollTimers(VirtportAdapter* adapter) {
    adapter->busy_timer = ExAllocateTimer(PollTimerCallback, adapter, EX_TIMER_HIGH_RESOLUTION);
    if (adapter->busy_timer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter->idle_timer = ExAllocateTimer(PollTimerCallback, adapter, EX_TIMER_NO_WAKE);
    if (adapter->idle_timer == nullptr) {
        DeletePollTimers(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ExInitializeSetTimerParameters(&adapter->busy_params);
    ExInitializeSetTimerParameters(&adapter->idle_params);
    adapter->idle_params.NoWakeTolerance = static_cast<LONGLONG>(adapter->idle_no_wake_tolerance);
    // Asked once both timers exist, so that DeletePollTimers gives back only
    // a resolution that was asked for.
    if (adapter->timer_resolution != 0) {
        ExSetTimerResolution(adapter->timer_resolution, TRUE);
    }
    SetTimerMode(adapter, adapter->adaptive_mode ? 1 : 2);
    return STATUS_SUCCESS;
}

void SetTimerMode(VirtportAdapter* adapter, ULONG mode) {
    ExCancelTimer(adapter->busy_timer, nullptr);
    ExCancelTimer(adapter->idle_timer, nullptr);
    adapter->timer_mode = mode;
    if (mode == 2) {
        ExSetTimer(adapter->busy_timer, 0, static_cast<LONGLONG>(adapter->busy_period),
                   &adapter->busy_params);
    } else {
        ExSetTimer(adapter->idle_timer, 0, static_cast<LONGLONG>(adapter->idle_period),
                   &adapter->idle_params);
    }
}

void AdaptTimerMode(VirtportAdapter* adapter) {
    const ULONG wanted = adapter->outstanding < static_cast<LONG>(adapter->busy_io_step) ? 1 : 2;
    if (wanted == adapter->timer_mode) {
        return;
    }
    if (wanted == 1) {
        // Back to idle at most once a second: a burst that ends and starts
        // again keeps the busy timer.
        const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
        adapter->last_mode_check = now;
        if (now - adapter->last_idle_switch < adapter->qpc_frequency) {
            return;
        }
        adapter->last_idle_switch = now;
    }
    SetTimerMode(adapter, wanted);
}

void DeletePollTimers(VirtportAdapter* adapter) {
    if (adapter->busy_timer != nullptr && adapter->idle_timer != nullptr &&
        adapter->timer_resolution != 0) {
        ExSetTimerResolution(0, FALSE);
    }
    // Waiting for a running callback keeps it from touching a freed adapter.
    if (adapter->busy_timer != nullptr) {
        ExDeleteTimer(adapter->busy_timer, TRUE, TRUE, nullptr);
        adapter->busy_timer = nullptr;
    }
    if (adapter->idle_timer != nullptr) {
        ExDeleteTimer(adapter->idle_timer, TRUE, TRUE, nullptr);
        adapter->idle_timer = nullptr;
    }
}

void InitPollDpcs(CpuContext* context) {
    KeInitializeDpc(&context->dpc, QueuePollDpc, context);
    KeInitializeDpc(&context->dpc_urgent, QueuePollDpc, context);
    KeSetTargetProcessorDpcEx(&context->dpc, &context->processor);
    KeSetTargetProcessorDpcEx(&context->dpc_urgent, &context->processor);
}

namespace {

void PollCpuQueues(CpuContext* context, ULONG limit, ULONG passes) {
    for (ULONG pass = 0; pass < passes; ++pass) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&context->lock, &lock);
        if (IsListEmpty(&context->queues)) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
            return;
        }
        ULONG consumed = 0;
        bool spent = false;
        for (LIST_ENTRY* entry = context->queues.Flink; entry != &context->queues;
             entry = entry->Flink) {
            VirtQueue* queue = CONTAINING_RECORD(entry, VirtQueue, link);
            consumed += PollCompletionQueue(queue, limit);
            if (!BudgetLeft(context)) {
                spent = true;
                break;
            }
        }
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
        if (spent || consumed == 0) {
            return;
        }
    }
}

}  // namespace

void QueuePollDpc(PKDPC, PVOID context_pointer, PVOID limit_value, PVOID passes_value) {
    auto* context = static_cast<CpuContext*>(context_pointer);
    const auto limit = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(limit_value));
    const auto passes = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(passes_value));
    if (!BudgetLeft(context)) {
        return;
    }
    PollCpuQueues(context, limit, passes);
    // Completions may have sent requests to the retry lists: their thread
    // need not wait for its interval.
    if (QueryDepthSList(&context->retry_lists[0]) != 0 ||
        QueryDepthSList(&context->retry_lists[1]) != 0 || context->adapter->flush_stalled != 0) {
        KeSetEvent(&context->retry_event, IO_NO_INCREMENT, FALSE);
    }
}

void VportPollDgCallback(PVOID context, ULONG dg_id, USHORT mask) {
    auto* adapter = static_cast<VirtportAdapter*>(context);
    if (adapter == nullptr || adapter->shutting_down || dg_id >= kMaxDriveGroups ||
        adapter->cpu_ctx == nullptr) {
        return;
    }
    DgRecord* dg = &adapter->dg[dg_id];
    const ULONG base = ULONG(mask >> 12) * 12;
    const ULONG count = base < 116 ? 12 : 128 - base;
    ULONG limit = adapter->irq_step_limit;
    ULONG passes = 1;
    if (adapter->working_dg_count > 1) {
        limit /= 2;
        passes = 2;
    }
    for (ULONG j = 0; j < count && base + j < dg->queue_count; ++j) {
        VirtQueue* queue = &dg->queues[base + j];
        if (queue->linked && (mask & queue->irq_mask) == queue->irq_mask) {
            KeInsertQueueDpc(&adapter->cpu_ctx[queue->index].dpc_urgent,
                             reinterpret_cast<PVOID>(ULONG_PTR(limit)),
                             reinterpret_cast<PVOID>(ULONG_PTR(passes)));
        }
    }
}

}  // namespace virtport
