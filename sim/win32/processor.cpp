#include "sim/win32/processor.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include <intrin.h>

namespace sim::win32 {
namespace {

constexpr uint32_t kMaxExtendedLeaf = 0x80000004;
constexpr uint32_t kFirstBrandLeaf = 0x80000002;
constexpr size_t kBrandBytes = 48;

std::mutex g_processor_mutex;
std::string g_brand = kDefaultProcessorBrand;

}  // namespace

void set_processor_brand(const std::string& brand) {
    std::lock_guard lock(g_processor_mutex);
    g_brand = brand.substr(0, kBrandBytes - 1);
}

std::string processor_brand() {
    std::lock_guard lock(g_processor_mutex);
    return g_brand;
}

}  // namespace sim::win32

void __cpuid(int cpu_info[4], int function_id) {
    std::memset(cpu_info, 0, 4 * sizeof(int));
    const auto leaf = static_cast<uint32_t>(function_id);
    if (leaf == 0x80000000) {
        cpu_info[0] = static_cast<int>(sim::win32::kMaxExtendedLeaf);
    } else if (leaf >= sim::win32::kFirstBrandLeaf && leaf <= sim::win32::kMaxExtendedLeaf) {
        char text[sim::win32::kBrandBytes] = {};
        const std::string brand = sim::win32::processor_brand();
        std::memcpy(text, brand.data(), brand.size());
        std::memcpy(cpu_info, text + 16 * (leaf - sim::win32::kFirstBrandLeaf), 16);
    }
}
