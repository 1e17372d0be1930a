#pragma once
// The plain walk (kJobWalk): a virtual command carried out as its member
// commands, one after another from a cursor (copy, column, row), with no
// computing between them: every RAID0/1/10 command, every flush, and RAID5/6
// reads of a group whose members can all be read. Also what every virtual
// command shares at its end: its pages, and its completion posted.
#include "zelkoserver/gpu/device/engine_member_commands.h"
#include "zelkoserver/gpu/device/engine_row_locks.h"

namespace zk_io {

// ---- A virtual command's pages and its end -----------------------------------------------

// Physical address of page i of the virtual command.
ZK_DEVICE inline uint64_t virtual_page(const RaidCmd& rc, uint32_t i) {
    if (i == 0) return rc.prp1;
    if (rc.pages == 2) return rc.prp2;
    return zk_load(host_ptr<uint64_t>(rc.list)[i - 1]);
}

// The virtual command is done with its members: its RAID1/10 write row
// locks go back, then it is posted, or the post deferred.
ZK_DEVICE inline void finish_command(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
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

// ---- The plan: member commands of a virtual command --------------------------------------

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

// ---- The walk ------------------------------------------------------------------------

// Walks the rcmd's plan from its cursor as far as slots and pages allow.
// Answers true when the walk ended (the walk's hold on `pending` dropped).
ZK_DEVICE inline bool walk_continue(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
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
    if (release_hold(rc)) finish_command(page, warp_id, id);
    return true;
}

// ---- A member command that failed or was given up ------------------------------------------

// A member command of the walk failed for good (`status` masked). A RAID1/10
// copy's write is carried by the other copies once its member is marked
// failed; a copy's read goes to another copy. Otherwise the status is the
// command's. Answers true when the command went to another copy, its slot
// with it.
ZK_DEVICE inline bool walk_member_failed(IPCPage* page, uint32_t warp_id, MemberQueue& mq,
                                         MemberSlot& slot, RaidCmd& rc, uint16_t status) {
    const GroupState& gs = io().groups[rc.g];
    const bool copies = gs.mode == zk::kRaid1 || gs.mode == zk::kRaid10;
    if (copies && rc.opcode == kOpWrite && slot.tag < gs.n &&
        member_failed_for_good(page, gs, slot.tag)) {
        return false;  // the other copy carries the data; the member is marked failed
    }
    if (copies && rc.opcode == kOpRead && slot.tag < gs.n &&
        member_failed_for_good(page, gs, slot.tag) && reroute_read(page, warp_id, mq, slot, gs)) {
        return true;  // read again from another copy; the slot went with it
    }
    merge_status(rc, status);
    return false;
}

// A member command of the virtual command was abandoned (its member went
// missing): the command completes with a retryable error, unless it is a
// RAID1/10 write whose other copies still carry the data.
ZK_DEVICE inline void abandoned_command_status(IPCPage* page, RaidCmd& rc) {
    const GroupState& gs = io().groups[rc.g];
    if (!(rc.opcode == kOpWrite && (gs.mode == zk::kRaid1 || gs.mode == zk::kRaid10) &&
          !past_redundancy(page, gs))) {
        merge_status(rc, nvme_status(0, kScInternal, false));
    }
}

}  // namespace zk_io
