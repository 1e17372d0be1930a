/*
 * Checks that the members of a drive group agree with each other, reading them only through the
 * caller's function. The layout decides whether copies are compared or parity rows are verified,
 * and both paths walk the members in chunks and add to one verdict. A failed read or a mismatch is
 * recorded and the walk goes on, so one run covers the whole group.
 */
#include "tests/scenarios/member_images.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tests/engine/raid_images.h"

namespace zelko::scenarios {
namespace {

constexpr uint32_t kBlock = 4096;
// Member blocks read at once.
constexpr uint32_t kChunk = 256;
constexpr size_t kFaultsKept = 8;

// Only the first eight accounts are kept. The counters are raised separately by the callers and
// stay complete beyond that.
void note(ImageVerdict& verdict, std::string fault) {
    if (verdict.faults.size() < kFaultsKept) {
        verdict.faults.push_back(std::move(fault));
    }
}

// Reads blocks [first, first + count) of each member in `which` into its
// buffer; false (noted) when one of the reads fails.
bool read_all(const MemberBlockReader& read,
              const std::vector<std::pair<uint32_t, uint64_t>>& which, uint32_t count,
              std::vector<std::vector<uint8_t>>& buffers, ImageVerdict& verdict) {
    // The loop goes on after a failure, so every member that cannot be read at this place is
    // counted.
    bool ok = true;
    for (size_t i = 0; i < which.size(); ++i) {
        if (!read(which[i].first, which[i].second, count, buffers[i].data())) {
            ++verdict.read_failures;
            note(verdict, fmt::format("member {}: the read of {} blocks at block {} failed",
                                      which[i].first, count, which[i].second));
            ok = false;
        }
    }
    return ok;
}

// Blocks [0, blocks) of member `a` from `a_first` on against member `b`'s
// from `b_first` on, block by block.
void compare_copies(const MemberBlockReader& read, uint32_t a, uint64_t a_first, uint32_t b,
                    uint64_t b_first, uint64_t blocks, ImageVerdict& verdict) {
    std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(size_t{kChunk} * kBlock));
    for (uint64_t at = 0; at < blocks; at += kChunk) {
        // The last chunk may be shorter: 600 blocks are read as 256, 256 and 88.
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kChunk, blocks - at));
        // The whole chunk is skipped, and its blocks are missing from `rows_checked`. A verdict
        // without inconsistent rows therefore proves agreement only if `read_failures` is zero
        // too.
        if (!read_all(read, {{a, a_first + at}, {b, b_first + at}}, count, buffers, verdict)) {
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            ++verdict.rows_checked;
            const size_t offset = size_t{i} * kBlock;
            if (std::memcmp(buffers[0].data() + offset, buffers[1].data() + offset, kBlock) != 0) {
                ++verdict.rows_inconsistent;
                note(verdict, fmt::format("member {} block {} and member {} block {} differ", a,
                                          a_first + at + i, b, b_first + at + i));
            }
        }
    }
}

// Every RAID5 or RAID6 row of [0, rows).
void check_rows(const MemberBlockReader& read, bool with_q, uint32_t n, uint64_t rows,
                ImageVerdict& verdict) {
    // One buffer of 256 * 4096 bytes, or 1 MiB, per member, reused for each chunk.
    std::vector<std::vector<uint8_t>> buffers(n, std::vector<uint8_t>(size_t{kChunk} * kBlock));
    std::vector<std::pair<uint32_t, uint64_t>> which(n);
    for (uint64_t r = 0; r < rows; r += kChunk) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kChunk, rows - r));
        // A row lies at the same block number on each member, so all of them are read from `r`.
        for (uint32_t m = 0; m < n; ++m) {
            which[m] = {m, r};
        }
        if (!read_all(read, which, count, buffers, verdict)) {
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t row = r + i;
            const auto at = [&](uint32_t m) {
                return static_cast<void*>(buffers[m].data() + size_t{i} * kBlock);
            };
            ++verdict.rows_checked;
            if (!e2e::parity_row_consistent(with_q, n, row, at)) {
                // The positions are worked out here only for the message. P moves on one member
                // per row and Q follows it, wrapping round: with 5 members, row 9 has P on member
                // 4 and Q on member 0.
                const auto p = static_cast<uint32_t>(row % n);
                const uint32_t q = (p + 1) % n;
                ++verdict.rows_inconsistent;
                note(verdict,
                     with_q ? fmt::format("row {}: P (member {}) or Q (member {}) does not match "
                                          "the data",
                                          row, p, q)
                            : fmt::format("row {}: P (member {}) does not match the data", row, p));
            }
        }
    }
}

}  // namespace

// `block_num` is the size of the group's data, not of one member. The parity layout needs at least
// two members and double parity at least three, or the divisions below have no valid divisor.
ImageVerdict check_member_images(MemberLayout layout, uint32_t members, uint64_t block_num,
                                 const MemberBlockReader& read) {
    ImageVerdict verdict;
    const uint32_t n = members;
    switch (layout) {
        case MemberLayout::mirror:
            // Each further member is compared with member 0, so a block damaged only there counts
            // once per other member. Three members of 100 blocks give 200 checked rows.
            for (uint32_t m = 1; m < n; ++m) {
                compare_copies(read, 0, 0, m, 0, block_num, verdict);
            }
            break;
        case MemberLayout::mirror_pairs: {
            // Each member holds `half` blocks of data and as many of copies. With 4 members and
            // 4096 blocks, blocks 0 to 1023 of member 0 are matched with 1024 to 2047 of member 3.
            // With an odd number the middle member is matched with itself.
            const uint64_t half = block_num / n;
            for (uint32_t c = 0; c < n; ++c) {
                compare_copies(read, c, 0, n - 1 - c, half, half, verdict);
            }
            break;
        }
        case MemberLayout::parity:
            // Each row carries n - 1 data blocks: 3000 blocks on 4 members make 1000 rows.
            check_rows(read, false, n, block_num / (n - 1), verdict);
            break;
        case MemberLayout::double_parity:
            check_rows(read, true, n, block_num / (n - 2), verdict);
            break;
    }
    return verdict;
}

}  // namespace zelko::scenarios
