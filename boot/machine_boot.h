#pragma once
// Boots the simulated machine's kernel side: a fresh kernel with virtport
// loaded and its adapter started (its kernel interface published to user
// mode), and zelkonvme loaded for the NVMe controllers bound to it, each of
// which gets an adapter of its own while it is present. The process entry of
// zelko_server and the end-to-end tests boot the same way.
//
// Plain declarations only, so that user-mode code (the process entry) and
// kernel-side code (the tests' views of the drivers) can both include it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/host/storage_port.h"

namespace sim::host {
class NvmeRegisterFace;
}
namespace sim::kernel::storport {
struct Adapter;
}

namespace boot {

// Wraps the storage-port path of a member drive (tests hold requests there).
using PortWrap = std::function<std::shared_ptr<sim::host::StoragePortHandler>(
    std::shared_ptr<sim::host::StoragePortHandler>)>;

// Registry settings of a driver: value name and number.
using DriverParameters = std::vector<std::pair<std::string, uint32_t>>;

// Loads both drivers on a fresh kernel with `processors` processors, with
// `virtport_parameters` in virtport's registry. Throws std::runtime_error
// with the kernel's debug output when a driver does not start.
void load_drivers(uint32_t processors, PortWrap wrap = {},
                  const DriverParameters& virtport_parameters = {});
// Removes every adapter and unloads the drivers; the kernel is reset.
void unload_drivers();

// The kernel's DPCs, timers and work items run on threads of their own (the
// running machine), or only when a test runs them.
void use_kernel_threads(bool on);
// Waits until the kernel's queued and running DPCs are done.
void flush_dpcs();
// Starts a process of `image` and makes it the process of every thread that
// chooses none; the service image binds to the driver.
void* start_process(const std::string& image);
void exit_process(void* process);

// Pulls every NVMe controller of an installed machine, each after the DPCs
// its last completions queued have run, and drops the machine (nothing when
// none is installed). A template, so that this header stays free of the host
// model's Win32-side headers.
template <typename InstalledMachine>
void remove_machine(std::shared_ptr<InstalledMachine>& machine) {
    if (!machine) {
        return;
    }
    for (const auto& placement : machine->nvme_controllers) {
        flush_dpcs();
        placement->remove();
    }
    machine.reset();
}

sim::kernel::storport::Adapter* virtport_adapter();
// zelkonvme's adapters by the register face they serve, visited under the
// boot's lock (the visitor must not load or remove drives).
void for_each_member_adapter(
    const std::function<void(const sim::host::NvmeRegisterFace*,
                             sim::kernel::storport::Adapter*)>& visit);

}  // namespace boot
