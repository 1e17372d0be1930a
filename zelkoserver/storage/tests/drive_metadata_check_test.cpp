#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/drive_metadata.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace {

using zelko::testing::DriveFixture;
using zelko::testing::TestDrive;

constexpr uint64_t kUuidLow = 0x1111222233334444ull;
constexpr uint64_t kUuidHigh = 0x5555666677778888ull;
constexpr uint64_t kEpoch = 5;
// 4 MiB of usable sectors: large enough for a full configuration region.
constexpr uint64_t kSectors = 8192;
constexpr uint64_t kArea = kSectors * 512;

std::string config_with_epoch(uint64_t epoch) {
    zkapi::ZelkoConfig config;
    config.set_config_epoch(epoch);
    config.set_uuid_low(kUuidLow);
    config.set_uuid_high(kUuidHigh);
    return config.SerializeAsString();
}

class DriveMetadata : public DriveFixture {
  protected:
    std::unique_ptr<TestDrive> online_drive(uint32_t extra_flags = 0) {
        auto drive = make_drive(3, zkapi::PDF_USED | extra_flags, 0);
        drive->attach_media(kSectors);
        drive->update_state(0);
        return drive;
    }

    // Puts a header and a copy on the media the way a save does.
    static void save(TestDrive& drive, const std::string& config, uint64_t low = kUuidLow,
                     uint64_t high = kUuidHigh) {
        const MetaHeaderBlock header = build_meta_header(low, high, config, 1700000000);
        ASSERT_EQ(write_pd_metadata(drive, header, config), 0);
    }

    static MetaHeader header_of(const TestDrive& drive) {
        MetaHeader header;
        std::memcpy(&header, drive.media.data() + kArea, sizeof(header));
        return header;
    }
    // Writes a header back; `fix_crc` recomputes its checksum.
    static void put_header(TestDrive& drive, MetaHeader header, bool fix_crc) {
        if (fix_crc) {
            header.header_crc = meta_crc32(&header, offsetof(MetaHeader, header_crc));
        }
        std::memcpy(drive.media.data() + kArea, &header, sizeof(header));
    }
    static void put_copy(TestDrive& drive, const std::string& bytes) {
        std::memcpy(drive.media.data() + kArea + 4096, bytes.data(), bytes.size());
    }
};

TEST_F(DriveMetadata, ASavePutsHeaderAndCopyBehindTheUsableSectors) {
    auto drive = online_drive();
    const std::string config = config_with_epoch(kEpoch);
    save(*drive, config);
    ASSERT_EQ(drive->ios.size(), 2u);
    EXPECT_EQ(drive->ios[0].request, kInternalIoWrite);
    EXPECT_EQ(drive->ios[0].offset, kArea + 4096);
    EXPECT_EQ(drive->ios[0].length, config.size());
    EXPECT_EQ(drive->ios[1].offset, kArea);
    EXPECT_EQ(drive->ios[1].length, 4096u);
    EXPECT_EQ(header_of(*drive).config_length, config.size());
    EXPECT_EQ(std::string(drive->media.begin() + kArea + 4096,
                          drive->media.begin() + kArea + 4096 + config.size()),
              config);
    drive->ios.clear();
    EXPECT_EQ(drive->check_metadata(kEpoch, kUuidHigh, kUuidLow), 0);
    ASSERT_EQ(drive->ios.size(), 2u);
    EXPECT_EQ(drive->ios[0].request, kInternalIoRead);
    EXPECT_EQ(drive->ios[0].offset, kArea);
    EXPECT_EQ(drive->ios[1].offset, kArea + 4096);
}

TEST_F(DriveMetadata, RegionAndDriveSizesAreCheckedBeforeAnythingIsSent) {
    auto drive = online_drive();
    std::vector<uint8_t> buffer(0x200001, 0xAB);
    zelko::testing::LogCapture log;
    EXPECT_EQ(drive->write_metadata(kMetaConfigRegion, buffer.data(), 0x200000), 0);
    EXPECT_EQ(drive->ios.size(), 1u);
    EXPECT_EQ(drive->write_metadata(kMetaConfigRegion, buffer.data(), 0x200001), -132);
    EXPECT_EQ(drive->write_metadata(kMetaHeaderRegion, buffer.data(), 4097), -132);
    EXPECT_EQ(drive->read_metadata(kMetaConfigRegion, buffer.data(), 0x200001), -132);
    EXPECT_EQ(drive->ios.size(), 1u);
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "PD3: Internal write ZELKO_META_CONFIG size = 2097153 too large. "
                        "Need <= 2097152"));
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "PD3: Internal read ZELKO_META_CONFIG size = 2097153 too large. "
                        "Need <= 2097152"));

    // A drive of 1,000 usable sectors: 512,000 bytes at any offset, no more.
    auto small = make_drive(4, zkapi::PDF_USED, 1);
    small->attach_media(1000);
    small->update_state(0);
    EXPECT_EQ(small->internal_write(buffer.data(), 1000 * 512, 512001), -132);
    EXPECT_TRUE(small->ios.empty());
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "PD4: Internal write size = 512001 exceeds PD size = 512000"));
    small->media.resize(4 * 512000);
    EXPECT_EQ(small->internal_write(buffer.data(), 1024 * 1024, 512000), 0);
    EXPECT_EQ(small->read_metadata(kMetaConfigRegion, buffer.data(), 512001), -132);
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "PD4: Internal read size = 512001 exceeds PD size = 512000"));
    ASSERT_EQ(small->ios.size(), 1u);
    EXPECT_EQ(small->ios[0].offset, 1024u * 1024u);

    // Length 0 sends nothing and succeeds.
    EXPECT_EQ(small->internal_write(buffer.data(), 0, 0), 0);
    EXPECT_EQ(small->read_metadata(kMetaHeaderRegion, buffer.data(), 0), 0);
    EXPECT_EQ(small->ios.size(), 1u);
    EXPECT_TRUE(log.has(spdlog::level::warn, "PD4: Internal write size = 0"));
    EXPECT_TRUE(log.has(spdlog::level::warn, "PD4: Internal read size = 0"));

    // A failed internal I/O is answered unchanged.
    small->fail_io_call = 2;
    EXPECT_EQ(small->internal_write(buffer.data(), 0, 512), -5);
}

TEST_F(DriveMetadata, ALegacyDriveIsNeverReadOrWritten) {
    zelko::testing::LogCapture log;
    auto drive = online_drive(zkapi::PDF_NO_METADATA);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(drive->write_metadata(kMetaHeaderRegion, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(drive->read_metadata(kMetaHeaderRegion, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(drive->check_metadata(kEpoch, kUuidHigh, kUuidLow), 0);
    EXPECT_TRUE(drive->ios.empty());
    EXPECT_TRUE(log.has(spdlog::level::debug, "PD3: skip internal write metadata in legacy PD"));
    EXPECT_TRUE(log.has(spdlog::level::err, "PD3: can not internal read metadata in legacy PD"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "PD3: skip checking metadata in legacy PD"));
}

TEST_F(DriveMetadata, WipeZeroesThirtyTwoKilobytesOfUsableDrivesOnly) {
    auto drive = online_drive();
    save(*drive, config_with_epoch(kEpoch));
    drive->ios.clear();
    EXPECT_EQ(drive->wipe_metadata(), 0);
    ASSERT_EQ(drive->ios.size(), 1u);
    EXPECT_EQ(drive->ios[0].offset, kArea);
    EXPECT_EQ(drive->ios[0].length, 32768u);
    EXPECT_EQ(std::vector<uint8_t>(drive->media.begin() + kArea,
                                   drive->media.begin() + kArea + 32768),
              std::vector<uint8_t>(32768, 0));

    zelko::testing::LogCapture log;
    drive->set_marker(zkapi::PDM_OFFLINE);
    drive->ios.clear();
    EXPECT_EQ(drive->wipe_metadata(), 0);
    EXPECT_TRUE(drive->ios.empty());
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "PD3: Skip wiping PD metadata in " +
                            physical_drive_state_name(zkapi::PDS_OFFLINE) + " state"));
}

// The check's steps in order: each row arranges the media (or the drive) and
// names the answer, the line logged and whether the drive was taken offline.
TEST_F(DriveMetadata, CheckSteps) {
    using Arrange = std::function<void(TestDrive&)>;
    const std::string good = config_with_epoch(kEpoch);
    const struct {
        const char* what;
        Arrange arrange;
        uint8_t answer;
        spdlog::level::level_enum level;
        std::string line;
        bool offline;
    } cases[] = {
        {"2 not usable", [](TestDrive& d) { d.update_state(-1); }, 0, spdlog::level::debug,
         "PD3: skip checking metadata in " + physical_drive_state_name(zkapi::PDS_MISSING) +
             " state",
         false},
        {"2 already offline", [](TestDrive& d) { d.set_marker(zkapi::PDM_OFFLINE); }, 0,
         spdlog::level::debug,
         "PD3: skip checking metadata in " + physical_drive_state_name(zkapi::PDS_OFFLINE) +
             " state",
         true},
        {"3 header unreadable", [&](TestDrive& d) { save(d, good); d.fail_io_call = 3; }, 234,
         spdlog::level::err, "PD3: failed to read metadata header; mark offline", true},
        {"4 no magic", [](TestDrive&) {}, 234, spdlog::level::err,
         "PD3: invalid metadata header; mark offline", true},
        {"6 version",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             h.version = 2;
             put_header(d, h, true);
         },
         234, spdlog::level::warn, "PD3: invalid metadata version", false},
        {"7 header checksum",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             h.time += 1;
             put_header(d, h, false);
         },
         234, spdlog::level::warn, "PD3: invalid metadata checksum", false},
        {"8 other configuration (high)", [&](TestDrive& d) { save(d, good, kUuidLow, 1); }, 234,
         spdlog::level::err, "PD3: config UUID mismatch; mark offline", true},
        {"8 other configuration (low)", [&](TestDrive& d) { save(d, good, 1, kUuidHigh); }, 234,
         spdlog::level::err, "PD3: config UUID mismatch; mark offline", true},
        {"10 copy unreadable", [&](TestDrive& d) { save(d, good); d.fail_io_call = 4; }, 234,
         spdlog::level::err, "PD3: failed to read config in metadata; mark offline", true},
        {"11 copy checksum",
         [&](TestDrive& d) {
             save(d, good);
             std::string bad = good;
             bad[0] ^= 0x01;
             put_copy(d, bad);
         },
         234, spdlog::level::warn, "PD3: invalid config checksum in metadata", false},
        {"12 copy does not parse", [&](TestDrive& d) { save(d, std::string("\xFF\xFF\xFF", 3)); },
         234, spdlog::level::warn, "PD3: failed to parse config in metadata", false},
        {"13 outdated", [&](TestDrive& d) { save(d, config_with_epoch(4)); }, 234,
         spdlog::level::warn, "PD3: config in metadata valid but outdated (4 < 5)", false},
        {"14 newer", [&](TestDrive& d) { save(d, config_with_epoch(6)); }, 234,
         spdlog::level::warn, "PD3: config in metadata valid but epoch invalid (6 > 5)", false},
        {"15 up to date", [&](TestDrive& d) { save(d, good); }, 0, spdlog::level::debug,
         "PD3: config in metadata valid and up-to-date", false},
        {"5 legacy header, copy not checksummed",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             h.legacy_length = static_cast<uint32_t>(good.size());
             h.config_crc = 0xDEADBEEF;
             h.version = 0;
             put_header(d, h, false);
         },
         0, spdlog::level::debug, "PD3: detected old metadata format", false},
        {"5 legacy length beyond the region",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             h.legacy_length = 3000000;
             put_header(d, h, false);
         },
         234, spdlog::level::err, "PD3: failed to read config in metadata; mark offline", true},
        {"5 legacy length of 4 GiB - 1",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             h.legacy_length = 0xFFFFFFFF;
             put_header(d, h, false);
         },
         234, spdlog::level::err, "PD3: failed to read config in metadata; mark offline", true},
    };
    for (const auto& c : cases) {
        zelko::testing::LogCapture log;
        auto drive = online_drive();
        c.arrange(*drive);
        const size_t ios_before = drive->ios.size();
        const int32_t state_before = drive->state;
        EXPECT_EQ(drive->check_metadata(kEpoch, kUuidHigh, kUuidLow), c.answer) << c.what;
        EXPECT_TRUE(log.has(c.level, c.line)) << c.what << "\n" << log.dump();
        EXPECT_EQ(drive->state, c.offline ? zkapi::PDS_OFFLINE : state_before) << c.what;
        EXPECT_EQ((drive->flags & zkapi::PDF_DISABLED) != 0, c.offline) << c.what;
        if (c.offline && c.answer == 234) {
            EXPECT_EQ(drive->rebuild_pos, 0u) << c.what;
        }
        // A copy longer than its region is refused without a read.
        if (std::string(c.what).find("legacy length") != std::string::npos) {
            EXPECT_EQ(drive->ios.size(), ios_before + 1) << c.what;
        }
    }
}

TEST_F(DriveMetadata, AnEmptyCopyIsUpToDateOnlyAtEpochZero) {
    for (uint64_t loaded : {0ull, 1ull}) {
        zelko::testing::LogCapture log;
        auto drive = online_drive();
        const MetaHeaderBlock header = build_meta_header(kUuidLow, kUuidHigh, "", 1);
        std::memcpy(drive->media.data() + kArea, header.data(), header.size());
        EXPECT_EQ(drive->check_metadata(loaded, kUuidHigh, kUuidLow), loaded == 0 ? 0 : 234)
            << loaded;
        EXPECT_TRUE(log.has(spdlog::level::warn, "PD3: Internal read size = 0")) << log.dump();
        EXPECT_EQ(drive->ios.size(), 1u);
        EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
    }
}

TEST_F(DriveMetadata, InternalIoRecordLayout) {
    static_assert(sizeof(InternalIoParams) == 40);
    auto drive = online_drive();
    std::vector<uint8_t> buffer(512, 7);
    drive->pd_qp_id = 9;
    ASSERT_EQ(drive->internal_write(buffer.data(), 0x123456789ull, 512), -5);  // beyond media
    const InternalIoParams& io = drive->ios.back();
    uint8_t bytes[40];
    std::memcpy(bytes, &io, sizeof(bytes));
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, bytes + at, 8);
        return v;
    };
    // The base leaves the ids to the kind that sends the record.
    EXPECT_EQ(u32(0), 0u);
    EXPECT_EQ(u32(4), 0u);
    EXPECT_EQ(u32(8), 1u);
    EXPECT_EQ(u32(12), 0u);
    EXPECT_EQ(u64(16), reinterpret_cast<uintptr_t>(buffer.data()));
    EXPECT_EQ(u64(24), 0x123456789ull);
    EXPECT_EQ(u64(32), 512u);
}

}  // namespace
