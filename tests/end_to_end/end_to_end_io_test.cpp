// Reads and writes through the whole simulated machine by both read paths: a
// virtual drive's disk, virtport, the engine on the simulated GPU or the
// direct-read path, zelkonvme and the machine's NVMe drives, brought up by the
// service's drive objects. Writes always go through the engine; each read is
// done twice, once through the engine (direct reads suspended by a group
// resume) and once straight from the members, and virtport's test counters
// show which path served it. Member media are read through each controller.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include "disk_io_machine.h"
#include "sim/common/clock.h"

namespace zelko::e2e {
namespace {

constexpr uint32_t kVolume = 1;
constexpr uint64_t kOffset = 37;         // the volume's first block in the group, inside a row
constexpr uint64_t kMemberBlocks = 1024;  // 4 MiB of each member in the group
constexpr char kNqn[] = "nqn.2026-12.org.example:end-to-end";

enum class Path { engine, direct };

// A healthy group (state word 1: direct reads permitted).
class EndToEndIo : public DiskIoMachine, public ::testing::WithParamInterface<Level> {
  protected:
    EndToEndIo() : DiskIoMachine({kVolume, kOffset, kMemberBlocks, 1, kNqn, "SERIAL-0002"}) {}

    // Reads go through `path` from now on: a resume of the healthy group
    // with direct reads suspended, or not.
    void use(Path path) {
        DgResumeParams params{};
        params.dg_id = kGroup;
        params.state_word = 1;
        params.read_only = path == Path::engine ? 1 : 0;
        for (size_t i = 0; i < member_words_.size(); ++i) {
            params.members[i] = member_words_[i];
        }
        ASSERT_EQ(ioctl_dg_resume(handle_, params), 0) << debug_output();
    }

    TestInfo counters() {
        TestInfo info{};
        EXPECT_EQ(ioctl_get_test_info(handle_, &info), 0);
        return info;
    }

    // Reads volume blocks [start, start + pages) through `path`, from a
    // buffer `shift` bytes past a page boundary; every block must hold
    // pattern `seed + group block`; the counters must show the path.
    void read_back(Path path, uint64_t start, uint32_t pages, size_t shift, uint64_t seed) {
        SCOPED_TRACE(::testing::Message() << (path == Path::engine ? "engine" : "direct") << " read of "
                                          << pages << " at " << start << ", shift " << shift);
        const TestInfo before = counters();
        Buffer in(pages * kBlock, shift);
        std::memset(in.data, 0, pages * kBlock);
        ASSERT_TRUE(transfer(false, start, in.data, pages));
        const TestInfo after = counters();
        const uint32_t submitted = after.counter[0] - before.counter[0];
        const uint32_t direct = after.counter[2] - before.counter[2];
        EXPECT_EQ(submitted, path == Path::engine ? 1u : 0u);
        EXPECT_EQ(direct, path == Path::direct ? 1u : 0u);
        EXPECT_EQ(after.counter[3], 0u);  // no direct read left in flight
        std::vector<uint8_t> expected(kBlock);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(expected.data(), seed + kOffset + start + i);
            ASSERT_EQ(std::memcmp(in.data + size_t(i) * kBlock, expected.data(), kBlock), 0)
                << "volume block " << start + i;
        }
    }

    // A rule for member 0's reads of volume blocks [start, start + pages):
    // the next such read is a direct read's part. The range keeps the rule
    // off other reads of the member: the host reads block 0 of every disk
    // that arrives, and under load that read can come this late.
    sim::host::NvmeFault member0_read(uint64_t start, uint32_t pages) {
        uint64_t first = UINT64_MAX;
        uint64_t last = 0;
        for (uint64_t b = kOffset + start; b < kOffset + start + pages; ++b) {
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                if (slot == 0) {
                    first = std::min(first, member_block);
                    last = std::max(last, member_block);
                }
            }
        }
        EXPECT_LE(first, last) << "the read has no block on member 0";
        sim::host::NvmeFault fault;
        fault.match.opcode = 0x02;
        fault.match.lba = first;
        fault.match.blocks = last - first + 1;
        return fault;
    }

    // A rule that holds member 0's part of the next direct read of
    // [start, start + pages).
    sim::host::NvmeFault hold_next_read(uint64_t start, uint32_t pages) {
        sim::host::NvmeFault fault = member0_read(start, pages);
        fault.hold = true;
        return fault;
    }

    // `pages` blocks read from volume block `start` hold pattern `seed +
    // group block`.
    void expect_pattern(const uint8_t* data, uint64_t start, uint32_t pages, uint64_t seed) {
        std::vector<uint8_t> expected(kBlock);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(expected.data(), seed + kOffset + start + i);
            ASSERT_EQ(std::memcmp(data + size_t(i) * kBlock, expected.data(), kBlock), 0)
                << "volume block " << start + i;
        }
    }

    // Every copy of group blocks [first, first + count) written with pattern
    // `seed + b` sits where the layout puts it; the parity of every row they
    // touch agrees with the row's members.
    void expect_members(uint64_t first, uint32_t count, uint64_t seed) {
        std::vector<uint8_t> block(kBlock);
        std::vector<uint8_t> expected(kBlock);
        for (uint64_t b = first; b < first + count; ++b) {
            fill(expected.data(), seed + b);
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                ASSERT_NO_FATAL_FAILURE(read_member(slot, member_block, block.data()));
                ASSERT_EQ(block, expected)
                    << "group block " << b << " on member " << slot << " block " << member_block;
            }
        }
        if (mode_ != kRaid5 && mode_ != kRaid6) {
            return;
        }
        std::vector<std::vector<uint8_t>> column(n_, std::vector<uint8_t>(kBlock));
        for (uint64_t r = first / per_row_; r <= (first + count - 1) / per_row_; ++r) {
            for (uint32_t c = 0; c < n_; ++c) {
                ASSERT_NO_FATAL_FAILURE(read_member(c, r, column[c].data()));
            }
            const uint32_t p = static_cast<uint32_t>(r % n_);
            const uint32_t q = p == n_ - 1 ? 0 : p + 1;
            std::vector<void*> vects;
            if (mode_ == kRaid5) {
                for (uint32_t c = 0; c < n_; ++c) {
                    if (c != p) vects.push_back(column[c].data());
                }
                vects.push_back(column[p].data());
                ASSERT_EQ(xor_check(static_cast<int>(vects.size()), kBlock, vects.data()), 0)
                    << "row " << r;
            } else {
                for (uint32_t j = 0; j < per_row_; ++j) {
                    vects.push_back(column[(q + 1 + j) % n_].data());
                }
                vects.push_back(column[p].data());
                vects.push_back(column[q].data());
                ASSERT_EQ(pq_check(static_cast<int>(vects.size()), kBlock, vects.data()), 0)
                    << "row " << r;
            }
        }
    }

    // Writes volume blocks [start, start + pages) with pattern `seed + group
    // block` through the disk.
    void write_through_disk(uint64_t start, uint32_t pages, uint64_t seed) {
        Buffer out(pages * kBlock, 0);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(out.data + size_t(i) * kBlock, seed + kOffset + start + i);
        }
        ASSERT_TRUE(transfer(true, start, out.data, pages));
        // The drive's write cache acknowledges writes before their background
        // write ends; a read of blocks still being written goes through the
        // engine. The flush waits for them.
        ASSERT_TRUE(FlushFileBuffers(disk_));
    }
};

// What is written through the disk reads back the same through the engine
// and straight from the members, from aligned and unaligned buffers, and
// every copy and every parity block sits where the layout puts it.
TEST_P(EndToEndIo, WritesReadBackThroughBothPathsAndLandOnTheirMembers) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    struct Range {
        uint64_t start;  // volume block
        uint32_t pages;
    };
    const uint64_t volume_blocks = block_num_ - kOffset;
    // A single block, runs that cross rows from inside a row, the largest
    // request, and the volume's last blocks.
    const Range ranges[] = {{0, 1}, {5, 3}, {40, 33}, {200, 512}, {volume_blocks - 17, 17}};
    const uint64_t seed = 7000;
    for (const Range& range : ranges) {
        SCOPED_TRACE(::testing::Message() << range.pages << " pages at " << range.start);
        ASSERT_NO_FATAL_FAILURE(write_through_disk(range.start, range.pages, seed));
        ASSERT_NO_FATAL_FAILURE(use(Path::engine));
        ASSERT_NO_FATAL_FAILURE(read_back(Path::engine, range.start, range.pages, 0, seed));
        ASSERT_NO_FATAL_FAILURE(use(Path::direct));
        ASSERT_NO_FATAL_FAILURE(read_back(Path::direct, range.start, range.pages, 0, seed));
        ASSERT_NO_FATAL_FAILURE(read_back(Path::direct, range.start, range.pages, 520, seed));
        ASSERT_NO_FATAL_FAILURE(expect_members(kOffset + range.start, range.pages, seed));
    }
}

// Members laid out by the test alone (data by the layout table, parity by the
// parity library in Q's coefficient order) read the same by both paths: an
// image the engine did not write.
TEST_P(EndToEndIo, MembersLaidOutByHandReadTheSameThroughBothPaths) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t first_row = (kOffset + 60) / per_row_;
    const uint64_t rows = (300 + per_row_ - 1) / per_row_ + 1;
    std::vector<uint8_t> page(kBlock);
    for (uint64_t r = first_row; r < first_row + rows; ++r) {
        if (mode_ == kRaid5 || mode_ == kRaid6) {
            const auto column = parity_row(mode_, n_, block_num_, r);
            ASSERT_EQ(column.size(), n_);
            for (uint32_t c = 0; c < n_; ++c) {
                ASSERT_NO_FATAL_FAILURE(write_member(c, r, column[c].data()));
            }
            continue;
        }
        for (uint64_t b = r * per_row_; b < (r + 1) * per_row_; ++b) {
            fill(page.data(), b);
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                ASSERT_NO_FATAL_FAILURE(write_member(slot, member_block, page.data()));
            }
        }
    }
    const uint64_t start = first_row * per_row_ - kOffset + 1;
    for (Path path : {Path::engine, Path::direct}) {
        ASSERT_NO_FATAL_FAILURE(use(path));
        ASSERT_NO_FATAL_FAILURE(read_back(path, start, 300, 0, 0));
        ASSERT_NO_FATAL_FAILURE(read_back(path, start + 2, 9, 3000, 0));
    }
}

// A member whose part of a direct read fails with a media error sends the
// whole read through the engine: it completes once, with the data.
TEST_P(EndToEndIo, AMediaErrorOnAMemberRedoesTheReadThroughTheEngine) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t seed = 300;
    const uint64_t start = 50;
    const uint32_t pages = 9;
    ASSERT_NO_FATAL_FAILURE(write_through_disk(start, pages, seed));
    // The next read of member 0 within the read's blocks is the direct
    // read's part.
    sim::host::NvmeFault fault = member0_read(start, pages);
    fault.status = sim::host::NvmeStatus::UnrecoveredReadError;
    fault.do_not_retry = true;
    const uint64_t id = controller(0).add_fault(fault);
    const TestInfo before = counters();
    Buffer in(pages * kBlock, 0);
    ASSERT_TRUE(transfer(false, start, in.data, pages));
    const TestInfo after = counters();
    // The fault took the direct read's part; the engine's reads of member 0
    // that follow match the rule but run.
    EXPECT_GE(controller(0).fault_matches(id), 1u);
    EXPECT_EQ(after.counter[2] - before.counter[2], 1u);  // tried directly
    EXPECT_EQ(after.counter[0] - before.counter[0], 1u);  // then by the engine
    EXPECT_EQ(after.counter[3], 0u);
    std::vector<uint8_t> expected(kBlock);
    for (uint32_t i = 0; i < pages; ++i) {
        fill(expected.data(), seed + kOffset + start + i);
        ASSERT_EQ(std::memcmp(in.data + size_t(i) * kBlock, expected.data(), kBlock), 0)
            << "volume block " << start + i;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EndToEndIo,
                         ::testing::Values(Level{kRaid0, 1}, Level{kRaid0, 2}, Level{kRaid0, 3},
                                           Level{kRaid0, 4}, Level{kRaid1, 2}, Level{kRaid1, 3},
                                           Level{kRaid10, 4}, Level{kRaid5, 3}, Level{kRaid5, 4},
                                           Level{kRaid5, 5}, Level{kRaid6, 4}, Level{kRaid6, 5},
                                           Level{kRaid6, 6}),
                         level_name);

// Cases that hold member 0's part of a direct read (groups that survive the
// loss of member 0).
class EndToEndIoHeld : public EndToEndIo {};

// While one direct read waits on member 0 (its controller serves nothing
// else meanwhile), a resume that suspends direct reads answers at once; a
// delete of the volume marks it and waits: the held read completes with its
// data, then the delete ends, and the group's delete after it.
TEST_P(EndToEndIoHeld, AResumeAndADeleteDuringADirectReadLetItFinish) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t seed = 500;
    ASSERT_NO_FATAL_FAILURE(write_through_disk(50, 9, seed));
    const uint64_t id = controller(0).add_fault(hold_next_read(50, 9));
    const TestInfo before = counters();
    Buffer held(9 * kBlock);
    bool held_ok = false;
    std::atomic<bool> destroyed{false};
    int answer = -1;
    std::thread reader;
    std::thread destroyer;
    {
        // Time stands still while the part is held: zelkonvme's command
        // timeout would end it under a slow test, and the engine would read
        // the request again.
        const sim::Clock::Thread holding;
        reader = std::thread([&] { held_ok = try_transfer(false, 50, held.data, 9); });
        ASSERT_TRUE(eventually([&] { return controller(0).held().size() == 1; }))
            << "member 0 never held the direct read's part" << debug_output();
        EXPECT_EQ(counters().counter[3], 1u);

        ASSERT_NO_FATAL_FAILURE(use(Path::engine));
        EXPECT_EQ(group(kGroup).mode_flags & 0x20, 0x20);  // direct reads suspended
        destroyer = std::thread([&] {
            answer = ioctl_vd_destroy(handle_, kGroup << 16 | kVolume);
            destroyed = true;
        });
        ASSERT_TRUE(eventually([&] { return drive(kGroup, kVolume).state == 3; }))
            << "the delete never marked the volume";
        EXPECT_FALSE(destroyed) << "the delete ended with a direct read in flight";
        EXPECT_EQ(controller(0).held().size(), 1u);
        controller(0).release_all();
    }
    reader.join();
    destroyer.join();
    EXPECT_EQ(answer, 0) << debug_output();
    EXPECT_EQ(controller(0).fault_matches(id), 1u);
    ASSERT_TRUE(held_ok);
    expect_pattern(held.data, 50, 9, seed);
    const TestInfo after = counters();
    EXPECT_EQ(after.counter[0] - before.counter[0], 0u);
    EXPECT_EQ(after.counter[2] - before.counter[2], 1u);
    EXPECT_EQ(after.counter[3], 0u);
    EXPECT_EQ(ioctl_dg_destroy(handle_, kGroup), 0) << debug_output();
}

// Member 0 leaves the bus while its part of a direct read waits on it: the
// part is never answered and fails at zelkonvme's command timeout, and the
// read is done again by the engine around the missing member (published
// missing, as the service does): it completes once, with the data.
TEST_P(EndToEndIoHeld, AMemberThatVanishesDuringADirectReadIsReadAroundByTheEngine) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t seed = 900;
    ASSERT_NO_FATAL_FAILURE(write_through_disk(50, 9, seed));
    controller(0).add_fault(hold_next_read(50, 9));
    const TestInfo before = counters();
    Buffer in(9 * kBlock);
    bool ok = false;
    std::thread reader;
    {
        // Time stands still until the member has gone: the part must still
        // wait on it then, not have ended at its timeout already.
        const sim::Clock::Thread holding;
        reader = std::thread([&] { ok = try_transfer(false, 50, in.data, 9); });
        ASSERT_TRUE(eventually([&] { return controller(0).held().size() == 1; }))
            << "member 0 never held the direct read's part" << debug_output();
        ipc_store(page().pd_state[drives_[0]->pd_qp_id], 6u);
        controller(0).vanish();
    }
    // The part fails at zelkonvme's command timeout, 30 s of the machine's
    // time that the stepper moves on once the machine waits.
    reader.join();
    ASSERT_TRUE(ok) << debug_output();
    expect_pattern(in.data, 50, 9, seed);
    const TestInfo after = counters();
    EXPECT_EQ(after.counter[2] - before.counter[2], 1u);  // tried directly
    EXPECT_EQ(after.counter[3], 0u);
}

// A mirror and a parity level stand for the others.
INSTANTIATE_TEST_SUITE_P(Levels, EndToEndIoHeld,
                         ::testing::Values(Level{kRaid1, 2}, Level{kRaid5, 3}), level_name);

// Groups with parity, whose direct reads need scratch pages.
class EndToEndIoParity : public EndToEndIo {};

// With no scratch page left on any queue, a direct read that needs one logs
// the depletion and goes through the engine with its data; with the pages
// back, the next read is direct again.
TEST_P(EndToEndIoParity, AReadShortOfScratchPagesLogsTheDepletionAndGoesThroughTheEngine) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t seed = 1300;
    ASSERT_NO_FATAL_FAILURE(write_through_disk(40, 33, seed));
    const std::string line = "parity pool is depletion, parity count: 0\n";
    const auto lines = [&] {
        const std::string text = debug_output();
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        return count;
    };
    const size_t logged = lines();
    take_scratch_pages(kGroup, 0);
    ASSERT_NO_FATAL_FAILURE(read_back(Path::engine, 40, 33, 0, seed));
    EXPECT_EQ(lines(), logged + 1);
    give_back_scratch_pages();
    ASSERT_NO_FATAL_FAILURE(read_back(Path::direct, 40, 33, 0, seed));
}

// A member fails after the volume was last resumed with reads into the
// callers' own pages: the engine cannot rebuild into such a page and asks
// for bounce pages; virtport sends the read once more with them, and the
// caller gets the data.
TEST_P(EndToEndIoParity, ARebuiltReadIntoTheCallersPagesIsSentOnceMoreWithBouncePages) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t seed = 1700;
    ASSERT_NO_FATAL_FAILURE(write_through_disk(50, 9, seed));
    ASSERT_NO_FATAL_FAILURE(use(Path::engine));
    ASSERT_EQ(ioctl_vd_resume(handle_, uint64_t(1) << 32 | (kGroup << 16 | kVolume)), 0);
    ASSERT_EQ(drive(kGroup, kVolume).direct_reads, 1u);
    ipc_store(page().pd_state[drives_[0]->pd_qp_id], 3u);
    const std::vector<uint32_t> tails = queue_tails(kGroup);
    const TestInfo before = counters();
    Buffer in(9 * kBlock);
    ASSERT_TRUE(transfer(false, 50, in.data, 9));
    expect_pattern(in.data, 50, 9, seed);
    const std::vector<uint32_t> now = queue_tails(kGroup);
    uint32_t entries = 0;
    for (size_t q = 0; q < tails.size(); ++q) {
        entries += (now[q] + 1024 - tails[q]) % 1024;
    }
    EXPECT_EQ(entries, 2u) << "the first submission and one more";
    EXPECT_EQ(counters().counter[0] - before.counter[0], 1u);
}

INSTANTIATE_TEST_SUITE_P(Levels, EndToEndIoParity,
                         ::testing::Values(Level{kRaid5, 3}, Level{kRaid5, 5}, Level{kRaid6, 4},
                                           Level{kRaid6, 6}),
                         level_name);

}  // namespace
}  // namespace zelko::e2e
