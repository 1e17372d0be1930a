#pragma once
// The GPU the storage engine runs on: chosen, checked and prepared once per
// engine start, then used for the whole run: the registry of host memory
// mapped for the device, current-device selection, the SM clock for thermal
// supervision, and the device addresses of the image's consistency-check
// variables.
//
// Mapping host memory: the kernel driver maps a physical range into the
// service, the runtime registers it as mapped host memory and answers its
// device address. A mapping lives until `unmap_host_memory`, or until
// `queue_unmap` and the next `unmap_queued`; the GPU thread runs
// `unmap_queued` only while no kernel runs, so a queued range (the doorbell
// page of a removed drive) stays usable by running kernels.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zelkoserver/gpu/gpu_device_memory.h"
#include "zelkoserver/gpu/gpu_runtime.h"
#include "zelkoserver/platform/zelko_handle.h"

// Capacity of the device's consistency-check event list.
inline constexpr uint32_t kCcEventCapacity = 8192;

class GPUDevice {
  public:
    // Checks and prepares the device of `ordinal`; null (after an error line)
    // when the device is unusable. Once the primary context is retained,
    // every failure releases it again.
    static std::unique_ptr<GPUDevice> create(std::shared_ptr<ZelkoHandle> kernel, int ordinal);
    // Performs the queued unmappings, then releases the primary context.
    ~GPUDevice();
    GPUDevice(const GPUDevice&) = delete;
    GPUDevice& operator=(const GPUDevice&) = delete;

    // Maps `length` bytes of physical memory for the device; all zero on
    // failure, and then neither a kernel mapping nor a registration is left.
    // I/O memory (`ordinary` false) longer than one page is registered from
    // its second page on, for one page, and answered at that address.
    GPUDeviceMemory map_host_memory(uint64_t physical, uint64_t length, bool ordinary);
    // Queues the mapping of `physical` for `unmap_queued`; it stays usable
    // until then, and mapping it again cancels the queuing.
    void queue_unmap(uint64_t physical, uint64_t length);
    // Unmaps every queued mapping, in ascending physical address.
    void unmap_queued();
    // Unmaps the mapping of `physical` at once.
    void unmap_host_memory(uint64_t physical, uint64_t length);

    // Makes the device the calling thread's current device: 0, or -5.
    int select();

    // Consistency-check events the kernels recorded: 0 with `count` in
    // 1..8192 and `records` pointing at the device object's event buffer; -5
    // with count 0 otherwise (no event, an invalid count, a failed copy); the
    // select error when the device cannot be selected.
    int fetch_event_list(uint32_t& count, const uint64_t*& records);
    // Zeroes the first n device records and the device's count (and the whole
    // host buffer): 0, -22 for n above 8192, -5 on a failed copy, or the
    // select error. The caller reads fetched records before it clears.
    int clear_event_list(uint32_t n);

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
    struct Mapping {
        uint64_t user_address;  // what is registered and answered
        uint64_t device_address;
        uint64_t length;          // of the kernel mapping
        uint64_t mapped_address;  // what the kernel driver answered
    };

    // Undoes one mapping; the caller holds the mutex.
    void unmap_locked(uint64_t physical, const Mapping& mapping, uint64_t length);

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
    std::mutex mutex_;                            // guards the two maps
    std::map<uint64_t, Mapping> mappings_;        // by physical address
    std::map<uint64_t, Mapping> pending_unmaps_;  // queued for unmap_queued
    std::string uuid_;
    std::array<uint64_t, kCcEventCapacity> events_{};  // only the event functions touch it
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
