// The end of a persistent kernel's warps. A kick or an assertion ends every
// warp's loop; each leaving warp is counted, and the flag bytes of the IPC
// page show the host which warps and blocks ran and have ended.
#include "zelkoserver/gpu/device/engine.h"

ZK_DEVICE void engine_warp_leave(IPCPage* page, bool primary, unsigned block, unsigned warp) {
    ZK_LEADER {
        zk_atomic_add(stopped_warp_nr, 1u);
        if (!primary) {
            zk_store(page->secondary_warp_flag[kSecondaryWarps * block + warp], uint8_t{2});
        } else {
            const uint32_t left = zk_atomic_add(warp_sync_state.primary_left[block], 1u) + 1u;
            if (left == zk_block_warps()) {
                zk_store(page->primary_block_flag[block], uint8_t{2});
            }
        }
    }
}
