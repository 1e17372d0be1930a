// Control requests of a member drive (SRB_FUNCTION_IO_CONTROL): dispatch by
// signature, and the "NvmeMini" requests the virtual miniport sends: reset,
// query, internal I/O, deallocation, security send and receive, drive-group
// id, controller disable and the volatile write cache.
//
// The busy flag: reset and disable take it (compare-exchange 0 -> 1) for
// their whole run; while it is set the HwStartIo gate refuses every other
// request, and a second taker answers BUSY. Whoever took it releases it on
// every path (a queued reset through RestartAdapter).
#include <cstring>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

constexpr ULONG kMaxDriveGroups = 4;
constexpr ULONG kPauseForever = 0xFFFFFFFF;
constexpr UCHAR kOpFlush = 0x00;
constexpr UCHAR kOpSecuritySend = 0x81;
constexpr UCHAR kOpSecurityReceive = 0x82;
constexpr ULONG kIdOacs = 256;

BOOLEAN SignatureIs(const PSRB_IO_CONTROL header, const char (&text)[9]) {
    return std::memcmp(header->Signature, text, 8) == 0;
}

BOOLEAN TakeBusy(ZelkoNvmeHbaExt* adapter) {
    return InterlockedCompareExchange(&adapter->busy, 1, 0) == 0;
}

void ReleaseBusy(ZelkoNvmeHbaExt* adapter) {
    InterlockedExchange(&adapter->busy, 0);
}

BOOLEAN Removing(ZelkoNvmeHbaExt* adapter) {
    return adapter->state == kStateRemoving || adapter->state == kStateSurpriseRemoving ||
           DeviceMissing(adapter);
}

// Stores a drive-group id: 0x28 for none (all ones) or one beyond the four
// groups, else 0x01.
UCHAR StoreDriveGroup(ZelkoNvmeHbaExt* adapter, ULONG id) {
    if (id == kNoDriveGroup || id >= kMaxDriveGroups) {
        return kSrbInvalidParameter;
    }
    InterlockedExchange(&adapter->dg_id, static_cast<LONG>(id));
    return kSrbSuccess;
}

UCHAR Reset(ZelkoNvmeHbaExt* adapter, SrbExt* request, const UCHAR* payload) {
    if (!TakeBusy(adapter)) {
        return kSrbBusy;
    }
    UCHAR status = StoreDriveGroup(adapter, Read<ULONG>(payload));
    if (status == kSrbSuccess) {
        if (Removing(adapter)) {
            status = kSrbError;
        } else if (adapter->restart_worker != nullptr || adapter->state == kStateRestartPending) {
            status = kSrbAborted;
        } else {
            status = 0;
        }
    }
    if (status != 0) {
        ReleaseBusy(adapter);
        return status;
    }
    StorPortPause(adapter, kPauseForever);
    InterlockedExchange(&adapter->controller_phase, kPhaseResetting);
    PollIntervalWait(adapter);
    if (StorPortInitializeWorker(adapter, &adapter->restart_worker) == STOR_STATUS_SUCCESS &&
        StorPortQueueWorkItem(adapter, RestartAdapter, adapter->restart_worker, request) ==
            STOR_STATUS_SUCCESS) {
        return 0;
    }
    // What the end of RestartAdapter would have done.
    InterlockedExchange(&adapter->controller_phase, kPhaseReady);
    StorPortResume(adapter);
    if (adapter->restart_worker != nullptr) {
        StorPortFreeWorker(adapter, adapter->restart_worker);
        adapter->restart_worker = nullptr;
    }
    ReleaseBusy(adapter);
    return kSrbError;
}

UCHAR DisableOnRequest(ZelkoNvmeHbaExt* adapter) {
    if (!TakeBusy(adapter)) {
        return kSrbBusy;
    }
    UCHAR status = kSrbError;
    if (!Removing(adapter)) {
        StorPortPause(adapter, kPauseForever);
        InterlockedExchange(&adapter->controller_phase, kPhaseDisabled);
        PollIntervalWait(adapter);
        // The controller is disabled before its commands are swept: until
        // then it may still transfer for them.
        const BOOLEAN disabled = NT_SUCCESS(DisableController(adapter));
        if (disabled || DeviceMissing(adapter)) {
            CompleteEverything(adapter, kSrbBusReset);
        }
        StorPortResume(adapter);
        status = disabled ? kSrbSuccess : kSrbError;
    }
    ReleaseBusy(adapter);
    return status;
}

UCHAR WriteCache(ZelkoNvmeHbaExt* adapter, SrbExt* request, const UCHAR* payload,
                 BOOLEAN enable) {
    if (adapter->state != kStateRunning || adapter->busy != 0 || DeviceMissing(adapter) ||
        (ReadRegister32(adapter, 0x1C) & 1) == 0 || ReadRegister64(adapter, 0x28) == 0 ||
        ReadRegister64(adapter, 0x30) == 0) {
        return kSrbError;
    }
    // Every member hears the request; only the drives of that group act.
    if (Read<ULONG>(payload) != static_cast<ULONG>(adapter->dg_id) ||
        (adapter->identify_controller[kIdVwc] & 1) == 0) {
        return kSrbSuccess;
    }
    BuildSetFeatures(&request->command, kFeatureVolatileWriteCache, enable ? 1 : 0);
    return SubmitAdminAsync(adapter, request);
}

// Security Send and Receive: parameters at payload +0 (drive id, SECP at
// +4, SPSP at +6, length at +8), data from payload +12, which is byte 40 of
// the request's buffer.
UCHAR Security(ZelkoNvmeHbaExt* adapter, SrbExt* request, const UCHAR* payload, BOOLEAN send) {
    if (adapter->state != kStateRunning || adapter->busy != 0 || !IoReady(adapter)) {
        return kSrbError;
    }
    const USHORT oacs = static_cast<USHORT>(adapter->identify_controller[kIdOacs] |
                                            adapter->identify_controller[kIdOacs + 1] << 8);
    if ((oacs & 1) == 0) {
        return kSrbInvalidRequest;
    }
    if (adapter->internal_queue == nullptr) {
        return kSrbInternalError;
    }
    const ULONG length = Read<ULONG>(payload + 8);
    if (length > kMaxSecurityLength) {
        return kSrbInvalidParameter;
    }
    // The data lies inside the request's buffer or the request is refused.
    const ULONG data_offset = kControlHeaderLength + 12;
    if (request->data_length < data_offset + length) {
        return kSrbBadSrbBlockLength;
    }
    NvmeCommand& command = request->command;
    RtlZeroMemory(&command, sizeof command);
    command.cdw0 = send ? kOpSecuritySend : kOpSecurityReceive;
    command.nsid = adapter->namespace_id;
    command.cdw10 = static_cast<ULONG>(payload[4]) << 24 | static_cast<ULONG>(Read<USHORT>(payload + 6)) << 8;
    command.cdw11 = length;
    if (length > 0 &&
        !BuildPrpFromBuffer(request, static_cast<PUCHAR>(request->data_buffer) + data_offset,
                            length)) {
        return kSrbOutOfResources;
    }
    if (!IoReady(adapter)) {
        return kSrbAborted;
    }
    // Security Send and Receive are admin commands: the I/O queues do not
    // know their opcodes.
    return SubmitAdminAsync(adapter, request);
}

UCHAR InternalIoFlush(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    RtlZeroMemory(&request->command, sizeof request->command);
    request->command.cdw0 = kOpFlush;
    request->command.nsid = adapter->namespace_id;
    return SubmitInternal(adapter, request);
}

UCHAR QueryInfo(ZelkoNvmeHbaExt* adapter, SrbExt* request, PUCHAR payload) {
    if (request->data_length < kControlHeaderLength + kPciNvmeInfoLength) {
        return kSrbBadSrbBlockLength;
    }
    auto* record = static_cast<PciNvmeRegistration*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PciNvmeRegistration), kTagBuffer));
    if (record == nullptr) {
        return kSrbOutOfResources;
    }
    BuildAdapterRegistration(adapter, record);
    RtlCopyMemory(payload, record, kPciNvmeInfoLength);
    ExFreePoolWithTag(record, kTagBuffer);
    return kSrbSuccess;
}

// "NvmeMini" requests name the virtual miniport as their sender and nothing
// checks that: one from a process could trim a namespace or aim internal
// I/O at kernel memory. Only a request that reached the port from kernel
// mode is served.
BOOLEAN FromKernel(PVOID srb) {
    auto* irp = static_cast<PIRP>(SrbGetOriginalRequest(srb));
    return irp != nullptr && irp->RequestorMode == KernelMode;
}

}  // namespace

UCHAR SubmitInternal(ZelkoNvmeHbaExt* adapter, SrbExt* request) {
    if (!IoReady(adapter)) {
        return kSrbAborted;
    }
    if (adapter->internal_queue == nullptr) {
        return kSrbNoDevice;
    }
    return SubmitCommand(adapter->internal_queue, request, &request->command);
}

UCHAR NvmeMiniDispatch(ZelkoNvmeHbaExt* adapter, SrbExt* request, PSRB_IO_CONTROL header) {
    PUCHAR payload = reinterpret_cast<PUCHAR>(header) + kControlHeaderLength;
    const ULONG room = request->data_length - kControlHeaderLength;
    // Every code but the query reads at least a group id or the parameters.
    auto needs = [&](ULONG bytes) { return room >= bytes; };
    switch (header->ControlCode) {
        case kNvmeMiniReset:
            return needs(4) ? Reset(adapter, request, payload) : kSrbBadSrbBlockLength;
        case kNvmeMiniQueryInfo:
            return QueryInfo(adapter, request, payload);
        case kNvmeMiniInternalIo:
        case kNvmeMiniVraidSubcmd: {
            if (!needs(40)) {
                return kSrbBadSrbBlockLength;
            }
            const ULONG type = Read<ULONG>(payload + 8);
            if (type == 2 && header->ControlCode == kNvmeMiniInternalIo) {
                return InternalIoFlush(adapter, request);
            }
            if (type > 1 && header->ControlCode == kNvmeMiniInternalIo) {
                return kSrbError;
            }
            return DataTransfer(adapter, request, payload);
        }
        case kNvmeMiniDealloc:
            return Deallocate(adapter, request);
        case kNvmeMiniSecureSend:
        case kNvmeMiniSecureRecv:
            return needs(12) ? Security(adapter, request, payload,
                                        header->ControlCode == kNvmeMiniSecureSend)
                             : kSrbBadSrbBlockLength;
        case kNvmeMiniSetDgId:
            return needs(4) ? StoreDriveGroup(adapter, Read<ULONG>(payload))
                            : kSrbBadSrbBlockLength;
        case kNvmeMiniCtrlerDisable:
            return DisableOnRequest(adapter);
        case kNvmeMiniEnableVwc:
        case kNvmeMiniDisableVwc:
            return needs(4) ? WriteCache(adapter, request, payload,
                                         header->ControlCode == kNvmeMiniEnableVwc)
                            : kSrbBadSrbBlockLength;
        default:
            return kSrbError;
    }
}

UCHAR ZelkoNvmeIoControl(ZelkoNvmeHbaExt* adapter, PVOID srb) {
    auto* request = static_cast<SrbExt*>(SrbGetMiniportContext(srb));
    auto* header = static_cast<PSRB_IO_CONTROL>(SrbGetDataBuffer(srb));
    if (request == nullptr || header == nullptr ||
        SrbGetDataTransferLength(srb) < kControlHeaderLength) {
        return kSrbInvalidParameter;
    }
    if (SignatureIs(header, "SCSIDISK") && (header->ControlCode >> 16) == 0x001B) {
        return kSrbInvalidRequest;
    }
    if (SignatureIs(header, "NvmeMini") && (header->ControlCode >> 16) == 0xE123) {
        return FromKernel(srb) ? NvmeMiniDispatch(adapter, request, header) : kSrbInvalidRequest;
    }
    if (SignatureIs(header, "PROTOCOL") && IsProtocolQuery(header->ControlCode)) {
        return ProtocolQuery(adapter, request);
    }
    if (SignatureIs(header, "FIRMWARE") && header->ControlCode == IOCTL_SCSI_MINIPORT_FIRMWARE) {
        return FirmwareRequest(adapter, request);
    }
    return kSrbInvalidRequest;
}

}  // namespace zelkonvme
