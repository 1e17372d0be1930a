// The device code's side of its interface to the host: the IPC page as one
// warp sees it (stop rule, heartbeat, flag bytes), the diagnostic ring and the
// fatal assertion.
#include "zelkoserver/gpu/device/engine.h"

namespace {

// The first assertion of a run is the one the host reports; later ones keep it.
ZK_DEVICE void raise_assert(int code) {
    if (IPCPage* page = zk_translate<IPCPage>(zk_load(ipc))) {
        if (zk_load(page->gpu_assert) == 0) {
            zk_store(page->gpu_assert, static_cast<int32_t>(code != 0 ? code : 1));
        }
    }
}

}  // namespace

ZK_DEVICE IPCPage* engine_ipc_page() {
    uint64_t address = 0;
    bool ok = true;
    ZK_LEADER {
        address = zk_load(ipc);
        ok = zk_translate<IPCPage>(address) != nullptr;
    }
    // Without its IPC page the engine can neither serve nor report; the
    // failed translation is the simulated GPU's error of this launch.
    if (!zk_broadcast(static_cast<int>(ok))) {
        return nullptr;
    }
    return zk_translate<IPCPage>(zk_broadcast(address));
}

ZK_DEVICE bool engine_should_stop(IPCPage* page) {
    int stop = 0;
    ZK_LEADER {
        stop = zk_load(page->kick_count) != zk_load(page->launched_version) ||
               zk_load(page->gpu_assert) != 0 || zk_load(page->assert_reported) != 0;
    }
    return zk_broadcast(stop) != 0;
}

ZK_DEVICE bool engine_assertion_stop(IPCPage* page) {
    int stop = 0;
    ZK_LEADER { stop = zk_load(page->gpu_assert) != 0 || zk_load(page->assert_reported) != 0; }
    return zk_broadcast(stop) != 0;
}

ZK_DEVICE void engine_heartbeat(IPCPage* page, bool primary, unsigned block, unsigned warp) {
    ZK_LEADER {
        int32_t& stamp = primary ? page->primary_stamp[block][warp]
                                 : page->secondary_stamp[block][warp];
        if (zk_load(stamp) != 0 && !zk_hook_heartbeat_stalled()) {
            zk_store(stamp, 0);
        }
    }
}

ZK_DEVICE void engine_warp_enter(IPCPage* page, bool primary, unsigned block, unsigned warp) {
    ZK_LEADER {
        if (!primary) {
            zk_store(page->secondary_warp_flag[kSecondaryWarps * block + warp], uint8_t{1});
        } else if (warp == 0) {
            zk_store(page->primary_block_flag[block], uint8_t{1});
        }
    }
}

ZK_DEVICE unsigned char* zk_ring_reserve() {
    const uint64_t start = globalPrintfBuffer;
    const uint64_t length = printfBufferLength;
    if (start == 0 || length < kRingRecordBytes) {
        return nullptr;
    }
    const uint64_t position = zk_atomic_add(printfBufferPtr, uint64_t{kRingRecordBytes});
    const uint64_t record = start + ((position - start) % length) / kRingRecordBytes *
                                        kRingRecordBytes;
    unsigned char* bytes = zk_translate<unsigned char>(record, kRingRecordBytes);
    if (!bytes) {
        raise_assert(ZK_BAD_ADDR);  // the ring's address is broken: no line can tell
    }
    return bytes;
}

ZK_DEVICE void zk_ring_commit(ZkRingRecord& r, uint32_t format_offset) {
    const uint32_t thread = zk_warp() * 32 + zk_lane();
    const uint16_t header[4] = {kRingMagic, static_cast<uint16_t>(format_offset),
                                static_cast<uint16_t>(zk_block()), static_cast<uint16_t>(thread)};
    // The header's bytes last: the host takes a record only by its magic.
    zk_fence_system();
    for (unsigned i = 4; i-- > 0;) {
        r.bytes[2 * i] = static_cast<unsigned char>(header[i]);
        r.bytes[2 * i + 1] = static_cast<unsigned char>(header[i] >> 8);
    }
    zk_fence_system();
}

ZK_DEVICE int gpu_die(int code) {
    const uint32_t count = zk_atomic_add(warp_sync_state.assert_count, 1u) + 1u;
    ring_printf(fmt_assert, static_cast<uint32_t>(zk_block()), static_cast<uint32_t>(zk_warp()),
                static_cast<int32_t>(code), count);
    zk_fence_system();
    raise_assert(code);
    zk_fence_system();
    return -1;
}
