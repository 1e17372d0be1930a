#pragma once
// Where a controller bound to zelkonvme meets the driver. The host of the
// simulated kernel (which loads the drivers) sets the two calls: `start`
// starts an adapter for the controller's register face, `remove` removes it
// (`surprise` when the controller was pulled rather than unbound). Without a
// host, binding changes only the device tree, and no register face is made.
// `port`, when set, answers where the controller's storage-port path goes
// once the adapter has started (the port the driver's adapter sits in).
#include <functional>
#include <memory>

#include "sim/host/storage_port.h"
#include "sim/host/nvme_registers.h"

namespace sim::host {

struct MemberDriverHost {
    std::function<void(const std::shared_ptr<NvmeRegisterFace>& face)> start;
    std::function<void(const std::shared_ptr<NvmeRegisterFace>& face, bool surprise)> remove;
    std::function<std::shared_ptr<StoragePortHandler>(const std::shared_ptr<NvmeRegisterFace>& face)>
        port;
};

// Replaces the host (an empty one: none).
void set_member_driver_host(MemberDriverHost host);
MemberDriverHost member_driver_host();

}  // namespace sim::host
