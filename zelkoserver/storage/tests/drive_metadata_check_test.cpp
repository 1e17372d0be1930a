/*
 * Drives the metadata save, check, wipe and deallocation code against a drive whose media is a
 * byte vector in memory. The usual path is to build an online drive, save a header and a
 * configuration copy behind the usable sectors, change some bytes or schedule an I/O failure, and
 * then run the operation. The outcome is read from the answer, the captured log, the drive's state
 * and flags, and `ios`, the ordered list of requests sent. That list keeps growing until a test
 * clears it, so the requests of a setup save come first in it.
 */
#include <algorithm>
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

// The two halves differ so that swapped arguments show: build_meta_header takes low then high,
// while check_metadata takes high then low.
constexpr uint64_t kUuidLow = 0x1111222233334444ull;
constexpr uint64_t kUuidHigh = 0x5555666677778888ull;
// The epoch passed to the check as the loaded one. It leaves room on both sides for an outdated
// copy (4) and a newer one (6).
constexpr uint64_t kEpoch = 5;
// 4 MiB of usable sectors: large enough for a full configuration region.
constexpr uint64_t kSectors = 8192;
// Byte position of the metadata area, directly behind the usable sectors: 8192 * 512 = 4,194,304.
// The header block starts here and the configuration copy 4096 bytes later.
constexpr uint64_t kArea = kSectors * 512;

// Why the check takes a drive offline, as its line and its event say.
constexpr const char* kHeaderUnreadable = "the metadata header could not be read from the drive";
// This reason covers an all-zero header as well as one holding other bytes; both fail on the
// magic.
constexpr const char* kNoMagic =
    "the metadata header could not be read: it does not begin with the magic";
// The ids compared are those in the header. The rows for this reason save a copy that carries the
// expected UUID under a header that does not.
constexpr const char* kForeign = "the metadata belongs to another configuration";
constexpr const char* kCopyUnreadable = "the configuration copy in the metadata could not be read";
constexpr const char* kRecovery = R"(PhysicalDriveEdit marker "online")";

// The check's line for PD3 taken offline: what it found, why, and what brings
// the drive back.
std::string offline_line(const std::string& found, const std::string& reason) {
    return "PD3: " + found + "; mark offline (" + reason + "); " + kRecovery + " brings it back";
}

// Serialized bytes of a small configuration. Different epochs give different bytes, so a header
// built for one does not match the copy of another.
std::string config_with_epoch(uint64_t epoch) {
    zkapi::ZelkoConfig config;
    config.set_config_epoch(epoch);
    config.set_uuid_low(kUuidLow);
    config.set_uuid_high(kUuidHigh);
    return config.SerializeAsString();
}

class DriveMetadata : public DriveFixture {
  protected:
    // A member of a group by default, because PDF_USED is set. That matters for the blank-media
    // cases, where a member goes offline and a drive in no group does not.
    std::unique_ptr<TestDrive> online_drive(uint32_t extra_flags = 0) {
        auto drive = make_drive(3, zkapi::PDF_USED | extra_flags, 0);
        drive->attach_media(kSectors);
        drive->update_state(0);
        return drive;
    }

    // Puts a header and a copy on the media the way a save does.
    static void save(TestDrive& drive, const std::string& config, uint64_t low = kUuidLow,
                     uint64_t high = kUuidHigh) {
        // The header is built from the same bytes that are written, so its length and checksum fit
        // the copy. The time is fixed, which keeps the header identical from run to run.
        const MetaHeaderBlock header = build_meta_header(low, high, config, 1700000000);
        // A failed ASSERT in a helper ends only the helper, so the calling test would go on with
        // media that was not saved.
        ASSERT_EQ(write_pd_metadata(drive, header, config), 0);
    }

    // Returns a copy, so a changed field reaches the media only through put_header.
    static MetaHeader header_of(const TestDrive& drive) {
        MetaHeader header;
        std::memcpy(&header, drive.media.data() + kArea, sizeof(header));
        return header;
    }
    // Writes a header back; `fix_crc` recomputes its checksum.
    static void put_header(TestDrive& drive, MetaHeader header, bool fix_crc) {
        if (fix_crc) {
            // The sum covers the bytes in front of header_crc, so changes to those fields must be
            // made before this point.
            header.header_crc = meta_crc32(&header, offsetof(MetaHeader, header_crc));
        }
        std::memcpy(drive.media.data() + kArea, &header, sizeof(header));
    }
    // Overwrites the start of the copy and leaves the header alone. With bytes of the same length,
    // only the checksum of the copy stops matching.
    static void put_copy(TestDrive& drive, const std::string& bytes) {
        std::memcpy(drive.media.data() + kArea + 4096, bytes.data(), bytes.size());
    }
};

// A save writes the copy first and the header second. The check goes the other way, since the
// header tells it how long the copy is.
TEST_F(DriveMetadata, ASavePutsHeaderAndCopyBehindTheUsableSectors) {
    auto drive = online_drive();
    const std::string config = config_with_epoch(kEpoch);
    save(*drive, config);
    ASSERT_EQ(drive->ios.size(), 2u);
    EXPECT_EQ(drive->ios[0].request, kInternalIoWrite);
    EXPECT_EQ(drive->ios[0].offset, kArea + 4096);
    // The copy is sent with its exact serialized length, not padded, whereas the header goes out
    // as a full 4096-byte block.
    EXPECT_EQ(drive->ios[0].length, config.size());
    EXPECT_EQ(drive->ios[1].offset, kArea);
    EXPECT_EQ(drive->ios[1].length, 4096u);
    EXPECT_EQ(header_of(*drive).config_length, config.size());
    EXPECT_EQ(std::string(drive->media.begin() + kArea + 4096,
                          drive->media.begin() + kArea + 4096 + config.size()),
              config);
    // Clearing the list makes the check's own requests start at index 0 again.
    drive->ios.clear();
    EXPECT_EQ(drive->check_metadata(kEpoch, kUuidHigh, kUuidLow), 0);
    ASSERT_EQ(drive->ios.size(), 2u);
    EXPECT_EQ(drive->ios[0].request, kInternalIoRead);
    EXPECT_EQ(drive->ios[0].offset, kArea);
    EXPECT_EQ(drive->ios[1].offset, kArea + 4096);
}

// Two limits apply to a metadata request: the size of its region, and the drive's usable size,
// which bounds the length whatever the offset. Both refusals answer -132.
TEST_F(DriveMetadata, RegionAndDriveSizesAreCheckedBeforeAnythingIsSent) {
    auto drive = online_drive();
    // One byte longer than the configuration region (0x200000 = 2,097,152), so the oversized
    // requests still point at a buffer that really holds that many bytes.
    std::vector<uint8_t> buffer(0x200001, 0xAB);
    zelko::testing::LogCapture log;
    // The exact region size is accepted. It is also below this drive's 4,194,304 usable bytes, so
    // the second limit does not interfere.
    EXPECT_EQ(drive->write_metadata(kMetaConfigRegion, buffer.data(), 0x200000), 0);
    EXPECT_EQ(drive->ios.size(), 1u);
    EXPECT_EQ(drive->write_metadata(kMetaConfigRegion, buffer.data(), 0x200001), -132);
    EXPECT_EQ(drive->write_metadata(kMetaHeaderRegion, buffer.data(), 4097), -132);
    EXPECT_EQ(drive->read_metadata(kMetaConfigRegion, buffer.data(), 0x200001), -132);
    // Still the one write from above, so the three refused requests were never sent.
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
    // One byte over 1000 * 512 = 512,000. The offset already lies at the end of the usable sectors
    // and is not what gets refused.
    EXPECT_EQ(small->internal_write(buffer.data(), 1000 * 512, 512001), -132);
    EXPECT_TRUE(small->ios.empty());
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "PD4: Internal write size = 512001 exceeds PD size = 512000"));
    // Gives the test media room for the next write, which ends at 1,048,576 + 512,000 = 1,560,576,
    // below the new size of 2,048,000.
    small->media.resize(4 * 512000);
    // Accepted although the offset is beyond the usable sectors. Metadata lives there, so the
    // drive-size limit compares the length alone.
    EXPECT_EQ(small->internal_write(buffer.data(), 1024 * 1024, 512000), 0);
    // 512,001 is well within the configuration region's 2,097,152 bytes, so it passes that limit
    // and is refused by the drive-size one.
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
    // The earlier write was this drive's first request and the zero-length calls added none, so
    // this is the second, the one set to fail.
    EXPECT_EQ(small->internal_write(buffer.data(), 0, 512), -5);
}

// Skipping is not answered alike everywhere: a write and a check report success, while a read
// fails with -1 because it has no data to hand back.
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

// The wipe depends on the drive's state: an online drive gets one write of zeros, an offline one
// gets none and the call still answers 0.
TEST_F(DriveMetadata, WipeZeroesThirtyTwoKilobytesOfUsableDrivesOnly) {
    auto drive = online_drive();
    save(*drive, config_with_epoch(kEpoch));
    drive->ios.clear();
    EXPECT_EQ(drive->wipe_metadata(), 0);
    ASSERT_EQ(drive->ios.size(), 1u);
    EXPECT_EQ(drive->ios[0].offset, kArea);
    // 32,768 bytes span the 4096-byte header block and the first 28,672 bytes of the copy, which
    // is more than this small configuration fills.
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
    // The lambdas below capture this by reference, so it has to outlive the loop that runs them.
    const std::string good = config_with_epoch(kEpoch);
    const struct {
        // Also searched by the loop for the words "legacy length", so renaming those rows changes
        // what is verified for them.
        const char* what;
        Arrange arrange;
        uint8_t answer;
        spdlog::level::level_enum level;
        std::string line;
        // The state expected after the check, not whether the check caused it: the row that starts
        // offline has true here with answer 0.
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
         spdlog::level::err, offline_line("failed to read metadata header", kHeaderUnreadable),
         true},
        {"4 no magic (a member's blank header)", [](TestDrive&) {}, 234, spdlog::level::err,
         offline_line("invalid metadata header", kNoMagic), true},
        {"6 version",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             h.version = 2;
             // With the checksum recomputed, the version is the only thing wrong, so the row
             // cannot pass by way of the checksum step.
             put_header(d, h, true);
         },
         234, spdlog::level::warn, "PD3: invalid metadata version", false},
        {"7 header checksum",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             // The time is covered by the header checksum, and the old sum is kept, so the two no
             // longer agree.
             h.time += 1;
             put_header(d, h, false);
         },
         234, spdlog::level::warn, "PD3: invalid metadata checksum", false},
        {"8 other configuration (high)", [&](TestDrive& d) { save(d, good, kUuidLow, 1); }, 234,
         spdlog::level::err, offline_line("config UUID mismatch", kForeign), true},
        {"8 other configuration (low)", [&](TestDrive& d) { save(d, good, 1, kUuidHigh); }, 234,
         spdlog::level::err, offline_line("config UUID mismatch", kForeign), true},
        {"10 copy unreadable", [&](TestDrive& d) { save(d, good); d.fail_io_call = 4; }, 234,
         spdlog::level::err, offline_line("failed to read config in metadata", kCopyUnreadable),
         true},
        {"11 copy checksum",
         [&](TestDrive& d) {
             save(d, good);
             std::string bad = good;
             // One flipped bit keeps the length, so the copy is read in full and then fails
             // against the checksum stored in the header.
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
             // A non-zero legacy_length selects the old format. The wrong config_crc, the version
             // 0 and the outdated header checksum set below do not matter on that path, and the
             // copy is accepted by its contents.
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
             // More than the region's 2,097,152 bytes. Only this field changes and the header
             // checksum is now wrong, yet the result is a failed copy read, so the old format is
             // chosen before that checksum is compared.
             h.legacy_length = 3000000;
             put_header(d, h, false);
         },
         234, spdlog::level::err,
         offline_line("failed to read config in metadata", kCopyUnreadable), true},
        {"5 legacy length of 4 GiB - 1",
         [&](TestDrive& d) {
             save(d, good);
             MetaHeader h = header_of(d);
             // The largest 32-bit value. Adding to it or rounding it up in 32 bits would wrap to a
             // small number and slip under the region limit.
             h.legacy_length = 0xFFFFFFFF;
             put_header(d, h, false);
         },
         234, spdlog::level::err,
         offline_line("failed to read config in metadata", kCopyUnreadable), true},
    };
    for (const auto& c : cases) {
        zelko::testing::LogCapture log;
        // Each row gets a new drive, so request counts, flags and media do not carry over.
        auto drive = online_drive();
        c.arrange(*drive);
        // Taken after the arrangement, because a save has already put its two writes in the list.
        // For the same reason the rows that fail call 3 or 4 hit the header read or the copy read.
        const size_t ios_before = drive->ios.size();
        // Rows that stay as they are may start in different states; the missing drive, for one,
        // must still be missing afterwards.
        const int32_t state_before = drive->state;
        EXPECT_EQ(drive->check_metadata(kEpoch, kUuidHigh, kUuidLow), c.answer) << c.what;
        EXPECT_TRUE(log.has(c.level, c.line)) << c.what << "\n" << log.dump();
        EXPECT_EQ(drive->state, c.offline ? zkapi::PDS_OFFLINE : state_before) << c.what;
        EXPECT_EQ((drive->flags & zkapi::PDF_DISABLED) != 0, c.offline) << c.what;
        // Leaves out the row that was offline before the check, since the check skips that drive.
        if (c.offline && c.answer == 234) {
            EXPECT_EQ(drive->rebuild_pos, 0u) << c.what;
        }
        // A copy longer than its region is refused without a read.
        if (std::string(c.what).find("legacy length") != std::string::npos) {
            // The one extra request is the header read; the length is refused before a second one
            // is sent.
            EXPECT_EQ(drive->ios.size(), ios_before + 1) << c.what;
        }
    }
}

// A blank header (never written, or deallocated with the rest of the drive)
// leaves a drive in no group as it is: it holds no group's data, and the
// next save writes its area. Anything else without the magic, and a blank
// header of a member, still take the drive offline, with a state event that
// says why and what brings it back.
TEST_F(DriveMetadata, ABlankHeaderTakesOnlyAGroupMemberOffline) {
    const struct {
        const char* what;
        uint32_t flags;
        // Whether the media is left untouched; otherwise one byte of the header block is set.
        bool blank;
        bool offline;
    } cases[] = {
        {"free drive, blank header", 0, true, false},
        {"hot spare, blank header", zkapi::PDF_HOTSPARE, true, false},
        {"free drive, a header of other bytes", 0, false, true},
        {"member, blank header", zkapi::PDF_USED, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelko::testing::LogCapture log;
        // The event table outlives a single row, so old events would otherwise be counted for the
        // next drive.
        exec("DELETE FROM events_v2");
        auto drive = make_drive(3, c.flags, 0);
        drive->attach_media(kSectors);
        drive->update_state(0);
        const int32_t state_before = drive->state;
        if (!c.blank) {
            // One non-zero byte inside the 4096-byte header block, away from its start, is enough
            // for the header not to count as blank.
            drive->media[kArea + 100] = 0x01;
        }
        // The answer is 234 in every row, so a caller cannot tell from it whether the drive went
        // offline; the state and the event show that.
        EXPECT_EQ(drive->check_metadata(kEpoch, kUuidHigh, kUuidLow), 234);
        EXPECT_EQ(drive->state, c.offline ? zkapi::PDS_OFFLINE : state_before);
        std::vector<std::string> offline_events;
        for (const auto& row : events()) {
            if (row[0] == "10002") {
                offline_events.push_back(row[1]);
            }
        }
        if (c.offline) {
            EXPECT_TRUE(log.has(spdlog::level::err, offline_line("invalid metadata header", kNoMagic)))
                << log.dump();
            ASSERT_EQ(offline_events.size(), 1u);
            // The closing quote is part of the search, so a longer reason that merely starts with
            // this text does not match.
            EXPECT_NE(offline_events[0].find(std::string(R"("reason":")") + kNoMagic + "\""),
                      std::string::npos)
                << offline_events[0];
            // The same recovery text as in the log line, but inside JSON its quotes are escaped.
            EXPECT_NE(offline_events[0].find(R"("recovery":"PhysicalDriveEdit marker \"online\"")"),
                      std::string::npos)
                << offline_events[0];
            EXPECT_NE(offline_events[0].find(R"("pd_id":"3")"), std::string::npos);
        } else {
            EXPECT_TRUE(log.has(spdlog::level::warn,
                                "PD3: metadata header is blank; the drive is in no group and "
                                "stays unconfigured good, the next save writes its metadata"))
                << log.dump();
            EXPECT_TRUE(offline_events.empty());
        }
    }
}

// A drive whose deallocation zeroes all of it, as a whole-namespace
// deallocation does.
class DeallocDrive : public TestDrive {
  public:
    using TestDrive::TestDrive;
    // Only a successful deallocation clears the media, and it clears the metadata area along with
    // the data. A refused one leaves everything in place.
    int dealloc() override {
        ++deallocs;
        if (dealloc_answer == 0) {
            std::fill(media.begin(), media.end(), 0);
        }
        return dealloc_answer;
    }
    int dealloc_answer = 0;
    int deallocs = 0;
};

// The deallocation keeps the metadata area as the last save left it: read
// before, written back (copy, then header) right after. A header without the
// magic, or one that cannot be read, leaves nothing to keep; a failed
// write-back is logged and the deallocation still counts.
TEST_F(DriveMetadata, DeallocationKeepsTheMetadataArea) {
    const std::string good = config_with_epoch(kEpoch);
    const struct {
        const char* what;
        uint32_t flags;
        bool saved;
        int dealloc_answer;
        // Which request fails, counted from 1 after the setup save is cleared; 0 fails none. So 1
        // is the header read and 3 the write-back of the copy.
        int fail_io_call;
        int answer;
        std::vector<std::pair<uint32_t, uint64_t>> ios;  // request and offset, in order
        // True when the whole area must be byte for byte as before and must still pass the check.
        bool kept;
    } cases[] = {
        {"a saved area", zkapi::PDF_USED, true, 0, 0, 0,
         {{kInternalIoRead, kArea}, {kInternalIoRead, kArea + 4096},
          {kInternalIoWrite, kArea + 4096}, {kInternalIoWrite, kArea}},
         true},
        {"the deallocation refused", zkapi::PDF_USED, true, -5, 0, -5,
         {{kInternalIoRead, kArea}, {kInternalIoRead, kArea + 4096}}, true},
        {"a header that cannot be read", zkapi::PDF_USED, true, 0, 1, 0,
         {{kInternalIoRead, kArea}}, false},
        {"a blank area", 0, false, 0, 0, 0, {{kInternalIoRead, kArea}}, false},
        {"the write-back of the copy fails", zkapi::PDF_USED, true, 0, 3, 0,
         {{kInternalIoRead, kArea}, {kInternalIoRead, kArea + 4096},
          {kInternalIoWrite, kArea + 4096}},
         false},
        {"a legacy drive", zkapi::PDF_USED | zkapi::PDF_NO_METADATA, false, 0, 0, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelko::testing::LogCapture log;
        // Built directly because make_drive returns a plain TestDrive, whose deallocation would
        // not be the one overridden above.
        DeallocDrive drive(zelko::testing::drive_record(3, c.flags), page_.get());
        drive.attach_media(kSectors);
        drive.update_state(0);
        if (c.saved) {
            save(drive, good);
        }
        std::fill(drive.media.begin(), drive.media.begin() + 4096, 0x5A);  // data of the drive
        // Snapshot of everything behind the usable sectors, taken before the deallocation can
        // touch it.
        const std::vector<uint8_t> area(drive.media.begin() + kArea, drive.media.end());
        drive.ios.clear();
        drive.dealloc_answer = c.dealloc_answer;
        drive.fail_io_call = c.fail_io_call;

        EXPECT_EQ(drive.dealloc_keeping_metadata(), c.answer);
        // The deallocation runs exactly once in every row, even when the header could not be read
        // or the drive has no metadata.
        EXPECT_EQ(drive.deallocs, 1);
        std::vector<std::pair<uint32_t, uint64_t>> ios;
        for (const auto& io : drive.ios) {
            ios.emplace_back(io.request, io.offset);
        }
        EXPECT_EQ(ios, c.ios);
        const std::vector<uint8_t> after(drive.media.begin() + kArea, drive.media.end());
        if (c.kept) {
            EXPECT_EQ(after, area);
            // Equal bytes show that nothing changed; the check adds that header and copy still fit
            // each other and the loaded epoch.
            EXPECT_EQ(drive.check_metadata(kEpoch, kUuidHigh, kUuidLow), 0) << log.dump();
        } else if (c.dealloc_answer == 0) {
            // When the copy cannot be written back, the header is not written either, so the area
            // stays zero instead of holding a header without its copy.
            EXPECT_EQ(after, std::vector<uint8_t>(after.size(), 0));
        }
        // The data at the start of the drive is gone after a successful deallocation, so only the
        // metadata is preserved.
        EXPECT_EQ(drive.media[0], c.dealloc_answer == 0 ? 0 : 0x5A);
        // Compares both ways: the line must appear in the row with the failed write-back and must
        // be absent from the others.
        EXPECT_EQ(log.has(spdlog::level::err,
                          "PD3: failed to write the metadata back after deallocation: -5"),
                  c.fail_io_call == 3)
            << log.dump();
    }
}

// A copy of length 0 parses as a message with default fields, so its epoch is 0. That equals a
// loaded epoch of 0 and is outdated against 1, but neither case takes the drive offline.
TEST_F(DriveMetadata, AnEmptyCopyIsUpToDateOnlyAtEpochZero) {
    for (uint64_t loaded : {0ull, 1ull}) {
        zelko::testing::LogCapture log;
        auto drive = online_drive();
        const MetaHeaderBlock header = build_meta_header(kUuidLow, kUuidHigh, "", 1);
        std::memcpy(drive->media.data() + kArea, header.data(), header.size());
        EXPECT_EQ(drive->check_metadata(loaded, kUuidHigh, kUuidLow), loaded == 0 ? 0 : 234)
            << loaded;
        EXPECT_TRUE(log.has(spdlog::level::warn, "PD3: Internal read size = 0")) << log.dump();
        // Just the header read, as a read of length 0 succeeds without sending anything.
        EXPECT_EQ(drive->ios.size(), 1u);
        EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
    }
}

// Pins the byte positions of the 40-byte record, so a reordered or resized field fails here.
TEST_F(DriveMetadata, InternalIoRecordLayout) {
    static_assert(sizeof(InternalIoParams) == 40);
    auto drive = online_drive();
    std::vector<uint8_t> buffer(512, 7);
    // A non-zero id on the drive, so the zeros expected below show that the base class did not
    // copy it into the record.
    drive->pd_qp_id = 9;
    // The offset, 4,886,718,345, needs more than 32 bits, so a truncated field would show. The
    // write fails, but the record is still added to the list.
    ASSERT_EQ(drive->internal_write(buffer.data(), 0x123456789ull, 512), -5);  // beyond media
    const InternalIoParams& io = drive->ios.back();
    uint8_t bytes[40];
    // Reading from raw bytes ties the expectations to positions instead of field names.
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
