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
namespace sim::kernel::route {

void connect_user_mode();
// Stops publishing; adapters already published stay until they are removed.
void disconnect_user_mode();

}  // namespace sim::kernel::route
