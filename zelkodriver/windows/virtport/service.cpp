// The service-request entry: who may send commands, when they are taken, and
// how a request is completed. The command table grows with the operations
// behind it.
#include "virtport.h"

namespace virtport {
namespace {

constexpr ULONG kHeaderLength = 12;
constexpr ULONG IOCTL_GET_CPU_NR = 0x4244C;
constexpr ULONG IOCTL_DESTROY_ALL = 0x42450;

NTSTATUS Dispatch(VirtportAdapter* adapter, ULONG code, PUCHAR buffer, ULONG output_length) {
    switch (code) {
        case IOCTL_GET_CPU_NR: {
            if (output_length < sizeof(ULONG)) {
                return STATUS_INVALID_PARAMETER;
            }
            const ULONG count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
            RtlCopyMemory(buffer, &count, sizeof(count));
            return STATUS_SUCCESS;
        }
        case IOCTL_DESTROY_ALL:
            DestroyAll(adapter);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

void VirtportHwProcessServiceRequest(PVOID device_extension, PVOID request) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    auto* irp = static_cast<PIRP>(request);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG input_length = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG output_length = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);

    NTSTATUS status;
    if (IoGetCurrentProcess() != adapter->bound_process || adapter->bound_process == nullptr) {
        status = ntstatus(0xC0000077);
    } else if (adapter->accepting_service_requests != 1) {
        status = ntstatus(0xC0000184);
    } else if (buffer == nullptr || input_length < kHeaderLength) {
        // The command code sits at byte 4 of the header; a shorter buffer
        // has none to read.
        status = STATUS_INVALID_PARAMETER;
    } else {
        InterlockedIncrement(&adapter->service_in_flight);
        ULONG code;
        RtlCopyMemory(&code, buffer + 4, sizeof(code));
        status = Dispatch(adapter, code, buffer, output_length);
        InterlockedDecrement(&adapter->service_in_flight);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? output_length : 0;
    StorPortExtendedFunction(ExtFunctionCompleteServiceIrp, adapter, irp);
}

void VirtportHwCompleteServiceIrp(PVOID device_extension) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    if (InterlockedCompareExchange(&adapter->accepting_service_requests, 0, 1) == 0) {
        return;
    }
    if (adapter->service_in_flight > 0) {
        LARGE_INTEGER wait;
        wait.QuadPart = -5LL * 10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
}

}  // namespace virtport
