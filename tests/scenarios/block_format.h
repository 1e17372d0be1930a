#pragma once
// The scenarios' block format. Every 4 KiB block a scenario writes names
// itself: the volume's uuid, its block address, the write that put it there
// (the write's sequence number) and the scenario's seed, then a payload
// derived from those four, and a CRC-32 over everything before it. A block
// read back is checked against what the writer last completed there, so a
// lost, stale, misplaced or damaged block is told apart from a good one.
#include <cstdint>
#include <span>
#include <string>

namespace zelko::scenarios {

inline constexpr uint32_t kScenarioBlock = 4096;

// What one block says about itself.
struct BlockStamp {
    uint64_t volume_uuid = 0;
    uint64_t block = 0;  // the block's address on the volume, in 4 KiB blocks
    uint64_t sequence = 0;
    uint64_t seed = 0;
};

enum class BlockCheck {
    ok,             // a whole block of this format; `stamp` holds what it says
    zero,           // every byte zero: never written
    bad_crc,        // the CRC does not match: damaged or torn
    bad_magic,      // not a block of this format
    bad_payload,    // the CRC matches but the payload is not the one the stamp derives
};

struct BlockReading {
    BlockCheck check = BlockCheck::zero;
    BlockStamp stamp;
};

// Fills `out` (kScenarioBlock bytes) with the block `stamp` describes.
void encode_block(const BlockStamp& stamp, std::span<uint8_t> out);
// Reads what the block in `in` says, checking CRC and payload.
BlockReading read_block(std::span<const uint8_t> in);

// The one-line account of a block that failed its check, for failure messages.
std::string describe(const BlockReading& reading);

}  // namespace zelko::scenarios
