#pragma once
// A logical unit behind a storage port as the disk class driver reaches it:
// one SCSI command at a time, run to its end, with the port's transfer limit
// for the unit. The kernel substitute provides the units of a miniport's
// adapters; the machine makes each a Disk.
#include <cstdint>
#include <vector>

namespace sim::host {

struct ScsiReply {
    uint8_t srb_status = 0;  // SRB_STATUS_*: 0x01 success
    uint8_t scsi_status = 0;
    uint32_t transferred = 0;
    std::vector<uint8_t> sense;
};

inline constexpr uint8_t kSrbStatusSuccess = 0x01;

class ScsiUnit {
  public:
    virtual ~ScsiUnit() = default;
    // Sends `cdb` with the data buffer and waits for the unit's answer.
    virtual ScsiReply execute(const std::vector<uint8_t>& cdb, void* buffer, uint32_t length) = 0;
    // The largest transfer of one command in bytes (0: no limit known).
    virtual uint32_t max_transfer() const = 0;
};

}  // namespace sim::host
