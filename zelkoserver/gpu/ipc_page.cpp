/*
 * Gives the host its writes to the shared page: a full reset, clearing an assertion, the kick and
 * the commit. Two counters carry the handshake. Equal values mean the kernels may run; ipc_kick
 * makes them differ, and ipc_commit makes them equal again once the group table is in place.
 * ipc_kernels_may_run reads the same counters together with the two assertion words, so
 * ipc_clear_assert alone cannot restart anything while a kick is uncommitted.
 */
#include "zelkoserver/gpu/ipc_page.h"

#include <cstring>

namespace {

// Byte 4 of a drive-group record: its member count, 0 while inactive.
constexpr size_t kMemberCountByte = 4;

// Stores element by element because each word has to change in one atomic access of its own width,
// which memset does not promise.
template <class T, size_t N>
void zero_words(T (&words)[N]) {
    for (T& w : words) {
        ipc_store(w, T{0});
    }
}

}  // namespace

void ipc_reset(IPCPage& page) {
    ipc_store(page.driver_activity, uint64_t{0});
    // The group tables are read by kernels only, and none runs at start.
    std::memset(page.dgs, 0, sizeof(page.dgs));
    std::memset(page.staged_dgs, 0, sizeof(page.staged_dgs));
    ipc_store(page.kick_count, uint64_t{0}, std::memory_order_release);
    ipc_store(page.launched_version, uint64_t{0}, std::memory_order_release);
    zero_words(page.pd_state);
    zero_words(page.pd_rebuild_pos);
    zero_words(page.rebuild_pd_inst);
    ipc_store(page.bg_cur_pos, uint64_t{0});
    ipc_store(page.bg_end_pos, uint64_t{0});
    ipc_store(page.bg_dg, int16_t{-1});
    ipc_store(page.cc_event_pending, uint16_t{0});
    ipc_store(page.rebuild_pd_nr, int32_t{0});
    for (auto& block : page.primary_stamp) {
        zero_words(block);
    }
    for (auto& block : page.secondary_stamp) {
        zero_words(block);
    }
    zero_words(page.primary_block_flag);
    zero_words(page.secondary_warp_flag);
    ipc_store(page.unused3395, uint8_t{0});
    ipc_store(page.primary_block_nr, int32_t{0});
    zero_words(page.pd_dma_errors);
    ipc_store(page.gpu_assert, int32_t{0});
    ipc_store(page.assert_reported, uint8_t{0});
    zero_words(page.unused3533);
}

void ipc_clear_assert(IPCPage& page) {
    ipc_store(page.gpu_assert, int32_t{0});
    ipc_store(page.assert_reported, uint8_t{0});
}

void ipc_kick(IPCPage& page) {
    // The host is the only writer of kick_count.
    const uint64_t count = ipc_load(page.kick_count);
    ipc_store(page.kick_count, count + 1, std::memory_order_release);
}

uint32_t ipc_commit(IPCPage& page) {
    uint32_t newly_active = 0;
    for (uint32_t g = 0; g < kIpcDriveGroups; ++g) {
        if (page.dgs[g][kMemberCountByte] == 0 && page.staged_dgs[g][kMemberCountByte] != 0) {
            // Group 3 with live count 0 and staged count 4 adds bit 3, value 8. A group with
            // members in both tables adds nothing, even if its record changed.
            newly_active |= 1u << g;
        }
    }
    // The loop above compares against the old live counts, so the copy has to follow it.
    std::memcpy(page.dgs, page.staged_dgs, sizeof(page.dgs));
    // Release: kernels that see the new version see the new table too.
    ipc_store(page.launched_version, ipc_load(page.kick_count, std::memory_order_acquire),
              std::memory_order_release);
    return newly_active;
}

bool ipc_kernels_may_run(IPCPage& page) {
    return ipc_load(page.launched_version, std::memory_order_acquire) ==
               ipc_load(page.kick_count, std::memory_order_acquire) &&
           ipc_load(page.gpu_assert, std::memory_order_acquire) == 0 &&
           ipc_load(page.assert_reported, std::memory_order_acquire) == 0;
}
