#pragma once
// The engine's bottom layer: where its records live and how they are
// handed out. The I/O state (EngineIo), the rcmds with their free stack, the
// parity jobs and background units in pjob_pool, the engine page stack, the
// short spin locks every ring and pool takes, and the translation of DMA-pool
// addresses to pointers the device code can use. Nothing here knows a
// member command or a job.
#include "zelkoserver/gpu/device/engine_io.h"

namespace zk_io {

ZK_DEVICE inline EngineIo& io() {
    static_assert(sizeof(EngineIo) <= sizeof(rcmd_lock_state), "the I/O state outgrew its storage");
    return *reinterpret_cast<EngineIo*>(rcmd_lock_state);
}
ZK_DEVICE inline RaidCmd& rcmd_at(uint32_t id) {
    static_assert(sizeof(RaidCmd) * kRaidCmds <= sizeof(raid_cmd_pool), "rcmds outgrew their pool");
    return reinterpret_cast<RaidCmd*>(raid_cmd_pool)[id];
}
// The free stack of rcmd ids: raid_pool_idx as u32 entries, its height in
// raid_pool_head, its lock in raid_pool_tail.
ZK_DEVICE inline uint32_t* rcmd_stack() {
    static_assert(sizeof(uint32_t) * kRaidCmds <= sizeof(raid_pool_idx), "rcmd stack too small");
    return reinterpret_cast<uint32_t*>(raid_pool_idx);
}

// ---- Short critical sections ---------------------------------------------------------
ZK_DEVICE inline void lock(uint32_t& word) {
    while (zk_atomic_cas(word, 0u, 1u) != 0u) {
        zk_spin_pause();
    }
    zk_fence_system();
}
ZK_DEVICE inline void unlock(uint32_t& word) {
    zk_fence_system();
    zk_store(word, 0u);
}

// ---- Rcmds and engine pages ------------------------------------------------------------
ZK_DEVICE inline bool rcmd_alloc(uint32_t& id) {
    lock(raid_pool_tail);
    const uint32_t height = zk_load(raid_pool_head);
    const bool ok = height > 0;
    if (ok) {
        id = rcmd_stack()[height - 1];
        zk_store(raid_pool_head, height - 1);
        zk_atomic_add(raid_pool_used, 1u);
    }
    unlock(raid_pool_tail);
    return ok;
}
ZK_DEVICE inline void rcmd_free(uint32_t id) {
    zk_store(rcmd_at(id).state, uint32_t{kRcFree});
    lock(raid_pool_tail);
    const uint32_t height = zk_load(raid_pool_head);
    if (height >= kRaidCmds) {
        unlock(raid_pool_tail);
        gpu_die(ZK_POOL_CORRUPT);
        return;
    }
    rcmd_stack()[height] = id;
    zk_store(raid_pool_head, height + 1);
    unlock(raid_pool_tail);
    zk_atomic_add(raid_pool_used, ~0u);
}
ZK_DEVICE inline uint64_t page_alloc() {
    EngineIo& s = io();
    lock(s.page_lock);
    uint64_t page = 0;
    const uint32_t top = zk_load(s.page_top);
    if (top > 0) {
        page = s.pages[top - 1];
        zk_store(s.page_top, top - 1);
    }
    unlock(s.page_lock);
    return page;
}
ZK_DEVICE inline void page_free(uint64_t page) {
    EngineIo& s = io();
    lock(s.page_lock);
    const uint32_t top = zk_load(s.page_top);
    if (top < kMaxEnginePages) {
        s.pages[top] = page;
        zk_store(s.page_top, top + 1);
    }
    unlock(s.page_lock);
}
// Takes `count` engine pages at once, or none.
ZK_DEVICE inline bool take_pages(uint64_t* out, uint32_t count) {
    EngineIo& s = io();
    lock(s.page_lock);
    const uint32_t top = zk_load(s.page_top);
    const bool ok = top >= count;
    if (ok) {
        for (uint32_t i = 0; i < count; ++i) out[i] = s.pages[top - 1 - i];
        zk_store(s.page_top, top - count);
    }
    unlock(s.page_lock);
    return ok;
}

// The device address of [physical, physical + bytes) when it lies in one node
// of the DMA pool (kernel or GPU pool) that is mapped for the device; 0
// otherwise.
ZK_DEVICE inline uint64_t pool_device_address(uint64_t physical, uint64_t bytes) {
    const uint32_t nodes = dma_pool.node_count < kDmaPoolMaxNodes ? dma_pool.node_count
                                                                   : kDmaPoolMaxNodes;
    for (uint32_t i = 0; i < nodes; ++i) {
        const uint32_t n = dma_pool.node_ids[i] & 0x7F;
        const uint64_t kbase = dma_pool.kernel_node_base[n];
        const uint64_t klen = uint64_t{dma_pool.kernel_data_pages} * kDmaPageSize;
        if (physical >= kbase && physical - kbase < klen && bytes <= klen - (physical - kbase)) {
            const int64_t off = addr_offs[kAddrOffsKernelDevice + n];
            return off == kAddrOffsNotMapped ? 0 : physical + static_cast<uint64_t>(off);
        }
        const uint64_t gbase = dma_pool.gpu_node_base[n];
        const uint64_t glen = uint64_t{dma_pool.gpu_data_pages} * kDmaPageSize;
        if (physical >= gbase && physical - gbase < glen && bytes <= glen - (physical - gbase)) {
            const int64_t off = addr_offs[kAddrOffsGpuDevice + n];
            return off == kAddrOffsNotMapped ? 0 : physical + static_cast<uint64_t>(off);
        }
    }
    return 0;
}
template <class T>
ZK_DEVICE inline T* pool_pointer(uint64_t physical, uint64_t bytes) {
    const uint64_t device = pool_device_address(physical, bytes);
    return device == 0 ? nullptr : zk_translate<T>(device, bytes);
}
template <class T>
ZK_DEVICE inline T* host_ptr(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// ---- Job records -----------------------------------------------------------------
// A parity job sits at its rcmd's index of pjob_pool.
ZK_DEVICE inline ParityJob& job_at(uint32_t id) {
    static_assert(sizeof(ParityJob) * kRaidCmds <= sizeof(pjob_pool), "parity jobs outgrew their pool");
    return reinterpret_cast<ParityJob*>(pjob_pool)[id];
}

// Background units live in pjob_pool behind the parity jobs.
ZK_DEVICE inline BgUnit& unit_at(uint32_t k) {
    constexpr uint64_t kJobBytes = sizeof(ParityJob) * kRaidCmds;
    static_assert(kJobBytes % 8 == 0 && kJobBytes + sizeof(BgUnit) * kBgMaxUnits <= sizeof(pjob_pool),
                  "background units do not fit behind the parity jobs");
    return reinterpret_cast<BgUnit*>(reinterpret_cast<unsigned char*>(pjob_pool) + kJobBytes)[k];
}

}  // namespace zk_io
