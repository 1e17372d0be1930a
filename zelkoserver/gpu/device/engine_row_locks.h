#pragma once
// Row locks: one word of parity_lock_hash per hashed row, 0 or the holding
// rcmd's id + 1. A parity job locks its chunk's rows word by word; a
// background unit and a RAID1/10 write lock a range of rows. Every lock is
// taken all or none and never waited for: a caller that meets a held row
// gives back what it took and tries again at a later step.
#include "zelkoserver/gpu/device/engine_pools.h"

namespace zk_io {

// ---- Lock words --------------------------------------------------------------------
// A group's rows are hashed in runs of kLockRunRows consecutive rows whose
// words stay side by side: a range of rows (a chunk's, a unit's) takes one
// or two cache lines, not a line and a page of the table per row.
constexpr uint32_t kLockRunBits = 5;
constexpr uint32_t kLockRunRows = 1u << kLockRunBits;
ZK_DEVICE inline uint32_t lock_word_index(uint32_t g, uint64_t row) {
    const uint64_t key = ((row >> kLockRunBits) << 2 | g) * 0x9E3779B97F4A7C15ull;
    const uint32_t run = static_cast<uint32_t>(key >> (64 - (kRowLockBits - kLockRunBits)));
    return run << kLockRunBits | static_cast<uint32_t>(row & (kLockRunRows - 1));
}
ZK_DEVICE inline uint32_t* row_locks() {
    static_assert((sizeof(uint32_t) << kRowLockBits) <= sizeof(parity_lock_hash), "row locks too big");
    return reinterpret_cast<uint32_t*>(parity_lock_hash);
}

// ---- A parity chunk's rows -----------------------------------------------------------
ZK_DEVICE inline void release_rows(ParityJob& job) {
    for (uint32_t i = 0; i < job.locks; ++i) {
        zk_fence_system();
        zk_store(row_locks()[job.lock_word[i]], 0u);
    }
    job.locks = 0;
}
// Takes the lock of every row of the chunk, or none. A word that already
// names this rcmd (two of its rows share a word) counts as taken.
ZK_DEVICE inline bool lock_rows(uint32_t id, uint32_t g, ParityJob& job) {
    job.locks = 0;
    for (uint32_t i = 0; i < job.rows; ++i) {
        const uint32_t word = lock_word_index(g, job.next_row + i);
        const uint32_t seen = zk_atomic_cas(row_locks()[word], 0u, id + 1);
        if (seen == id + 1) continue;
        if (seen != 0) {
            release_rows(job);
            return false;
        }
        job.lock_word[job.locks++] = word;
    }
    zk_fence_system();
    return true;
}

// ---- A range of rows ----------------------------------------------------------------
// Units and RAID1/10 writes lock a range of rows in the same words, all or
// none; the words are found again from the range to release.
ZK_DEVICE inline void release_row_range(uint32_t id, uint32_t g, uint64_t first, uint64_t count) {
    zk_fence_system();
    for (uint64_t i = 0; i < count; ++i) {
        zk_atomic_cas(row_locks()[lock_word_index(g, first + i)], id + 1, 0u);
    }
}
ZK_DEVICE inline bool lock_row_range(uint32_t id, uint32_t g, uint64_t first, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t seen = zk_atomic_cas(row_locks()[lock_word_index(g, first + i)], 0u, id + 1);
        if (seen != 0 && seen != id + 1) {
            release_row_range(id, g, first, i);
            return false;
        }
    }
    zk_fence_system();
    return true;
}

// The rows a RAID1/10 write locks: RAID1 its blocks, RAID10 the member rows
// of its primaries (a mirror block H + r shares row r's lock).
ZK_DEVICE inline void write_lock_rows(const GroupState& gs, const RaidCmd& rc, uint64_t& first,
                                      uint64_t& count) {
    const uint64_t per_row = gs.mode == zk::kRaid10 ? gs.n : 1;
    first = rc.slba / per_row;
    count = (rc.slba + rc.pages - 1) / per_row - first + 1;
}

}  // namespace zk_io
