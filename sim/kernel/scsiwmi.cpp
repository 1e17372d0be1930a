// The SCSI WMI helper library: dispatch of a WMI request to the miniport's
// callbacks by block and minor function, and the posting of their answers.
#include "scsiwmi.h"

#include <vector>

namespace {

// The callbacks' data area starts this many bytes into the request buffer, so context->BufferSize
// is the buffer's size less this header.
constexpr ULONG kHead = sizeof(SIM_WMI_BUFFER_HEAD);

void post(PSCSIWMI_REQUEST_CONTEXT context, UCHAR status, ULONG size) {
    ScsiPortWmiPostProcess(context, status, size);
}

// Writes the registration answer into the data area; a short area asks for
// the size it needs.
void answer_registration(PSCSI_WMILIB_CONTEXT info, PVOID device_context,
                         PSCSIWMI_REQUEST_CONTEXT context) {
    // Without a QueryWmiRegInfo callback, or when it leaves the pointer null, the answer carries a
    // name length of 0 and no name.
    PWCHAR name = nullptr;
    if (info->QueryWmiRegInfo != nullptr) {
        info->QueryWmiRegInfo(device_context, context, &name);
    }
    const ULONG name_length = name != nullptr ? static_cast<ULONG>(wcslen16(name)) : 0;
    // The name is counted and copied without its terminator, since the head carries its length: a
    // five-character name adds 10 bytes.
    const ULONG needed = sizeof(SIM_WMI_REG_HEAD) + info->GuidCount * sizeof(SIM_WMI_REG_BLOCK) +
                         name_length * sizeof(WCHAR);
    // Checked before the first copy, so a short area gets no partial answer from here.
    if (context->BufferSize < needed) {
        post(context, SRB_STATUS_DATA_OVERRUN, needed);
        return;
    }
    PUCHAR at = context->Buffer;
    const SIM_WMI_REG_HEAD head{info->GuidCount, name_length};
    RtlCopyMemory(at, &head, sizeof(head));
    at += sizeof(head);
    for (ULONG i = 0; i < info->GuidCount; ++i) {
        const SIM_WMI_REG_BLOCK block{*info->GuidList[i].Guid, info->GuidList[i].InstanceCount,
                                      info->GuidList[i].Flags};
        RtlCopyMemory(at, &block, sizeof(block));
        at += sizeof(block);
    }
    if (name_length > 0) {
        RtlCopyMemory(at, name, name_length * sizeof(WCHAR));
    }
    post(context, SRB_STATUS_SUCCESS, needed);
}

}  // namespace

// FALSE means the minor function is not a WMI one and the context is untouched. TRUE means the
// request was taken, not that it succeeded: the outcome is in the context's ReturnStatus and
// ReturnSize.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT info, UCHAR minor_function,
                                    PVOID device_context, PSCSIWMI_REQUEST_CONTEXT context,
                                    PVOID data_path, ULONG buffer_size, PVOID buffer) {
    switch (minor_function) {
        case IRP_MN_QUERY_ALL_DATA:
        case IRP_MN_QUERY_SINGLE_INSTANCE:
        case IRP_MN_CHANGE_SINGLE_INSTANCE:
        case IRP_MN_CHANGE_SINGLE_ITEM:
        case IRP_MN_ENABLE_EVENTS:
        case IRP_MN_DISABLE_EVENTS:
        case IRP_MN_ENABLE_COLLECTION:
        case IRP_MN_DISABLE_COLLECTION:
        case IRP_MN_REGINFO:
        case IRP_MN_EXECUTE_METHOD:
            break;
        default:
            return FALSE;
    }
    context->MinorFunction = minor_function;
    // Stays pending until ScsiPortWmiPostProcess is called, so a callback that returns without
    // posting leaves the request visibly unanswered.
    context->ReturnStatus = SRB_STATUS_PENDING;
    context->ReturnSize = 0;
    auto* bytes = static_cast<PUCHAR>(buffer);
    if (bytes == nullptr || buffer_size < kHead) {
        context->Buffer = nullptr;
        context->BufferSize = 0;
        post(context, SRB_STATUS_DATA_OVERRUN, kHead);
        return TRUE;
    }
    // Instance, method and input size are read from this copy, which a callback writing into the
    // data area cannot change.
    SIM_WMI_BUFFER_HEAD head;
    RtlCopyMemory(&head, bytes, sizeof(head));
    context->Buffer = bytes + kHead;
    context->BufferSize = buffer_size - kHead;

    // Registration concerns all blocks at once, so it is answered before data_path is looked at as
    // a block's GUID.
    if (minor_function == IRP_MN_REGINFO) {
        answer_registration(info, device_context, context);
        return TRUE;
    }

    auto* guid = static_cast<LPCGUID>(data_path);
    // GuidCount serves as the "not found" index. A null GUID skips the search and ends there too;
    // of duplicate GUIDs the first wins.
    ULONG index = info->GuidCount;
    for (ULONG i = 0; guid != nullptr && i < info->GuidCount; ++i) {
        if (IsEqualGUID(*info->GuidList[i].Guid, *guid)) {
            index = i;
            break;
        }
    }
    if (index == info->GuidCount) {
        post(context, SRB_STATUS_ERROR, 0);
        return TRUE;
    }
    const ULONG instances = info->GuidList[index].InstanceCount;
    const bool all = minor_function == IRP_MN_QUERY_ALL_DATA;
    // A query for all data starts at instance 0 and ignores the header's instance. Other requests
    // must name an existing one: with an InstanceCount of 2, instance 1 passes and 2 is an error.
    const ULONG instance = all ? 0 : head.instance;
    if (!all && instance >= instances) {
        post(context, SRB_STATUS_ERROR, 0);
        return TRUE;
    }

    switch (minor_function) {
        case IRP_MN_QUERY_ALL_DATA:
        case IRP_MN_QUERY_SINGLE_INSTANCE: {
            if (info->QueryWmiDataBlock == nullptr) {
                post(context, SRB_STATUS_INVALID_REQUEST, 0);
                return TRUE;
            }
            const ULONG count = all ? instances : 1;
            // At least one element, because lengths[0] is read below even for a block with no
            // instances.
            std::vector<ULONG> lengths(count == 0 ? 1 : count, 0);
            info->QueryWmiDataBlock(device_context, context, index, instance, count, lengths.data(),
                                    context->BufferSize, context->Buffer);
            // The header goes back to the caller with the first instance's length, which is 0 if
            // the callback set none.
            head.instance_length = lengths[0];
            RtlCopyMemory(bytes, &head, sizeof(head));
            return TRUE;
        }
        case IRP_MN_EXECUTE_METHOD:
            // The input size is the caller's claim; one larger than the data area would send the
            // callback past the end of the buffer.
            if (info->ExecuteWmiMethod == nullptr || head.input_size > context->BufferSize) {
                post(context, SRB_STATUS_INVALID_REQUEST, 0);
                return TRUE;
            }
            // Input and output share one area: the callback finds its input there and may
            // overwrite it with up to BufferSize bytes of output.
            info->ExecuteWmiMethod(device_context, context, index, instance, head.count_or_method,
                                   head.input_size, context->BufferSize, context->Buffer);
            return TRUE;
        case IRP_MN_CHANGE_SINGLE_INSTANCE:
            if (info->SetWmiDataBlock == nullptr) {
                post(context, SRB_STATUS_INVALID_REQUEST, 0);
                return TRUE;
            }
            info->SetWmiDataBlock(device_context, context, index, instance, context->BufferSize,
                                  context->Buffer);
            return TRUE;
        case IRP_MN_CHANGE_SINGLE_ITEM:
            if (info->SetWmiDataItem == nullptr) {
                post(context, SRB_STATUS_INVALID_REQUEST, 0);
                return TRUE;
            }
            // The same header field that carries the method number for IRP_MN_EXECUTE_METHOD
            // carries the data item's number here.
            info->SetWmiDataItem(device_context, context, index, instance, head.count_or_method,
                                 context->BufferSize, context->Buffer);
            return TRUE;
        default:  // events and collection
            if (info->WmiFunctionControl == nullptr) {
                post(context, SRB_STATUS_INVALID_REQUEST, 0);
                return TRUE;
            }
            // Relies on the order of the minor codes, where both event codes come before the
            // collection codes. IRP_MN_DISABLE_EVENTS gives control 0 with FALSE,
            // IRP_MN_ENABLE_COLLECTION gives control 1 with TRUE.
            info->WmiFunctionControl(device_context, context, index,
                                     minor_function <= IRP_MN_DISABLE_EVENTS ? 0 : 1,
                                     minor_function == IRP_MN_ENABLE_EVENTS ||
                                         minor_function == IRP_MN_ENABLE_COLLECTION);
            return TRUE;
    }
}

// Only records the outcome in the context; a second call for the same request replaces the first
// one's result.
void ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT context, UCHAR srb_status, ULONG buffer_used) {
    context->ReturnStatus = srb_status;
    context->ReturnSize = buffer_used;
}
