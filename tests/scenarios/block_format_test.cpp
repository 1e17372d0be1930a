// The scenarios' block format and verifier on a volume in memory: a block
// written is read back whole; a damaged, stale, misplaced, lost or stray
// block is caught and named by its block address.
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/scenarios/block_format.h"
#include "tests/scenarios/volume_writer.h"

namespace zelko::scenarios {
namespace {

constexpr uint64_t kUuid = 0x5A0000000000C0DEull;
constexpr uint64_t kSeed = 4242;

std::vector<uint8_t> block_of(const BlockStamp& stamp) {
    std::vector<uint8_t> data(kScenarioBlock);
    encode_block(stamp, data);
    return data;
}

TEST(ScenarioBlockFormat, ABlockReadsBackWhatItSays) {
    const BlockStamp stamp{kUuid, 77, 9, kSeed};
    const BlockReading reading = read_block(block_of(stamp));
    EXPECT_EQ(reading.check, BlockCheck::ok);
    EXPECT_EQ(reading.stamp.volume_uuid, kUuid);
    EXPECT_EQ(reading.stamp.block, 77u);
    EXPECT_EQ(reading.stamp.sequence, 9u);
    EXPECT_EQ(reading.stamp.seed, kSeed);
    EXPECT_EQ(read_block(std::vector<uint8_t>(kScenarioBlock)).check, BlockCheck::zero);
    // Two writes of one block differ in every payload word.
    EXPECT_NE(block_of({kUuid, 77, 10, kSeed}), block_of(stamp));
}

TEST(ScenarioBlockFormat, DamageIsCaught) {
    struct Case {
        const char* name;
        size_t byte;
        bool fix_crc;  // damage behind a CRC made to match
        BlockCheck expected;
    };
    const Case cases[] = {
        {"payload byte", 1000, false, BlockCheck::bad_crc},
        {"stamp byte", 20, false, BlockCheck::bad_crc},
        {"last payload byte", kScenarioBlock - 5, false, BlockCheck::bad_crc},
        {"CRC byte", kScenarioBlock - 1, false, BlockCheck::bad_crc},
        {"payload byte, CRC recomputed", 1000, true, BlockCheck::bad_payload},
        {"magic byte, CRC recomputed", 3, true, BlockCheck::bad_magic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = block_of({kUuid, 5, 3, kSeed});
        data[c.byte] ^= 0x10;
        if (c.fix_crc) {
            // zlib's CRC-32 over everything before the CRC's own four bytes.
            const uint32_t crc = static_cast<uint32_t>(
                crc32(crc32(0L, Z_NULL, 0), data.data(), kScenarioBlock - 4));
            std::memcpy(data.data() + kScenarioBlock - 4, &crc, 4);
        }
        EXPECT_EQ(read_block(data).check, c.expected);
    }
}

// A volume in memory. It fails the test when two writes are in flight on
// one block at once, and fails writes whose number `fail_write` picks.
class MemoryVolume : public VolumeIo {
  public:
    explicit MemoryVolume(uint64_t blocks) : data_(blocks * kScenarioBlock), busy_(blocks) {}
    bool write(unsigned, uint64_t offset, const uint8_t* data, uint32_t bytes) override {
        const uint64_t first = offset / kScenarioBlock;
        const uint64_t count = bytes / kScenarioBlock;
        uint64_t number = 0;
        {
            std::lock_guard lock(mutex_);
            number = ++writes_;
            for (uint64_t b = first; b < first + count; ++b) {
                EXPECT_FALSE(busy_[b]) << "two writes in flight on block " << b;
                busy_[b] = true;
            }
        }
        const bool ok = !fail_write || !fail_write(number);
        if (ok || failed_writes_land) {
            std::memcpy(data_.data() + offset, data, bytes);
        }
        std::lock_guard lock(mutex_);
        for (uint64_t b = first; b < first + count; ++b) {
            busy_[b] = false;
        }
        return ok;
    }
    bool read(unsigned, uint64_t offset, uint8_t* data, uint32_t bytes) override {
        std::memcpy(data, data_.data() + offset, bytes);
        return true;
    }
    uint8_t* block(uint64_t number) { return data_.data() + number * kScenarioBlock; }

    std::function<bool(uint64_t)> fail_write;
    bool failed_writes_land = false;  // a failed write's data reaches the blocks

  private:
    std::vector<uint8_t> data_;
    std::mutex mutex_;
    std::vector<bool> busy_;
    uint64_t writes_ = 0;
};

constexpr uint64_t kVolumeBlocks = 4096;  // 16 MiB

// Four threads of writes, then a verification.
struct WrittenVolume {
    MemoryVolume volume{kVolumeBlocks};
    VolumeWriter writer{volume, WriterPlan{kUuid, kSeed, kVolumeBlocks, 4, 512}};
    WrittenVolume() {
        writer.start(6);
        writer.wait();
    }
    // A written block, and one no write reached.
    uint64_t written_block() {
        for (uint64_t b = 0; b < kVolumeBlocks; ++b) {
            if (read_block({volume.block(b), kScenarioBlock}).check == BlockCheck::ok) {
                return b;
            }
        }
        ADD_FAILURE() << "nothing written";
        return 0;
    }
    uint64_t unwritten_block() {
        for (uint64_t b = 0; b < kVolumeBlocks; ++b) {
            if (read_block({volume.block(b), kScenarioBlock}).check == BlockCheck::zero) {
                return b;
            }
        }
        ADD_FAILURE() << "every block written";
        return 0;
    }
};

TEST(ScenarioVerifier, EveryWrittenBlockVerifies) {
    WrittenVolume written;
    EXPECT_EQ(written.writer.writes_completed(), 24u);
    EXPECT_EQ(written.writer.writes_failed(), 0u);
    const Verdict verdict = written.writer.verify();
    EXPECT_EQ(verdict.blocks_checked, kVolumeBlocks);
    EXPECT_EQ(verdict.bytes_verified, kVolumeBlocks * kScenarioBlock);
    EXPECT_EQ(verdict.blocks_lost, 0u) << verdict.faults.front();
    EXPECT_EQ(verdict.read_errors, 0u);
    // The writes reached some blocks, and left others zero: both were checked.
    written.written_block();
    written.unwritten_block();
}

TEST(ScenarioVerifier, CatchesEachKindOfBadBlock) {
    struct Case {
        const char* name;
        // Spoils one block of the written volume; answers its address.
        std::function<uint64_t(WrittenVolume&)> spoil;
        const char* reported;  // a fragment of the fault's account
    };
    const Case cases[] = {
        {"a flipped byte",
         [](WrittenVolume& w) {
             const uint64_t b = w.written_block();
             w.volume.block(b)[2000] ^= 1;
             return b;
         },
         "CRC mismatch"},
        {"a stale sequence",
         [](WrittenVolume& w) {
             const uint64_t b = w.written_block();
             BlockStamp stamp = read_block({w.volume.block(b), kScenarioBlock}).stamp;
             --stamp.sequence;
             encode_block(stamp, {w.volume.block(b), kScenarioBlock});
             return b;
         },
         "stale"},
        {"a wrong LBA (a block written to the wrong place)",
         [](WrittenVolume& w) {
             const uint64_t b = w.written_block();
             const uint64_t other = w.unwritten_block();
             BlockStamp stamp = read_block({w.volume.block(b), kScenarioBlock}).stamp;
             stamp.block = other;  // the block's own write, one place off
             encode_block(stamp, {w.volume.block(b), kScenarioBlock});
             return b;
         },
         "misplaced"},
        {"a lost write (reads zero)",
         [](WrittenVolume& w) {
             const uint64_t b = w.written_block();
             std::memset(w.volume.block(b), 0, kScenarioBlock);
             return b;
         },
         "reads zero"},
        {"an unwritten block that is not zero",
         [](WrittenVolume& w) {
             const uint64_t b = w.unwritten_block();
             encode_block({kUuid, b, 1, kSeed}, {w.volume.block(b), kScenarioBlock});
             return b;
         },
         "never written"},
        {"another volume's block",
         [](WrittenVolume& w) {
             const uint64_t b = w.written_block();
             BlockStamp stamp = read_block({w.volume.block(b), kScenarioBlock}).stamp;
             stamp.volume_uuid ^= 1;
             encode_block(stamp, {w.volume.block(b), kScenarioBlock});
             return b;
         },
         "another volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WrittenVolume written;
        const uint64_t spoiled = c.spoil(written);
        const Verdict verdict = written.writer.verify();
        ASSERT_EQ(verdict.blocks_lost, 1u);
        ASSERT_EQ(verdict.faults.size(), 1u);
        EXPECT_TRUE(verdict.faults[0].starts_with("block " + std::to_string(spoiled) + " "))
            << verdict.faults[0];
        EXPECT_NE(verdict.faults[0].find(c.reported), std::string::npos) << verdict.faults[0];
    }
}

// A write the volume refused leaves its blocks with their old content or
// the new one, whole: either verifies; anything else does not.
TEST(ScenarioVerifier, AFailedWriteMayLeaveOldOrNewContent) {
    for (const bool lands : {false, true}) {
        SCOPED_TRACE(lands ? "the failed writes' data landed" : "the failed writes left nothing");
        MemoryVolume volume(kVolumeBlocks);
        volume.fail_write = [](uint64_t number) { return number % 3 == 0; };
        volume.failed_writes_land = lands;
        VolumeWriter writer(volume, WriterPlan{kUuid, kSeed, kVolumeBlocks, 2, 512});
        writer.start(15);
        writer.wait();
        EXPECT_EQ(writer.writes_failed(), 10u);
        EXPECT_EQ(writer.writes_completed(), 20u);
        const Verdict verdict = writer.verify();
        EXPECT_EQ(verdict.blocks_lost, 0u) << (verdict.faults.empty() ? "" : verdict.faults[0]);
    }
}

}  // namespace
}  // namespace zelko::scenarios
