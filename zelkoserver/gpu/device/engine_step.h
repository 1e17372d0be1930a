#pragma once
// The top of the engine's device code: the entry points the kernels call
// (engine_io.h declares them). engine_io_init builds a launch's I/O state;
// engine_io_step is one step of a warp: its member CQs served, its virtual
// SQs taken in, its deferred rcmds retried, and on the control warp the
// control step. Compiled as part of gpu_queue, whose kernels call it: the
// image keeps its three sources, and the whole stack below is one
// translation unit with it.
//
// The stack, each header including only those below it:
//   engine_io.h               constants, state records, the entry points
//   engine_pools.h            records' storage, rcmd and page pools, spin locks
//   engine_lanes.h            the warp's computing sections
//   engine_members.h          members, verdicts, rings, virtual completions
//   engine_member_commands.h  slots: submit, settle a completion, defer
//   engine_row_locks.h        row locks
//   engine_walk.h             the plain walk and a virtual command's end
//   engine_io_parity.h        parity jobs
//   engine_background.h       the background task and its units
//   engine_jobs.h             the one dispatch on the job kind
//   engine_intake.h           virtual commands taken in, deferrals retried
//   engine_control.h          the control warp: verdicts, missing members, drain
//   engine_launch.h           launch set-up helpers
//   engine_step.h             the entry points
#include "zelkoserver/gpu/device/engine_control.h"
#include "zelkoserver/gpu/device/engine_intake.h"
#include "zelkoserver/gpu/device/engine_launch.h"

ZK_DEVICE void engine_io_init(IPCPage* page, int min_queue_length) {
    using namespace zk_io;
    EngineIo& s = io();
    const int32_t p = zk_load(warp_sync_state.primary_blocks);
    const uint32_t primary_warps = static_cast<uint32_t>(p > 0 ? p : 0) * kPrimaryWarps;
    const uint32_t cpus = zk_load(warp_sync_state.cpu_count);
    const uint32_t queues = cpus < kMaxVirtualQueues ? cpus : kMaxVirtualQueues;

    // Nothing is in flight between launches (the stop drained it): every
    // rcmd, slot, page and deferral starts free.
    for (uint32_t g = 0; g < kGroups; ++g) s.groups[g] = GroupState{};
    for (uint32_t i = 0; i < kInstances; ++i) {
        s.instance_group[i] = 0;
        for (uint32_t q = 0; q < kMemberQueues; ++q) s.member_queues[i][q] = MemberQueue{};
        for (uint32_t q = 0; q < kEngineQueues; ++q) {
            for (uint32_t k = 0; k < kMaxMemberDepth; ++k) {
                s.slots[i][q][k].state = kSlotFree;
                s.slots[i][q][k].list_page = 0;
            }
        }
    }
    for (uint32_t g = 0; g < kGroups; ++g) {
        for (uint32_t q = 0; q < kMaxVirtualQueues; ++q) s.virtual_queues[g][q] = VirtualQueue{};
    }
    for (uint32_t w = 0; w < kMaxWarps; ++w) {
        s.deferred[w].head = 0;
        s.deferred[w].tail = 0;
    }
    s.missing_mask = 0;
    s.failed_mask = 0;
    s.verdict_lock = 0;
    for (uint32_t i = 0; i < kInstances; ++i) {
        s.last_progress_ns[i] = 0;
        s.dma_errors[i] = 0;  // the host zeroes the page's counts at each launch too
    }
    s.notify_inflight_total = 0;
    s.bg = BgTask{};
    s.drain_expired = 0;
    s.drained = 0;
    s.stop_seen_ns = 0;
    s.stall_scan_ns = 0;
    for (uint32_t id = 0; id < kRaidCmds; ++id) {
        rcmd_at(id).state = kRcFree;
        rcmd_stack()[id] = kRaidCmds - 1 - id;
    }
    raid_pool_head = kRaidCmds;
    raid_pool_tail = 0;
    raid_pool_used = 0;

    // Engine pages: every data page of the GPU pool, through its page table.
    s.page_lock = 0;
    s.page_top = 0;
    s.notify_page = 0;
    const uint32_t nodes = dma_pool.node_count < kDmaPoolMaxNodes ? dma_pool.node_count
                                                                   : kDmaPoolMaxNodes;
    for (uint32_t i = 0; i < nodes; ++i) {
        const uint32_t n = dma_pool.node_ids[i] & 0x7F;
        const uint32_t count = dma_pool.gpu_data_pages;
        if (gpu_paddr_tbls[n] == 0 || count == 0) continue;
        const uint64_t* table = zk_translate<uint64_t>(gpu_paddr_tbls[n], 8ull * count);
        if (!table) continue;
        for (uint32_t k = 0; k < count && s.page_top < kMaxEnginePages; ++k) {
            const uint64_t phys = table[k];
            if (pool_device_address(phys, kDmaPageSize) == 0) continue;
            if (s.notify_page == 0) {
                s.notify_page = phys;  // notifications read one block into it
            } else {
                s.pages[s.page_top++] = phys;
            }
        }
    }

    uint32_t member_queue_count = 0;
    uint32_t virtual_queue_count = 0;
    for (uint32_t g = 0; g < kGroups; ++g) {
        const uint32_t n = page->dgs[g][4];
        if (n == 0) continue;  // inactive: the rest of the record is stale
        GroupState& gs = s.groups[g];
        const DriveGroupRecord r = read_group_record(page->dgs[g]);
        if (group_record_valid(r)) {
            gs.served = 1;
            gs.mode = r.mode;
            gs.n = n;
            gs.n_d = zk::data_member_count(gs.mode, n);
            gs.block_num = r.block_num;
            gs.mirror_base = zk::make_geometry(gs.mode, n, gs.block_num, false).mirror_base;
            gs.read_only = (r.flags & kDgRecordReadOnly) != 0 ? 1u : 0u;
            gs.state = r.state;
            gs.sync_pos = r.sync_pos;
            gs.zero_init = r.zero_init;
            gs.check_policy = r.check_policy;
            gs.speed = r.rebuild_speed;
            // RAID1/10 writes lock their rows while a task may copy them.
            gs.lock_writes = (gs.mode == zk::kRaid1 || gs.mode == zk::kRaid10) &&
                                     (gs.state == 5 || gs.state == 7 || gs.state == 8 ||
                                      ((gs.state == 2 || gs.state == 4) && gs.check_policy != 0))
                                 ? 1u
                                 : 0u;
            for (uint32_t slot = 0; slot < n; ++slot) {
                const DgMemberRecord& m = r.members[slot];
                const uint32_t inst = m.instance;
                gs.instance[slot] = static_cast<uint8_t>(inst);
                gs.record_state[slot] = m.state;
                gs.lba_shift[slot] = static_cast<uint8_t>(m.queue >> 4);
                gs.nsid[slot] = m.namespace_id;
                // Out of service without an instance: no queues to take,
                // and every use of the slot finds it unusable.
                if (inst >= kInstances) continue;
                s.instance_group[inst] = g + 1;
                uint32_t depth = 1u << (m.queue & 0xFu);
                if (depth > kMaxMemberDepth) depth = kMaxMemberDepth;
                if (min_queue_length >= 8 && min_queue_length <= 15 &&
                    depth > (1u << min_queue_length)) {
                    depth = 1u << min_queue_length;
                }
                for (uint32_t q = 0; q < kMemberQueues; ++q) {
                    MemberQueue& mq = s.member_queues[inst][q];
                    const uint32_t index = kDriveQpRecordsPerInstance * inst + q;
                    if (depth < 2 || !take_record(mq, index, static_cast<uint16_t>(q + 1), depth)) {
                        ring_printf(fmt_queue_not_served, static_cast<uint32_t>(inst), q + 1);
                        mq = MemberQueue{};
                        continue;
                    }
                    NvmeQpRecord& rec = nvme_qps[index];
                    if (rec.sq_engine_word0 >= depth || rec.sq_engine_word1 >= depth ||
                        rec.cq_engine_word0 >= depth) {
                        // Positions of another depth: the ring starts over.
                        rec.sq_engine_word0 = rec.sq_engine_word1 = 0;
                        rec.cq_engine_word0 = rec.cq_engine_word1 = 0;
                    }
                    mq.depth = depth;
                    mq.owner = primary_warps > 1 ? 1 + member_queue_count++ % (primary_warps - 1) : 0;
                }
            }
        } else {
            ring_printf(fmt_group_not_served, g);
        }
        // The virtual queues of an unserved group are read too: their
        // commands are refused.
        for (uint32_t q = 1; q <= queues; ++q) {
            VirtualQueue& vq = s.virtual_queues[g][q - 1];
            const uint32_t index = kGroupQpFirstRecord + kGroupQpRecordsPerGroup * g + q - 1;
            if (!take_record(vq, index, static_cast<uint16_t>(q), kVirtualEntries)) {
                vq = VirtualQueue{};
                continue;
            }
            NvmeQpRecord& rec = nvme_qps[index];
            if (rec.sq_engine_word0 >= kVirtualEntries || rec.cq_engine_word0 >= kVirtualEntries) {
                rec.sq_engine_word0 = rec.sq_engine_word1 = 0;
                rec.cq_engine_word0 = rec.cq_engine_word1 = 0;
            }
            vq.served = 1;
            vq.owner = primary_warps + virtual_queue_count++ % (kSecondaryBlocks * kSecondaryWarps);
        }
    }
}

ZK_DEVICE bool engine_io_step(IPCPage* page, uint32_t warp_id, bool intake, bool stopping,
                              bool& awaiting) {
    using namespace zk_io;
    EngineIo& s = io();
    bool any = false;
    awaiting = false;
    for (uint32_t inst = 0; inst < kInstances; ++inst) {
        if (s.instance_group[inst] == 0) continue;
        for (uint32_t q = 0; q < kMemberQueues; ++q) {
            const MemberQueue& mq = s.member_queues[inst][q];
            if (mq.depth == 0 || mq.owner != warp_id) continue;
            any |= poll_member_cq(page, inst, q, [&](uint32_t qi, uint32_t cid, uint16_t status) {
                complete_member(page, warp_id, inst, qi, cid, status);
            });
            awaiting |= zk_load(mq.inflight) != 0;
        }
    }
    if (intake) {
        for (uint32_t g = 0; g < kGroups; ++g) {
            for (uint32_t q = 0; q < kMaxVirtualQueues; ++q) {
                const VirtualQueue& vq = s.virtual_queues[g][q];
                if (vq.served && vq.owner == warp_id) any |= intake_queue(page, warp_id, g, q + 1);
            }
        }
    }
    any |= run_deferred(page, warp_id);
    if (warp_id == 0) {
        bool units = false;
        any |= control_step(page, warp_id, stopping, units);
        awaiting |= units;
    }
    return any;
}

ZK_DEVICE bool engine_io_owns_queues(uint32_t warp_id) {
    using namespace zk_io;
    const EngineIo& s = io();
    for (uint32_t inst = 0; inst < kInstances; ++inst) {
        if (s.instance_group[inst] == 0) continue;
        for (uint32_t q = 0; q < kMemberQueues; ++q) {
            const MemberQueue& mq = s.member_queues[inst][q];
            if (mq.depth != 0 && mq.owner == warp_id) return true;
        }
    }
    for (uint32_t g = 0; g < kGroups; ++g) {
        for (uint32_t q = 0; q < kMaxVirtualQueues; ++q) {
            const VirtualQueue& vq = s.virtual_queues[g][q];
            if (vq.served && vq.owner == warp_id) return true;
        }
    }
    return false;
}

ZK_DEVICE bool engine_io_drained(uint32_t warp_id) {
    zk_io::EngineIo& s = zk_io::io();
    if (zk_load(s.drained) != 0) return true;
    if (warp_id != 0) return false;
    // An intake warp counts itself when it starts and again when it stopped
    // taking commands; one that starts after the kick never takes any. An
    // rcmd counts its notification before it is freed, and a notification's
    // completion counts the one it sends next before its own is dropped, so
    // the counts never read zero while something is still to be sent.
    if (zk_load(stopping_warp_nr) >= zk_load(warp_sync_state.intake_warps) &&
        zk_load(raid_pool_used) == 0 && zk_load(s.notify_inflight_total) == 0) {
        zk_store(s.drained, 1u);
        return true;
    }
    return false;
}

