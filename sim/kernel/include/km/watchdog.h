#pragma once
// The DPC watchdog's counters as a DPC routine may query them.
#include "base.h"

struct KDPC_WATCHDOG_INFORMATION {
    ULONG DpcTimeLimit;
    ULONG DpcTimeCount;
    ULONG DpcWatchdogLimit;
    ULONG DpcWatchdogCount;  // ticks of the cumulative budget still left
    ULONG Reserved;
};
using PKDPC_WATCHDOG_INFORMATION = KDPC_WATCHDOG_INFORMATION*;

NTSTATUS KeQueryDpcWatchdogInformation(PKDPC_WATCHDOG_INFORMATION information);
