#pragma once
// Connects the simulated kernel's virtual miniport adapters to the user-mode
// machine: every adapter of the "virtport" driver that starts while connected
// appears in the device tree as the "Zelko Virtual NVMe Controller" with its
// storage-port interface, and a DeviceIoControl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP)
// on that interface reaches the miniport's service-request entry, in the
// calling thread's process. The adapter leaves the device tree when it is
// removed.
// Every unit the port starts on such an adapter becomes a disk of the machine
// (sim/host/disk.h, a port unit's disk) with the lowest free disk number; the
// disk goes when the port removes the unit.
#include <cstdint>
#include <memory>
#include <string>

#include "sim/host/storage_port.h"

namespace sim::kernel::route {

// The port a member drive's storage-port path reaches while `adapter` (a
// storage port adapter of the member drives' driver) serves it: each request
// is a user-mode device-control request on the adapter's device object.
// The adapter's removal closes the port: it waits for the requests being
// handed to the adapter, and later ones fail with STATUS_NO_SUCH_DEVICE.
std::shared_ptr<sim::host::StoragePortHandler> member_port(void* adapter);

// A member-drive event of the driver (0 added, 1 removed, with the drive's
// qualified name) as a custom device event on every published adapter's
// kernel interface: the record's data is the code (4 bytes) and the name,
// NUL-terminated, as the service reads it.
void announce_drive_event(int32_t code, const std::string& nqn);

void connect_user_mode();
// Stops publishing; adapters already published stay until they are removed.
void disconnect_user_mode();

}  // namespace sim::kernel::route
