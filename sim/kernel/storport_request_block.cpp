// The storage port driver's requests that the miniport answers during the
// call: Plug and Play, SCSI, WMI and I/O control request blocks handed to
// HwStartIo at DISPATCH_LEVEL, and the unit and adapter control calls
// (HwUnitControl, HwAdapterControl) at PASSIVE_LEVEL.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_adapter.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

namespace {

// Builds a request block addressed to one unit with one extended data record
// of type `Data`, lets `fill` set that record, and hands the block to the
// miniport's HwStartIo at DISPATCH_LEVEL. Returns the block's status when the
// miniport completed it during the call, else SRB_STATUS_PENDING.
// A request block without extended data (a control request's).
struct NoExData {};

// The block and the SRB extension live only for this call, so the miniport must not use either
// after its routine returns. These requests take no tag, are not held by a paused queue and have
// no timeout, unlike those of send_scsi_async.
template <typename Data, typename Fill>
UCHAR start_request_block(Adapter* adapter, ULONG srb_function, UCHAR target, UCHAR lun,
                          void* buffer, ULONG length, Fill fill, ULONG* transferred = nullptr) {
    // The SRB comes first, so offsets within Block are also offsets from the SRB pointer the
    // miniport receives.
    struct Block {
        STORAGE_REQUEST_BLOCK srb;
        STOR_ADDR_BTL8 address;
        Data data;
    };
    auto block = std::make_unique<Block>();
    std::memset(block.get(), 0, sizeof(Block));
    std::vector<UCHAR> srb_extension(adapter->data.SrbExtensionSize);
    STORAGE_REQUEST_BLOCK& srb = block->srb;
    srb.Length = sizeof(STORAGE_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.SrbLength = sizeof(Block);
    srb.SrbFunction = srb_function;
    srb.AddressOffset = offsetof(Block, address);
    // Without extended data the count and offset stay zero from the memset, so the miniport finds
    // no record, although Block still has the empty member.
    if constexpr (!std::is_same_v<Data, NoExData>) {
        srb.NumSrbExData = 1;
        srb.SrbExDataOffset[0] = offsetof(Block, data);
    }
    srb.DataBuffer = buffer;
    srb.DataTransferLength = length;
    // A miniport that asks for no extension gets a null context.
    srb.MiniportContext = srb_extension.empty() ? nullptr : srb_extension.data();
    block->address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    block->address.AddressLength = 4;
    block->address.Target = target;
    block->address.Lun = lun;
    fill(block->data);
    {
        std::lock_guard lock(g_mutex);
        // The set holds bare addresses, and the allocator may reuse that of an earlier block. A
        // mark left from that one would make this request look completed before it started.
        adapter->completed_srbs.erase(&srb);
    }
    detail::run_at_irql(DISPATCH_LEVEL, [&] {
        // A physical miniport prepares each request in HwBuildIo first; FALSE
        // means it completed the request there.
        if (adapter->build_io == nullptr || adapter->build_io(adapter->extension, &srb)) {
            adapter->data.HwStartIo(adapter->extension, &srb);
        }
    });
    if (transferred != nullptr) {
        *transferred = srb.DataTransferLength;
    }
    std::lock_guard lock(g_mutex);
    // Erasing both tests for the completion mark and clears it. SrbStatus counts only when the
    // mark was there; otherwise the caller gets SRB_STATUS_PENDING, whatever the field holds.
    const bool completed = adapter->completed_srbs.erase(&srb) != 0;
    return completed ? srb.SrbStatus : SRB_STATUS_PENDING;
}

}  // namespace

UCHAR send_pnp(Adapter* adapter, STOR_PNP_ACTION action, ULONG flags, UCHAR target, UCHAR lun,
               void* buffer, ULONG length) {
    if (adapter->data.HwStartIo == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    return start_request_block<SRBEX_DATA_PNP>(adapter, SRB_FUNCTION_PNP, target, lun, buffer,
                                               length, [&](SRBEX_DATA_PNP& pnp) {
                                                   pnp.Type = SrbExDataTypePnP;
                                                   // As in the other extended records, Length excludes
                                                   // the 8 bytes of Type and Length.
                                                   pnp.Length = sizeof(SRBEX_DATA_PNP) - 8;
                                                   pnp.PnPAction = action;
                                                   pnp.SrbPnPFlags = flags;
                                               });
}

// An I/O control request carries everything in its data buffer, so it has no extended record and
// nothing to fill in. A miniport without HwStartIo gives SRB_STATUS_INVALID_REQUEST, as for Plug
// and Play requests.
UCHAR send_io_control(Adapter* adapter, UCHAR target, UCHAR lun, void* buffer, ULONG length) {
    if (adapter->data.HwStartIo == nullptr) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    return start_request_block<NoExData>(adapter, SRB_FUNCTION_IO_CONTROL, target, lun, buffer,
                                         length, [](NoExData&) {});
}

// Sends a command and returns just the SRB status. No sense buffer is supplied and the transferred
// length is not reported; callers that need either use send_scsi_async. The bus rescan relies on
// the status to tell which units answer its INQUIRY.
UCHAR send_scsi(Adapter* adapter, UCHAR target, UCHAR lun, const std::vector<UCHAR>& cdb,
                void* buffer, ULONG length) {
    return start_request_block<SRBEX_DATA_SCSI_CDB16>(
        adapter, SRB_FUNCTION_EXECUTE_SCSI, target, lun, buffer, length,
        [&](SRBEX_DATA_SCSI_CDB16& scsi) {
            scsi.Type = SrbExDataTypeScsiCdb16;
            scsi.Length = sizeof(SRBEX_DATA_SCSI_CDB16) - 8;
            // The length is capped at the record's 16 bytes, so the copy cannot run past the
            // array. The 6-byte INQUIRY of a rescan keeps CdbLength 6.
            scsi.CdbLength = static_cast<UCHAR>(std::min<size_t>(cdb.size(), 16));
            std::memcpy(scsi.Cdb, cdb.data(), scsi.CdbLength);
        });
}

// Sends one WMI request in either SRB form and gathers the answer. One buffer serves both ways: a
// head followed by a data area that holds the input first and whatever the miniport writes
// afterwards.
WmiReply send_wmi(Adapter* adapter, const WmiRequest& request) {
    // The data area fits the larger of the two sizes, so the input always has room: data_size 16
    // with 40 bytes of input gives 40 bytes after the head.
    const ULONG data_size =
        std::max<ULONG>(request.data_size, static_cast<ULONG>(request.input.size()));
    std::vector<UCHAR> buffer(sizeof(SIM_WMI_BUFFER_HEAD) + data_size, 0);
    SIM_WMI_BUFFER_HEAD head{};
    head.instance = request.instance;
    head.count_or_method = request.method;
    head.input_size = static_cast<ULONG>(request.input.size());
    std::memcpy(buffer.data(), &head, sizeof(head));
    if (!request.input.empty()) {
        std::memcpy(buffer.data() + sizeof(head), request.input.data(), request.input.size());
    }
    // DataPath needs a writable pointer while the request is const, so the miniport gets the
    // address of a local copy.
    GUID guid = request.guid;
    // With no_buffer the miniport sees a null buffer of length 0. The local buffer still exists,
    // so the reply is then read from it unchanged: the input followed by zeros.
    void* data = request.no_buffer ? nullptr : buffer.data();
    const ULONG length = request.no_buffer ? 0 : static_cast<ULONG>(buffer.size());
    const UCHAR flags = request.adapter_request ? SRB_WMI_FLAGS_ADAPTER_REQUEST : 0;

    WmiReply reply{};
    // The classic form is a single fixed structure that holds target, lun and WMI fields directly,
    // without the address block and extended record of the other branch.
    if (request.classic) {
        std::vector<UCHAR> srb_extension(adapter->data.SrbExtensionSize);
        SCSI_WMI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_WMI;
        srb.TargetId = request.target;
        srb.Lun = request.lun;
        srb.WMISubFunction = request.minor;
        srb.WMIFlags = flags;
        srb.DataTransferLength = length;
        srb.DataBuffer = data;
        srb.SrbExtension = srb_extension.empty() ? nullptr : srb_extension.data();
        srb.DataPath = &guid;
        {
            std::lock_guard lock(g_mutex);
            // This SRB is on the stack, where a later call can easily land on the same address, so
            // an old completion mark is cleared first.
            adapter->completed_srbs.erase(&srb);
        }
        detail::run_at_irql(DISPATCH_LEVEL,
                            [&] { adapter->data.HwStartIo(adapter->extension, &srb); });
        std::lock_guard lock(g_mutex);
        reply.srb_status =
            adapter->completed_srbs.erase(&srb) != 0 ? srb.SrbStatus : SRB_STATUS_PENDING;
        reply.data_transfer_length = srb.DataTransferLength;
    } else {
        ULONG transferred = 0;
        reply.srb_status = start_request_block<SRBEX_DATA_WMI>(
            adapter, SRB_FUNCTION_WMI, request.target, request.lun, data, length,
            [&](SRBEX_DATA_WMI& wmi) {
                wmi.Type = SrbExDataTypeWmi;
                wmi.Length = sizeof(SRBEX_DATA_WMI) - 8;
                wmi.WMISubFunction = request.minor;
                wmi.WMIFlags = flags;
                wmi.DataPath = &guid;
            },
            &transferred);
        reply.data_transfer_length = transferred;
    }
    // The head is read back because the miniport may have written the instance length into it.
    std::memcpy(&head, buffer.data(), sizeof(head));
    reply.instance_length = head.instance_length;
    // The whole data area is returned, however much the miniport filled; data_transfer_length
    // carries the length left in the SRB.
    reply.data.assign(buffer.begin() + sizeof(head), buffer.end());
    return reply;
}

// A miniport without the routine gives the same answer as one that fails the call, so callers
// cannot tell the two apart.
SCSI_UNIT_CONTROL_STATUS unit_control(Adapter* adapter, SCSI_UNIT_CONTROL_TYPE type,
                                      PVOID parameters) {
    if (adapter->data.HwUnitControl == nullptr) {
        return ScsiUnitControlUnsuccessful;
    }
    SCSI_UNIT_CONTROL_STATUS status = ScsiUnitControlUnsuccessful;
    detail::run_at_irql(PASSIVE_LEVEL, [&] {
        status = adapter->data.HwUnitControl(adapter->extension, type, parameters);
    });
    return status;
}

// The address lives on this stack frame, so the miniport may read it only during the call. A
// rescan treats a new unit as started only when this returns ScsiUnitControlSuccess.
SCSI_UNIT_CONTROL_STATUS unit_start(Adapter* adapter, UCHAR target, UCHAR lun) {
    STOR_ADDR_BTL8 address{};
    address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    address.AddressLength = 4;
    address.Target = target;
    address.Lun = lun;
    return unit_control(adapter, ScsiUnitStart, &address);
}

// Works like unit_control but for the whole adapter: status starts as unsuccessful and is replaced
// by what the miniport returns at PASSIVE_LEVEL.
SCSI_ADAPTER_CONTROL_STATUS adapter_control(Adapter* adapter, SCSI_ADAPTER_CONTROL_TYPE type,
                                            PVOID parameters) {
    if (adapter->data.HwAdapterControl == nullptr) {
        return ScsiAdapterControlUnsuccessful;
    }
    SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
    detail::run_at_irql(PASSIVE_LEVEL, [&] {
        status = adapter->data.HwAdapterControl(adapter->extension, type, parameters);
    });
    return status;
}

}  // namespace sim::kernel::storport
