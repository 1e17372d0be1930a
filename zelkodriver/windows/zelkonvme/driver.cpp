// Driver entry and the adapter's life cycle: find, initialise, request
// dispatch, Plug and Play, stop and restart, bus reset and removal.
#include <cstdarg>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

// Connects the driver to StorPort and carries each adapter from discovery to removal. DriverEntry
// registers the callbacks; HwFindAdapter maps the registers, starts the admin queue and identifies
// the drive by polling; HwInitialize sets up interrupt handling and schedules the passive-level
// step, which creates the I/O queues, registers the drive and sets the state to running. From then
// on HwBuildIo, HwStartIo and the fast path admit work according to adapter->state and the busy
// flag. Stop, restart and removal change that state before they touch queue memory, and a restart
// rebuilds the queues in a worker.
constexpr ULONG kAllProcessorGroups = 0xFFFF;
constexpr ULONG kMinimumBarLength = 16384;
constexpr ULONG kConfigSpaceRead = 256;
constexpr ULONG kPnpStallUs = 50000;
constexpr UCHAR kSrbFunctionExecuteScsi = 0x00;
constexpr UCHAR kSrbFunctionIoControl = 0x02;
constexpr UCHAR kSrbDataOverrun = 0x12;
constexpr ULONG kMinimumControlLength = 28;
constexpr NTSTATUS kStatusNoExtension = ntstatus(0xC00002B6);

PDRIVER_DISPATCH g_port_internal_dispatch = nullptr;

// StorPort hands each callback the extension as an untyped pointer, sized in DriverEntry for this
// structure.
ZelkoNvmeHbaExt* Adapter(PVOID device_extension) {
    return static_cast<ZelkoNvmeHbaExt*>(device_extension);
}

// A value that is missing or cannot be read gives the fallback, so callers need no error path.
ULONG ReadParameter(ZelkoNvmeHbaExt* adapter, const char* name, ULONG fallback) {
    ULONG value = 0;
    ULONG length = sizeof value;
    if (!StorPortRegistryRead(adapter, reinterpret_cast<PUCHAR>(const_cast<char*>(name)), 1,
                              MINIPORT_REG_DWORD, reinterpret_cast<PUCHAR>(&value), &length)) {
        return fallback;
    }
    return value;
}

// Clearing the pointer makes repeated calls harmless; restart, failed start and removal can each
// get here.
void FreeInterruptTargets(ZelkoNvmeHbaExt* adapter) {
    if (adapter->interrupt_targets != nullptr) {
        ExFreePoolWithTag(adapter->interrupt_targets, kTagAdapter);
        adapter->interrupt_targets = nullptr;
    }
}

// Releases the queues after a failed bring-up, unless the controller may
// still transfer into them: it must be gone, never have become ready, or be
// disabled now. Otherwise the memory stays allocated.
void ReleaseAfterFailure(ZelkoNvmeHbaExt* adapter) {
    // The order matters: registers are read only on a device that is present, and a disable is
    // tried only when the controller reports ready.
    if (!DeviceMissing(adapter) && (ReadRegister32(adapter, 0x1C) & 1) != 0 &&
        !NT_SUCCESS(DisableController(adapter))) {
        ZelkoNvmeLogError("controller could not be disabled, queue memory kept\n");
        return;
    }
    ReleaseAllQueues(adapter);
}

void CompleteRequest(ZelkoNvmeHbaExt* adapter, PVOID srb, UCHAR status) {
    // The status goes in first, because after the notification the SRB belongs to the port and
    // must not be touched.
    SrbSetSrbStatus(srb, status);
    StorPortNotification(RequestComplete, adapter, srb);
}

// Sets the controller up: the register BAR, capabilities, admin queue and
// reset. Answers the NTSTATUS of the first failure.
NTSTATUS SetUpController(ZelkoNvmeHbaExt* adapter, PPORT_CONFIGURATION_INFORMATION config) {
    // Cleared first, so that a mapping from an earlier start cannot hide a failed search below.
    adapter->registers = nullptr;
    for (ULONG i = 0; i < config->NumberOfAccessRanges && config->AccessRanges != nullptr; ++i) {
        const ACCESS_RANGE& range = config->AccessRanges[i];
        // The first memory range of at least 16 KiB that can be mapped is taken. Given an I/O port
        // range, a 4 KiB memory range and a 16 KiB memory range, the third one wins.
        if (!range.RangeInMemory || range.RangeLength < kMinimumBarLength) {
            continue;
        }
        PVOID base = StorPortGetDeviceBase(adapter, PCIBus, config->SystemIoBusNumber,
                                           range.RangeStart, range.RangeLength, FALSE);
        if (base == nullptr) {
            continue;
        }
        adapter->registers = static_cast<PUCHAR>(base);
        adapter->bar_physical = static_cast<ULONG64>(range.RangeStart.QuadPart);
        adapter->bar_length = range.RangeLength;
        break;
    }
    if (adapter->registers == nullptr) {
        return kStatusDeviceConfigurationError;
    }
    // NVMe places the doorbells at offset 0x1000, which the minimum length above keeps inside the
    // mapping.
    adapter->doorbells = adapter->registers + 0x1000;
    adapter->doorbell_physical =
        static_cast<ULONG64>(MmGetPhysicalAddress(adapter->doorbells).QuadPart);
    if (!ReadCapabilities(adapter)) {
        return kStatusDeviceNotReady;
    }
    // The controller is reset only once the admin queue exists. Nothing is released here on
    // failure; HwFindAdapter does that through ReleaseAfterFailure.
    NTSTATUS status = CreateAdminQueue(adapter);
    if (NT_SUCCESS(status)) {
        status = ResetController(adapter);
    }
    return status;
}

}  // namespace

void ZelkoNvmeLogError(PCSTR format, ...) {
    // Prefix and message are two separate prints, so output from another processor can land
    // between them.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[ZELKO Error]");
    va_list args;
    va_start(args, format);
    vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, args);
    va_end(args);
}

// Replaces the port's handler for internal device control. A request is taken only if its
// DriverContext[0] holds the virtual miniport's device object; with no such object known, each one
// goes on to the port. A request taken here returns STATUS_PENDING even when it fails, with its
// real result in IoStatus.
NTSTATUS VraidFastPathDispatch(PDEVICE_OBJECT device, PIRP irp) {
    // Only the virtual miniport's direct reads are served here; everything
    // else is the port's.
    PDEVICE_OBJECT vport = GetVportDevObj();
    if (vport == nullptr || irp->Tail.Overlay.DriverContext[0] != vport) {
        if (g_port_internal_dispatch == nullptr) {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return g_port_internal_dispatch(device, irp);
    }
    // Must come before any path that completes the IRP, because each return below reports
    // STATUS_PENDING.
    IoMarkIrpPending(irp);
    auto fail = [irp](NTSTATUS status) {
        irp->IoStatus.Status = status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    };
    auto* adapter = static_cast<ZelkoNvmeHbaExt*>(GetZelkoNvmeHbaExt(device));
    if (adapter == nullptr) {
        return fail(kStatusNoExtension);
    }
    // The state and busy test matches the gate in HwStartIo, which these requests bypass, so a
    // reset or removal holds them off as well.
    if (adapter->state != kStateRunning || adapter->busy != 0 || !IoReady(adapter)) {
        return fail(kStatusInvalidDeviceState);
    }
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // The major function is tested first, because the DeviceIoControl parameters mean something
    // only for that kind of request. The input must be present and hold at least 8 bytes before
    // DirectRead receives it.
    if (location->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        location->Parameters.DeviceIoControl.InputBufferLength < 8 ||
        location->Parameters.DeviceIoControl.Type3InputBuffer == nullptr) {
        return fail(kStatusIoDeviceError);
    }
    // DirectRead takes over the IRP, which may already be complete when it returns, so nothing may
    // touch it after this call.
    DirectRead(adapter, irp, static_cast<PUCHAR>(location->Parameters.DeviceIoControl.Type3InputBuffer));
    return STATUS_PENDING;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    HW_INITIALIZATION_DATA data;
    RtlZeroMemory(&data, sizeof data);
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.AdapterInterfaceType = PCIBus;
    data.HwInitialize = ZelkoNvmeHwInitialize;
    data.HwStartIo = ZelkoNvmeHwStartIo;
    data.HwFindAdapter = ZelkoNvmeHwFindAdapter;
    data.HwResetBus = ZelkoNvmeHwResetBus;
    data.HwAdapterControl = ZelkoNvmeHwAdapterControl;
    data.HwBuildIo = ZelkoNvmeHwBuildIo;
    data.DeviceExtensionSize = sizeof(ZelkoNvmeHbaExt);
    // StorPort reserves this much per request, and it is what SrbGetMiniportContext later returns
    // as the SrbExt.
    data.SrbExtensionSize = kSrbExtSize;
    data.NumberOfAccessRanges = 3;
    data.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    data.NeedPhysicalAddresses = TRUE;
    data.TaggedQueuing = TRUE;
    data.AutoRequestSense = TRUE;
    data.MultipleRequestPerLu = TRUE;
    data.FeatureSupport = STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES | STOR_FEATURE_NVME;
    data.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    data.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
    const ULONG status = StorPortInitialize(driver_object, registry_path, &data, nullptr);
    if (status != STATUS_SUCCESS) {
        ZelkoNvmeLogError("ZelkoNvme StorPortInitialize failed: 0x%X\n", status);
        return static_cast<NTSTATUS>(status);
    }
    // StorPortInitialize fills the dispatch table, so the hook has to follow it. The old entry is
    // saved before it is replaced; the other way round, VraidFastPathDispatch would forward to
    // itself without end.
    g_port_internal_dispatch = driver_object->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
    driver_object->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = VraidFastPathDispatch;
    return STATUS_SUCCESS;
}

// Runs at first start and again after a PnP stop. Each failure return frees the interrupt targets,
// and releases the queues unless the controller might still transfer into them.
ULONG ZelkoNvmeHwFindAdapter(PVOID device_extension, PVOID, PVOID, PVOID, PCHAR,
                             PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    // On a restart the state is deliberately left at PnpStopped, because HwPassiveInitialize tests
    // the same value to decide whether to keep the queue pair id.
    const bool restarted = adapter->state == kStatePnpStopped;
    if (restarted) {
        // Started again after a PnP stop: new queues, the same ids.
        ReleaseAllQueues(adapter);
        FreeInterruptTargets(adapter);
    } else {
        InterlockedExchange(&adapter->state, kStateFound);
    }
    adapter->self = adapter;
    InterlockedExchange(&adapter->stalled, 0);
    adapter->config = config;
    adapter->bus_number = config->SystemIoBusNumber;
    adapter->slot_number = config->SlotNumber;

    UCHAR pci[kConfigSpaceRead];
    NTSTATUS failure = STATUS_SUCCESS;
    if (StorPortGetBusData(adapter, PCIConfiguration, config->SystemIoBusNumber,
                           config->SlotNumber, pci, sizeof pci) != sizeof pci) {
        failure = kStatusDeviceConfigurationError;
    }
    if (NT_SUCCESS(failure)) {
        // Configuration space is little-endian: bytes 0x34, 0x12 give 0x1234.
        adapter->vendor_id = static_cast<USHORT>(pci[0] | pci[1] << 8);
        // Starting limits of 32 pages, which at 4 KiB are 0x20000 bytes. IdentifyController
        // replaces them with the controller's own.
        adapter->max_transfer_pages = 32;
        adapter->max_transfer_bytes = 0x20000;
        adapter->processors = KeQueryActiveProcessorCountEx(kAllProcessorGroups);
        // The ids survive a PnP stop. Resetting them would lose the queue pair id still held from
        // the first start.
        if (!restarted) {
            InterlockedExchange(&adapter->qp_id, -1);
            InterlockedExchange(&adapter->dg_id, static_cast<LONG>(kNoDriveGroup));
        }
        // HwInitialize redirects messages 0 to 3, so at least four 16-byte entries are needed: 2
        // processors give 64 bytes, 6 give 96.
        const ULONG entries = adapter->processors > 4 ? adapter->processors : 4;
        adapter->interrupt_targets = ExAllocatePool2(POOL_FLAG_NON_PAGED, entries * 16, kTagAdapter);
        if (adapter->interrupt_targets == nullptr) {
            failure = kStatusInsufficientResources;
        }
    }
    if (NT_SUCCESS(failure)) {
        // Prepared here because ScsiRestartAdapter issues this DPC without any setup of its own.
        StorPortInitializeDpc(adapter, &adapter->restart_dpc, RestartAdapterDpc);
        StorPortExtendedFunction(ExtFunctionGetDeviceObjects, adapter, &adapter->adapter_device,
                                 &adapter->physical_device, &adapter->lower_device);
        // These values must be in place before SetUpController and IdentifyController, whose
        // command waits use the admin timeout and the poll interval.
        adapter->io_depth = kMaxIoDepth;
        adapter->admin_depth = kMaxAdminDepth;
        adapter->io_queue_count = kMaxIoQueues;
        adapter->ready_timeout_us = kInitialReadyTimeoutUs;
        adapter->admin_timeout_us = kAdminTimeoutUs;
        adapter->poll_interval_us = kPollIntervalUs;
        adapter->test_lu = ReadParameter(adapter, "TEST_LU", 0) != 0;
        const ULONG time = ReadParameter(adapter, "IntCoalescingTime", 0);
        const ULONG entries = ReadParameter(adapter, "IntCoalescingEntries", 0);
        // Limited before the cast to a byte. A registry value of 300 would otherwise be cut to 44,
        // but here becomes 8 for the time and 32 for the entries.
        adapter->coalescing_time = static_cast<UCHAR>(time > 8 ? 8 : time);
        adapter->coalescing_entries = static_cast<UCHAR>(entries > 32 ? 32 : entries);
        failure = SetUpController(adapter, config);
        if (!NT_SUCCESS(failure)) {
            // Never ready, or gone: nothing can be transferred any more.
            ReleaseAfterFailure(adapter);
            FreeInterruptTargets(adapter);
            return SP_RETURN_ERROR;
        }
        // Polls, because interrupts are not yet delivered during HwFindAdapter.
        failure = IdentifyController(adapter, TRUE);
        if (!NT_SUCCESS(failure)) {
            ReleaseAfterFailure(adapter);
            FreeInterruptTargets(adapter);
            return SP_RETURN_ERROR;
        }
    }
    // Reached only by failures before the controller was touched, in the bus data read or the
    // allocation; the later ones return above. The queues can therefore be released without
    // disabling anything.
    if (!NT_SUCCESS(failure)) {
        ReleaseAllQueues(adapter);
        FreeInterruptTargets(adapter);
        return SP_RETURN_ERROR;
    }
    // The transfer limits come from the identify data, so this has to follow IdentifyController.
    config->MaximumTransferLength = adapter->max_transfer_bytes;
    config->NumberOfPhysicalBreaks = adapter->max_transfer_pages;
    config->AlignmentMask = 3;
    config->NumberOfBuses = 1;
    config->ScatterGather = TRUE;
    config->Master = TRUE;
    config->CachesData = FALSE;
    config->MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    config->MaximumNumberOfTargets = 1;
    config->SrbType = SRB_TYPE_STORAGE_REQUEST_BLOCK;
    config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
    config->ResetTargetSupported = TRUE;
    config->MaximumNumberOfLogicalUnits = 1;
    config->WmiDataProvider = TRUE;
    // Full duplex lets HwStartIo run at the same time as the interrupt routine, so state they
    // share needs its own locking or interlocked access.
    config->SynchronizationModel = StorSynchronizeFullDuplex;
    config->HwMSInterruptRoutine = ZelkoNvmeHwMSInterrupt;
    config->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    config->RequestedDumpBufferSize = 0;
    config->VirtualDevice = FALSE;
    config->MaxNumberOfIO = 256;
    config->MaxIOsPerLun = 256;
    config->InitialLunQueueDepth = 256;
    config->FeatureSupport = STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES;
    // Must be called from HwFindAdapter and after config is filled in, since the port uses those
    // settings for the allocation.
    adapter->uncached = StorPortGetUncachedExtension(adapter, config, kUncachedExtensionSize);
    return SP_RETURN_FOUND;
}

// Negotiates the port's performance options, then requests the passive-level step that finishes
// the bring-up. If the port cannot report its options, the adapter goes on without them; if it
// refuses the chosen set, initialisation fails.
BOOLEAN ZelkoNvmeHwInitialize(PVOID device_extension) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    PERF_CONFIGURATION_DATA perf{};
    perf.Version = STOR_PERF_VERSION_6;
    perf.Size = sizeof perf;
    // TRUE asks which options the port supports; the second call, with FALSE, applies the
    // selection. Only flags reported here may be requested.
    if (StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, adapter, TRUE,
                                 &perf) == STOR_STATUS_SUCCESS) {
        const ULONG supported = perf.Flags;
        PERF_CONFIGURATION_DATA wanted{};
        wanted.Version = perf.Version;
        wanted.Size = sizeof wanted;
        if ((supported & STOR_PERF_CONCURRENT_CHANNELS) != 0) {
            wanted.Flags |= STOR_PERF_CONCURRENT_CHANNELS;
            wanted.ConcurrentChannels = adapter->processors;
        }
        if ((supported & STOR_PERF_DPC_REDIRECTION) != 0) {
            wanted.Flags |= STOR_PERF_DPC_REDIRECTION;
            if ((supported & STOR_PERF_INTERRUPT_MESSAGE_RANGES) != 0) {
                wanted.Flags |= STOR_PERF_INTERRUPT_MESSAGE_RANGES;
                wanted.FirstRedirectionMessageNumber = 0;
                wanted.LastRedirectionMessageNumber = 3;
            }
            if ((supported & STOR_PERF_ADV_CONFIG_LOCALITY) != 0) {
                wanted.Flags |= STOR_PERF_ADV_CONFIG_LOCALITY;
                // The port writes the processor affinity of each message into this array, so it
                // must stay allocated and cover the message range given above.
                wanted.MessageTargets = adapter->interrupt_targets;
                adapter->numa_node = static_cast<USHORT>(perf.DeviceNode);
                wanted.DeviceNode = perf.DeviceNode;
            }
        }
        if (StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations, adapter, FALSE,
                                     &wanted) != STOR_STATUS_SUCCESS) {
            return FALSE;
        }
    }
    BOOLEAN enabled = FALSE;
    // Feature commands, pool allocation and queue creation are left to a callback at passive
    // level, as this routine runs at raised IRQL. The adapter accepts no normal requests until
    // that callback sets it running.
    StorPortNotification(EnablePassiveInitialization, adapter, ZelkoNvmeHwPassiveInitialize,
                         &enabled);
    return TRUE;
}

// Gathers the adapter's current values for BuildRegistration. Both HwPassiveInitialize and the
// NvmeMini query use it, so the virtual miniport sees the same fields either way. Values such as
// qp_id and io_queue_objects are final only after the I/O queues exist.
void BuildAdapterRegistration(ZelkoNvmeHbaExt* adapter, PciNvmeRegistration* record) {
    RegistrationSource source{};
    source.bar_address = adapter->bar_physical;
    source.bar_length = adapter->bar_length;
    source.cap = adapter->cap;
    source.qp_id = adapter->qp_id;
    source.io_queue_objects = adapter->io_queue_objects;
    source.io_depth = adapter->io_depth;
    source.max_transfer_pages = adapter->max_transfer_pages;
    source.emulated = adapter->emulated;
    source.identify_controller = adapter->identify_controller;
    // With no namespace found, the buffer holds no identify data, so null is passed instead.
    source.identify_namespace =
        adapter->namespace_count > 0 ? adapter->identify_namespace[0] : nullptr;
    source.nqn = adapter->nqn;
    source.namespace_id = adapter->namespace_id;
    source.numa_node = adapter->numa_node;
    source.device_object = adapter->adapter_device;
    source.registers = adapter->registers;
    source.doorbell_physical = adapter->doorbell_physical;
    source.doorbell_mapping = adapter->doorbells;
    source.device_extension =
        adapter->adapter_device != nullptr
            ? static_cast<PDEVICE_OBJECT>(adapter->adapter_device)->DeviceExtension
            : nullptr;
    source.adapter = adapter;
    BuildRegistration(record, source);
}

// Last step of the bring-up: obtain an id, set features, create the I/O queues, register, then
// open the gate. Each step runs only if the earlier ones worked. On failure the state is not set
// to running, so HwStartIo keeps refusing normal requests.
BOOLEAN ZelkoNvmeHwPassiveInitialize(PVOID device_extension) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    auto* record = static_cast<PciNvmeRegistration*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PciNvmeRegistration), kTagAdapter));
    if (record == nullptr) {
        return FALSE;
    }
    const bool restarted = adapter->state == kStatePnpStopped;
    BOOLEAN ok = TRUE;
    if (!restarted) {
        // Allocated only at the first start. If a later step fails, the id stays in the adapter
        // and CommonRemoval gives it back.
        const LONG id = zelko_alloc_pd_qp_id();
        if (id < 0) {
            ok = FALSE;
        } else {
            InterlockedExchange(&adapter->qp_id, id);
        }
    }
    // Must precede CreateIoQueues, because it negotiates the number of I/O queues.
    if (ok && !NT_SUCCESS(SetControllerFeatures(adapter))) {
        ok = FALSE;
    }
    if (ok && !NT_SUCCESS(CreateIoQueues(adapter, adapter->qp_id))) {
        ok = FALSE;
    }
    // With TEST_LU on, the drive answers SCSI requests itself and is not offered to the virtual
    // miniport. registered records the call, so that removal undoes it only if it happened.
    if (ok && !adapter->test_lu) {
        adapter->emulated = IsEmulatedVendor(adapter->vendor_id);
        BuildAdapterRegistration(adapter, record);
        zelko_register_pci_nvme(record, restarted ? 1 : 0);
        adapter->registered = 1;
    }
    ExFreePoolWithTag(record, kTagAdapter);
    if (!ok) {
        return FALSE;
    }
    // The phase is set before the state, so a request admitted by the running state does not find
    // an old phase.
    InterlockedExchange(&adapter->controller_phase, kPhaseReady);
    InterlockedExchange(&adapter->state, kStateRunning);
    return TRUE;
}

// First gate for a request. FALSE tells the port not to call HwStartIo, so each refusal must
// complete the SRB here first.
BOOLEAN ZelkoNvmeHwBuildIo(PVOID device_extension, PVOID srb) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    auto* request = static_cast<SrbExt*>(SrbGetMiniportContext(srb));
    // The extension is initialised before any check, so even a refused request does not carry
    // contents left by an earlier one.
    if (request != nullptr) {
        InitSrbExt(request, adapter, srb);
    }
    if (adapter->state != kStateRunning || adapter->busy != 0) {
        CompleteRequest(adapter, srb, kSrbInternalError);
        return FALSE;
    }
    UCHAR status = 0;
    switch (SrbGetSrbFunction(srb)) {
        // SCSI requests are served only in TEST_LU mode, and then only for path 0, target 0, unit
        // 0. Each wrong part of the address has its own status.
        case kSrbFunctionExecuteScsi: {
            UCHAR path = 0, target = 0, lun = 0;
            SrbGetPathTargetLun(srb, &path, &target, &lun);
            if (!adapter->test_lu) {
                status = kSrbInvalidRequest;
            } else if (path != 0) {
                status = 0x07;
            } else if (target != 0) {
                status = 0x21;
            } else if (lun != 0) {
                status = kSrbInvalidLun;
            }
            break;
        }
        case kSrbFunctionIoControl:
            // Guarantees a buffer of at least 28 bytes, so the control header can be read later.
            if (SrbGetDataBuffer(srb) == nullptr ||
                SrbGetDataTransferLength(srb) < kMinimumControlLength) {
                status = kSrbInvalidParameter;
            }
            break;
        case SRB_FUNCTION_WMI:
        case SRB_FUNCTION_PNP:
            break;
        default:
            status = kSrbInvalidRequest;
            break;
    }
    if (status != 0) {
        CompleteRequest(adapter, srb, status);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN ZelkoNvmeHwStartIo(PVOID device_extension, PVOID srb) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    // Plug and Play requests reach the adapter whatever its state (removal
    // runs on a stopped adapter too).
    const ULONG function = SrbGetSrbFunction(srb);
    // Tested again because a stop, removal or reset may have begun since HwBuildIo let the request
    // through.
    if (function != SRB_FUNCTION_PNP && (adapter->state != kStateRunning || adapter->busy != 0)) {
        CompleteRequest(adapter, srb, kSrbInternalError);
        return TRUE;
    }
    // A handler returning 0 has taken the request over and it completes later, so it must not be
    // touched here. Any other value is final and is reported below.
    UCHAR status;
    switch (function) {
        case SRB_FUNCTION_PNP:
            status = ZelkoNvmePnp(adapter, srb);
            break;
        case kSrbFunctionIoControl:
            status = ZelkoNvmeIoControl(adapter, srb);
            break;
        case kSrbFunctionExecuteScsi:
            // HwBuildIo let it through: TEST_LU is on and it names unit 0.
            status = ScsiTranslate(adapter, static_cast<SrbExt*>(SrbGetMiniportContext(srb)));
            break;
        default:
            status = kSrbInvalidRequest;
            break;
    }
    if (status != 0) {
        CompleteRequest(adapter, srb, status);
    }
    return TRUE;
}

namespace {

UCHAR Capabilities(PVOID srb) {
    auto* data = static_cast<PUCHAR>(SrbGetDataBuffer(srb));
    const ULONG length = SrbGetDataTransferLength(srb);
    // A buffer too small even for the shorter structure is refused before anything is written.
    if (data == nullptr || length < sizeof(STOR_DEVICE_CAPABILITIES)) {
        return kSrbDataOverrun;
    }
    // The buffer length selects the structure. The extended form also hides the device from the
    // user interface and marks its slot number as unknown with all ones; the short form reports
    // that surprise removal is acceptable.
    if (length >= sizeof(STOR_DEVICE_CAPABILITIES_EX)) {
        auto* capabilities = reinterpret_cast<STOR_DEVICE_CAPABILITIES_EX*>(data);
        RtlZeroMemory(&capabilities->Flags, sizeof capabilities->Flags);
        capabilities->Version = 1;
        capabilities->Size = sizeof(STOR_DEVICE_CAPABILITIES_EX);
        capabilities->Flags.Removable = 1;
        capabilities->Flags.NoDisplayInUI = 1;
        capabilities->Address = 0;
        capabilities->UINumber = 0xFFFFFFFF;
    } else {
        auto* capabilities = reinterpret_cast<STOR_DEVICE_CAPABILITIES*>(data);
        RtlZeroMemory(&capabilities->Flags, sizeof capabilities->Flags);
        capabilities->Version = 1;
        capabilities->Flags.Removable = 1;
        capabilities->Flags.SurpriseRemovalOK = 1;
    }
    return kSrbSuccess;
}

// Shared end of orderly and surprise removal. The state changes first so new requests are refused,
// then outstanding commands are completed before their queue memory is released. The cleared flag
// and id keep a second call from unregistering or freeing the id twice.
void CommonRemoval(ZelkoNvmeHbaExt* adapter) {
    InterlockedExchange(&adapter->state, kStateRemoved);
    InterlockedExchange(&adapter->controller_phase, kPhaseRemoved);
    CompleteEverything(adapter, kSrbNoDevice);
    ReleaseAllQueues(adapter);
    if (adapter->registered) {
        // Unregistering needs the id, so it comes before the id is freed and set to -1.
        zelko_unregister_pci_nvme(adapter->qp_id, 1);
        adapter->registered = 0;
    }
    if (adapter->qp_id >= 0) {
        zelko_free_pd_qp_id(adapter->qp_id);
        InterlockedExchange(&adapter->qp_id, -1);
    }
    FreeInterruptTargets(adapter);
}

}  // namespace

UCHAR ZelkoNvmePnp(ZelkoNvmeHbaExt* adapter, PVOID srb) {
    STOR_PNP_ACTION action{};
    ULONG flags = 0;
    if (!SrbGetPnPInfo(srb, &action, &flags)) {
        return kSrbInvalidRequest;
    }
    // Requests for the adapter drive its life cycle; those for a unit are refused except for the
    // capabilities query.
    if ((flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0) {
        switch (action) {
            case StorStopDevice:
                // Only closes the gate and waits 50 ms for requests already past it. The
                // controller is disabled later by ScsiStopAdapter, and the queues stay until
                // HwFindAdapter runs again.
                InterlockedExchange(&adapter->state, kStatePnpStopped);
                StorPortStallExecution(kPnpStallUs);
                return kSrbSuccess;
            case StorRemoveDevice:
                InterlockedExchange(&adapter->state, kStateRemoving);
                StorPortStallExecution(kPnpStallUs);
                // The controller is shut down while its queues still exist; CommonRemoval releases
                // them right after.
                ShutdownController(adapter);
                CommonRemoval(adapter);
                return kSrbSuccess;
            case StorSurpriseRemoval:
                // The device is already gone, so there is no settling time and no shutdown
                // command.
                InterlockedExchange(&adapter->state, kStateSurpriseRemoving);
                CommonRemoval(adapter);
                return kSrbSuccess;
            default:
                return kSrbInvalidRequest;
        }
    }
    if (action == StorQueryCapabilities) {
        return Capabilities(srb);
    }
    return kSrbInvalidRequest;
}

SCSI_ADAPTER_CONTROL_STATUS ZelkoNvmeHwAdapterControl(PVOID device_extension,
                                                      SCSI_ADAPTER_CONTROL_TYPE type,
                                                      PVOID parameters) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    switch (type) {
        case ScsiQuerySupportedControlTypes: {
            auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
            // The port's list may be shorter than these indexes, and writing past MaxControlType
            // would overrun it.
            if (ScsiStopAdapter < list->MaxControlType) {
                list->SupportedTypeList[ScsiStopAdapter] = TRUE;
            }
            if (ScsiRestartAdapter < list->MaxControlType) {
                list->SupportedTypeList[ScsiRestartAdapter] = TRUE;
            }
            return ScsiAdapterControlSuccess;
        }
        case ScsiStopAdapter:
            // After a PnP stop the state has to stay as it is, since HwFindAdapter recognises the
            // restart by it. In any other case the stop only marks the adapter, and a later
            // ScsiRestartAdapter rebuilds the controller.
            if (adapter->state == kStatePnpStopped) {
                DisableController(adapter);
            } else {
                InterlockedExchange(&adapter->state, kStateStopped);
            }
            return ScsiAdapterControlSuccess;
        case ScsiRestartAdapter:
            InterlockedExchange(&adapter->state, kStateRestartPending);
            // The restart waits on the controller and allocates memory, which cannot be done at
            // this IRQL. It goes through a DPC, which then queues a worker. FALSE means the DPC
            // was already queued.
            return StorPortIssueDpc(adapter, &adapter->restart_dpc, nullptr, nullptr)
                       ? ScsiAdapterControlSuccess
                       : ScsiAdapterControlUnsuccessful;
        default:
            return ScsiAdapterControlUnsuccessful;
    }
}

// Intermediate step from the adapter control callback to the worker. It gives up if removal has
// begun or the device is gone, leaving the cleanup to the removal path.
void RestartAdapterDpc(PSTOR_DPC, PVOID device_extension, PVOID, PVOID) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    if (adapter->state == kStateRemoving || adapter->state == kStateSurpriseRemoving) {
        ZelkoNvmeLogError("[RestartAdapter] miniport adapter removing, abort restart...\n");
        return;
    }
    if (DeviceMissing(adapter)) {
        ZelkoNvmeLogError("[RestartAdapter] nvme device missing, abort restart...\n");
        return;
    }
    StorPortInitializeWorker(adapter, &adapter->restart_worker);
    const ULONG status =
        StorPortQueueWorkItem(adapter, RestartAdapter, adapter->restart_worker, nullptr);
    if (status != STOR_STATUS_SUCCESS) {
        ZelkoNvmeLogError("[RestartAdapter] StorPortQueueWorkItem() failed. status=%X\n", status);
    }
}

// Tears the controller down and repeats the bring-up without HwFindAdapter. It is queued either by
// the DPC, with no request, or by the NvmeMini reset, which has paused the port, taken the busy
// flag and passed the request to answer.
void RestartAdapter(PVOID device_extension, PVOID context, PVOID worker) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    auto* request = static_cast<SrbExt*>(context);
    // Checked between the stages because removal can begin, or the device can vanish, while the
    // worker runs.
    auto removing = [&] {
        return adapter->state == kStateRemoving || adapter->state == kStateSurpriseRemoving ||
               DeviceMissing(adapter);
    };
    BOOLEAN ok = FALSE;
    bool aborted = removing();
    if (!aborted) {
        // The controller is disabled before its commands are completed and
        // their memory released: it may still transfer for them until then.
        ok = NT_SUCCESS(DisableController(adapter));
        // If the disable fails, no command is completed and no queue is released, because the
        // controller may still use that memory.
        if (ok) {
            CompleteEverything(adapter, kSrbBusReset);
            ReleaseAllQueues(adapter);
            // Each call runs only if the one before it succeeded. IdentifyController does not poll
            // here, unlike in HwFindAdapter, because interrupts are already connected.
            ok = NT_SUCCESS(CreateAdminQueue(adapter)) && NT_SUCCESS(ResetController(adapter)) &&
                 NT_SUCCESS(IdentifyController(adapter, FALSE));
        }
        // The assignment inside the condition is intended: it records an abort for the log and the
        // result below. When ok is already false, aborted keeps its value and the failure counts
        // as an ordinary one.
        if (ok && !(aborted = removing())) {
            ok = NT_SUCCESS(SetControllerFeatures(adapter));
            if (ok && !(aborted = removing())) {
                // The same queue pair id is used again, so the drive keeps its identity across the
                // restart.
                ok = NT_SUCCESS(CreateIoQueues(adapter, adapter->qp_id));
                if (ok) {
                    InterlockedExchange(&adapter->stalled, 0);
                    // Set only after the I/O queues exist, so that no request is admitted before
                    // there is a queue to take it.
                    InterlockedExchange(&adapter->state, kStateRunning);
                }
            }
        }
    }
    if (aborted) {
        ok = FALSE;
        ZelkoNvmeLogError(
            "[RestartAdapter] miniport adapter removing or nvme device missing, abort restart "
            "worker...\n");
    }
    // From here on the steps run on success, failure and abort alike; skipping them would leave
    // the port paused and the busy flag set after a reset.
    InterlockedExchange(&adapter->controller_phase, kPhaseReady);
    StorPortResume(adapter);
    StorPortFreeWorker(adapter, worker);
    // Cleared only if it still names this worker. Reset refuses to start while the field is set,
    // so a stale value would block later resets.
    if (adapter->restart_worker == worker) {
        adapter->restart_worker = nullptr;
    }
    // Releases the flag that Reset took on behalf of this worker; if nobody holds it, nothing
    // changes.
    InterlockedCompareExchange(&adapter->busy, 0, 1);
    // The answer goes last: a request sent as soon as it arrives must find
    // the adapter ready and the busy flag clear.
    if (request != nullptr) {
        CompleteSrbExt(request, ok ? kSrbSuccess : kSrbError);
    }
}

// Resets nothing on the controller: it logs, moves the phase to resetting and straight back to
// ready, and reports success. The controller is really reset by RestartAdapter.
BOOLEAN ZelkoNvmeHwResetBus(PVOID device_extension, ULONG path_id) {
    ZelkoNvmeHbaExt* adapter = Adapter(device_extension);
    ZelkoNvmeLogError("ZelkoNvme ResetBus: PathId: %u\n", path_id);
    // Commands still on the controller are left to it (or to the queue
    // timer): completing them here would free memory it may still write.
    InterlockedExchange(&adapter->controller_phase, kPhaseResetting);
    InterlockedExchange(&adapter->controller_phase, kPhaseReady);
    return TRUE;
}

}  // namespace zelkonvme
