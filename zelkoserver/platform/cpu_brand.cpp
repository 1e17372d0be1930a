#include "zelkoserver/platform/cpu_brand.h"

#include <intrin.h>

#include <cstdint>
#include <cstring>

std::string read_cpu_brand() {
    int regs[4] = {};
    __cpuid(regs, static_cast<int>(0x80000000u));
    if (static_cast<uint32_t>(regs[0]) < 0x80000004u) {
        return {};
    }
    char text[48];
    for (int leaf = 0; leaf < 3; ++leaf) {
        __cpuid(regs, static_cast<int>(0x80000002u) + leaf);
        std::memcpy(text + 16 * leaf, regs, 16);
    }
    return std::string(text, strnlen(text, sizeof(text)));
}
