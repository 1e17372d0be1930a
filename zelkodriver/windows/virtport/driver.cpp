// Driver entry, the error print routine and pool allocation.
#include "virtport.h"

namespace virtport {

// Prefix and message go out in two separate calls, so output from another processor can land
// between them. No newline is added: the format has to bring its own.
void LogError(PCSTR format, ...) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[ZELKO Error]");
    va_list args;
    va_start(args, format);
    vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, args);
    va_end(args);
}

// The block comes back zeroed unless `zero` is false, and null when the pool is exhausted. Tag 0
// is swapped for kTagDefault, since ExAllocatePool2 does not accept a zero tag.
PVOID AllocPool(SIZE_T size, ULONG tag, bool zero) {
    const POOL_FLAGS flags = POOL_FLAG_NON_PAGED | (zero ? 0 : POOL_FLAG_UNINITIALIZED);
    return ExAllocatePool2(flags, size, tag == 0 ? kTagDefault : tag);
}

// Maps tag 0 the same way as AllocPool, so a block must be freed with the tag it was allocated
// with.
void FreePool(PVOID block, ULONG tag) {
    ExFreePoolWithTag(block, tag == 0 ? kTagDefault : tag);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    NTSTATUS status = SetupEcam();
    if (!NT_SUCCESS(status)) {
        LogError("Virtport StorPortInitialize failed: 0x%X\n", status);
        return status;
    }
    if (!LoadUndocumentKernelAPI()) {
        LogError("LoadUndocumentKernelAPI() failed.\n");
        // A driver that does not load keeps no windows mapped.
        UnmapEcam();
        return ntstatus(0xC1000002);
    }

    VIRTUAL_HW_INITIALIZATION_DATA data;
    // Members not assigned below reach Storport as zero or null.
    RtlZeroMemory(&data, sizeof(data));
    data.HwInitializationDataSize = sizeof(VIRTUAL_HW_INITIALIZATION_DATA);
    data.AdapterInterfaceType = Internal;
    data.HwInitialize = VirtportHwInitialize;
    data.HwStartIo = VirtportHwStartIo;
    data.HwFindAdapter = VirtportHwFindAdapter;
    data.HwResetBus = VirtportHwResetBus;
    data.HwAdapterControl = VirtportHwAdapterControl;
    data.HwFreeAdapterResources = VirtportHwFreeAdapterResources;
    data.HwProcessServiceRequest = VirtportHwProcessServiceRequest;
    data.HwCompleteServiceIrp = VirtportHwCompleteServiceIrp;
    data.HwUnitControl = VirtportHwUnitControl;
    // Storport allocates both extensions itself: one VirtportAdapter for each adapter and one
    // SrbExt for each request.
    data.DeviceExtensionSize = sizeof(VirtportAdapter);
    data.SrbExtensionSize = sizeof(SrbExt);
    data.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    data.NeedPhysicalAddresses = TRUE;
    data.TaggedQueuing = TRUE;
    data.AutoRequestSense = TRUE;
    data.MultipleRequestPerLu = TRUE;
    data.FeatureSupport = STOR_FEATURE_VIRTUAL_MINIPORT;
    // Requests arrive as STORAGE_REQUEST_BLOCK, not the older SCSI_REQUEST_BLOCK, with bus, target
    // and unit in a BTL8 address.
    data.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    data.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;

    // Done before registration, because the callbacks can run once Storport knows them.
    InitPinTable();
    status =
        static_cast<NTSTATUS>(StorPortInitialize(driver_object, registry_path, &data, nullptr));
    // Windows calls no unload routine after a failed DriverEntry, so the mappings must go here.
    if (!NT_SUCCESS(status)) {
        UnmapEcam();
    }
    return status;
}

}  // namespace virtport

namespace virtport {

extern VirtportAdapter* volatile g_notify_adapter;
extern ZWQUERYINFORMATIONPROCESS g_zw_query_information_process;

void ResetDriverGlobals() {
    // Only the pointer is cleared; the adapter it referred to is not freed here.
    g_notify_adapter = nullptr;
    g_zw_query_information_process = nullptr;
    InitPinTable();
    ClearEcamTable();
}

}  // namespace virtport
