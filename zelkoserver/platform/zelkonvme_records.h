#pragma once
// The member-drive record that virtport answers for a drive registered by
// zelkonvme (its first 384 bytes).
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct PciNvmeInfo {
    uint8_t head[16];
    uint64_t capacity;  // usable capacity in 512-byte sectors; non-zero when registered
    uint8_t middle[52];
    char nqn[256];  // subsystem NQN text
    uint8_t tail[52];
};
static_assert(sizeof(PciNvmeInfo) == 384);
static_assert(offsetof(PciNvmeInfo, capacity) == 16);
static_assert(offsetof(PciNvmeInfo, nqn) == 76);

#pragma pack(pop)
