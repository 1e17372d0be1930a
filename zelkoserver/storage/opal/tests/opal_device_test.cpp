// The discovery walk of the Opal client over answers built byte by byte: which
// features it keeps, whether it reports the drive locked, and which base
// ComID it talks on.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/storage/opal/opal_device.h"

namespace {

struct Descriptor {
    uint16_t code;
    std::vector<uint8_t> data;
};

// A discovery answer: the header (parameter length = everything after its
// first four bytes, unless `length` is given), then the descriptors.
void discovery(uint8_t (&out)[kOpalDiscoverySize], const std::vector<Descriptor>& descriptors,
               int64_t length = -1) {
    std::memset(out, 0, sizeof out);
    size_t at = 48;
    for (const auto& d : descriptors) {
        out[at] = static_cast<uint8_t>(d.code >> 8);
        out[at + 1] = static_cast<uint8_t>(d.code);
        out[at + 2] = 0x10;
        out[at + 3] = static_cast<uint8_t>(d.data.size());
        if (!d.data.empty()) {
            std::memcpy(out + at + 4, d.data.data(), d.data.size());
        }
        at += 4 + d.data.size();
    }
    const auto total = static_cast<uint32_t>(length >= 0 ? length : static_cast<int64_t>(at) - 4);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    }
}

std::vector<uint8_t> locking(uint8_t flags) {
    std::vector<uint8_t> d(12, 0);
    d[0] = flags;
    return d;
}
std::vector<uint8_t> ssc(uint16_t com_id, size_t size) {
    std::vector<uint8_t> d(size, 0);
    d[0] = static_cast<uint8_t>(com_id >> 8);
    d[1] = static_cast<uint8_t>(com_id);
    d[3] = 1;
    return d;
}

TEST(OpalDevice, OpalDiscoveryWalk) {
    const std::vector<uint8_t> tper(12, 0x11);
    const struct {
        const char* what;
        std::vector<Descriptor> descriptors;
        int64_t length;
        bool locked;
        uint16_t ssc_code;
        uint16_t com_id;
    } cases[] = {
        {"first descriptor of length 0", {{0x0001, {}}, {0x0002, locking(0x07)}}, -1, false, 0, 0},
        {"locked", {{0x0001, tper}, {0x0002, locking(0x07)}, {0x0203, ssc(0x1000, 16)}}, -1, true,
         0x0203, 0x1000},
        {"locking not enabled", {{0x0002, locking(0x05)}, {0x0203, ssc(0x1000, 16)}}, -1, false,
         0x0203, 0x1000},
        {"not locked", {{0x0002, locking(0x03)}, {0x0203, ssc(0x1000, 16)}}, -1, false, 0x0203,
         0x1000},
        {"no SSC: never locked", {{0x0002, locking(0x07)}}, -1, false, 0, 0},
        {"V2 before V1", {{0x0002, locking(0x07)}, {0x0203, ssc(0x1000, 16)},
                          {0x0200, ssc(0x0FF0, 12)}}, -1, true, 0x0203, 0x1000},
        {"V1 before V2", {{0x0002, locking(0x07)}, {0x0200, ssc(0x0FF0, 12)},
                          {0x0203, ssc(0x1000, 16)}}, -1, true, 0x0203, 0x1000},
        {"V1 only", {{0x0002, locking(0x07)}, {0x0200, ssc(0x0FF0, 12)}}, -1, true, 0x0200,
         0x0FF0},
        {"Enterprise only", {{0x0002, locking(0x07)}, {0x0100, ssc(0x07FE, 16)}}, -1, true,
         0x0100, 0x07FE},
        {"unknown codes passed over", {{0x0002, locking(0x07)}, {0x1234, std::vector<uint8_t>(40)},
                                       {0x0203, ssc(0x1000, 16)}}, -1, true, 0x0203, 0x1000},
        // The parameter length ends the walk before the SSC descriptor.
        {"parameter length short of the SSC", {{0x0002, locking(0x07)}, {0x0203, ssc(0x1000, 16)}},
         60, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t answer[kOpalDiscoverySize];
        discovery(answer, c.descriptors, c.length);
        CZelkoOpalDevice device(nullptr, 0, 10);
        device.TakeDiscovery(answer);
        EXPECT_EQ(device.IsLocked(), c.locked);
        EXPECT_EQ(device.ssc_code, c.ssc_code);
        EXPECT_EQ(device.GetBaseComId(), c.com_id);
    }
}

TEST(OpalDevice, OpalDiscoveryCopiesStayInsideTheAnswer) {
    // A V2 descriptor whose length byte claims more than the table keeps: 16
    // bytes are kept, the walk steps over all of it.
    uint8_t answer[kOpalDiscoverySize];
    std::vector<uint8_t> wide = ssc(0x1000, 200);
    std::fill(wide.begin() + 16, wide.end(), 0xEE);
    discovery(answer, {{0x0203, wide}, {0x0002, locking(0x07)}});
    CZelkoOpalDevice device(nullptr, 0, 10);
    device.TakeDiscovery(answer);
    EXPECT_EQ(device.GetBaseComId(), 0x1000);
    EXPECT_TRUE(device.IsLocked());

    // A descriptor cut by the end of the parameter data keeps only what lies
    // inside it; the rest of its field stays zero.
    discovery(answer, {{0x0203, ssc(0x1000, 16)}, {0x0001, std::vector<uint8_t>(12, 0x11)}},
              48 + 20 + 4 + 6 - 4);
    CZelkoOpalDevice cut(nullptr, 0, 10);
    cut.TakeDiscovery(answer);
    EXPECT_EQ(std::vector<uint8_t>(cut.Level0Info.tper, cut.Level0Info.tper + 12),
              std::vector<uint8_t>({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0}));

    // A descriptor 8 bytes before the end of the buffer, claiming 255 bytes
    // of data under a parameter length far beyond the buffer: 4 are kept.
    std::memset(answer, 0, sizeof answer);
    answer[0] = 0x7F;
    size_t at = 48;
    constexpr size_t kLast = kOpalDiscoverySize - 8;
    while (kLast - at > 4 + 255) {
        answer[at + 1] = 0xFF;  // a code the client passes over
        answer[at + 3] = 255;
        at += 4 + 255;
    }
    answer[at + 1] = 0xFF;
    answer[at + 3] = static_cast<uint8_t>(kLast - at - 4);
    answer[kLast] = 0x02;
    answer[kLast + 1] = 0x03;
    answer[kLast + 3] = 255;
    answer[kLast + 4] = 0x10;
    answer[kLast + 7] = 0x01;
    CZelkoOpalDevice edge(nullptr, 0, 10);
    edge.TakeDiscovery(answer);
    EXPECT_EQ(edge.ssc_code, 0x0203);
    EXPECT_EQ(edge.GetBaseComId(), 0x1000);
}

TEST(OpalDevice, OpalClientWithoutATransportSendsNothing) {
    CZelkoOpalDevice device(nullptr, 3, 10);
    EXPECT_EQ(device.Discovery0(), 1167);
    EXPECT_EQ(device.UnlockGlobalRange("key"), 1167);
    EXPECT_EQ(device.LastStatus, 0x3F);
}

}  // namespace
