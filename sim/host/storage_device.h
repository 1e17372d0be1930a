#pragma once
// What the simulated storage devices (disks, volumes, NVMe adapters) share:
// the journal of the storage requests they served, fault injection by
// request name, and the NVMe pass-through of the storage stack.
//
// Faults: before it serves a request, a device asks sim::Faults for the
// request's name ("IOCTL_DISK_SET_DISK_ATTRIBUTES", "FSCTL_LOCK_VOLUME", ...,
// see storage_request_name); an armed fault completes the request with its
// code as the NTSTATUS, so DeviceIoControl fails with the matching Win32
// error.
//
// NVMe pass-through: the protocol-specific property query and set run as
// commands of the device's controller (NvmeController::execute), so the
// controller's faults reach them. As the storage stack does, a command that
// failed with do-not-retry clear is issued again, up to kNvmeCommandRetries
// more times; with do-not-retry set the request fails at once. A drive that
// vanished fails the request with STATUS_DEVICE_NOT_CONNECTED (Win32
// ERROR_DEVICE_NOT_CONNECTED), as requests to a device that left the bus do.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/host/nvme_controller.h"
#include "sim/win32/io_request.h"

namespace sim::host {

struct StorageRequestRecord {
    std::string device;   // "PHYSICALDRIVE1", "Volume{...}", a controller's instance id
    std::string request;  // storage_request_name of the control code
    NTSTATUS status;
};

// Every storage request served, in order, across all devices.
std::vector<StorageRequestRecord> storage_journal();
void clear_storage_journal();

// The name of a storage control code, e.g. "FSCTL_LOCK_VOLUME"; a hexadecimal
// text for codes without one.
std::string storage_request_name(DWORD code);

// Completes `request` and records it in the journal.
void complete_storage_request(sim::win32::IoRequest& request, std::string_view device,
                              NTSTATUS status, size_t information = 0);
// When a fault is armed for the request's name: completes the request with it
// and answers true.
bool fail_storage_request(sim::win32::IoRequest& request, std::string_view device);

inline constexpr int kNvmeCommandRetries = 4;

// Executes `command` on `controller` with the retries described above.
NvmeCompletion execute_nvme_command(NvmeController& controller, const NvmeCommand& command,
                                    std::span<uint8_t> data);
// The status a storage request reports for a completion: success; invalid
// parameter for an invalid opcode, field, namespace or log page; device not
// connected for a drive that vanished; an I/O device error for the rest.
NTSTATUS nvme_ntstatus(const NvmeCompletion& done);

// IOCTL_STORAGE_QUERY_PROPERTY with a protocol-specific property: identify,
// log page and get-features commands for `controller`. Answers the status and
// output length.
NTSTATUS nvme_protocol_query(NvmeController& controller, sim::win32::IoRequest& request,
                             size_t* information);
// IOCTL_STORAGE_SET_PROPERTY with a protocol-specific property: set-features.
NTSTATUS nvme_protocol_set(NvmeController& controller, sim::win32::IoRequest& request,
                           size_t* information);

}  // namespace sim::host
