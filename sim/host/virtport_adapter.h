#pragma once
// The adapter of the virtual NVMe miniport as the machine shows it: a device
// node in the device tree with the storage-port interface, and behind the
// interface's path a device that hands every service request
// (IOCTL_MINIPORT_PROCESS_SERVICE_IRP) to the attached handler.
//
// Whoever serves the miniport's side attaches the handler: the kernel
// substitute routes to the driver's service-request handler; until the
// driver runs, tests attach a fixture. Without a handler the adapter answers
// STATUS_INVALID_DEVICE_STATE, as an adapter that has not finished starting.
#include <memory>
#include <mutex>
#include <string>

#include "sim/win32/device.h"

namespace sim::host {

class ServiceRequestHandler {
  public:
    virtual ~ServiceRequestHandler() = default;
    // Completes `request` now or later from any thread (IoRequest::complete);
    // the input is in request->buffer(), the answer goes there too.
    virtual void handle_service_request(const std::shared_ptr<sim::win32::IoRequest>& request) = 0;
};

class KernelInterfaceDevice : public sim::win32::Device {
  public:
    void set_handler(std::shared_ptr<ServiceRequestHandler> handler);
    std::shared_ptr<ServiceRequestHandler> handler() const;

    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<ServiceRequestHandler> handler_;
};

inline constexpr char16_t kVirtportDescription[] = u"Zelko Virtual NVMe Controller";

struct VirtportAdapterConfig {
    std::string instance_id = "ROOT\\ZELKO_VIRTPORT\\0000";
    std::u16string description = kVirtportDescription;
    bool present = true;
    bool interface_active = true;
};

struct VirtportAdapter {
    std::string instance_id;
    std::string interface_path;
    std::shared_ptr<KernelInterfaceDevice> device;
};

// Adds the adapter's node to the device tree and registers its interface
// path in the device namespace.
VirtportAdapter add_virtport_adapter(const VirtportAdapterConfig& config = {});
void remove_virtport_adapter(const VirtportAdapter& adapter);

// The interface path of a device instance for an interface class:
// "\\?\" + instance id with '\' as '#' + "#{class guid}" (lower case).
std::string interface_path(std::string_view instance_id, const GUID& interface_class);

}  // namespace sim::host
