#include "zelkoserver/state/drive_metadata.h"

#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/log_capture.h"

namespace {

uint32_t le32(const MetaHeaderBlock& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint32_t zlib_crc(const void* data, size_t n) {
    return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(n)));
}

// A drive that keeps its two metadata regions in memory.
class MemoryDrive : public PhysicalDriveConfigSource {
  public:
    explicit MemoryDrive(int32_t pd_id) { fields.pd_id = pd_id; }
    Fields config_fields() const override { return fields; }
    bool is_rotational() override { return false; }
    int write_metadata(int region, const void* buffer, uint64_t length) override {
        order.push_back(region);
        if (fail_region == region) {
            return -5;
        }
        if (length > kMetaRegions[region].size) {
            return kMetaTooLarge;
        }
        regions[region].assign(static_cast<const char*>(buffer), length);
        return 0;
    }

    Fields fields;
    std::map<int, std::string> regions;
    std::vector<int> order;
    int fail_region = -1;
};

TEST(MetaHeader, FieldsAndBothChecksumsAgainstZlib) {
    const std::string config = "0123456789";
    const MetaHeaderBlock h = build_meta_header(1, 2, config, 1700000000);
    EXPECT_EQ(std::memcmp(h.data(), "ZelkoWare Magic\0", 16), 0);
    for (size_t i = 16; i < 24; ++i) {
        EXPECT_EQ(h[i], 0) << i;
    }
    EXPECT_EQ(h[24], 1);
    EXPECT_EQ(h[40], 1);
    EXPECT_EQ(h[48], 2);
    EXPECT_EQ(le32(h, 56), 10u);
    EXPECT_EQ(le32(h, 60), zlib_crc(config.data(), config.size()));
    EXPECT_EQ(le32(h, 64), zlib_crc(h.data(), 64));
    uint64_t time;
    std::memcpy(&time, h.data() + 32, 8);
    EXPECT_EQ(time, 1700000000u);
    for (size_t i = 68; i < h.size(); ++i) {
        ASSERT_EQ(h[i], 0) << i;
    }
    EXPECT_EQ(meta_crc32("", 0), 0u);
    EXPECT_EQ(meta_crc32("123456789", 9), 0xCBF43926u);  // the standard check value
}

TEST(MetaHeader, CheckAcceptsItsOwnHeaderAndRefusesEveryFlippedByte) {
    const std::string config = "configuration bytes";
    const MetaHeaderBlock h = build_meta_header(0x1111, 0x2222, config, 42);
    MetaCopyInfo copy;
    ASSERT_EQ(check_meta_header(h.data(), 0x1111, 0x2222, &copy), MetaHeaderCheck::kValid);
    EXPECT_EQ(copy.length, config.size());
    EXPECT_EQ(copy.crc, meta_crc32(config.data(), config.size()));

    EXPECT_EQ(check_meta_header(h.data(), 0x1111, 0x2223, &copy), MetaHeaderCheck::kForeign);
    for (size_t i = 0; i < 68; ++i) {
        if (i >= 16 && i < 20) {
            continue;  // the legacy length turns it into an older header instead
        }
        MetaHeaderBlock bad = h;
        bad[i] ^= 0x01;
        EXPECT_NE(check_meta_header(bad.data(), 0x1111, 0x2222, &copy), MetaHeaderCheck::kValid)
            << "byte " << i;
    }
    MetaHeaderBlock no_magic = h;
    no_magic[15] = '!';
    EXPECT_EQ(check_meta_header(no_magic.data(), 0x1111, 0x2222, &copy), MetaHeaderCheck::kNoMagic);
}

TEST(MetaHeader, LegacyLengthSkipsEveryOtherCheck) {
    MetaHeaderBlock h{};
    std::memcpy(h.data(), kMetaMagic, 16);
    const uint32_t length = 777;
    std::memcpy(h.data() + 16, &length, 4);
    MetaCopyInfo copy;
    EXPECT_EQ(check_meta_header(h.data(), 5, 6, &copy), MetaHeaderCheck::kLegacy);
    EXPECT_EQ(copy.length, 777u);
}

TEST(MetaWriter, WritesTheCopyThenTheHeaderAndRoundTrips) {
    zelko::testing::LogCapture log;
    MemoryDrive drive(3);
    const std::string config = "serialised configuration";
    const MetaHeaderBlock h = build_meta_header(7, 8, config, 1);
    EXPECT_EQ(write_pd_metadata(drive, h, config), 0);
    EXPECT_EQ(drive.order, (std::vector<int>{kMetaConfigRegion, kMetaHeaderRegion}));
    EXPECT_TRUE(log.has(spdlog::level::debug, "PD3: metadata updated successfully"));

    // What the reader does with the two regions.
    const std::string& header = drive.regions[kMetaHeaderRegion];
    ASSERT_EQ(header.size(), 4096u);
    MetaCopyInfo copy;
    ASSERT_EQ(check_meta_header(reinterpret_cast<const uint8_t*>(header.data()), 7, 8, &copy),
              MetaHeaderCheck::kValid);
    const std::string stored = drive.regions[kMetaConfigRegion].substr(0, copy.length);
    EXPECT_EQ(stored, config);
    EXPECT_EQ(meta_crc32(stored.data(), stored.size()), copy.crc);
}

TEST(MetaWriter, FailuresAndSizes) {
    zelko::testing::LogCapture log;
    const std::string fits(kMetaRegions[kMetaConfigRegion].size, 'x');
    const std::string too_large(kMetaRegions[kMetaConfigRegion].size + 1, 'x');
    {
        MemoryDrive drive(1);
        EXPECT_EQ(write_pd_metadata(drive, build_meta_header(1, 2, fits, 0), fits), 0);
        EXPECT_EQ(drive.regions[kMetaConfigRegion].size(), fits.size());
    }
    {
        // Refused before anything is written: the old metadata stays whole.
        MemoryDrive drive(2);
        EXPECT_EQ(write_pd_metadata(drive, build_meta_header(1, 2, too_large, 0), too_large), -132);
        EXPECT_TRUE(drive.order.empty());
        EXPECT_TRUE(log.has(spdlog::level::warn,
                            "PD2: Internal write ZELKO_META_CONFIG size = 2097153 too large. "
                            "Need <= 2097152"))
            << log.dump();
    }
    {
        MemoryDrive drive(4);
        drive.fail_region = kMetaConfigRegion;
        EXPECT_EQ(write_pd_metadata(drive, build_meta_header(1, 2, "c", 0), "c"), -5);
        EXPECT_EQ(drive.order, std::vector<int>{kMetaConfigRegion});  // no header after it
        EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write config to PD4 "));
    }
    {
        MemoryDrive drive(5);
        drive.fail_region = kMetaHeaderRegion;
        EXPECT_EQ(write_pd_metadata(drive, build_meta_header(1, 2, "c", 0), "c"), -5);
        EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write meta header to PD5 "));
    }
}

}  // namespace
