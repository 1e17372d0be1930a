#pragma once
// What the three sources of the device image share: the variables, the
// diagnostic ring, the fatal assertion and the warp's view of the IPC page.
//
// The persistent kernels follow one loop per warp (no barrier across warps):
// stop check, heartbeat, work, back-off. Control state and side effects run in
// the warp's leader lane; the other lanes join only data-parallel loops.
#include <cstdint>

#include "zelkoserver/gpu/device/host_variables.h"
#include "zelkoserver/gpu/device/kernels.h"
#include "zelkoserver/gpu/device/private_variables.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/device/zk_port.h"

// ---- Variables (defined in gpu_queue) -----------------------------------------
#define ZK_DECLARE_HOST_VARIABLE(name, type, count, space, bytes) \
    extern ZK_DEVVAR(space, type, name, count);
ZK_HOST_VARIABLES(ZK_DECLARE_HOST_VARIABLE)
#undef ZK_DECLARE_HOST_VARIABLE
#define ZK_DECLARE_PRIVATE_VARIABLE(name, type, count, bytes) \
    extern ZK_DEVVAR(device, type, name, count);
ZK_PRIVATE_VARIABLES(ZK_DECLARE_PRIVATE_VARIABLE)
#undef ZK_DECLARE_PRIVATE_VARIABLE

// ---- Assertion codes ------------------------------------------------------------
// gpu_die's codes: broken invariants of the engine itself, never drive or host
// input. A device address that does not translate is one.
inline constexpr int ZK_BAD_ADDR = 0xBAD;
// A free list holds more entries than it has room for.
inline constexpr int ZK_POOL_CORRUPT = 0xB001;

// ---- Diagnostic ring ---------------------------------------------------------------
// The host's ring (globalPrintfBuffer, printfBufferLength) takes records of
// 256 bytes; printfBufferPtr is the next write position and only grows, the
// record goes at its offset modulo the ring length. A record: u16 magic,
// u16 offset of the format within the record (0: it did not fit), u16 block,
// u16 thread; then each argument as i32 length, 4 bytes of padding and the
// value padded to 8 bytes; the format is stored like an argument, last.
inline constexpr uint32_t kRingRecordBytes = 256;
inline constexpr uint16_t kRingMagic = 0xC811;

struct ZkRingRecord {
    unsigned char* bytes;
    uint32_t pos;
    bool overflow;
};

ZK_DEVICE inline void zk_ring_put(ZkRingRecord& r, const void* data, uint32_t len) {
    const uint32_t padded = (len + 7u) & ~7u;
    if (r.overflow || r.pos + 8u + padded > kRingRecordBytes) {
        r.overflow = true;
        return;
    }
    unsigned char* at = r.bytes + r.pos;
    const auto* from = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(len >> (8 * i));
        at[4 + i] = 0;
    }
    for (uint32_t i = 0; i < padded; ++i) {
        at[8 + i] = i < len ? from[i] : 0;
    }
    r.pos += 8u + padded;
}
ZK_DEVICE inline void zk_ring_arg(ZkRingRecord& r, uint32_t v) { zk_ring_put(r, &v, 4); }
ZK_DEVICE inline void zk_ring_arg(ZkRingRecord& r, int32_t v) { zk_ring_put(r, &v, 4); }
ZK_DEVICE inline void zk_ring_arg(ZkRingRecord& r, uint64_t v) { zk_ring_put(r, &v, 8); }
ZK_DEVICE inline void zk_ring_arg(ZkRingRecord& r, const char* s) {
    uint32_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    zk_ring_put(r, s, n + 1);  // with its terminating NUL
}

// Reserves the next record of the ring; null when no ring is set up.
ZK_DEVICE unsigned char* zk_ring_reserve();
// Writes the header last, so that a record the host reads is complete.
ZK_DEVICE void zk_ring_commit(ZkRingRecord& r, uint32_t format_offset);

// One line into the diagnostic ring (leader lane only).
template <class... A>
ZK_DEVICE void ring_printf(const char* format, A... args) {
    ZkRingRecord r{zk_ring_reserve(), 8, false};
    if (!r.bytes) {
        return;
    }
    (zk_ring_arg(r, args), ...);
    const uint32_t format_offset = r.pos;
    zk_ring_arg(r, format);
    zk_ring_commit(r, r.overflow ? 0 : format_offset);
}

// ---- Initialised data (gpu_queue) -----------------------------------------------
// The diagnostic texts (printf formats) of the device code.
extern ZK_SPACE_device const char fmt_assert[];     // "Assert[%u,%u]: %d cnt=%u\n"
extern ZK_SPACE_device const char fmt_assert_nonl[];
extern ZK_SPACE_device const char fmt_wrong_pd_io_stat[];
extern ZK_SPACE_device const char fmt_unexpected_rstate[];
extern ZK_SPACE_device const char fmt_phy_queue[];
extern ZK_SPACE_device const char fmt_queue_full[];
extern ZK_SPACE_device const char fmt_pd_error[];
extern ZK_SPACE_device const char fmt_error_masks[];
extern ZK_SPACE_device const char fmt_sqe[];
extern ZK_SPACE_device const char fmt_group_not_served[];
extern ZK_SPACE_device const char fmt_queue_not_served[];
// NVMe completion status names for the drive-error line: `code` is the
// status field without phase (SCT << 8 | SC); "Unknown" for any other.
struct NvmeStatusName {
    uint16_t code;
    const char* name;
};
inline constexpr uint32_t kNvmeStatusNames = 93;
extern ZK_SPACE_device const NvmeStatusName nvme_status_names[kNvmeStatusNames];
extern ZK_SPACE_device const char nvme_status_unknown[];
extern ZK_SPACE_device const char nvme_status_dnr[];
extern ZK_SPACE_device const char nvme_status_more[];

// ---- The fatal assertion (gpu_if) ---------------------------------------------------
// Writes the "Assert[...]" line into the ring, then (after a system fence)
// the code into the IPC page's gpu_assert, 1 for code 0, unless an earlier
// assertion set it (the first cause is the one reported). No trap: the context
// survives for the host's copies of the ring and the pools. Answers -1; every
// warp's loop sees gpu_assert and returns.
ZK_DEVICE int gpu_die(int code);

// ---- The warp's view of the IPC page (gpu_if) ----------------------------------------
// The page the cycle's gpu_ipc_init received; null (and gpu_die) when its
// address does not translate.
ZK_DEVICE IPCPage* engine_ipc_page();
// The stop rule: kick_count moved past launched_version, or an assertion is
// pending or reported. Same answer in every lane.
ZK_DEVICE bool engine_should_stop(IPCPage* page);
// Only the assertion part of the stop rule: the kernels stop serving at once.
ZK_DEVICE bool engine_assertion_stop(IPCPage* page);
// Clears the warp's heartbeat stamp when the host armed it.
ZK_DEVICE void engine_heartbeat(IPCPage* page, bool primary, unsigned block, unsigned warp);
// Flag bytes: a secondary warp's byte goes 1 on entry, 2 on exit; a primary
// block's byte 1 when its warp 0 starts, 2 when its last warp leaves.
ZK_DEVICE void engine_warp_enter(IPCPage* page, bool primary, unsigned block, unsigned warp);

// ---- Stop (flush_dma) ------------------------------------------------------------
// The warp's exit: counts it and sets the flag bytes of its end.
ZK_DEVICE void engine_warp_leave(IPCPage* page, bool primary, unsigned block, unsigned warp);
