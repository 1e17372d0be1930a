/*
 * Writes and checks blocks whose whole content follows from their stamp. encode_block lays down
 * the header and payload and seals them with a CRC; read_block undoes this in order, then derives
 * the payload again from the stamp it found and compares. No state is kept between calls, so a
 * block can be judged from its bytes alone. Whether the stamp is the right one for that address is
 * left to the caller.
 */
#include "tests/scenarios/block_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zelko::scenarios {
namespace {

constexpr uint64_t kMagic = 0x314B4C424E435A53ull;  // "SZCNBLK1" little-endian
constexpr size_t kHeaderBytes = 40;                 // magic and the stamp
// The CRC takes bytes 4092 to 4095, the last four of the block.
constexpr size_t kCrcAt = kScenarioBlock - 4;

// Each step can be reversed, so different inputs never give the same result. Stamps that differ in
// one field therefore differ in every full payload word.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// memcpy allows any alignment and stores the value in the host's byte order.
void put64(uint8_t* at, uint64_t value) {
    std::memcpy(at, &value, 8);
}
uint64_t get64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

// The payload words between the header and the CRC, from the stamp alone.
void fill_payload(const BlockStamp& stamp, uint8_t* out) {
    uint64_t state = mix(mix(mix(stamp.volume_uuid) ^ stamp.block) ^ stamp.sequence) ^ stamp.seed;
    // From byte 40 there is room for 506 whole words, up to byte 4088; the tail then fills 4088 to
    // 4091.
    for (size_t at = kHeaderBytes; at + 8 <= kCrcAt; at += 8) {
        state = mix(state);
        put64(out + at, state);
    }
    // The four bytes between the last whole word and the CRC.
    const uint32_t tail = static_cast<uint32_t>(mix(state));
    std::memcpy(out + kCrcAt - 4, &tail, 4);
}

uint32_t crc_of(const uint8_t* data) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(kCrcAt)));
}

}  // namespace

// `out` must hold a full block, as its size is not checked here. The CRC comes last because it
// covers everything written before it.
void encode_block(const BlockStamp& stamp, std::span<uint8_t> out) {
    uint8_t* at = out.data();
    put64(at, kMagic);
    put64(at + 8, stamp.volume_uuid);
    put64(at + 16, stamp.block);
    put64(at + 24, stamp.sequence);
    put64(at + 32, stamp.seed);
    fill_payload(stamp, at);
    const uint32_t crc = crc_of(at);
    std::memcpy(at + kCrcAt, &crc, 4);
}

// The order of the checks decides the answer: a zero block would otherwise count as a CRC
// mismatch, and bad_magic is reported only for a block whose CRC holds.
BlockReading read_block(std::span<const uint8_t> in) {
    BlockReading reading;
    const uint8_t* at = in.data();
    if (std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0; })) {
        reading.check = BlockCheck::zero;
        return reading;
    }
    // Filled before the checks, so even a damaged block can be reported with what it claims.
    reading.stamp = {get64(at + 8), get64(at + 16), get64(at + 24), get64(at + 32)};
    uint32_t stored;
    std::memcpy(&stored, at + kCrcAt, 4);
    if (stored != crc_of(at)) {
        reading.check = BlockCheck::bad_crc;
        return reading;
    }
    if (get64(at) != kMagic) {
        reading.check = BlockCheck::bad_magic;
        return reading;
    }
    uint8_t expected[kScenarioBlock];
    fill_payload(reading.stamp, expected);
    reading.check = std::memcmp(expected + kHeaderBytes, at + kHeaderBytes, kCrcAt - kHeaderBytes) == 0
                        ? BlockCheck::ok
                        : BlockCheck::bad_payload;
    return reading;
}

std::string describe(const BlockReading& reading) {
    const char* what = "ok";
    switch (reading.check) {
        case BlockCheck::ok: what = "whole"; break;
        case BlockCheck::zero: what = "zero"; break;
        case BlockCheck::bad_crc: what = "CRC mismatch"; break;
        case BlockCheck::bad_magic: what = "not a scenario block"; break;
        case BlockCheck::bad_payload: what = "payload does not match its stamp"; break;
    }
    return fmt::format("{} (says volume {:#x}, block {}, sequence {}, seed {})", what,
                       reading.stamp.volume_uuid, reading.stamp.block, reading.stamp.sequence,
                       reading.stamp.seed);
}

}  // namespace zelko::scenarios
