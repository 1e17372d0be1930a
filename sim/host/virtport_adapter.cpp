#include "sim/host/virtport_adapter.h"

#include <cctype>

#include <fmt/format.h>

#include "devpkey.h"
#include "ntddscsi.h"
#include "ntddstor.h"
#include "sim/host/setup_classes.h"
#include "sim/win32/device_tree.h"

namespace sim::host {

void KernelInterfaceDevice::set_handler(std::shared_ptr<ServiceRequestHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::shared_ptr<ServiceRequestHandler> KernelInterfaceDevice::handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

void KernelInterfaceDevice::io_control(const std::shared_ptr<sim::win32::IoRequest>& request) {
    if (request->code() != IOCTL_MINIPORT_PROCESS_SERVICE_IRP) {
        request->complete(STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    auto h = handler();
    if (!h) {
        request->complete(STATUS_INVALID_DEVICE_STATE);
        return;
    }
    h->handle_service_request(request);
}

std::string interface_path(std::string_view instance_id, const GUID& g) {
    std::string path = "\\\\?\\";
    for (char c : instance_id) {
        path += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    path +=
        fmt::format("#{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}",
                    g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                    g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return path;
}

VirtportAdapter add_virtport_adapter(const VirtportAdapterConfig& config) {
    VirtportAdapter adapter;
    adapter.instance_id = config.instance_id;
    adapter.interface_path = interface_path(config.instance_id, GUID_DEVINTERFACE_STORAGEPORT);
    adapter.device = std::make_shared<KernelInterfaceDevice>();

    sim::win32::DeviceNode node;
    node.instance_id = config.instance_id;
    node.class_guid = kScsiAdapterClass;
    node.present = config.present;
    node.set_string_property(DEVPKEY_Device_DeviceDesc, config.description);
    node.interfaces.push_back(
        {GUID_DEVINTERFACE_STORAGEPORT, adapter.interface_path, config.interface_active});
    sim::win32::add_device_node(std::move(node));
    sim::win32::register_device(adapter.interface_path, adapter.device);
    return adapter;
}

void remove_virtport_adapter(const VirtportAdapter& adapter) {
    sim::win32::unregister_device(adapter.interface_path);
    sim::win32::remove_device_node(adapter.instance_id);
}

}  // namespace sim::host
