#pragma once
// Records of the GPU engine host that virtport fills and the control-command
// wrappers fetch whole. The DMA pool descriptor (IOCTL_GET_DMA_POOL) is shared
// with the device image and defined with it.
#include <cstdint>

#include "zelkoserver/gpu/device/shared_records.h"

#pragma pack(push, 1)

// The table of preallocated kernel memory answered to IOCTL_GET_PREALLOC_MEMORY.
struct DmaPreallocInfo {
    uint64_t address[5480];  // physical addresses
};
static_assert(sizeof(DmaPreallocInfo) == 43840);

#pragma pack(pop)
