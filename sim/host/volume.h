#pragma once
// A simulated mounted volume: a device at "\\?\Volume{guid}" with its disk
// extents, listed by FindFirstVolume / FindNextVolume.
//
// State: mounted and locked. FSCTL_LOCK_VOLUME takes the lock (refused while
// the volume is in use or already locked), FSCTL_UNLOCK_VOLUME gives it back
// (refused with STATUS_NOT_LOCKED when not locked), FSCTL_DISMOUNT_VOLUME
// dismounts, and the next open of an unlocked volume mounts it again.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/win32/device.h"

namespace sim::host {

struct VolumeExtent {
    uint32_t disk_number;
    uint64_t start;
    uint64_t length;
};

struct VolumeConfig {
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
    std::string guid;
    // 'D' to 'Z', or 0 for none.
    char drive_letter = 0;
    std::vector<VolumeExtent> extents;
    // Files are open on it: it cannot be locked.
    bool in_use = false;
};

class Volume : public sim::win32::Device {
  public:
    explicit Volume(VolumeConfig config);

    const VolumeConfig& config() const { return config_; }
    // "\\?\Volume{guid}\" as the volume walk lists it; the device path is the
    // same without the trailing backslash.
    std::string name() const;
    std::string path() const;
    std::string journal_name() const;

    bool locked() const;
    bool mounted() const;
    void set_in_use(bool in_use);

    DWORD open(DWORD desired_access, DWORD flags_and_attributes) override;
    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override;

  private:
    VolumeConfig config_;
    mutable std::mutex mutex_;
    bool locked_ = false;
    bool mounted_ = true;
};

}  // namespace sim::host
