/*
 * Keeps compile-time facts about the image's variables and kernels next to a run-time registry of
 * what the image supplied for them. Both are indexed by the enum's numeric value. Registration
 * copies table rows into fixed slots under one mutex, and lookups return pointers into those
 * slots. Callers read through these pointers after the lock is released, so registration should be
 * finished by then.
 */
#include "zelkoserver/gpu/device/device_image.h"

#include <array>
#include <mutex>
#include <stdexcept>

namespace {

// Expanded from the same list as the enum, so row i describes enumerator i and lookup can be plain
// indexing.
constexpr DeviceSymbolInfo kSymbols[] = {
#define ZK_DEVICE_SYMBOL_INFO(name, type, count, space, bytes) \
    {DeviceSymbol::name, #name, bytes, std::string_view(#space) == "constant"},
    ZK_HOST_VARIABLES(ZK_DEVICE_SYMBOL_INFO)
#undef ZK_DEVICE_SYMBOL_INFO
};
static_assert(std::size(kSymbols) == kDeviceSymbolCount);

constexpr DeviceKernelInfo kKernels[] = {
#define ZK_DEVICE_KERNEL_INFO(name, bound) {DeviceKernel::name, #name, bound},
    ZK_KERNELS(ZK_DEVICE_KERNEL_INFO)
#undef ZK_DEVICE_KERNEL_INFO
};
static_assert(std::size(kKernels) == kDeviceKernelCount);

// Function-local, so that registration from another file's static
// initialiser finds it constructed.
struct Registry {
    std::mutex mutex;
    std::array<DeviceImageVariable, kDeviceSymbolCount> entries{};
    // Needed because a zeroed entry is indistinguishable from one for the first enumerator, whose
    // value is also 0.
    std::array<bool, kDeviceSymbolCount> present{};
    std::array<DeviceImageKernel, kDeviceKernelCount> kernels{};
    std::array<bool, kDeviceKernelCount> kernel_present{};
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

const DeviceSymbolInfo& device_symbol_info(DeviceSymbol symbol) {
    // A negative value wraps to a huge size_t, so the single upper-bound test rejects it as well.
    const auto index = static_cast<size_t>(symbol);
    if (index >= kDeviceSymbolCount) {
        throw std::logic_error("unknown device symbol");
    }
    return kSymbols[index];
}

void register_device_image(const DeviceImageVariable* table, size_t count) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (size_t i = 0; i < count; ++i) {
        const auto index = static_cast<size_t>(table[i].symbol);
        if (index < kDeviceSymbolCount) {
            // The row is copied but its pointers are not followed, so the storage and name must
            // outlive the registry; the table need not.
            r.entries[index] = table[i];
            r.present[index] = true;
        }
    }
}

const DeviceImageVariable* device_image_variable(DeviceSymbol symbol) {
    const auto index = static_cast<size_t>(symbol);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The bound is tested first, which keeps the flag array from being indexed out of range.
    if (index >= kDeviceSymbolCount || !r.present[index]) {
        return nullptr;
    }
    return &r.entries[index];
}

const DeviceKernelInfo& device_kernel_info(DeviceKernel kernel) {
    const auto index = static_cast<size_t>(kernel);
    if (index >= kDeviceKernelCount) {
        throw std::logic_error("unknown device kernel");
    }
    return kKernels[index];
}

void register_device_kernels(const DeviceImageKernel* table, size_t count) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (size_t i = 0; i < count; ++i) {
        const auto index = static_cast<size_t>(table[i].kernel);
        // Rows with an unknown kernel are skipped without an error; the rest still register.
        if (index < kDeviceKernelCount) {
            r.kernels[index] = table[i];
            r.kernel_present[index] = true;
        }
    }
}

const DeviceImageKernel* device_image_kernel(DeviceKernel kernel) {
    const auto index = static_cast<size_t>(kernel);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (index >= kDeviceKernelCount || !r.kernel_present[index]) {
        return nullptr;
    }
    return &r.kernels[index];
}
