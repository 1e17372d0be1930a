// Drive-group and virtual-drive slots: their set-up with the adapter, and the
// state transitions of detach, delete and destroy-all.
#include "virtport.h"

namespace virtport {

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
        }
        dg->queues =
            static_cast<VirtQueue*>(AllocPool(sizeof(VirtQueue) * dg->queue_count, kTagQueues));
        if (dg->queues == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG q = 0; q < dg->queue_count; ++q) {
            dg->queues[q].dg = dg;
            dg->queues[q].index = q;
        }
    }
    return STATUS_SUCCESS;
}

void FreeDriveGroups(VirtportAdapter* adapter) {
    for (ULONG g = 0; g < kMaxDriveGroups; ++g) {
        DgRecord* dg = &adapter->dg[g];
        if (dg->queues != nullptr) {
            FreePool(dg->queues, kTagQueues);
            dg->queues = nullptr;
        }
    }
}

NTSTATUS VdDetach(VirtportAdapter* adapter, VdRecord* vd) {
    if (InterlockedCompareExchange(&vd->state, 3, 2) != 2) {
        return ntstatus(0xC0000708);
    }
    InterlockedExchange(&vd->paused, 1);
    if (InterlockedDecrement(&adapter->vd_count) == 0) {
        InterlockedExchange(&adapter->polling_active, 0);
    }
    InterlockedDecrement(&vd->dg->vd_count);
    InterlockedExchange(&vd->state, 0);
    return STATUS_SUCCESS;
}

NTSTATUS DgDelete(VirtportAdapter* adapter, DgRecord* dg) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&dg->lock, &lock);
    const LONG state = InterlockedCompareExchange(&dg->state, 3, 2);
    if (state != 2) {
        KeReleaseInStackQueuedSpinLock(&lock);
        LogError("can't delete DG%d, current state=%d\n", dg->id, state);
        return ntstatus(0xC000009D);
    }
    if (dg->vd_count > 0) {
        const LONG count = dg->vd_count;
        InterlockedExchange(&dg->state, 2);
        KeReleaseInStackQueuedSpinLock(&lock);
        LogError("Still has %d VDs\n", count);
        return ntstatus(0xC0000708);
    }
    InterlockedExchange(&dg->state, 0);
    if (InterlockedDecrement(&adapter->working_dg_count) == 0 && adapter->test_info) {
        InterlockedExchange(&adapter->submitted_count, 0);
        InterlockedExchange(&adapter->direct_read_count, 0);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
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

}  // namespace virtport
