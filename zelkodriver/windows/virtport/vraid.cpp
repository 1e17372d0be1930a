// The life cycle of a drive group's direct-read resources: set up with the
// group, rebuilt when a resumed member needs deeper IRP stacks, released
// with the group. The resources themselves belong to the direct-read path.
#include "virtport.h"

namespace virtport {

bool SetupVraid(DgRecord* dg, UCHAR stack) {
    if (!dg->adapter->vraid_enabled) {
        InterlockedExchange(&dg->vraid_state, 0);
        dg->irp_stack_size = 0;
        return true;
    }
    dg->irp_stack_size = stack;
    InterlockedExchange(&dg->vraid_state, 2);
    return true;
}

void ReleaseVraid(DgRecord* dg) {
    // A rebuild in progress (3) finishes first; then no direct read is left.
    LARGE_INTEGER step;
    step.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(&dg->vraid_state, 3, 3) == 3) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    WaitForZero(&dg->vraid_in_flight);
    if (dg->vraid_state != 0) {
        InterlockedExchange(&dg->vraid_state, 1);
    }
    dg->irp_stack_size = 0;
}

bool RebuildIrpPools(DgRecord* dg, UCHAR stack) {
    if (!dg->adapter->vraid_enabled) {
        return true;  // the group has no direct-read resources
    }
    if (dg->irp_stack_size >= stack) {
        InterlockedExchange(&dg->vraid_state, 2);
        return true;
    }
    // State 3 keeps new direct reads out while the old ones drain.
    InterlockedExchange(&dg->vraid_state, 3);
    WaitForZero(&dg->vraid_in_flight);
    dg->irp_stack_size = stack;
    InterlockedExchange(&dg->vraid_state, 2);
    return true;
}

}  // namespace virtport
