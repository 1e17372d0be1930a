// I/O through the whole simulated machine: a virtual drive's disk takes reads
// and writes, virtport puts them on the group's virtual queues, the engine on
// the simulated GPU carries them out on member drives that the service's drive
// objects brought up on zelkonvme, and the completions come back the same way.
// Everything runs by itself: the drives' controllers notice the engine's
// doorbell stores, the kernel's DPCs and timers run on threads, and time moves
// as on an idle machine (see disk_io_machine.h).
#include <windows.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "disk_io_machine.h"

namespace zelko::e2e {
namespace {

constexpr uint32_t kVolume = 2;
constexpr uint64_t kOffset = 100;             // the volume's first block in the group
constexpr uint64_t kMemberBlocks = 2048;      // 8 MiB of each member in the group
constexpr char kNqn[] = "nqn.2026-12.org.example:engine-io";

// A degraded state word keeps virtport's direct reads off: every read goes
// through the engine.
class EngineIoMachine : public DiskIoMachine {
  protected:
    EngineIoMachine() : DiskIoMachine({kVolume, kOffset, kMemberBlocks, 2, kNqn, "SERIAL-0001"}) {}

    // Every member not in `lost` holds, for the group blocks [first, first +
    // blocks) written with pattern b (whole rows), what the layout puts there:
    // each copy, and for RAID5/6 the parity of the rows.
    void expect_images(uint64_t first, uint32_t blocks, const std::set<uint32_t>& lost) {
        std::vector<uint8_t> block(kBlock);
        std::vector<uint8_t> expected(kBlock);
        if (mode_ == kRaid5 || mode_ == kRaid6) {
            for (uint64_t r = first / per_row_; r < (first + blocks) / per_row_; ++r) {
                const auto column = parity_row(mode_, n_, block_num_, r);
                ASSERT_EQ(column.size(), n_);
                for (uint32_t c = 0; c < n_; ++c) {
                    if (lost.count(c) != 0) continue;
                    ASSERT_NO_FATAL_FAILURE(read_member(c, r, block.data()));
                    ASSERT_EQ(block, column[c]) << "row " << r << " on member " << c;
                }
            }
            return;
        }
        for (uint64_t b = first; b < first + blocks; ++b) {
            fill(expected.data(), b);
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                if (lost.count(slot) != 0) continue;
                ASSERT_NO_FATAL_FAILURE(read_member(slot, member_block, block.data()));
                ASSERT_EQ(block, expected) << "group block " << b << " on member " << slot
                                           << " block " << member_block;
            }
        }
    }

    // Volume starts that reach the walk's edges: at a row start, one block
    // into a row, and ending at the volume's (and the group's) last block.
    std::vector<uint64_t> starts(uint32_t pages) const {
        const uint64_t row_start = (kOffset / per_row_ + 7) * per_row_ - kOffset;
        return {row_start, row_start + 1, volume_blocks() - pages};
    }
};

constexpr uint32_t kPages[] = {1, 2, 3, 32, 33, 512};

// RAID 0/1/10: what is written through the disk reads back, and every copy
// of every block sits where the layout puts it on the members.
class EngineIoRoundTrip : public EngineIoMachine, public ::testing::WithParamInterface<Level> {};

TEST_P(EngineIoRoundTrip, DataReadsBackAndEveryCopyLandsOnItsMember) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    uint64_t seed = 1;
    std::vector<uint8_t> block(kBlock);
    for (uint32_t pages : kPages) {
        for (uint64_t start : starts(pages)) {
            SCOPED_TRACE(::testing::Message() << pages << " pages at volume block " << start);
            Buffer out(pages * kBlock);
            Buffer in(pages * kBlock);
            for (uint32_t i = 0; i < pages; ++i) {
                fill(out.data + i * kBlock, seed * 1000 + i);
            }
            ++seed;
            ASSERT_TRUE(transfer(true, start, out.data, pages));
            std::memset(in.data, 0, pages * kBlock);
            ASSERT_TRUE(transfer(false, start, in.data, pages));
            EXPECT_EQ(std::memcmp(in.data, out.data, pages * kBlock), 0);
            for (uint32_t i = 0; i < pages; ++i) {
                const uint64_t b = kOffset + start + i;
                for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                    read_member(slot, member_block, block.data());
                    ASSERT_EQ(std::memcmp(block.data(), out.data + i * kBlock, kBlock), 0)
                        << "group block " << b << " on member " << slot << " block "
                        << member_block;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineIoRoundTrip,
                         ::testing::Values(Level{kRaid0, 1}, Level{kRaid0, 3}, Level{kRaid1, 2},
                                           Level{kRaid1, 3}, Level{kRaid10, 4},
                                           Level{kRaid10, 6}),
                         level_name);

// RAID 5/6: member images written with the parity library read back through
// the disk.
class EngineIoParityRead : public EngineIoMachine, public ::testing::WithParamInterface<Level> {};

TEST_P(EngineIoParityRead, ReadsTakeTheDataColumnsOfParityImages) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    std::set<uint64_t> rows;
    for (uint32_t pages : kPages) {
        for (uint64_t start : starts(pages)) {
            for (uint64_t b = kOffset + start; b < kOffset + start + pages; ++b) {
                rows.insert(b / per_row_);
            }
        }
    }
    for (uint64_t r : rows) {
        const auto column = parity_row(mode_, n_, block_num_, r);
        ASSERT_EQ(column.size(), n_);
        for (uint32_t c = 0; c < n_; ++c) {
            ASSERT_NO_FATAL_FAILURE(write_member(c, r, column[c].data()));
        }
    }
    std::vector<uint8_t> expected(kBlock);
    for (uint32_t pages : kPages) {
        for (uint64_t start : starts(pages)) {
            SCOPED_TRACE(::testing::Message() << pages << " pages at volume block " << start);
            Buffer in(pages * kBlock);
            ASSERT_TRUE(transfer(false, start, in.data, pages));
            for (uint32_t i = 0; i < pages; ++i) {
                fill(expected.data(), kOffset + start + i);
                ASSERT_EQ(std::memcmp(expected.data(), in.data + i * kBlock, kBlock), 0)
                    << "volume block " << start + i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineIoParityRead,
                         ::testing::Values(Level{kRaid5, 3}, Level{kRaid5, 5}, Level{kRaid6, 4},
                                           Level{kRaid6, 6}),
                         level_name);

// With virtport's poll timers stopped, completions still arrive once the
// members' driver knows their group: the engine's notification read ends on
// a member's qid 1, zelkonvme's interrupt hands its CID to virtport for that
// group, and virtport polls the virtual queues it names.
class EngineIoNotifications : public EngineIoMachine {};

TEST_F(EngineIoNotifications, CompletionsArriveWithThePollTimersStoppedOnceTheDriverKnowsTheGroup) {
    ASSERT_NO_FATAL_FAILURE(make_group(kRaid1, 2));
    for (uint32_t i = 0; i < n_; ++i) {
        ASSERT_EQ(ioctl_set_dg_id(handle_, sim_nvme_nqn(i), static_cast<int32_t>(kGroup)), 0)
            << debug_output();
        EXPECT_EQ(member_dg_id(drives_[i]->pd_qp_id), static_cast<int32_t>(kGroup));
    }
    ASSERT_TRUE(stop_poll_timers());
    // Writes and reads of one page, a split command and the largest one; the
    // disk answers each before the next is sent.
    std::atomic<uint32_t> done{0};
    std::atomic<bool> intact{true};
    std::thread io([&] {
        uint64_t seed = 7;
        for (uint32_t pages : {1u, 33u, 512u}) {
            const uint64_t start = starts(pages)[1];
            Buffer out(pages * kBlock);
            Buffer in(pages * kBlock);
            for (uint32_t i = 0; i < pages; ++i) {
                fill(out.data + i * kBlock, seed * 1000 + i);
            }
            ++seed;
            if (!transfer(true, start, out.data, pages)) intact = false;
            ++done;
            if (!transfer(false, start, in.data, pages) ||
                std::memcmp(in.data, out.data, pages * kBlock) != 0) {
                intact = false;
            }
            ++done;
        }
    });
    const bool arrived = eventually([&] { return done == 6; });
    const uint32_t completed = done;
    // Whatever is left completes through the timers, so the test ends.
    restart_poll_timers();
    io.join();
    EXPECT_TRUE(arrived) << completed << " of 6 requests completed with the poll timers stopped";
    EXPECT_TRUE(intact);
}

// While every warp of the engine is in a back-off that only a change of what
// it watches ends, requests through the disk still complete: virtport's
// doorbell store wakes the warp that reads its virtual queue, a member's
// completion entry the warp that reads that member queue, and the engine's
// store to a member's doorbell that drive's controller (whose back-offs the
// machine holds too). Without any of these wakes a request would wait for a
// back-off that never ends.
class EngineIoWakes : public EngineIoMachine {};

TEST_F(EngineIoWakes, RequestsCompleteWhileEveryWarpIsInABackOffThatOnlyAStoreEnds) {
    ASSERT_NO_FATAL_FAILURE(make_group(kRaid0, 2));
    gpu_machine->hold_backoffs(true);
    // One request at a time, each rung while every warp backs off: a write,
    // then the read of it.
    Buffer out(kBlock);
    Buffer in(kBlock);
    uint64_t pattern = 500;
    bool all_asleep = true;
    bool arrived = true;
    bool intact = true;
    for (const bool write : {true, false, true, false}) {
        all_asleep = eventually(
            [&] { return gpu_machine->warps_backing_off() == gpu_machine->running_warps(); });
        if (!all_asleep) break;
        if (write) fill(out.data, ++pattern);
        std::atomic<bool> done{false};
        std::thread io([&] {
            intact = transfer(write, 10, write ? out.data : in.data, 1) && intact;
            done = true;
        });
        arrived = eventually([&] { return done.load(); });
        // A request left waiting completes once the back-offs end, so the
        // test ends.
        if (!arrived) gpu_machine->hold_backoffs(false);
        io.join();
        if (!arrived) break;
        if (!write) intact = intact && std::memcmp(in.data, out.data, kBlock) == 0;
    }
    gpu_machine->hold_backoffs(false);
    EXPECT_TRUE(all_asleep) << "the warps never all backed off";
    EXPECT_TRUE(arrived) << "a request did not complete while the back-offs were held";
    EXPECT_TRUE(intact);
}

// On the default kernel pool (256 pages a node), the largest write a
// redundant volume was made for (512 pages) cannot go through virtport's DMA
// pages at once: the volume's disk learns a lower limit and splits it, and
// the write lands whole.
class EngineIoDefaultPool : public EngineIoMachine, public ::testing::WithParamInterface<Level> {
  protected:
    EngineIoDefaultPool() { pool_pages_ = 256; }
};

TEST_P(EngineIoDefaultPool, TheLargestWriteToARedundantVolumeLandsWhole) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    constexpr uint32_t kLargest = 512;
    // Whole rows from a row start, so that the parity images can be checked.
    const uint64_t first = (kOffset + per_row_ - 1) / per_row_ * per_row_;
    const uint32_t blocks = (kLargest + per_row_ - 1) / per_row_ * per_row_;
    Buffer out(blocks * kBlock);
    Buffer in(blocks * kBlock);
    for (uint32_t i = 0; i < blocks; ++i) {
        fill(out.data + i * kBlock, first + i);
    }
    ASSERT_TRUE(transfer(true, first - kOffset, out.data, kLargest)) << debug_output();
    if (blocks > kLargest) {
        ASSERT_TRUE(transfer(true, first - kOffset + kLargest, out.data + kLargest * kBlock,
                             blocks - kLargest));
    }
    ASSERT_TRUE(transfer(false, first - kOffset, in.data, blocks));
    EXPECT_EQ(std::memcmp(in.data, out.data, blocks * kBlock), 0);
    ASSERT_TRUE(FlushFileBuffers(disk_)) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(expect_images(first, blocks, {}));
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineIoDefaultPool,
                         ::testing::Values(Level{kRaid1, 2}, Level{kRaid5, 3}, Level{kRaid6, 4}),
                         level_name);

// A group losing members: reads are rebuilt from what is left, writes land
// on what is left, and one loss beyond the redundancy refuses both.
struct Loss {
    Level level;
    std::vector<uint32_t> lost;  // within the redundancy; the first fails, the others vanish
    uint32_t one_more;           // failed too, it passes the redundancy
};
void PrintTo(const Loss& loss, std::ostream* out) {
    PrintTo(loss.level, out);
    *out << " losing " << loss.lost.size() << " then " << loss.one_more;
}

class EngineIoDegraded : public EngineIoMachine, public ::testing::WithParamInterface<Loss> {};

TEST_P(EngineIoDegraded, ReadsAreRebuiltWritesLandAndOneLossTooManyIsRefused) {
    const Loss& loss = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_group(loss.level.mode, loss.level.n));
    // 40 whole rows from the first row start in the volume.
    const uint64_t first = (kOffset + per_row_ - 1) / per_row_ * per_row_;
    const uint32_t blocks = 40 * per_row_;
    const uint64_t start = first - kOffset;
    Buffer old_data(blocks * kBlock);
    Buffer new_data(blocks * kBlock);
    Buffer in(blocks * kBlock);
    for (uint32_t i = 0; i < blocks; ++i) {
        fill(old_data.data + i * kBlock, 1000000 + first + i);
        fill(new_data.data + i * kBlock, first + i);
    }
    ASSERT_TRUE(transfer(true, start, old_data.data, blocks));

    std::set<uint32_t> lost;
    for (uint32_t slot : loss.lost) {
        lose(slot, !lost.empty());
        lost.insert(slot);
    }
    ASSERT_TRUE(transfer(false, start, in.data, blocks));
    EXPECT_EQ(std::memcmp(in.data, old_data.data, blocks * kBlock), 0) << "rebuilt reads";

    // New data in three writes: one block, then two that start and end
    // inside rows.
    const uint32_t half = blocks / 2 + 1;
    for (const auto& [from, count] :
         std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, half - 1}, {half, blocks - half}}) {
        ASSERT_TRUE(transfer(true, start + from, new_data.data + from * kBlock, count));
    }
    std::memset(in.data, 0, blocks * kBlock);
    ASSERT_TRUE(transfer(false, start, in.data, blocks));
    EXPECT_EQ(std::memcmp(in.data, new_data.data, blocks * kBlock), 0) << "degraded writes";
    // Writes the drive's cache took are on the members once a flush answers.
    ASSERT_TRUE(FlushFileBuffers(disk_)) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(expect_images(first, blocks, lost));

    // One loss too many: the write is refused (at once, or, taken by the
    // drive's cache, at the flush after it) and nothing of it lands; the
    // read of the lost data fails.
    lose(loss.one_more, false);
    const bool written = try_transfer(true, start, old_data.data, blocks);
    EXPECT_FALSE(written && FlushFileBuffers(disk_)) << "a write past the redundancy reported done";
    EXPECT_FALSE(try_transfer(false, start, in.data, blocks));
    ASSERT_NO_FATAL_FAILURE(expect_images(first, blocks, lost));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, EngineIoDegraded,
    ::testing::Values(Loss{{kRaid5, 4}, {1}, 3}, Loss{{kRaid6, 5}, {0, 3}, 2},
                      Loss{{kRaid1, 2}, {0}, 1}, Loss{{kRaid10, 4}, {0, 1}, 3}),
    [](const ::testing::TestParamInfo<Loss>& info) {
        return level_name({info.param.level, info.index});
    });

}  // namespace
}  // namespace zelko::e2e
