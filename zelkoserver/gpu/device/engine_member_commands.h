#pragma once
// Member commands: the slots of the members' engine queues (qids 2-5), a
// planned member command submitted into a free slot, a failed one sent again
// or moved to another copy, a completion settled in its slot, the member CQs
// served, and the warps' deferred rings. What a command's end means for its
// virtual command is the job layer's (engine_jobs.h): it is handed up
// through poll_member_cq's callback, never called from here.
#include "zelkoserver/gpu/device/engine_members.h"

namespace zk_io {

// ---- Submission -----------------------------------------------------------------------

// A member command as a job plans it: consecutive member blocks of one
// member, at most kMemberCommandPages pages.
struct MemberCommand {
    uint32_t slot;       // member slot in the group
    uint64_t block;      // first member block
    uint32_t count;      // pages
    uint64_t pages[kMemberCommandPages];
};

enum SubmitResult { kSubmitted, kDeferred, kUnusable };

// Writes a prepared SQE into a free slot of one of the member's engine
// queues, starting with queue `pick` mod 4 (the submitting warp's id, or a
// background unit's index, so that the units' completions, and the work
// that follows them, are shared among the queues' owner warps).
ZK_DEVICE inline bool submit_sqe(uint32_t inst, uint32_t pick, uint32_t id, uint32_t* sqe,
                                 uint64_t list_page, uint32_t tag) {
    EngineIo& s = io();
    for (uint32_t k = 0; k < kEngineQueues; ++k) {
        const uint32_t qi = (pick + k) % kEngineQueues;
        MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
        if (mq.depth == 0 || zk_load(mq.inflight) + 1 >= mq.depth) continue;
        lock(mq.lock);
        if (zk_load(mq.inflight) + 1 >= mq.depth) {
            unlock(mq.lock);
            continue;
        }
        uint32_t slot_index = mq.hint;
        MemberSlot* slot = nullptr;
        for (uint32_t n = 0; n < mq.depth; ++n) {
            const uint32_t i = (mq.hint + n) % mq.depth;
            if (zk_load(s.slots[inst][qi][i].state) == kSlotFree) {
                slot_index = i;
                slot = &s.slots[inst][qi][i];
                break;
            }
        }
        if (!slot) {
            unlock(mq.lock);
            continue;
        }
        mq.hint = (slot_index + 1) % mq.depth;
        sqe[0] = (sqe[0] & 0xFFFFu) | slot_index << 16;
        for (uint32_t i = 0; i < 16; ++i) slot->sqe[i] = sqe[i];
        slot->rcmd = id;
        slot->retries = 0;
        slot->tag = tag;
        slot->list_page = list_page;
        slot->submit_ns = zk_now_ns();
        zk_store(slot->state, uint32_t{kSlotBusy});
        zk_atomic_add(mq.inflight, 1u);
        zk_atomic_add(rcmd_at(id).pending, 1u);
        push_sqe(mq, sqe);
        unlock(mq.lock);
        return true;
    }
    return false;
}

// Submits one planned member command.
// `opcode` is the member command's; `reading` asks for a member that is
// online (a parity job's reads decide readability per row themselves);
// `tag` is kept in the slot for the completion.
// `given_list` is a PRP list page the caller reserved (it goes with the
// command); 0 takes one from the pool when the command needs it. `pick`
// chooses the first engine queue tried (submit_sqe).
ZK_DEVICE inline SubmitResult submit_member(IPCPage* page, uint32_t pick, uint32_t id,
                                            const GroupState& gs, const MemberCommand& cmd,
                                            uint8_t opcode, bool reading, uint32_t tag,
                                            uint64_t given_list = 0) {
    if (!member_usable(page, gs, cmd.slot, reading)) return kUnusable;
    const uint32_t inst = gs.instance[cmd.slot];
    const uint32_t shift = 12u - gs.lba_shift[cmd.slot];
    uint32_t sqe[16] = {};
    sqe[0] = opcode;
    sqe[1] = static_cast<uint32_t>(gs.nsid[cmd.slot]);
    uint64_t list_page = 0;
    if (opcode != kOpFlush) {
        uint64_t prp2 = 0;
        if (cmd.count == 2) {
            prp2 = cmd.pages[1];
        } else if (cmd.count > 2) {
            list_page = given_list != 0 ? given_list : page_alloc();
            if (list_page == 0) return kDeferred;
            uint64_t* list = pool_pointer<uint64_t>(list_page, kDmaPageSize);
            if (!list) {
                if (given_list == 0) page_free(list_page);
                return kDeferred;
            }
            for (uint32_t i = 1; i < cmd.count; ++i) zk_store(list[i - 1], cmd.pages[i]);
            prp2 = list_page;
        }
        const uint64_t lba = cmd.block << shift;
        const uint32_t lbas = (cmd.count << shift) - 1u;
        sqe[6] = static_cast<uint32_t>(cmd.pages[0]);
        sqe[7] = static_cast<uint32_t>(cmd.pages[0] >> 32);
        sqe[8] = static_cast<uint32_t>(prp2);
        sqe[9] = static_cast<uint32_t>(prp2 >> 32);
        sqe[10] = static_cast<uint32_t>(lba);
        sqe[11] = static_cast<uint32_t>(lba >> 32);
        sqe[12] = lbas & 0xFFFFu;
    }
    zk_fence_system();  // the PRP list is written before the SQE that names it
    if (submit_sqe(inst, pick, id, sqe, list_page, tag))
        return kSubmitted;
    if (list_page != 0 && list_page != given_list) page_free(list_page);
    return kDeferred;
}

// ---- A command's slot after its answer ---------------------------------------------------

// Sends a failed member command again into its own slot.
ZK_DEVICE inline void resubmit(MemberQueue& mq, MemberSlot& slot) {
    lock(mq.lock);
    slot.submit_ns = zk_now_ns();
    zk_store(slot.state, uint32_t{kSlotBusy});
    push_sqe(mq, slot.sqe);
    unlock(mq.lock);
}

ZK_DEVICE inline void free_slot(MemberQueue& mq, MemberSlot& slot) {
    if (slot.list_page != 0) page_free(slot.list_page);
    slot.list_page = 0;
    zk_store(slot.state, uint32_t{kSlotFree});
    zk_atomic_add(mq.inflight, ~0u);
}

// A read of a RAID1/10 copy failed for good and its member is out: the same
// command goes to another copy (RAID1: a usable member; RAID10: the mirror
// partner, the other half). Answers false, with nothing changed, when no copy
// can take it now.
ZK_DEVICE inline bool reroute_read(IPCPage* page, uint32_t warp_id, MemberQueue& mq,
                                   MemberSlot& slot, const GroupState& gs) {
    const uint32_t from = slot.tag;
    uint32_t to = gs.n;
    if (gs.mode == zk::kRaid10) {
        to = gs.n - 1 - from;
        if (!member_usable(page, gs, to, true)) to = gs.n;
    } else {
        for (uint32_t c = 0; c < gs.n && to == gs.n; ++c) {
            if (c != from && member_usable(page, gs, c, true)) to = c;
        }
    }
    if (to == gs.n) return false;
    const uint32_t from_shift = 12u - gs.lba_shift[from];
    const uint32_t to_shift = 12u - gs.lba_shift[to];
    uint64_t block = (slot.sqe[10] | uint64_t{slot.sqe[11]} << 32) >> from_shift;
    const uint32_t count = ((slot.sqe[12] & 0xFFFFu) + 1u) >> from_shift;
    if (gs.mode == zk::kRaid10) block = block < gs.mirror_base ? block + gs.mirror_base : block - gs.mirror_base;
    uint32_t sqe[16];
    for (uint32_t i = 0; i < 16; ++i) sqe[i] = slot.sqe[i];
    const uint64_t lba = block << to_shift;
    sqe[1] = static_cast<uint32_t>(gs.nsid[to]);
    sqe[10] = static_cast<uint32_t>(lba);
    sqe[11] = static_cast<uint32_t>(lba >> 32);
    sqe[12] = ((count << to_shift) - 1u) & 0xFFFFu;
    // The list page travels with the command to its new slot.
    if (!submit_sqe(gs.instance[to], warp_id, slot.rcmd, sqe, slot.list_page, to)) return false;
    slot.list_page = 0;
    // submit_sqe counted the new command in `pending`; this one is done.
    zk_atomic_add(rcmd_at(slot.rcmd).pending, ~0u);
    zk_store(slot.state, uint32_t{kSlotFree});
    zk_atomic_add(mq.inflight, ~0u);
    return true;
}

// ---- Deferral ---------------------------------------------------------------------------

// Puts the rcmd into the warp's deferred ring: its walk met a full queue or
// an empty pool, or its post a full virtual CQ; the warp retries it later.
ZK_DEVICE inline void defer(uint32_t warp_id, uint32_t id) {
    WarpRing& ring = io().deferred[warp_id];
    ring.ids[ring.tail % kRaidCmds] = id;
    ring.tail = ring.tail + 1;
}

// ---- The rcmd's hold ------------------------------------------------------------------
// `pending` counts an rcmd's member commands in flight plus one hold of the
// warp that works on it, so that exactly one warp sees it reach 0.

// Drops one count of `pending`; true when it was the last: the caller is the
// one warp that carries the rcmd on.
ZK_DEVICE inline bool release_hold(RaidCmd& rc) {
    return zk_atomic_add(rc.pending, ~0u) == 1u;
}

// The phase's member commands are out: the caller gives up its hold on
// `pending`. True when commands are still in flight (the warp that completes
// the last one carries the job on); false when none is, and the caller holds
// `pending` again and goes on itself.
ZK_DEVICE inline bool hand_over_phase(RaidCmd& rc) {
    zk_store(rc.state, uint32_t{kRcRunning});
    zk_fence_system();
    if (zk_atomic_add(rc.pending, ~0u) != 1u) return true;
    zk_store(rc.pending, 1u);
    zk_store(rc.state, uint32_t{kRcSubmitting});
    return false;
}

// ---- Completions -----------------------------------------------------------------------

// How a member completion of an engine queue ends in the slot layer.
enum MemberEnd {
    kMemberEndNone,    // nothing for the job: abandoned, unmatched, or sent again
    kMemberEndOk,      // done without error
    kMemberEndFailed,  // failed for good: retries spent, or do-not-retry
};

// Settles one member completion of an engine queue in its slot: a late
// answer to an abandoned slot frees it, a failed transfer is counted, a
// failure that may be retried goes out again into the same slot, a failure
// for good is logged. `status` comes back masked; `id` is the rcmd the
// command belongs to. The slot stays taken for kMemberEndOk and
// kMemberEndFailed: the job decides what follows and frees it.
ZK_DEVICE inline MemberEnd settle_member_completion(IPCPage* page, uint32_t inst, uint32_t qi,
                                                    uint32_t cid, uint16_t& status, uint32_t& id) {
    EngineIo& s = io();
    MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
    MemberSlot& slot = s.slots[inst][qi][cid];
    const uint32_t was = zk_atomic_cas(slot.state, uint32_t{kSlotBusy}, uint32_t{kSlotCompleting});
    if (was == kSlotAbandoned) {
        free_slot(mq, slot);  // a late answer after the drain deadline
        return kMemberEndNone;
    }
    if (was != kSlotBusy) {
        report_wrong_io(page);
        return kMemberEndNone;
    }
    id = slot.rcmd;
    zk_store(s.last_progress_ns[inst], zk_now_ns());
    status &= kStatusMask;
    const uint16_t code = status & 0x7FFu;
    if (code == kScDataTransfer || (code >> 8) == 3) {
        // Every failed transfer counts, retried or not; the device count is
        // the one updated atomically, the page's word mirrors it.
        const uint32_t count = zk_atomic_add(s.dma_errors[inst], 1u) + 1u;
        zk_store(page->pd_dma_errors[inst], static_cast<int32_t>(count));
    }
    if (status != 0 && (status & kStatusDnr) == 0 && slot.retries < kMemberRetries) {
        ++slot.retries;
        resubmit(mq, slot);
        return kMemberEndNone;
    }
    if (status == 0) return kMemberEndOk;
    ring_printf(fmt_pd_error, static_cast<uint32_t>(zk_block()), static_cast<uint32_t>(zk_warp()),
                static_cast<int32_t>(inst), status_name(code), static_cast<int32_t>(status >> 11 & 3),
                (status & kStatusDnr) != 0 ? nvme_status_dnr : "",
                (status & (1u << 13)) != 0 ? nvme_status_more : "", id);
    return kMemberEndFailed;
}

// Serves one member CQ: every new completion, then one head doorbell write.
// Notifications are answered here; a completion of an engine queue goes to
// `complete(qi, cid, status)`, the caller's (the job layer's) handling of a
// member command's end.
template <class Complete>
ZK_DEVICE inline bool poll_member_cq(IPCPage* page, uint32_t inst, uint32_t q, Complete complete) {
    EngineIo& s = io();
    MemberQueue& mq = s.member_queues[inst][q];
    NvmeQpRecord& rec = nvme_qps[mq.record];
    uint32_t head = zk_load(rec.cq_engine_word0);
    uint32_t phase = (zk_load(rec.cq_engine_word1) & 1u) ^ 1u;
    bool any = false;
    for (uint32_t n = 0; n < mq.depth; ++n) {
        const uint32_t* e = host_ptr<uint32_t>(mq.cq + 16ull * head);
        // The entry at the head is where the next completion appears; past
        // it the warp has work and does not back off.
        if (n == 0) zk_watch(e[3]);
        const uint32_t dw3 = zk_load(e[3]);
        if ((dw3 >> 16 & 1u) != phase) break;
        const uint32_t dw2 = zk_load(e[2]);
        any = true;
        head = head + 1 == mq.depth ? 0 : head + 1;
        if (head == 0) phase ^= 1u;
        zk_store(rec.cq_engine_word0, head);
        zk_store(rec.cq_engine_word1, phase ^ 1u);
        const uint32_t cid = dw3 & 0xFFFFu;
        const uint32_t sq_head = dw2 & 0xFFFFu;
        if (sq_head >= mq.depth) {
            report_wrong_io(page);
            continue;
        }
        if (q == kNotifyQid - 1) {
            zk_store(rec.sq_engine_word1, sq_head);
            complete_notification(page, inst, cid);
            continue;
        }
        if (cid >= mq.depth) {
            report_wrong_io(page);
            continue;
        }
        zk_store(rec.sq_engine_word1, sq_head);
        complete(q - (kFirstEngineQid - 1), cid, static_cast<uint16_t>(dw3 >> 17));
    }
    if (any) {
        zk_fence_system();
        zk_store(*host_ptr<uint32_t>(mq.cq_doorbell), head);
    }
    return any;
}

}  // namespace zk_io
