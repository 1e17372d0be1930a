#pragma once
// An NVMe SSD on PCI Express, taken over from the system NVMe driver by
// zelkonvme. Construction binds the controller to zelkonvme and brings it up
// (`init_drive`): the registration query through virtport, the engine's
// checks, the slot's LED, the device path on zelkonvme, the registered values,
// the Identify capabilities and a first health log. A self-encrypting drive
// with a configured key is unlocked afterwards; a drive that stays locked is
// missing.
//
// Life of the drive:
//   bind fails                    -> missing, no worker, never brought up
//   bring-up fails                -> controller back on the system driver,
//                                    missing, worker paused
//   bring-up succeeds             -> derived state, worker resumed
//   hot_remove                    -> missing, instance -1, held handle released
//   hot_plug (missing only)       -> bring-up again with event 1
//   reset_device / disable        -> worker paused; a failure leaves it paused
//                                    (the base then hot-removes the drive)
// The controller stays bound to zelkonvme when the object goes; giving it
// back is the storage core's deletion step.
//
// Threads: every operation runs under the storage core's mutex. The health
// log worker is the only other thread. `smart_mutex` guards the worker's
// state (`smart_started_at`, `smart_paused`, `smart_running`, the `worker_`
// members) and `devpath` against the worker: the bring-up pauses the worker
// and writes the path under the mutex, and the worker copies it under the
// mutex before each read, so a read already running finishes on the old path
// and the next one uses the new one. The
// log read itself runs outside the mutex, and `check_smart` only copies the
// last finished log, so a hanging drive never blocks the core mutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/platform/zelkonvme_records.h"
#include "zelkoserver/storage/physical_drive.h"

class NVMePCIDrive : public ZelkoPhysicalDrive {
  public:
    NVMePCIDrive(std::shared_ptr<ZelkoHandle> kernel_handle, std::shared_ptr<DMASpace> dma_space,
                 std::shared_ptr<GPUDevice> gpu_device,
                 std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                 const zkapi::PhysicalDriveConfig& config);
    ~NVMePCIDrive() override;

    // Event for the final derivation: 0 at construction, 1 after a hot plug.
    // 0, or the failure after which the controller is back on the system
    // driver and the drive missing.
    int init_drive(int event);
    // 0 without a key or once the drive is unlocked; else the probes' answer.
    int unlock_sed();
    void pause_smart();
    void resume_smart();

    GPUDeviceMemory doorbell_memory() override;
    int32_t doorbell_stride() override;
    bool is_rotational() override { return false; }
    void setup_doorbell_forwarding() override;
    void unmap_doorbell() override;
    void update_led() override { show_led(); }
    int reset_device() override;
    int dealloc() override;
    int disable_controller() override;
    bool check_smart() override;
    int get_vwc(uint8_t& value) override;
    int set_vwc(int value) override;
    int namespace_id() override { return nsid; }
    int internal_io(InternalIoParams& params) override;
    int hot_plug() override;
    int hot_remove() override;

    int32_t nsid = -1;
    PciNvmeInfo info{};
    GPUDeviceMemory doorbell_map{};
    uint64_t caps = 0;
    std::mutex smart_mutex;
    std::thread smart_thread;
    GpuCondition smart_cond;
    uint32_t smart_started_at = 0;
    bool smart_paused = true;
    bool smart_running = false;
    uint8_t worker_smart_log[512] = {};
    bool worker_smart_valid = false;
    int16_t worker_temperature = 0;
    std::shared_ptr<ZelkoHandle> held_handle;
    // The last bring-up stopped at one of the engine's checks of the
    // controller's values (-22): it would fail the same way on every arrival.
    bool failed_check = false;

  private:
    void smart_worker();
    // The failure exit of the bring-up: the controller goes back to the
    // system driver and the drive is missing.
    int fail_init(int rc);
    bool doorbell_mapped() const { return doorbell_map.physical_address != 0; }
    // Tells the kernel driver to stop forwarding the drive's doorbells.
    void clear_forwarding();
};
