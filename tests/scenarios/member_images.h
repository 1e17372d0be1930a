#pragma once
// A redundant group's members as their media hold them, checked against each
// other: RAID1 copies byte-equal, each RAID10 member's primary half equal to
// the mirror half of its partner (member n-1-c), and every RAID5/6 row's
// parity consistent with its data by the parity library.
//
// The layout: one 4 KiB block per member per row, member block r at member
// byte r x 4096 from the start. RAID10 keeps member c's primary blocks
// [0, H) mirrored in blocks [H, 2H) of member n-1-c, H = block_num / n.
// RAID5/6 put row r's P on member r mod n and RAID6's Q on the member after
// it (member 0 after the last); Q's coefficients run over the data members in
// order from the one after Q, wrapping.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelko::scenarios {

// Reads `count` 4 KiB blocks from block `first` of member `member` (the
// group's slot) into `data`; false when the read fails.
using MemberBlockReader =
    std::function<bool(uint32_t member, uint64_t first, uint32_t count, uint8_t* data)>;

struct ImageVerdict {
    uint64_t rows_checked = 0;        // RAID5/6 rows, or mirrored blocks
    uint64_t rows_inconsistent = 0;   // of those, the ones that do not agree
    uint64_t read_failures = 0;       // member reads that failed
    std::vector<std::string> faults;  // the first few, each naming its row or block
};

// The redundancy of a group, by level.
enum class MemberLayout {
    mirror,         // RAID1
    mirror_pairs,   // RAID10
    parity,         // RAID5
    double_parity,  // RAID6
};

// Checks the members of a group laid out as `layout` with `members` members
// and `block_num` group blocks (as the API reports them).
ImageVerdict check_member_images(MemberLayout layout, uint32_t members, uint64_t block_num,
                                 const MemberBlockReader& read);

}  // namespace zelko::scenarios
