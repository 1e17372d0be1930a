/*
 * Forwards GpuRuntime calls to CUDA, translating the project's enums, flag bits and integer
 * handles into CUDA's and returning CUDA's status as a plain int, where 0 is success. Calls take
 * one of two paths: most go straight to a cuda* runtime function, while device lookup,
 * primary-context, allocation and pointer-attribute calls go to a cu* driver function fetched by
 * name through entry(). Symbols and kernels are first resolved to host-side handles in the device
 * image's registry, so the image must have registered them before use. The state an object keeps
 * is its mutex-guarded cache of driver entry points.
 */
#include "zelkoserver/gpu/cuda_gpu_runtime.h"

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// The driver interface version whose entry points this backend calls.
constexpr unsigned kDriverApiVersion = 12000;

using DeviceGetFn = CUresult (*)(CUdevice*, int);
using PrimaryCtxRetainFn = CUresult (*)(CUcontext*, CUdevice);
using PrimaryCtxReleaseFn = CUresult (*)(CUdevice);
using MemAllocFn = CUresult (*)(CUdeviceptr*, size_t);
using MemFreeFn = CUresult (*)(CUdeviceptr);
using PointerGetAttributeFn = CUresult (*)(void*, CUpointer_attribute, CUdeviceptr);

// The current device is not stored here: CUDA keeps it per calling thread, so each thread has to
// select its own with set_device. A returned code may be a CUresult or a cudaError_t, depending on
// the path taken.
class CudaGpuRuntime : public GpuRuntime {
  public:
    CudaGpuRuntime() = default;

    int set_device(int ordinal) override { return cudaSetDevice(ordinal); }

    int set_device_flags(unsigned flags) override {
        // Only the map-host bit is translated and other bits are dropped; 0 asks CUDA for its
        // default scheduling.
        return cudaSetDeviceFlags((flags & kDeviceMapHost) ? cudaDeviceMapHost : 0);
    }

    int device_get(int ordinal, int& device) override {
        int error = 0;
        auto fn = entry<DeviceGetFn>("cuDeviceGet", error);
        if (!fn) {
            return error;
        }
        CUdevice d = 0;
        const CUresult rc = fn(&d, ordinal);
        // Written whether or not the driver call succeeded, so the result must be checked first.
        // When the entry point is missing, device is left as it was.
        device = d;
        return rc;
    }

    int primary_ctx_retain(int device) override {
        int error = 0;
        auto fn = entry<PrimaryCtxRetainFn>("cuDevicePrimaryCtxRetain", error);
        if (!fn) {
            return error;
        }
        // The driver requires somewhere to put the context, but the handle is not passed on.
        // Retains are counted per device, so each successful one needs its own
        // primary_ctx_release.
        CUcontext context = nullptr;
        return fn(&context, device);
    }

    int primary_ctx_release(int device) override {
        int error = 0;
        auto fn = entry<PrimaryCtxReleaseFn>("cuDevicePrimaryCtxRelease", error);
        return fn ? fn(device) : error;
    }

    int get_device_properties(int ordinal, GpuProperties& properties) override {
        cudaDeviceProp p{};
        const cudaError_t rc = cudaGetDeviceProperties(&p, ordinal);
        // Returning here leaves the caller's properties untouched on failure.
        if (rc != cudaSuccess) {
            return rc;
        }
        properties.name = p.name;
        for (size_t i = 0; i < properties.uuid.size(); ++i) {
            // CUDA stores these bytes as char, which may be signed; the cast keeps the bit
            // pattern, so a byte held as -1 becomes 255.
            properties.uuid[i] = static_cast<uint8_t>(p.uuid.bytes[i]);
        }
        properties.pci_domain = p.pciDomainID;
        properties.pci_bus = p.pciBusID;
        properties.pci_device = p.pciDeviceID;
        properties.major = p.major;
        properties.minor = p.minor;
        properties.multiprocessor_count = p.multiProcessorCount;
        properties.total_global_memory = p.totalGlobalMem;
        return 0;
    }

    int driver_get_version(int& version) override { return cudaDriverGetVersion(&version); }

    int mem_alloc(DevicePtr& address, size_t bytes) override {
        int error = 0;
        auto fn = entry<MemAllocFn>("cuMemAlloc", error);
        if (!fn) {
            return error;
        }
        // Starting from 0 keeps a failed allocation from handing the caller an indeterminate
        // address, since p is copied out in both cases.
        CUdeviceptr p = 0;
        const CUresult rc = fn(&p, bytes);
        address = p;
        return rc;
    }

    int mem_free(DevicePtr address) override {
        int error = 0;
        auto fn = entry<MemFreeFn>("cuMemFree", error);
        return fn ? fn(address) : error;
    }

    int pointer_get_p2p_tokens(DevicePtr address) override {
        int error = 0;
        auto fn = entry<PointerGetAttributeFn>("cuPointerGetAttribute", error);
        if (!fn) {
            return error;
        }
        // The tokens are discarded and only the status is returned, so the call answers whether
        // the driver gives out peer-to-peer tokens for this address.
        CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
        return fn(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, address);
    }

    int device_get_limit(DeviceLimit limit, size_t& value) override {
        switch (limit) {
            case DeviceLimit::stack_size:
                return cudaDeviceGetLimit(&value, cudaLimitStackSize);
        }
        // Reached for a value outside the enumeration; the output is then not written.
        return cudaErrorInvalidValue;
    }

    int device_set_limit(DeviceLimit limit, size_t value) override {
        switch (limit) {
            case DeviceLimit::stack_size:
                return cudaDeviceSetLimit(cudaLimitStackSize, value);
        }
        return cudaErrorInvalidValue;
    }

    int device_get_attribute(DeviceAttribute attribute, int ordinal, int& value) override {
        switch (attribute) {
            case DeviceAttribute::max_shared_memory_per_block:
                return cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlock, ordinal);
            case DeviceAttribute::max_shared_memory_per_block_optin:
                return cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin,
                                              ordinal);
        }
        return cudaErrorInvalidValue;
    }

    int get_symbol_address(DeviceSymbol symbol, DevicePtr& address) override {
        const void* handle = symbol_handle(symbol);
        if (!handle) {
            return cudaErrorInvalidSymbol;
        }
        // The handle is a host-side key, not a device address; CUDA maps it to the variable's
        // address on the current device. If that fails, p is still null and address becomes 0,
        // whereas an unregistered symbol leaves address unchanged.
        void* p = nullptr;
        const cudaError_t rc = cudaGetSymbolAddress(&p, handle);
        address = reinterpret_cast<DevicePtr>(p);
        return rc;
    }

    int memcpy_to_device(DevicePtr device, const void* host, size_t bytes) override {
        return cudaMemcpy(reinterpret_cast<void*>(device), host, bytes, cudaMemcpyHostToDevice);
    }

    int memcpy_to_host(void* host, DevicePtr device, size_t bytes) override {
        return cudaMemcpy(host, reinterpret_cast<const void*>(device), bytes,
                          cudaMemcpyDeviceToHost);
    }

    int memcpy_to_symbol(DeviceSymbol symbol, const void* host, size_t bytes,
                         size_t offset) override {
        const void* handle = symbol_handle(symbol);
        if (!handle) {
            return cudaErrorInvalidSymbol;
        }
        // The offset counts bytes from the start of the variable, not elements.
        return cudaMemcpyToSymbol(handle, host, bytes, offset, cudaMemcpyHostToDevice);
    }

    int memcpy_from_symbol(void* host, DeviceSymbol symbol, size_t bytes,
                           size_t offset) override {
        const void* handle = symbol_handle(symbol);
        if (!handle) {
            return cudaErrorInvalidSymbol;
        }
        return cudaMemcpyFromSymbol(host, handle, bytes, offset, cudaMemcpyDeviceToHost);
    }

    int memcpy_to_symbol_async(DeviceSymbol symbol, const void* host, size_t bytes, size_t offset,
                               GpuStream stream) override {
        const void* handle = symbol_handle(symbol);
        if (!handle) {
            return cudaErrorInvalidSymbol;
        }
        // The copy may still be pending on return, so host must stay valid and unchanged until the
        // stream has passed it, for instance until stream_synchronize returns.
        return cudaMemcpyToSymbolAsync(handle, host, bytes, offset, cudaMemcpyHostToDevice,
                                       native(stream));
    }

    int memcpy_from_symbol_async(void* host, DeviceSymbol symbol, size_t bytes, size_t offset,
                                 GpuStream stream) override {
        const void* handle = symbol_handle(symbol);
        if (!handle) {
            return cudaErrorInvalidSymbol;
        }
        // The contents of host can be relied on only after the stream has completed this copy.
        return cudaMemcpyFromSymbolAsync(host, handle, bytes, offset, cudaMemcpyDeviceToHost,
                                         native(stream));
    }

    int memset_device(DevicePtr device, int value, size_t bytes) override {
        // CUDA fills byte by byte with the low byte of value: a value of 1 over four bytes reads
        // back as the 32-bit word 0x01010101, not 1.
        return cudaMemset(reinterpret_cast<void*>(device), value, bytes);
    }

    int launch(DeviceKernel kernel, unsigned grid, unsigned block, size_t shared_bytes,
                      GpuStream stream, void** args) override {
        const void* handle = kernel_handle(kernel);
        if (!handle) {
            return cudaErrorInvalidDeviceFunction;
        }
        // Launches are one-dimensional, as dim3 sets y and z to 1: grid 4 with block 32 runs 4 *
        // 32 = 128 threads. Success means the launch was accepted; an error during execution shows
        // up in a later call such as stream_synchronize.
        return cudaLaunchKernel(handle, dim3(grid), dim3(block), args, shared_bytes,
                                native(stream));
    }

    int func_set_attribute(DeviceKernel kernel, KernelAttribute attribute, int value) override {
        // The kernel is resolved before the attribute is examined, so an unregistered kernel is
        // reported as such even when the attribute is unknown too.
        const void* handle = kernel_handle(kernel);
        if (!handle) {
            return cudaErrorInvalidDeviceFunction;
        }
        switch (attribute) {
            case KernelAttribute::preferred_shared_memory_carveout:
                return cudaFuncSetAttribute(handle, cudaFuncAttributePreferredSharedMemoryCarveout,
                                            value);
            case KernelAttribute::max_dynamic_shared_memory_size:
                return cudaFuncSetAttribute(handle, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                            value);
        }
        return cudaErrorInvalidValue;
    }

    int func_get_attributes(DeviceKernel kernel, KernelAttributes& attributes) override {
        const void* handle = kernel_handle(kernel);
        if (!handle) {
            return cudaErrorInvalidDeviceFunction;
        }
        cudaFuncAttributes a{};
        const cudaError_t rc = cudaFuncGetAttributes(&a, handle);
        // Copied only on success, so a failed query does not replace the caller's values with
        // zeros.
        if (rc == cudaSuccess) {
            attributes.static_shared_bytes = a.sharedSizeBytes;
            attributes.max_dynamic_shared_bytes = a.maxDynamicSharedSizeBytes;
            attributes.preferred_carveout = a.preferredShmemCarveout;
            attributes.max_threads_per_block = a.maxThreadsPerBlock;
        }
        return rc;
    }

    int stream_create(GpuStream& stream) override {
        cudaStream_t s = nullptr;
        const cudaError_t rc = cudaStreamCreate(&s);
        // The handle travels as an integer. After a failure it is normally 0, which native() turns
        // into the null handle of CUDA's default stream, so check the result before using it.
        stream.value = reinterpret_cast<uintptr_t>(s);
        return rc;
    }

    int stream_destroy(GpuStream stream) override { return cudaStreamDestroy(native(stream)); }

    int stream_synchronize(GpuStream stream) override {
        return cudaStreamSynchronize(native(stream));
    }

    int device_synchronize() override { return cudaDeviceSynchronize(); }

    // Reading the error also resets it: a second call in a row returns 0, so the first result has
    // to be kept.
    int get_last_error() override { return cudaGetLastError(); }

    int host_register(void* host, size_t bytes, unsigned flags) override {
        // This local hides the native() member within the function. Each known flag is mapped
        // separately and unknown bits are dropped; portable plus mapped gives 1 | 2 = 3 in CUDA's
        // terms.
        unsigned native = 0;
        native |= (flags & kHostRegisterPortable) ? cudaHostRegisterPortable : 0;
        native |= (flags & kHostRegisterMapped) ? cudaHostRegisterMapped : 0;
        native |= (flags & kHostRegisterIoMemory) ? cudaHostRegisterIoMemory : 0;
        return cudaHostRegister(host, bytes, native);
    }

    int host_get_device_pointer(DevicePtr& address, void* host) override {
        void* p = nullptr;
        // Works for memory the device can address, such as a range registered with the mapped
        // flag. The final 0 is CUDA's reserved flags argument.
        const cudaError_t rc = cudaHostGetDevicePointer(&p, host, 0);
        address = reinterpret_cast<DevicePtr>(p);
        return rc;
    }

    int host_unregister(void* host) override { return cudaHostUnregister(host); }

    std::string error_string(int code) override {
        return cudaGetErrorString(static_cast<cudaError_t>(code));
    }

  private:
    // The image registers each variable's host-side handle at program start.
    static const void* symbol_handle(DeviceSymbol symbol) {
        // Null covers both an unregistered symbol and an out-of-range value; callers turn it into
        // cudaErrorInvalidSymbol.
        const DeviceImageVariable* variable = device_image_variable(symbol);
        return variable ? variable->storage : nullptr;
    }

    // The image registers each kernel's host stub at program start.
    static const void* kernel_handle(DeviceKernel kernel) {
        const DeviceImageKernel* entry = device_image_kernel(kernel);
        return entry ? entry->handle : nullptr;
    }

    static cudaStream_t native(GpuStream stream) {
        return reinterpret_cast<cudaStream_t>(stream.value);
    }

    // A driver entry point by name, looked up once; null when the driver does
    // not offer it (no driver installed), with the runtime's error in `error`.
    template <typename Fn>
    Fn entry(const char* name, int& error) {
        // Held across the driver query, so concurrent first uses of one name lead to a single
        // lookup. The returned function is called after the lock is released.
        std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        if (it == entries_.end()) {
            void* fn = nullptr;
            cudaDriverEntryPointQueryResult status{};
            const cudaError_t rc = cudaGetDriverEntryPointByVersion(name, &fn, kDriverApiVersion,
                                                                    cudaEnableDefault, &status);
            // The query can succeed as a call and still report through status that the driver
            // lacks the function or is too old for the version, so both are checked along with the
            // pointer.
            if (rc != cudaSuccess || status != cudaDriverEntryPointSuccess || !fn) {
                // With rc at cudaSuccess, passing it on would make callers return 0 for a call
                // that never ran, hence the substitute. Failures are not cached, so the next use
                // asks again.
                error = rc != cudaSuccess ? rc : cudaErrorSymbolNotFound;
                return nullptr;
            }
            it = entries_.emplace(name, fn).first;
        }
        // The cast is unchecked: Fn must match the signature of the function named.
        return reinterpret_cast<Fn>(it->second);
    }

    std::mutex mutex_;
    std::map<std::string, void*> entries_;
};

}  // namespace

std::shared_ptr<GpuRuntime> make_cuda_gpu_runtime() {
    // Construction makes no CUDA call, so it works without a driver; each object starts with an
    // empty cache.
    return std::make_shared<CudaGpuRuntime>();
}
