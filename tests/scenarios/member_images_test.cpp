// The member image check on made-up members: images laid out as the engine
// lays out each level pass whole, and one byte flipped on one member (a copy,
// a data block, P or Q) fails exactly the row or block that holds it.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/raid_images.h"
#include "tests/scenarios/member_images.h"

namespace zelko::scenarios {
namespace {

constexpr uint32_t kBlock = 4096;

struct ImageCase {
    const char* name;
    MemberLayout layout;
    uint32_t members;
    uint64_t member_blocks;  // blocks of each member the group uses
    // The byte flipped: on this member, in this member block.
    uint32_t member;
    uint64_t block;
    // The row (RAID5/6) or block (mirrors) the check must name.
    uint64_t named;
};

std::ostream& operator<<(std::ostream& out, const ImageCase& c) {
    return out << c.name;
}

// The members of a group of `c` with every group block written, as the
// engine tests' layout table places them; answers the group's block count.
uint64_t lay_out(const ImageCase& c, std::vector<std::vector<uint8_t>>& media) {
    const uint32_t n = c.members;
    media.assign(n, std::vector<uint8_t>(c.member_blocks * kBlock));
    uint16_t mode = e2e::kRaid1;
    uint64_t block_num = c.member_blocks;
    switch (c.layout) {
        case MemberLayout::mirror:
            break;
        case MemberLayout::mirror_pairs:
            mode = e2e::kRaid10;
            block_num = n * (c.member_blocks / 2);
            break;
        case MemberLayout::parity:
            mode = e2e::kRaid5;
            block_num = c.member_blocks * (n - 1);
            break;
        case MemberLayout::double_parity:
            mode = e2e::kRaid6;
            block_num = c.member_blocks * (n - 2);
            break;
    }
    if (mode == e2e::kRaid5 || mode == e2e::kRaid6) {
        for (uint64_t r = 0; r < c.member_blocks; ++r) {
            const auto row = e2e::parity_row(mode, n, block_num, r);
            EXPECT_EQ(row.size(), n);
            for (uint32_t m = 0; m < row.size(); ++m) {
                std::memcpy(media[m].data() + r * kBlock, row[m].data(), kBlock);
            }
        }
    } else {
        for (uint64_t b = 0; b < block_num; ++b) {
            for (const auto& [m, at] : e2e::places(mode, n, block_num, b)) {
                e2e::fill(media[m].data() + at * kBlock, b);
            }
        }
    }
    return block_num;
}

class MemberImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(MemberImages, AFlippedByteFailsTheRowThatHoldsIt) {
    const ImageCase c = GetParam();
    std::vector<std::vector<uint8_t>> media;
    const uint64_t block_num = lay_out(c, media);
    uint64_t reads = 0;
    const MemberBlockReader read = [&](uint32_t member, uint64_t first, uint32_t count,
                                       uint8_t* data) {
        ++reads;
        if (member >= media.size() || (first + count) * kBlock > media[member].size()) {
            return false;
        }
        std::memcpy(data, media[member].data() + first * kBlock, size_t{count} * kBlock);
        return true;
    };

    ImageVerdict verdict = check_member_images(c.layout, c.members, block_num, read);
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(verdict.read_failures, 0u);
    EXPECT_GT(verdict.rows_checked, 0u);
    EXPECT_EQ(verdict.rows_inconsistent, 0u)
        << (verdict.faults.empty() ? std::string() : verdict.faults.front());

    media[c.member][c.block * kBlock + 1000] ^= 0x08;
    verdict = check_member_images(c.layout, c.members, block_num, read);
    EXPECT_EQ(verdict.read_failures, 0u);
    EXPECT_EQ(verdict.rows_inconsistent, 1u);
    ASSERT_EQ(verdict.faults.size(), 1u);
    const bool rows = c.layout == MemberLayout::parity || c.layout == MemberLayout::double_parity;
    const std::string named = (rows ? "row " : "block ") + std::to_string(c.named);
    const std::string& fault = verdict.faults.front();
    const size_t at = fault.find(named);
    EXPECT_TRUE(at != std::string::npos &&
                (at + named.size() == fault.size() || !std::isdigit(fault[at + named.size()])))
        << fault << " does not name " << named;
}

// 300 member blocks: more than one read of the check's. RAID10 x4 over 300
// member blocks mirrors blocks [0, 150) of member c in [150, 300) of member
// 3 - c. RAID5 rows put P on member row mod n; RAID6 put Q after P (on
// member 0 in the rows whose P is on the last member).
INSTANTIATE_TEST_SUITE_P(
    Layouts, MemberImages,
    ::testing::Values(ImageCase{"Raid1x2SecondCopy", MemberLayout::mirror, 2, 300, 1, 257, 257},
                      ImageCase{"Raid1x3ThirdCopy", MemberLayout::mirror, 3, 300, 2, 5, 5},
                      ImageCase{"Raid10x4Primary", MemberLayout::mirror_pairs, 4, 300, 1, 3, 3},
                      ImageCase{"Raid10x4Mirror", MemberLayout::mirror_pairs, 4, 300, 0, 157, 157},
                      ImageCase{"Raid5x3Data", MemberLayout::parity, 3, 300, 0, 257, 257},
                      ImageCase{"Raid5x3P", MemberLayout::parity, 3, 300, 1, 10, 10},
                      ImageCase{"Raid6x4Data", MemberLayout::double_parity, 4, 300, 3, 261, 261},
                      ImageCase{"Raid6x4P", MemberLayout::double_parity, 4, 300, 1, 261, 261},
                      ImageCase{"Raid6x4Q", MemberLayout::double_parity, 4, 300, 2, 261, 261},
                      ImageCase{"Raid6x6QWrapped", MemberLayout::double_parity, 6, 300, 0, 5, 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::scenarios
