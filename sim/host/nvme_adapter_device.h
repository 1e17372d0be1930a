#pragma once
// An NVMe controller under the system NVMe driver as the storage stack shows
// it: a storage adapter whose storage-port interface path accepts the
// protocol-specific property query and set (identify, log pages, features)
// and a whole-device trim, all carried out by the controller.
//
// Under zelkonvme the path reaches the driver through the port instead: while
// a port is set, every control request on the path goes to it, never to the
// controller object.
#include <memory>
#include <mutex>
#include <string>

#include "sim/host/nvme_controller.h"
#include "sim/host/storage_port.h"
#include "sim/win32/device.h"

namespace sim::host {

struct NvmeAdapterConfig {
    // Device instance id, e.g. "PCI\VEN_1E0F&DEV_0007&SUBSYS_00011E0F&REV_01\4&1&0&0008".
    std::string instance_id;
    std::u16string description = u"Standard NVM Express Controller";
    bool interface_active = true;
    uint16_t numa_node = 0;
};

class NvmeAdapterDevice : public sim::win32::Device {
  public:
    NvmeAdapterDevice(std::shared_ptr<NvmeController> controller, NvmeAdapterConfig config);

    const std::shared_ptr<NvmeController>& controller() const { return controller_; }
    const NvmeAdapterConfig& config() const { return config_; }
    // "\\?\pci#...#{2accfe60-...}"
    const std::string& interface_path() const { return interface_path_; }

    USHORT numa_node() const override { return config_.numa_node; }
    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override;
    // Sets (null: clears) the port the path's requests go to.
    void set_port(std::shared_ptr<StoragePortHandler> port);

  private:
    std::mutex port_mutex_;
    std::shared_ptr<StoragePortHandler> port_;
    std::shared_ptr<NvmeController> controller_;
    NvmeAdapterConfig config_;
    std::string interface_path_;
};

}  // namespace sim::host
