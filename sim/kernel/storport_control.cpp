// The storage port driver's device-control requests, the joint between the
// user-mode side and a miniport: service requests on an adapter's kernel
// interface (HwProcessServiceRequest), and the port's own device-control
// routine, which hands IOCTL_SCSI_MINIPORT requests and a physical
// adapter's protocol queries to the miniport as SRB_FUNCTION_IO_CONTROL
// request blocks and completes their IRPs when the miniport completes them.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/locked_buffers.h"
#include "sim/kernel/storport_adapter.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

namespace {

// One service request in flight. The heap object owns the memory that the IRP uses as its system
// buffer, so it has to outlive the miniport's work; service_completion takes it back and frees it.
struct ServiceCall {
    std::vector<UCHAR> system_buffer;
    // The caller's own buffer. It is written only at completion, so the caller must keep it valid
    // until done runs.
    void* user_buffer;
    ULONG output_length;
    ServiceDone done;
    // Optional; when set, it receives the whole system buffer at completion, whatever the status,
    // including bytes beyond the reported information.
    std::vector<UCHAR>* keep;
};

// Runs when the miniport completes the IRP. It takes ownership of the context, copies the answer
// out, frees the IRP and then reports. Status and information are read first because the IRP is
// gone by the time done is called.
NTSTATUS service_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<ServiceCall> call(static_cast<ServiceCall*>(context));
    const NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    // The copy must not run past the output the caller asked for: with an output length of 16 and
    // a reported 64, 16 bytes are copied and 16 is what done sees.
    if (information > call->output_length) {
        information = call->output_length;
    }
    if (NT_SUCCESS(status) && information > 0) {
        std::memcpy(call->user_buffer, call->system_buffer.data(), information);
    }
    if (call->keep != nullptr) {
        *call->keep = call->system_buffer;
    }
    IoFreeIrp(irp);
    call->done(status, information);
    // The IRP has just been freed, so this status is needed to stop the I/O manager from
    // processing it any further.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Builds a one-location IRP by hand and gives it straight to the miniport's service routine.
// Completion may come during the call or later from another thread; either way done is called from
// service_completion. An adapter without the routine gets its answer at once, before this function
// returns.
void service_request_async(Adapter* adapter, void* buffer, ULONG input_length, ULONG output_length,
                           ServiceDone done, std::vector<UCHAR>* system_buffer) {
    if (adapter->data.HwProcessServiceRequest == nullptr) {
        done(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    auto call = std::make_unique<ServiceCall>();
    // A request without input or output has no system buffer (null), as on
    // the platform; the driver must not touch it.
    call->system_buffer.assign(std::max(input_length, output_length), 0);
    if (input_length > 0) {
        std::memcpy(call->system_buffer.data(), buffer, input_length);
    }
    call->user_buffer = buffer;
    call->output_length = output_length;
    call->done = std::move(done);
    call->keep = system_buffer;
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->RequestorMode = UserMode;
    irp->AssociatedIrp.SystemBuffer = call->system_buffer.data();
    // The IRP does not pass through IofCallDriver, which would normally step to the next stack
    // location, so its only location is made the current one here. The completion routine is
    // likewise written straight into it.
    irp->CurrentLocation = 1;
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack;
    IO_STACK_LOCATION* location = irp->Stack;
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->DeviceObject = adapter->fdo;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
    location->Parameters.DeviceIoControl.InputBufferLength = input_length;
    location->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    location->CompletionRoutine = service_completion;
    // Ownership passes to the IRP here. The miniport may complete before its routine returns,
    // which frees the call, so nothing below may touch it.
    location->Context = call.release();
    location->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    detail::run_at_irql(PASSIVE_LEVEL,
                        [&] { adapter->data.HwProcessServiceRequest(adapter->extension, irp); });
}

// The blocking form: it starts the asynchronous request and sleeps until its callback has stored
// the result. There is no timeout, so the wait lasts until the miniport completes the IRP.
NTSTATUS service_request(Adapter* adapter, void* buffer, ULONG input_length, ULONG output_length,
                         ULONG_PTR* information, std::vector<UCHAR>* system_buffer) {
    struct Result {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
    };
    // Shared by the waiter and the callback. The waiter can wake and return while the callback is
    // still leaving its lock, so the mutex must not live on the waiter's stack.
    auto result = std::make_shared<Result>();
    service_request_async(
        adapter, buffer, input_length, output_length,
        [result](NTSTATUS status, ULONG_PTR information) {
            std::lock_guard lock(result->mutex);
            result->status = status;
            result->information = information;
            result->done = true;
            result->cv.notify_all();
        },
        system_buffer);
    std::unique_lock lock(result->mutex);
    // The callback may have run already, during the call above; the predicate then holds at once
    // and the earlier notification is not missed.
    result->cv.wait(lock, [&] { return result->done; });
    if (information != nullptr) {
        *information = result->information;
    }
    return result->status;
}

namespace {

constexpr ULONG kStorageSetProperty = 0x2D93FC;
constexpr ULONG kAdapterProtocolProperty = 49;
constexpr ULONG kDeviceProtocolProperty = 50;
constexpr ULONG kPropertyExistsQuery = 1;
constexpr ULONG kDescriptorSize = 48;
constexpr ULONG kControlTimeout = 30;

// The table is keyed by device extension, so finding an adapter by its functional device takes a
// scan. Null when no adapter has that device.
Adapter* adapter_of_device(PDEVICE_OBJECT device) {
    std::lock_guard lock(g_mutex);
    for (const auto& [extension, adapter] : by_extension()) {
        if (adapter->fdo == device) {
            return adapter.get();
        }
    }
    return nullptr;
}

// Fills in the status block before completing, since the IRP may be freed by its completion. The
// status is returned from the parameter for the same reason.
NTSTATUS complete_now(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// Turns the miniport's finished request block into the IRP's result. The caller has already taken
// the request out of the adapter's table and hands over ownership.
void finish_control(std::unique_ptr<PendingControl> request) {
    PIRP irp = request->irp;
    const STORAGE_REQUEST_BLOCK& srb = request->block.srb;
    NTSTATUS status = srb_status_to_ntstatus(srb.SrbStatus);
    ULONG_PTR information;
    if (!request->protocol.empty()) {
        // The answer is the query's buffer as the miniport left it, headed
        // by the protocol data descriptor; a ReturnCode other than 0 is a
        // failure of the query.
        SRB_IO_CONTROL header;
        std::memcpy(&header, request->protocol.data(), sizeof header);
        auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // Copies back everything after the control header. The system buffer is large enough
        // because the query part was sized from the larger of the IRP's input and output lengths.
        std::memcpy(system, request->protocol.data() + sizeof header,
                    request->protocol.size() - sizeof header);
        if (NT_SUCCESS(status) && header.ReturnCode != 0) {
            status = STATUS_IO_DEVICE_ERROR;
        }
        // The two leading ULONGs are written over what the miniport left there, but only if the
        // caller's output has room for all 8 bytes.
        if (NT_SUCCESS(status) && request->output_length >= 8) {
            const ULONG descriptor[2] = {kDescriptorSize, kDescriptorSize};
            std::memcpy(system, descriptor, sizeof descriptor);
        }
        information = request->output_length;
    } else {
        // The miniport may have lowered the transfer length to what it produced: with an output
        // length of 64 and 40 bytes left in the block, the caller is told 40. A ReturnCode in this
        // form is not checked here; it goes back inside the caller's own header.
        information = std::min<ULONG_PTR>(request->output_length, srb.DataTransferLength);
    }
    // Unlock and release come before completion, because completing the IRP can free the system
    // buffer that the lock covers. The srb reference dies with the request, so status and
    // information are worked out above.
    request->locked.unlock();
    request.reset();
    complete_now(irp, status, NT_SUCCESS(status) ? information : 0);
}

// The top two bits are flags (queue frozen, sense data valid) and are masked off: 0x86 becomes
// 0x06 and gives STATUS_INVALID_DEVICE_REQUEST. Unlisted codes count as device errors, never as
// success.
NTSTATUS srb_status_to_ntstatus(UCHAR srb_status) {
    switch (srb_status & 0x3F) {
        case 0x01:
            return STATUS_SUCCESS;
        case 0x02:  // aborted
            return STATUS_CANCELLED;
        case 0x05:  // busy
            return STATUS_DEVICE_BUSY;
        case 0x06:  // invalid request
            return STATUS_INVALID_DEVICE_REQUEST;
        case 0x08:  // no device
            return STATUS_NO_SUCH_DEVICE;
        case 0x09:  // timeout
        case 0x0B:  // command timeout
            return STATUS_IO_TIMEOUT;
        case 0x12:  // data overrun
            return STATUS_BUFFER_OVERFLOW;
        case 0x15:  // bad block length
        case 0x28:  // invalid parameter
        case 0x35:
            return STATUS_INVALID_PARAMETER;
        case 0x26:  // insufficient resources
        case 0x34:
            return STATUS_INSUFFICIENT_RESOURCES;
        case 0x30:  // internal error
            return STATUS_INTERNAL_ERROR;
        case 0x00:  // never completed: not a success either
        default:
            return STATUS_IO_DEVICE_ERROR;
    }
}

// Checks the request, wraps it in a request block and dispatches it. Each rejection completes the
// IRP at once and returns the same status; once the block is registered, the answer is
// STATUS_PENDING and finish_control completes the IRP.
NTSTATUS port_device_control(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = adapter_of_device(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    const ULONG input = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG output = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (adapter == nullptr) {
        return complete_now(irp, STATUS_NO_SUCH_DEVICE);
    }
    // A buffered request uses one system buffer for both directions, so its size is the larger of
    // the two lengths.
    const ULONG length = std::max(input, output);
    auto request = std::make_unique<PendingControl>();
    PVOID data = nullptr;
    ULONG transfer = 0;
    if (code == IOCTL_SCSI_MINIPORT) {
        if (system == nullptr || input < sizeof(SRB_IO_CONTROL)) {
            return complete_now(irp, STATUS_INVALID_PARAMETER);
        }
        // The miniport works directly in the IRP's system buffer, so finish_control has nothing to
        // copy back for this form.
        data = system;
        transfer = length;
    } else if ((code == IOCTL_STORAGE_QUERY_PROPERTY || code == kStorageSetProperty) &&
               adapter->physical) {
        ULONG head[2] = {0, 0};
        if (system == nullptr || input < sizeof head) {
            return complete_now(irp, STATUS_INVALID_PARAMETER);
        }
        std::memcpy(head, system, sizeof head);
        if (head[0] != kAdapterProtocolProperty && head[0] != kDeviceProtocolProperty) {
            return complete_now(irp, STATUS_NOT_SUPPORTED);
        }
        // An existence query is answered by the port alone, without reaching the miniport. The set
        // request has no such form.
        if (code == IOCTL_STORAGE_QUERY_PROPERTY && head[1] == kPropertyExistsQuery) {
            return complete_now(irp, STATUS_SUCCESS);
        }
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof header;
        std::memcpy(header.Signature, "PROTOCOL", 8);
        header.Timeout = kControlTimeout;
        header.ControlCode = code;
        header.Length = length;
        // With input 48 and output 560, length is 560 and the buffer is the 28-byte header plus
        // 560, so 588 bytes are transferred. An empty protocol vector is how finish_control
        // recognises the other form.
        request->protocol.assign(sizeof header + length, 0);
        std::memcpy(request->protocol.data(), &header, sizeof header);
        std::memcpy(request->protocol.data() + sizeof header, system, length);
        data = request->protocol.data();
        transfer = static_cast<ULONG>(request->protocol.size());
    } else {
        return complete_now(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    request->irp = irp;
    request->output_length = output;
    request->srb_extension.assign(adapter->data.SrbExtensionSize, 0);
    PendingControl::Block& block = request->block;
    STORAGE_REQUEST_BLOCK& srb = block.srb;
    srb.Length = sizeof(STORAGE_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.SrbLength = sizeof(PendingControl::Block);
    srb.SrbFunction = SRB_FUNCTION_IO_CONTROL;
    srb.AddressOffset = offsetof(PendingControl::Block, address);
    srb.DataBuffer = data;
    srb.DataTransferLength = transfer;
    srb.OriginalRequest = irp;
    srb.TimeOutValue = kControlTimeout;
    // The vector is not resized after this, so the pointer holds for the request's lifetime. Null
    // when the miniport asked for no extension.
    srb.MiniportContext = request->srb_extension.empty() ? nullptr : request->srb_extension.data();
    block.address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    block.address.AddressLength = 4;
    // The port locks the buffer for the request's lifetime, as it would map
    // it for DMA.
    request->locked = sim::kernel::LockedBuffer(data, transfer);
    // Marked pending before dispatch, because the miniport may complete the request inside the
    // call, after which the IRP must not be touched.
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    // The block's address names the request in the adapter's tables and is also what the miniport
    // receives. Moving the unique_ptr into the table does not move the block, so the key stays
    // valid.
    PVOID key = &srb;
    {
        std::lock_guard lock(g_mutex);
        // The entry must exist before dispatch, which ignores keys that are not in the table.
        adapter->controls[key] = std::move(request);
    }
    dispatch_control(adapter, key);
    return STATUS_PENDING;
}

// Hands a control request to the miniport at DISPATCH_LEVEL, or holds it
// while the adapter is paused or a bus reset runs.
void dispatch_control(Adapter* adapter, PVOID key) {
    {
        std::lock_guard lock(g_mutex);
        // The request may have ended before its turn came, for instance while it was held; its key
        // then points to freed memory and must not reach the miniport.
        if (adapter->controls.count(key) == 0) {
            return;
        }
        // Tested under the same lock as the table lookup. A held request stays in the controls
        // table, and only its key joins the queue.
        if (adapter->adapter_paused || adapter->resetting) {
            adapter->held_controls.push_back(key);
            return;
        }
    }
    // The lock is released by now, so the miniport is not called with the port's tables held. When
    // HwBuildIo returns FALSE, HwStartIo is skipped for this request.
    detail::run_at_irql(DISPATCH_LEVEL, [&] {
        if (adapter->build_io == nullptr || adapter->build_io(adapter->extension, key)) {
            adapter->data.HwStartIo(adapter->extension, key);
        }
    });
}

// The port serves no internal device-control request: it counts those that reach a known adapter
// and fails them all.
NTSTATUS port_internal_device_control(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = adapter_of_device(device);
    if (adapter != nullptr) {
        std::lock_guard lock(g_mutex);
        ++adapter->internal_requests;
    }
    return complete_now(irp, STATUS_INVALID_DEVICE_REQUEST);
}

namespace {

struct ControlCall {
    void* user_buffer;
    ULONG output_length;
    DeviceControlDone done;
};

// The counterpart of service_completion for requests sent through the driver stack. It hands done
// a copy of the whole system buffer as well, taken before the IRP is freed.
NTSTATUS control_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<ControlCall> call(static_cast<ControlCall*>(context));
    const NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = std::min<ULONG_PTR>(irp->IoStatus.Information, call->output_length);
    // Stack locations are used from the end of the array downwards, so the last element is the one
    // filled in for the first driver called. Its lengths give the size of the system buffer.
    PIO_STACK_LOCATION first = irp->Stack + irp->StackCount - 1;
    const ULONG length = std::max(first->Parameters.DeviceIoControl.InputBufferLength,
                                  first->Parameters.DeviceIoControl.OutputBufferLength);
    const auto* system = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // Without a system buffer both ends are null and the copy is empty.
    std::vector<UCHAR> whole(system, system == nullptr ? system : system + length);
    if (NT_SUCCESS(status) && information > 0 && call->user_buffer != nullptr) {
        std::memcpy(call->user_buffer, system, information);
    }
    IoFreeIrp(irp);
    call->done(status, information, whole);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Sends a device-control request through the adapter's device the way a caller above the driver
// would. The caller's buffer must stay valid until done runs, as the output is copied into it at
// completion.
void device_control_async(Adapter* adapter, ULONG code, void* buffer, ULONG input_length,
                          ULONG output_length, KPROCESSOR_MODE mode, DeviceControlDone done) {
    PIRP irp = IoBuildDeviceIoControlRequest(code, adapter->fdo, buffer, input_length, nullptr,
                                             0, FALSE, nullptr, nullptr);
    if (irp == nullptr) {
        done(STATUS_INSUFFICIENT_RESOURCES, 0, {});
        return;
    }
    // Built as a request without output; the output length is the caller's.
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    // The IRP was built with room for the input only. With input 16 and output 64, a zeroed
    // 64-byte buffer replaces it and the 16 input bytes are carried over; when the output is no
    // longer than the input, the built buffer already serves both.
    if (output_length > input_length) {
        auto* bigger = new UCHAR[output_length]();
        if (input_length > 0) {
            std::memcpy(bigger, buffer, input_length);
        }
        delete[] static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = bigger;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    irp->RequestorMode = mode;
    // Must be set before the call below, since the request can complete inside it. The context is
    // freed by control_completion.
    IoSetCompletionRoutine(irp, control_completion,
                           new ControlCall{buffer, output_length, std::move(done)}, TRUE, TRUE,
                           TRUE);
    detail::run_at_irql(PASSIVE_LEVEL, [&] { IofCallDriver(adapter->fdo, irp); });
}

size_t internal_request_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->internal_requests;
}

// Counts requests handed to the miniport and those held by a pause or bus reset alike, since both
// stay in the table.
size_t pending_control_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->controls.size();
}

}  // namespace sim::kernel::storport
