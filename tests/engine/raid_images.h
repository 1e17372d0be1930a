#pragma once
// What the engine tests expect on the members of a group: a page pattern per
// group block, where each block of a group lives (written down from the
// layout table on its own, so that a fault of the engine's placement cannot
// hide in a shared helper), and whole RAID5/6 rows with their parity made by
// the parity library.
#include <cstdint>
#include <utility>
#include <vector>

#include <isa-l/raid.h>

namespace zelko::e2e {

// Group modes of the engine's records.
constexpr uint16_t kRaid0 = 1;
constexpr uint16_t kRaid1 = 2;
constexpr uint16_t kRaid10 = 3;
constexpr uint16_t kRaid5 = 4;
constexpr uint16_t kRaid6 = 5;

// The pattern of a 4 KiB page for `seed`.
inline void fill(uint8_t* page, uint64_t seed) {
    auto* words = reinterpret_cast<uint64_t*>(page);
    for (uint32_t i = 0; i < 512; ++i) {
        words[i] = (seed + 1) * 0x9E3779B97F4A7C15ull + i;
    }
}

// Where group block b is kept: (member slot, member block) of every copy.
inline std::vector<std::pair<uint32_t, uint64_t>> places(uint16_t mode, uint32_t n,
                                                         uint64_t block_num, uint64_t b) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    switch (mode) {
        case kRaid0:
            out.push_back({static_cast<uint32_t>(b % n), b / n});
            break;
        case kRaid1:
            for (uint32_t m = 0; m < n; ++m) out.push_back({m, b});
            break;
        case kRaid10: {
            const uint32_t c = static_cast<uint32_t>(b % n);
            out.push_back({c, b / n});
            out.push_back({n - 1 - c, block_num / n + b / n});
            break;
        }
        case kRaid5: {
            const uint32_t d = n - 1;
            const uint64_t r = b / d;
            const uint32_t k = static_cast<uint32_t>(b % d);
            const uint32_t p = static_cast<uint32_t>(r % n);
            out.push_back({k < p ? k : k + 1, r});
            break;
        }
        case kRaid6: {
            const uint32_t d = n - 2;
            const uint64_t r = b / d;
            const uint32_t k = static_cast<uint32_t>(b % d);
            const uint32_t p = static_cast<uint32_t>(r % n);
            out.push_back({p == n - 1 ? k + 1 : (k < p ? k : k + 2), r});
            break;
        }
    }
    return out;
}

// Data blocks per row of a group of n members.
inline uint32_t data_members(uint16_t mode, uint32_t n) {
    switch (mode) {
        case kRaid1: return 1;
        case kRaid5: return n - 1;
        case kRaid6: return n - 2;
        default: return n;
    }
}

// The n member blocks of row r of a RAID5/6 group whose data block b holds
// pattern b; parity from the parity library with the data in Q's
// coefficient order. Empty when the library refuses.
inline std::vector<std::vector<uint8_t>> parity_row(uint16_t mode, uint32_t n, uint64_t block_num,
                                                    uint64_t r) {
    const uint32_t d = data_members(mode, n);
    std::vector<std::vector<uint8_t>> column(n, std::vector<uint8_t>(4096));
    const uint32_t p = static_cast<uint32_t>(r % n);
    const uint32_t q = p == n - 1 ? 0 : p + 1;
    for (uint32_t k = 0; k < d; ++k) {
        const uint64_t b = r * d + k;
        fill(column[places(mode, n, block_num, b)[0].first].data(), b);
    }
    std::vector<void*> vects;
    int rc = 0;
    if (mode == kRaid5) {
        for (uint32_t c = 0; c < n; ++c) {
            if (c != p) vects.push_back(column[c].data());
        }
        vects.push_back(column[p].data());
        rc = xor_gen(static_cast<int>(vects.size()), 4096, vects.data());
    } else {
        for (uint32_t j = 0; j < d; ++j) vects.push_back(column[(q + 1 + j) % n].data());
        vects.push_back(column[p].data());
        vects.push_back(column[q].data());
        rc = pq_gen(static_cast<int>(vects.size()), 4096, vects.data());
    }
    if (rc != 0) {
        column.clear();
    }
    return column;
}

// Whether row `row` of a RAID5 (`with_q` false) or RAID6 group of n members
// is consistent, by the parity library's own check; `at(m)` is member m's
// 4 KiB block of the row. RAID5: the row XORs to zero, P included. RAID6: P
// lies on member row % n and Q on the next; the data go in Q's coefficient
// order.
template <typename At>
bool parity_row_consistent(bool with_q, uint32_t n, uint64_t row, At at) {
    constexpr int kRowBlock = 4096;
    std::vector<void*> vects;
    if (with_q) {
        const auto p = static_cast<uint32_t>(row % n);
        const uint32_t q = (p + 1) % n;
        for (uint32_t j = 0; j < n - 2; ++j) {
            vects.push_back(at((q + 1 + j) % n));
        }
        vects.push_back(at(p));
        vects.push_back(at(q));
        return pq_check(static_cast<int>(n), kRowBlock, vects.data()) == 0;
    }
    for (uint32_t m = 0; m < n; ++m) {
        vects.push_back(at(m));
    }
    return xor_check(static_cast<int>(n), kRowBlock, vects.data()) == 0;
}

}  // namespace zelko::e2e
