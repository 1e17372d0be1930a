#pragma once
// The background task (kJobBackground units, see BgTask and BgUnit in
// engine_io.h): rebuild of members, initialisation by zero-filling or by
// parity, resynchronisation and consistency checks. The control warp chooses
// the task, starts its units and retires them; a unit's member commands and
// phases run on whichever warp completes them, as the parity jobs' do. Built
// on the parity jobs, whose row locks, columns and recovery it shares.
#include "zelkoserver/gpu/device/engine_io_parity.h"
#include "zelkoserver/gpu/device/raid_math.h"

namespace zk_io {

// ---- Unit helpers -------------------------------------------------------------------------

ZK_DEVICE inline void add_run(BgUnit& u, uint32_t column, uint32_t set, uint32_t page_column,
                              uint32_t first, uint32_t rows, uint64_t block) {
    if (u.runs >= kBgMaxRuns || rows == 0) return;
    BgRun& run = u.run[u.runs++];
    run.column = static_cast<uint8_t>(column);
    run.set = static_cast<uint8_t>(set);
    run.page_column = static_cast<uint8_t>(page_column);
    run.first = static_cast<uint8_t>(first);
    run.rows = static_cast<uint8_t>(rows);
    run.block = block;
}
// Write runs of `column` over the unit rows whose write mask has `bit` set,
// consecutive rows merged; pages of (set, page_column), member block block0 + row.
ZK_DEVICE inline void add_masked_runs(BgUnit& u, uint32_t bit, uint32_t column, uint32_t set,
                                      uint32_t page_column, uint64_t block0) {
    uint32_t i = 0;
    while (i < u.rows) {
        if ((u.write_mask[i] >> bit & 1u) == 0) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j < u.rows && (u.write_mask[j] >> bit & 1u) != 0) ++j;
        add_run(u, column, set, page_column, i, j - i, block0 + i);
        i = j;
    }
}
ZK_DEVICE inline void add_event(BgUnit& u, uint64_t kind, uint64_t position) {
    if (u.events < kBgUnitEvents) u.event[u.events++] = kind << 56 | (position & ((1ull << 56) - 1));
}
ZK_DEVICE inline uint64_t* unit_ptr(const BgUnit& u, uint32_t set, uint32_t i, uint32_t c) {
    return u.page[set][i][c] != 0 ? pool_pointer<uint64_t>(u.page[set][i][c], kDmaPageSize) : nullptr;
}
ZK_DEVICE inline bool same_page(const uint64_t* a, const uint64_t* b) {
    for (uint32_t w = 0; w < zk::kRaidPageWords; ++w) {
        if (a[w] != b[w]) return false;
    }
    return true;
}
ZK_DEVICE inline uint32_t parity_mask_of(const GroupState& gs, uint64_t row) {
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), row);
    uint32_t mask = 1u << pc.p;
    if (pc.q != zk::kNoColumn) mask |= 1u << pc.q;
    return mask;
}

// Rebuilds the lost columns of a RAID5/6 row (data through P, Q or both,
// then lost parity regenerated) in the pages `by_column` points at, computed
// by the warp. False when more is lost than the parity covers.
ZK_DEVICE inline bool recover_row(uint32_t warp_id, const GroupState& gs, uint64_t row, uint32_t lost,
                                  uint64_t* const* by_column) {
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), row);
    uint32_t cols[kMaxMembers];
    const uint32_t d = data_columns(gs, row, cols);
    uint64_t* data[kMaxMembers];
    uint32_t x[2] = {0, 0};
    uint32_t nlost = 0;
    for (uint32_t j = 0; j < d; ++j) {
        data[j] = by_column[cols[j]];
        if ((lost >> cols[j] & 1u) != 0) {
            if (nlost == 2) return false;
            x[nlost++] = j;
        }
    }
    uint64_t* p = by_column[pc.p];
    uint64_t* q = pc.q != zk::kNoColumn ? by_column[pc.q] : nullptr;
    const bool p_lost = (lost >> pc.p & 1u) != 0;
    const bool q_lost = q == nullptr || (lost >> pc.q & 1u) != 0;
    if (nlost == 1 && !p_lost) {
        warp_recover_1p(warp_id, d, data, x[0], p);
    } else if (nlost == 1 && !q_lost) {
        warp_recover_1q(warp_id, d, data, x[0], q);
    } else if (nlost == 2 && !p_lost && !q_lost) {
        warp_recover_2data(warp_id, d, data, x[0], x[1], p, q);
    } else if (nlost != 0) {
        return false;
    }
    if (q != nullptr && (p_lost || (lost >> pc.q & 1u) != 0)) {
        warp_pq_gen(warp_id, d, data, p, q);
    } else if (p_lost) {
        warp_xor_gen(warp_id, d, data, p);
    }
    return true;
}

// ---- Planning a unit -------------------------------------------------------------------------

// The RAID10 member block that mirrors member block `block`.
ZK_DEVICE inline uint64_t mirror_block_of(const GroupState& gs, uint64_t block) {
    return block < gs.mirror_base ? block + gs.mirror_base : block - gs.mirror_base;
}

// The first online column readable at the row and not being rebuilt; n when none.
ZK_DEVICE inline uint32_t copy_source(IPCPage* page, const GroupState& gs, const BgTask& t, uint64_t row) {
    for (uint32_t c = 0; c < gs.n; ++c) {
        if ((t.rebuild_mask >> c & 1u) == 0 && member_readable(page, gs, c, row)) return c;
    }
    return gs.n;
}

enum PlanResult { kPlanned, kPlanImpossible };

// Plans the unit's read runs (zero-filling: its writes) and which pages it
// holds; `pages` answers the engine pages to take (lists and scratch included).
ZK_DEVICE inline PlanResult bg_plan(IPCPage* page, const BgTask& t, const GroupState& gs, BgUnit& u,
                                    uint32_t& page_cols0, uint32_t& page_cols1, uint32_t& scratch) {
    const uint64_t last = u.first_row + u.rows - 1;
    const uint32_t all = gs.n >= 32 ? ~0u : (1u << gs.n) - 1u;
    const bool parity = gs.mode == zk::kRaid5 || gs.mode == zk::kRaid6;
    page_cols0 = page_cols1 = scratch = 0;
    u.lost = 0;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if (!member_readable(page, gs, c, last)) u.lost |= 1u << c;
    }
    if (t.kind == kBgZero) {
        for (uint32_t c = 0; c < gs.n; ++c) {
            if (member_usable(page, gs, c, false)) add_run(u, c, 0, c, 0, u.rows, u.first_row);
        }
        u.phase = kBpWrite;
        return kPlanned;
    }
    if (parity) {
        if (t.kind == kBgRebuild) u.lost |= t.rebuild_mask;
        if (t.kind != kBgSync && bits(u.lost) > zk::parity_count(gs.mode)) return kPlanImpossible;
        page_cols0 = all;
        scratch = t.kind == kBgCheck ? 2 : 0;
        for (uint32_t c = 0; c < gs.n; ++c) {
            if ((u.lost >> c & 1u) == 0) add_run(u, c, 0, c, 0, u.rows, u.first_row);
        }
        return kPlanned;
    }
    if (gs.mode == zk::kRaid1) {
        u.source = copy_source(page, gs, t, last);
        if (u.source == gs.n) return kPlanImpossible;
        if (t.kind == kBgCheck) {
            page_cols0 = all & ~u.lost;
            for (uint32_t c = 0; c < gs.n; ++c) {
                if ((page_cols0 >> c & 1u) != 0) add_run(u, c, 0, c, 0, u.rows, u.first_row);
            }
        } else {
            page_cols0 = 1u << u.source;
            add_run(u, u.source, 0, u.source, 0, u.rows, u.first_row);
        }
        return kPlanned;
    }
    if (gs.mode == zk::kRaid10) {
        // Set 0 column c: the copy read for primary column c (rebuild: for
        // member c); set 1 column c: a check's mirror of primary c.
        u.source = 0;  // the pairs (by primary column) the unit serves
        for (uint32_t c = 0; c < gs.n; ++c) {
            const uint32_t m = gs.n - 1 - c;
            if (t.kind == kBgRebuild) {
                if ((t.rebuild_mask >> c & 1u) == 0) continue;
                if (!member_readable(page, gs, m, mirror_block_of(gs, last)) || (t.rebuild_mask >> m & 1u) != 0) {
                    return kPlanImpossible;
                }
                add_run(u, m, 0, c, 0, u.rows, mirror_block_of(gs, u.first_row));
                page_cols0 |= 1u << c;
                u.source |= 1u << c;
                continue;
            }
            const bool primary_ok = member_readable(page, gs, c, last);
            const bool mirror_ok = member_readable(page, gs, m, gs.mirror_base + last);
            if (t.kind == kBgCheck) {
                if (!primary_ok || !mirror_ok) continue;  // a broken pair has nothing to compare
                add_run(u, c, 0, c, 0, u.rows, u.first_row);
                add_run(u, m, 1, c, 0, u.rows, gs.mirror_base + u.first_row);
                page_cols0 |= 1u << c;
                page_cols1 |= 1u << c;
                u.source |= 1u << c;
            } else if (primary_ok) {
                add_run(u, c, 0, c, 0, u.rows, u.first_row);
                page_cols0 |= 1u << c;
                u.source |= 1u << c;
            } else if (mirror_ok) {
                add_run(u, m, 0, c, 0, u.rows, gs.mirror_base + u.first_row);
                page_cols0 |= 1u << c;
                u.source |= 1u << c;
                u.from_mirror |= 1u << c;
            }
        }
        return kPlanned;
    }
    return kPlanned;  // RAID0: nothing to synchronise or check
}

// ---- Computing a unit ---------------------------------------------------------------------

// Checks one RAID5/6 row whose blocks are in the unit's pages; repairs in the
// pages and marks the columns to write under policy 2. False when a stopping
// check found a difference (the unit ends there).
ZK_DEVICE inline bool check_parity_row(uint32_t warp_id, const BgTask& t, const GroupState& gs, BgUnit& u,
                                       uint32_t i, uint32_t lost) {
    const uint64_t row = u.first_row + i;
    const zk::ParityColumns pc = zk::parity_cols(geometry(gs), row);
    uint64_t* by_column[kMaxMembers];
    for (uint32_t c = 0; c < gs.n; ++c) by_column[c] = unit_ptr(u, 0, i, c);
    uint32_t cols[kMaxMembers];
    const uint32_t d = data_columns(gs, row, cols);
    const uint64_t* data[kMaxMembers];
    for (uint32_t j = 0; j < d; ++j) data[j] = by_column[cols[j]];
    uint64_t* p = by_column[pc.p];
    uint64_t* q = pc.q != zk::kNoColumn ? by_column[pc.q] : nullptr;
    uint64_t* p2 = pool_pointer<uint64_t>(u.scratch[0], kDmaPageSize);
    uint64_t* q2 = pool_pointer<uint64_t>(u.scratch[1], kDmaPageSize);
    if (!p2 || !q2) return true;
    uint32_t lost_data = lost & ~parity_mask_of(gs, row);
    const bool p_lost = (lost >> pc.p & 1u) != 0;
    const bool q_lost = q != nullptr && (lost >> pc.q & 1u) != 0;
    if (bits(lost) > (q != nullptr ? 1u : 0u)) return true;  // nothing left to compare against
    if (lost_data != 0) {
        // One data block lost: rebuilt through P, then Q is what can be checked.
        if (!recover_row(warp_id, gs, row, lost_data, by_column)) return true;
    }
    const bool check_p = !p_lost && lost_data == 0;
    const bool check_q = q != nullptr && !q_lost;
    if (q != nullptr) {
        warp_pq_gen(warp_id, d, data, p2, q2);
    } else {
        warp_xor_gen(warp_id, d, data, p2);
    }
    const bool p_bad = check_p && !same_page(p, p2);
    const bool q_bad = check_q && !same_page(q, q2);
    if (!p_bad && !q_bad) return true;
    const uint64_t position = zk::cc_position(geometry(gs), row, 0);
    if (t.policy != 2) {
        u.found = 1;
        u.found_row = row;
        u.found_position = position;
        return false;
    }
    if (q != nullptr && p_bad && q_bad) {
        // A single bad data block z shows as dQ = g^z dP in every byte.
        uint32_t w0 = 0;
        while (w0 < zk::kRaidPageWords && (p[w0] ^ p2[w0]) == 0) ++w0;
        for (uint32_t z = 0; z < d && w0 < zk::kRaidPageWords; ++z) {
            const uint8_t coefficient = zk::gf_exp(static_cast<int32_t>(z));
            bool match = true;
            for (uint32_t w = w0; w < zk::kRaidPageWords && match; ++w) {
                match = zk::gf_mul_u64(coefficient, p[w] ^ p2[w]) == (q[w] ^ q2[w]);
            }
            if (!match) continue;
            uint64_t* bad = by_column[cols[z]];
            for (uint32_t w = 0; w < zk::kRaidPageWords; ++w) bad[w] ^= p[w] ^ p2[w];
            u.write_mask[i] |= 1u << cols[z];
            add_event(u, kCcRepaired, position);
            return true;
        }
    }
    if (p_bad) {
        warp_copy_page(warp_id, p, p2);
        u.write_mask[i] |= 1u << pc.p;
    }
    if (q_bad) {
        warp_copy_page(warp_id, q, q2);
        u.write_mask[i] |= 1u << pc.q;
    }
    // RAID6 with only one parity wrong (and nothing lost) knows which block
    // it was; otherwise the row's parity was made to agree with its data.
    const bool one_of_two = q != nullptr && lost == 0 && (p_bad != q_bad);
    add_event(u, one_of_two ? kCcRepaired : kCcForceResynced, position);
    return true;
}

// The unit's reads are in: computes what the task writes (the page
// arithmetic by the warp) and sets up the write runs (none when the unit
// gave up).
ZK_DEVICE inline void bg_compute(IPCPage* page, uint32_t warp_id, const BgTask& t, const GroupState& gs,
                                 BgUnit& u) {
    const uint32_t failed = zk_load(u.failed);
    for (uint32_t c = 0; c < gs.n; ++c) {
        if ((failed >> c & 1u) != 0) member_failed_for_good(page, gs, c);
    }
    u.lost |= failed;
    // Writes go only to members that take them now.
    uint32_t writable = 0;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if (member_usable(page, gs, c, false)) writable |= 1u << c;
    }
    u.runs = 0;
    u.cursor = 0;
    u.sub = 0;
    for (uint32_t i = 0; i < u.rows; ++i) u.write_mask[i] = 0;
    const bool parity = gs.mode == zk::kRaid5 || gs.mode == zk::kRaid6;
    if (parity) {
        if (t.kind == kBgRebuild) {
            for (uint32_t i = 0; i < u.rows; ++i) {
                uint64_t* by_column[kMaxMembers];
                for (uint32_t c = 0; c < gs.n; ++c) by_column[c] = unit_ptr(u, 0, i, c);
                if (!recover_row(warp_id, gs, u.first_row + i, u.lost, by_column)) {
                    u.aborted = 1;
                    return;
                }
            }
            for (uint32_t c = 0; c < gs.n; ++c) {
                if (((t.rebuild_mask & writable) >> c & 1u) != 0) add_run(u, c, 0, c, 0, u.rows, u.first_row);
            }
        } else if (t.kind == kBgSync) {
            for (uint32_t i = 0; i < u.rows; ++i) {
                const uint64_t row = u.first_row + i;
                const uint32_t parity_cols = parity_mask_of(gs, row);
                // Data that cannot be read leaves the row as it is: its parity
                // cannot be trusted to rebuild it.
                if ((u.lost & ~parity_cols) != 0) continue;
                uint64_t* by_column[kMaxMembers];
                for (uint32_t c = 0; c < gs.n; ++c) by_column[c] = unit_ptr(u, 0, i, c);
                recover_row(warp_id, gs, row, parity_cols, by_column);
                u.write_mask[i] = parity_cols & writable;
            }
            for (uint32_t c = 0; c < gs.n; ++c) add_masked_runs(u, c, c, 0, c, u.first_row);
        } else {
            for (uint32_t i = 0; i < u.rows; ++i) {
                if (!check_parity_row(warp_id, t, gs, u, i, u.lost)) break;
                u.write_mask[i] &= writable;
            }
            for (uint32_t c = 0; c < gs.n; ++c) add_masked_runs(u, c, c, 0, c, u.first_row);
        }
        return;
    }
    if (gs.mode == zk::kRaid1) {
        const uint32_t s = u.source;
        if ((failed >> s & 1u) != 0) {
            u.aborted = 1;
            return;
        }
        if (t.kind == kBgCheck) {
            for (uint32_t i = 0; i < u.rows && !u.found; ++i) {
                const uint64_t* from = unit_ptr(u, 0, i, s);
                for (uint32_t c = 0; c < gs.n; ++c) {
                    if (c == s || u.page[0][i][c] == 0 || (u.lost >> c & 1u) != 0) continue;
                    if (same_page(unit_ptr(u, 0, i, c), from)) continue;
                    u.write_mask[i] |= 1u << c;
                }
                if (u.write_mask[i] == 0) continue;
                const uint64_t row = u.first_row + i;
                if (t.policy != 2) {
                    u.found = 1;
                    u.found_row = row;
                    u.found_position = row;
                    u.write_mask[i] = 0;
                    break;
                }
                add_event(u, kCcForceResynced, row);
            }
        } else {
            // Rebuild: the members being rebuilt; sync: every other member.
            const uint32_t targets = (t.kind == kBgRebuild ? t.rebuild_mask : ~(1u << s)) & writable;
            for (uint32_t i = 0; i < u.rows; ++i) u.write_mask[i] = targets;
        }
        for (uint32_t c = 0; c < gs.n; ++c) {
            if (c != s) add_masked_runs(u, c, c, 0, s, u.first_row);
        }
        return;
    }
    if (gs.mode == zk::kRaid10) {
        for (uint32_t c = 0; c < gs.n; ++c) {
            if ((u.source >> c & 1u) == 0) continue;
            const uint32_t m = gs.n - 1 - c;
            if (t.kind == kBgRebuild) {
                if ((failed >> m & 1u) != 0) {
                    u.aborted = 1;
                    return;
                }
                if ((writable >> c & 1u) != 0) add_run(u, c, 0, c, 0, u.rows, u.first_row);
                continue;
            }
            if (t.kind == kBgSync) {
                // The copy read (the primary when it could be) goes to the other.
                const bool from_mirror = (u.from_mirror >> c & 1u) != 0;
                if ((failed >> (from_mirror ? m : c) & 1u) != 0) {
                    u.aborted = 1;
                    return;
                }
                if (from_mirror && (writable >> c & 1u) != 0) {
                    add_run(u, c, 0, c, 0, u.rows, u.first_row);
                } else if (!from_mirror && (writable >> m & 1u) != 0) {
                    add_run(u, m, 0, c, 0, u.rows, gs.mirror_base + u.first_row);
                }
                continue;
            }
            // Check: primary c against its mirror on m.
            if ((failed & (1u << c | 1u << m)) != 0) {
                u.aborted = 1;
                return;
            }
        }
        if (t.kind == kBgCheck) {
            for (uint32_t i = 0; i < u.rows && !u.found; ++i) {
                const uint64_t row = u.first_row + i;
                for (uint32_t c = 0; c < gs.n; ++c) {
                    if ((u.source >> c & 1u) == 0) continue;
                    if (same_page(unit_ptr(u, 0, i, c), unit_ptr(u, 1, i, c))) continue;
                    const uint64_t position = zk::cc_position(geometry(gs), row, c);
                    if (t.policy != 2) {
                        u.found = 1;
                        u.found_row = row;
                        u.found_position = position;
                        break;
                    }
                    u.write_mask[i] |= 1u << c;
                    add_event(u, kCcForceResynced, position);
                }
            }
            if (u.found) {
                for (uint32_t i = 0; i < u.rows; ++i) u.write_mask[i] = 0;
            }
            for (uint32_t c = 0; c < gs.n; ++c) {
                add_masked_runs(u, c, gs.n - 1 - c, 0, c, gs.mirror_base + u.first_row);
            }
        }
    }
}

// ---- Issuing a unit's member commands ---------------------------------------------------------

// Issues the phase's runs from the cursor, each as commands of up to a
// reserved list page's worth (two pages when none is left). False when a
// member queue is full (the cursor stays).
ZK_DEVICE inline bool bg_issue(IPCPage* page, uint32_t id, const GroupState& gs, BgUnit& u,
                               uint8_t opcode) {
    while (u.cursor < u.runs) {
        const BgRun& run = u.run[u.cursor];
        const uint32_t left = run.rows - u.sub;
        uint32_t count = left;
        uint64_t list = 0;
        if (count > 2) {
            if (u.lists > 0) {
                list = u.list_page[u.lists - 1];
            } else {
                count = 2;
            }
        }
        MemberCommand cmd;
        cmd.slot = run.column;
        cmd.block = run.block + u.sub;
        cmd.count = count;
        for (uint32_t k = 0; k < count; ++k) cmd.pages[k] = u.page[run.set][run.first + u.sub + k][run.page_column];
        // The unit's index picks the queue: units complete on different
        // warps, which share their computing and writing.
        const SubmitResult r =
            submit_member(page, rcmd_at(id).unit, id, gs, cmd, opcode, false, run.column, list);
        if (r == kDeferred) return false;
        if (r == kUnusable) {
            zk_atomic_or(u.failed, 1u << run.column);
            count = left;  // nothing of the run goes out
        } else if (list != 0) {
            --u.lists;  // it went with the command and is freed with its slot
        }
        u.sub += count;
        if (u.sub >= run.rows) {
            ++u.cursor;
            u.sub = 0;
        }
    }
    return true;
}

// Gives back the unit's row locks and every page it still holds.
ZK_DEVICE inline void bg_release(uint32_t id, uint32_t g, BgUnit& u) {
    const uint64_t zero = io().bg.zero_page;
    for (uint32_t set = 0; set < 2; ++set) {
        for (uint32_t i = 0; i < u.rows; ++i) {
            for (uint32_t c = 0; c < kMaxMembers; ++c) {
                const uint64_t p = u.page[set][i][c];
                if (p != 0 && p != zero) page_free(p);
                u.page[set][i][c] = 0;
            }
        }
    }
    for (uint32_t k = 0; k < 2; ++k) {
        if (u.scratch[k] != 0) page_free(u.scratch[k]);
        u.scratch[k] = 0;
    }
    while (u.lists > 0) page_free(u.list_page[--u.lists]);
    release_row_range(id, g, u.lock_row, u.rows);
}

// ---- The unit's state machine --------------------------------------------------------------

ZK_DEVICE inline bool bg_unit_done(uint32_t id) {
    return zk_load(unit_at(rcmd_at(id).unit).phase) == kBpDone;
}
// The unit is done with its members: it goes back to the control warp.
ZK_DEVICE inline void bg_unit_finished(uint32_t id) {
    zk_fence_system();
    zk_store(io().bg.unit_state[rcmd_at(id).unit], uint32_t{kBuDone});
}
// A member command of the unit failed for good: its column is lost for the unit.
ZK_DEVICE inline void bg_failed_column(uint32_t id, uint32_t column) {
    zk_atomic_or(unit_at(rcmd_at(id).unit).failed, 1u << (column & 31u));
}

// Runs the unit as far as it can; the caller holds `pending`. Answers as
// parity_continue does.
ZK_DEVICE inline bool bg_unit_continue(IPCPage* page, uint32_t warp_id, uint32_t id) {
    RaidCmd& rc = rcmd_at(id);
    BgUnit& u = unit_at(rc.unit);
    const BgTask& t = io().bg;
    const GroupState& gs = io().groups[rc.g];
    for (;;) {
        switch (u.phase) {
            case kBpRead:
            case kBpWrite: {
                const bool writing = u.phase == kBpWrite;
                if (zk_load(io().drain_expired) != 0) {
                    u.aborted = 1;  // the stop gave up on the members: nothing more goes out
                    u.cursor = u.runs;
                }
                if (!bg_issue(page, id, gs, u, writing ? kOpWrite : kOpRead))
                    return false;
                u.phase = writing ? kBpAfterWrite : kBpAfterRead;
                if (hand_over_phase(rc)) return true;
                break;
            }
            case kBpAfterRead:
                if (!u.aborted) bg_compute(page, warp_id, t, gs, u);
                if (u.aborted) u.runs = 0;
                // The reads' failures are among the unit's lost columns now;
                // from here on the unit counts its writes' failures.
                zk_store(u.failed, 0u);
                u.cursor = 0;
                u.sub = 0;
                u.phase = kBpWrite;
                break;
            case kBpAfterWrite: {
                // A write that failed leaves the unit's rows undone, also
                // one to a member being rebuilt (lost to the unit's reads,
                // not to its writes); the member is marked failed when the
                // redundancy covers it.
                const uint32_t failed = zk_load(u.failed);
                for (uint32_t c = 0; c < gs.n; ++c) {
                    if ((failed >> c & 1u) != 0) member_failed_for_good(page, gs, c);
                }
                if (failed != 0) u.aborted = 1;
                bg_release(id, rc.g, u);
                zk_store(u.phase, uint32_t{kBpDone});
                zk_store(rc.state, uint32_t{kRcRunning});
                zk_fence_system();
                if (release_hold(rc)) bg_unit_finished(id);
                return true;
            }
            default:
                return true;
        }
    }
}


// ---- The control warp's side ---------------------------------------------------------------

// Takes the engine pages a planned unit holds, all or none.
ZK_DEVICE inline bool bg_take_pages(BgUnit& u, uint32_t cols0, uint32_t cols1, uint32_t scratch,
                                    uint32_t lists) {
    EngineIo& s = io();
    const uint32_t count = u.rows * (bits(cols0) + bits(cols1)) + scratch + lists;
    lock(s.page_lock);
    uint32_t top = zk_load(s.page_top);
    const bool ok = top >= count;
    if (ok) {
        for (uint32_t set = 0; set < 2; ++set) {
            const uint32_t cols = set == 0 ? cols0 : cols1;
            for (uint32_t i = 0; i < u.rows; ++i) {
                for (uint32_t c = 0; c < kMaxMembers; ++c) {
                    if ((cols >> c & 1u) != 0) u.page[set][i][c] = s.pages[--top];
                }
            }
        }
        for (uint32_t k = 0; k < scratch; ++k) u.scratch[k] = s.pages[--top];
        for (uint32_t k = 0; k < lists; ++k) u.list_page[k] = s.pages[--top];
        u.lists = lists;
        zk_store(s.page_top, top);
    }
    unlock(s.page_lock);
    return ok;
}

ZK_DEVICE inline uint32_t bg_units_in_flight(const BgTask& t) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < kBgMaxUnits; ++k) n += zk_load(t.unit_state[k]) != kBuFree ? 1u : 0u;
    return n;
}

// Starts one unit at the task's next row; false when it cannot start now.
ZK_DEVICE inline bool bg_start_unit(IPCPage* page, uint32_t warp_id) {
    EngineIo& s = io();
    BgTask& t = s.bg;
    GroupState& gs = s.groups[t.g];
    uint32_t k = 0;
    while (k < kBgMaxUnits && zk_load(t.unit_state[k]) != kBuFree) ++k;
    if (k == kBgMaxUnits) return false;
    uint64_t rows = t.end_row - t.next_row;
    if (rows > kBgUnitRows) rows = kBgUnitRows;
    // A RAID10 unit stays within one half of its members: its rows share the
    // locks of the primary rows they hold or mirror.
    uint64_t lock_row = t.next_row;
    if (gs.mode == zk::kRaid10 && gs.mirror_base != 0) {
        const uint64_t half_end = t.next_row < gs.mirror_base ? gs.mirror_base : 2 * gs.mirror_base;
        if (t.next_row + rows > half_end) rows = half_end - t.next_row;
        lock_row = t.next_row % gs.mirror_base;
    }
    uint32_t id = 0;
    if (!rcmd_alloc(id)) return false;
    BgUnit& u = unit_at(k);
    u.phase = kBpRead;
    u.rows = static_cast<uint32_t>(rows);
    u.first_row = t.next_row;
    u.lock_row = lock_row;
    u.cursor = u.sub = u.runs = 0;
    u.lost = u.failed = u.aborted = u.events = u.found = 0;
    u.lists = 0;
    u.source = 0;
    u.from_mirror = 0;
    u.scratch[0] = u.scratch[1] = 0;
    for (uint32_t set = 0; set < 2; ++set) {
        for (uint32_t i = 0; i < kBgUnitRows; ++i) {
            for (uint32_t c = 0; c < kMaxMembers; ++c) u.page[set][i][c] = 0;
        }
    }
    uint32_t cols0 = 0;
    uint32_t cols1 = 0;
    uint32_t scratch = 0;
    if (bg_plan(page, t, gs, u, cols0, cols1, scratch) == kPlanImpossible) {
        // More members are gone than the redundancy covers: the task cannot
        // go on; the host takes the group's state from its members.
        rcmd_free(id);
        t.halted = 1;
        return false;
    }
    if (t.kind == kBgZero) {
        for (uint32_t i = 0; i < u.rows; ++i) {
            for (uint32_t c = 0; c < gs.n; ++c) u.page[0][i][c] = t.zero_page;
        }
    }
    // A list page for every run that may need one, reads and writes.
    const uint32_t lists = u.rows > 2 ? (u.runs + gs.n < kBgListPages ? u.runs + gs.n : kBgListPages) : 0;
    if (!lock_row_range(id, t.g, lock_row, rows)) {
        rcmd_free(id);
        return false;
    }
    if (!bg_take_pages(u, cols0, cols1, scratch, lists)) {
        for (uint32_t i = 0; i < u.rows; ++i) {
            for (uint32_t c = 0; c < kMaxMembers; ++c) u.page[0][i][c] = 0;
        }
        release_row_range(id, t.g, lock_row, rows);
        rcmd_free(id);
        return false;
    }
    RaidCmd& rc = rcmd_at(id);
    rc.kind = kJobBackground;
    rc.unit = static_cast<uint8_t>(k);
    rc.row_locks = kRowLocksNone;
    rc.g = static_cast<uint8_t>(t.g);
    rc.opcode = kOpRead;
    rc.status = 0;
    rc.pages = 0;
    t.unit_rcmd[k] = id;
    zk_store(t.unit_state[k], uint32_t{kBuRunning});
    t.next_row += rows;
    zk_store(rc.pending, 1u);
    zk_store(rc.state, uint32_t{kRcSubmitting});
    if (!bg_unit_continue(page, warp_id, id)) defer(warp_id, id);
    return true;
}

// Chooses the launch's task: a group in recovery (rebuild), else one
// initialising or resynchronising, else one with a check policy; lowest
// group first. Nothing starts while the host has not taken a batch of
// events another group appended.
ZK_DEVICE inline void bg_select(IPCPage* page) {
    EngineIo& s = io();
    BgTask& t = s.bg;
    uint32_t kind = kBgNone;
    uint32_t g = 0;
    uint32_t rebuild_mask = 0;
    for (uint32_t pass = 0; pass < 3 && kind == kBgNone; ++pass) {
        for (g = 0; g < kGroups; ++g) {
            const GroupState& gs = s.groups[g];
            if (!gs.served) continue;
            if (pass == 0 && gs.state == 5) {
                rebuild_mask = 0;
                for (uint32_t c = 0; c < gs.n; ++c) {
                    if (gs.record_state[c] == 5) rebuild_mask |= 1u << c;
                }
                if (rebuild_mask != 0) kind = kBgRebuild;
            } else if (pass == 1 && (gs.state == 7 || gs.state == 8)) {
                kind = gs.state == 7 && gs.zero_init != 0 ? kBgZero : kBgSync;
            } else if (pass == 2 && (gs.state == 2 || gs.state == 4) && gs.check_policy != 0) {
                kind = kBgCheck;
            }
            if (kind != kBgNone) break;
        }
    }
    if (kind == kBgNone) return;
    if (zk_load(page->cc_event_pending) != 0 && zk_load(rebuild_dgid) != g + 1) return;
    GroupState& gs = s.groups[g];
    const zk::Geometry geom = zk::make_geometry(gs.mode, gs.n, gs.block_num, kind == kBgZero);
    uint64_t start = gs.sync_pos;
    uint64_t end = zk::sync_end_pos(geom);
    if (kind == kBgRebuild) {
        end = zk::member_sectors(geom);
        start = ~0ull;
        for (uint32_t c = 0; c < gs.n; ++c) {
            if ((rebuild_mask >> c & 1u) == 0) continue;
            const uint64_t pos = zk_load(page->pd_rebuild_pos[gs.instance[c]]);
            if (pos < start) start = pos;
        }
    }
    if (kind == kBgZero) {
        t.zero_page = page_alloc();
        uint64_t* zero = t.zero_page != 0 ? pool_pointer<uint64_t>(t.zero_page, kDmaPageSize) : nullptr;
        if (!zero) {
            if (t.zero_page != 0) page_free(t.zero_page);
            t.zero_page = 0;
            return;  // tried again at the next step
        }
        for (uint32_t w = 0; w < zk::kRaidPageWords; ++w) zero[w] = 0;
    }
    t.kind = kind;
    t.g = g;
    t.policy = gs.check_policy == 2 ? 2 : 1;  // unknown policies stop at the first finding
    t.speed = gs.speed == 0 ? 1 : gs.speed > kBgMaxUnits ? kBgMaxUnits : gs.speed;
    t.rebuild_mask = rebuild_mask;
    t.end_pos = end;
    t.end_row = end / zk::kSectorsPerBlock;
    // Positions are rounded down to a row; one at or past the end has nothing left.
    t.next_row = start >= end ? t.end_row : start / zk::kSectorsPerBlock;
    // RAID1/0 groups hold nothing to synchronise or check.
    if (gs.mode == zk::kRaid0 && kind != kBgZero) t.next_row = t.end_row;
    t.published_row = t.next_row;
    t.cap_row = ~0ull;
    t.found_row = ~0ull;
    uint32_t nr = 0;
    for (uint32_t c = 0; c < gs.n; ++c) {
        if ((rebuild_mask >> c & 1u) != 0) zk_store(page->rebuild_pd_inst[nr++], gs.instance[c]);
    }
    const uint64_t cur = t.next_row * zk::kSectorsPerBlock < end ? t.next_row * zk::kSectorsPerBlock : end;
    if (kind == kBgRebuild) zk_store(gs.rebuilt, cur);
    zk_store(page->rebuild_pd_nr, static_cast<int32_t>(nr));
    zk_store(page->bg_end_pos, end);
    zk_store(page->bg_cur_pos, cur);
    zk_fence_system();
    zk_store(page->bg_dg, static_cast<int16_t>(g));
    zk_fence_system();
}

// Hands the finished units back: their events into the host's list (only
// while the host holds no batch), their rows counted as done. A unit whose
// events cannot go out yet stays; at a stop its rows count as not done.
// Answers whether a unit was handed back.
ZK_DEVICE inline bool bg_retire(IPCPage* page, bool stopping) {
    BgTask& t = io().bg;
    const bool host_has_batch = zk_load(page->cc_event_pending) != 0;
    uint32_t nr = zk_load(cc_event_nr);
    const uint32_t before = nr;
    bool any = false;
    for (uint32_t k = 0; k < kBgMaxUnits; ++k) {
        if (zk_load(t.unit_state[k]) != kBuDone) continue;
        BgUnit& u = unit_at(k);
        bool keep = false;
        if (!u.aborted && u.found) {
            if (u.found_row < t.found_row) {
                t.found_row = u.found_row;
                t.found_position = u.found_position;
            }
            t.halted = 1;
        }
        if (!u.aborted && u.events > 0) {
            if (!host_has_batch && nr + u.events <= kCcEventCapacity) {
                for (uint32_t e = 0; e < u.events; ++e) cc_event_list[nr + e] = u.event[e];
                nr += u.events;
            } else if (stopping) {
                u.aborted = 1;  // the next launch checks these rows again
            } else {
                keep = true;
            }
        }
        if (u.aborted && u.first_row < t.cap_row) t.cap_row = u.first_row;
        if (!keep) {
            rcmd_free(t.unit_rcmd[k]);
            zk_store(t.unit_state[k], uint32_t{kBuFree});
            any = true;
        }
    }
    if (nr != before) {
        zk_store(rebuild_dgid, t.g + 1);
        zk_store(cc_event_nr, nr);
        zk_fence_system();
        zk_store(page->cc_event_pending, uint16_t{1});
    }
    return any;
}

// Publishes the low-water mark: every row below the lowest unit still held
// is done. bg_cur_pos only grows, and reaches bg_end_pos only at completion.
ZK_DEVICE inline void bg_publish(IPCPage* page) {
    EngineIo& s = io();
    BgTask& t = s.bg;
    uint64_t low = t.next_row;
    for (uint32_t k = 0; k < kBgMaxUnits; ++k) {
        if (zk_load(t.unit_state[k]) != kBuFree && unit_at(k).first_row < low) low = unit_at(k).first_row;
    }
    if (t.cap_row < low) low = t.cap_row;
    if (t.found_row < low) low = t.found_row;
    if (low <= t.published_row || low * zk::kSectorsPerBlock >= t.end_pos) return;
    // A check holds its position while the host has not taken its events.
    if (t.kind == kBgCheck && zk_load(page->cc_event_pending) != 0) return;
    t.published_row = low;
    const uint64_t cur = low * zk::kSectorsPerBlock;
    if (t.kind == kBgRebuild) zk_store(s.groups[t.g].rebuilt, cur);
    zk_store(page->bg_cur_pos, cur);
}

// The control warp's part of the background task, every step. Answers
// whether it moved the task on (a unit handed back or started, the task
// chosen or complete); `awaiting` tells whether units are in flight, whose
// ends the control warp is to notice soon.
ZK_DEVICE inline bool bg_step(IPCPage* page, uint32_t warp_id, bool stopping, bool& awaiting) {
    BgTask& t = io().bg;
    awaiting = false;
    bool moved = false;
    if (t.kind == kBgNone) {
        if (stopping) return false;
        bg_select(page);
        if (t.kind == kBgNone) return false;
        moved = true;
    }
    if (t.complete) return moved;
    moved |= bg_retire(page, stopping);
    bg_publish(page);
    const uint32_t in_flight = bg_units_in_flight(t);
    awaiting = in_flight != 0;
    const bool host_has_batch = zk_load(page->cc_event_pending) != 0;
    if (t.halted) {
        // A stopping check reports its first finding once its units are
        // back; the position stays at that row.
        if (in_flight == 0 && t.found_row != ~0ull && !t.found_reported && !host_has_batch) {
            cc_event_list[0] = kCcFound << 56 | t.found_position;
            zk_store(rebuild_dgid, t.g + 1);
            zk_store(cc_event_nr, 1u);
            zk_fence_system();
            zk_store(page->cc_event_pending, uint16_t{1});
            t.found_reported = 1;
            moved = true;
        }
        return moved;
    }
    if (t.next_row >= t.end_row && in_flight == 0) {
        // Complete once every row is done and the host took the last events.
        if (t.cap_row == ~0ull && !(t.kind == kBgCheck && host_has_batch)) {
            if (t.kind == kBgRebuild) zk_store(io().groups[t.g].rebuilt, t.end_pos);
            zk_store(page->bg_cur_pos, t.end_pos);
            t.complete = 1;
            if (t.zero_page != 0) page_free(t.zero_page);
            t.zero_page = 0;
            moved = true;
        }
        return moved;
    }
    if (stopping) return moved;
    const GroupState& gs = io().groups[t.g];
    uint32_t running = in_flight;
    while (running < t.speed && t.next_row < t.end_row && !t.halted) {
        // Speed 1 leaves the members to the group's own commands.
        if (t.speed <= 1 && zk_load(gs.foreground) != 0) break;
        if (t.kind == kBgCheck && zk_load(page->cc_event_pending) != 0) break;
        if (!bg_start_unit(page, warp_id)) break;
        ++running;
        moved = true;
    }
    awaiting = running != 0;
    return moved;
}

}  // namespace zk_io

