#pragma once
// The members of the served groups and the rings the engine writes: whether
// a member takes commands, whether the group's redundancy covers a loss, the
// engine's verdicts (failed, missing), the merge of member statuses into a
// virtual command's, an SQE pushed onto a member ring, and the virtual side
// of a command's end: its completion entry on the virtual CQ and the
// notification reads on qid 1 that pace the driver. Nothing here knows the
// engine queues' slots or a job.
#include "zelkoserver/gpu/device/engine_pools.h"

namespace zk_io {

// ---- Group and member helpers --------------------------------------------------------
ZK_DEVICE inline zk::Geometry geometry(const GroupState& gs) {
    return zk::make_geometry(gs.mode, gs.n, gs.block_num, false);
}
// A member takes commands: the record's state and the live drive state say
// online (reads) or online/rebuilding (writes and flushes), the engine did not
// mark it missing, and at least one engine queue serves it.
ZK_DEVICE inline bool member_usable(IPCPage* page, const GroupState& gs, uint32_t slot,
                                    bool reading) {
    const uint32_t inst = gs.instance[slot];
    if (inst >= kInstances) return false;
    const uint8_t rs = gs.record_state[slot];
    const uint32_t live = zk_load(page->pd_state[inst]);
    const bool ok_state =
        reading ? (rs == zk_vq::kDriveOnline && live == zk_vq::kDriveOnline)
                : ((rs == zk_vq::kDriveOnline || rs == zk_vq::kDriveRebuilding) &&
                   (live == zk_vq::kDriveOnline || live == zk_vq::kDriveRebuilding));
    if (!ok_state || ((zk_load(io().missing_mask) | zk_load(io().failed_mask)) >> inst & 1u) != 0) {
        return false;
    }
    for (uint32_t q = 0; q < kEngineQueues; ++q) {
        if (io().member_queues[inst][kFirstEngineQid - 1 + q].depth != 0) return true;
    }
    return false;
}

// Whether the group's redundancy still covers the member's data should it
// go: RAID5 with every other member usable, RAID6 with at most one other
// gone, RAID1 with another copy, RAID10 with its mirror partner.
ZK_DEVICE inline bool redundancy_covers(IPCPage* page, const GroupState& gs, uint32_t slot) {
    const zk::RaidLevel level = zk::raid_level(gs.mode);
    if (level.even_members) return member_usable(page, gs, gs.n - 1 - slot, false);
    uint32_t others_gone = 0;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if (c != slot && !member_usable(page, gs, c, false)) ++others_gone;
    }
    return others_gone + 1 <= level.losses_tolerated(gs.n);
}

// More members are gone than the group's redundancy covers.
ZK_DEVICE inline bool past_redundancy(IPCPage* page, const GroupState& gs) {
    const zk::RaidLevel level = zk::raid_level(gs.mode);
    uint32_t gone = 0;
    bool pair_gone = false;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if (member_usable(page, gs, c, false)) continue;
        ++gone;
        if (level.even_members && !member_usable(page, gs, gs.n - 1 - c, false)) pair_gone = true;
    }
    return level.even_members ? pair_gone : gone > level.losses_tolerated(gs.n);
}

// A member command failed for good. The member is marked failed (pd_state 3)
// when the group's redundancy covers it; answers whether the member is out
// of the group's service now (marked, by this call or before).
ZK_DEVICE inline bool member_failed_for_good(IPCPage* page, const GroupState& gs, uint32_t slot) {
    EngineIo& s = io();
    const uint32_t inst = gs.instance[slot];
    if (inst >= kInstances) return false;
    lock(s.verdict_lock);  // one verdict at a time: two members never both pass the check
    bool out = ((zk_load(s.missing_mask) | zk_load(s.failed_mask)) >> inst & 1u) != 0;
    if (!out && redundancy_covers(page, gs, slot)) {
        zk_atomic_or(s.failed_mask, 1u << inst);
        zk_store(page->pd_state[inst], 3u);
        out = true;
    }
    unlock(s.verdict_lock);
    return out;
}

// Merges a member's final status into the command's: the first error stays,
// unless a later one forbids the retry the first allowed.
ZK_DEVICE inline void merge_status(RaidCmd& rc, uint16_t status) {
    const uint32_t next = status & kStatusMask;
    if (next == 0) return;
    uint32_t old = zk_load(rc.status);
    while (old == 0 || ((old & kStatusDnr) == 0 && (next & kStatusDnr) != 0)) {
        const uint32_t seen = zk_atomic_cas(rc.status, old, next);
        if (seen == old) return;
        old = seen;
    }
}

ZK_DEVICE inline const char* status_name(uint16_t code) {
    for (uint32_t i = 0; i < kNvmeStatusNames; ++i) {
        if (nvme_status_names[i].code == code) return nvme_status_names[i].name;
    }
    return nvme_status_unknown;
}

// Writes an SQE at the member SQ's tail and rings its doorbell (ring lock held).
ZK_DEVICE inline void push_sqe(MemberQueue& mq, const uint32_t* sqe) {
    NvmeQpRecord& rec = nvme_qps[mq.record];
    const uint32_t tail = zk_load(rec.sq_engine_word0);
    uint32_t* e = host_ptr<uint32_t>(mq.sq + 64ull * tail);
    for (uint32_t i = 0; i < 16; ++i) zk_store(e[i], sqe[i]);
    const uint32_t next = (tail + 1) % mq.depth;
    zk_store(rec.sq_engine_word0, next);
    zk_fence_system();
    zk_store_doorbell(*host_ptr<uint32_t>(mq.sq_doorbell), next);
}

// A completion the engine cannot match to anything it sent.
ZK_DEVICE inline void report_wrong_io(IPCPage*) {
    ring_printf(fmt_wrong_pd_io_stat, static_cast<uint32_t>(zk_block()),
                static_cast<uint32_t>(zk_warp()));
}

// ---- Virtual completions and notifications ---------------------------------------------

// Submits the notification read on qid 1 of a usable member of the group,
// CID = irq group << 12 | bits. False when no member can take it.
ZK_DEVICE inline bool submit_notification(IPCPage* page, uint32_t g, uint32_t irq_group,
                                          uint32_t bits) {
    EngineIo& s = io();
    GroupState& gs = s.groups[g];
    const uint32_t start = zk_atomic_add(gs.notify_rotor, 1u);
    for (uint32_t k = 0; k < gs.n; ++k) {
        const uint32_t slot = (start + k) % gs.n;
        if (!member_usable(page, gs, slot, false)) continue;
        MemberQueue& mq = s.member_queues[gs.instance[slot]][kNotifyQid - 1];
        if (mq.depth == 0) continue;
        lock(mq.lock);
        NvmeQpRecord& rec = nvme_qps[mq.record];
        const uint32_t tail = zk_load(rec.sq_engine_word0);
        const uint32_t reported_head = zk_load(rec.sq_engine_word1);
        if ((tail + 1) % mq.depth == reported_head || zk_load(mq.inflight) + 1 >= mq.depth) {
            unlock(mq.lock);
            continue;
        }
        uint32_t sqe[16] = {};
        sqe[0] = static_cast<uint32_t>(kOpRead) | (irq_group << 12 | bits) << 16;
        sqe[1] = static_cast<uint32_t>(gs.nsid[slot]);
        sqe[6] = static_cast<uint32_t>(s.notify_page);
        sqe[7] = static_cast<uint32_t>(s.notify_page >> 32);
        zk_atomic_add(mq.inflight, 1u);
        push_sqe(mq, sqe);
        unlock(mq.lock);
        return true;
    }
    return false;
}

// Sends the pending bits of (g, irq group) unless a notification of it is in
// flight; the completion of that one sends what gathered meanwhile.
ZK_DEVICE inline void notify_pending(IPCPage* page, uint32_t g, uint32_t irq_group) {
    EngineIo& s = io();
    GroupState& gs = s.groups[g];
    while (zk_load(gs.notify_pending[irq_group]) != 0) {
        if (zk_atomic_cas(gs.notify_inflight[irq_group], 0u, 1u) != 0u) return;
        const uint32_t bits = zk_atomic_exchange(gs.notify_pending[irq_group], 0u);
        if (bits != 0) {
            zk_atomic_add(s.notify_inflight_total, 1u);
            if (submit_notification(page, g, irq_group, bits)) return;
            // No member can carry it: virtport's poll timer finds the completions.
            zk_atomic_add(s.notify_inflight_total, ~0u);
        }
        zk_store(gs.notify_inflight[irq_group], 0u);
    }
}

// CQ is full.
// Whether a member that the launch's record has in service (online or
// rebuilding) went out of it since: marked failed or missing by the engine,
// or by the host in the live drive state. Such a member misses the writes
// made since, and the group has not been resumed with its new state yet.
ZK_DEVICE inline bool member_out_since_launch(IPCPage* page, uint32_t g) {
    EngineIo& s = io();
    const GroupState& gs = s.groups[g];
    const uint32_t out = zk_load(s.missing_mask) | zk_load(s.failed_mask);
    for (uint32_t slot = 0; slot < gs.n; ++slot) {
        const uint32_t inst = gs.instance[slot];
        const uint8_t rs = gs.record_state[slot];
        if (inst >= kInstances || (rs != 1 && rs != 5)) continue;
        const uint32_t live = zk_load(page->pd_state[inst]);
        if ((out >> inst & 1u) != 0 || (live != 1 && live != 5)) return true;
    }
    return false;
}

// Posts the virtual command's completion entry. Dword 0 bit 0 says that a
// member of the group went out of service during this launch: virtport then
// stops reading the members directly before it answers the request, so that
// no read served from a member's stale blocks follows a write answered as
// done.
ZK_DEVICE inline bool post_virtual(IPCPage* page, RaidCmd& rc) {
    EngineIo& s = io();
    VirtualQueue& vq = s.virtual_queues[rc.g][rc.qid - 1];
    NvmeQpRecord& rec = nvme_qps[vq.record];
    lock(vq.lock);
    const uint32_t head = zk_load(*host_ptr<uint32_t>(vq.cq_doorbell)) & 0xFFFFu;
    const uint32_t tail = zk_load(rec.cq_engine_word0) % kVirtualEntries;
    if ((tail + 1) % kVirtualEntries == head || head >= kVirtualEntries) {
        unlock(vq.lock);
        return false;
    }
    const uint32_t phase = (zk_load(rec.cq_engine_word1) & 1u) ^ 1u;
    uint32_t* e = host_ptr<uint32_t>(vq.cq + uint64_t{zk_vq::kCqEntryBytes} * tail);
    const uint32_t sq_head = zk_load(rec.sq_engine_word0) % kVirtualEntries;
    zk_store(e[zk_vq::kCqeResult], member_out_since_launch(page, rc.g) ? kCqeMemberOut : 0u);
    zk_store(e[1], 0u);
    zk_store(e[zk_vq::kCqeHeadQid], sq_head | static_cast<uint32_t>(rc.qid) << 16);
    zk_fence_system();
    const uint32_t status_word = zk_vq::completion_word(phase, zk_load(rc.status) & kStatusMask);
    zk_store(e[zk_vq::kCqeCidStatus], static_cast<uint32_t>(rc.cid) | status_word << 16);
    const uint32_t next = (tail + 1) % kVirtualEntries;
    zk_store(rec.cq_engine_word0, next);
    if (next == 0) zk_store(rec.cq_engine_word1, zk_load(rec.cq_engine_word1) ^ 1u);
    unlock(vq.lock);
    const uint32_t index = rc.qid - 1u;
    zk_atomic_or(s.groups[rc.g].notify_pending[index / 12], 1u << (index % 12));
    notify_pending(page, rc.g, index / 12);
    return true;
}

// A notification's completion: its irq group may send again.
ZK_DEVICE inline void complete_notification(IPCPage* page, uint32_t inst, uint32_t cid) {
    EngineIo& s = io();
    MemberQueue& mq = s.member_queues[inst][kNotifyQid - 1];
    const uint32_t g1 = s.instance_group[inst];
    const uint32_t irq_group = cid >> 12;
    if (g1 == 0 || irq_group >= kIrqGroups) {
        report_wrong_io(page);
        return;
    }
    zk_atomic_add(mq.inflight, ~0u);
    GroupState& gs = s.groups[g1 - 1];
    const bool counted = zk_atomic_exchange(gs.notify_inflight[irq_group], 0u) != 0u;
    // What gathered meanwhile is sent (and counted) before this one is
    // dropped from the count.
    notify_pending(page, g1 - 1, irq_group);
    if (counted) zk_atomic_add(s.notify_inflight_total, ~0u);
}

}  // namespace zk_io
