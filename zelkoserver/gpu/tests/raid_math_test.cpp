// The RAID arithmetic against the parity library (the oracle): field
// operations over all inputs, the engine's tables, parity generation and
// update, and every one- and two-erasure recovery of a row.
#include "zelkoserver/gpu/device/raid_math.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t kWords = zk::kRaidPageWords;
constexpr size_t kBytes = zk::kRaidPageBytes;

// A row of pages: data 0..d-1 followed by P and Q, plus one guard page after
// them whose content must survive every call.
class Row {
public:
    // The seed mixes in d, so Row(9, 5) draws from 5009 and each layout gets its own repeatable
    // content. P and Q start out random too: a test that needs valid parity has to generate it
    // first.
    explicit Row(uint32_t d, uint64_t seed = 1) : d_(d) {
        // Three pages come on top of the data: P at index d, Q at d + 1 and the guard at d + 2.
        // The memory comes from aligned_alloc and so has to go back through free, which is why the
        // pointer carries its own deleter.
        memory_.reset(static_cast<uint64_t*>(std::aligned_alloc(64, (d + 3) * kBytes)));
        std::mt19937_64 random(seed * 1000 + d);
        for (size_t i = 0; i < (d + 3) * kWords; ++i) memory_.get()[i] = random();
        // Taken only after the random fill, since this copy is what guard_intact compares with
        // later. An overrun past the end of Q lands in the guard page first.
        guard_.assign(page(d + 2), page(d + 2) + kWords);
    }
    // One index covers the whole row, which lets the erasure tests name data and parity columns
    // alike. There is no range check: i must stay at or below d + 2.
    uint64_t* page(uint32_t i) { return memory_.get() + i * kWords; }
    uint64_t* data(uint32_t j) { return page(j); }
    uint64_t* p() { return page(d_); }
    uint64_t* q() { return page(d_ + 1); }
    // The list holds pointers into the row, not copies. A list taken before a page is spoiled or
    // recovered still shows the page's current content, and it is valid only while the row lives.
    std::vector<const uint64_t*> sources() {
        std::vector<const uint64_t*> out;
        for (uint32_t j = 0; j < d_; ++j) out.push_back(data(j));
        return out;
    }
    std::vector<uint64_t*> writable_sources() {
        std::vector<uint64_t*> out;
        for (uint32_t j = 0; j < d_; ++j) out.push_back(data(j));
        return out;
    }
    bool guard_intact() { return std::memcmp(guard_.data(), page(d_ + 2), kBytes) == 0; }

private:
    struct Free {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    uint32_t d_;
    std::unique_ptr<uint64_t, Free> memory_;
    std::vector<uint64_t> guard_;
};

// The library's P and Q of the row's data. It wants at least two sources, so a
// single data page gets a zero page beside it: a zero block adds nothing to
// either sum.
void oracle_pq(Row& row, uint32_t d, uint64_t* p, uint64_t* q) {
    // Has to outlive the library call, because the array keeps only its address.
    std::vector<uint64_t> zero(kWords, 0);
    std::vector<void*> array;
    for (uint32_t j = 0; j < d; ++j) array.push_back(row.data(j));
    if (d == 1) array.push_back(zero.data());
    array.push_back(p);
    array.push_back(q);
    // The count includes the outputs, which come last in the array: six data pages give 8 entries,
    // and one data page with its zero page gives 4.
    ASSERT_EQ(pq_gen(static_cast<int>(array.size()), static_cast<int>(kBytes), array.data()), 0);
}

void oracle_xor(Row& row, uint32_t d, uint64_t* p) {
    std::vector<uint64_t> zero(kWords, 0);
    std::vector<void*> array;
    for (uint32_t j = 0; j < d; ++j) array.push_back(row.data(j));
    if (d == 1) array.push_back(zero.data());
    array.push_back(p);
    // Only P follows the sources here, so a single data page gives 3 entries.
    ASSERT_EQ(xor_gen(static_cast<int>(array.size()), static_cast<int>(kBytes), array.data()), 0);
}

bool same_page(const uint64_t* a, const uint64_t* b) { return std::memcmp(a, b, kBytes) == 0; }

std::vector<uint64_t> copy_page(const uint64_t* page) { return {page, page + kWords}; }

// Every word becomes 0xA5A5A5A5A5A5A5A5, so a result left over from an earlier step cannot pass
// for a fresh one.
void spoil(uint64_t* page) { std::memset(page, 0xA5, kBytes); }

TEST(RaidMath, FieldMultiplyAndInverseMatchTheOracleOverAllInputs) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The qualified name is the code under test and the unqualified one is the library's.
            ASSERT_EQ(zk::gf_mul(a, b), gf_mul(a, b)) << a << " * " << b;
        }
        // Zero is included although it has no inverse: both sides must return the same value for
        // it.
        ASSERT_EQ(zk::gf_inv(a), gf_inv(a)) << a;
    }
    // The polynomial shows in the reduction of the top bit.
    EXPECT_EQ(zk::gf_mul(2, 0x80), 0x1D);
}

TEST(RaidMath, PowersOfTheGeneratorCoverEveryNonZeroByte) {
    std::vector<int> seen(256, 0);
    for (uint32_t e = 0; e < 255; ++e) ++seen[zk::gf_exp(static_cast<int32_t>(e))];
    EXPECT_EQ(seen[0], 0);
    for (int v = 1; v < 256; ++v) EXPECT_EQ(seen[v], 1) << v;
    // The range passes the period of 255 on both sides, so exponents have to be reduced in both
    // directions. For e = 300 the powers are those of 45 and 210, whose sum 255 gives 1.
    for (int32_t e = -300; e <= 300; ++e) {
        ASSERT_EQ(zk::gf_mul(zk::gf_exp(e), zk::gf_exp(-e)), 1) << e;
    }
    EXPECT_EQ(zk::gf_pow(0, 0), 1);
    EXPECT_EQ(zk::gf_pow(0, 5), 0);
}

TEST(RaidMath, EngineTablesHoldPowersAndLogarithmsOfTwo) {
    uint32_t pow[zk::kGfPowTableSize];
    uint32_t log[zk::kGfLogTableSize];
    // Entries the builder leaves unwritten stay at 0xFFFFFFFF, which is no byte value and fails
    // the comparisons below.
    std::memset(pow, 0xFF, sizeof pow);
    std::memset(log, 0xFF, sizeof log);
    zk::gf_build_tables(pow, log);

    unsigned char power = 1;
    for (uint32_t i = 0; i < zk::kGfPowTableSize; ++i) {
        ASSERT_EQ(pow[i], power) << i;
        // The powers repeat from exponent 255 on, where the power is 1 again. Its logarithm must
        // stay 0 and not become 255, so only the first cycle is compared.
        if (i < 255) {
            ASSERT_EQ(log[power], i) << i;
        }
        power = gf_mul(power, 2);
    }
    // Zero has no logarithm and its entry equals that of 1. The multiplication therefore has to
    // treat a zero factor separately, which the loops below check by starting at 0.
    EXPECT_EQ(log[0], 0u);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(zk::gf_mul_tbl(pow, log, a, b), gf_mul(a, b)) << a << " * " << b;
        }
        ASSERT_EQ(zk::gf_inv_tbl(pow, log, a), gf_inv(a)) << a;
    }
}

TEST(RaidMath, PackedMultiplicationMatchesTheOracleBytewise) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 2000; ++round) {
        // The first 256 rounds repeat one byte value in all eight positions and multiply it by
        // itself, as c equals round there. Later rounds use random words while c wraps around and
        // passes through all coefficients again.
        const uint64_t x = round < 256 ? 0x0101010101010101ull * round : random();
        const uint8_t c = static_cast<uint8_t>(round);
        const uint64_t twice = zk::gf_mul2_u64(x);
        const uint64_t times_c = zk::gf_mul_u64(c, x);
        for (int byte = 0; byte < 8; ++byte) {
            const unsigned char v = static_cast<unsigned char>(x >> (8 * byte));
            // Each byte is a field element of its own, so nothing may carry into its neighbour: a
            // byte 0x80 doubles to 0x1D and the next byte stays unaffected.
            ASSERT_EQ(static_cast<unsigned char>(twice >> (8 * byte)), gf_mul(2, v));
            ASSERT_EQ(static_cast<unsigned char>(times_c >> (8 * byte)), gf_mul(c, v));
        }
    }
}

TEST(RaidMath, ParityGenerationMatchesTheOracleForOneToThirtyDataPages) {
    for (uint32_t d = 1; d <= 30; ++d) {
        Row row(d);
        std::vector<uint64_t> p(kWords), q(kWords), xor_p(kWords);
        oracle_pq(row, d, p.data(), q.data());
        oracle_xor(row, d, xor_p.data());
        // Cross-checks the two library functions, so that one expected P can serve both
        // comparisons below.
        ASSERT_TRUE(same_page(p.data(), xor_p.data()));

        const auto sources = row.sources();
        zk::pq_gen(d, sources.data(), row.p(), row.q());
        EXPECT_TRUE(same_page(row.p(), p.data())) << "P, d = " << d;
        EXPECT_TRUE(same_page(row.q(), q.data())) << "Q, d = " << d;

        spoil(row.p());
        zk::xor_gen(d, sources.data(), row.p());
        EXPECT_TRUE(same_page(row.p(), p.data())) << "xor, d = " << d;

        spoil(row.p());
        spoil(row.q());
        // A null P asks for Q alone. Both pages were spoiled just before, so Q must be written
        // anew while P keeps the fill pattern.
        zk::pq_gen(d, sources.data(), nullptr, row.q());
        EXPECT_TRUE(same_page(row.q(), q.data())) << "Q alone, d = " << d;
        EXPECT_EQ(row.p()[0], 0xA5A5A5A5A5A5A5A5ull) << "P untouched when not asked for";
        EXPECT_TRUE(row.guard_intact()) << d;
    }
}

TEST(RaidMath, ZeroDataGivesZeroParity) {
    Row row(6);
    for (uint32_t j = 0; j < 6; ++j) std::memset(row.data(j), 0, kBytes);
    const auto sources = row.sources();
    zk::pq_gen(6, sources.data(), row.p(), row.q());
    const std::vector<uint64_t> zero(kWords, 0);
    EXPECT_TRUE(same_page(row.p(), zero.data()));
    EXPECT_TRUE(same_page(row.q(), zero.data()));
}

TEST(RaidMath, ParityUpdateEqualsRegeneration) {
    for (uint32_t d : {1u, 2u, 3u, 5u, 8u, 17u, 30u}) {
        for (uint32_t j = 0; j < d; ++j) {
            Row row(d, j + 2);
            // The update works on existing parity, so the row must start with a P and Q that match
            // its data.
            oracle_pq(row, d, row.p(), row.q());
            // The update needs the old content as well as the new, and the page is about to be
            // overwritten in place.
            const auto old_data = copy_page(row.data(j));
            std::mt19937_64 random(d * 100 + j);
            for (size_t i = 0; i < kWords; ++i) row.data(j)[i] = random();

            zk::pq_update(j, old_data.data(), row.data(j), row.p(), row.q());

            std::vector<uint64_t> p(kWords), q(kWords);
            // Regenerated into separate buffers, since writing into the row would replace the
            // updated parity before it is compared.
            oracle_pq(row, d, p.data(), q.data());
            ASSERT_TRUE(same_page(row.p(), p.data())) << "P, d = " << d << ", j = " << j;
            ASSERT_TRUE(same_page(row.q(), q.data())) << "Q, d = " << d << ", j = " << j;

            // A row without Q: P alone is updated.
            const auto before = copy_page(row.data(j));
            // Flipping every bit makes the difference between old and new all ones, so each word
            // of P has to change.
            for (size_t i = 0; i < kWords; ++i) row.data(j)[i] = ~row.data(j)[i];
            // From here on the row's Q no longer matches its data, which is why only P is
            // compared.
            zk::pq_update(j, before.data(), row.data(j), row.p(), nullptr);
            oracle_pq(row, d, p.data(), q.data());
            ASSERT_TRUE(same_page(row.p(), p.data())) << "P only, d = " << d << ", j = " << j;
            ASSERT_TRUE(row.guard_intact());
        }
    }
}

// The columns of a row: data 0..d-1, then P (index d) and Q (index d + 1).
// Each case loses the named columns, recovers them with the matching
// function, and must give back the original row.
void lose_and_recover(uint32_t d, uint32_t lost_a, uint32_t lost_b) {
    // Column indexes stay below 64, so each pair of lost columns gets its own seed. Equal
    // arguments mean a single loss; otherwise lost_a must be the smaller, because the branches
    // below expect data before parity and P before Q.
    Row row(d, 1000 + lost_a * 64 + lost_b);
    oracle_pq(row, d, row.p(), row.q());
    std::vector<std::vector<uint64_t>> original;
    for (uint32_t i = 0; i < d + 2; ++i) original.push_back(copy_page(row.page(i)));

    const uint32_t kP = d;
    const uint32_t kQ = d + 1;
    spoil(row.page(lost_a));
    if (lost_b != lost_a) spoil(row.page(lost_b));
    auto data = row.writable_sources();
    const auto sources = row.sources();

    const bool two = lost_b != lost_a;
    const uint32_t x = lost_a;
    const uint32_t y = lost_b;
    // A single lost data page is recovered twice, by P and then by Q. The first result is checked
    // on the spot and spoiled again; the second is checked by the loop at the end.
    if (!two && x < d) {
        zk::recover_1p(d, data.data(), x, row.p());
        ASSERT_TRUE(same_page(row.data(x), original[x].data())) << "by P: d " << d << " x " << x;
        spoil(row.data(x));
        zk::recover_1q(d, data.data(), x, row.q());
    } else if (!two && x == kP) {
        zk::xor_gen(d, sources.data(), row.p());
    } else if (!two && x == kQ) {
        zk::pq_gen(d, sources.data(), nullptr, row.q());
    } else if (x < d && y < d) {
        zk::recover_2data(d, data.data(), x, y, row.p(), row.q());
    } else if (x < d && y == kP) {
        zk::recover_data_p(d, data.data(), x, row.p(), row.q());
    } else if (x < d && y == kQ) {
        // The data page has to come back first, from P, because Q is then computed over all data
        // pages. In the other order Q would be built from the spoiled page.
        zk::recover_1p(d, data.data(), x, row.p());
        zk::pq_gen(d, sources.data(), nullptr, row.q());
    } else {  // P and Q
        zk::pq_gen(d, sources.data(), row.p(), row.q());
    }

    // Covers the surviving columns too, so a recovery that damages one of its inputs also fails.
    for (uint32_t i = 0; i < d + 2; ++i) {
        ASSERT_TRUE(same_page(row.page(i), original[i].data()))
            << "d " << d << ", lost " << lost_a << " and " << lost_b << ", column " << i;
    }
    std::vector<void*> array;
    for (uint32_t i = 0; i < d + 2; ++i) array.push_back(row.page(i));
    // The library's check needs at least two sources, so a row with one data page relies on the
    // comparison above alone.
    if (d >= 2) {
        EXPECT_EQ(pq_check(static_cast<int>(array.size()), kBytes, array.data()), 0);
    }
    ASSERT_TRUE(row.guard_intact());
}

TEST(RaidMath, EveryOneAndTwoErasureRecoversTheRow) {
    for (uint32_t d : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 16u, 29u, 30u}) {
        for (uint32_t a = 0; a < d + 2; ++a) {
            // Starting at b = a adds the single losses to the pairs: 30 data pages make 32 columns
            // and 528 cases.
            for (uint32_t b = a; b < d + 2; ++b) {
                lose_and_recover(d, a, b);
                // A failed ASSERT leaves only the helper, so without this the loops would run on
                // through the remaining cases.
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(RaidMath, TwoDataRecoveryTakesTheLostIndexesInEitherOrder) {
    const uint32_t d = 9;
    Row row(d, 5);
    oracle_pq(row, d, row.p(), row.q());
    const auto d2 = copy_page(row.data(2));
    const auto d7 = copy_page(row.data(7));
    spoil(row.data(2));
    spoil(row.data(7));
    auto data = row.writable_sources();
    // The larger index goes first here, whereas the exhaustive test passes the smaller first. Each
    // page must still get its own content back.
    zk::recover_2data(d, data.data(), 7, 2, row.p(), row.q());
    EXPECT_TRUE(same_page(row.data(2), d2.data()));
    EXPECT_TRUE(same_page(row.data(7), d7.data()));
}

// A warp splits each page among its lanes; the lanes together must write every
// word exactly once and give the single-lane result.
TEST(RaidMath, LaneRangesTogetherComputeTheWholePage) {
    const uint32_t d = 7;
    // Three covers a lane count that is not a power of two.
    for (uint32_t lanes : {2u, 3u, 8u, 32u}) {
        Row row(d, lanes);
        const auto sources = row.sources();
        auto data = row.writable_sources();
        std::vector<uint64_t> p(kWords), q(kWords);
        oracle_pq(row, d, p.data(), q.data());

        spoil(row.p());
        spoil(row.q());
        // The lanes run one after another in place of a warp. A word that no lane writes keeps the
        // fill pattern and shows up in the comparison.
        for (uint32_t lane = 0; lane < lanes; ++lane) zk::pq_gen(d, sources.data(), row.p(), row.q(), lane, lanes);
        EXPECT_TRUE(same_page(row.p(), p.data())) << lanes;
        EXPECT_TRUE(same_page(row.q(), q.data())) << lanes;

        spoil(row.p());
        for (uint32_t lane = 0; lane < lanes; ++lane) zk::xor_gen(d, sources.data(), row.p(), lane, lanes);
        EXPECT_TRUE(same_page(row.p(), p.data())) << lanes;

        const auto d1 = copy_page(row.data(1));
        const auto d4 = copy_page(row.data(4));
        spoil(row.data(1));
        spoil(row.data(4));
        // Uses the P and Q the lanes have just produced, so both must be complete before the data
        // pages are spoiled.
        for (uint32_t lane = 0; lane < lanes; ++lane) {
            zk::recover_2data(d, data.data(), 1, 4, row.p(), row.q(), lane, lanes);
        }
        EXPECT_TRUE(same_page(row.data(1), d1.data())) << lanes;
        EXPECT_TRUE(same_page(row.data(4), d4.data())) << lanes;

        // Updating twice with the same change would cancel out: each word once.
        const auto old = copy_page(row.data(3));
        // The mask is different for each word and nowhere zero, so a word that is skipped or
        // updated twice leaves wrong parity behind.
        for (size_t i = 0; i < kWords; ++i) row.data(3)[i] ^= 0x0123456789ABCDEFull + i;
        for (uint32_t lane = 0; lane < lanes; ++lane) {
            zk::pq_update(3, old.data(), row.data(3), row.p(), row.q(), lane, lanes);
        }
        oracle_pq(row, d, p.data(), q.data());
        EXPECT_TRUE(same_page(row.p(), p.data())) << lanes;
        EXPECT_TRUE(same_page(row.q(), q.data())) << lanes;

        spoil(row.data(5));
        // The destination comes first. This overwrites a data page with Q and leaves the row
        // inconsistent, so it has to be the last step of the round.
        for (uint32_t lane = 0; lane < lanes; ++lane) zk::copy_page(row.data(5), row.q(), lane, lanes);
        EXPECT_TRUE(same_page(row.data(5), q.data())) << lanes;
        EXPECT_TRUE(row.guard_intact());
    }
}

}  // namespace
