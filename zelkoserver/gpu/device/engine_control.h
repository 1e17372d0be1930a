#pragma once
// The control warp's side of the engine (block 0 warp 0): the engine's
// verdicts kept in pd_state, members that stopped answering found and given
// up as missing, the background task's step, and the stop's drain deadline.
#include "zelkoserver/gpu/device/engine_jobs.h"

namespace zk_io {

// ---- Members given up ---------------------------------------------------------------

// The member is missing (pd_state 6): every command still out on its engine
// queues is abandoned (a late completion only frees its slot). A parity job
// loses the column and plans the row again from the other members; a copy
// of a RAID1/10 write is carried by the other copy; any other command
// completes with a retryable error.
ZK_DEVICE inline void abandon_member(IPCPage* page, uint32_t warp_id, uint32_t inst) {
    EngineIo& s = io();
    if ((zk_atomic_or(s.missing_mask, 1u << inst) >> inst & 1u) == 0) {
        zk_store(page->pd_state[inst], 6u);
    }
    for (uint32_t qi = 0; qi < kEngineQueues; ++qi) {
        MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
        if (mq.depth == 0 || zk_load(mq.inflight) == 0) continue;
        for (uint32_t i = 0; i < mq.depth; ++i) {
            MemberSlot& slot = s.slots[inst][qi][i];
            if (zk_atomic_cas(slot.state, uint32_t{kSlotBusy}, uint32_t{kSlotAbandoned}) != kSlotBusy) {
                continue;
            }
            job_member_abandoned(page, slot.rcmd, slot.tag);
            job_member_ended(page, warp_id, slot.rcmd);
        }
    }
}

// Past the drain deadline: every member command still out is abandoned, its
// drive marked missing, its virtual command completed with a retryable error.
ZK_DEVICE inline void expire_drain(IPCPage* page, uint32_t warp_id) {
    EngineIo& s = io();
    for (uint32_t inst = 0; inst < kInstances; ++inst) {
        for (uint32_t qi = 0; qi < kEngineQueues; ++qi) {
            MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
            if (mq.depth != 0 && zk_load(mq.inflight) != 0) {
                abandon_member(page, warp_id, inst);
                break;
            }
        }
    }
    // Notifications only pace the driver's polling; none is waited for now.
    // One answered later finds its flag clear and leaves the count alone.
    for (uint32_t g = 0; g < kGroups; ++g) {
        for (uint32_t i = 0; i <= kIrqGroups; ++i) zk_store(s.groups[g].notify_inflight[i], 0u);
    }
    zk_store(s.notify_inflight_total, 0u);
}

// Whether a member has had a command out for kMissingNs without completing
// anything in that time.
ZK_DEVICE inline bool member_stalled(uint32_t inst, uint64_t now) {
    EngineIo& s = io();
    // Stamps written by other warps after `now` was read count as recent.
    const uint64_t progress = zk_load(s.last_progress_ns[inst]);
    if (progress > now || now - progress < kMissingNs) return false;
    for (uint32_t qi = 0; qi < kEngineQueues; ++qi) {
        const MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
        if (mq.depth == 0 || zk_load(mq.inflight) == 0) continue;
        for (uint32_t i = 0; i < mq.depth; ++i) {
            const MemberSlot& slot = s.slots[inst][qi][i];
            const uint64_t submitted = zk_load(slot.submit_ns);
            if (zk_load(slot.state) == kSlotBusy && submitted <= now && now - submitted >= kMissingNs) {
                return true;
            }
        }
    }
    return false;
}

// ---- The control warp's step ----------------------------------------------------------

// The engine's verdicts stand for the whole launch: the host rewrites
// pd_state whenever it recomputes a drive's state, so a member the engine
// marked that reads online or rebuilding again is marked again.
ZK_DEVICE inline void reassert_verdicts(IPCPage* page) {
    EngineIo& s = io();
    const uint32_t failed = zk_load(s.failed_mask);
    const uint32_t missing = zk_load(s.missing_mask);
    for (uint32_t inst = 0; inst < kInstances; ++inst) {
        const uint32_t mark = (missing >> inst & 1u) != 0 ? 6u : (failed >> inst & 1u) != 0 ? 3u : 0u;
        if (mark == 0) continue;
        const uint32_t live = zk_load(page->pd_state[inst]);
        if (live == 1 || live == 5) zk_store(page->pd_state[inst], mark);
    }
}

// The control warp's step; answers whether the background task moved on
// (`awaiting`: as bg_step).
ZK_DEVICE inline bool control_step(IPCPage* page, uint32_t warp_id, bool stopping, bool& awaiting) {
    EngineIo& s = io();
    reassert_verdicts(page);
    const bool moved = bg_step(page, warp_id, stopping, awaiting);
    const uint64_t now_ns = zk_now_ns();
    if (now_ns - s.stall_scan_ns >= kStallScanNs) {
        s.stall_scan_ns = now_ns;
        for (uint32_t inst = 0; inst < kInstances; ++inst) {
            if (s.instance_group[inst] != 0 && (zk_load(s.missing_mask) >> inst & 1u) == 0 &&
                member_stalled(inst, now_ns)) {
                abandon_member(page, warp_id, inst);
            }
        }
    }
    if (!stopping) return moved;
    const uint64_t now = zk_now_ns();
    if (s.stop_seen_ns == 0) {
        s.stop_seen_ns = now == 0 ? 1 : now;
        return moved;
    }
    if (now - s.stop_seen_ns >= kDrainNs) {
        s.drain_expired = 1;
        expire_drain(page, warp_id);
    }
    return moved;
}

}  // namespace zk_io
