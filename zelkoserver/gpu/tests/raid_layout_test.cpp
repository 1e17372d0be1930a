// The block layout and the group geometry. The layout is checked against an
// independent, step-by-step transcription of how the virtual miniport's
// direct-read path distributes the pages of a read over the members: both
// must put every block on the same member at the same member block.
#include "zelkoserver/gpu/device/raid_layout.h"

#include <gtest/gtest.h>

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

uint32_t minimum_members(uint32_t mode) {
    switch (mode) {
        case zk::kRaid0: return 1;
        case zk::kRaid1: return 2;
        case zk::kRaid10: return 2;
        case zk::kRaid5: return 3;
        default: return 4;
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
    for (uint32_t mode = zk::kRaid0; mode <= zk::kRaid6; ++mode) {
        for (uint32_t n = minimum_members(mode); n <= 32; ++n) {
            if (mode == zk::kRaid10 && n % 2 != 0) continue;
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
    for (uint32_t mode = zk::kRaid0; mode <= zk::kRaid6; ++mode) {
        for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 32u}) {
            if (n < minimum_members(mode) || (mode == zk::kRaid10 && n % 2 != 0)) continue;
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
