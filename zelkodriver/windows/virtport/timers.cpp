// The adapter's two poll timers (busy and idle) and the export driver's poll
// callback. The timers are created with the adapter and deleted at its
// tear-down; they are armed while virtual drives are attached.
#include "virtport.h"

namespace virtport {
namespace {

void PollTimerCallback(PEX_TIMER, PVOID context) {
    auto* adapter = static_cast<VirtportAdapter*>(context);
    if (adapter->shutting_down || adapter->polling_active == 0) {
        return;
    }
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
    adapter->timer_mode = 1;
    return STATUS_SUCCESS;
}

void DeletePollTimers(VirtportAdapter* adapter) {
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

void VportPollDgCallback(PVOID context, ULONG dg_id, USHORT) {
    auto* adapter = static_cast<VirtportAdapter*>(context);
    if (adapter->shutting_down || dg_id >= kMaxDriveGroups) {
        return;
    }
}

}  // namespace virtport
