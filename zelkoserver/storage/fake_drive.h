#pragma once
// A placeholder drive without a device, for building and testing groups. It
// holds a queue-pair instance number from the kernel and nothing else; it is
// missing only when the kernel refused the number, and it cannot be
// hot-plugged or hot-removed.
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/storage/physical_drive.h"

// Size of a placeholder without a usable restriction: 1 TiB in sectors.
inline constexpr uint64_t kFakeDriveSectors = 2147483648ull;

class FakeDrive : public ZelkoPhysicalDrive {
  public:
    FakeDrive(std::shared_ptr<ZelkoHandle> kernel_handle, std::shared_ptr<DMASpace> dma_space,
              std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<ZelkoLedManager> led_manager,
              IPCPage* ipc_page, const zkapi::PhysicalDriveConfig& config);
    ~FakeDrive() override;

    GPUDeviceMemory doorbell_memory() override;
    int32_t doorbell_stride() override { return 4; }
    bool is_rotational() override { return false; }
    int dealloc() override;
    int get_vwc(uint8_t& value) override;
    int set_vwc(int) override { return kErrNotOffered; }
    int internal_io(InternalIoParams&) override { return kErrNotOffered; }
    int hot_plug() override { return kErrNotOffered; }
    int hot_remove() override { return kErrNotOffered; }
};
