// The block layout and the group geometry. The layout is checked against an
// independent, step-by-step transcription of how the virtual miniport's
// direct-read path distributes the pages of a read over the members: both
// must put every block on the same member at the same member block.
#include "zelkoserver/gpu/device/raid_layout.h"

#include <gtest/gtest.h>

#include <bit>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

// ---- Transcription of the direct-read page distribution (test only) --------

constexpr int kScratch = -1;  // a scratch page read in place of a parity block

struct MemberRead {
    bool used = false;
    uint64_t start_byte = 0;
    std::vector<int> pages;  // page index within the read, or kScratch
};

std::vector<MemberRead> distribute_pages(uint32_t raid_mode, uint32_t member_count,
                                         uint64_t lba, uint32_t page_count) {
    std::vector<MemberRead> records(member_count);
    if (raid_mode == 2 || member_count == 1) {
        records[0].used = true;
        records[0].start_byte = lba * 4096;
        for (uint32_t i = 0; i < page_count; ++i) records[0].pages.push_back(static_cast<int>(i));
        return records;
    }
    const uint32_t n = member_count;
    const uint32_t parity_count = raid_mode == 5 ? 2 : raid_mode == 4 ? 1 : 0;
    const uint32_t d = n - parity_count;
    auto is_parity = [&](uint64_t r, uint32_t c) {
        if (raid_mode != 4 && raid_mode != 5) return false;
        const uint32_t p = static_cast<uint32_t>(r % n);
        if (c == p) return true;
        if (raid_mode == 5) return c == (p == n - 1 ? 0 : p + 1);
        return false;
    };
    // a. Start position: row lba / d, column 0, forward past parity, then
    //    lba mod d further data columns.
    uint64_t r = lba / d;
    uint32_t c = 0;
    auto step = [&] {
        if (++c == n) {
            c = 0;
            ++r;
        }
    };
    while (is_parity(r, c)) step();
    for (uint64_t s = lba % d; s > 0; --s) {
        step();
        while (is_parity(r, c)) step();
    }
    // b. Walk the pages of the read.
    uint32_t page = 0;
    while (page < page_count) {
        MemberRead& record = records[c];
        if (!is_parity(r, c)) {
            if (!record.used) {
                record.used = true;
                record.start_byte = r * 4096;
            }
            record.pages.push_back(static_cast<int>(page));
            ++page;
        } else if (record.used) {
            record.pages.push_back(kScratch);
        }
        step();
    }
    return records;
}

// Where each page of the read lands according to the distribution:
// page index -> (member, member block).
std::map<int, std::pair<uint32_t, uint64_t>> page_homes(const std::vector<MemberRead>& records) {
    std::map<int, std::pair<uint32_t, uint64_t>> homes;
    for (uint32_t member = 0; member < records.size(); ++member) {
        const MemberRead& record = records[member];
        for (size_t i = 0; i < record.pages.size(); ++i) {
            if (record.pages[i] != kScratch) {
                homes[record.pages[i]] = {member, record.start_byte / 4096 + i};
            }
        }
    }
    return homes;
}

// The member counts each level accepts, up to the 32-member limit.
std::vector<uint32_t> accepted_counts(uint32_t mode) {
    std::vector<uint32_t> counts;
    for (uint32_t n = 0; n <= zk::kMaxGroupMembers + 1; ++n) {
        if (zk::raid_level(mode).members_accepted(n)) counts.push_back(n);
    }
    return counts;
}

// ---- The level table ----------------------------------------------------------

TEST(RaidLayout, LevelTableRows) {
    struct Row {
        uint32_t mode;
        const char* name;
        uint32_t min, max;
        bool even;
        uint32_t parity;
        // data members, copies and losses tolerated with 4 and with 6 members
        uint32_t data4, data6, copies4, copies6, losses4, losses6;
    } rows[] = {
        {zk::kRaid0, "RAID0", 1, 32, false, 0, 4, 6, 1, 1, 0, 0},
        {zk::kRaid1, "RAID1", 2, 32, false, 0, 1, 1, 4, 6, 3, 5},
        {zk::kRaid10, "RAID10", 2, 32, true, 0, 4, 6, 2, 2, 1, 1},
        {zk::kRaid5, "RAID5", 3, 32, false, 1, 3, 5, 1, 1, 1, 1},
        {zk::kRaid6, "RAID6", 4, 32, false, 2, 2, 4, 1, 1, 2, 2},
    };
    ASSERT_EQ(std::size(rows), std::size(zk::kRaidModes));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const zk::RaidLevel level = zk::raid_level(row.mode);
        EXPECT_EQ(level.mode, row.mode);
        EXPECT_STREQ(level.name, row.name);
        EXPECT_EQ(level.min_members, row.min);
        EXPECT_EQ(level.max_members, row.max);
        EXPECT_EQ(level.even_members, row.even);
        EXPECT_EQ(level.parity_columns, row.parity);
        EXPECT_EQ(level.data_members(4), row.data4);
        EXPECT_EQ(level.data_members(6), row.data6);
        EXPECT_EQ(level.copies_of_block(4), row.copies4);
        EXPECT_EQ(level.copies_of_block(6), row.copies6);
        EXPECT_EQ(level.losses_tolerated(4), row.losses4);
        EXPECT_EQ(level.losses_tolerated(6), row.losses6);
        EXPECT_FALSE(level.members_accepted(row.min - 1));
        EXPECT_TRUE(level.members_accepted(row.min));
        EXPECT_EQ(level.members_accepted(31), !row.even);
        EXPECT_TRUE(level.members_accepted(32));
        EXPECT_FALSE(level.members_accepted(33));
    }
    for (uint32_t mode : {0u, 6u, 0xFFFFFFFFu}) {
        const zk::RaidLevel none = zk::raid_level(mode);
        EXPECT_FALSE(none.known());
        EXPECT_STREQ(none.name, "UNKNOWN");
        for (uint32_t n = 0; n <= 33; ++n) {
            EXPECT_FALSE(none.members_accepted(n)) << "mode " << mode << " n " << n;
            EXPECT_EQ(none.data_members(n), 0u);
            EXPECT_EQ(none.losses_tolerated(n), 0u);
        }
    }
}

// What the table says a level survives is what its placement survives: with
// any `losses_tolerated` members gone every block of every row can still be
// read (a copy on a member left, or no more columns of the row gone than it
// has parity), and some set of one more member loses a block. Members are
// given as copies found by map_block, so the table and the layout are two
// witnesses of each other.
TEST(RaidLayout, LossesToleratedMatchThePlacement) {
    for (uint32_t mode : zk::kRaidModes) {
        const zk::RaidLevel level = zk::raid_level(mode);
        for (uint32_t n : accepted_counts(mode)) {
            if (n > 8) break;  // every subset of the members is tried
            SCOPED_TRACE(testing::Message() << level.name << " n " << n);
            const uint32_t n_d = level.data_members(n);
            const zk::Geometry geom = zk::make_geometry(mode, n, uint64_t{n_d} * 2 * n, false);
            auto readable = [&](uint32_t gone) {
                for (uint64_t b = 0; b < geom.block_num; ++b) {
                    const zk::BlockLocation loc = zk::map_block(geom, b);
                    std::vector<uint32_t> homes{loc.column};
                    if (mode == zk::kRaid1) {
                        homes.clear();
                        for (uint32_t c = 0; c < n; ++c) homes.push_back(c);
                    }
                    if (loc.mirror_column != zk::kNoColumn) homes.push_back(static_cast<uint32_t>(loc.mirror_column));
                    EXPECT_EQ(homes.size(), level.copies_of_block(n));
                    bool copy_left = false;
                    for (uint32_t c : homes) copy_left = copy_left || (gone >> c & 1u) == 0;
                    if (copy_left) continue;
                    uint32_t row_gone = 0;
                    for (uint32_t c = 0; c < n; ++c) row_gone += gone >> c & 1u;
                    if (row_gone > level.parity_columns) return false;
                }
                return true;
            };
            uint32_t survived = n;  // the fewest members whose loss loses a block
            for (uint32_t gone = 1; gone < (1u << n); ++gone) {
                const auto count = static_cast<uint32_t>(std::popcount(gone));
                if (count < survived && !readable(gone)) survived = count;
            }
            EXPECT_EQ(level.losses_tolerated(n), survived - 1);
        }
    }
}

// The inverse placement: every data place of every row and copy names the
// block that map_block puts there, and every block comes back to its place.
TEST(RaidLayout, InversePlacementRoundTrips) {
    for (uint32_t mode : zk::kRaidModes) {
        const zk::RaidLevel level = zk::raid_level(mode);
        for (uint32_t n : accepted_counts(mode)) {
            SCOPED_TRACE(testing::Message() << level.name << " n " << n);
            const uint32_t n_d = level.data_members(n);
            const uint64_t rows = 2 * n + 3;
            const zk::Geometry geom = zk::make_geometry(mode, n, rows * n_d, false);
            const uint32_t copies = mode == zk::kRaid10 ? 2 : 1;  // RAID1 copies share row places
            for (uint64_t b = 0; b < geom.block_num; ++b) {
                const zk::BlockLocation loc = zk::map_block(geom, b);
                const zk::RowPlace at = zk::block_at(geom, loc.row, loc.column, 0);
                ASSERT_TRUE(at.data) << "block " << b;
                ASSERT_EQ(at.block, b);
                ASSERT_EQ(at.member_block, loc.member_block);
                if (mode == zk::kRaid10) {
                    const zk::RowPlace mirror =
                        zk::block_at(geom, loc.row, static_cast<uint32_t>(loc.mirror_column), 1);
                    ASSERT_TRUE(mirror.data) << "block " << b;
                    ASSERT_EQ(mirror.block, b);
                    ASSERT_EQ(mirror.member_block, loc.mirror_block);
                }
            }
            for (uint64_t row = 0; row < rows; ++row) {
                const zk::ParityColumns cols = zk::parity_cols(geom, row);
                for (uint32_t copy = 0; copy < copies; ++copy) {
                    uint32_t data = 0;
                    for (uint32_t column = 0; column <= n; ++column) {
                        const zk::RowPlace at = zk::block_at(geom, row, column, copy);
                        const bool parity = static_cast<int32_t>(column) == cols.p ||
                                            static_cast<int32_t>(column) == cols.q;
                        const bool outside = column == n || (mode == zk::kRaid1 && column != 0);
                        ASSERT_EQ(at.data, !parity && !outside) << "row " << row << " column " << column;
                        if (!at.data) continue;
                        ++data;
                        const zk::BlockLocation loc = zk::map_block(geom, at.block);
                        ASSERT_EQ(loc.row, row);
                        ASSERT_EQ(copy == 0 ? loc.column : static_cast<uint32_t>(loc.mirror_column), column);
                        ASSERT_EQ(copy == 0 ? loc.member_block : loc.mirror_block, at.member_block);
                    }
                    EXPECT_EQ(data, n_d) << "row " << row << " copy " << copy;
                }
            }
        }
    }
}

// ---- Geometry ---------------------------------------------------------------

TEST(RaidLayout, GeometryOfEachMode) {
    struct Case {
        uint32_t mode, n;
        uint64_t block_num;
        uint32_t n_d;
        uint64_t member_sectors, sync_end, sync_end_zero_init;
    } cases[] = {
        {zk::kRaid0, 3, 1000, 3, 333 * 8, 333 * 8, 333 * 8},
        {zk::kRaid0, 1, 1000, 1, 8000, 8000, 8000},
        {zk::kRaid1, 2, 1000, 1, 8000, 8000, 8000},
        {zk::kRaid1, 3, 1000, 1, 8000, 8000, 8000},
        // The RAID10 vectors of the group model: 4 members, 1000 blocks.
        {zk::kRaid10, 4, 1000, 4, 4000, 2000, 4000},
        {zk::kRaid10, 6, 1001, 6, 333 * 8, 333 * 4, 333 * 8},
        {zk::kRaid5, 3, 1000, 2, 500 * 8, 500 * 8, 500 * 8},
        {zk::kRaid5, 4, 1000, 3, 333 * 8, 333 * 8, 333 * 8},
        {zk::kRaid6, 4, 1000, 2, 500 * 8, 500 * 8, 500 * 8},
        {zk::kRaid6, 6, 999, 4, 249 * 8, 249 * 8, 249 * 8},
        // No mode, or no data member: nothing, and no division by zero.
        {0, 4, 1000, 0, 0, 0, 0},
        {6, 4, 1000, 0, 0, 0, 0},
        {zk::kRaid0, 0, 1000, 0, 0, 0, 0},
        {zk::kRaid10, 0, 1000, 0, 0, 0, 0},
        {zk::kRaid5, 1, 1000, 0, 0, 0, 0},
        {zk::kRaid6, 2, 1000, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", n " << c.n);
        EXPECT_EQ(zk::data_member_count(c.mode, c.n), c.n_d);
        EXPECT_EQ(zk::member_sectors(c.mode, c.n, c.block_num), c.member_sectors);
        EXPECT_EQ(zk::sync_end_pos(c.mode, c.n, c.block_num, false), c.sync_end);
        EXPECT_EQ(zk::sync_end_pos(c.mode, c.n, c.block_num, true), c.sync_end_zero_init);
        const zk::Geometry geom = zk::make_geometry(c.mode, c.n, c.block_num, false);
        EXPECT_EQ(zk::member_sectors(geom), c.member_sectors);
        EXPECT_EQ(zk::sync_end_pos(geom), c.sync_end);
        EXPECT_EQ(zk::head_reserved_blocks(c.mode, c.n, true), c.n_d);
        EXPECT_EQ(zk::head_reserved_blocks(c.mode, c.n, false), 0u);
    }
    EXPECT_EQ(zk::parity_count(zk::kRaid6), 2u);
    EXPECT_EQ(zk::parity_count(zk::kRaid5), 1u);
    EXPECT_EQ(zk::parity_count(zk::kRaid10), 0u);
}

TEST(RaidLayout, HeadReservationAndVirtualDriveAlignment) {
    // A RAID6 group of 6 members holds back 4 blocks: its first virtual drive
    // starts at block 4.
    EXPECT_EQ(zk::head_reserved_blocks(zk::kRaid6, 6, true), 4u);
    EXPECT_EQ(zk::head_reserved_blocks(zk::kRaid1, 2, true), 1u);
    // Sizes round up to whole rows: RAID5 of 4 members has 12288-byte rows.
    EXPECT_EQ(zk::align_vd_blocks(zk::kRaid5, 4, 1000000), 246u);
    EXPECT_EQ(zk::align_vd_blocks(zk::kRaid5, 4, 12288), 3u);
    EXPECT_EQ(zk::align_vd_blocks(zk::kRaid5, 4, 12289), 6u);
    EXPECT_EQ(zk::align_vd_blocks(zk::kRaid1, 2, 1), 1u);
    EXPECT_EQ(zk::align_vd_blocks(zk::kRaid0, 3, 0), 0u);
    EXPECT_EQ(zk::align_vd_blocks(0, 3, 4096), 0u);
}

// ---- Placement against the direct-read distribution -------------------------

TEST(RaidLayout, DirectReadExamplesOfAThreeMemberRaid5) {
    // A 16 KiB read at block 0: member 1 reads 2 blocks from byte 0 (p0 and a
    // scratch page for its row-1 parity), member 2 reads p1 and p3 from byte
    // 0, member 0 reads p2 from byte 4096.
    const auto records = distribute_pages(4, 3, 0, 4);
    EXPECT_EQ(records[1].start_byte, 0u);
    EXPECT_EQ(records[1].pages, (std::vector<int>{0, kScratch}));
    EXPECT_EQ(records[2].start_byte, 0u);
    EXPECT_EQ(records[2].pages, (std::vector<int>{1, 3}));
    EXPECT_EQ(records[0].start_byte, 4096u);
    EXPECT_EQ(records[0].pages, (std::vector<int>{2}));

    const zk::Geometry geom = zk::make_geometry(zk::kRaid5, 3, 1000, false);
    const std::pair<uint32_t, uint64_t> expected[] = {{1, 0}, {2, 0}, {0, 1}, {2, 1}};
    for (uint64_t b = 0; b < 4; ++b) {
        const zk::BlockLocation loc = zk::map_block(geom, b);
        EXPECT_EQ(loc.column, expected[b].first) << b;
        EXPECT_EQ(loc.member_block, expected[b].second) << b;
    }
    // A read starting at block 3 starts at row 1, column 2.
    const auto from_three = distribute_pages(4, 3, 3, 1);
    EXPECT_EQ(from_three[2].start_byte, 4096u);
    EXPECT_EQ(from_three[2].pages, (std::vector<int>{0}));
    EXPECT_EQ(zk::map_block(geom, 3).row, 1u);
    EXPECT_EQ(zk::map_block(geom, 3).column, 2u);
    EXPECT_EQ(zk::parity_cols(geom, 1).p, 1);
}

TEST(RaidLayout, BlocksLandWhereTheDirectReadLooksForThem) {
    std::mt19937_64 random(11);
    for (uint32_t mode : zk::kRaidModes) {
        for (uint32_t n : accepted_counts(mode)) {
            const uint64_t block_num = 1ull << 40;
            const zk::Geometry geom = zk::make_geometry(mode, n, block_num, false);
            for (int round = 0; round < 60; ++round) {
                // Small starts exercise the first rows, large ones wide row numbers.
                const uint64_t lba = round < 20 ? random() % 200 : random() % (block_num - 1024);
                const uint32_t count = 1 + static_cast<uint32_t>(random() % (round % 3 == 0 ? 4 : 300));
                const auto homes = page_homes(distribute_pages(mode, n, lba, count));
                ASSERT_EQ(homes.size(), count);
                for (uint32_t i = 0; i < count; ++i) {
                    const zk::BlockLocation loc = zk::map_block(geom, lba + i);
                    ASSERT_EQ(loc.column, homes.at(i).first)
                        << "mode " << mode << " n " << n << " block " << lba + i;
                    ASSERT_EQ(loc.member_block, homes.at(i).second)
                        << "mode " << mode << " n " << n << " block " << lba + i;
                }
            }
        }
    }
}

// ---- Properties of the placement -------------------------------------------

// Every data, parity and mirror block has its own place on the members, inside
// the member share; every row holds n_d data blocks.
TEST(RaidLayout, EveryBlockHasOneHomeInsideTheMemberShare) {
    for (uint32_t mode : zk::kRaidModes) {
        for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 32u}) {
            if (!zk::raid_level(mode).members_accepted(n)) continue;
            const uint32_t n_d = zk::data_member_count(mode, n);
            const uint64_t block_num = (mode == zk::kRaid1 ? 1 : n_d) * 37;
            const zk::Geometry geom = zk::make_geometry(mode, n, block_num, false);
            const uint64_t member_blocks = zk::member_sectors(geom) / zk::kSectorsPerBlock;
            std::set<std::pair<uint32_t, uint64_t>> taken;
            auto take = [&](uint32_t column, uint64_t block) {
                ASSERT_LT(column, n);
                ASSERT_LT(block, member_blocks);
                ASSERT_TRUE(taken.insert({column, block}).second)
                    << "mode " << mode << " n " << n << ": member " << column << " block " << block;
            };
            std::map<uint64_t, uint32_t> data_per_row;
            for (uint64_t b = 0; b < block_num; ++b) {
                const zk::BlockLocation loc = zk::map_block(geom, b);
                if (mode == zk::kRaid1) {
                    for (uint32_t c = 0; c < n; ++c) take(c, loc.member_block);
                    continue;
                }
                take(loc.column, loc.member_block);
                EXPECT_EQ(loc.member_block, loc.row);
                EXPECT_EQ(loc.row * n_d + loc.k, b);
                EXPECT_EQ(zk::data_column(geom, loc.row, loc.k), loc.column);
                ++data_per_row[loc.row];
                if (mode == zk::kRaid10) take(static_cast<uint32_t>(loc.mirror_column), loc.mirror_block);
            }
            for (const auto& [row, count] : data_per_row) {
                EXPECT_EQ(count, n_d) << "row " << row;
                const zk::ParityColumns cols = zk::parity_cols(geom, row);
                if (cols.p != zk::kNoColumn) take(static_cast<uint32_t>(cols.p), row);
                if (cols.q != zk::kNoColumn) take(static_cast<uint32_t>(cols.q), row);
            }
            // Nothing is left over: the members are filled exactly.
            EXPECT_EQ(taken.size(), n * member_blocks) << "mode " << mode << " n " << n;
        }
    }
}

TEST(RaidLayout, Raid10LosesDataOnlyWithBothMembersOfAPair) {
    for (uint32_t n = 2; n <= 32; n += 2) {
        const uint64_t block_num = n * 5ull;
        const zk::Geometry geom = zk::make_geometry(zk::kRaid10, n, block_num, false);
        EXPECT_EQ(geom.mirror_base, 5u);
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = a; b < n; ++b) {
                bool lost = false;
                for (uint64_t block = 0; block < block_num && !lost; ++block) {
                    const zk::BlockLocation loc = zk::map_block(geom, block);
                    const auto down = [&](uint32_t c) { return c == a || c == b; };
                    lost = down(loc.column) && down(static_cast<uint32_t>(loc.mirror_column));
                }
                EXPECT_EQ(lost, a != b && b == n - 1 - a) << "n " << n << " members " << a << ", " << b;
            }
        }
    }
}

TEST(RaidLayout, QCoefficientsFollowTheSlotOrderAfterQ) {
    for (uint32_t n = 4; n <= 32; ++n) {
        const zk::Geometry geom = zk::make_geometry(zk::kRaid6, n, 1000, false);
        for (uint64_t row = 0; row < 2 * n; ++row) {
            const zk::ParityColumns cols = zk::parity_cols(geom, row);
            std::set<uint32_t> seen;
            for (uint32_t k = 0; k < n - 2; ++k) {
                const uint32_t c = zk::data_column(geom, row, k);
                const uint32_t j = zk::q_index(geom, row, c);
                ASSERT_LT(j, n - 2);
                ASSERT_TRUE(seen.insert(j).second);
                ASSERT_EQ(zk::q_column(geom, row, j), c);
                // The slot order differs from the data order only while P < n - 2.
                if (cols.p >= static_cast<int32_t>(n) - 2) {
                    ASSERT_EQ(j, k) << "n " << n << " row " << row;
                }
            }
        }
    }
    // Four members, row 1: P on 1, Q on 2, and Q = D(column 3) + 2 D(column 0).
    const zk::Geometry geom = zk::make_geometry(zk::kRaid6, 4, 1000, false);
    EXPECT_EQ(zk::parity_cols(geom, 1).p, 1);
    EXPECT_EQ(zk::parity_cols(geom, 1).q, 2);
    EXPECT_EQ(zk::q_index(geom, 1, 3), 0u);
    EXPECT_EQ(zk::q_index(geom, 1, 0), 1u);
    // Last row of a cycle: P on 3, Q wraps to 0.
    EXPECT_EQ(zk::parity_cols(geom, 3).q, 0);
    EXPECT_EQ(zk::q_index(geom, 3, 1), 0u);
}

TEST(RaidLayout, ConsistencyCheckPositions) {
    const zk::Geometry raid10 = zk::make_geometry(zk::kRaid10, 4, 1000, false);
    EXPECT_EQ(zk::cc_position(raid10, 7, 2), 30u);
    EXPECT_EQ(zk::map_block(raid10, 30).row, 7u);
    EXPECT_EQ(zk::map_block(raid10, 30).column, 2u);
    const zk::Geometry raid6 = zk::make_geometry(zk::kRaid6, 6, 1000, false);
    EXPECT_EQ(zk::cc_position(raid6, 7, 2), 7u);
    const zk::Geometry raid1 = zk::make_geometry(zk::kRaid1, 2, 1000, false);
    EXPECT_EQ(zk::cc_position(raid1, 9, 0), 9u);
}

}  // namespace
