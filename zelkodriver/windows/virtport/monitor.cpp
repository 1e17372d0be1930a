// The controller activity monitor: keeps the controller status word at 1
// while the virtual controller is busy and tells the engine side when it
// turns busy, so that the engine can idle while nothing happens.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// Cheap counters come first, then a scan of every drive group. A group still being created counts
// as busy outright; a ready one counts only through recent queue activity, so a group whose queues
// pointer is null adds nothing.
bool ControllerBusy(VirtportAdapter* adapter) {
    if (adapter->outstanding != 0 || adapter->pending_flushes != 0) {
        return true;
    }
    const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        const LONG state = dg->state;
        if (state == kDgFree) {
            continue;
        }
        if (state == kDgCreating) {
            return true;
        }
        for (ULONG q = 0; dg->queues != nullptr && q < dg->queue_count; ++q) {
            // The performance counter advances by qpc_frequency per second, so a queue stays busy
            // for one second after its last recorded activity.
            if (now - dg->queues[q].last_activity < adapter->qpc_frequency) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Needs adapter->monitor to be allocated already. The null thread set here is what lets
// StopCtlrMonitorThread return early when no thread was ever created.
NTSTATUS InitCtlrMonitor(VirtportAdapter* adapter) {
    MonitorContext* monitor = adapter->monitor;
    monitor->status_word = zelko_get_ctlr_status_vaddr();
    monitor->running = 0;
    // A negative timeout is relative and in 100 ns units: 10,000,000 of them make one second
    // between polls.
    monitor->timeout.QuadPart = -10000000;
    monitor->thread = nullptr;
    KeInitializeEvent(&monitor->event, SynchronizationEvent, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CreateCtlrMonitorThread(VirtportAdapter* adapter) {
    MonitorContext* monitor = adapter->monitor;
    // Set before the thread exists, because the loop ends after its first wait if it finds this at
    // zero.
    monitor->running = 1;
    if (monitor->status_word != nullptr) {
        InterlockedExchange64(reinterpret_cast<volatile LONG64*>(monitor->status_word), 1);
    }
    const NTSTATUS status = PsCreateSystemThread(&monitor->thread, THREAD_ALL_ACCESS, nullptr,
                                                 nullptr, nullptr, CtlrMonitorThread, adapter);
    if (!NT_SUCCESS(status)) {
        monitor->thread = nullptr;
        monitor->running = 0;
        LogError("CreateCtlrMonitorThread failed. status=%X\n", status);
    }
    return status;
}

void CtlrMonitorThread(PVOID context) {
    auto* adapter = static_cast<VirtportAdapter*>(context);
    MonitorContext* monitor = adapter->monitor;
    for (;;) {
        if (monitor->status_word != nullptr) {
            const LONG64 busy = ControllerBusy(adapter) ? 1 : 0;
            // The exchange stores the new state and returns the old one in a single step, so the
            // event goes out only on a change from 0 to 1 and not on every busy poll.
            const LONG64 before = InterlockedExchange64(
                reinterpret_cast<volatile LONG64*>(monitor->status_word), busy);
            if (busy == 1 && before == 0) {
                zelko_send_ctlr_event();
            }
        }
        // Returns after a second or as soon as the event is set; both outcomes lead to the same
        // stop test and then a fresh poll.
        KeWaitForSingleObject(&monitor->event, Executive, KernelMode, FALSE, &monitor->timeout);
        if (adapter->shutting_down || !monitor->running) {
            break;
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void StopCtlrMonitorThread(VirtportAdapter* adapter) {
    MonitorContext* monitor = adapter->monitor;
    if (monitor == nullptr || monitor->thread == nullptr) {
        return;
    }
    // Cleared before the event is set, so that the woken thread sees the stop request instead of
    // polling again.
    monitor->running = 0;
    // Wait for the thread to end: it reads the context, which is freed
    // right after this returns.
    PVOID thread = nullptr;
    // The wait below takes an object pointer, not a handle, hence the extra reference.
    const NTSTATUS referenced = ObReferenceObjectByHandle(
        monitor->thread, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    KeSetEvent(&monitor->event, IO_NO_INCREMENT, FALSE);
    if (NT_SUCCESS(referenced)) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(monitor->thread);
    monitor->thread = nullptr;
}

void WakeMonitor(VirtportAdapter* adapter) {
    MonitorContext* monitor = adapter->monitor;
    // While the word is 1 a wake would change nothing, so busy periods avoid the cost of
    // signalling. At 0 it saves waiting out the rest of the one-second timeout.
    if (monitor != nullptr && monitor->status_word != nullptr && *monitor->status_word == 0) {
        KeSetEvent(&monitor->event, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace virtport
