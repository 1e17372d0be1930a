#pragma once
// Records of the GPU engine host that virtport fills and the control-command
// wrappers fetch whole.
#include <cstdint>

#pragma pack(push, 1)

// The DMA pool descriptor answered to IOCTL_GET_DMA_POOL.
struct ZELKO_DMA_Pool {
    uint8_t bytes[4264];
};
static_assert(sizeof(ZELKO_DMA_Pool) == 4264);

// The table of preallocated kernel memory answered to IOCTL_GET_PREALLOC_MEMORY.
struct DmaPreallocInfo {
    uint64_t address[5480];  // physical addresses
};
static_assert(sizeof(DmaPreallocInfo) == 43840);

#pragma pack(pop)
