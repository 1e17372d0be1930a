#include "zelkoserver/platform/scramble.h"

namespace {

uint64_t next_state(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

}  // namespace

void xorshift_scramble(uint8_t* buffer, uint64_t length, uint64_t seed) {
    uint64_t x = seed;
    const uint64_t words = length / 8;
    for (uint64_t w = 0; w < words; ++w) {
        x = next_state(x);
        uint8_t* p = buffer + w * 8;
        // Byte by byte keeps it independent of the buffer's alignment and the
        // host's byte order: byte k of a little-endian word holds bits 8k..8k+7.
        for (int k = 0; k < 8; ++k) {
            p[k] ^= static_cast<uint8_t>(x >> (8 * k));
        }
    }
    const uint64_t rest = length % 8;
    if (rest != 0) {
        x = next_state(x);
        uint8_t* p = buffer + words * 8;
        for (uint64_t k = 0; k < rest; ++k) {
            p[k] ^= static_cast<uint8_t>(x >> (56 - 8 * k));
        }
    }
}
