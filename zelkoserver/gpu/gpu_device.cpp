/*
 * Brings up one CUDA device for the engine and keeps the table of physical ranges mapped for it.
 * Creation checks the device step by step and hands the retained primary context to the object,
 * whose destructor gives it back. A range is mapped through the kernel driver, registered with
 * CUDA and remembered by its physical address; it goes either at once or through a queue that is
 * worked off later, and one mutex guards both tables. The rest reads and locks the clock through
 * NVML, switches the driver model, and copies the device's event list to the host and clears it
 * there.
 */
#include "zelkoserver/gpu/gpu_device.h"

#include <atomic>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/system_settings.h"

namespace {

// Stays 0 until a creation gets as far as the device properties; a creation that fails after that
// point leaves its count here.
std::atomic<int> g_sm_count{0};

// Drivers up to this version release pinned pages too early; BAR1 is not used
// with them.
constexpr int kLastDriverWithPageReleaseBug = 11039;
constexpr size_t kBar1ProbeBytes = 1024;
constexpr size_t kMinStackSize = 4096;
constexpr uint64_t kPageSize = 4096;
// The engine's kernels need the default 48 KiB of shared memory per block.
constexpr int kMinSharedMemoryPerBlock = 49152;

void* as_pointer(uint64_t address) {
    return reinterpret_cast<void*>(address);
}

bool supported_compute_capability(int major) {
    // This is a list, not a minimum: 9, 10 and 11 are refused just like 5 or 13.
    return major == 6 || major == 7 || major == 8 || major == 12;
}

// Releases the primary context of a failed creation when it goes out of scope.
class ContextGuard {
  public:
    // Borrows the runtime by reference, so the runtime must outlive the guard. In
    // GPUDevice::create the shared pointer is declared first and therefore destroyed last.
    ContextGuard(GpuRuntime& runtime, int device) : runtime_(runtime), device_(device) {}
    ~ContextGuard() {
        if (armed_) {
            runtime_.primary_ctx_release(device_);
        }
    }
    void dismiss() { armed_ = false; }

  private:
    GpuRuntime& runtime_;
    int device_;
    bool armed_ = true;
};

// The BAR1 probe: BAR1 needs a driver without the page-release bug whose
// device memory can be exposed to other devices.
bool probe_bar1_support(GpuRuntime& runtime) {
    int version = 0;
    int rc = runtime.driver_get_version(version);
    if (rc != 0) {
        spdlog::error("Failed to get driver version: {}", rc);
        return false;
    }
    // The bound is inclusive: 11039 is refused, 11040 goes on to the allocation test.
    if (version <= kLastDriverWithPageReleaseBug) {
        spdlog::info("Driver have page release bug: {}", version);
        return false;
    }
    DevicePtr probe = 0;
    rc = runtime.mem_alloc(probe, kBar1ProbeBytes);
    if (rc != 0) {
        spdlog::error("Failed to allocate device memory: {}", rc);
        return false;
    }
    // The allocation exists just to ask for its peer-to-peer tokens. A refusal means "not
    // supported" and is no error, and the memory is freed with either answer.
    const bool supported = runtime.pointer_get_p2p_tokens(probe) == 0;
    runtime.mem_free(probe);
    return supported;
}

}  // namespace

// Writes the bytes in order as lower-case hex with a hyphen before bytes 4, 6, 8 and 10, which
// gives groups of 8, 4, 4, 4 and 12 digits after "GPU-", 40 characters in all. The text is the key
// for the NVML lookups, so its form must match what NVML uses.
std::string format_gpu_uuid(const uint8_t uuid[16]) {
    std::string text = "GPU-";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += fmt::format("{:02x}", uuid[i]);
    }
    return text;
}

int gpu_sm_count() {
    return g_sm_count.load();
}

// Each check that fails logs a line and returns null. The order matters: the context is retained
// before the queries that follow, and the object is built last, so that a GPUDevice that exists
// has passed them all.
std::unique_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<ZelkoHandle> kernel, int ordinal) {
    auto runtime = gpu_runtime();
    if (runtime->set_device(ordinal) != 0) {
        spdlog::error("Failed to set current CUDA device");
        return nullptr;
    }
    int rc = runtime->set_device_flags(kDeviceMapHost);
    if (rc != 0) {
        spdlog::error("Failed to set device flag: {}", rc);
        return nullptr;
    }
    if (runtime->set_device(ordinal) != 0) {
        spdlog::error("Failed to set current CUDA device");
        return nullptr;
    }
    int device = 0;
    if (runtime->device_get(ordinal, device) != 0) {
        spdlog::error("Failed to get CUdevice");
        return nullptr;
    }
    if (runtime->primary_ctx_retain(device) != 0) {
        spdlog::error("Failed to retain primary context");
        return nullptr;
    }
    // From here on an early return releases the context just retained; the returns above have
    // nothing to give back.
    ContextGuard context(*runtime, device);

    GpuProperties properties;
    if (runtime->get_device_properties(ordinal, properties) != 0) {
        spdlog::error("Failed to get CUDA device properties");
        return nullptr;
    }
    const std::string pci = fmt::format("{:04x}:{:02x}:{:02x}.0", properties.pci_domain,
                                        properties.pci_bus, properties.pci_device);

    std::string uuid = format_gpu_uuid(properties.uuid.data());
    auto management = gpu_management();
    ManagedGpu managed;
    // The device is looked up by UUID and not by ordinal because CUDA and NVML may number the same
    // GPUs differently.
    if (management->device_by_uuid(uuid, managed) != 0) {
        spdlog::error("Failed to get NVML Device");
        return nullptr;
    }
    // A refusal is tolerated: the device is then used without exclusive access, and the log line
    // is the one trace of it.
    rc = management->set_compute_mode(managed, GpuComputeMode::exclusive_process);
    if (rc != 0) {
        spdlog::info("Failed to set Exclusive Process Compute Mode, rc= {}", rc);
    }

    const bool bar1 = probe_bar1_support(*runtime);
    spdlog::info("GPU BAR1 support: {}", bar1);
    // The kernel driver would have to set BAR1 up as well, which this platform
    // does not offer: BAR1 stays off either way.
    if (bar1 && bar1_not_supported() != 0) {
        spdlog::warn("Failed to setup bar1 support, disable bar1 support");
    }

    g_sm_count.store(properties.multiprocessor_count);

    if (!supported_compute_capability(properties.major)) {
        spdlog::error("Unsupported compute capability: {}.{}", properties.major, properties.minor);
        return nullptr;
    }

    size_t stack = 0;
    if (runtime->device_get_limit(DeviceLimit::stack_size, stack) != 0) {
        spdlog::error("Unable to get Stack Size");
        return nullptr;
    }
    // Only a smaller limit is raised: 1024 becomes 4096, while 8192 is left as it is.
    if (stack < kMinStackSize &&
        runtime->device_set_limit(DeviceLimit::stack_size, kMinStackSize) != 0) {
        spdlog::error("Unable to set Stack Size");
        return nullptr;
    }

    // Both symbols must resolve here, so that a finished device has the event counter and list
    // which fetch_event_list and clear_event_list copy from and to.
    DevicePtr cc_event_nr = 0;
    rc = runtime->get_symbol_address(DeviceSymbol::cc_event_nr, cc_event_nr);
    if (rc != 0) {
        spdlog::error("Unable to get symbol address of cc_event_nr, {}", runtime->error_string(rc));
        return nullptr;
    }
    DevicePtr cc_event_list = 0;
    rc = runtime->get_symbol_address(DeviceSymbol::cc_event_list, cc_event_list);
    if (rc != 0) {
        spdlog::error("Unable to get symbol address of cc_event_list, {}",
                      runtime->error_string(rc));
        return nullptr;
    }

    int shared = 0;
    int shared_optin = 0;
    if (runtime->device_get_attribute(DeviceAttribute::max_shared_memory_per_block, ordinal,
                                      shared) != 0) {
        spdlog::error("Failed to get MaxSharedMemoryPerBlock attribute");
        return nullptr;
    }
    if (runtime->device_get_attribute(DeviceAttribute::max_shared_memory_per_block_optin, ordinal,
                                      shared_optin) != 0) {
        spdlog::error("Failed to get MaxSharedMemoryPerBlockOptin attribute");
        return nullptr;
    }
    spdlog::info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", shared,
                 shared_optin);
    // The ordinary and the opt-in maximum must each reach the minimum; exactly 49152 is enough.
    if (shared < kMinSharedMemoryPerBlock || shared_optin < kMinSharedMemoryPerBlock) {
        spdlog::error("Not enough shared memory");
        return nullptr;
    }

    spdlog::info("GPU PCI Device: {}", pci);
    // The guard lets go before the object takes over, since the GPUDevice destructor releases the
    // context from now on; with both active it would be released twice.
    context.dismiss();
    return std::unique_ptr<GPUDevice>(new GPUDevice(std::move(runtime), std::move(management),
                                                    properties, ordinal, std::move(kernel),
                                                    std::move(uuid), cc_event_nr, cc_event_list));
}

// Expects a primary context that is already retained for this ordinal and takes over the duty to
// release it.
GPUDevice::GPUDevice(std::shared_ptr<GpuRuntime> runtime, std::shared_ptr<GpuManagement> management,
                     const GpuProperties& properties, int ordinal,
                     std::shared_ptr<ZelkoHandle> kernel, std::string uuid, DevicePtr cc_event_nr,
                     DevicePtr cc_event_list)
    : runtime_(std::move(runtime)),
      management_(std::move(management)),
      pci_domain_(properties.pci_domain),
      pci_bus_(properties.pci_bus),
      pci_device_(properties.pci_device),
      ordinal_(ordinal),
      kernel_(std::move(kernel)),
      uuid_(std::move(uuid)),
      cc_event_nr_(cc_event_nr),
      cc_event_list_(cc_event_list) {}

// The queue is emptied first, while the context still exists, because unregistering host memory
// needs it. Only queued ranges are unmapped here, so owners of other mappings must unmap or queue
// them before the device goes.
GPUDevice::~GPUDevice() {
    unmap_queued();
    int device = 0;
    if (runtime_->device_get(ordinal_, device) != 0) {
        spdlog::error("Failed to get CUdevice");
        return;
    }
    spdlog::debug("GPUDevice releasing primary ctx");
    runtime_->primary_ctx_release(device);
}

// Returns the host, device and physical address of a range, or an empty descriptor on failure.
// Ranges are known by their start address: asking again with the same length returns the existing
// mapping, another length is refused. There is no use count, so a single unmap ends the mapping
// for everyone who asked for it.
GPUDeviceMemory GPUDevice::map_host_memory(uint64_t physical, uint64_t length, bool ordinary) {
    std::lock_guard lock(mutex_);
    if (auto it = mappings_.find(physical); it != mappings_.end()) {
        const Mapping& m = it->second;
        if (m.length != length) {
            spdlog::error("GPUDevice: {:p}~{} already mapped with different len {}",
                          as_pointer(physical), length, m.length);
            return {};
        }
        spdlog::debug("GPUDevice: {:p}~{} already mapped", as_pointer(physical), length);
        // The range is in use again, so a queued unmapping is cancelled; otherwise the next
        // unmap_queued would pull it away from this caller.
        pending_unmaps_.erase(physical);
        return {m.user_address, m.device_address, physical};
    }

    // The address the driver answers is kept apart from the one registered below, because the two
    // can differ and the driver needs its own back for unmapping.
    const auto mapped = reinterpret_cast<uint64_t>(ioctl_map_address(kernel_, physical, length));
    if (mapped == 0) {
        spdlog::error("GPUDevice: failed to mmap {:p}", as_pointer(physical));
        return {};
    }
    uint64_t user = mapped;
    uint64_t size = length;
    unsigned flags = kHostRegisterPortable | kHostRegisterMapped;
    if (!ordinary) {
        flags |= kHostRegisterIoMemory;
        // Of a multi-page I/O range (a drive's doorbell range) the device uses
        // the doorbell page, the second one.
        if (length > kPageSize) {
            // For example, an I/O range of 8192 bytes mapped at 0x10000 is registered as 4096
            // bytes at 0x11000. A range of 4096 bytes keeps its start and size.
            user = mapped + kPageSize;
            size = kPageSize;
        }
    }

    DevicePtr device = 0;
    int rc = runtime_->host_register(as_pointer(user), size, flags);
    bool registered = rc == 0;
    if (!registered) {
        spdlog::error("Can not register host address: {:p}, rc = {}", as_pointer(user), rc);
    } else if ((rc = runtime_->host_get_device_pointer(device, as_pointer(user))) != 0) {
        // Undone in reverse order: the registration goes here, the driver's mapping in the shared
        // failure branch below, so no pages are unmapped while still registered.
        runtime_->host_unregister(as_pointer(user));
        spdlog::error("Failed to get device pointer for: {:p}, rc = {}", as_pointer(user), rc);
        registered = false;
    }
    if (!registered) {
        spdlog::error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}",
                      as_pointer(user), as_pointer(physical), length);
        // The kernel driver knows the mapping by the address it answered.
        ioctl_unmap_address(kernel_, physical, mapped, length);
        return {};
    }
    // Stores the full requested length, not the registered size, since the repeat check above and
    // the driver's unmapping work on the whole range.
    mappings_[physical] = Mapping{user, device, length, mapped};
    // For a multi-page I/O range the first two addresses point at the second page, while
    // `physical` remains the start of the range and is the key to unmap it with.
    return {user, device, physical};
}

// Only marks the range: it stays mapped and usable until unmap_queued runs, and mapping it again
// before then takes the mark away. Queueing it twice has the effect of once. `length` serves the
// log line; the recorded length is what gets unmapped.
void GPUDevice::queue_unmap(uint64_t physical, uint64_t length) {
    std::lock_guard lock(mutex_);
    auto it = mappings_.find(physical);
    if (it == mappings_.end()) {
        spdlog::error("Physical address not mapped");
        return;
    }
    pending_unmaps_[physical] = it->second;
    spdlog::debug("GPUDevice: {:p}~{} queued for unmapping", as_pointer(physical), length);
}

// Holds the mutex for the whole pass, so no other thread can map a queued range again halfway
// through its removal.
void GPUDevice::unmap_queued() {
    std::lock_guard lock(mutex_);
    for (const auto& [physical, mapping] : pending_unmaps_) {
        unmap_locked(physical, mapping, mapping.length);
        mappings_.erase(physical);
        spdlog::debug("GPUDevice: {:p}~{} unmapped", as_pointer(physical), mapping.length);
    }
    // Cleared after the loop, because erasing entries inside it would invalidate the iteration.
    pending_unmaps_.clear();
}

// Unmaps at once, without the queue. The driver is given the caller's `length`, not the recorded
// one, so it must be the length the range was mapped with.
void GPUDevice::unmap_host_memory(uint64_t physical, uint64_t length) {
    std::lock_guard lock(mutex_);
    auto it = mappings_.find(physical);
    if (it == mappings_.end()) {
        spdlog::error("Physical address not mapped");
        return;
    }
    // Must come before the erase, which destroys the record that `it` refers to.
    unmap_locked(physical, it->second, length);
    mappings_.erase(it);
    // A queued unmapping of this range is done now; running it later would
    // unmap whatever is mapped there by then.
    pending_unmaps_.erase(physical);
}

// The caller holds the mutex and removes the table entries itself. CUDA lets go of the pages
// before the driver unmaps them, since registered memory has to stay mapped; `user_address` is
// what was registered, `mapped_address` what the driver answered.
void GPUDevice::unmap_locked(uint64_t physical, const Mapping& mapping, uint64_t length) {
    runtime_->host_unregister(as_pointer(mapping.user_address));
    ioctl_unmap_address(kernel_, physical, mapping.mapped_address, length);
}

// CUDA keeps the current device per thread, so work that may run on another thread than the
// creating one calls this first. Any runtime error becomes kErrIo.
int GPUDevice::select() {
    const int rc = runtime_->set_device(ordinal_);
    if (rc != 0) {
        spdlog::error("Failed to set current CUDA device: {}", rc);
        return kErrIo;
    }
    return 0;
}

// Answers the SM clock in MHz, or 0 when it cannot be read, so callers must take 0 as unknown. The
// NVML handle is looked up afresh by UUID on each call.
uint32_t GPUDevice::get_gpu_clock() {
    ManagedGpu managed;
    int rc = management_->device_by_uuid(uuid_, managed);
    if (rc != 0) {
        spdlog::error("Failed to get NVML Device {}", management_->error_string(rc));
        return 0;
    }
    unsigned mhz = 0;
    rc = management_->get_clock(managed, GpuClock::sm, mhz);
    if (rc != 0) {
        spdlog::error("Failed to get GPU clock {}", management_->error_string(rc));
        return 0;
    }
    return mhz;
}

void GPUDevice::lock_gpu_clock(uint32_t mhz) {
    ManagedGpu managed;
    int rc = management_->device_by_uuid(uuid_, managed);
    if (rc != 0) {
        spdlog::error("Failed to get NVML Device {}", management_->error_string(rc));
        return;
    }
    // The same value as lower and upper bound pins the clock: 1500 allows just 1500 MHz. A failure
    // is logged and not reported to the caller.
    rc = management_->set_locked_clocks(managed, mhz, mhz);
    if (rc != 0) {
        spdlog::error("Failed to set GPU clock {}", management_->error_string(rc));
    }
}

// True means the GPU is out of WDDM already or the switch was accepted; `need_reboot` tells the
// two apart. False means a query or the switch failed. It needs no GPUDevice, only the ordinal.
bool check_gpu_driver_model(int ordinal, bool& need_reboot) {
    need_reboot = false;
    const bool compute_driver_model = os_build_at_least_26100();

    GpuProperties properties;
    if (gpu_runtime()->get_device_properties(ordinal, properties) != 0) {
        spdlog::error("Failed to get CUDA device properties");
        return false;
    }
    auto management = gpu_management();
    ManagedGpu managed;
    if (management->device_by_uuid(format_gpu_uuid(properties.uuid.data()), managed) != 0) {
        spdlog::error("Failed to get NVML Device");
        return false;
    }
    GpuDriverModel current = GpuDriverModel::wddm;
    GpuDriverModel pending = GpuDriverModel::wddm;
    if (management->get_driver_model(managed, current, pending) != 0) {
        spdlog::error("Failed to Get DriverModel!");
        return false;
    }
    // Goes by the model running now, not the pending one: until the reboot, a repeated call
    // requests the switch again and asks for the reboot again.
    if (current != GpuDriverModel::wddm) {
        return true;
    }

    spdlog::debug("GPU currently running in WDDM mode");
    // MCDM is requested from OS build 26100 on, WDM on older builds.
    const GpuDriverModel wanted = compute_driver_model ? GpuDriverModel::mcdm : GpuDriverModel::wdm;
    if (management->set_driver_model(managed, wanted, true) != 0) {
        spdlog::error("Failed to set MCDM Mode");
        return false;
    }
    spdlog::info("Set MCDM mode success, Need reboot");
    need_reboot = true;
    return true;
}

// Copies in two steps, first the counter, then that many records. On success `records` points into
// this object's own buffer, which the next fetch or clear overwrites, so the caller must be done
// with it by then. An empty list is answered with kErrIo and a count of 0, like a failed copy but
// without an error line.
int GPUDevice::fetch_event_list(uint32_t& count, const uint64_t*& records) {
    count = 0;
    records = nullptr;
    if (const int rc = select(); rc != 0) {
        spdlog::error("{} Failed to select device", "fetch_event_list");
        return rc;
    }
    GpuStream stream;
    if (const int rc = runtime_->stream_create(stream); rc != 0) {
        spdlog::error("{} Failed to create copy stream, {}", "fetch_event_list",
                      runtime_->error_string(rc));
        return kErrIo;
    }
    auto fail = [&] {
        // A copy may still be under way into `reported` or the event buffer; waiting for it keeps
        // it from writing to a local variable that is gone after the return.
        runtime_->stream_synchronize(stream);
        runtime_->stream_destroy(stream);
        count = 0;
        return kErrIo;
    };
    uint32_t reported = 0;
    int rc = runtime_->memcpy_from_symbol_async(&reported, DeviceSymbol::cc_event_nr, 4, 0, stream);
    if (rc == 0) {
        // The copy is asynchronous, so `reported` has no meaning until the stream has finished.
        rc = runtime_->stream_synchronize(stream);
    }
    if (rc != 0) {
        spdlog::error("Failed to copy cc_event_nr, {}", runtime_->error_string(rc));
        return fail();
    }
    if (reported == 0) {
        return fail();
    }
    // Bounds the copy below, whose size comes from the device: 3 events copy 24 bytes, and a full
    // list of kCcEventCapacity is still accepted.
    if (reported > kCcEventCapacity) {
        spdlog::error("Reported invalid event number: {}", reported);
        return fail();
    }
    rc = runtime_->memcpy_from_symbol_async(events_.data(), DeviceSymbol::cc_event_list,
                                            reported * sizeof(uint64_t), 0, stream);
    if (rc != 0) {
        spdlog::error("Failed to copy cc_event_list, {}", runtime_->error_string(rc));
        return fail();
    }
    if (rc = runtime_->stream_synchronize(stream); rc != 0) {
        spdlog::error("Failed to synchronize stream after fetch event list, {}",
                      runtime_->error_string(rc));
        return fail();
    }
    runtime_->stream_destroy(stream);
    count = reported;
    records = events_.data();
    return 0;
}

// Zeroes the first `n` records on the device and then the counter. Records beyond `n` keep their
// contents, and an `n` above the capacity is refused before the device is touched.
int GPUDevice::clear_event_list(uint32_t n) {
    if (n > kCcEventCapacity) {
        spdlog::error("Invalid event number: {}", n);
        return kErrInvalid;
    }
    if (const int rc = select(); rc != 0) {
        spdlog::error("{} Failed to select device", "clear_event_list");
        return rc;
    }
    GpuStream stream;
    if (const int rc = runtime_->stream_create(stream); rc != 0) {
        spdlog::error("{} Failed to create copy stream, {}", "clear_event_list",
                      runtime_->error_string(rc));
        return kErrIo;
    }
    auto fail = [&] {
        runtime_->stream_synchronize(stream);
        runtime_->stream_destroy(stream);
        return kErrIo;
    };
    // The host buffer doubles as the source of zeros, which also wipes the records that an earlier
    // fetch handed out.
    events_.fill(0);
    int rc = runtime_->memcpy_to_symbol_async(DeviceSymbol::cc_event_list, events_.data(),
                                              n * sizeof(uint64_t), 0, stream);
    if (rc != 0) {
        spdlog::error("Unable to zero out cc_event_list, {}", runtime_->error_string(rc));
        return fail();
    }
    // Static, so that the source outlives this call however late the asynchronous copy reads it.
    static const uint32_t kZero = 0;
    // Queued on the same stream as the records and therefore run after them: the counter drops to
    // 0 once the records are cleared.
    rc = runtime_->memcpy_to_symbol_async(DeviceSymbol::cc_event_nr, &kZero, 4, 0, stream);
    if (rc != 0) {
        spdlog::error("Unable to zero out cc_event_nr, {}", runtime_->error_string(rc));
        return fail();
    }
    if (rc = runtime_->stream_synchronize(stream); rc != 0) {
        spdlog::error("Failed to synchronize stream after clear event list, {}",
                      runtime_->error_string(rc));
    }
    runtime_->stream_destroy(stream);
    return 0;
}
