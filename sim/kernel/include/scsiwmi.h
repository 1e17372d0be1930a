#pragma once
// The driver kit's SCSI WMI helper library as the simulated kernel offers it
// (our own declarations, written from what the miniports call). A miniport
// keeps one SCSI_WMILIB_CONTEXT with its data blocks and callbacks, hands
// every SRB_FUNCTION_WMI request to ScsiPortWmiDispatchFunction, and its
// callbacks end each request with ScsiPortWmiPostProcess.
//
// The request buffers that the port passes with a WMI request have a layout
// of this simulation's own (nothing of the system reads them): a 16-byte head
// (SIM_WMI_BUFFER_HEAD) followed by the data area. Queries and methods hand
// the callbacks the data area; the registration answer is written into it.
#include "storport.h"

// Minor functions of a WMI request.
inline constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
inline constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
inline constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
inline constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
inline constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
inline constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
inline constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
inline constexpr UCHAR IRP_MN_REGINFO = 0x08;
inline constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;

// The head of a WMI request buffer. Queries: `instance` and `count` in,
// `instance_length` out (the first instance's length the callback gave).
// Methods: `instance`, `method` and `input_size` in (the input lies at the
// start of the data area). Registration: nothing in.
struct SIM_WMI_BUFFER_HEAD {
    ULONG instance;
    ULONG count_or_method;
    ULONG input_size;
    ULONG instance_length;
};
static_assert(sizeof(SIM_WMI_BUFFER_HEAD) == 16);

// The registration answer in the data area: the block count, the length of
// the MOF resource name in characters, one SIM_WMI_REG_BLOCK per block, then
// the name (UTF-16, no terminating zero).
struct SIM_WMI_REG_HEAD {
    ULONG guid_count;
    ULONG mof_name_length;
};
struct SIM_WMI_REG_BLOCK {
    GUID guid;
    ULONG instance_count;
    ULONG flags;
};
static_assert(sizeof(SIM_WMI_REG_BLOCK) == 24);

struct SCSIWMIGUIDREGINFO {
    LPCGUID Guid;
    ULONG InstanceCount;
    ULONG Flags;
};
using PSCSIWMIGUIDREGINFO = SCSIWMIGUIDREGINFO*;

// What one request carries through the library: the miniport's own context
// (its request), the data area, the minor function, and what the callbacks
// posted.
struct SCSIWMI_REQUEST_CONTEXT {
    PVOID UserContext;
    ULONG BufferSize;
    PUCHAR Buffer;
    UCHAR MinorFunction;
    UCHAR ReturnStatus;
    ULONG ReturnSize;
};
using PSCSIWMI_REQUEST_CONTEXT = SCSIWMI_REQUEST_CONTEXT*;

using PSCSIWMI_QUERY_REGINFO = UCHAR (*)(PVOID device_context,
                                         PSCSIWMI_REQUEST_CONTEXT request_context,
                                         PWCHAR* mof_resource_name);
using PSCSIWMI_QUERY_DATABLOCK = UCHAR (*)(PVOID device_context,
                                           PSCSIWMI_REQUEST_CONTEXT request_context,
                                           ULONG guid_index, ULONG instance_index,
                                           ULONG instance_count, PULONG instance_length_array,
                                           ULONG buffer_avail, PUCHAR buffer);
using PSCSIWMI_SET_DATABLOCK = UCHAR (*)(PVOID device_context,
                                         PSCSIWMI_REQUEST_CONTEXT request_context, ULONG guid_index,
                                         ULONG instance_index, ULONG buffer_size, PUCHAR buffer);
using PSCSIWMI_SET_DATAITEM = UCHAR (*)(PVOID device_context,
                                        PSCSIWMI_REQUEST_CONTEXT request_context, ULONG guid_index,
                                        ULONG instance_index, ULONG data_item_id, ULONG buffer_size,
                                        PUCHAR buffer);
using PSCSIWMI_EXECUTE_METHOD = UCHAR (*)(PVOID device_context,
                                          PSCSIWMI_REQUEST_CONTEXT request_context,
                                          ULONG guid_index, ULONG instance_index, ULONG method_id,
                                          ULONG in_buffer_size, ULONG out_buffer_size,
                                          PUCHAR buffer);
using PSCSIWMI_FUNCTION_CONTROL = UCHAR (*)(PVOID device_context,
                                            PSCSIWMI_REQUEST_CONTEXT request_context,
                                            ULONG guid_index, ULONG function, BOOLEAN enable);

struct SCSI_WMILIB_CONTEXT {
    ULONG GuidCount;
    PSCSIWMIGUIDREGINFO GuidList;
    PSCSIWMI_QUERY_REGINFO QueryWmiRegInfo;
    PSCSIWMI_QUERY_DATABLOCK QueryWmiDataBlock;
    PSCSIWMI_SET_DATABLOCK SetWmiDataBlock;
    PSCSIWMI_SET_DATAITEM SetWmiDataItem;
    PSCSIWMI_EXECUTE_METHOD ExecuteWmiMethod;
    PSCSIWMI_FUNCTION_CONTROL WmiFunctionControl;
};
using PSCSI_WMILIB_CONTEXT = SCSI_WMILIB_CONTEXT*;

// Finds the block named by `data_path` (a GUID pointer) and calls the
// miniport's callback for the minor function with the buffer's data area;
// registration info is answered by the library itself from the context and
// the MOF resource name. A block the context does not list, an instance
// beyond its count, a buffer shorter than its head and a function without a
// callback are posted as failures. Answers TRUE when the request was
// dispatched (a status was or will be posted), FALSE for a minor function
// the library does not know.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT wmi_lib_info, UCHAR minor_function,
                                    PVOID device_context, PSCSIWMI_REQUEST_CONTEXT request_context,
                                    PVOID data_path, ULONG buffer_size, PVOID buffer);
// Records the SRB status and the data size of the request.
void ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT request_context, UCHAR srb_status,
                            ULONG buffer_used);
inline UCHAR ScsiPortWmiGetReturnStatus(PSCSIWMI_REQUEST_CONTEXT request_context) {
    return request_context->ReturnStatus;
}
inline ULONG ScsiPortWmiGetReturnSize(PSCSIWMI_REQUEST_CONTEXT request_context) {
    return request_context->ReturnSize;
}
