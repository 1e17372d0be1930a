// The adapter's WMI data provider: two data blocks, registered through the
// SCSI WMI library, which calls back into the routines below. Every outcome is
// an SRB status posted through the library; nothing is logged.
#include "virtport.h"

namespace virtport {
namespace {

// {D3B7372E-3E55-4BC7-A09D-9192C08041E8}
constexpr GUID kBlock0Guid = {
    0xD3B7372E, 0x3E55, 0x4BC7, {0xA0, 0x9D, 0x91, 0x92, 0xC0, 0x80, 0x41, 0xE8}};
// {3A3EA458-E9A4-43A0-9320-D79E0A131AF6}
constexpr GUID kBlock1Guid = {
    0x3A3EA458, 0xE9A4, 0x43A0, {0x93, 0x20, 0xD7, 0x9E, 0x0A, 0x13, 0x1A, 0xF6}};

// The position in this list is the guid_index that the library passes to the callbacks, so the
// cases in WmiQueryDataBlock and the check in WmiExecuteMethod depend on this order. Each block is
// registered with one instance.
SCSIWMIGUIDREGINFO g_guid_list[] = {
    {&kBlock0Guid, 1, 0},
    {&kBlock1Guid, 1, 0},
};

// Two ULONGs and two ULONG64s: 8 + 16 = 24 bytes.
constexpr ULONG kBlock0Length = 24;
constexpr ULONG kBlock1Length = 4;
constexpr ULONG kMethodVersion = 1;
constexpr ULONG kMethodDriveSize = 2;
constexpr ULONG kDriveSizeLength = 16;

WCHAR g_mof_resource_name[] = u"MofResource";

// Works only for a context embedded in an SrbExt, which holds here because HandleWmiRequest
// dispatches with &ext->wmi.
SrbExt* ExtOf(PSCSIWMI_REQUEST_CONTEXT context) {
    return CONTAINING_RECORD(context, SrbExt, wmi);
}

}  // namespace

// Must run before the first HandleWmiRequest, which dispatches through this context. Callbacks not
// assigned here stay null from the zeroing.
void InitWmiContext(VirtportAdapter* adapter) {
    SCSI_WMILIB_CONTEXT& wmi = adapter->wmi_context;
    RtlZeroMemory(&wmi, sizeof(wmi));
    wmi.GuidCount = sizeof(g_guid_list) / sizeof(g_guid_list[0]);
    wmi.GuidList = g_guid_list;
    wmi.QueryWmiRegInfo = WmiQueryRegInfo;
    wmi.QueryWmiDataBlock = WmiQueryDataBlock;
    wmi.ExecuteWmiMethod = WmiExecuteMethod;
}

// The library call comes first because the two getters read back what it stored in the context.
// UserContext must already hold the SRB, which HandleWmiRequest sees to before it dispatches.
void PostWmi(PSCSIWMI_REQUEST_CONTEXT context, UCHAR status, ULONG size) {
    ScsiPortWmiPostProcess(context, status, size);
    PVOID srb = context->UserContext;
    SrbSetSrbStatus(srb, ScsiPortWmiGetReturnStatus(context));
    SrbSetDataTransferLength(srb, ScsiPortWmiGetReturnSize(context));
}

UCHAR HandleWmiRequest(SrbExt* ext) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(ext->srb);
    if (block->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    auto* data = static_cast<SRBEX_DATA_WMI*>(SrbGetExData(block, SrbExDataTypeWmi));
    if (data == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    PSCSIWMI_REQUEST_CONTEXT context = &ext->wmi;
    // Clearing comes before UserContext is set; the other way round would wipe the SRB pointer
    // that PostWmi needs.
    RtlZeroMemory(context, sizeof(*context));
    context->UserContext = ext->srb;
    if ((data->WMIFlags & SRB_WMI_FLAGS_ADAPTER_REQUEST) == 0) {
        SrbSetDataTransferLength(ext->srb, 0);
        return SRB_STATUS_ERROR;
    }
    // The adapter passed as the third argument comes back to the callbacks as their device
    // context. Depending on the subfunction, the library calls one of them before this returns.
    const BOOLEAN handled =
        ScsiPortWmiDispatchFunction(&ext->adapter->wmi_context, data->WMISubFunction, ext->adapter,
                                    context, data->DataPath, ext->length, ext->data);
    if (!handled) {
        SrbSetDataTransferLength(ext->srb, 0);
        return SRB_STATUS_ERROR;
    }
    // WmiQueryRegInfo does not call PostWmi, so its result reaches the SRB only through this
    // length and the returned status.
    SrbSetDataTransferLength(ext->srb, ScsiPortWmiGetReturnSize(context));
    return ScsiPortWmiGetReturnStatus(context);
}

UCHAR WmiQueryRegInfo(PVOID, PSCSIWMI_REQUEST_CONTEXT, PWCHAR* mof_resource_name) {
    *mof_resource_name = g_mof_resource_name;
    return TRUE;
}

UCHAR WmiQueryDataBlock(PVOID, PSCSIWMI_REQUEST_CONTEXT context, ULONG guid_index, ULONG, ULONG,
                        PULONG instance_length_array, ULONG buffer_avail, PUCHAR buffer) {
    // Clears the whole buffer first, so that no stale bytes are returned; block 1 relies on this
    // for its contents.
    if (buffer != nullptr) {
        RtlZeroMemory(buffer, buffer_avail);
    }
    UCHAR status;
    ULONG size;
    switch (guid_index) {
        case 0:
            // The size is set before the length check, so a short buffer still reports what is
            // needed: with 20 bytes available, nothing is copied and DATA_OVERRUN is posted with
            // size 24.
            size = kBlock0Length;
            if (buffer_avail >= kBlock0Length) {
                const ULONG words[2] = {0x00200000, 1};
                const ULONG64 longs[2] = {1, 2};
                RtlCopyMemory(buffer, words, sizeof(words));
                // The 64-bit values start at offset 8, right after the two ULONGs, and end at 24.
                RtlCopyMemory(buffer + sizeof(words), longs, sizeof(longs));
                instance_length_array[0] = kBlock0Length;
                status = SRB_STATUS_SUCCESS;
            } else {
                status = SRB_STATUS_DATA_OVERRUN;
            }
            break;
        case 1:
            size = kBlock1Length;
            if (buffer_avail >= kBlock1Length) {
                // Nothing is copied: the block's value is the four zero bytes left by the clearing
                // above.
                instance_length_array[0] = kBlock1Length;
                status = SRB_STATUS_SUCCESS;
            } else {
                status = SRB_STATUS_DATA_OVERRUN;
            }
            break;
        default:
            status = SRB_STATUS_ERROR;
            size = 0;
            break;
    }
    PostWmi(context, status, size);
    return status;
}

UCHAR WmiExecuteMethod(PVOID device_context, PSCSIWMI_REQUEST_CONTEXT context, ULONG guid_index,
                       ULONG, ULONG method_id, ULONG in_buffer_size, ULONG out_buffer_size,
                       PUCHAR buffer) {
    auto* adapter = static_cast<VirtportAdapter*>(device_context);
    // These defaults are what an unknown method_id ends up posting: INVALID_REQUEST with size 0.
    UCHAR status = SRB_STATUS_INVALID_REQUEST;
    ULONG size = 0;
    // Only the second registered block has methods.
    if (guid_index != 1) {
        PostWmi(context, status, size);
        return status;
    }
    if (method_id == kMethodVersion) {
        size = 4;
        if (out_buffer_size >= 4) {
            const ULONG version = 0x00010001;
            RtlCopyMemory(buffer, &version, sizeof(version));
            status = SRB_STATUS_SUCCESS;
        } else {
            status = SRB_STATUS_DATA_OVERRUN;
        }
    } else if (method_id == kMethodDriveSize) {
        // Starts non-zero so that an input shorter than 4 bytes is refused below, just like a
        // non-zero argument; only an explicit 0 is accepted.
        ULONG input = 1;
        if (in_buffer_size >= 4) {
            // Input and output share one buffer, so the argument is read before any result
            // overwrites it.
            RtlCopyMemory(&input, buffer, sizeof(input));
        }
        if (input != 0) {
            status = SRB_STATUS_INVALID_REQUEST;
        } else if (out_buffer_size >= kDriveSizeLength) {
            size = kDriveSizeLength;
            // The method's arguments name no drive; the target and LUN come from the request that
            // carried the call.
            const SrbExt* ext = ExtOf(context);
            DgRecord* dg;
            VdRecord* vd;
            if (ResolveUnit(adapter, ext->target, ext->lun, &dg, &vd)) {
                // Both values are the same count, in blocks and not bytes: a drive of 1000 blocks
                // returns 1000 twice.
                const ULONG64 sizes[2] = {vd->size_blocks, vd->size_blocks};
                RtlCopyMemory(buffer, sizes, sizeof(sizes));
                status = SRB_STATUS_SUCCESS;
            } else {
                status = SRB_STATUS_NO_DEVICE;
            }
        } else {
            size = kDriveSizeLength;
            status = SRB_STATUS_DATA_OVERRUN;
        }
    }
    PostWmi(context, status, size);
    return status;
}

}  // namespace virtport
