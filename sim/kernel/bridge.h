#pragma once
// The meeting point of the simulated kernel and the user-mode layer, in plain
// C++ types so that a user-mode translation unit can include it next to
// <windows.h> (the kernel's own headers would clash there).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::kernel::bridge {

struct AdapterInfo {
    void* adapter;            // the storage port's adapter
    std::string driver;       // "virtport"
    std::string instance_id;  // "ROOT\ZELKO_VIRTPORT\0000"
};
// Called when an adapter of a virtual miniport has started (added) and when
// it is being removed (before the miniport hears of it).
using AdapterHook = std::function<void(const AdapterInfo& info, bool added)>;
void set_adapter_hook(AdapterHook hook);

// Sends IOCTL_MINIPORT_PROCESS_SERVICE_IRP to the adapter's service-request
// entry on the calling thread, in the calling thread's process. `buffer`
// holds the input and receives up to `output_length` bytes of answer; `done`
// runs once with the status and the output byte count when the miniport
// completes the request (at once or later, on any thread).
using ServiceDone = std::function<void(int32_t status, uint64_t information)>;
void send_service_request(void* adapter, void* buffer, uint32_t input_length,
                          uint32_t output_length, ServiceDone done);

// Sends a buffered device-control request from user mode to the adapter's
// device object (storport::device_control_async); `done` as above.
void send_device_control(void* adapter, uint32_t code, void* buffer, uint32_t input_length,
                         uint32_t output_length, ServiceDone done);

// The journal of service requests sent through send_service_request, in
// order of sending: the inner command of the 12-byte header, the payload
// behind it, and the completion status (kServicePending until the miniport
// completes it). Emptied by the kernel's reset.
inline constexpr int32_t kServicePending = 0x103;
struct ServiceRequestRecord {
    std::string driver;  // of the adapter, "virtport"
    uint32_t command;    // 0 when the request is shorter than its header
    std::vector<uint8_t> payload;
    int32_t status;
    uint64_t information;
};
std::vector<ServiceRequestRecord> service_journal();
void clear_service_journal();

// A logical unit of a virtual miniport's adapter, started or about to be
// removed by the port's rescan or the adapter's removal.
struct UnitInfo {
    void* adapter;
    std::string driver;       // "virtport"
    std::string instance_id;  // the adapter's
    uint8_t target;
    uint8_t lun;
    uint32_t max_transfer;  // bytes per command, as the unit's start left it
};
// Called on the thread of the rescan (or removal); `added` false comes
// before the miniport hears of the removal.
using UnitHook = std::function<void(const UnitInfo& info, bool added)>;
void set_unit_hook(UnitHook hook);

// One SCSI command to a unit, as the disk class driver sends it, waited for
// until the miniport completes it (whatever thread completes it). A request
// the port cannot start (no free tag) answers SRB status BUSY.
struct ScsiOutcome {
    uint8_t srb_status;
    uint8_t scsi_status;
    uint32_t transferred;
    std::vector<uint8_t> sense;
};
ScsiOutcome execute_scsi(void* adapter, uint8_t target, uint8_t lun,
                         const std::vector<uint8_t>& cdb, void* buffer, uint32_t length);

}  // namespace sim::kernel::bridge
