// The DPC watchdog's budget as tests set it: a full budget by default, a
// spent one, or a query that fails.
#include <atomic>

#include "sim/kernel/kernel.h"
#include <ntddk.h>

namespace sim::kernel {
namespace {

constexpr ULONG kDefaultLimit = 20480;
std::atomic<ULONG> g_limit{kDefaultLimit};
std::atomic<ULONG> g_count{kDefaultLimit};
std::atomic<bool> g_fail{false};

}  // namespace

void set_dpc_watchdog(ULONG count, ULONG limit, bool fail) {
    g_count = count;
    g_limit = limit;
    g_fail = fail;
}

void reset_dpc_watchdog() {
    set_dpc_watchdog(kDefaultLimit, kDefaultLimit, false);
}

}  // namespace sim::kernel

NTSTATUS KeQueryDpcWatchdogInformation(PKDPC_WATCHDOG_INFORMATION information) {
    if (sim::kernel::g_fail || information == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(information, sizeof(*information));
    information->DpcWatchdogLimit = sim::kernel::g_limit;
    information->DpcWatchdogCount = sim::kernel::g_count;
    return STATUS_SUCCESS;
}
