// The miniport's calls into the storage port driver that are not about one
// queue: notifications (a request's completion, a bus change, the passive
// initialisation), the extended functions (pool, performance options, device
// objects, service-request completion, work items), registry reads and pool.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "sim/common/faults.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_adapter.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

// With queued_only set this counts runs that were queued and have not started yet, otherwise the
// items that were initialised and not freed. One item queued twice before a worker gets to it is
// therefore 2 in the first count and 1 in the second. Both change under g_mutex, so the lock gives
// a consistent reading.
size_t miniport_work_item_count(Adapter* adapter, bool queued_only) {
    std::lock_guard lock(g_mutex);
    return queued_only ? adapter->work_items_queued : adapter->work_items.size();
}

// Sets the mask that the performance case of StorPortExtendedFunction both reports to a query and
// checks a request against. A configuration that was already applied stays as it is.
void set_supported_performance_flags(ULONG flags) {
    g_supported_perf = flags;
}

// Returns a copy of the last configuration that was accepted; a refused request leaves the earlier
// one in place.
PERF_CONFIGURATION_DATA applied_performance(Adapter* adapter) {
    return adapter->applied;
}

}  // namespace sim::kernel::storport

using namespace sim::kernel;
using namespace sim::kernel::storport;

// The type decides which variable arguments follow, and each case must read its own in the
// caller's order. The adapter is looked up before va_start, and the cases leave by break rather
// than return, so va_end runs on every path that started the list.
ULONG StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID device_extension, ...) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, device_extension);
    ULONG status = STOR_STATUS_SUCCESS;
    switch (type) {
        case RequestComplete: {
            PVOID srb = va_arg(args, PVOID);
            // Declared outside the locked block so that ownership can be carried out of it:
            // finish_scsi and finish_control run after g_mutex has been released.
            std::unique_ptr<PendingScsi> finished;
            std::unique_ptr<PendingControl> control;
            {
                std::lock_guard lock(g_mutex);
                // Dropped whatever branch follows, including the one that will send the request
                // again.
                adapter->mdls.erase(srb);
                auto it = adapter->pending.find(srb);
                auto found = adapter->controls.find(srb);
                // Control requests are looked up first. Only an SRB that is not among them is
                // offered to the busy retry, and only one that is not retried counts as finished.
                if (found != adapter->controls.end()) {
                    control = std::move(found->second);
                    adapter->controls.erase(found);
                } else if (it != adapter->pending.end() &&
                           retry_busy_locked(adapter, srb, it->second.get())) {
                    // sent again later
                } else if (it != adapter->pending.end()) {
                    forget_request(adapter, srb, it->second.get());
                    // Ownership moves out before the erase, which would otherwise destroy the
                    // request. After the move it->second is empty, so the unit and tag below have
                    // to be read through finished.
                    finished = std::move(it->second);
                    adapter->pending.erase(it);
                    adapter->tags_in_use[finished->unit].erase(finished->tag);
                } else {
                    // An SRB found in neither map is remembered as completed, and the call still
                    // reports success.
                    adapter->completed_srbs[srb] = true;
                }
            }
            if (finished) {
                finish_scsi(std::move(finished));
            }
            if (control) {
                finish_control(std::move(control));
            }
            break;
        }
        case BusChangeDetected: {
            (void)va_arg(args, int);
            {
                std::lock_guard lock(g_mutex);
                // The count rises within the call, while the rescan waits for its work item, so a
                // caller can see the new count before the rescan has had any effect.
                ++adapter->bus_changes;
            }
            // The adapter may be gone, or going, by the time the rescan runs.
            const unsigned number = adapter->number;
            detail::queue_work_item([number] { rescan_in_turn(number); });
            break;
        }
        // The routine is only stored here, not called. The result pointer is optional.
        case EnablePassiveInitialization: {
            auto routine = va_arg(args, PHW_PASSIVE_INITIALIZE_ROUTINE);
            auto* result = va_arg(args, PBOOLEAN);
            adapter->passive = routine;
            if (result != nullptr) {
                *result = TRUE;
            }
            break;
        }
        default:
            status = STOR_STATUS_NOT_IMPLEMENTED;
            break;
    }
    va_end(args);
    return status;
}

// Works like StorPortNotification: the function code fixes the number, types and order of the
// variable arguments, and a failing case sets status and breaks so that va_end is still reached.
// Of the cases here, those for work items take g_mutex themselves.
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE function, PVOID device_extension, ...) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, device_extension);
    ULONG status = STOR_STATUS_SUCCESS;
    switch (function) {
        case ExtFunctionAllocatePool: {
            (void)va_arg(args, ULONG);
            // The ULONG before the size is read only to step past it; without that read, size and
            // tag would be taken from the wrong arguments.
            const auto size = va_arg(args, SIZE_T);
            const auto tag = va_arg(args, ULONG);
            auto** block = va_arg(args, PVOID*);
            *block = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag);
            status = *block != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        case ExtFunctionFreePool:
            ExFreePool(va_arg(args, PVOID));
            break;
        // One code serves two calls: a nonzero query fills in the caller's structure, and zero
        // asks for the flags in it to be applied.
        case ExtFunctionInitializePerformanceOptimizations: {
            const int query = va_arg(args, int);
            auto* data = va_arg(args, PPERF_CONFIGURATION_DATA);
            // Tested before either direction, so an injected failure changes neither the caller's
            // data nor the applied configuration.
            if (sim::Faults::hit("ExtFunctionInitializePerformanceOptimizations")) {
                status = STOR_STATUS_UNSUCCESSFUL;
            } else if (query) {
                data->Version = STOR_PERF_VERSION_6;
                data->Size = sizeof(PERF_CONFIGURATION_DATA);
                data->Flags = g_supported_perf;
            } else if ((data->Flags & ~g_supported_perf) != 0) {
                // One unsupported bit refuses the whole request. With 0x5 supported, a request for
                // 0x7 leaves 0x7 & ~0x5 = 0x2 and fails, while 0x4 leaves 0 and is applied.
                status = STOR_STATUS_INVALID_PARAMETER;
            } else {
                adapter->applied = *data;
            }
            break;
        }
        case ExtFunctionGetDeviceObjects: {
            auto** fdo = va_arg(args, PVOID*);
            auto** pdo = va_arg(args, PVOID*);
            auto** lower = va_arg(args, PVOID*);
            // On this failure the three output pointers are left unwritten. On success the
            // physical device object is also given as the lower one.
            if (sim::Faults::hit("ExtFunctionGetDeviceObjects")) {
                status = STOR_STATUS_UNSUCCESSFUL;
                break;
            }
            *fdo = adapter->fdo;
            *pdo = adapter->pdo;
            *lower = adapter->pdo;
            break;
        }
        // Nothing here writes the IRP's status block, so the miniport must have filled it in
        // before this call.
        case ExtFunctionCompleteServiceIrp:
            IoCompleteRequest(va_arg(args, PIRP), IO_NO_INCREMENT);
            break;
        case ExtFunctionInitializeWorkItem: {
            auto** item = va_arg(args, PVOID*);
            *item = nullptr;
            // The output was cleared just above, so a failed initialisation leaves the caller with
            // null, which ExtFunctionQueueWorkItem refuses.
            if (sim::Faults::hit("ExtFunctionInitializeWorkItem")) {
                status = STOR_STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            std::lock_guard lock(g_mutex);
            // The item is a one-byte allocation whose address serves as the handle. Because the
            // vector holds pointers, that address stays the same when the vector grows or other
            // items are erased.
            adapter->work_items.push_back(std::make_unique<char>());
            *item = adapter->work_items.back().get();
            break;
        }
        case ExtFunctionQueueWorkItem: {
            auto routine = va_arg(args, PHW_WORKITEM);
            PVOID item = va_arg(args, PVOID);
            PVOID context = va_arg(args, PVOID);
            // Checked before the count is raised, so a refused call leaves nothing to undo.
            if (item == nullptr || routine == nullptr ||
                sim::Faults::hit("ExtFunctionQueueWorkItem")) {
                status = STOR_STATUS_UNSUCCESSFUL;
                break;
            }
            {
                std::lock_guard lock(g_mutex);
                ++adapter->work_items_queued;
            }
            // The routine runs at PASSIVE_LEVEL on a system worker; an adapter
            // removed meanwhile is not called.
            const unsigned number = adapter->number;
            PVOID extension = adapter->extension;
            detail::queue_work_item([number, extension, routine, item, context] {
                Adapter* current = adapter_numbered(number);
                if (current == nullptr) {
                    return;
                }
                {
                    std::lock_guard lock(g_mutex);
                    // Lowered before the routine runs, so a queued count of zero means that every
                    // run has started, not that it has ended. A run whose adapter is gone returns
                    // above without touching any count.
                    --current->work_items_queued;
                }
                // The routine takes the context before the item, the reverse of the order in which
                // the two were read from the argument list.
                detail::run_at_irql(PASSIVE_LEVEL, [&] { routine(extension, context, item); });
            });
            break;
        }
        case ExtFunctionFreeWorkItem: {
            PVOID item = va_arg(args, PVOID);
            std::lock_guard lock(g_mutex);
            // Matches by address. A pointer that is not in the list removes nothing, and the call
            // still succeeds.
            std::erase_if(adapter->work_items, [&](const auto& w) { return w.get() == item; });
            break;
        }
        default:
            status = STOR_STATUS_NOT_IMPLEMENTED;
            break;
    }
    va_end(args);
    return status;
}

// Reads a DWORD parameter of the adapter's driver. On entry *length is the buffer's size and on
// success the number of bytes written; every FALSE return leaves both the buffer and the length as
// they were.
BOOLEAN StorPortRegistryRead(PVOID device_extension, PUCHAR value_name, ULONG, ULONG type,
                             PUCHAR buffer, PULONG length) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr || sim::Faults::hit("StorPortRegistryRead")) {
        return FALSE;
    }
    if (type != MINIPORT_REG_DWORD || *length < sizeof(ULONG)) {
        return FALSE;
    }
    // "\Driver\virtport" -> "virtport"
    std::u16string driver = detail::name_of(adapter->driver);
    // If the name has no backslash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // name is kept.
    driver = driver.substr(driver.find_last_of(u'\\') + 1);
    const auto value = detail::driver_parameter(driver, reinterpret_cast<const char*>(value_name));
    if (!value) {
        return FALSE;
    }
    // Copied as bytes because a PUCHAR buffer need not be aligned for a ULONG.
    std::memcpy(buffer, &*value, sizeof(ULONG));
    *length = sizeof(ULONG);
    return TRUE;
}

ULONG StorPortAllocatePool(PVOID device_extension, ULONG bytes, ULONG tag, PVOID* buffer) {
    *buffer = nullptr;
    // The output is already null here, so each failing path hands back null. The extension is only
    // checked for belonging to an adapter.
    if (adapter_of(device_extension) == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    if (sim::Faults::hit("StorPortAllocatePool")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    *buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, tag);
    return *buffer != nullptr ? STOR_STATUS_SUCCESS : STOR_STATUS_INSUFFICIENT_RESOURCES;
}

// The extension is ignored, so unlike StorPortAllocatePool this does not need a known adapter.
ULONG StorPortFreePool(PVOID, PVOID buffer) {
    ExFreePool(buffer);
    return STOR_STATUS_SUCCESS;
}
