#pragma once
// Parameters of the service commands the end-to-end tests send.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelkoserver/platform/storage_records.h"

namespace zelko::e2e {

// A drive group in `state_word`, of 16 MiB, RAID mode 1, with its members
// given as (drive id << 16 | flags) words.
inline DgCreateParams dg_params(uint32_t dg, uint32_t state_word,
                                std::vector<uint32_t> pairs = {}) {
    DgCreateParams p{};
    p.dg_id = dg;
    const uint64_t size = 1 << 24;
    const uint32_t raid_mode = 1;
    p.block_num = size;
    p.member_count = static_cast<uint8_t>(pairs.size());
    p.state_word = state_word;
    p.mode = raid_mode;
    for (size_t i = 0; i < pairs.size(); ++i) {
        p.members[i] = pairs[i];
    }
    return p;
}

}  // namespace zelko::e2e
