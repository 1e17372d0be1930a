#pragma once
// The I/O path's device code (see engine_io.h for the state and the life of
// a virtual command). Compiled as part of gpu_queue, whose kernels call it:
// the image keeps its three sources.
#include "zelkoserver/gpu/device/engine_pools.h"
#include "zelkoserver/gpu/device/engine_row_locks.h"

namespace zk_io {

ZK_DEVICE inline bool parity_continue(IPCPage* page, uint32_t warp_id, uint32_t id);
ZK_DEVICE inline bool parity_job_done(uint32_t id);
ZK_DEVICE inline void job_failed_column(uint32_t id, uint32_t tag);
ZK_DEVICE inline bool bg_unit_continue(IPCPage* page, uint32_t warp_id, uint32_t id);
ZK_DEVICE inline bool bg_unit_done(uint32_t id);
ZK_DEVICE inline void bg_unit_finished(uint32_t id);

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

// Posts the rcmd's CQE on its virtual CQ; false (nothing written) when the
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

ZK_DEVICE inline void defer(uint32_t warp_id, uint32_t id) {
    WarpRing& ring = io().deferred[warp_id];
    ring.ids[ring.tail % kRaidCmds] = id;
    ring.tail = ring.tail + 1;
}

// The rcmd is done with its members: post it, or defer the post. A
// background unit goes back to the control warp instead.
ZK_DEVICE inline void finish(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
    if (rc.parity == kJobBackground) {
        bg_unit_finished(id);
        return;
    }
    if (rc.row_locks == kRowLocksHeld) {
        uint64_t first = 0;
        uint64_t count = 0;
        write_lock_rows(io().groups[rc.g], rc, first, count);
        release_row_range(id, rc.g, first, count);
        rc.row_locks = kRowLocksNone;
    }
    zk_atomic_add(io().groups[rc.g].foreground, ~0u);
    zk_store(rc.state, uint32_t{kRcPosting});
    if (post_virtual(page, rc)) {
        rcmd_free(id);
    } else {
        defer(warp_id, id);
    }
}

ZK_DEVICE inline void drop_pending(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
    if (zk_atomic_add(rc.pending, ~0u) != 1u) return;
    const bool background = rc.parity == kJobBackground;
    if (rc.parity != kJobWalk && zk_load(rc.state) != kRcSubmitting &&
        !(background ? bg_unit_done(id) : parity_job_done(id))) {
        // A phase of the job ended: this warp carries it on.
        zk_store(rc.pending, 1u);
        zk_store(rc.state, uint32_t{kRcSubmitting});
        if (!(background ? bg_unit_continue(page, warp_id, id) : parity_continue(page, warp_id, id))) {
            defer(warp_id, id);
        }
        return;
    }
    finish(page, warp_id, id);
}

// ---- The plan: member commands of a virtual command --------------------------------------

struct MemberCommand {
    uint32_t slot;       // member slot in the group
    uint64_t block;      // first member block
    uint32_t count;      // pages
    uint64_t pages[kMemberCommandPages];
};

// Physical address of page i of the virtual command.
ZK_DEVICE inline uint64_t virtual_page(const RaidCmd& rc, uint32_t i) {
    if (i == 0) return rc.prp1;
    if (rc.pages == 2) return rc.prp2;
    return zk_load(host_ptr<uint64_t>(rc.list)[i - 1]);
}

// Group blocks per row of the walk: a row is one member block on each column.
ZK_DEVICE inline uint64_t blocks_per_row(const GroupState& gs) {
    return zk::data_member_count(gs.mode, gs.n);
}
ZK_DEVICE inline uint32_t copies_of(const GroupState& gs, const RaidCmd& rc) {
    if (rc.opcode != kOpWrite) return 1;
    return zk::raid_level(gs.mode).copies_of_block(gs.n);
}
ZK_DEVICE inline uint32_t columns_of(const GroupState& gs) {
    return gs.mode == zk::kRaid1 ? 1 : gs.n;
}

// Whether (copy, column, row) holds a block of the command; its group block,
// member slot and member block. A RAID1 write puts copy c on member c, a read
// goes to the member the command chose.
ZK_DEVICE inline bool place(const GroupState& gs, const RaidCmd& rc, uint32_t copy,
                            uint32_t column, uint64_t row, uint64_t& b, uint32_t& slot,
                            uint64_t& member_block) {
    const zk::RowPlace at = zk::block_at(geometry(gs), row, column, copy);
    if (!at.data) return false;
    b = at.block;
    member_block = at.member_block;
    slot = gs.mode != zk::kRaid1 ? column : rc.opcode == kOpWrite ? copy : rc.read_member;
    return b >= rc.slba && b - rc.slba < rc.pages;
}

// The next member command of the walk from the rcmd's cursor: consecutive
// member blocks of one column, at most kMemberCommandPages; `cursor_*` is
// where the walk goes on after it. False when the walk is over.
ZK_DEVICE inline bool next_member_command(const GroupState& gs, const RaidCmd& rc,
                                          MemberCommand& cmd, uint32_t& next_copy,
                                          uint32_t& next_column, uint64_t& next_row) {
    const uint64_t per_row = blocks_per_row(gs);
    const uint64_t first_row = rc.slba / per_row;
    const uint64_t last_row = (rc.slba + rc.pages - 1) / per_row;
    uint32_t copy = rc.copy;
    uint32_t column = rc.column;
    uint64_t row = rc.row < first_row ? first_row : rc.row;
    const uint32_t copies = copies_of(gs, rc);
    const uint32_t columns = columns_of(gs);
    while (copy < copies) {
        while (column < columns) {
            uint64_t b = 0;
            uint64_t member_block = 0;
            uint32_t slot = 0;
            for (; row <= last_row; ++row) {
                if (place(gs, rc, copy, column, row, b, slot, member_block)) break;
            }
            if (row <= last_row) {
                cmd.slot = slot;
                cmd.block = member_block;
                cmd.count = 0;
                do {
                    cmd.pages[cmd.count++] = virtual_page(rc, static_cast<uint32_t>(b - rc.slba));
                    ++row;
                } while (cmd.count < kMemberCommandPages && row <= last_row &&
                         place(gs, rc, copy, column, row, b, slot, member_block));
                next_copy = copy;
                next_column = column;
                next_row = row;
                return true;
            }
            ++column;
            row = first_row;
        }
        ++copy;
        column = 0;
        row = first_row;
    }
    return false;
}

// ---- Member submission and completion ------------------------------------------------------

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

// Walks the rcmd's plan from its cursor as far as slots and pages allow.
// Answers true when the walk ended (the walk's hold on `pending` dropped).
ZK_DEVICE inline bool continue_walk(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
    if (rc.parity == kJobParity) return parity_continue(page, warp_id, id);
    if (rc.parity == kJobBackground) return bg_unit_continue(page, warp_id, id);
    const GroupState& gs = io().groups[rc.g];
    if (rc.row_locks == kRowLocksWanted) {
        uint64_t first = 0;
        uint64_t count = 0;
        write_lock_rows(gs, rc, first, count);
        if (!lock_row_range(id, rc.g, first, count)) return false;  // a unit holds some
        rc.row_locks = kRowLocksHeld;
    }
    const uint16_t unreachable = nvme_status(0, kScInternal, true);
    const uint16_t gone = nvme_status(0, kScInternal, false);
    const uint16_t lost = nvme_status(2, kScUnrecoveredRead, true);
    if (rc.opcode == kOpFlush) {
        // One flush per usable member; column is the cursor.
        while (rc.column < gs.n) {
            const uint32_t slot = rc.column;
            if (member_usable(page, gs, slot, false)) {
                MemberCommand cmd;
                cmd.slot = slot;
                cmd.block = 0;
                cmd.count = 0;
                if (submit_member(page, warp_id, id, gs, cmd, kOpFlush, false, 0) == kDeferred) return false;
            }
            ++rc.column;
        }
    } else {
        MemberCommand cmd;
        uint32_t copy = 0;
        uint32_t column = 0;
        uint64_t row = 0;
        while (next_member_command(gs, rc, cmd, copy, column, row)) {
            const bool reading = rc.opcode == kOpRead;
            SubmitResult r = submit_member(page, warp_id, id, gs, cmd, rc.opcode, reading, cmd.slot);
            if (r == kUnusable && reading && gs.mode == zk::kRaid10) {
                // The primary cannot be read: its mirror serves the same run.
                MemberCommand mirror = cmd;
                mirror.slot = gs.n - 1 - cmd.slot;
                mirror.block = cmd.block + gs.mirror_base;
                r = submit_member(page, warp_id, id, gs, mirror, rc.opcode, true, mirror.slot);
            }
            if (r == kDeferred) return false;
            const bool other_copy = !reading && (gs.mode == zk::kRaid1 || gs.mode == zk::kRaid10);
            if (r == kUnusable && !other_copy) {
                // (A copy that cannot be written is carried by the others: a
                // write to a group past its redundancy was refused at intake.)
                const uint32_t inst = gs.instance[cmd.slot];
                const bool engine_marked = inst < kInstances &&
                                           (zk_load(io().missing_mask) >> inst & 1u) != 0;
                merge_status(rc, engine_marked ? gone : reading ? lost : unreachable);
            }
            rc.copy = copy;
            rc.column = column;
            rc.row = row;
        }
    }
    zk_store(rc.state, uint32_t{kRcRunning});
    drop_pending(page, warp_id, id);
    return true;
}

ZK_DEVICE inline void report_wrong_io(IPCPage*) {
    ring_printf(fmt_wrong_pd_io_stat, static_cast<uint32_t>(zk_block()),
                static_cast<uint32_t>(zk_warp()));
}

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

// One member completion of an engine queue.
ZK_DEVICE inline void complete_member(IPCPage* page, uint32_t warp_id, uint32_t inst, uint32_t qi,
                                      uint32_t cid, uint16_t status) {
    EngineIo& s = io();
    MemberQueue& mq = s.member_queues[inst][kFirstEngineQid - 1 + qi];
    MemberSlot& slot = s.slots[inst][qi][cid];
    const uint32_t was = zk_atomic_cas(slot.state, uint32_t{kSlotBusy}, uint32_t{kSlotCompleting});
    if (was == kSlotAbandoned) {
        free_slot(mq, slot);  // a late answer after the drain deadline
        return;
    }
    if (was != kSlotBusy) {
        report_wrong_io(page);
        return;
    }
    const uint32_t id = slot.rcmd;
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
        return;
    }
    if (status != 0) {
        ring_printf(fmt_pd_error, static_cast<uint32_t>(zk_block()), static_cast<uint32_t>(zk_warp()),
                    static_cast<int32_t>(inst), status_name(code), static_cast<int32_t>(status >> 11 & 3),
                    (status & kStatusDnr) != 0 ? nvme_status_dnr : "",
                    (status & (1u << 13)) != 0 ? nvme_status_more : "", id);
        RaidCmd& rc = rcmd_at(id);
        const GroupState& gs = s.groups[rc.g];
        const bool copies = gs.mode == zk::kRaid1 || gs.mode == zk::kRaid10;
        if (rc.parity != 0) {
            // The job decides between a lost column and the command's status.
            job_failed_column(id, slot.tag);
        } else if (copies && rc.opcode == kOpWrite && slot.tag < gs.n &&
                   member_failed_for_good(page, gs, slot.tag)) {
            // The other copy carries the data; the member is marked failed.
        } else if (copies && rc.opcode == kOpRead && slot.tag < gs.n &&
                   member_failed_for_good(page, gs, slot.tag) &&
                   reroute_read(page, warp_id, mq, slot, gs)) {
            return;  // read again from another copy; the slot went with it
        } else {
            merge_status(rc, status);
        }
    }
    free_slot(mq, slot);
    drop_pending(page, warp_id, id);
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

// Serves one member CQ: every new completion, then one head doorbell write.
ZK_DEVICE inline bool poll_member_cq(IPCPage* page, uint32_t warp_id, uint32_t inst, uint32_t q) {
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
        complete_member(page, warp_id, inst, q - (kFirstEngineQid - 1), cid,
                        static_cast<uint16_t>(dw3 >> 17));
    }
    if (any) {
        zk_fence_system();
        zk_store(*host_ptr<uint32_t>(mq.cq_doorbell), head);
    }
    return any;
}

}  // namespace zk_io

#include "zelkoserver/gpu/device/engine_lanes.h"
#include "zelkoserver/gpu/device/engine_io_parity.h"
#include "zelkoserver/gpu/device/engine_background.h"

namespace zk_io {

// ---- Intake -----------------------------------------------------------------------

// Checks a fetched command; answers the status it is refused with, 0 to run it.
ZK_DEVICE inline uint16_t check_command(IPCPage*, const GroupState& gs, RaidCmd& rc, const uint32_t* sqe) {
    if (!gs.served) return nvme_status(0, kScInternal, true);
    if (rc.opcode != kOpFlush && rc.opcode != kOpRead && rc.opcode != kOpWrite) {
        return nvme_status(0, kScInvalidOpcode, true);
    }
    if (rc.opcode == kOpFlush) return 0;
    const uint32_t pages = (sqe[zk_vq::kSqeNlb] & 0xFFFFu) + 1u;
    // The PRP list is one page: more pages than it can name are refused
    // before it is read.
    if (pages > kMaxCommandPages) return nvme_status(0, kScInvalidField, true);
    rc.pages = pages;
    if (rc.slba >= gs.block_num || pages > gs.block_num - rc.slba) {
        return nvme_status(0, kScLbaRange, true);
    }
    if ((rc.prp1 & (kDmaPageSize - 1)) != 0) return nvme_status(0, kScPrpOffset, true);
    if (rc.opcode == kOpWrite && gs.read_only) return nvme_status(1, kScReadOnly, true);
    if (pages == 2 && (rc.prp2 & (kDmaPageSize - 1)) != 0) return nvme_status(0, kScPrpOffset, true);
    if (pages >= 3) {
        // The low bits of PRP2 carry the pool's tag; the list page is the rest.
        uint64_t* list = pool_pointer<uint64_t>(rc.prp2 & ~(kDmaPageSize - 1), kDmaPageSize);
        if (!list) return nvme_status(0, kScDataTransfer, true);
        for (uint32_t i = 0; i + 1 < pages; ++i) {
            if ((zk_load(list[i]) & (kDmaPageSize - 1)) != 0) return nvme_status(0, kScPrpOffset, true);
        }
        rc.list = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(list));
    }
    return 0;
}

ZK_DEVICE inline void start_command(IPCPage* page, uint32_t warp_id, uint32_t id, uint32_t g,
                                    uint32_t q, const uint32_t* sqe) {
    RaidCmd& rc = rcmd_at(id);
    GroupState& gs = io().groups[g];
    rc.opcode = static_cast<uint8_t>(sqe[zk_vq::kSqeOpcodeCid]);
    rc.cid = static_cast<uint16_t>(sqe[zk_vq::kSqeOpcodeCid] >> 16);
    rc.g = static_cast<uint8_t>(g);
    rc.qid = static_cast<uint16_t>(q);
    rc.status = 0;
    rc.pages = 0;
    rc.read_member = 0;
    rc.slba = sqe[zk_vq::kSqeSlba] | uint64_t{sqe[zk_vq::kSqeSlba + 1]} << 32;
    rc.prp1 = sqe[zk_vq::kSqePrp1] | uint64_t{sqe[zk_vq::kSqePrp1 + 1]} << 32;
    rc.prp2 = sqe[zk_vq::kSqePrp2] | uint64_t{sqe[zk_vq::kSqePrp2 + 1]} << 32;
    rc.list = 0;
    rc.copy = 0;
    rc.column = 0;
    rc.row = 0;
    rc.parity = kJobWalk;
    rc.row_locks = kRowLocksNone;
    zk_atomic_add(gs.foreground, 1u);  // given back when the command finishes
    uint16_t refused = check_command(page, gs, rc, sqe);
    if (refused == 0 && rc.opcode == kOpWrite && past_redundancy(page, gs)) {
        // More members gone than the parity covers: nothing is written.
        refused = nvme_status(0, kScInternal, true);
    }
    if (refused != 0) {
        rc.status = refused;
        zk_store(rc.pending, 0u);
        finish(page, warp_id, id);
        return;
    }
    if (rc.opcode == kOpRead && gs.mode == zk::kRaid1) {
        // Reads rotate among the online copies.
        const uint32_t start = zk_atomic_add(gs.read_rotor, 1u);
        for (uint32_t k = 0; k < gs.n; ++k) {
            if (member_usable(page, gs, (start + k) % gs.n, true)) {
                rc.read_member = (start + k) % gs.n;
                break;
            }
        }
    }
    if (wants_parity_job(page, gs, rc)) start_parity_job(id, gs, rc);
    if (rc.opcode == kOpWrite && gs.lock_writes != 0) rc.row_locks = kRowLocksWanted;
    zk_store(rc.pending, 1u);  // the walk's hold
    zk_store(rc.state, uint32_t{kRcSubmitting});
    if (!continue_walk(page, warp_id, id)) {
        defer(warp_id, id);
    }
}

// Takes new commands of one virtual SQ while rcmds are free.
ZK_DEVICE inline bool intake_queue(IPCPage* page, uint32_t warp_id, uint32_t g, uint32_t q) {
    VirtualQueue& vq = io().virtual_queues[g][q - 1];
    NvmeQpRecord& rec = nvme_qps[vq.record];
    const uint32_t& doorbell = *host_ptr<uint32_t>(vq.sq_doorbell);
    zk_watch(doorbell);
    const uint32_t tail = zk_load(doorbell) & 0xFFFFu;
    if (tail >= kVirtualEntries) {
        if (vq.bad_doorbell != tail + 1) {  // one line per bad value
            vq.bad_doorbell = tail + 1;
            report_wrong_io(page);
        }
        return false;
    }
    uint32_t head = zk_load(rec.sq_engine_word0) % kVirtualEntries;
    bool any = false;
    while (head != tail) {
        uint32_t id = 0;
        if (!rcmd_alloc(id)) break;  // the entries wait in the ring
        const uint32_t* e = host_ptr<uint32_t>(vq.sq + uint64_t{zk_vq::kSqEntryBytes} * head);
        uint32_t sqe[zk_vq::kSqeDwords];
        for (uint32_t i = 0; i < zk_vq::kSqeDwords; ++i) sqe[i] = zk_load(e[i]);
        head = (head + 1) % kVirtualEntries;
        zk_store(rec.sq_engine_word0, head);
        start_command(page, warp_id, id, g, q, sqe);
        any = true;
    }
    return any;
}

// Retries what the warp deferred: walks that met a full queue or an empty
// page pool, posts that met a full virtual CQ.
ZK_DEVICE inline bool run_deferred(IPCPage* page, uint32_t warp_id) {
    WarpRing& ring = io().deferred[warp_id];
    const uint32_t count = ring.tail - ring.head;
    bool any = false;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t id = ring.ids[ring.head % kRaidCmds];
        ring.head = ring.head + 1;
        RaidCmd& rc = rcmd_at(id);
        const uint32_t state = zk_load(rc.state);
        if (state == kRcSubmitting) {
            const uint32_t before = rc.copy ^ rc.column ^ static_cast<uint32_t>(rc.row);
            if (continue_walk(page, warp_id, id)) {
                any = true;
            } else {
                any |= before != (rc.copy ^ rc.column ^ static_cast<uint32_t>(rc.row));
                defer(warp_id, id);
            }
        } else if (state == kRcPosting) {
            if (post_virtual(page, rc)) {
                rcmd_free(id);
                any = true;
            } else {
                defer(warp_id, id);
            }
        }
    }
    return any;
}

// ---- Stop --------------------------------------------------------------------------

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
            RaidCmd& rc = rcmd_at(slot.rcmd);
            const GroupState& gs = s.groups[rc.g];
            if (rc.parity == kJobBackground ||
                (rc.parity == kJobParity && zk_load(s.drain_expired) == 0)) {
                job_failed_column(slot.rcmd, slot.tag);
            } else if (!(rc.opcode == kOpWrite && (gs.mode == zk::kRaid1 || gs.mode == zk::kRaid10) &&
                         !past_redundancy(page, gs))) {
                merge_status(rc, nvme_status(0, kScInternal, false));
            }
            drop_pending(page, warp_id, slot.rcmd);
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

// ---- Launch set-up -------------------------------------------------------------------

// A copy of a live group record of the IPC page.
ZK_DEVICE inline DriveGroupRecord read_group_record(const uint8_t* bytes) {
    DriveGroupRecord rec;
    unsigned char* to = reinterpret_cast<unsigned char*>(&rec);
    for (uint32_t i = 0; i < sizeof(DriveGroupRecord); ++i) to[i] = bytes[i];
    return rec;
}

// A member the record says takes commands: online or rebuilding. Any other
// (failed, missing, offline) is never sent a command, and the host may have
// given up its queue-pair instance.
ZK_DEVICE inline bool member_in_service(const DgMemberRecord& m) {
    return m.state == zk_vq::kDriveOnline || m.state == zk_vq::kDriveRebuilding;
}

// Whether a live group record can be served: a known mode, a member count
// the mode allows (at most 32), whole rows, and members in service with an
// instance below 32 and 512- or 4096-byte LBAs.
ZK_DEVICE inline bool group_record_valid(const DriveGroupRecord& r) {
    const uint32_t mode = r.mode;
    const uint32_t n = r.member_count;
    const uint64_t block_num = r.block_num;
    if (!zk::raid_level(mode).members_accepted(n)) return false;
    const uint32_t n_d = zk::data_member_count(mode, n);
    if (n_d == 0 || block_num % n_d != 0) return false;
    for (uint32_t slot = 0; slot < n; ++slot) {
        const DgMemberRecord& m = r.members[slot];
        const uint32_t shift = m.queue >> 4;
        if (member_in_service(m) && (m.instance >= kInstances || (shift != 9 && shift != 12))) {
            return false;
        }
    }
    return true;
}

template <class T>
ZK_DEVICE inline uint64_t host_address(uint64_t device, uint64_t bytes) {
    if (device == 0 || device == ~0ull) return 0;
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(zk_translate<T>(device, bytes)));
}

// Sets up one queue's ring addresses from its record; false when the record
// does not describe queue `qid` with rings of `entries` entries.
template <class Q>
ZK_DEVICE inline bool take_record(Q& queue, uint32_t index, uint16_t qid, uint32_t entries) {
    const NvmeQpRecord& rec = nvme_qps[index];
    if (rec.valid != 1 || rec.qid != qid) return false;
    queue.sq = host_address<uint8_t>(rec.sq_device, 64ull * entries);
    queue.cq = host_address<uint8_t>(rec.cq_device, 16ull * entries);
    queue.sq_doorbell = host_address<uint32_t>(rec.sq_doorbell_device, 4);
    queue.cq_doorbell = host_address<uint32_t>(rec.cq_doorbell_device, 4);
    queue.record = index;
    return queue.sq && queue.cq && queue.sq_doorbell && queue.cq_doorbell;
}

}  // namespace zk_io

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
            any |= poll_member_cq(page, warp_id, inst, q);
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
