#pragma once
// Parity jobs (kJobParity, see ParityJob in engine_io.h): RAID5/6 writes
// with their parity under row locks, and RAID5/6 reads that rebuild the
// blocks of members the engine cannot read. Built on the walk's pages and
// end of a command, the row locks, and the warp's computing sections.
#include "zelkoserver/gpu/device/engine_lanes.h"
#include "zelkoserver/gpu/device/engine_row_locks.h"
#include "zelkoserver/gpu/device/engine_walk.h"
#include "zelkoserver/gpu/device/raid_math.h"

namespace zk_io {

// ---- A chunk's engine pages ------------------------------------------------------------
ZK_DEVICE inline void release_pages(ParityJob& job) {
    for (uint32_t i = 0; i < job.rows; ++i) {
        for (uint32_t c = 0; c < kMaxMembers; ++c) {
            if (job.page[i][c] != 0) page_free(job.page[i][c]);
            job.page[i][c] = 0;
        }
    }
    job.pages = 0;
}

// ---- Columns ----------------------------------------------------------------------

// The column may be written: its member takes writes and has not failed in
// this command.
ZK_DEVICE inline bool column_writable(IPCPage* page, const GroupState& gs, const ParityJob& job,
                                      uint32_t c) {
    return (job.bad_cols >> c & 1u) == 0 && member_usable(page, gs, c, false);
}
// The member may be read at `row`: it takes writes, and it is online, or
// rebuilding and already rebuilt past the row (by the host's position or by
// the running rebuild's low-water mark).
ZK_DEVICE inline bool member_readable(IPCPage* page, const GroupState& gs, uint32_t c, uint64_t row) {
    if (!member_usable(page, gs, c, false)) return false;
    const uint32_t inst = gs.instance[c];
    if (gs.record_state[c] == 1 && zk_load(page->pd_state[inst]) == 1) return true;
    uint64_t rebuilt = zk_load(page->pd_rebuild_pos[inst]);
    const uint64_t live = zk_load(gs.rebuilt);
    if (rebuilt != ~0ull && live > rebuilt) rebuilt = live;
    return rebuilt == ~0ull || (row + 1) * zk::kSectorsPerBlock <= rebuilt;
}
// The column may be read at `row` by the job: readable, and not failed in
// this command.
ZK_DEVICE inline bool column_readable(IPCPage* page, const GroupState& gs, const ParityJob& job,
                                      uint32_t c, uint64_t row) {
    return (job.bad_cols >> c & 1u) == 0 && member_readable(page, gs, c, row);
}

// Data columns of a row in coefficient order (RAID6: Q's order j; RAID5:
// increasing columns, any order serves XOR); the count.
ZK_DEVICE inline uint32_t data_columns(const GroupState& gs, uint64_t row, uint32_t* cols) {
    const zk::Geometry geom = geometry(gs);
    for (uint32_t j = 0; j < gs.n_d; ++j) {
        cols[j] = gs.mode == zk::kRaid6 ? zk::q_column(geom, row, j) : zk::data_column(geom, row, j);
    }
    return gs.n_d;
}

// The group block of data column c in `row`.
ZK_DEVICE inline uint64_t block_of(const GroupState& gs, uint64_t row, uint32_t c) {
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), row);
    const int32_t col = static_cast<int32_t>(c);
    const uint32_t below = (pc.p < col ? 1u : 0u) + (pc.q != zk::kNoColumn && pc.q < col ? 1u : 0u);
    return row * gs.n_d + (c - below);
}
ZK_DEVICE inline bool in_command(const RaidCmd& rc, uint64_t b) {
    return b >= rc.slba && b - rc.slba < rc.pages;
}

// ---- Planning -----------------------------------------------------------------------

ZK_DEVICE inline uint32_t bits(uint32_t mask) {
    uint32_t count = 0;
    for (; mask != 0; mask &= mask - 1) ++count;
    return count;
}

// Plans one row: strategy, the columns to read and to write, the data
// columns to rebuild; answers the engine pages it needs.
ZK_DEVICE inline uint32_t plan_row(IPCPage* page, const GroupState& gs, const RaidCmd& rc,
                                   const ParityJob& job, ParityRow& pr) {
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), pr.row);
    uint32_t parity_mask = 1u << pc.p;
    if (pc.q != zk::kNoColumn) parity_mask |= 1u << pc.q;
    uint32_t data_mask = 0;
    uint32_t touched = 0;  // data columns holding a block of the command
    uint32_t readable = 0;
    uint32_t writable = 0;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if (column_readable(page, gs, job, c, pr.row)) readable |= 1u << c;
        if (column_writable(page, gs, job, c)) writable |= 1u << c;
        if ((parity_mask >> c & 1u) == 0) {
            data_mask |= 1u << c;
            if (in_command(rc, block_of(gs, pr.row, c))) touched |= 1u << c;
        }
    }
    pr.read_mask = pr.direct_mask = pr.write_mask = pr.lost_mask = 0;
    pr.failed = 0;
    if (touched == 0) {
        pr.strategy = kPsNone;
        return 0;
    }
    const uint32_t lost = data_mask & ~readable;
    const uint32_t readable_parity = parity_mask & readable;
    if (rc.opcode == kOpRead) {
        if ((touched & lost) == 0) {
            pr.strategy = kPsDirect;
            pr.direct_mask = touched;
            return 0;
        }
        if (bits(lost) > bits(readable_parity) || (bits(lost) == 2 && readable_parity != parity_mask)) {
            pr.strategy = kPsRefused;
            return 0;
        }
        // Every readable data column and the parity the rebuild needs.
        pr.strategy = kPsRebuild;
        pr.lost_mask = lost;
        uint32_t need_parity = parity_mask;
        if (bits(lost) == 1 && (readable_parity >> pc.p & 1u) != 0) need_parity = 1u << pc.p;
        pr.read_mask = (data_mask & readable) | (need_parity & readable);
        return bits(data_mask | need_parity);
    }
    const uint32_t untouched = data_mask & ~touched;
    const uint32_t parity_writable = parity_mask & writable;
    pr.write_mask = (touched | parity_mask) & writable;
    // Rows at or above the sync position of a group being initialised or
    // resynchronised hold untrusted parity: never updated, only regenerated.
    const bool parity_trusted =
        !((gs.state == 7 || gs.state == 8) && (pr.row + 1) * zk::kSectorsPerBlock > gs.sync_pos);
    if (touched == data_mask) {
        pr.strategy = kPsFullRow;
        return bits(parity_mask);
    }
    const bool rmw_ok = parity_trusted && (touched & ~readable) == 0 &&
                        (parity_writable & ~readable) == 0;
    const bool rcw_ok = (untouched & ~readable) == 0;
    const uint32_t rmw_reads = bits(touched) + bits(parity_writable);
    const uint32_t rcw_reads = bits(untouched);
    if (rcw_ok && (!rmw_ok || rcw_reads <= rmw_reads)) {
        pr.strategy = kPsRcw;
        pr.read_mask = untouched;
        return bits(untouched | parity_mask);
    }
    if (rmw_ok) {
        pr.strategy = kPsRmw;
        pr.read_mask = touched | parity_writable;
        return bits(touched | parity_mask);
    }
    // Untouched data is lost: rebuild it (old data of touched columns that
    // cannot be read counts as lost too) from what can be read.
    if (bits(lost) > bits(readable_parity) || (bits(lost) == 2 && readable_parity != parity_mask)) {
        pr.strategy = kPsRefused;
        pr.write_mask = 0;
        return 0;
    }
    pr.strategy = kPsDegraded;
    pr.lost_mask = lost;
    pr.read_mask = readable & (data_mask | parity_mask);
    return bits(data_mask | parity_mask);
}

// Plans the chunk from job.next_row, takes its row locks (unless held) and
// its pages. False (nothing held but locks kept by `keep_locks`) when either
// is short.
ZK_DEVICE inline bool plan_chunk(IPCPage* page, uint32_t id, RaidCmd& rc, ParityJob& job,
                                 bool keep_locks) {
    const GroupState& gs = io().groups[rc.g];
    if (!keep_locks) {
        uint32_t rows = kChunkPages / gs.n;
        if (rows == 0) rows = 1;
        if (rows > kChunkRows) rows = kChunkRows;
        if (job.last_row - job.next_row + 1 < rows) rows = static_cast<uint32_t>(job.last_row - job.next_row + 1);
        job.rows = rows;
        if (!lock_rows(id, rc.g, job)) return false;
    }
    uint32_t wanted = 0;
    for (uint32_t i = 0; i < job.rows; ++i) {
        job.row[i].row = job.next_row + i;
        wanted += plan_row(page, gs, rc, job, job.row[i]);
    }
    uint64_t taken[kChunkPages + 2 * kMaxMembers];
    if (!take_pages(taken, wanted)) {
        if (!keep_locks) release_rows(job);
        return false;
    }
    // Hand the pages out again in the order plan_row counted them.
    uint32_t next = 0;
    for (uint32_t i = 0; i < job.rows; ++i) {
        ParityRow& pr = job.row[i];
        const zk::ParityColumns pc = zk::parity_cols(geometry(gs), pr.row);
        uint32_t parity_mask = 1u << pc.p;
        if (pc.q != zk::kNoColumn) parity_mask |= 1u << pc.q;
        uint32_t data_mask = 0;
        for (uint32_t c = 0; c < gs.n; ++c) {
            if ((parity_mask >> c & 1u) == 0) data_mask |= 1u << c;
        }
        uint32_t paged = 0;
        switch (pr.strategy) {
            case kPsFullRow: paged = parity_mask; break;
            case kPsRcw: paged = (pr.read_mask & data_mask) | parity_mask; break;
            case kPsRmw: paged = pr.read_mask | parity_mask; break;
            case kPsDegraded: paged = data_mask | parity_mask; break;
            case kPsRebuild: {
                uint32_t need_parity = parity_mask;
                if (bits(pr.lost_mask) == 1 && (pr.read_mask >> pc.p & 1u) != 0) need_parity = 1u << pc.p;
                paged = data_mask | need_parity;
                break;
            }
            default: break;
        }
        for (uint32_t c = 0; c < gs.n; ++c) {
            job.page[i][c] = (paged >> c & 1u) != 0 ? taken[next++] : 0;
        }
    }
    job.pages = wanted;
    return true;
}

// ---- Issuing a phase's member commands ----------------------------------------------------

// Whether the phase moves the block of column c in chunk row i: a read of
// read_mask into its engine page or of direct_mask into the destination, or
// a write of write_mask from the new data or the parity page. `target` is
// the page.
ZK_DEVICE inline bool phase_target(const GroupState& gs, const RaidCmd& rc, const ParityJob& job,
                                   uint32_t i, uint32_t c, bool writing, uint64_t& target) {
    const ParityRow& pr = job.row[i];
    if (writing) {
        if ((pr.write_mask >> c & 1u) == 0) return false;
        const zk::ParityColumns pc = zk::parity_cols(geometry(gs), pr.row);
        const bool parity = static_cast<int32_t>(c) == pc.p || static_cast<int32_t>(c) == pc.q;
        target = parity ? job.page[i][c]
                        : virtual_page(rc, static_cast<uint32_t>(block_of(gs, pr.row, c) - rc.slba));
        return true;
    }
    if ((pr.direct_mask >> c & 1u) != 0) {
        target = virtual_page(rc, static_cast<uint32_t>(block_of(gs, pr.row, c) - rc.slba));
        return true;
    }
    if ((pr.read_mask >> c & 1u) != 0) {
        target = job.page[i][c];
        return true;
    }
    return false;
}

// A run's tag in its member slot: first chunk row, rows, column.
ZK_DEVICE inline uint32_t run_tag(uint32_t first, uint32_t rows, uint32_t c) {
    return first << 8 | rows << 16 | c;
}

// Issues the member commands of the phase from the job's cursor (column by
// column, chunk row within): the consecutive rows a column moves in the
// phase go as one command, since a column's rows are consecutive blocks of
// its member. A run longer than two pages needs a PRP list page; when the
// pool has none to spare it goes two pages at a time rather than wait, as a
// chunk that waits for pages while holding its own could wait for ever.
// False when a member queue is full (the cursor stays).
ZK_DEVICE inline bool issue_phase(IPCPage* page, uint32_t warp_id, uint32_t id, RaidCmd& rc,
                                  ParityJob& job, bool writing) {
    const GroupState& gs = io().groups[rc.g];
    const uint32_t end = gs.n * kChunkRows;
    while (job.cursor < end) {
        const uint32_t c = job.cursor / kChunkRows;
        const uint32_t i = job.cursor % kChunkRows;
        MemberCommand cmd;
        uint64_t target = 0;
        if (i >= job.rows || !phase_target(gs, rc, job, i, c, writing, target)) {
            ++job.cursor;
            continue;
        }
        cmd.slot = c;
        cmd.block = job.row[i].row;
        cmd.count = 0;
        do {
            cmd.pages[cmd.count++] = target;
        } while (cmd.count < kMemberCommandPages && i + cmd.count < job.rows &&
                 phase_target(gs, rc, job, i + cmd.count, c, writing, target));
        uint64_t list = 0;
        if (cmd.count > 2) {
            list = page_alloc();
            if (list == 0) cmd.count = 2;
        }
        const SubmitResult r = submit_member(page, warp_id, id, gs, cmd, writing ? kOpWrite : kOpRead,
                                             false, run_tag(i, cmd.count, c), list);
        if (r != kSubmitted && list != 0) page_free(list);
        if (r == kDeferred) return false;
        if (r == kUnusable) {
            // Went away since the plan: the run fails for the column.
            for (uint32_t k = 0; k < cmd.count; ++k) zk_atomic_or(job.row[i + k].failed, 1u << c);
        }
        job.cursor += cmd.count;
    }
    return true;
}

// ---- Computing -----------------------------------------------------------------------

// Rebuilds the lost data columns of the row in place, from the pages read.
// False when a page does not translate.
ZK_DEVICE inline bool rebuild_lost(uint32_t warp_id, const GroupState& gs, ParityJob& job, uint32_t i,
                                   uint64_t** data, const uint32_t* cols, uint32_t d) {
    const ParityRow& pr = job.row[i];
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), pr.row);
    uint32_t lost[2] = {0, 0};
    uint32_t nlost = 0;
    for (uint32_t j = 0; j < d; ++j) {
        if ((pr.lost_mask >> cols[j] & 1u) != 0 && nlost < 2) lost[nlost++] = j;
    }
    if (nlost == 0) return true;
    const bool p_read = (pr.read_mask >> pc.p & 1u) != 0;
    const uint64_t* p = p_read ? pool_pointer<uint64_t>(job.page[i][pc.p], kDmaPageSize) : nullptr;
    const uint64_t* q = pc.q != zk::kNoColumn && (pr.read_mask >> pc.q & 1u) != 0
                            ? pool_pointer<uint64_t>(job.page[i][pc.q], kDmaPageSize)
                            : nullptr;
    if (nlost == 1 && p) {
        warp_recover_1p(warp_id, d, data, lost[0], p);
    } else if (nlost == 1 && q) {
        warp_recover_1q(warp_id, d, data, lost[0], q);
    } else if (nlost == 2 && p && q) {
        warp_recover_2data(warp_id, d, data, lost[0], lost[1], p, q);
    } else {
        return false;
    }
    return true;
}

// The C phase of one row, its page arithmetic computed by the warp. Answers
// 0 or the status the row fails the command with (nothing of the row is
// written then).
ZK_DEVICE inline uint16_t compute_row(uint32_t warp_id, const GroupState& gs, const RaidCmd& rc,
                                      ParityJob& job, uint32_t i) {
    ParityRow& pr = job.row[i];
    const uint16_t untranslated = nvme_status(0, kScUntranslated, false);
    if (pr.strategy == kPsNone || pr.strategy == kPsDirect) return 0;
    if (pr.strategy == kPsRefused) {
        return rc.opcode == kOpRead ? nvme_status(2, kScUnrecoveredRead, true) : nvme_status(0, kScInternal, true);
    }
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), pr.row);
    uint32_t cols[kMaxMembers];
    const uint32_t d = data_columns(gs, pr.row, cols);
    uint64_t* old_data[kMaxMembers];
    uint64_t* new_data[kMaxMembers];
    for (uint32_t j = 0; j < d; ++j) {
        const uint32_t c = cols[j];
        old_data[j] = job.page[i][c] != 0 ? pool_pointer<uint64_t>(job.page[i][c], kDmaPageSize) : nullptr;
        const uint64_t b = block_of(gs, pr.row, c);
        new_data[j] = old_data[j];
        if (in_command(rc, b)) {
            const uint64_t phys = virtual_page(rc, static_cast<uint32_t>(b - rc.slba));
            uint64_t* dest = pool_pointer<uint64_t>(phys, kDmaPageSize);
            // A read rebuilds into the destination; a write needs its new
            // data readable. A caller's own page the engine cannot reach is
            // sent back for bounce pages.
            if (rc.opcode == kOpRead) {
                if (!dest) return untranslated;
                new_data[j] = dest;
            } else {
                if (!dest) return untranslated;
                new_data[j] = dest;
            }
        }
    }
    uint64_t* p = job.page[i][pc.p] != 0 ? pool_pointer<uint64_t>(job.page[i][pc.p], kDmaPageSize) : nullptr;
    uint64_t* q = pc.q != zk::kNoColumn && job.page[i][pc.q] != 0
                      ? pool_pointer<uint64_t>(job.page[i][pc.q], kDmaPageSize)
                      : nullptr;
    if (rc.opcode == kOpRead) {
        if (!rebuild_lost(warp_id, gs, job, i, old_data, cols, d)) return nvme_status(2, kScUnrecoveredRead, true);
        for (uint32_t j = 0; j < d; ++j) {
            if (new_data[j] != old_data[j]) warp_copy_page(warp_id, new_data[j], old_data[j]);
        }
        return 0;
    }
    switch (pr.strategy) {
        case kPsRmw:
            for (uint32_t j = 0; j < d; ++j) {
                if (new_data[j] != old_data[j]) warp_pq_update(warp_id, j, old_data[j], new_data[j], p, q);
            }
            return 0;
        case kPsDegraded:
            if (!rebuild_lost(warp_id, gs, job, i, old_data, cols, d)) return nvme_status(0, kScInternal, true);
            break;
        default:
            break;
    }
    if (q) {
        warp_pq_gen(warp_id, d, new_data, p, q);
    } else {
        warp_xor_gen(warp_id, d, new_data, p);
    }
    return 0;
}

// After the reads: columns that failed are handed to the failure rules; a
// failure sends the chunk back to planning with that column lost. False
// when the chunk must be planned again.
ZK_DEVICE inline bool reads_settled(IPCPage* page, RaidCmd& rc, ParityJob& job) {
    uint32_t failed = 0;
    for (uint32_t i = 0; i < job.rows; ++i) failed |= zk_load(job.row[i].failed);
    if (failed == 0) return true;
    const GroupState& gs = io().groups[rc.g];
    for (uint32_t c = 0; c < gs.n; ++c) {
        if ((failed >> c & 1u) != 0) member_failed_for_good(page, gs, c);
    }
    job.bad_cols |= failed;
    return false;
}

// A member's write of a row failed for good: its block of the row is unknown
// from now on, so the member is marked failed even when that takes the group
// past its redundancy. Left in service, it would feed its stale block into
// the rebuild of a lost column, and a read would answer data that was never
// written. Answers whether the redundancy still carries the row (else the
// command must fail).
ZK_DEVICE inline bool member_write_failed(IPCPage* page, const GroupState& gs, uint32_t slot) {
    EngineIo& s = io();
    const uint32_t inst = gs.instance[slot];
    if (inst >= kInstances) return false;
    lock(s.verdict_lock);
    if (((zk_load(s.missing_mask) | zk_load(s.failed_mask)) >> inst & 1u) == 0) {
        zk_atomic_or(s.failed_mask, 1u << inst);
        zk_store(page->pd_state[inst], 3u);
    }
    const bool carried = !past_redundancy(page, gs);
    unlock(s.verdict_lock);
    return carried;
}

// After the writes: a column that failed is carried by the parity while the
// group stays within its redundancy, else the command fails.
ZK_DEVICE inline void writes_settled(IPCPage* page, RaidCmd& rc, ParityJob& job) {
    const GroupState& gs = io().groups[rc.g];
    for (uint32_t i = 0; i < job.rows; ++i) {
        const uint32_t failed = zk_load(job.row[i].failed);
        for (uint32_t c = 0; c < gs.n; ++c) {
            if ((failed >> c & 1u) == 0) continue;
            if (!member_write_failed(page, gs, c)) merge_status(rc, nvme_status(0, kScInternal, true));
            job.bad_cols |= 1u << c;
        }
    }
}

// ---- The job's state machine -------------------------------------------------------------

// Runs the rcmd's parity job as far as it can. The caller holds `pending`
// (1 + member commands in flight). Answers true when the hold was given up
// (member commands are out, or the command finished), false when the job
// must be retried from the warp's deferred ring.
ZK_DEVICE inline bool parity_continue(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
    ParityJob& job = job_at(id);
    const GroupState& gs = io().groups[rc.g];
    for (;;) {
        switch (job.phase) {
            case kPjPlan:
                if (job.next_row > job.last_row) {
                    job.phase = kPjDone;
                    zk_store(rc.state, uint32_t{kRcRunning});
                    zk_fence_system();
                    // The walk's hold: the last member command already ended.
                    if (release_hold(rc)) finish_command(page, warp_id, id);
                    return true;
                }
                if (!plan_chunk(page, id, rc, job, job.locks != 0)) return false;
                job.phase = kPjRead;
                job.cursor = 0;
                break;
            case kPjRead:
            case kPjWrite: {
                const bool writing = job.phase == kPjWrite;
                if (!issue_phase(page, warp_id, id, rc, job, writing)) return false;
                job.phase = writing ? kPjAfterWrite : kPjAfterRead;
                if (hand_over_phase(rc)) return true;
                break;  // nothing in flight: go on here
            }
            case kPjAfterRead: {
                if (!reads_settled(page, rc, job)) {
                    release_pages(job);
                    job.phase = kPjPlan;  // the row locks stay
                    break;
                }
                bool write = rc.opcode == kOpWrite;
                for (uint32_t i = 0; i < job.rows; ++i) {
                    const uint16_t status = compute_row(warp_id, gs, rc, job, i);
                    if (status != 0) {
                        merge_status(rc, status);
                        job.row[i].write_mask = 0;
                    }
                }
                job.phase = write ? kPjWrite : kPjAfterWrite;
                job.cursor = 0;
                break;
            }
            case kPjAfterWrite:
                if (rc.opcode == kOpWrite) writes_settled(page, rc, job);
                release_pages(job);
                release_rows(job);
                job.next_row += job.rows;
                job.phase = kPjPlan;
                break;
            default:
                return true;
        }
    }
}

ZK_DEVICE inline bool parity_job_done(uint32_t id) {
    return zk_load(job_at(id).phase) == kPjDone;
}

// A member command of the job failed for good: its column is lost for the
// rows of its run.
ZK_DEVICE inline void parity_failed_column(uint32_t id, uint32_t tag) {
    const uint32_t first = tag >> 8 & 0xFFu;
    const uint32_t rows = tag >> 16 & 0xFFu;
    for (uint32_t i = first; i < first + rows && i < kChunkRows; ++i) {
        zk_atomic_or(job_at(id).row[i].failed, 1u << (tag & 31u));
    }
}

// Prepares the parity job of a command that needs one: a RAID5/6 write, or
// a RAID5/6 read while one of the members cannot be read.
ZK_DEVICE inline bool wants_parity_job(IPCPage* page, const GroupState& gs, const RaidCmd& rc) {
    if (gs.mode != zk::kRaid5 && gs.mode != zk::kRaid6) return false;
    if (rc.opcode == kOpWrite) return true;
    if (rc.opcode != kOpRead) return false;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if (!member_usable(page, gs, c, true)) return true;
    }
    return false;
}
ZK_DEVICE inline void start_parity_job(uint32_t id, const GroupState& gs, RaidCmd& rc) {
    ParityJob& job = job_at(id);
    rc.kind = kJobParity;
    job.phase = kPjPlan;
    job.rows = 0;
    job.cursor = 0;
    job.bad_cols = 0;
    job.locks = 0;
    job.pages = 0;
    job.next_row = rc.slba / gs.n_d;
    job.last_row = (rc.slba + rc.pages - 1) / gs.n_d;
    for (uint32_t i = 0; i < kChunkRows; ++i) {
        for (uint32_t c = 0; c < kMaxMembers; ++c) job.page[i][c] = 0;
    }
}

}  // namespace zk_io

