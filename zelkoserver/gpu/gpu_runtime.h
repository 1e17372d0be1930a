#pragma once
// The service's only road to the GPU. Everything the engine host asks of the
// device runtime (device selection and properties, the primary context, host
// memory registration, device memory, the device image's symbols) goes
// through `GpuRuntime`, and everything it asks of the management library
// (handle by uuid, compute mode, clocks, driver model) through
// `GpuManagement`. One backend of each is installed per process: the real one
// over the installed vendor libraries, or the simulated GPU.
//
// Every operation answers 0 on success or a non-zero error code of the
// backend; `error_string` turns a code into the backend's text. Device
// addresses (`DevicePtr`) live in the device's address space and are never
// host pointers: a backend is free to refuse a host pointer where a device
// address belongs, and the simulated one does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelkoserver/gpu/device/device_image.h"

using DevicePtr = uint64_t;

// A stream of work on the device; 0 is the default stream.
struct GpuStream {
    uintptr_t value = 0;
};

// The device properties the engine host reads.
struct GpuProperties {
    std::string name;
    std::array<uint8_t, 16> uuid{};
    int pci_domain = 0;
    int pci_bus = 0;
    int pci_device = 0;
    int major = 0;  // compute capability
    int minor = 0;
    int multiprocessor_count = 0;
    uint64_t total_global_memory = 0;
};

enum class DeviceLimit {
    stack_size,  // bytes of stack per device thread
};

enum class DeviceAttribute {
    max_shared_memory_per_block,
    max_shared_memory_per_block_optin,
};

// Attributes of a kernel that the host sets.
enum class KernelAttribute {
    preferred_shared_memory_carveout,  // percent of the unified cache given to shared memory
    max_dynamic_shared_memory_size,    // bytes a launch may ask for
};

// Attributes of a kernel as the runtime reports them.
struct KernelAttributes {
    size_t static_shared_bytes = 0;
    int max_dynamic_shared_bytes = 0;
    int preferred_carveout = -1;  // -1: no preference
    int max_threads_per_block = 0;
};

// Flags of `set_device_flags`.
inline constexpr unsigned kDeviceMapHost = 0x1;  // host memory may be mapped for the device

// Flags of `host_register`.
inline constexpr unsigned kHostRegisterPortable = 0x1;  // usable from every context
inline constexpr unsigned kHostRegisterMapped = 0x2;    // gets a device address
inline constexpr unsigned kHostRegisterIoMemory = 0x4;  // the range is device I/O memory

// The device runtime and driver interface.
class GpuRuntime {
  public:
    virtual ~GpuRuntime() = default;

    // Makes `ordinal` the calling thread's current device.
    virtual int set_device(int ordinal) = 0;
    // Flags of the calling thread's current device (kDeviceMapHost).
    virtual int set_device_flags(unsigned flags) = 0;
    // The driver-level device of an ordinal.
    virtual int device_get(int ordinal, int& device) = 0;
    virtual int primary_ctx_retain(int device) = 0;
    virtual int primary_ctx_release(int device) = 0;
    virtual int get_device_properties(int ordinal, GpuProperties& properties) = 0;
    // The driver's version as major * 1000 + minor * 10.
    virtual int driver_get_version(int& version) = 0;

    // Device memory of the current device.
    virtual int mem_alloc(DevicePtr& address, size_t bytes) = 0;
    virtual int mem_free(DevicePtr address) = 0;
    // Asks for the peer-to-peer tokens of a device allocation; success means
    // the device can expose its memory to third-party devices.
    virtual int pointer_get_p2p_tokens(DevicePtr address) = 0;

    virtual int device_get_limit(DeviceLimit limit, size_t& value) = 0;
    virtual int device_set_limit(DeviceLimit limit, size_t value) = 0;
    virtual int device_get_attribute(DeviceAttribute attribute, int ordinal, int& value) = 0;
    virtual int get_symbol_address(DeviceSymbol symbol, DevicePtr& address) = 0;

    // Copies between host memory and device memory (an allocation, a symbol's
    // storage or mapped host memory), synchronous. A failed copy writes
    // nothing.
    virtual int memcpy_to_device(DevicePtr device, const void* host, size_t bytes) = 0;
    virtual int memcpy_to_host(void* host, DevicePtr device, size_t bytes) = 0;
    // Copies to and from a device-image variable, `offset` bytes into it.
    virtual int memcpy_to_symbol(DeviceSymbol symbol, const void* host, size_t bytes,
                                 size_t offset = 0) = 0;
    virtual int memcpy_from_symbol(void* host, DeviceSymbol symbol, size_t bytes,
                                   size_t offset = 0) = 0;
    // The same on a stream: queued behind the stream's earlier work; the host
    // memory must stay valid until the stream is synchronised.
    virtual int memcpy_to_symbol_async(DeviceSymbol symbol, const void* host, size_t bytes,
                                       size_t offset, GpuStream stream) = 0;
    virtual int memcpy_from_symbol_async(void* host, DeviceSymbol symbol, size_t bytes,
                                         size_t offset, GpuStream stream) = 0;

    // Sets `bytes` bytes of device memory to `value`, synchronous.
    virtual int memset_device(DevicePtr device, int value, size_t bytes) = 0;

    // Launches a kernel of the device image on a stream: `grid` blocks of
    // `block` threads with `shared_bytes` of dynamic shared memory per block;
    // `args` holds one pointer per kernel parameter, to its value (copied
    // before the call returns). A refused launch answers its error and is
    // also the thread's last error.
    virtual int launch(DeviceKernel kernel, unsigned grid, unsigned block,
                              size_t shared_bytes, GpuStream stream, void** args) = 0;
    virtual int func_set_attribute(DeviceKernel kernel, KernelAttribute attribute, int value) = 0;
    virtual int func_get_attributes(DeviceKernel kernel, KernelAttributes& attributes) = 0;

    // Streams of the current device: each runs its work in order.
    virtual int stream_create(GpuStream& stream) = 0;
    // Waits for the stream's work, then destroys it.
    virtual int stream_destroy(GpuStream stream) = 0;
    virtual int stream_synchronize(GpuStream stream) = 0;
    // Waits for all work of the current device.
    virtual int device_synchronize() = 0;
    // The error of the calling thread's last failed call, or of work that
    // failed on the device since; reading it resets it to 0.
    virtual int get_last_error() = 0;

    // Host memory registered for the device.
    virtual int host_register(void* host, size_t bytes, unsigned flags) = 0;
    virtual int host_get_device_pointer(DevicePtr& address, void* host) = 0;
    virtual int host_unregister(void* host) = 0;

    virtual std::string error_string(int code) = 0;
};

// A device as the management library knows it.
struct ManagedGpu {
    uintptr_t value = 0;
};

enum class GpuComputeMode {
    default_mode,
    prohibited,
    exclusive_process,
};

enum class GpuDriverModel {
    wddm,  // the display driver model
    wdm,   // the compute-only model of older builds
    mcdm,  // the compute driver model of newer builds
};

enum class GpuClock {
    graphics,
    sm,
    memory,
};

// The management interface.
class GpuManagement {
  public:
    virtual ~GpuManagement() = default;

    // `uuid` is the text form of `format_gpu_uuid`.
    virtual int device_by_uuid(const std::string& uuid, ManagedGpu& device) = 0;
    virtual int set_compute_mode(ManagedGpu device, GpuComputeMode mode) = 0;
    // Current clock in MHz.
    virtual int get_clock(ManagedGpu device, GpuClock clock, unsigned& mhz) = 0;
    virtual int set_locked_clocks(ManagedGpu device, unsigned min_mhz, unsigned max_mhz) = 0;
    virtual int get_driver_model(ManagedGpu device, GpuDriverModel& current,
                                 GpuDriverModel& pending) = 0;
    // With `force`, the change is made even while the device is in use; it
    // takes effect at the next boot.
    virtual int set_driver_model(ManagedGpu device, GpuDriverModel model, bool force) = 0;

    virtual std::string error_string(int code) = 0;
};

// The installed backends. Installing replaces the previous one; the service
// installs its backends before it creates the engine, tests install the
// simulated GPU. Asking for a backend that was never installed is a fault of
// the program's set-up and throws std::logic_error.
void set_gpu_runtime(std::shared_ptr<GpuRuntime> runtime);
void set_gpu_management(std::shared_ptr<GpuManagement> management);
std::shared_ptr<GpuRuntime> gpu_runtime();
std::shared_ptr<GpuManagement> gpu_management();
