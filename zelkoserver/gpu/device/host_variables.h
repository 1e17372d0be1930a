#pragma once
// The device image's variables that the host reaches by name: each one once,
// with its element type, element count (0: a single element), memory space and
// exact size in bytes. The image defines them from this list (gpu_queue), the
// runtime layer takes its symbol names and sizes from it, and the image's
// registration table is built from it, so the three cannot disagree.
//
// ZK_HOST_VARIABLES(X) calls X(name, type, count, space, bytes) per variable.
// Device pointers are stored as 64-bit device addresses.
#include <cstdint>

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/device/zk_port.h"

#define ZK_HOST_VARIABLES(X)                                    \
    /* written by the host */                                   \
    X(dma_pool, ZELKO_DMA_Pool, 0, device, 4264)                    \
    X(addr_offs, int64_t, 512, device, 4096)                    \
    X(nvme_qps, NvmeQpRecord, 2592, device, 331776)                \
    X(kern_paddr_tbls, uint64_t, 128, device, 1024)             \
    X(gpu_paddr_tbls, uint64_t, 128, device, 1024)              \
    X(bar1_paddr_base, uint64_t, 0, device, 8)                  \
    X(bar1_gaddr_base, uint64_t, 0, device, 8)                  \
    X(bar1_page_nr, uint64_t, 0, device, 8)                     \
    X(bar1_paddr_tbl, uint64_t, 0, device, 8)                   \
    X(bar1_gaddr_pdprp, uint64_t, 0, device, 8)                 \
    X(bar1_gaddr_pdp2p, uint64_t, 0, device, 8)                 \
    X(globalPrintfBuffer, uint64_t, 0, constant, 8)             \
    X(printfBufferLength, uint32_t, 0, constant, 4)             \
    X(printfBufferPtr, uint64_t, 0, device, 8)                  \
    /* read by the host */                                      \
    X(cc_event_nr, uint32_t, 0, device, 4)                      \
    X(cc_event_list, uint64_t, 8192, device, 65536)             \
    X(raid_pool_used, uint32_t, 0, device, 4)                   \
    X(raid_cmd_pool, uint64_t, 526336, device, 4210688)         \
    X(pjob_pool, uint64_t, 17039363, device, 136314904)

#define ZK_CHECK_HOST_VARIABLE_SIZE(name, type, count, space, bytes) \
    static_assert(sizeof(ZK_VAR_TYPE(type, count)) == (bytes), #name " has the wrong size");
ZK_HOST_VARIABLES(ZK_CHECK_HOST_VARIABLE_SIZE)
#undef ZK_CHECK_HOST_VARIABLE_SIZE
