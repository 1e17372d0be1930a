// The service-request entry: who may send commands, when they are taken, the
// command table with the lengths each command needs, and how a request is
// completed. Commands run synchronously on the caller's thread.
#include <zelkodriver_dll.h>

#include "virtport.h"

namespace virtport {
namespace {

// The command code is at byte 4, the payload length at byte 8, and the payload starts at byte 12.
constexpr ULONG kServiceHeaderLength = 12;
// Header, payload and the 4 spare bytes behind it.
constexpr ULONG kFraming = 16;
constexpr NTSTATUS kStatusDmaPoolUnavailable = ntstatus(0xC0000141);
constexpr NTSTATUS kStatusNoQpId = ntstatus(0xC00000E5);
constexpr NTSTATUS kStatusIoTimeout = ntstatus(0xC00000B5);

// GetDriverVersion prints these as 1.2.6-164.
constexpr ULONG kDriverVersion[4] = {1, 2, 6, 164};
constexpr ULONG kVersionLength = 64;
constexpr ULONG kQueryInfoLength = 384;
constexpr ULONG kTestInfoLength = 16;

// One request as the handlers see it. Input and output share the same system buffer, and answers
// are written from its start, over the header and payload, so a handler must take what it needs
// before it writes. The lengths were checked against the command table before a handler runs.
struct Request {
    VirtportAdapter* adapter;
    PUCHAR buffer;
    ULONG input_length;
    ULONG output_length;

    const UCHAR* payload() const { return buffer + kServiceHeaderLength; }
    // Copies the value out because the offset need not suit the alignment of T. It checks no
    // bounds: the command's table row must demand at least offset + sizeof(T) bytes of payload.
    template <typename T>
    T Payload(ULONG offset) const {
        T value;
        RtlCopyMemory(&value, payload() + offset, sizeof(value));
        return value;
    }
    // The header's payload length, for commands that forward the payload
    // whole; it must lie within the input buffer.
    bool PayloadLengthFits() const {
        ULONG length;
        RtlCopyMemory(&length, buffer + 8, sizeof(length));
        // The subtraction cannot wrap for the commands that call this, since their table rows
        // demand at least 16 bytes plus some payload. An input of 48 bytes allows a payload length
        // of up to 32.
        return length <= input_length - kFraming;
    }
};

using Handler = NTSTATUS (*)(const Request& request);

// One row of the command table. Both lengths are minimums that Dispatch enforces, so a handler can
// rely on them without testing again.
struct Command {
    ULONG code;
    ULONG input;   // least InputBufferLength
    ULONG output;  // least OutputBufferLength
    Handler handler;
};

// Turns a group number in the payload into its record. The number is read as signed so that a
// negative one is caught before it is used as an index; dg is set only on success.
NTSTATUS CheckedGroupId(const Request& r, ULONG offset, DgRecord** dg) {
    const LONG id = r.Payload<LONG>(offset);
    if (id < 0 || id >= static_cast<LONG>(kMaxDriveGroups)) {
        LogError("Invalid DG ID: %d\n", id);
        return STATUS_INVALID_PARAMETER;
    }
    *dg = &r.adapter->dg[id];
    return STATUS_SUCCESS;
}

// ---- Handlers ------------------------------------------------------------
NTSTATUS GetDmaPool(const Request& r) {
    // The answer is built in a local array, so the caller's buffer is overwritten only after
    // success. Any failure of the call is reported as the one pool status.
    UCHAR pool[ZELKO_DMA_POOL_SIZE];
    RtlZeroMemory(pool, sizeof(pool));
    if (zelko_get_dma_pool(pool) != STATUS_SUCCESS) {
        LogError("Failed to get DMA Pool\n");
        return kStatusDmaPoolUnavailable;
    }
    RtlCopyMemory(r.buffer, pool, sizeof(pool));
    return STATUS_SUCCESS;
}

// The structure goes both ways: it is copied from the payload, handed to the call to be updated,
// and copied back whole. The result starts at byte 0 of the buffer, not at byte 12 where the input
// was.
NTSTATUS MapAddress(const Request& r) {
    ZELKO_ADDRESS_MAPPING mapping;
    RtlCopyMemory(&mapping, r.payload(), sizeof(mapping));
    const NTSTATUS status = zelko_map_address(&mapping);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlCopyMemory(r.buffer, &mapping, sizeof(mapping));
    return status;
}

NTSTATUS UnmapAddress(const Request& r) {
    ZELKO_ADDRESS_MAPPING mapping;
    RtlCopyMemory(&mapping, r.payload(), sizeof(mapping));
    // Works on the local copy, and nothing is written back; the row asks for no output space.
    return zelko_unmap_address(&mapping);
}

NTSTATUS GetPreallocMemory(const Request& r) {
    // Passes the caller's whole output length, which the table has made at least
    // ZELKO_DMA_PREALLOC_SIZE.
    return zelko_get_dma_prealloc(r.buffer, r.output_length);
}

NTSTATUS QueryPciNvme(const Request& r) {
    // One character longer than the NQN field, for the terminating zero.
    CHAR nqn[ZELKO_PCI_NVME_NQN_LENGTH + 1];
    NqnText(r.payload() + ZELKO_PCI_NVME_NQN_OFFSET, nqn);
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE];
    if (zelko_query_pci_nvme(nqn, record) != STATUS_SUCCESS) {
        // The buffer keeps the request as it came.
        LogError("Failed to query subnqn %s\n", nqn);
        return STATUS_SUCCESS;
    }
    // Only the first 384 bytes of the record are returned, which is the least output length in the
    // table. The copy must come before the release below, which is owed only after a query that
    // succeeded.
    RtlCopyMemory(r.buffer, record, kQueryInfoLength);
    zelko_release_pci_nvme(record);
    return STATUS_SUCCESS;
}

// A negative result means that no id could be given and becomes an error; otherwise the id is
// returned as four bytes at the start of the buffer.
NTSTATUS AllocPdQpId(const Request& r) {
    const LONG id = zelko_alloc_pd_qp_id();
    if (id < 0) {
        return kStatusNoQpId;
    }
    const ULONG value = static_cast<ULONG>(id);
    RtlCopyMemory(r.buffer, &value, sizeof(value));
    return STATUS_SUCCESS;
}

NTSTATUS FreePdQpId(const Request& r) {
    const LONG id = r.Payload<LONG>(0);
    // The id comes from the caller and is checked at both ends before it is handed back to the
    // allocator.
    if (id < 0 || id >= ZELKO_MAX_PD_QP_ID) {
        LogError("Invalid PdQpID(%d) to free...\n", id);
        return STATUS_INVALID_PARAMETER;
    }
    zelko_free_pd_qp_id(id);
    return STATUS_SUCCESS;
}

// Keeps a code known to the table: its caller gets STATUS_NOT_IMPLEMENTED, while a code without a
// row gets STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS NotImplemented(const Request&) {
    return STATUS_NOT_IMPLEMENTED;
}

// Despite its type the result is a length, not a status. Callers cast it back to ULONG, and it
// must not be tested with NT_SUCCESS.
NTSTATUS HeaderPayloadLength(const Request& r) {
    ULONG length;
    RtlCopyMemory(&length, r.buffer + 8, sizeof(length));
    return static_cast<NTSTATUS>(length);
}

NTSTATUS DeallocCommand(const Request& r) {
    return ForwardDealloc(r.payload());
}

NTSTATUS ResetCommand(const Request& r) {
    // The length passed on is the one the caller wrote into the header, so it has to be compared
    // with the real input before the payload is forwarded.
    if (!r.PayloadLengthFits()) {
        return STATUS_INVALID_PARAMETER;
    }
    return ForwardReset(r.payload(), static_cast<ULONG>(HeaderPayloadLength(r)));
}

NTSTATUS CtrlerDisableCommand(const Request& r) {
    return ForwardCtrlerDisable(r.payload());
}

NTSTATUS InternalIoCommand(const Request& r) {
    // Here the payload size is derived from the input length instead of the header field. The row
    // demands 40 + 16 bytes, so the difference is at least 40.
    return ForwardInternalIo(r.payload(), r.input_length - kFraming, r.buffer, r.output_length);
}

// Shared by both directions, which differ only in the flag. The payload and output pointers passed
// on lie in the same buffer, 12 bytes apart.
NTSTATUS SecureCommand(const Request& r, bool send) {
    if (!r.PayloadLengthFits()) {
        return STATUS_INVALID_PARAMETER;
    }
    return ForwardSecure(r.payload(), static_cast<ULONG>(HeaderPayloadLength(r)), send, r.buffer,
                         r.output_length);
}

NTSTATUS SecureSendCommand(const Request& r) {
    return SecureCommand(r, true);
}

NTSTATUS SecureRecvCommand(const Request& r) {
    return SecureCommand(r, false);
}

// The header's length is checked but not passed on; ForwardSetDgId receives just the payload, of
// which the row guarantees 228 bytes.
NTSTATUS SetDgIdCommand(const Request& r) {
    if (!r.PayloadLengthFits()) {
        return STATUS_INVALID_PARAMETER;
    }
    return ForwardSetDgId(r.payload());
}

NTSTATUS PortReadCommand(const Request& r) {
    return PortRead(r.adapter, r.payload(), r.buffer);
}

NTSTATUS PortWriteCommand(const Request& r) {
    return PortWrite(r.adapter, r.payload());
}

NTSTATUS PciConfigReadCommand(const Request& r) {
    return PciConfigRead(r.adapter, r.payload(), r.buffer);
}

NTSTATUS PciConfigWriteCommand(const Request& r) {
    return PciConfigWrite(r.adapter, r.payload());
}

// The record is looked up only to prove that the id is in range; DgCreate is given the payload
// instead. The other group commands pass the record on.
NTSTATUS DgCreateCommand(const Request& r) {
    DgRecord* dg;
    const NTSTATUS status = CheckedGroupId(r, 0, &dg);
    return NT_SUCCESS(status) ? DgCreate(r.adapter, r.payload()) : status;
}

NTSTATUS DgDestroyCommand(const Request& r) {
    DgRecord* dg;
    const NTSTATUS status = CheckedGroupId(r, 0, &dg);
    return NT_SUCCESS(status) ? DgDelete(r.adapter, dg) : status;
}

NTSTATUS DgResetCommand(const Request& r) {
    DgRecord* dg;
    const NTSTATUS status = CheckedGroupId(r, 0, &dg);
    return NT_SUCCESS(status) ? DgResetQueues(dg) : status;
}

NTSTATUS DgResumeCommand(const Request& r) {
    DgRecord* dg;
    const NTSTATUS status = CheckedGroupId(r, 0, &dg);
    // The payload is passed from its start, so the group id is still its first field.
    return NT_SUCCESS(status) ? DgResume(dg, r.payload()) : status;
}

NTSTATUS VdCreateCommand(const Request& r) {
    // The two ids sit at bytes 16 and 20 of the payload, and both are checked as signed numbers
    // before the attach.
    const LONG dg_id = r.Payload<LONG>(16);
    const LONG vd_id = r.Payload<LONG>(20);
    if (dg_id < 0 || dg_id >= static_cast<LONG>(kMaxDriveGroups) || vd_id < 0 ||
        vd_id >= static_cast<LONG>(kMaxVirtualDrives)) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = VdAttach(r.adapter, r.payload());
    if (NT_SUCCESS(status)) {
        // Tells Storport that the bus has changed so that it looks for units again. It is sent
        // only after the attach succeeded, when there is a new drive to find.
        StorPortNotification(BusChangeDetected, r.adapter, 0);
    }
    return status;
}

NTSTATUS VdDestroyCommand(const Request& r) {
    // One word carries both ids, the group in the upper 16 bits and the drive in the lower:
    // 0x00020005 is drive 5 of group 2. The parts are unsigned, so an upper bound is the only test
    // they need.
    const ULONG word = r.Payload<ULONG>(0);
    const ULONG dg_id = word >> 16;
    const ULONG vd_id = word & 0xFFFF;
    if (dg_id >= kMaxDriveGroups || vd_id >= kMaxVirtualDrives) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = VdDetach(r.adapter, &r.adapter->dg[dg_id].vd[vd_id]);
    if (NT_SUCCESS(status)) {
        StorPortNotification(BusChangeDetected, r.adapter, 0);
    }
    return status;
}

NTSTATUS VdPauseCommand(const Request& r) {
    return VdPause(r.adapter, r.Payload<ULONG>(0));
}

NTSTATUS VdResumeCommand(const Request& r) {
    return VdResume(r.adapter, r.Payload<ULONG64>(0));
}

NTSTATUS GetCpuNr(const Request& r) {
    // Counts the processors of all groups, so a machine with more than 64 gets its full number and
    // not that of one group.
    const ULONG count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    RtlCopyMemory(r.buffer, &count, sizeof(count));
    return STATUS_SUCCESS;
}

// Reports success in every case, as no result is taken from DestroyAll.
NTSTATUS DestroyAllCommand(const Request& r) {
    DestroyAll(r.adapter);
    return STATUS_SUCCESS;
}

NTSTATUS DblFwSetup(const Request& r) {
    return DblFw_AddPd(r.Payload<ULONG>(0), r.Payload<ULONG>(4));
}

NTSTATUS DblFwClear(const Request& r) {
    DblFw_RemovePd(r.Payload<ULONG>(0));
    return STATUS_SUCCESS;
}

// Appends the decimal digits of `value` at `text[*at]`, keeping room for the
// terminating zero.
void AppendNumber(CHAR* text, ULONG* at, ULONG value) {
    // The digits come out lowest first and are then taken from the end: 164 is stored as 4, 6, 1
    // and appended as 1, 6, 4. A value of 0 still yields one digit.
    CHAR digits[10];
    ULONG count = 0;
    do {
        digits[count++] = static_cast<CHAR>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // Stops at index 63 of the 64-byte text, so the last byte stays zero.
    while (count > 0 && *at < kVersionLength - 1) {
        text[(*at)++] = digits[--count];
    }
}

// Clearing the text first supplies the terminator. Four numbers of at most ten digits and three
// separators make 43 characters, so the separators, which are written without a test, stay within
// the 64 bytes the table demands.
NTSTATUS GetDriverVersion(const Request& r) {
    auto* text = reinterpret_cast<CHAR*>(r.buffer);
    RtlZeroMemory(text, kVersionLength);
    ULONG at = 0;
    static const CHAR kSeparators[3] = {'.', '.', '-'};
    for (ULONG i = 0; i < 4; ++i) {
        AppendNumber(text, &at, kDriverVersion[i]);
        if (i < 3) {
            text[at++] = kSeparators[i];
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ForceKmemSet(const Request& r) {
    CHAR nqn[ZELKO_PCI_NVME_NQN_LENGTH + 1];
    NqnText(r.payload(), nqn);
    return NvmeDevSetForceKmem(nqn);
}

NTSTATUS ForceKmemUnset(const Request& r) {
    CHAR nqn[ZELKO_PCI_NVME_NQN_LENGTH + 1];
    NqnText(r.payload(), nqn);
    return NvmeDevUnsetForceKmem(nqn);
}

NTSTATUS GetTestInfo(const Request& r) {
    // The counters are narrowed to 32 bits and read one after another without a lock, so under
    // load the four need not belong to the same instant.
    VirtportAdapter* adapter = r.adapter;
    const ULONG info[4] = {static_cast<ULONG>(adapter->submitted_count),
                           static_cast<ULONG>(adapter->outstanding),
                           static_cast<ULONG>(adapter->direct_read_count),
                           static_cast<ULONG>(adapter->vraid_in_flight)};
    RtlCopyMemory(r.buffer, info, sizeof(info));
    return STATUS_SUCCESS;
}

// Turns a payload size into the least input length. In(24) is 40: 12 bytes of header, 24 of
// payload and 4 spare.
constexpr ULONG In(ULONG payload) {
    return payload + kFraming;
}

// The commands with their least lengths. The codes have the usual device control layout: 0x42400
// is device type 4, function 0x900, buffered, and the next function is 4 higher. A row with a 0
// guarantees nothing in that direction, so its handler must not rely on payload or output space
// there. A handler that starts reading or writing more needs its row raised.
const Command kCommands[] = {
    {0x42400, 0, ZELKO_DMA_POOL_SIZE, GetDmaPool},             // IOCTL_GET_DMA_POOL
    {0x42404, In(24), 24, MapAddress},                         // IOCTL_MAP_ADDRESS
    {0x42408, In(24), 0, UnmapAddress},                        // IOCTL_UNMAP_ADDRESS
    {0x4240C, 0, ZELKO_DMA_PREALLOC_SIZE, GetPreallocMemory},  // IOCTL_GET_PREALLOC_MEMORY
    {0x42410, In(384), kQueryInfoLength, QueryPciNvme},        // IOCTL_QUERY_PCI_NVME
    {0x42414, In(4), 0, DeallocCommand},                       // IOCTL_PCI_NVME_DEALLOC
    {0x42418, In(8), 0, ResetCommand},                         // IOCTL_PCI_NVME_RESET
    {0x4241C, 0, 4, AllocPdQpId},                              // IOCTL_ALLOC_PD_QP_ID
    {0x42420, In(4), 0, FreePdQpId},                           // IOCTL_FREE_PD_QP_ID
    {0x42424, 0, 0, NotImplemented},                           // IOCTL_BLK_CREATE
    {0x42428, 0, 0, NotImplemented},                           // IOCTL_BLK_DESTROY
    {0x4242C, 0, 0, NotImplemented},                           // IOCTL_BLK_RESET
    {0x42430, In(160), 0, DgCreateCommand},                    // IOCTL_DG_CREATE
    {0x42434, In(4), 0, DgDestroyCommand},                     // IOCTL_DG_DESTROY
    {0x42438, In(392), 0, VdCreateCommand},                    // IOCTL_VD_CREATE
    {0x4243C, In(4), 0, VdDestroyCommand},                     // IOCTL_VD_DESTROY
    {0x42440, In(4), 0, VdPauseCommand},                       // IOCTL_VD_PAUSE
    {0x42444, In(8), 0, VdResumeCommand},                      // IOCTL_VD_RESUME
    {0x42448, 0, 0, NotImplemented},                           // reserved
    {0x4244C, 0, 4, GetCpuNr},                                 // IOCTL_GET_CPU_NR
    {0x42450, 0, 0, DestroyAllCommand},                        // IOCTL_DESTROY_ALL
    {0x42454, In(4), 0, DgResetCommand},                       // IOCTL_DG_RESET
    {0x42458, In(12), 0, DblFwSetup},                          // IOCTL_DBLFW_SETUP
    {0x4245C, In(4), 0, DblFwClear},                           // IOCTL_DBLFW_CLEAR
    {0x42460, 0, kVersionLength, GetDriverVersion},            // IOCTL_GET_DRIVER_VERSION
    {0x42464, In(223), 0, ForceKmemSet},                       // IOCTL_FORCEKMEM_SET
    {0x42468, In(223), 0, ForceKmemUnset},                     // IOCTL_FORCEKMEM_UNSET
    {0x4246C, In(40), 0, InternalIoCommand},                   // IOCTL_PCI_INTERNAL_IO
    {0x42470, 0, 0, NotImplemented},                           // reserved
    {0x42474, In(16), 0, SecureSendCommand},                   // IOCTL_SECURE_SEND
    {0x42478, In(16), 0, SecureRecvCommand},                   // IOCTL_SECURE_RECV
    {0x4247C, In(228), 0, SetDgIdCommand},                     // IOCTL_SET_DG_ID
    {0x42480, In(4), 0, CtrlerDisableCommand},                 // IOCTL_PCI_NVME_CTRLER_DISABLE
    {0x42484, In(140), 0, DgResumeCommand},                    // IOCTL_DG_RESUME
    {0x42488, 0, kTestInfoLength, GetTestInfo},                // IOCTL_GET_TEST_INFO
    {0x43444, In(12), 4, PortReadCommand},                     // IOCTL_PORT_READ
    {0x43448, In(12), 0, PortWriteCommand},                    // IOCTL_PORT_WRITE
    {0x4344C, In(24), 4, PciConfigReadCommand},                // IOCTL_PCI_CONFIG_READ
    {0x43450, In(24), 0, PciConfigWriteCommand},               // IOCTL_PCI_CONFIG_WRITE
};

// Searches the table from the top, and the first row with the code decides. Both lengths are
// tested before the handler is called, since the handlers read the payload and write the buffer
// without checks of their own.
NTSTATUS Dispatch(const Request& request, ULONG code) {
    for (const Command& command : kCommands) {
        if (command.code != code) {
            continue;
        }
        if (request.input_length < command.input || request.output_length < command.output) {
            return STATUS_INVALID_PARAMETER;
        }
        return command.handler(request);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

// Refusals and results alike run down to the one completion at the end, so the IRP is completed
// once on every path. An early return would leave the caller waiting.
void VirtportHwProcessServiceRequest(PVOID device_extension, PVOID request) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    auto* irp = static_cast<PIRP>(request);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG input_length = location->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG output_length = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);

    NTSTATUS status;
    // Only the bound process may send commands. The null test refuses everyone while no process is
    // bound.
    if (IoGetCurrentProcess() != adapter->bound_process || adapter->bound_process == nullptr) {
        status = ntstatus(0xC0000077);
    } else if (adapter->accepting_service_requests != 1) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (buffer == nullptr || input_length < kServiceHeaderLength) {
        // The command code sits at byte 4 of the header; a shorter buffer
        // has none to read.
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The count brackets the handler, so VirtportHwCompleteServiceIrp can tell that a command
        // is still running.
        InterlockedIncrement(&adapter->service_in_flight);
        ULONG code;
        RtlCopyMemory(&code, buffer + 4, sizeof(code));
        const Request call{adapter, buffer, input_length, output_length};
        status = Dispatch(call, code);
        InterlockedDecrement(&adapter->service_in_flight);
    }
    // A member drive that did not answer in time is a failure for the
    // service, not a success with whatever the output held.
    if (status == STATUS_TIMEOUT) {
        // STATUS_TIMEOUT is 0x102, which NT_SUCCESS accepts; without this step the line below
        // would report output_length bytes.
        status = kStatusIoTimeout;
    }
    irp->IoStatus.Status = status;
    // For buffered requests this is the number of bytes the I/O manager copies back to the caller,
    // so a failure returns none.
    irp->IoStatus.Information = NT_SUCCESS(status) ? output_length : 0;
    // Gives the IRP away; it must not be touched afterwards.
    StorPortExtendedFunction(ExtFunctionCompleteServiceIrp, adapter, irp);
}

void VirtportHwCompleteServiceIrp(PVOID device_extension) {
    auto* adapter = static_cast<VirtportAdapter*>(device_extension);
    // Switches the flag from 1 to 0 in one step. The first caller sees the old 1 and goes on,
    // while a later one sees 0 and returns without waiting. The flag falls before the count is
    // read, so requests that arrive during the wait are refused.
    if (InterlockedCompareExchange(&adapter->accepting_service_requests, 0, 1) == 0) {
        return;
    }
    if (adapter->service_in_flight > 0) {
        LARGE_INTEGER wait;
        // The unit is 100 nanoseconds and a negative value is relative to now: 50,000,000 units
        // are 5 seconds.
        wait.QuadPart = -5LL * 10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
}

}  // namespace virtport
