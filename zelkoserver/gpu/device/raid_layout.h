// Layout of a drive group's blocks on its members, and the group geometry.
//
// One copy of these rules serves the kernels (which place every block), the
// service's drive group (member sizes, synchronisation end, head reservation)
// and the tests, so that all of them agree with the direct-read path of the
// virtual miniport, which computes the same layout on its own.
//
// Units: a block is 4096 bytes, a sector 512 bytes. Group blocks are the
// addresses of the group's data space [0, block_num). Member block r is
// member byte r x 4096; member positions of background work are sectors.
//
// Layout of group block b on n members with n_d data members per row (the
// stripe unit is one block per member per row; column c is member slot c):
// - RAID0:  row r = b / n, column b mod n, member block r.
// - RAID1:  every member holds block b at member block b.
// - RAID10: the primary copy as RAID0 (n_d = n); the mirror on member
//           n - 1 - c at block H + r, with H = block_num / n. Each member holds
//           primaries in [0, H) and a mirror in [H, 2H), so only the loss of
//           both members of a pair (j, n - 1 - j) loses data.
// - RAID5:  row r = b / n_d, k = b mod n_d; P on column r mod n; the data
//           columns of a row are the others in increasing order.
// - RAID6:  as RAID5 with Q on column 0 when P = n - 1, else on P + 1.
// The parity and data columns of a row hold member block r.
//
// Coefficient order of Q: data column c has coefficient g^j with
// j = (c - Q - 1) mod n, counting from the column after Q and wrapping. It
// equals k except in rows where P < n - 2; the pages passed to pq_gen and the
// recovery functions are ordered by j (q_index, q_column).
#pragma once

#include <cstdint>

#include "zelkoserver/gpu/device/zk_port.h"

namespace zk {

// Drive group modes, as the group record and the configuration number them.
constexpr uint32_t kRaid0 = 1;
constexpr uint32_t kRaid1 = 2;
constexpr uint32_t kRaid10 = 3;
constexpr uint32_t kRaid5 = 4;
constexpr uint32_t kRaid6 = 5;

constexpr uint32_t kSectorsPerBlock = 8;
constexpr uint64_t kBlockBytes = 4096;
constexpr int32_t kNoColumn = -1;

// The kernel driver's payloads and the GPU's group record have room for 32
// member words: no level may have more members.
constexpr uint32_t kMaxGroupMembers = 32;
// `copies` of a level whose every member holds every block.
constexpr uint32_t kEveryMember = 0;

// ---- The rules of each RAID level -------------------------------------------
// One row per level, and the only place these rules are written: the engine
// checks the live group record with it, the configuration store and the drive
// group check a new or loaded group, the create operation checks its request,
// and the tests sweep it. A mode outside 1..5 gets the row of no level, which
// accepts no member count and has no data member.
//
// - min_members, max_members: the member counts the level can be built with;
//   fewer than the minimum leaves no data member (the capacity would wrap
//   below zero), more than 32 overruns the next group's record.
// - even_members: RAID10 pairs member j with member n - 1 - j, so its count
//   is even; a paired level loses data only when both members of a pair go.
// - parity_columns: P (RAID5) and Q (RAID6) blocks in each row.
// - copies: how many members hold each data block (kEveryMember: all n).
// - data_members(n): the data blocks in one row (n_d); a level whose every
//   member holds every block has one, the others n less the parity columns.
// - losses_tolerated(n): how many members may go, whichever they are, with
//   every block still readable; a paired level survives more as long as no
//   pair goes whole.
struct RaidLevel {
    uint32_t mode;
    const char* name;
    uint32_t min_members;
    uint32_t max_members;
    bool even_members;
    uint32_t parity_columns;
    uint32_t copies;

    ZK_HD constexpr bool known() const { return mode != 0; }

    ZK_HD constexpr bool members_accepted(uint32_t n) const {
        return known() && n >= min_members && n <= max_members && (!even_members || n % 2 == 0);
    }

    ZK_HD constexpr uint32_t copies_of_block(uint32_t n) const {
        return copies == kEveryMember ? n : copies;
    }

    ZK_HD constexpr uint32_t data_members(uint32_t n) const {
        if (!known() || n == 0) return 0;
        if (copies == kEveryMember) return 1;
        return n > parity_columns ? n - parity_columns : 0;
    }

    ZK_HD constexpr uint32_t losses_tolerated(uint32_t n) const {
        const uint32_t copies_n = copies_of_block(n);
        if (!known() || copies_n == 0) return 0;
        return parity_columns + copies_n - 1;
    }
};

ZK_HD constexpr RaidLevel raid_level(uint32_t mode) {
    switch (mode) {
        //                     mode     name      min max               even   parity copies
        case kRaid0:  return {kRaid0,  "RAID0",  1, kMaxGroupMembers, false, 0, 1};
        case kRaid1:  return {kRaid1,  "RAID1",  2, kMaxGroupMembers, false, 0, kEveryMember};
        case kRaid10: return {kRaid10, "RAID10", 2, kMaxGroupMembers, true,  0, 2};
        case kRaid5:  return {kRaid5,  "RAID5",  3, kMaxGroupMembers, false, 1, 1};
        case kRaid6:  return {kRaid6,  "RAID6",  4, kMaxGroupMembers, false, 2, 1};
        default:      return {0,       "UNKNOWN", 1, 0,               false, 0, 1};
    }
}

// The levels in mode order, for sweeps over all of them.
constexpr uint32_t kRaidModes[] = {kRaid0, kRaid1, kRaid10, kRaid5, kRaid6};

// ---- Geometry: plain functions of mode, member count, block_num ------------
// A mode outside 1..5 has no data members and answers 0 everywhere. So does a
// member count that leaves no data member (a division by zero otherwise).

ZK_HD constexpr uint32_t parity_count(uint32_t mode) {
    return raid_level(mode).parity_columns;
}

// n_d: the data blocks in one row.
ZK_HD constexpr uint32_t data_member_count(uint32_t mode, uint32_t n) {
    return raid_level(mode).data_members(n);
}

// Blocks held back at the head of the group space: one row (n_d blocks) when
// the group skips its head stripe, else none.
ZK_HD constexpr uint64_t head_reserved_blocks(uint32_t mode, uint32_t n, bool skip_head_stripe) {
    return skip_head_stripe ? data_member_count(mode, n) : 0;
}

// The sectors of each member that the group uses: the end of a rebuild and
// the smallest size a replacement member must have.
ZK_HD constexpr uint64_t member_sectors(uint32_t mode, uint32_t n, uint64_t block_num) {
    const uint32_t n_d = data_member_count(mode, n);
    if (n_d == 0) return 0;
    switch (mode) {
        case kRaid1:
            return block_num * kSectorsPerBlock;
        case kRaid10:
            return (2 * block_num / n) * kSectorsPerBlock;
        default:  // RAID0, RAID5, RAID6: one block per data member and row
            return (block_num / n_d) * kSectorsPerBlock;
    }
}

// The group blocks that n members of at least `sectors` sectors each hold, a
// new group's capacity: a row takes one block of each member, except that a
// RAID10 member keeps two (its primary and, in the other half, a mirror).
ZK_HD constexpr uint64_t group_blocks(uint32_t mode, uint32_t n, uint64_t sectors) {
    const RaidLevel level = raid_level(mode);
    const uint32_t blocks_per_row = level.copies == kEveryMember ? 1 : level.copies;
    return uint64_t{level.data_members(n)} * (sectors / kSectorsPerBlock / blocks_per_row);
}

// End of initialisation, resynchronisation and consistency checks, in member
// sectors. A RAID10 resync or check walks only the primary half of each
// member and compares it with its mirror; zero-filling covers both halves.
ZK_HD constexpr uint64_t sync_end_pos(uint32_t mode, uint32_t n, uint64_t block_num,
                                      bool zero_init) {
    if (mode == kRaid10 && !zero_init && n != 0) return (2 * block_num / n) * (kSectorsPerBlock / 2);
    return member_sectors(mode, n, block_num);
}

// A virtual drive of `bytes` rounded up to whole rows, in blocks.
ZK_HD constexpr uint64_t align_vd_blocks(uint32_t mode, uint32_t n, uint64_t bytes) {
    const uint64_t row_bytes = uint64_t{data_member_count(mode, n)} * kBlockBytes;
    if (row_bytes == 0) return 0;
    return (bytes + row_bytes - 1) / row_bytes * (row_bytes / kBlockBytes);
}

// ---- Block placement --------------------------------------------------------

struct Geometry {
    uint32_t mode = 0;
    uint32_t n = 0;             // members
    uint32_t n_d = 0;           // data blocks per row
    uint64_t block_num = 0;     // group blocks
    bool zero_init = false;     // initialisation writes zeros
    uint64_t mirror_base = 0;   // RAID10: H, first member block of the mirror half
};

ZK_HD constexpr Geometry make_geometry(uint32_t mode, uint32_t n, uint64_t block_num,
                                       bool zero_init) {
    Geometry geom;
    geom.mode = mode;
    geom.n = n;
    geom.n_d = data_member_count(mode, n);
    geom.block_num = block_num;
    geom.zero_init = zero_init;
    geom.mirror_base = (mode == kRaid10 && n != 0) ? block_num / n : 0;
    return geom;
}

ZK_HD constexpr uint64_t member_sectors(const Geometry& geom) {
    return member_sectors(geom.mode, geom.n, geom.block_num);
}

ZK_HD constexpr uint64_t sync_end_pos(const Geometry& geom) {
    return sync_end_pos(geom.mode, geom.n, geom.block_num, geom.zero_init);
}

struct ParityColumns {
    int32_t p = kNoColumn;
    int32_t q = kNoColumn;
};

// The parity columns of row r (RAID5 and RAID6; none for the other modes).
ZK_HD constexpr ParityColumns parity_cols(const Geometry& geom, uint64_t row) {
    ParityColumns cols;
    if (geom.mode != kRaid5 && geom.mode != kRaid6) return cols;
    cols.p = static_cast<int32_t>(row % geom.n);
    if (geom.mode == kRaid6) cols.q = cols.p == static_cast<int32_t>(geom.n) - 1 ? 0 : cols.p + 1;
    return cols;
}

// The column of data block k (0 <= k < n_d) of row r: the columns in
// increasing order, parity columns skipped.
ZK_HD constexpr uint32_t data_column(const Geometry& geom, uint64_t row, uint32_t k) {
    const ParityColumns cols = parity_cols(geom, row);
    uint32_t c = k;
    // Skipping in increasing column order: each parity column at or below the
    // candidate pushes it one further.
    const int32_t low = cols.q != kNoColumn && cols.q < cols.p ? cols.q : cols.p;
    const int32_t high = cols.q != kNoColumn && cols.q > cols.p ? cols.q : cols.p;
    if (low != kNoColumn && static_cast<int32_t>(c) >= low) ++c;
    if (high != kNoColumn && high != low && static_cast<int32_t>(c) >= high) ++c;
    return c;
}

// The Q coefficient index j of data column c in row r (RAID6).
ZK_HD constexpr uint32_t q_index(const Geometry& geom, uint64_t row, uint32_t column) {
    const ParityColumns cols = parity_cols(geom, row);
    return static_cast<uint32_t>((column + 2 * geom.n - static_cast<uint32_t>(cols.q) - 1) % geom.n);
}

// The data column whose Q coefficient index is j in row r (RAID6).
ZK_HD constexpr uint32_t q_column(const Geometry& geom, uint64_t row, uint32_t j) {
    const ParityColumns cols = parity_cols(geom, row);
    return static_cast<uint32_t>((static_cast<uint32_t>(cols.q) + 1 + j) % geom.n);
}

struct BlockLocation {
    uint64_t row = 0;
    uint32_t k = 0;                 // data index within the row
    uint32_t column = 0;            // member slot of the data (RAID1: slot 0)
    uint64_t member_block = 0;
    int32_t mirror_column = kNoColumn;  // RAID10 only; RAID1 has a copy on every member
    uint64_t mirror_block = 0;
};

// Where group block b lives.
ZK_HD constexpr BlockLocation map_block(const Geometry& geom, uint64_t b) {
    BlockLocation loc;
    if (geom.mode == kRaid1) {
        loc.row = b;
        loc.member_block = b;
        return loc;
    }
    loc.row = b / geom.n_d;
    loc.k = static_cast<uint32_t>(b % geom.n_d);
    loc.column = data_column(geom, loc.row, loc.k);
    loc.member_block = loc.row;
    if (geom.mode == kRaid10) {
        loc.mirror_column = static_cast<int32_t>(geom.n - 1 - loc.column);
        loc.mirror_block = geom.mirror_base + loc.row;
    }
    return loc;
}

struct RowPlace {
    bool data = false;          // false: a parity column, or no column of the row
    uint64_t block = 0;         // group block
    uint64_t member_block = 0;
};

// The inverse of map_block: which group block copy `copy` of row `row` keeps
// on column `column`, and at which member block. Copy 0 is the primary, copy
// 1 the RAID10 mirror (the column that mirrors the primary on column
// n - 1 - column, in the mirror half). A RAID1 row has one column, 0, whose
// block every member holds at the same member block.
ZK_HD constexpr RowPlace block_at(const Geometry& geom, uint64_t row, uint32_t column,
                                  uint32_t copy) {
    RowPlace place;
    place.member_block = row;
    if (geom.n_d == 0 || column >= geom.n) return place;
    if (geom.mode == kRaid1) {
        place.data = column == 0;
        place.block = row;
        return place;
    }
    if (geom.mode == kRaid10 && copy != 0) {
        place.data = true;
        place.block = row * geom.n + (geom.n - 1 - column);
        place.member_block = geom.mirror_base + row;
        return place;
    }
    // The data columns in increasing order, parity columns skipped.
    const ParityColumns cols = parity_cols(geom, row);
    const int32_t c = static_cast<int32_t>(column);
    if (c == cols.p || c == cols.q) return place;
    const uint32_t below = (cols.p != kNoColumn && cols.p < c ? 1u : 0u) +
                           (cols.q != kNoColumn && cols.q < c ? 1u : 0u);
    place.data = true;
    place.block = row * geom.n_d + (column - below);
    return place;
}

// The position a consistency-check event reports: the row for RAID5/6, the
// group block for RAID1 (row = block) and RAID10 (row x n + column).
ZK_HD constexpr uint64_t cc_position(const Geometry& geom, uint64_t row, uint32_t column) {
    return geom.mode == kRaid10 ? row * geom.n + column : row;
}

}  // namespace zk
