/*
 * Keeps what the host knows about the device image's variables, with the value of a DeviceSymbol
 * as the index. Fixed facts come from a constant table; the variables themselves are registered at
 * run time. Registration and lookup share one mutex, and a lookup answers null until its symbol is
 * registered.
 */
#include "zelkoserver/gpu/device_image.h"

#include <array>
#include <mutex>
#include <stdexcept>

namespace {

constexpr DeviceSymbolInfo kSymbols[] = {
#define ZK_DEVICE_SYMBOL_INFO(name, type, count, space, bytes) \
    {DeviceSymbol::name, #name, bytes, std::string_view(#space) == "constant"},
    ZK_HOST_VARIABLES(ZK_DEVICE_SYMBOL_INFO)
#undef ZK_DEVICE_SYMBOL_INFO
};
// Proves the count but not the order: device_symbol_info indexes by enum value, so
// ZK_HOST_VARIABLES must list the symbols in enum order.
static_assert(std::size(kSymbols) == kDeviceSymbolCount);

// Function-local, so that registration from another file's static
// initialiser finds it constructed.
struct Registry {
    std::mutex mutex;
    std::array<DeviceImageVariable, kDeviceSymbolCount> entries{};
    std::array<bool, kDeviceSymbolCount> present{};
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

const DeviceSymbolInfo& device_symbol_info(DeviceSymbol symbol) {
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
        // A symbol out of range is skipped without an error; one registered twice keeps the later
        // entry.
        if (index < kDeviceSymbolCount) {
            r.entries[index] = table[i];
            r.present[index] = true;
        }
    }
}

const DeviceImageVariable* device_image_variable(DeviceSymbol symbol) {
    const auto index = static_cast<size_t>(symbol);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (index >= kDeviceSymbolCount || !r.present[index]) {
        return nullptr;
    }
    return &r.entries[index];
}
