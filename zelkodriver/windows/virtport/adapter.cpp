// Adapter set-up and tear-down, the adapter-level port callbacks, the
// symbolic link, the storage-port arrival notifications and the limits gate
// of unit start.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// Storport passes this same device extension to the port callbacks, and the adapter record starts
// at its first byte, so the cast holds for that pointer only.
VirtportAdapter* AdapterOf(PVOID device_extension) {
    return static_cast<VirtportAdapter*>(device_extension);
}

// ---- Symbolic link -------------------------------------------------------
UNICODE_STRING LinkName() {
    // Static because RtlInitUnicodeString stores only a pointer to the text. An array on the stack
    // would be gone by the time the caller uses the returned name.
    static const WCHAR kLink[] = u"\\DosDevices\\Zelko-DIO";
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kLink);
    return name;
}

NTSTATUS CreateLink(VirtportAdapter* adapter) {
    ULONG needed = 0;
    // The first call passes no buffer and serves only to learn the size. A length mismatch is
    // therefore the expected answer. A success here would leave no usable size, so it is turned
    // into a failure rather than passed on as if a link existed.
    NTSTATUS status = ObQueryNameString(adapter->adapter_device, nullptr, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // The answer is the name's length plus the record in front of it and
    // its terminating zero (18 bytes).
    auto* info = static_cast<POBJECT_NAME_INFORMATION>(AllocPool(needed, kTagNameBuffer));
    if (info == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ObQueryNameString(adapter->adapter_device, info, needed, &needed);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING link = LinkName();
        status = IoCreateSymbolicLink(&link, &info->Name);
        if (NT_SUCCESS(status)) {
            // Set only once the link really exists. If the name was already taken, the mark stays
            // 0 and DeleteLink leaves the other owner's link alone.
            adapter->link_created = 1;
        }
    }
    // Freed on success as well as on failure: the link object holds its own copy of the target
    // name.
    FreePool(info, kTagNameBuffer);
    return status;
}

void DeleteLink(VirtportAdapter* adapter) {
    if (adapter->link_created) {
        UNICODE_STRING link = LinkName();
        IoDeleteSymbolicLink(&link);
        adapter->link_created = 0;
    }
}

// ---- Storage-port arrivals -----------------------------------------------
NTSTATUS PnpInterfaceNotify(PVOID notification, PVOID) {
    auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
    // Removals reach this callback too and are answered with success without any work.
    if (!IsEqualGUID(change->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
        return STATUS_SUCCESS;
    }
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (NT_SUCCESS(
            IoGetDeviceObjectPointer(change->SymbolicLinkName, FILE_READ_DATA, &file, &device))) {
        // IoGetDeviceObjectPointer references the file object, not the device. The device pointer
        // is good only while that reference is held, so the notification comes before the
        // dereference. A port that can't be opened is skipped.
        zelko_notify_pd_arrived(device);
        ObDereferenceObject(file);
    }
    return STATUS_SUCCESS;
}

NTSTATUS RegisterInterfaceNotify(VirtportAdapter* adapter) {
    GUID interface_class = GUID_DEVINTERFACE_STORAGEPORT;
    // Ports that are already present are reported as well, so the callback can run before this
    // call returns and before the handle is stored. It ignores its context argument and so does
    // not depend on the adapter's state.
    const NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        &interface_class, adapter->driver_object, PnpInterfaceNotify, adapter,
        &adapter->pnp_notification);
    if (!NT_SUCCESS(status)) {
        // A null handle is what tells UnregisterInterfaceNotify that there is nothing to undo.
        adapter->pnp_notification = nullptr;
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
                   "[ZelkoController ERROR] IoRegisterPlugPlayNotification() failed. Status=%08X\n",
                   status);
    }
    return status;
}

void UnregisterInterfaceNotify(VirtportAdapter* adapter) {
    if (adapter->pnp_notification != nullptr) {
        // The Ex form returns only after a callback in progress has ended. Clearing the handle
        // then makes a second call do nothing, which the failure path relies on: FailFindAdapter
        // calls this and then reaches it again through RemoveAdapter.
        IoUnregisterPlugPlayNotificationEx(adapter->pnp_notification);
        adapter->pnp_notification = nullptr;
    }
}

// ---- Context set-up ------------------------------------------------------
void InitCpuContext(VirtportAdapter* adapter, ULONG index, const PROCESSOR_NUMBER& processor,
                    ULONG node) {
    CpuContext* context = &adapter->cpu_ctx[index];
    context->adapter = adapter;
    context->index = index;
    context->processor = processor;
    context->node = node;
    // The limits are copies, so ReadTunables must have run before, and a later change of the
    // adapter's fields does not reach a context that is already set up.
    context->counter_limit = adapter->counter_limit;
    context->cqe_step_limit = adapter->cqe_step_limit;
    context->irq_step_limit = adapter->irq_step_limit;
    context->retry_interval = adapter->retry_interval;
    InitializeListHead(&context->queues);
    KeInitializeSpinLock(&context->lock);
    InitPollDpcs(context);
    RtlZeroMemory(&context->affinity, sizeof(context->affinity));
    context->affinity.Group = processor.Group;
    // The mask has one bit, counted within the processor's group. Processor 5 of group 1 gives
    // Group 1 and Mask 0x20.
    context->affinity.Mask = KAFFINITY(1) << processor.Number;
    InitializeSListHead(&context->retry_lists[0]);
    InitializeSListHead(&context->retry_lists[1]);
    context->retry_index = 0;
    context->retry_running = 0;
    context->retry_in_pass = 0;
    // Kernel timeouts take a negative value as a relative time in units of 100 ns, so an interval
    // of 10000 becomes -10000, one millisecond from now. A positive value would be read as an
    // absolute time.
    context->retry_period.QuadPart = -adapter->retry_interval;
    context->retry_thread = nullptr;
    // A synchronization event resets itself when it releases a waiter, so one set wakes one wait.
    // QueueFlush sets it when flushes are marked as stalled.
    KeInitializeEvent(&context->retry_event, SynchronizationEvent, FALSE);
}

// Undoes InitAdapterContext; safe on a half-built or already freed context.
void FreeAdapterContext(VirtportAdapter* adapter) {
    adapter->shutting_down = 1;
    DeleteLink(adapter);
    // Each pointer is cleared as its block is freed, so a repeated call finds null and frees
    // nothing twice.
    if (adapter->cpu_ctx != nullptr) {
        FreePool(adapter->cpu_ctx, kTagCpuContext);
        adapter->cpu_ctx = nullptr;
    }
    if (adapter->cpu_node != nullptr) {
        FreePool(adapter->cpu_node, kTagCpuNode);
        adapter->cpu_node = nullptr;
    }
    if (adapter->monitor != nullptr) {
        FreePool(adapter->monitor, kTagMonitor);
        adapter->monitor = nullptr;
    }
    FreeDriveGroups(adapter);
    UnmapEcam();
}

NTSTATUS InitAdapterContext(VirtportAdapter* adapter) {
    // This has to come first. The cleanup decides by null pointers and zero marks what was built,
    // so a failure further down may return at once and leave the undoing to the caller. Run after
    // ReadTunables, it would wipe the values just read.
    RtlZeroMemory(adapter, sizeof(*adapter));
    ReadTunables(adapter);
    adapter->cpu_count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    // Processors beyond kMaxQueues get no queue of their own. InitSrbExt folds their numbers onto
    // the existing queues.
    adapter->queue_count = adapter->cpu_count < kMaxQueues ? adapter->cpu_count : kMaxQueues;
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    adapter->qpc_frequency = frequency.QuadPart;

    // The two tables differ in length: cpu_node has an entry per processor, cpu_ctx one per queue.
    // An index that is valid for the first may be past the end of the second.
    adapter->cpu_node =
        static_cast<ULONG*>(AllocPool(sizeof(ULONG) * adapter->cpu_count, kTagCpuNode));
    if (adapter->cpu_node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter->cpu_ctx = static_cast<CpuContext*>(
        AllocPool(sizeof(CpuContext) * adapter->queue_count, kTagCpuContext));
    if (adapter->cpu_ctx == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID fdo = nullptr;
    PVOID pdo = nullptr;
    PVOID lower = nullptr;
    // The device objects are needed before the later steps: CreateLink asks for the name of
    // adapter_device, and RegisterInterfaceNotify passes driver_object, which is taken from it.
    if (StorPortExtendedFunction(ExtFunctionGetDeviceObjects, adapter, &fdo, &pdo, &lower) !=
        STOR_STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    adapter->adapter_device = static_cast<PDEVICE_OBJECT>(fdo);
    adapter->physical_device = static_cast<PDEVICE_OBJECT>(pdo);
    adapter->lower_device = static_cast<PDEVICE_OBJECT>(lower);
    adapter->driver_object = adapter->adapter_device->DriverObject;

    adapter->monitor = static_cast<MonitorContext*>(AllocPool(sizeof(MonitorContext), kTagMonitor));
    if (adapter->monitor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitCtlrMonitor(adapter);

    InitWbPool();
    NTSTATUS status = CreateLink(adapter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SetupDriveGroups(adapter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG index = 0; index < adapter->cpu_count; ++index) {
        PROCESSOR_NUMBER processor;
        status = KeGetProcessorNumberFromIndex(index, &processor);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // One record is room enough, because the query names a single processor and asks only for
        // its NUMA node.
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX info;
        ULONG length = sizeof(info);
        status = KeQueryLogicalProcessorRelationship(&processor, RelationNumaNode, &info, &length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        adapter->cpu_node[index] = info.NumaNode.NodeNumber;
        // The node is recorded for each processor, but a context is built only while the index
        // still lies inside cpu_ctx.
        if (index < adapter->queue_count) {
            InitCpuContext(adapter, index, processor, info.NumaNode.NodeNumber);
        }
    }
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The low half of the tick count since boot, so the value normally differs from one load of
    // the adapter to the next.
    adapter->firmware_revision = ticks.u.LowPart;
    KeInitializeSpinLock(&adapter->config_lock);
    InterlockedExchange(&adapter->limits_gate, 0);
    // Opened as the last step, so that a service request is not accepted while the drive groups,
    // contexts or locks are still being built.
    InterlockedExchange(&adapter->accepting_service_requests, 1);
    return STATUS_SUCCESS;
}

void WriteAdapterConfiguration(PPORT_CONFIGURATION_INFORMATION config) {
    // These two limits are only the resting values. ScsiUnitStart replaces them with those of the
    // unit being started, and ReleaseLimitsGate puts them back.
    config->MaximumTransferLength = kDefaultMaxTransfer;
    config->NumberOfPhysicalBreaks = kDefaultPhysicalBreaks;
    // A mask of 3 asks for buffers aligned to 4 bytes.
    config->AlignmentMask = 3;
    config->NumberOfBuses = 1;
    config->ScatterGather = TRUE;
    config->Master = TRUE;
    config->CachesData = FALSE;
    // Storport then gives data buffers a system address, reads and writes included. The driver
    // copies through that address itself, as CopyBack does for bounced reads.
    config->MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    config->MaximumNumberOfTargets = kMaxDriveGroups;
    config->MaximumNumberOfLogicalUnits = kMaxVirtualDrives;
    config->SrbType = SRB_TYPE_STORAGE_REQUEST_BLOCK;
    config->AddressType = STORAGE_ADDRESS_TYPE_BTL8;
    config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
    config->ResetTargetSupported = TRUE;
    config->WmiDataProvider = TRUE;
    // Full duplex lets requests start and complete on several processors at once, so state shared
    // between them needs interlocked operations or a lock.
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    config->InterruptSynchronizationMode = InterruptSupportNone;
    config->VirtualDevice = TRUE;
    // Eight logical units of 2047 requests each: an engine-path command
    // identifier is lun * 2048 + tag, so tags stay below 2048.
    config->MaxNumberOfIO = 16376;
    // With lun 3 and tag 5 the identifier is 3 * 2048 + 5 = 6149. With lun 7 and tag 2047 it is
    // 16383, the highest of the eight units. A tag of 2048 would run into the next unit's range.
    config->MaxIOsPerLun = 2047;
    config->InitialLunQueueDepth = 2047;
    config->FeatureSupport = STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES;
}

// Everything a failed set-up may have left: timers, both notifications, the
// context. Each step is safe when its part was never built.
ULONG FailFindAdapter(VirtportAdapter* adapter) {
    adapter->shutting_down = 1;
    DeletePollTimers(adapter);
    UnregisterInterfaceNotify(adapter);
    if (adapter->process_notify_registered) {
        UnregisterProcessNotify();
        adapter->process_notify_registered = 0;
    }
    // This repeats the steps above through RemoveAdapter. The cleared handle and the cleared mark
    // turn the second round of unregistering into nothing.
    VirtportHwFreeAdapterResources(adapter);
    return SP_RETURN_ERROR;
}

}  // namespace

ULONG VirtportHwFindAdapter(PVOID device_extension, PVOID, PVOID, PVOID, PCHAR,
                            PPORT_CONFIGURATION_INFORMATION config_info, PBOOLEAN) {
    VirtportAdapter* adapter = AdapterOf(device_extension);
    if (!NT_SUCCESS(InitAdapterContext(adapter))) {
        FreeAdapterContext(adapter);
        return FailFindAdapter(adapter);
    }
    if (!NT_SUCCESS(CreatePollTimers(adapter))) {
        // Cleaned up like every other failure: a bare answer would leave the
        // context's allocations, the link and the monitor block behind.
        return FailFindAdapter(adapter);
    }
    InitWmiContext(adapter);
    // Kept beyond this call because ScsiUnitStart and ReleaseLimitsGate later write the transfer
    // limits through it.
    adapter->config_info = config_info;
    WriteAdapterConfiguration(config_info);

    if (!NT_SUCCESS(RegisterProcessNotify(adapter))) {
        return FailFindAdapter(adapter);
    }
    // Set only after the registration succeeded, since both tear-down paths unregister by this
    // mark.
    adapter->process_notify_registered = 1;
    if (!NT_SUCCESS(RegisterInterfaceNotify(adapter))) {
        return FailFindAdapter(adapter);
    }
    // A failure here does not fail the adapter: it is still reported as found, the mark stays 0,
    // and RemoveAdapter skips the unregistering.
    if (NT_SUCCESS(RegisterVport(adapter->adapter_device, adapter->physical_device, adapter,
                                 VportPollDgCallback))) {
        adapter->vport_registered = 1;
    }
    return SP_RETURN_FOUND;
}

BOOLEAN VirtportHwInitialize(PVOID device_extension) {
    VirtportAdapter* adapter = AdapterOf(device_extension);
    PERF_CONFIGURATION_DATA perf;
    RtlZeroMemory(&perf, sizeof(perf));
    perf.Version = STOR_PERF_VERSION_6;
    perf.Size = sizeof(PERF_CONFIGURATION_DATA);
    // Two calls are needed. This one, with TRUE, only asks which optimizations the port supports;
    // the one below, with FALSE, turns on those that are both supported and wanted. If the query
    // fails, the adapter runs without them.
    if (StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, adapter, TRUE,
                                 &perf) == STOR_STATUS_SUCCESS) {
        const ULONG supported = perf.Flags;
        const ULONG wanted = STOR_PERF_CONCURRENT_CHANNELS | STOR_PERF_NO_SGL |
                             STOR_PERF_DPC_REDIRECTION | STOR_PERF_DPC_REDIRECTION_CURRENT_CPU |
                             STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO;
        perf.Version = STOR_PERF_VERSION_6;
        perf.Size = sizeof(PERF_CONFIGURATION_DATA);
        perf.Flags = supported & wanted;
        if (perf.Flags & STOR_PERF_CONCURRENT_CHANNELS) {
            // The channel count belongs to the concurrent-channels flag, so it is filled in only
            // when that flag survived the intersection.
            perf.ConcurrentChannels = adapter->cpu_count;
        }
        StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, adapter, FALSE,
                                 &perf);
    }
    BOOLEAN enabled = FALSE;
    // The monitor thread is created from the passive callback, because creating a thread needs
    // PASSIVE_LEVEL.
    StorPortNotification(EnablePassiveInitialization, adapter, VirtportHwPassiveInitialize,
                         &enabled);
    return TRUE;
}

BOOLEAN VirtportHwPassiveInitialize(PVOID device_extension) {
    CreateCtlrMonitorThread(AdapterOf(device_extension));
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS VirtportHwAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type,
                                                     PVOID parameters) {
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
        // MaxControlType is the number of entries in the list, so an index must be below it. With
        // a value of 2, the stop entry (index 1) is written and the restart entry (index 2) is
        // not, which would lie past the end.
        if (list->MaxControlType > ScsiStopAdapter) {
            list->SupportedTypeList[ScsiStopAdapter] = TRUE;
        }
        if (list->MaxControlType > ScsiRestartAdapter) {
            list->SupportedTypeList[ScsiRestartAdapter] = TRUE;
        }
    }
    // Stop and restart are acknowledged without work. The tear-down itself runs from
    // VirtportHwFreeAdapterResources.
    return ScsiAdapterControlSuccess;
}

SCSI_UNIT_CONTROL_STATUS VirtportHwUnitControl(PVOID device_extension, SCSI_UNIT_CONTROL_TYPE type,
                                               PVOID parameters) {
    VirtportAdapter* adapter = AdapterOf(device_extension);
    switch (type) {
        case ScsiQuerySupportedUnitControlTypes: {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST_UNIT*>(parameters);
            static const SCSI_UNIT_CONTROL_TYPE kSupported[] = {ScsiUnitStart, ScsiUnitRemove,
                                                                ScsiUnitSurpriseRemoval};
            for (SCSI_UNIT_CONTROL_TYPE supported : kSupported) {
                if (list->MaxControlType > static_cast<ULONG>(supported)) {
                    list->SupportedTypeList[supported] = TRUE;
                }
            }
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitStart: {
            auto* address = static_cast<PSTOR_ADDR_BTL8>(parameters);
            // Target and Lun index the dg and vd arrays just below, so they are checked first. The
            // null test must stay in front, as the others read through the pointer.
            if (address == nullptr || address->Type != STORAGE_ADDRESS_TYPE_BTL8 ||
                address->Path != 0 || address->Target >= kMaxDriveGroups ||
                address->Lun >= kMaxVirtualDrives) {
                return ScsiUnitControlUnsuccessful;
            }
            DgRecord* dg = &adapter->dg[address->Target];
            VdRecord* vd = &dg->vd[address->Lun];
            // Tested before the gate is tried, so a unit that is refused for its state never
            // closes the gate.
            if (dg->state != kDgWorking || vd->state != kVdWorking) {
                return ScsiUnitControlUnsuccessful;
            }
            // Units are started one at a time so that each sees its own
            // transfer limits while Storport configures it. The wait is bounded:
            // a gate whose holder never answers READ CAPACITY must not hang
            // every later unit start.
            LARGE_INTEGER step;
            step.QuadPart = -2 * 10000;  // 2 ms
            ULONG waited_ms = 0;
            // The exchange tests and closes the gate in one step, so only one of several
            // simultaneous starts gets through.
            while (InterlockedCompareExchange(&adapter->limits_gate, 1, 0) != 0) {
                if (waited_ms >= kLimitsGateWaitMs) {
                    LogError(
                        "Unit start of DG%d/VD%d gave up waiting for the transfer limits gate\n",
                        address->Target, address->Lun);
                    return ScsiUnitControlUnsuccessful;
                }
                // The delay blocks the thread, so a unit start must not arrive at DISPATCH_LEVEL.
                KeDelayExecutionThread(KernelMode, FALSE, &step);
                // Counts the delays asked for, not the time that passed, which can be longer as
                // the system timer rounds up. A limit of 10 would mean five delays and six
                // attempts.
                waited_ms += 2;
            }
            vd->limits_holder = 1;
            adapter->config_info->NumberOfPhysicalBreaks = vd->max_pages;
            // A drive with 256 pages gets 256 breaks and 256 * 4096 = 1048576 bytes, so the two
            // limits describe the same transfer.
            adapter->config_info->MaximumTransferLength = vd->max_pages * 4096;
            // The gate stays closed on success. It opens again when ReleaseLimitsGate is called
            // for this same drive.
            return ScsiUnitControlSuccess;
        }
        case ScsiUnitRemove:
        case ScsiUnitSurpriseRemoval:
            return ScsiUnitControlSuccess;
        default:
            return ScsiUnitControlUnsuccessful;
    }
}

void ReleaseLimitsGate(VirtportAdapter* adapter, VdRecord* vd) {
    // Both must hold, so a call for a drive that is not the holder changes nothing and may be made
    // freely.
    if (!vd->limits_holder || adapter->limits_gate != 1) {
        return;
    }
    // The holder mark goes with the gate, so a drive that held it once
    // cannot later release a gate that another unit holds.
    vd->limits_holder = 0;
    adapter->config_info->NumberOfPhysicalBreaks = kDefaultPhysicalBreaks;
    adapter->config_info->MaximumTransferLength = kDefaultMaxTransfer;
    // Opened only after the defaults are back. In the other order, the next unit could pass the
    // gate and have its own limits overwritten by these defaults.
    InterlockedExchange(&adapter->limits_gate, 0);
}

void VirtportHwFreeAdapterResources(PVOID device_extension) {
    VirtportAdapter* adapter = AdapterOf(device_extension);
    // At PASSIVE_LEVEL, ahead of freeing the context: the steps that wait.
    RemoveAdapter(adapter);
    // The thread has to be gone before FreeAdapterContext releases the monitor block.
    StopCtlrMonitorThread(adapter);
    // The poll DPCs that the timers or the engine's callback queued before
    // they were stopped run now, while the context they poll still exists.
    KeFlushQueuedDpcs();
    FreeAdapterContext(adapter);
    // The value 0xFF stands for all targets and all units, so what Storport still holds for path 0
    // ends with a link-down status.
    StorPortCompleteRequest(adapter, 0, 0xFF, 0xFF, SRB_STATUS_LINK_DOWN);
}

void RemoveAdapter(VirtportAdapter* adapter) {
    adapter->shutting_down = 1;
    // Without a bound service no engine answers the commands still queued;
    // the detaches then hold nothing back for them.
    if (adapter->bound_process == nullptr) {
        InterlockedExchange(&adapter->engine_stopped, 1);
    }
    // With neither a working group nor a drive there is nothing to detach, as after a failed
    // set-up or on a repeated call.
    if (adapter->working_dg_count != 0 || adapter->vd_count != 0) {
        DestroyAll(adapter);
    }
    // The retry events and retry lists lie inside cpu_ctx, so the threads must end before
    // FreeAdapterContext frees it.
    StopRetryThreads(adapter);
    DeletePollTimers(adapter);
    UnregisterInterfaceNotify(adapter);
    if (adapter->process_notify_registered) {
        UnregisterProcessNotify();
        adapter->process_notify_registered = 0;
    }
    // The bound service's exit notice no longer reaches this adapter; its
    // binding and the GPU-driver pins go with the adapter instead of staying
    // referenced for good.
    if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&adapter->bound_process),
                                   nullptr) != nullptr) {
        UnpinGpuDriver();
    }
    if (adapter->vport_registered) {
        UnregisterVport(adapter->adapter_device);
        adapter->vport_registered = 0;
    }
}

UCHAR HandlePnpRequest(VirtportAdapter* adapter, PVOID srb) {
    STOR_PNP_ACTION action;
    ULONG flags = 0;
    if (!SrbGetPnPInfo(srb, &action, &flags)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    const bool adapter_request = (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0;
    // Capabilities are answered for units only, while the removals below are taken for the adapter
    // only. Other combinations end as invalid requests.
    if (!adapter_request && action == StorQueryCapabilities) {
        const ULONG length = SrbGetDataTransferLength(srb);
        PVOID buffer = SrbGetDataBuffer(srb);
        if (length < sizeof(STOR_DEVICE_CAPABILITIES) || buffer == nullptr) {
            return SRB_STATUS_DATA_OVERRUN;
        }
        STOR_DEVICE_CAPABILITIES_FLAGS* capability;
        // The smaller layout was checked above as the minimum; the extended one is used only when
        // the buffer can hold it whole. Both paths leave `capability` at the flags of the layout
        // chosen, so the code below serves either.
        if (length >= sizeof(STOR_DEVICE_CAPABILITIES_EX)) {
            auto* ex = static_cast<STOR_DEVICE_CAPABILITIES_EX*>(buffer);
            ex->Version = 1;
            ex->Size = sizeof(STOR_DEVICE_CAPABILITIES_EX);
            ex->Address = 0;
            // All ones means that no number is given for the user interface to show.
            ex->UINumber = 0xFFFFFFFF;
            capability = &ex->Flags;
        } else {
            auto* classic = static_cast<STOR_DEVICE_CAPABILITIES*>(buffer);
            classic->Version = 1;
            capability = &classic->Flags;
        }
        capability->DeviceD1 = 0;
        capability->DeviceD2 = 0;
        capability->LockSupported = 0;
        capability->EjectSupported = 0;
        capability->DockDevice = 0;
        capability->UniqueID = 0;
        capability->SilentInstall = 0;
        capability->NoDisplayInUI = 0;
        capability->Reserved1 = 0;
        // Tells the system that the drive can leave while it is running.
        capability->Removable = 1;
        return SRB_STATUS_SUCCESS;
    }
    if (adapter_request && (action == StorRemoveDevice || action == StorSurpriseRemoval)) {
        // Arrives through HwStartIo at DISPATCH_LEVEL: only the mark here;
        // what waits runs in HwFreeAdapterResources.
        adapter->shutting_down = 1;
        return SRB_STATUS_SUCCESS;
    }
    return SRB_STATUS_INVALID_REQUEST;
}

SrbExt* InitSrbExt(VirtportAdapter* adapter, PVOID srb) {
    auto* ext = static_cast<SrbExt*>(SrbGetMiniportContext(srb));
    // The port reuses this memory, so what an earlier request left must go. A stale abort_status
    // would make CompleteCqe end the new request as aborted, and a stale on_complete would be
    // called by CompleteRequest.
    RtlZeroMemory(ext, sizeof(*ext));
    ext->link.Next = nullptr;
    ext->kind = kKindRequest;
    ext->adapter = adapter;
    ext->srb = srb;
    ext->function = SrbGetSrbFunction(srb);
    ext->data = SrbGetDataBuffer(srb);
    ext->length = SrbGetDataTransferLength(srb);
    SrbGetPathTargetLun(srb, &ext->path, &ext->target, &ext->lun);
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    // The function code lies at the same offset in the old and the new request layout, so it can
    // be read before the layout is known. Only the new one has RequestTag; for an old request the
    // tag stays 0.
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        ext->tag = block->RequestTag;
    }
    ext->cdb = SrbGetCdb(srb, &ext->cdb_length);
    PROCESSOR_NUMBER processor;
    // This number counts across all processor groups, which matches the index used to fill
    // cpu_node. The thread may move to another processor later; the values chosen from it stay
    // valid and only lose locality.
    ext->cpu_number = KeGetCurrentProcessorNumberEx(&processor);
    if (adapter->queue_count != 0) {
        // With 64 queues, processor 70 shares queue 6 with processor 6. The test above keeps the
        // remainder from dividing by zero before the queue count is set.
        ext->queue_index = ext->cpu_number % adapter->queue_count;
        if (adapter->cpu_ctx != nullptr) {
            ext->cpu_ctx = &adapter->cpu_ctx[ext->queue_index];
        }
    }
    // A processor outside the table leaves the pool at 0 from the clearing above.
    if (adapter->cpu_node != nullptr && ext->cpu_number < adapter->cpu_count) {
        ext->pool = adapter->cpu_node[ext->cpu_number];
    }
    return ext;
}

}  // namespace virtport
