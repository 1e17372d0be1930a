// RAID parity arithmetic over 4 KiB pages, shared by the kernels and the CPU.
//
// Theory
// ------
// The field is GF(2^8): bytes are polynomials over GF(2) of degree < 8,
// addition is XOR, and multiplication is polynomial multiplication reduced
// modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D). The element g = 2 (the polynomial
// x) generates the multiplicative group: g^0 .. g^254 are the 255 non-zero
// bytes and g^255 = 1. Multiplying by g is a shift left by one bit, XORed with
// 0x1D when the top bit falls out; eight bytes packed in a 64-bit word are
// multiplied at once that way (gf_mul2_u64).
//
// A row holds data blocks D_0 .. D_{d-1}, in coefficient order, and
//     P = D_0 + D_1 + ... + D_{d-1}
//     Q = g^0 D_0 + g^1 D_1 + ... + g^{d-1} D_{d-1}
// byte by byte. Q is computed by Horner's rule from the last block down,
//     Q = (((D_{d-1}) g + D_{d-2}) g + ...) g + D_0,
// so it needs only multiplications by g. Both are linear: zero data gives zero
// parity, and changing D_j by delta changes P by delta and Q by g^j delta
// (pq_update).
//
// Recovery, with P_x, Q_x (P_xy, Q_xy) the sums over the surviving data blocks:
// - one data block x, P present:  D_x = P + P_x                     (recover_1p)
// - one data block x, Q present:  g^x D_x = Q + Q_x, so
//                                 D_x = g^{-x} (Q + Q_x)            (recover_1q)
// - two data blocks x != y: with a = P + P_xy = D_x + D_y and
//   b = Q + Q_xy = g^x D_x + g^y D_y, replacing D_y by a + D_x in b gives
//   (g^x + g^y) D_x = b + g^y a, hence
//       D_x = A a + B b,  A = g^{y-x} / (g^{y-x} + 1),  B = g^{-x} / (g^{y-x} + 1)
//   and D_y = a + D_x. g^{y-x} + 1 is non-zero because 0 < |y - x| < 255.
//                                                                  (recover_2data)
// - a data block and P: D_x from Q as above, then P regenerated (recover_data_p)
// - P, Q or both: regenerate from the data (xor_gen, pq_gen).
// This is the parity of common software RAID 6 and of the parity library the
// tests compare against, so both can check our parity bit for bit.
//
// Page loops
// ----------
// Every page function takes a lane range (lane, lanes): the page is cut into
// tiles of ZK_LANE_WORDS words and lane l handles tiles l, l + lanes, ... One
// warp on the GPU calls it with (lane, 32); the CPU calls it with (0, 1). Each
// tile's sums are kept in registers while the sources stream through, so every
// source and every result is touched once.
#pragma once

#include <cstdint>

#include "zelkoserver/gpu/device/zk_port.h"

namespace zk {

constexpr uint32_t kRaidPageBytes = 4096;
constexpr uint32_t kRaidPageWords = kRaidPageBytes / 8;
constexpr uint32_t kGfPolynomial = 0x11D;
constexpr uint32_t kGfGenerator = 2;
// Sizes of the engine's power and logarithm tables (entries of 4 bytes).
constexpr uint32_t kGfPowTableSize = 512;
constexpr uint32_t kGfLogTableSize = 256;

// ---- Scalar field operations ----------------------------------------------

ZK_HD constexpr uint8_t gf_mul2(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? (kGfPolynomial & 0xFF) : 0));
}

ZK_HD constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b != 0; b = static_cast<uint8_t>(b >> 1)) {
        if (b & 1) product ^= a;
        a = gf_mul2(a);
    }
    return product;
}

// a^e for any e >= 0 (a^0 = 1, also for a = 0).
ZK_HD constexpr uint8_t gf_pow(uint8_t a, uint32_t e) {
    uint8_t result = 1;
    for (; e != 0; e >>= 1) {
        if (e & 1) result = gf_mul(result, a);
        a = gf_mul(a, a);
    }
    return result;
}

// The multiplicative inverse: a^254, since a^255 = 1. Zero has none and maps to 0.
ZK_HD constexpr uint8_t gf_inv(uint8_t a) { return a == 0 ? 0 : gf_pow(a, 254); }

// g^e for a signed exponent, reduced modulo the group order 255.
ZK_HD constexpr uint8_t gf_exp(int32_t e) {
    const int32_t r = e % 255;
    return gf_pow(kGfGenerator, static_cast<uint32_t>(r < 0 ? r + 255 : r));
}

// Fills the engine's tables: pow[i] = g^(i mod 255) for i < 512, so the sum
// of two logarithms indexes it without a reduction; log[g^i] = i for
// i < 255, and log[0] = 0 (zero has no logarithm; callers test for it).
ZK_HD inline void gf_build_tables(uint32_t* pow, uint32_t* log) {
    log[0] = 0;
    uint8_t x = 1;
    for (uint32_t i = 0; i < kGfPowTableSize; ++i) {
        pow[i] = x;
        if (i < 255) log[x] = i;
        x = gf_mul2(x);
    }
}

ZK_HD inline uint8_t gf_mul_tbl(const uint32_t* pow, const uint32_t* log, uint8_t a, uint8_t b) {
    return (a == 0 || b == 0) ? 0 : static_cast<uint8_t>(pow[log[a] + log[b]]);
}

ZK_HD inline uint8_t gf_inv_tbl(const uint32_t* pow, const uint32_t* log, uint8_t a) {
    return a == 0 ? 0 : static_cast<uint8_t>(pow[255 - log[a]]);
}

// ---- Packed field operations: eight bytes per word ------------------------

// Each byte times g. The top bits select the bytes to reduce:
// (high << 1) - (high >> 7) is 0xFF in exactly those bytes (modulo 2^64 the
// carry out of the top byte vanishes).
ZK_HD inline uint64_t gf_mul2_u64(uint64_t x) {
    const uint64_t high = x & 0x8080808080808080ull;
    const uint64_t reduce = (high << 1) - (high >> 7);
    return ((x << 1) & 0xFEFEFEFEFEFEFEFEull) ^ (reduce & 0x1D1D1D1D1D1D1D1Dull);
}

// Each byte times the constant c.
ZK_HD inline uint64_t gf_mul_u64(uint8_t c, uint64_t x) {
    uint64_t product = 0;
    for (; c != 0; c = static_cast<uint8_t>(c >> 1)) {
        if (c & 1) product ^= x;
        x = gf_mul2_u64(x);
    }
    return product;
}

namespace raid_detail {

constexpr uint32_t kTileWords = ZK_LANE_WORDS;
constexpr uint32_t kPageTiles = kRaidPageWords / kTileWords;
static_assert(kRaidPageWords % kTileWords == 0, "a page is a whole number of tiles");
constexpr uint32_t kNone = ~0u;

// p = XOR of the tile at word `base` of src[0..d-1], leaving out index skip.
ZK_HD inline void xor_tile(uint32_t d, const uint64_t* const* src, uint32_t skip, uint32_t base,
                           uint64_t* p) {
    ZK_UNROLL
    for (uint32_t k = 0; k < kTileWords; ++k) p[k] = 0;
    for (uint32_t j = 0; j < d; ++j) {
        if (j == skip) continue;
        const uint64_t* s = src[j] + base;
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) p[k] ^= s[k];
    }
}

// P and Q sums of the tile at word `base`, leaving out indexes x and y: the
// left-out blocks count as zero, but Horner's rule still multiplies by g at
// their position, so every other block keeps its coefficient g^j.
ZK_HD inline void pq_tile(uint32_t d, const uint64_t* const* src, uint32_t x, uint32_t y,
                          uint32_t base, uint64_t* p, uint64_t* q) {
    ZK_UNROLL
    for (uint32_t k = 0; k < kTileWords; ++k) p[k] = q[k] = 0;
    for (uint32_t j = d; j-- > 0;) {
        if (j == x || j == y) {
            ZK_UNROLL
            for (uint32_t k = 0; k < kTileWords; ++k) q[k] = gf_mul2_u64(q[k]);
            continue;
        }
        const uint64_t* s = src[j] + base;
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) {
            const uint64_t v = s[k];
            p[k] ^= v;
            q[k] = gf_mul2_u64(q[k]) ^ v;
        }
    }
}

// v = c * v for every word of the tile.
ZK_HD inline void mul_tile(uint8_t c, uint64_t* v) {
    uint64_t product[kTileWords];
    ZK_UNROLL
    for (uint32_t k = 0; k < kTileWords; ++k) product[k] = 0;
    for (; c != 0; c = static_cast<uint8_t>(c >> 1)) {
        if (c & 1) {
            ZK_UNROLL
            for (uint32_t k = 0; k < kTileWords; ++k) product[k] ^= v[k];
        }
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) v[k] = gf_mul2_u64(v[k]);
    }
    ZK_UNROLL
    for (uint32_t k = 0; k < kTileWords; ++k) v[k] = product[k];
}

ZK_HD inline void store_tile(uint64_t* dst, const uint64_t* v) {
    ZK_UNROLL
    for (uint32_t k = 0; k < kTileWords; ++k) dst[k] = v[k];
}

}  // namespace raid_detail

// ---- Page functions ---------------------------------------------------------
// Pages are kRaidPageBytes long and 8-byte aligned. Data pages are given in
// coefficient order (index j has coefficient g^j in Q). Outputs must not
// overlap the inputs, except where a function says it updates in place.

// p = D_0 + ... + D_{d-1}; d >= 1.
ZK_VECTOR_CLONES ZK_HD inline void xor_gen(uint32_t d, const uint64_t* const* data, uint64_t* p,
                                           uint32_t lane = 0, uint32_t lanes = 1) {
    using namespace raid_detail;
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t acc[kTileWords];
        xor_tile(d, data, kNone, base, acc);
        store_tile(p + base, acc);
    }
}

// p = XOR of the data, q = sum of g^j D_j; d >= 1. p may be null when only Q
// is wanted.
ZK_VECTOR_CLONES ZK_HD inline void pq_gen(uint32_t d, const uint64_t* const* data, uint64_t* p,
                                          uint64_t* q, uint32_t lane = 0, uint32_t lanes = 1) {
    using namespace raid_detail;
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t pt[kTileWords];
        uint64_t qt[kTileWords];
        pq_tile(d, data, kNone, kNone, base, pt, qt);
        if (p != nullptr) store_tile(p + base, pt);
        store_tile(q + base, qt);
    }
}

// Data block j changes from old_data to new_data: p and q are updated in place.
// q may be null for a row without Q.
ZK_VECTOR_CLONES ZK_HD inline void pq_update(uint32_t j, const uint64_t* old_data,
                                             const uint64_t* new_data, uint64_t* p, uint64_t* q,
                                             uint32_t lane = 0, uint32_t lanes = 1) {
    using namespace raid_detail;
    const uint8_t c = gf_exp(static_cast<int32_t>(j));
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t delta[kTileWords];
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) {
            delta[k] = old_data[base + k] ^ new_data[base + k];
            p[base + k] ^= delta[k];
        }
        if (q == nullptr) continue;
        mul_tile(c, delta);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) q[base + k] ^= delta[k];
    }
}

// dst = src.
ZK_HD inline void copy_page(uint64_t* dst, const uint64_t* src, uint32_t lane = 0, uint32_t lanes = 1) {
    using namespace raid_detail;
    for (uint32_t t = lane; t < kPageTiles; t += lanes) store_tile(dst + t * kTileWords, src + t * kTileWords);
}

// Data block x is lost: data[x] = P + the other data blocks.
ZK_VECTOR_CLONES ZK_HD inline void recover_1p(uint32_t d, uint64_t* const* data, uint32_t x,
                                              const uint64_t* p, uint32_t lane = 0,
                                              uint32_t lanes = 1) {
    using namespace raid_detail;
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t acc[kTileWords];
        xor_tile(d, data, x, base, acc);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) acc[k] ^= p[base + k];
        store_tile(data[x] + base, acc);
    }
}

// Data block x is lost and P is not at hand: data[x] = g^{-x} (Q + Q_x).
ZK_VECTOR_CLONES ZK_HD inline void recover_1q(uint32_t d, uint64_t* const* data, uint32_t x,
                                              const uint64_t* q, uint32_t lane = 0,
                                              uint32_t lanes = 1) {
    using namespace raid_detail;
    const uint8_t g_minus_x = gf_exp(-static_cast<int32_t>(x));
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t pt[kTileWords];
        uint64_t qt[kTileWords];
        pq_tile(d, data, x, kNone, base, pt, qt);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) qt[k] ^= q[base + k];
        mul_tile(g_minus_x, qt);
        store_tile(data[x] + base, qt);
    }
}

// Data blocks x and y (x != y) are lost: both are rebuilt from P and Q.
ZK_VECTOR_CLONES ZK_HD inline void recover_2data(uint32_t d, uint64_t* const* data, uint32_t x,
                                                 uint32_t y, const uint64_t* p, const uint64_t* q,
                                                 uint32_t lane = 0, uint32_t lanes = 1) {
    using namespace raid_detail;
    const uint8_t g_y_minus_x = gf_exp(static_cast<int32_t>(y) - static_cast<int32_t>(x));
    const uint8_t denominator_inv = gf_inv(static_cast<uint8_t>(g_y_minus_x ^ 1));
    const uint8_t a_coef = gf_mul(g_y_minus_x, denominator_inv);
    const uint8_t b_coef = gf_mul(gf_exp(-static_cast<int32_t>(x)), denominator_inv);
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t a[kTileWords];
        uint64_t b[kTileWords];
        pq_tile(d, data, x, y, base, a, b);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) {
            a[k] ^= p[base + k];  // D_x + D_y
            b[k] ^= q[base + k];  // g^x D_x + g^y D_y
        }
        uint64_t dx[kTileWords];
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) dx[k] = a[k];
        mul_tile(a_coef, dx);
        mul_tile(b_coef, b);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) {
            dx[k] ^= b[k];
            a[k] ^= dx[k];  // D_y
        }
        store_tile(data[x] + base, dx);
        store_tile(data[y] + base, a);
    }
}

// Data block x and P are lost: data[x] from Q, then p regenerated.
ZK_VECTOR_CLONES ZK_HD inline void recover_data_p(uint32_t d, uint64_t* const* data, uint32_t x,
                                                  uint64_t* p, const uint64_t* q,
                                                  uint32_t lane = 0, uint32_t lanes = 1) {
    using namespace raid_detail;
    const uint8_t g_minus_x = gf_exp(-static_cast<int32_t>(x));
    for (uint32_t t = lane; t < kPageTiles; t += lanes) {
        const uint32_t base = t * kTileWords;
        uint64_t pt[kTileWords];
        uint64_t qt[kTileWords];
        pq_tile(d, data, x, kNone, base, pt, qt);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) qt[k] ^= q[base + k];
        mul_tile(g_minus_x, qt);
        ZK_UNROLL
        for (uint32_t k = 0; k < kTileWords; ++k) pt[k] ^= qt[k];
        store_tile(data[x] + base, qt);
        store_tile(p + base, pt);
    }
}

}  // namespace zk
