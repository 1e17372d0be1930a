// Service process binding and GPU-driver pinning.
//
// Binding states (VirtportAdapter::bound_process, changed only by interlocked
// exchange and compare-exchange):
//   none -> bound      a process whose image is zelko_server.exe starts while
//                      no service process is bound (its creation notice)
//   bound -> none      the bound process exits (its exit notice, after every
//                      virtual drive and drive group was destroyed)
// A second process of the same image name neither takes the binding over nor
// tears the storage layout down when it exits. The GPU display driver's
// device objects are pinned (referenced) while a process is bound.
#include "virtport.h"

namespace virtport {

// ---- Driver-wide values --------------------------------------------------
VirtportAdapter* volatile g_notify_adapter = nullptr;
ZWQUERYINFORMATIONPROCESS g_zw_query_information_process = nullptr;

struct PinTable {
    PDRIVER_OBJECT driver;
    ULONG count;
    PDEVICE_OBJECT devices[64];
};
PinTable g_pins;

namespace {

const WCHAR kServiceImage[] = u"zelko_server.exe";

VirtportAdapter* NotifyAdapter() {
    return static_cast<VirtportAdapter*>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&g_notify_adapter), nullptr, nullptr));
}

}  // namespace

bool LoadUndocumentKernelAPI() {
    if (g_zw_query_information_process != nullptr) {
        return true;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ZwQueryInformationProcess");
    g_zw_query_information_process =
        reinterpret_cast<ZWQUERYINFORMATIONPROCESS>(MmGetSystemRoutineAddress(&name));
    if (g_zw_query_information_process == nullptr) {
        LogError("Cannot resolve ZwQueryInformationProcess\n");
        return false;
    }
    return true;
}

bool IsServiceImage(PCUNICODE_STRING image_path) {
    if (image_path == nullptr || image_path->Buffer == nullptr) {
        return false;
    }
    const ULONG length = image_path->Length / sizeof(WCHAR);
    ULONG start = 0;
    for (ULONG i = 0; i < length; ++i) {
        if (image_path->Buffer[i] == u'\\') {
            start = i + 1;
        }
    }
    UNICODE_STRING base;
    base.Buffer = image_path->Buffer + start;
    base.Length = static_cast<USHORT>((length - start) * sizeof(WCHAR));
    base.MaximumLength = base.Length;
    UNICODE_STRING expected;
    RtlInitUnicodeString(&expected, kServiceImage);
    return RtlEqualUnicodeString(&base, &expected, TRUE) != FALSE;
}

NTSTATUS RegisterProcessNotify(VirtportAdapter* adapter) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_notify_adapter), adapter);
    const NTSTATUS status = PsSetCreateProcessNotifyRoutineEx(ProcessNotifyRoutine, FALSE);
    if (!NT_SUCCESS(status)) {
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_notify_adapter), nullptr);
    }
    return status;
}

void UnregisterProcessNotify() {
    PsSetCreateProcessNotifyRoutineEx(ProcessNotifyRoutine, TRUE);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_notify_adapter), nullptr);
}

void ProcessNotifyRoutine(PEPROCESS process, HANDLE, PPS_CREATE_NOTIFY_INFO create_info) {
    if (create_info == nullptr) {
        ServiceProcessExit(process);
        return;
    }
    VirtportAdapter* adapter = NotifyAdapter();
    if (adapter == nullptr || !IsServiceImage(create_info->ImageFileName)) {
        return;
    }
    // Only a process that finds no bound one is bound.
    const PVOID previous = InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&adapter->bound_process), process, nullptr);
    if (previous == nullptr) {
        InterlockedExchange(&adapter->engine_stopped, 0);
        PinGpuDriver();
    }
}

void ServiceProcessExit(PEPROCESS process) {
    VirtportAdapter* adapter = NotifyAdapter();
    // Only the bound process's exit tears the storage layout down; the exit
    // of any other process, of that image name or not, changes nothing. The
    // bound process passed the name test when it was bound, so its exit is
    // recognised by identity and not by a second name query that may fail: a
    // binding left on a process that is gone would refuse every later
    // service process and let a new process at the same address pass as the
    // service.
    if (adapter == nullptr || adapter->bound_process != process) {
        return;
    }
    LogError("ZelkoServer shutting down...\n");
    // The engine ran in the service: no command still queued will come back.
    InterlockedExchange(&adapter->engine_stopped, 1);
    DestroyAll(adapter);
    // The pins go while the process is still bound: a new service process
    // binds (and pins) only once the binding is released, so pinning and
    // unpinning never overlap.
    UnpinGpuDriver();
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&adapter->bound_process),
                                      nullptr, process);
}

NTSTATUS GetProcessImageName(PEPROCESS process, PVOID buffer, ULONG size) {
    HANDLE handle = nullptr;
    NTSTATUS status =
        ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ | READ_CONTROL,
                              *PsProcessType, KernelMode, &handle);
    if (!NT_SUCCESS(status)) {
        LogError("ObOpenObjectByPointer Failed: %08x\n", status);
        return status;
    }
    ULONG returned = 0;
    status = g_zw_query_information_process(handle, ProcessImageFileName, buffer, size, &returned);
    if (!NT_SUCCESS(status)) {
        LogError("failed to get process(%p) image name.\n", process);
    }
    ZwClose(handle);
    return status;
}

void InitPinTable() {
    RtlZeroMemory(&g_pins, sizeof(g_pins));
}

NTSTATUS PinGpuDriver() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Driver\\nvlddmkm");
    PVOID driver = nullptr;
    const NTSTATUS status =
        ObReferenceObjectByName(&name, OBJ_CASE_INSENSITIVE, nullptr, GENERIC_READ | GENERIC_WRITE,
                                *IoDriverObjectType, KernelMode, nullptr, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    g_pins.driver = static_cast<PDRIVER_OBJECT>(driver);
    g_pins.count = 0;
    // References go through the object manager; a table of 64 pins the
    // first 64 device objects and leaves the rest alone.
    for (PDEVICE_OBJECT device = g_pins.driver->DeviceObject;
         device != nullptr && g_pins.count < 64; device = device->NextDevice) {
        ObReferenceObject(device);
        g_pins.devices[g_pins.count++] = device;
    }
    return STATUS_SUCCESS;
}

void UnpinGpuDriver() {
    if (g_pins.driver == nullptr) {
        return;
    }
    while (g_pins.count > 0) {
        --g_pins.count;
        ObDereferenceObject(g_pins.devices[g_pins.count]);
        g_pins.devices[g_pins.count] = nullptr;
    }
    ObDereferenceObject(g_pins.driver);
    g_pins.driver = nullptr;
}

ULONG PinnedDeviceCount() {
    return g_pins.count;
}

}  // namespace virtport
