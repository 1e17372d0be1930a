#include "zelkoserver/platform/scramble.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The first states of the (13, 7, 17) xorshift generator started at 1.
constexpr uint64_t kState1 = 0x0000000040822041ull;
constexpr uint64_t kState2 = 0x100041060C011441ull;

uint64_t step(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

TEST(Scramble, KeystreamOfAKnownSeed) {
    ASSERT_EQ(step(1), kState1);
    ASSERT_EQ(step(kState1), kState2);

    struct Case {
        uint64_t length;
        std::vector<uint8_t> expected;  // scrambled zeros
    } cases[] = {
        {0, {}},
        // 5 bytes: the top five bytes of the first state, most significant first.
        {5, {0x00, 0x00, 0x00, 0x00, 0x40}},
        // 8 bytes: the first state, little-endian.
        {8, {0x41, 0x20, 0x82, 0x40, 0x00, 0x00, 0x00, 0x00}},
        // 13 bytes: the first state, then the top five bytes of the second.
        {13, {0x41, 0x20, 0x82, 0x40, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x41, 0x06, 0x0C}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(c.length + 3, 0);  // 3 guard bytes stay untouched
        xorshift_scramble(buf.data(), c.length, 1);
        std::vector<uint8_t> head(buf.begin(), buf.begin() + static_cast<long>(c.length));
        EXPECT_EQ(head, c.expected) << c.length;
        EXPECT_EQ(buf[c.length], 0);
        EXPECT_EQ(buf[c.length + 1], 0);
        EXPECT_EQ(buf[c.length + 2], 0);
    }
}

TEST(Scramble, RoundTripAndSeedMatters) {
    std::vector<uint8_t> original(1003);
    for (size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (uint64_t seed : {0x1ull, 0x0123456789ABCDEFull, ~0ull}) {
        auto buf = original;
        // An odd start address: the buffer needs no alignment.
        xorshift_scramble(buf.data() + 1, buf.size() - 1, seed);
        EXPECT_NE(buf, original);
        auto other = buf;
        xorshift_scramble(other.data() + 1, other.size() - 1, seed + 1);
        EXPECT_NE(other, original);
        xorshift_scramble(buf.data() + 1, buf.size() - 1, seed);
        EXPECT_EQ(buf, original);
    }
}

TEST(Scramble, SeedZeroLeavesTheBuffer) {
    std::array<uint8_t, 21> buf{};
    buf.fill(0xA5);
    auto before = buf;
    xorshift_scramble(buf.data(), buf.size(), 0);
    EXPECT_EQ(buf, before);
}

}  // namespace
