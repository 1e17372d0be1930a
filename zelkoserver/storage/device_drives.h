#pragma once
// Drives the service reaches through Windows as disks rather than through a
// controller of their own: NVMe namespaces of fabric subsystems, SCSI/SAS/SATA
// disks and any other block device. The kernel driver gives each an emulated
// queue-pair instance (IOCTL_BLK_CREATE) whose doorbells the GPU engine rings
// in the instance's page of the DMA memory; internal I/O goes straight to the
// Windows device.
//
// Life of such a drive:
//   bring-up fails (not found, too small, instance refused) -> missing, no instance
//   bring-up succeeds                                      -> instance held, state derived
//   hot_remove (not missing)                               -> instance destroyed, missing
//   hot_remove (missing)                                   -> -103, nothing sent
//   hot_plug (the core calls it for a missing drive only)  -> bring-up again, event 1
//   destruction                                            -> instance destroyed unless missing
// Every operation runs under the storage core's mutex; no thread of its own.
#include <cstdint>
#include <memory>

#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/storage/physical_drive.h"

// A device must be larger than this; its last 64 MiB hold the metadata area.
inline constexpr uint64_t kDeviceDriveTooSmall = 134217727;
inline constexpr uint64_t kDeviceDriveMetadataBytes = 67108864;
inline constexpr int32_t kDeviceDriveQueues = 65;

// Usable 512-byte sectors of a device of `size_bytes`, lowered to
// `restricted` (when not 0 and smaller), rounded down to a multiple of 8.
uint64_t device_usable_sectors(uint64_t size_bytes, uint64_t restricted);

class DeviceDrive : public ZelkoPhysicalDrive {
  public:
    using ZelkoPhysicalDrive::ZelkoPhysicalDrive;
    ~DeviceDrive() override;

    GPUDeviceMemory doorbell_memory() override;
    int32_t doorbell_stride() override { return 4; }
    bool is_rotational() override { return rotational; }
    int reset_device() override;
    int internal_io(InternalIoParams& params) override;
    int hot_remove() override;

    bool rotational = false;
    // Aligned: the record is packed, and the platform reads its wide PDO name
    // in place.
    alignas(8) BlkCreateParams blk_params{};

  protected:
    // The kind shows its state on the slot's LED and hands it back when it goes.
    bool drives_led = false;

    // Clears what a bring-up sets: no instance, no geometry.
    void clear_geometry();
    // The common end of a bring-up on a device of `size_bytes` at `devpath`:
    // the size check, the emulated instance, the geometry and the state
    // (event `event`). 0, or -22 after marking the drive missing; `create_rc`
    // gets the kernel's refusal when there was one.
    int create_instance(uint64_t size_bytes, int event, int* create_rc = nullptr);
    // The end of a hot plug whose bring-up answered `rc`: `failure` (with the
    // drive id) on a negative answer, else the drive's new place.
    int report_hot_plug(int rc, const char* failure);
};

class NVMeFabricDrive : public DeviceDrive {
  public:
    NVMeFabricDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                    std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu_device,
                    std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                    const zkapi::PhysicalDriveConfig& config);
    int init_fabric(int event);

    bool is_rotational() override { return false; }
    int dealloc() override;
    int get_vwc(uint8_t& value) override;
    int set_vwc(int value) override;
    int hot_plug() override;

    uint64_t caps = 0;
    int32_t nsid = -1;
};

class SCSIDrive : public DeviceDrive {
  public:
    SCSIDrive(std::shared_ptr<ZelkoHandle> kernel_handle, std::shared_ptr<DMASpace> dma_space,
              std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<ZelkoLedManager> led_manager,
              IPCPage* ipc_page, const zkapi::PhysicalDriveConfig& config);
    int init_scsi(int event);

    void update_led() override { show_led(); }
    int dealloc() override { return kErrNotOffered; }
    // A SCSI drive reports no volatile write cache and ignores switching it.
    int get_vwc(uint8_t& value) override;
    int set_vwc(int) override { return 0; }
    int hot_plug() override;
};

class BlockDeviceDrive : public DeviceDrive {
  public:
    BlockDeviceDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                     std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu_device,
                     std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                     const zkapi::PhysicalDriveConfig& config);
    int init_block(int event);

    int dealloc() override { return kErrNotOffered; }
    int get_vwc(uint8_t&) override { return kErrNotOffered; }
    int set_vwc(int) override { return kErrNotOffered; }
    int hot_plug() override;
};
