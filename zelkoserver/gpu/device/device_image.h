#pragma once
// The device image as the host knows it: the variables it reaches by name.
// Their list is host_variables.h; the image registers each variable's
// storage at program start (`register_device_image`), and the runtime
// backends find them here: the real runtime passes the storage to the vendor
// runtime as the symbol's handle, the simulated GPU backs the symbol with it,
// so the device code reads what the host uploads.
#include <cstddef>
#include <string_view>

#include "zelkoserver/gpu/device/host_variables.h"
#include "zelkoserver/gpu/device/kernels.h"

enum class DeviceSymbol {
#define ZK_DEVICE_SYMBOL_ENUM(name, type, count, space, bytes) name,
    ZK_HOST_VARIABLES(ZK_DEVICE_SYMBOL_ENUM)
#undef ZK_DEVICE_SYMBOL_ENUM
};

inline constexpr size_t kDeviceSymbolCount = 0
#define ZK_DEVICE_SYMBOL_COUNT(name, type, count, space, bytes) +1
    ZK_HOST_VARIABLES(ZK_DEVICE_SYMBOL_COUNT)
#undef ZK_DEVICE_SYMBOL_COUNT
    ;

// Name and size in bytes of a device-image variable, as the image defines it.
struct DeviceSymbolInfo {
    DeviceSymbol symbol;
    std::string_view name;
    size_t bytes;
    bool constant;  // in constant memory
};
// Throws std::logic_error for a value outside the enumeration.
const DeviceSymbolInfo& device_symbol_info(DeviceSymbol symbol);

// One entry of the image's registration table.
struct DeviceImageVariable {
    DeviceSymbol symbol;
    const char* name;
    void* storage;  // the image's own variable (its host-side handle)
    size_t bytes;   // sizeof the variable
};
// Called by the image at program start. Registering a symbol again replaces
// its entry.
void register_device_image(const DeviceImageVariable* table, size_t count);
// The registered entry of a symbol; null when the image did not register it.
const DeviceImageVariable* device_image_variable(DeviceSymbol symbol);

// ---- Kernels ----------------------------------------------------------------
enum class DeviceKernel {
#define ZK_DEVICE_KERNEL_ENUM(name, bound) name,
    ZK_KERNELS(ZK_DEVICE_KERNEL_ENUM)
#undef ZK_DEVICE_KERNEL_ENUM
};

inline constexpr size_t kDeviceKernelCount = 0
#define ZK_DEVICE_KERNEL_COUNT(name, bound) +1
    ZK_KERNELS(ZK_DEVICE_KERNEL_COUNT)
#undef ZK_DEVICE_KERNEL_COUNT
    ;

// Name and launch bound of a kernel of the image.
struct DeviceKernelInfo {
    DeviceKernel kernel;
    std::string_view name;
    unsigned max_threads;  // per block; 0: not bounded
};
// Throws std::logic_error for a value outside the enumeration.
const DeviceKernelInfo& device_kernel_info(DeviceKernel kernel);

// One kernel of the image's registration table. `handle` is what the vendor
// runtime launches (the kernel's host stub). The host build of the image also
// gives `pack` (copies a launch's argument values, given as one pointer per
// parameter), `run` (calls the kernel with packed arguments on the calling
// thread, which acts as one warp) and `release` (frees packed arguments).
struct DeviceImageKernel {
    DeviceKernel kernel;
    const char* name;
    const void* handle;
    void* (*pack)(void** args);
    void (*run)(const void* handle, void* packed);
    void (*release)(void* packed);
};
// Called by the image at program start. Registering a kernel again replaces
// its entry.
void register_device_kernels(const DeviceImageKernel* table, size_t count);
// The registered entry of a kernel; null when the image did not register it.
const DeviceImageKernel* device_image_kernel(DeviceKernel kernel);
