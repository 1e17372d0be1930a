/*
 * Serves control requests on a storage adapter's storage-port interface path. With a port set, a
 * request that passes the first check goes to the port, which finishes it through a callback.
 * Without one, the controller carries out protocol-specific queries and sets and whole-device
 * trims, and the request is completed before io_control returns. A mutex guards the port, so it
 * can be swapped while requests arrive.
 */
#include "sim/host/nvme_adapter_device.h"

#include <cstring>

#include "ntddstor.h"
#include "sim/host/storage_device.h"
#include "sim/host/virtport_adapter.h"
#include "winioctl.h"

namespace sim::host {

NvmeAdapterDevice::NvmeAdapterDevice(std::shared_ptr<NvmeController> controller,
                                     NvmeAdapterConfig config)
    : controller_(std::move(controller)),
      config_(std::move(config)),
      interface_path_(
          sim::host::interface_path(config_.instance_id, GUID_DEVINTERFACE_STORAGEPORT)) {}

void NvmeAdapterDevice::set_port(std::shared_ptr<StoragePortHandler> port) {
    std::lock_guard lock(port_mutex_);
    port_ = std::move(port);
}

void NvmeAdapterDevice::io_control(const std::shared_ptr<sim::win32::IoRequest>& request) {
    const std::string& name = config_.instance_id;
    // When this returns true the request is taken as dealt with, so nothing here completes it a
    // second time.
    if (fail_storage_request(*request, name)) {
        return;
    }
    std::shared_ptr<StoragePortHandler> port;
    {
        // Just the pointer is copied under the lock: the handler then runs unlocked, and the copy
        // keeps it alive if set_port clears the port meanwhile.
        std::lock_guard lock(port_mutex_);
        port = port_;
    }
    if (port) {
        // Marked pending before the hand-over, because the callback could run before the call
        // returns. It holds its own copies of the request pointer and the name, so it needs
        // nothing from this adapter.
        request->mark_pending();
        port->handle_storage_request(
            request->code(), request->buffer(), request->input_length(), request->output_length(),
            [request, name](int32_t status, size_t information) {
                complete_storage_request(*request, name, status, information);
            });
        return;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    size_t information = 0;
    uint32_t head[2] = {0, 0};  // PropertyId, QueryType or SetType
    // Input shorter than eight bytes leaves the rest of head zero; the property cases check the
    // length before acting on it.
    std::memcpy(head, request->buffer(), std::min<size_t>(sizeof(head), request->input_length()));
    const bool protocol = head[0] == StorageAdapterProtocolSpecificProperty ||
                          head[0] == StorageDeviceProtocolSpecificProperty;
    switch (request->code()) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            if (request->input_length() < sizeof(head) || !protocol) {
                status = request->input_length() < sizeof(head) ? STATUS_INVALID_PARAMETER
                                                                : STATUS_NOT_SUPPORTED;
            } else if (head[1] == PropertyExistsQuery) {
                status = STATUS_SUCCESS;
            } else {
                status = nvme_protocol_query(*controller_, *request, &information);
            }
            break;
        case IOCTL_STORAGE_SET_PROPERTY:
            status = request->input_length() < sizeof(head) ? STATUS_INVALID_PARAMETER
                     : protocol ? nvme_protocol_set(*controller_, *request, &information)
                                : STATUS_NOT_SUPPORTED;
            break;
        case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: {
            // The adapter has no ranges of its own: only the whole device.
            DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm{};
            if (request->input_length() < sizeof(dsm)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            std::memcpy(&dsm, request->buffer(), sizeof(dsm));
            if (dsm.Action != DeviceDsmAction_Trim ||
                (dsm.Flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) == 0) {
                status = STATUS_NOT_SUPPORTED;
                break;
            }
            // Any controller failure, whatever its NVMe status, becomes the one device error.
            status = controller_->deallocate_all(kNvmeAllNamespaces) == NvmeStatus::Success
                         ? STATUS_SUCCESS
                         : STATUS_IO_DEVICE_ERROR;
            break;
        }
        default:
            break;
    }
    complete_storage_request(*request, name, status, information);
}

}  // namespace sim::host
