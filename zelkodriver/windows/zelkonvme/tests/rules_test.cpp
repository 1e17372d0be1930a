/*
 * Checks the driver's rule functions on plain data: each test hands a function a made-up
 * capability register, identify page or status field and compares the answer with a value worked
 * out by hand. Cap builds the register, while Identify and Namespace fill identify pages at the
 * offsets the rules read. The registration test joins these pieces: it feeds IoQueueDepth and
 * IsEmulatedVendor results into a RegistrationSource and inspects the built record byte by byte.
 * The tests share no state, so they can run in any order.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkodriver/windows/zelkonvme/zelkonvme.h"

namespace {

using namespace zelkonvme;

// Packs the fields at their NVMe CAP positions: MQES in bits 0-15, the timeout from bit 24, the
// doorbell stride from bit 32 and the minimum page size from bit 48. MQES is zero-based, so
// Cap(299) describes queues of up to 300 entries. A larger mqes than 0xFFFF would spill into the
// fields above it.
ULONG64 Cap(ULONG mqes, ULONG to = 20, ULONG dstrd = 0, ULONG mpsmin = 0) {
    return mqes | 1ull << 16 | static_cast<ULONG64>(to) << 24 |
           static_cast<ULONG64>(dstrd) << 32 | 1ull << 37 | static_cast<ULONG64>(mpsmin) << 48;
}

struct Identify {
    UCHAR bytes[kIdentifySize] = {};
    Identify(USHORT vid, USHORT ssvid, const char* sn, const char* mn, const char* subnqn = "") {
        bytes[0] = static_cast<UCHAR>(vid);
        bytes[1] = static_cast<UCHAR>(vid >> 8);
        bytes[2] = static_cast<UCHAR>(ssvid);
        bytes[3] = static_cast<UCHAR>(ssvid >> 8);
        pad(kIdSn, sn, 20);
        pad(kIdMn, mn, 40);
        pad(kIdFr, "FW1", 8);
        // Copies no terminator; the zeroed array supplies it, so an empty subnqn leaves the field
        // all zero.
        std::memcpy(bytes + kIdSubnqn, subnqn, std::strlen(subnqn));
    }
    void pad(ULONG at, const char* text, size_t n) {
        std::memset(bytes + at, ' ', n);
        // Longer text is cut to the field and shorter text keeps the spaces set above, so these
        // fields carry no terminator.
        std::memcpy(bytes + at, text, std::min(n, std::strlen(text)));
    }
};

struct Namespace {
    UCHAR bytes[kIdentifySize] = {};
    Namespace(ULONG64 nsze, UCHAR lbads, UCHAR format = 0) {
        std::memcpy(bytes, &nsze, 8);
        bytes[26] = format;
        // LBA format entries are four bytes each from byte 128, with the block size exponent in
        // the third byte. Format 1 therefore puts lbads at 128 + 4 + 2 = 134.
        bytes[128 + 4 * format + 2] = lbads;
    }
};

TEST(ZelkoNvmeRules, QueueDepthsFollowMqes) {
    struct Case {
        ULONG mqes, admin, io;
        USHORT exponent;
    };
    // The admin depth is MQES + 1, at most 128. The I/O depth is also rounded down to a power of
    // two and stops at 512: 299 allows 300 entries and gives 256, and 100 allows 101 and gives 64.
    const Case cases[] = {
        {299, 128, 256, 8},   {1023, 128, 512, 9}, {0xFFFF, 128, 512, 9},
        {63, 64, 64, 6},      {100, 101, 64, 6},   {511, 128, 512, 9},
        {1, 2, 2, 1},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(AdminQueueDepth(Cap(k.mqes)), k.admin) << k.mqes;
        EXPECT_EQ(IoQueueDepth(Cap(k.mqes)), k.io) << k.mqes;
        EXPECT_EQ(DepthExponent(IoQueueDepth(Cap(k.mqes))), k.exponent) << k.mqes;
    }
}

TEST(ZelkoNvmeRules, CapabilityFieldsGiveStrideTimeoutAndTransferPages) {
    EXPECT_EQ(DoorbellStride(Cap(1023, 20, 0)), 4u);
    EXPECT_EQ(DoorbellStride(Cap(1023, 20, 1)), 8u);
    EXPECT_EQ(ReadyTimeoutUs(Cap(1023, 0)), 0u);
    EXPECT_EQ(ReadyTimeoutUs(Cap(1023, 20)), 10000000u);
    // MDTS is an exponent: 5 gives 2^5 = 32 pages. Zero means no limit in NVMe and gets the cap of
    // 512, as does 10, which would be 1024.
    const std::pair<UCHAR, ULONG> pages[] = {{5, 32}, {10, 512}, {0, 512}, {9, 512}, {1, 2}};
    for (const auto& [mdts, want] : pages) {
        EXPECT_EQ(TransferPages(mdts), want) << int(mdts);
    }
}

TEST(ZelkoNvmeRules, QueueCountIsTheSmallerGrantPlusOne) {
    // Both halves of the grant are zero-based, with submission queues in the low 16 bits and
    // completion queues in the high 16. A grant of 100 in each would be 101 queues but is held to
    // 65.
    EXPECT_EQ(IoQueueCount(63u << 16 | 63u), 64u);
    EXPECT_EQ(IoQueueCount(64u << 16 | 64u), 65u);
    EXPECT_EQ(IoQueueCount(100u << 16 | 100u), 65u);
    EXPECT_EQ(IoQueueCount(7u), 1u);              // NCQA 0 below NSQA 7
    EXPECT_EQ(IoQueueCount(3u << 16 | 7u), 4u);   // NCQA below NSQA
    EXPECT_EQ(IoQueueCount(63u << 16 | 7u), 8u);  // NSQA 7
    EXPECT_EQ(EngineQueueCount(8), 6u);
    EXPECT_EQ(EngineQueueCount(2), 0u);
    EXPECT_EQ(EngineQueueCount(1), 0u);
}

TEST(ZelkoNvmeRules, NqnIsTheSubsystemNqnOrTheBuiltName) {
    CHAR nqn[kNqnLength];
    Identify with(0x1B36, 0x1AF4, "SER1", "Model", "nqn.2019-08.org.example:drive1");
    BuildNqn(with.bytes, 0x00010400, nqn);
    EXPECT_STREQ(nqn, "nqn.2019-08.org.example:drive1");
    // NVMe 1.0: always the built name, even with bytes where SUBNQN would be.
    BuildNqn(with.bytes, 0x00010000, nqn);
    // The built name is 27 characters of prefix, 8 hex digits for the two vendor ids, 20 of serial
    // and 40 of model: 95 in all, which is why the terminator is expected at index 95.
    const std::string built = std::string("nqn.2014.08.org.nvmexpress:1b361af4") +
                              "SER1                " + "Model" + std::string(35, ' ');
    EXPECT_EQ(std::string(nqn, 95), built);
    EXPECT_EQ(nqn[95], 0);
    Identify without(0x1E0F, 0x1E0F, "S", "M");
    BuildNqn(without.bytes, 0x00010400, nqn);
    EXPECT_EQ(std::string(nqn, 35), "nqn.2014.08.org.nvmexpress:1e0f1e0f");
    // A SUBNQN filling all 256 bytes is taken whole.
    Identify full(1, 1, "S", "M");
    std::memset(full.bytes + kIdSubnqn, 'q', kNqnLength);
    BuildNqn(full.bytes, 0x00010300, nqn);
    // A full field leaves no room for a terminator, so the comparison passes the length
    // explicitly.
    EXPECT_EQ(std::string(nqn, kNqnLength), std::string(kNqnLength, 'q'));
}

TEST(ZelkoNvmeRules, UsableCapacityKeepsTheReserveAndAlignment) {
    struct Case {
        ULONG64 nsze;
        ULONG lbads;
        ULONG64 want;
    };
    // The rule converts to 512-byte sectors, takes off 131072 and rounds down to a multiple of 8.
    // 250000000 blocks of 4096 bytes are 2000000000 sectors, which leaves 1999868928.
    const Case cases[] = {
        {1000000000, 9, 999868928},
        {250000000, 12, 1999868928},
        {131072, 9, 0},
        {131073, 9, 0},  // rounded down to 131072
        {131080, 9, 8},
        {16384, 12, 0},  // 131072 sectors exactly
        {1000000, 8, 0},  // blocks under 512 bytes
        {~0ull, 12, 0},   // does not fit 64 bits of sectors
    };
    for (const auto& k : cases) {
        EXPECT_EQ(UsableCapacity(k.nsze, k.lbads), k.want) << k.nsze << " " << k.lbads;
    }
}

TEST(ZelkoNvmeRules, RegistrationRecordLayout) {
    Identify id(0x1B36, 0x1AF4, "SERIAL", "MODEL", "");
    Namespace ns(250000000, 12, 1);
    CHAR nqn[kNqnLength];
    std::memset(nqn, 'n', sizeof(nqn));
    RegistrationSource s{};
    s.bar_address = 0x1000000000ull;
    s.bar_length = 16384;
    s.cap = Cap(299, 20, 1, 0);
    s.qp_id = 3;
    s.io_queue_objects = 8;
    s.io_depth = IoQueueDepth(s.cap);
    s.max_transfer_pages = 32;
    s.emulated = IsEmulatedVendor(0x1B36);
    s.identify_controller = id.bytes;
    s.identify_namespace = ns.bytes;
    s.nqn = nqn;
    s.namespace_id = 1;
    s.numa_node = 1;
    s.doorbell_physical = s.bar_address + 0x1000;
    PciNvmeRegistration r;
    // A nonzero fill makes a byte that BuildRegistration leaves unwritten show up in the zero
    // checks below.
    std::memset(&r, 0xCC, sizeof(r));
    BuildRegistration(&r, s);
    const auto* b = reinterpret_cast<const UCHAR*>(&r);
    auto u16 = [&](size_t at) { return b[at] | b[at + 1] << 8; };
    EXPECT_EQ(r.capacity_sectors, 1999868928u);
    EXPECT_EQ(*reinterpret_cast<const LONG*>(b + 24), 3);
    EXPECT_EQ(*reinterpret_cast<const ULONG*>(b + 28), 6u);
    EXPECT_EQ(u16(32), 8);   // stride
    EXPECT_EQ(u16(34), 1);   // emulated
    EXPECT_EQ(u16(36), 8);   // MQES 299
    EXPECT_EQ(u16(38), 32);
    EXPECT_EQ(u16(40), 12);
    EXPECT_EQ(u16(42), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 76), 223), std::string(223, 'n'));
    // The strings lie back to back: 223 bytes of NQN from 76 end at 299, then 40 of model, 20 of
    // serial and 8 of firmware end at 367, where a zero closes them.
    EXPECT_EQ(b[299], 'M');
    EXPECT_EQ(b[339], 'S');
    EXPECT_EQ(b[359], 'F');
    EXPECT_EQ(b[367], 0);
    EXPECT_EQ(*reinterpret_cast<const ULONG*>(b + 368), 10000u);
    EXPECT_EQ(*reinterpret_cast<const ULONG*>(b + 372), 1u);
    EXPECT_EQ(b[376], 1);
    EXPECT_EQ(b[417], 1);
    EXPECT_EQ(u16(418), 1);
    for (size_t at : {44, 75, 377, 383, 416, 420, 440, 447}) {
        EXPECT_EQ(b[at], 0) << at;
    }
    // No namespace: capacity 0, namespace 0.
    s.identify_namespace = nullptr;
    // The record still holds the first build, so these zeros must be written by the second one.
    s.namespace_id = 0;
    BuildRegistration(&r, s);
    EXPECT_EQ(r.capacity_sectors, 0u);
    EXPECT_EQ(r.namespace_id, 0u);
}

TEST(ZelkoNvmeRules, EmulatedVendors) {
    for (USHORT v : {0x15AD, 0x1B36}) {
        EXPECT_TRUE(IsEmulatedVendor(v)) << v;
    }
    // 0x1B35 and 0x15AE sit right beside the two accepted ids, so a range check or a masked
    // compare would fail here.
    for (USHORT v : {0x0000, 0x1E0F, 0x8086, 0x144D, 0x1B35, 0x15AE, 0xFFFF}) {
        EXPECT_FALSE(IsEmulatedVendor(v)) << v;
    }
}

TEST(ZelkoNvmeRules, CompletionStatusToSrbStatus) {
    auto field = [](ULONG sct, ULONG sc, ULONG phase = 0) {
        // The code takes bits 1-8 and the type bits 9-11, above the phase in bit 0. Type 2 with
        // code 0x81 gives 0x502.
        return static_cast<USHORT>(sct << 9 | sc << 1 | phase);
    };
    struct Case {
        ULONG sct, sc;
        UCHAR want;
    };
    // The type is judged before the code: 0x81 is an internal error in type 0 but a plain error in
    // type 2.
    const Case cases[] = {
        {0, 0x00, kSrbSuccess},         {0, 0x01, kSrbInvalidRequest},
        {0, 0x02, kSrbInvalidParameter}, {0, 0x03, kSrbInvalidParameter},
        {0, 0x04, kSrbInternalError},   {0, 0x05, kSrbNotPowered},
        {0, 0x06, kSrbInternalError},   {0, 0x07, kSrbAborted},
        {0, 0x0A, kSrbAborted},         {0, 0x0B, kSrbInternalError},
        {0, 0x1A, kSrbInternalError},   {0, 0x1B, kSrbAborted},
        {0, 0x1C, kSrbInternalError},   {0, 0x1D, kSrbBusy},
        {0, 0x1E, kSrbInternalError},   {0, 0x1F, kSrbError},
        {0, 0x6F, kSrbError},           {0, 0x70, kSrbInternalError},
        {0, 0x71, kSrbInternalError},   {0, 0x72, kSrbError},
        {0, 0x7F, kSrbError},           {0, 0x80, kSrbInternalError},
        {0, 0x81, kSrbInternalError},   {0, 0x82, kSrbInvalidLun},
        {0, 0x83, kSrbInternalError},   {0, 0x84, kSrbBusy},
        {0, 0x85, kSrbError},           {0, 0xFF, kSrbError},
        {1, 0x00, kSrbError},           {2, 0x81, kSrbError},
        {3, 0x00, kSrbInternalError},   {7, 0xFF, kSrbInternalError},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(NvmeStatusToSrbStatus(field(k.sct, k.sc)), k.want) << k.sct << "/" << k.sc;
        // Phase, CRD, more and do-not-retry are ignored.
        EXPECT_EQ(NvmeStatusToSrbStatus(field(k.sct, k.sc, 1) | 0xF000), k.want);
    }
}

}  // namespace
