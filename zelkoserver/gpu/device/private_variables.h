#pragma once
// The device image's private variables: the device code's own state, which
// the host never reaches by name. Each once, with element type, element count
// (0: a single element) and exact size in bytes; zero at load like every
// variable of the image. Most are still raw words: the data path, the
// background tasks and the failure handling give them their layout as they
// are built, within these sizes.
//
// ZK_PRIVATE_VARIABLES(X) calls X(name, type, count, bytes) per variable.
#include <cstdint>

#include "zelkoserver/gpu/device/zk_port.h"

// Launch bookkeeping of the persistent kernels (`warp_sync_state`): what the
// cycle's initialisation kernels received, and the warps of each primary
// block that have left, so that the last one marks its block ended.
struct WarpSyncState {
    uint32_t primary_left[3];   // warps of primary block b that have returned
    uint32_t assert_count;      // calls of gpu_die since the image was loaded
    uint32_t cpu_count;         // gpu_ipc_init's argument
    int32_t min_queue_length;   // gpu_param_init's argument
    int32_t primary_blocks;     // gpu_param_init's argument (P)
    uint32_t intake_warps;      // warps of this launch that may take virtual commands
    uint8_t reserved[64];
};
static_assert(sizeof(WarpSyncState) == 96);

#define ZK_PRIVATE_VARIABLES(X) \
    X(ipc, uint64_t, 0, 8) \
    X(KHz, uint64_t, 0, 8) \
    X(IPC_Poll_Interval, uint64_t, 0, 8) \
    X(glb_gf8pow2_tbl, uint32_t, 512, 2048) \
    X(glb_gf8log2_tbl, uint32_t, 256, 1024) \
    X(raid6_recover_abp, uint8_t, 256, 256) \
    X(bar1_gaddr_end, uint64_t, 0, 8) \
    X(bar1_gaddr_tbl, uint64_t, 4096, 32768) \
    X(bar1_counter_pages, uint64_t, 3, 24) \
    X(pd_inflight_mask, uint32_t, 3, 12) \
    X(pd_inst_map, uint64_t, 4, 32) \
    X(failed_pd_mask, uint32_t, 0, 4) \
    X(online_pd_mask, uint32_t, 0, 4) \
    X(pd_prplst_addrs, uint64_t, 263168, 2105344) \
    X(pd_prplst_bar1_addrs, uint64_t, 263168, 2105344) \
    X(rebuild_is_init, uint8_t, 0, 1) \
    X(rebuild_is_zero, uint8_t, 0, 1) \
    X(rebuild_is_cc, uint8_t, 0, 1) \
    X(rebuild_is_raidp, uint8_t, 0, 1) \
    X(rebuild_cc_type, uint32_t, 0, 4) \
    X(rebuild_page_prp1l, uint64_t, 256, 2048) \
    X(rebuild_page_prp1h, uint64_t, 256, 2048) \
    X(rebuild_page_prp2l, uint64_t, 256, 2048) \
    X(rebuild_page_prp2h, uint64_t, 256, 2048) \
    X(rebuild_zero_prp1l, uint32_t, 0, 4) \
    X(rebuild_zero_prp1h, uint32_t, 0, 4) \
    X(rebuild_zero_prp2l, uint32_t, 0, 4) \
    X(rebuild_zero_prp2h, uint32_t, 0, 4) \
    X(rebuild_parity_jobs, uint64_t, 256, 2048) \
    X(rebuild_dgid, uint32_t, 0, 4) /* group + 1 whose check filled cc_event_list */ \
    X(rebuild_should_stop, uint32_t, 0, 4) \
    X(rebuild_paused, uint32_t, 0, 4) \
    X(rebuild_next_reporting_sect, uint64_t, 0, 8) \
    X(rebuild_raid_type, uint32_t, 0, 4) \
    X(rebuild_backend_nr, uint32_t, 0, 4) \
    X(rebuild_backend_off, uint32_t, 0, 4) \
    X(rebuild_raid1_srcdev, uint32_t, 0, 4) \
    X(rebuilding_pd_nr, uint32_t, 0, 4) \
    X(rebuilding_pd_mask, uint32_t, 0, 4) \
    X(rebuilding_pd_list, uint64_t, 16, 128) \
    X(rebuild_depth, uint32_t, 0, 4) \
    X(rebuild_mask, uint32_t, 0, 4) \
    X(rebuild_total_sects, uint64_t, 0, 8) \
    X(rebuild_sect_start, uint64_t, 0, 8) \
    X(rebuild_sect_end, uint64_t, 0, 8) \
    X(rebuild_4klba_start, uint64_t, 0, 8) \
    X(rebuild_scmd_pending_cntr, uint64_t, 256, 2048) \
    X(rebuild_pd_stamp, uint64_t, 8192, 65536) \
    X(rebuild_pd_sectnr, uint64_t, 8192, 65536) \
    X(rebuild_rcmd_lock_state, uint64_t, 512, 4096) \
    X(rebuild_pages, uint64_t, 48, 384) \
    X(g_backend_off, uint64_t, 2, 16) \
    X(g_irq_dummy_prp1l, uint32_t, 0, 4) \
    X(g_irq_dummy_prp1h, uint32_t, 0, 4) \
    X(g_irq_inflight, uint64_t, 2, 16) \
    X(g_online_pd_nr, uint64_t, 2, 16) \
    X(g_online_pd_list, uint64_t, 64, 512) \
    X(g_last_online_pd, uint64_t, 2, 16) \
    X(g_phy_pdqmsk, uint64_t, 16, 128) \
    X(g_phy_pdlbasft, uint64_t, 16, 128) \
    X(g_phy_nsid, uint64_t, 16, 128) \
    X(g_active_dgq_nr, uint32_t, 0, 4) \
    X(g_active_irq_group_nr, uint32_t, 0, 4) \
    X(g_next_irq_group, uint64_t, 2, 16) \
    X(g_active_dg_nr, uint32_t, 0, 4) \
    X(g_active_dgs, uint64_t, 2, 16) \
    X(g_dg_cq_tail, uint64_t, 256, 2048) \
    X(g_saved_dg_cq_tail, uint64_t, 256, 2048) \
    X(report_sq_head, uint64_t, 256, 2048) \
    X(sq_head_bitmask, uint64_t, 8192, 65536) \
    X(rcmd_lock_state, uint64_t, 2097152, 16777216) \
    X(raid_pool_idx, uint64_t, 2048, 16384) \
    X(raid_pool_head, uint32_t, 0, 4) \
    X(raid_pool_tail, uint32_t, 0, 4) \
    X(raid_comp_idx, uint64_t, 196608, 1572864) \
    X(raid_comp_tail, uint64_t, 48, 384) \
    X(raid_comp_pending, uint64_t, 48, 384) \
    X(rjob_pool, uint32_t, 49157, 196628) \
    X(parity_pages, uint64_t, 12336, 98688) \
    X(parity_lock_hash, uint64_t, 33554432, 268435456) \
    X(wdp_rcmd_idx, uint64_t, 133120, 1064960) \
    X(wdp_rcmd_tail, uint32_t, 65, 260) \
    X(wdp_rcmd_pending, uint32_t, 65, 260) \
    X(poplock_rcmd_idx, uint64_t, 133120, 1064960) \
    X(poplock_rcmd_tail, uint32_t, 65, 260) \
    X(poplock_rcmd_pending, uint32_t, 65, 260) \
    X(warp_sync_state, WarpSyncState, 0, 96) \
    X(stopped_warps, uint32_t, 0, 4) \
    X(total_phyq_warps, uint32_t, 0, 4) \
    X(stopping_warp_nr, uint32_t, 0, 4) \
    X(stopped_warp_nr, uint32_t, 0, 4)

#define ZK_CHECK_PRIVATE_VARIABLE_SIZE(name, type, count, bytes) \
    static_assert(sizeof(ZK_VAR_TYPE(type, count)) == (bytes), #name " has the wrong size");
ZK_PRIVATE_VARIABLES(ZK_CHECK_PRIVATE_VARIABLE_SIZE)
#undef ZK_CHECK_PRIVATE_VARIABLE_SIZE
