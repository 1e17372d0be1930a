// Control requests to the member drives' driver: "NvmeMini" requests sent as
// IOCTL_SCSI_MINIPORT to a member's device object, the service commands that
// forward to them, the write-cache switch of every member, and the set-up of
// a direct-read sub-command IRP.
//
// A request's context (tag "NMCX") holds the event, the status block, the
// output the member writes and the data it reads or writes. It is freed by
// the last of the waiter and the completion routine: a waiter that gives up
// after 3 s marks it abandoned, and the late completion then frees the
// request and the context itself. The service's own buffers never reach the
// member: data and replies are copied through the context.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

constexpr ULONG kTagRequest = PoolTag("PTIO");
constexpr ULONG kTagFanOut = PoolTag("ICTX");
constexpr ULONG kTagContext = PoolTag("NMCX");
constexpr ULONG kMemberRequestHeaderLength = 28;
constexpr ULONG kRequestTimeout = 3;  // seconds
constexpr ULONG kMaxSecurityLength = 4096;
constexpr ULONG kSecurityDataOffset = 40;
constexpr ULONG kSecurityParams = 12;
constexpr ULONG kInternalIoParams = 40;
constexpr NTSTATUS kStatusIrpFailed = ntstatus(0xC0000185);

enum : LONG { kWaiting = 0, kCompleted = 1, kAbandoned = 2 };

struct MiniContext {
    KEVENT event;
    IO_STATUS_BLOCK status_block;
    volatile LONG state;
    PUCHAR output;  // what the member returns, output_length bytes
    ULONG output_length;
    PUCHAR data;  // the data the member reads or writes by address
    ULONG data_length;
};

void FreeContext(MiniContext* context) {
    if (context->output != nullptr) {
        FreePool(context->output, kTagContext);
    }
    if (context->data != nullptr) {
        FreePool(context->data, kTagContext);
    }
    FreePool(context, kTagContext);
}

MiniContext* NewContext(ULONG output_length, ULONG data_length) {
    auto* context = static_cast<MiniContext*>(AllocPool(sizeof(MiniContext), kTagContext));
    if (context == nullptr) {
        return nullptr;
    }
    KeInitializeEvent(&context->event, SynchronizationEvent, FALSE);
    context->output_length = output_length;
    context->data_length = data_length;
    if ((output_length > 0 &&
         (context->output = static_cast<PUCHAR>(AllocPool(output_length, kTagContext))) == nullptr) ||
        (data_length > 0 &&
         (context->data = static_cast<PUCHAR>(AllocPool(data_length, kTagContext))) == nullptr)) {
        FreeContext(context);
        return nullptr;
    }
    return context;
}

NTSTATUS MiniCompletion(PDEVICE_OBJECT, PIRP irp, PVOID argument) {
    auto* context = static_cast<MiniContext*>(argument);
    if (InterlockedCompareExchange(&context->state, kCompleted, kWaiting) == kAbandoned) {
        // Nobody waits any more: the request and its context end here.
        IoFreeIrp(irp);
        FreeContext(context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_CONTINUE_COMPLETION;
}

// Sends the request and waits at most 3 s. Answers the request's status;
// `*kept` tells whether the context is still the caller's (it is not after
// an expired wait: the completion frees it then).
NTSTATUS Send(MiniContext* context, PDEVICE_OBJECT device, ULONG code, const void* payload,
              ULONG length, bool* kept) {
    *kept = true;
    PUCHAR request = BuildNvmeMini(code, payload, length);
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_MINIPORT, device, request,
                                             kMemberRequestHeaderLength + length, context->output,
                                             context->output_length, FALSE, &context->event,
                                             &context->status_block);
    // The system buffer holds a copy: the request can go now.
    FreePool(request, kTagRequest);
    if (irp == nullptr) {
        return kStatusIrpFailed;
    }
    IoSetCompletionRoutine(irp, MiniCompletion, context, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(device, irp);
    if (status != STATUS_PENDING) {
        return status;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(kRequestTimeout) * 10000000;
    status = KeWaitForSingleObject(&context->event, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        if (InterlockedCompareExchange(&context->state, kAbandoned, kWaiting) == kWaiting) {
            *kept = false;
            return STATUS_TIMEOUT;
        }
        // The completion is already under way: its end is moments off.
        KeWaitForSingleObject(&context->event, Executive, KernelMode, FALSE, nullptr);
    }
    return context->status_block.Status;
}

template <typename T>
T Field(const UCHAR* at) {
    T value;
    RtlCopyMemory(&value, at, sizeof value);
    return value;
}

// A member found by its registration record, released when it goes.
class QueriedMember {
  public:
    explicit QueriedMember(ULONG id) {
        found_ = zelko_query_pci_nvme_by_id(id, record_) == STATUS_SUCCESS;
    }
    ~QueriedMember() {
        if (found_) {
            zelko_release_pci_nvme(record_);
        }
    }
    QueriedMember(const QueriedMember&) = delete;
    QueriedMember& operator=(const QueriedMember&) = delete;
    PDEVICE_OBJECT device() const {
        return found_ ? Field<PDEVICE_OBJECT>(record_ + ZELKO_PCI_NVME_DEVICE_OFFSET) : nullptr;
    }

  private:
    UCHAR record_[ZELKO_PCI_NVME_RECORD_SIZE];
    bool found_;
};

// A member's device object, referenced while the object lives.
class ReferencedMember {
  public:
    explicit ReferencedMember(PDEVICE_OBJECT device) : device_(device) {}
    ~ReferencedMember() {
        if (device_ != nullptr) {
            zelko_release_pd_object(device_);
        }
    }
    ReferencedMember(const ReferencedMember&) = delete;
    ReferencedMember& operator=(const ReferencedMember&) = delete;
    PDEVICE_OBJECT device() const { return device_; }

  private:
    PDEVICE_OBJECT device_;
};

NTSTATUS Logged(NTSTATUS status, PCSTR format, ULONG id) {
    if (status != STATUS_SUCCESS) {
        LogError(format, id, static_cast<ULONG>(status));
    }
    return status;
}

}  // namespace

PUCHAR BuildNvmeMini(ULONG code, const void* payload, ULONG length) {
    auto* request = static_cast<PUCHAR>(AllocPool(kMemberRequestHeaderLength + length, kTagRequest));
    if (request == nullptr) {
        return nullptr;
    }
    const ULONG header[] = {kMemberRequestHeaderLength};
    RtlCopyMemory(request, header, sizeof header);
    RtlCopyMemory(request + 4, "NvmeMini", 8);
    const ULONG rest[] = {kRequestTimeout, code, 0, length};
    RtlCopyMemory(request + 12, rest, sizeof rest);
    if (length > 0) {
        RtlCopyMemory(request + kMemberRequestHeaderLength, payload, length);
    }
    return request;
}

NTSTATUS SendNvmeMini(PDEVICE_OBJECT device, ULONG code, const void* payload, ULONG length,
                      PVOID output, ULONG output_length) {
    MiniContext* context = NewContext(output_length, 0);
    if (context == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool kept = true;
    const NTSTATUS status = Send(context, device, code, payload, length, &kept);
    if (!kept) {
        return status;
    }
    if (NT_SUCCESS(status) && output_length > 0) {
        RtlCopyMemory(output, context->output, output_length);
    }
    FreeContext(context);
    return status;
}

NTSTATUS ForwardDealloc(const UCHAR* payload) {
    const ULONG id = Field<ULONG>(payload);
    const QueriedMember member(id);
    const NTSTATUS status = member.device() == nullptr
                                ? STATUS_NOT_FOUND
                                : SendNvmeMini(member.device(), kNvmeMiniDealloc, nullptr, 0,
                                               nullptr, 0);
    return Logged(status, "DeAlloc[%d] failed: 0x%lx\n", id);
}

NTSTATUS ForwardReset(const UCHAR* payload, ULONG length) {
    const ULONG id = Field<ULONG>(payload + 4);
    const ReferencedMember member(zelko_get_pd_object_by_id(id));
    const NTSTATUS status =
        member.device() == nullptr
            ? STATUS_NOT_FOUND
            : SendNvmeMini(member.device(), kNvmeMiniReset, payload, length, nullptr, 0);
    return Logged(status, "ResetNVMe[%d] failed: 0x%lx\n", id);
}

NTSTATUS ForwardCtrlerDisable(const UCHAR* payload) {
    const ULONG id = Field<ULONG>(payload);
    const ReferencedMember member(zelko_get_pd_object_by_id(id));
    const NTSTATUS status =
        member.device() == nullptr
            ? STATUS_NOT_FOUND
            : SendNvmeMini(member.device(), kNvmeMiniCtrlerDisable, nullptr, 0, nullptr, 0);
    return Logged(status, "Disable NVMe Controller[%d] failed: 0x%lx\n", id);
}

NTSTATUS ForwardInternalIo(const UCHAR* payload, ULONG payload_room, PUCHAR output,
                           ULONG output_length) {
    const ULONG id = Field<ULONG>(payload + 4);
    const ULONG type = Field<ULONG>(payload + 8);
    const ULONG64 length = Field<ULONG64>(payload + 32);
    // The length must fit the request: a write's data behind the record, a
    // read's answer in the output.
    ULONG data_length = 0;
    if (type == 1 || type == 0) {
        const ULONG64 room = type == 1 ? payload_room - kInternalIoParams : output_length;
        if (length > room) {
            return Logged(STATUS_INVALID_PARAMETER, "Internal I/O[%d] failed: 0x%lx\n", id);
        }
        data_length = static_cast<ULONG>(length);
    }
    const QueriedMember member(id);
    if (member.device() == nullptr) {
        return Logged(STATUS_NOT_FOUND, "Internal I/O[%d] failed: 0x%lx\n", id);
    }
    MiniContext* context = NewContext(0, data_length);
    if (context == nullptr) {
        return Logged(STATUS_INSUFFICIENT_RESOURCES, "Internal I/O[%d] failed: 0x%lx\n", id);
    }
    UCHAR params[kInternalIoParams];
    RtlCopyMemory(params, payload, sizeof params);
    const ULONG64 address = reinterpret_cast<ULONG_PTR>(context->data);
    RtlCopyMemory(params + 16, &address, sizeof address);
    if (type == 1 && data_length > 0) {
        RtlCopyMemory(context->data, payload + kInternalIoParams, data_length);
    }
    bool kept = true;
    const NTSTATUS status =
        Send(context, member.device(), kNvmeMiniInternalIo, params, sizeof params, &kept);
    if (kept) {
        if (NT_SUCCESS(status) && type == 0 && data_length > 0) {
            RtlCopyMemory(output, context->data, data_length);
        }
        FreeContext(context);
    }
    return Logged(status, "Internal I/O[%d] failed: 0x%lx\n", id);
}

NTSTATUS ForwardSecure(const UCHAR* payload, ULONG length, bool send, PUCHAR output,
                       ULONG output_length) {
    const ULONG id = Field<ULONG>(payload);
    const ReferencedMember member(zelko_get_pd_object_by_id(id));
    NTSTATUS status = STATUS_NOT_FOUND;
    if (length < kSecurityParams) {
        // The parameters themselves are missing.
        status = STATUS_INVALID_PARAMETER;
    } else if (member.device() != nullptr && send) {
        status = SendNvmeMini(member.device(), kNvmeMiniSecureSend, payload, length, nullptr, 0);
    } else if (member.device() != nullptr) {
        // A receive names no length: the service wants as much as its
        // output holds, at the start of it; the member answers behind the
        // control header and the parameters.
        const ULONG wanted = output_length < kMaxSecurityLength ? output_length : kMaxSecurityLength;
        auto* request = static_cast<PUCHAR>(AllocPool(length, kTagRequest));
        MiniContext* context = request == nullptr ? nullptr : NewContext(kSecurityDataOffset + wanted, 0);
        if (context == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(request, payload, length);
            RtlCopyMemory(request + 8, &wanted, sizeof wanted);
            bool kept = true;
            status = Send(context, member.device(), kNvmeMiniSecureRecv, request, length, &kept);
            if (kept) {
                if (NT_SUCCESS(status)) {
                    RtlCopyMemory(output, context->output + kSecurityDataOffset, wanted);
                }
                FreeContext(context);
            }
        }
        if (request != nullptr) {
            FreePool(request, kTagRequest);
        }
    }
    if (status != STATUS_SUCCESS) {
        LogError("Internal I/O NVMe[%d] do secure cmd[%s] failed. status=%08X\n", id,
                 send ? "ZELKONVME_SECURE_SEND" : "ZELKONVME_SECURE_RECV",
                 static_cast<ULONG>(status));
    }
    return status;
}

NTSTATUS ForwardSetDgId(const UCHAR* payload) {
    CHAR nqn[ZELKO_PCI_NVME_NQN_LENGTH + 1];
    NqnText(payload, nqn);
    const ULONG dg_id = Field<ULONG>(payload + 224);
    const ReferencedMember member(zelko_get_pd_object(nqn));
    const NTSTATUS status =
        member.device() == nullptr
            ? STATUS_NOT_FOUND
            : SendNvmeMini(member.device(), kNvmeMiniSetDgId, &dg_id, sizeof dg_id, nullptr, 0);
    if (status != STATUS_SUCCESS) {
        LogError("SetDgId[nqn=%s] failed: 0x%lx\n", nqn, static_cast<ULONG>(status));
    }
    return status;
}

void SetUpVraidSubCmdIrp(PIRP irp, PUCHAR record, PDEVICE_OBJECT adapter_device,
                         PIO_COMPLETION_ROUTINE completion) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->Flags = 0;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // The member's driver knows the sender by this.
    irp->Tail.Overlay.DriverContext[0] = adapter_device;
    irp->UserBuffer = nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    next->Parameters.DeviceIoControl.InputBufferLength = kVraidSubCmdInputLength;
    next->Parameters.DeviceIoControl.IoControlCode = kNvmeMiniVraidSubcmd;
    next->Parameters.DeviceIoControl.Type3InputBuffer = record;
    RtlCopyMemory(record, &irp, sizeof irp);
    IoSetCompletionRoutine(irp, completion, record, TRUE, TRUE, FALSE);
}

NTSTATUS SendVraidSubCmd(PIRP irp, PUCHAR record) {
    PDEVICE_OBJECT member;
    RtlCopyMemory(&member, record + kVraidSubCmdDeviceOffset, sizeof member);
    return IofCallDriver(member, irp);
}

namespace {

// One write-cache fan-out: the result, the requests still out, and a status
// block for each member's request.
struct VwcFanOut {
    volatile LONG result;
    volatile LONG remaining;
    IO_STATUS_BLOCK status_blocks[kMaxMembers];
};

}  // namespace

NTSTATUS VwcRequestCompletion(PDEVICE_OBJECT, PIRP irp, PVOID argument) {
    auto* fan_out = static_cast<VwcFanOut*>(argument);
    if (irp->IoStatus.Status != STATUS_SUCCESS) {
        InterlockedCompareExchange(&fan_out->result, SRB_STATUS_ERROR, SRB_STATUS_SUCCESS);
    }
    // The request ends here: past this routine the I/O manager would still
    // write the status block, and the fan-out may be gone as soon as the
    // count below reaches 0.
    IoFreeIrp(irp);
    InterlockedDecrement(&fan_out->remaining);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

UCHAR SetMemberVwc(SrbExt* ext, bool on) {
    auto* fan_out = static_cast<VwcFanOut*>(AllocPool(sizeof(VwcFanOut), kTagFanOut));
    if (fan_out == nullptr) {
        return SRB_STATUS_ERROR;
    }
    fan_out->result = SRB_STATUS_SUCCESS;
    fan_out->remaining = kMaxMembers;
    const ULONG dg_id = ext->dg->id;
    const ULONG code = on ? kNvmeMiniEnableVwc : kNvmeMiniDisableVwc;
    for (ULONG id = 0; id < kMaxMembers; ++id) {
        const ReferencedMember member(zelko_get_pd_object_by_id(id));
        PIRP irp = nullptr;
        if (member.device() != nullptr) {
            PUCHAR request = BuildNvmeMini(code, &dg_id, sizeof dg_id);
            if (request != nullptr) {
                irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_MINIPORT, member.device(), request,
                                                    kMemberRequestHeaderLength + sizeof dg_id, nullptr, 0, FALSE,
                                                    nullptr, &fan_out->status_blocks[id]);
                FreePool(request, kTagRequest);
            }
        }
        if (irp == nullptr) {
            InterlockedDecrement(&fan_out->remaining);
            continue;
        }
        IoSetCompletionRoutine(irp, VwcRequestCompletion, fan_out, TRUE, TRUE, FALSE);
        IofCallDriver(member.device(), irp);
    }
    LARGE_INTEGER step;
    step.QuadPart = -10000;  // 1 ms
    while (InterlockedCompareExchange(&fan_out->remaining, 0, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    const auto result = static_cast<UCHAR>(fan_out->result);
    FreePool(fan_out, kTagFanOut);
    return result;
}

}  // namespace virtport
