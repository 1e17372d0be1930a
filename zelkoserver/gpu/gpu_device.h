#pragma once
// The GPU the storage engine runs on: chosen, checked and prepared once per
// engine start, then used for the whole run (current-device selection, the SM
// clock for thermal supervision, and the device addresses of the image's
// consistency-check variables).
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/gpu/gpu_device_memory.h"
#include "zelkoserver/gpu/gpu_runtime.h"

class ZelkoHandle;

class GPUDevice {
public:
    // Checks and prepares the device of `ordinal`; null (after an error line)
    // when the device is unusable. Once the primary context is retained,
    // every failure releases it again.
    static std::unique_ptr<GPUDevice> create(std::shared_ptr<ZelkoHandle> kernel, int ordinal);
    // Releases the primary context of the device.
    ~GPUDevice();
    GPUDevice(const GPUDevice&) = delete;
    GPUDevice& operator=(const GPUDevice&) = delete;

    // Makes the device the calling thread's current device: 0, or -5.
    int select();

    // Current SM clock in MHz, 0 on failure.
    uint32_t get_gpu_clock();
    // Locks the GPU clock to `mhz` (minimum and maximum equal).
    void lock_gpu_clock(uint32_t mhz);

    int ordinal() const { return ordinal_; }
    int pci_domain() const { return pci_domain_; }
    int pci_bus() const { return pci_bus_; }
    int pci_device() const { return pci_device_; }
    const std::string& uuid() const { return uuid_; }
    DevicePtr cc_event_nr_address() const { return cc_event_nr_; }
    DevicePtr cc_event_list_address() const { return cc_event_list_; }

private:
    GPUDevice(std::shared_ptr<GpuRuntime> runtime, std::shared_ptr<GpuManagement> management,
              const GpuProperties& properties, int ordinal, std::shared_ptr<ZelkoHandle> kernel,
              std::string uuid, DevicePtr cc_event_nr, DevicePtr cc_event_list);

    std::shared_ptr<GpuRuntime> runtime_;
    std::shared_ptr<GpuManagement> management_;

    int pci_domain_;
    int pci_bus_;
    int pci_device_;
    int ordinal_;
    std::shared_ptr<ZelkoHandle> kernel_;
    std::string uuid_;
    DevicePtr cc_event_nr_;
    DevicePtr cc_event_list_;
};

// The multiprocessor count of the GPU that `GPUDevice::create` last prepared
// (0 before); the kernel launcher sizes its grids by it.
int gpu_sm_count();

// Moves a GPU that runs the display driver model to the compute model (MCDM on
// build 26100 and later, otherwise WDM) with force; the change needs a reboot,
// reported through `need_reboot`. False when the model cannot be read or set.
bool check_gpu_driver_model(int ordinal, bool& need_reboot);

// "GPU-" and the 16 bytes as lower-case hex in groups of 4, 2, 2, 2 and 6
// bytes separated by "-": the form the management library takes.
std::string format_gpu_uuid(const uint8_t uuid[16]);
