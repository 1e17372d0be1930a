// The engine's background task on the fixture: rebuild of members,
// initialisation, resynchronisation and consistency checks, observed as the
// host does (the progress fields of the IPC page and the event list) and on
// the member images.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include "engine_fixture.h"
#include "raid_images.h"
#include "tests/machine/machine.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace zelko::e2e {
namespace {

constexpr uint8_t kWrite = 0x01;
// Member blocks: ten 32-row units and a short one; RAID10 halves of 164.
constexpr uint64_t kMemberBlocks = 328;
constexpr uint64_t kMemberSectors = kMemberBlocks * 8;
constexpr uint32_t kPoolPages = 1024;

using Image = std::vector<uint8_t>;

bool row_consistent(uint16_t mode, uint32_t n, const std::vector<Image>& got, uint64_t r);

class EngineBackground : public EngineFixtureWithPool<kPoolPages> {
  protected:
    struct Group {
        uint32_t g = 0;
        uint16_t mode = 0;
        uint32_t n = 0;
        uint64_t block_num = 0;
        std::vector<EngineMember*> members;
        std::vector<MemberSlot> slots;
    };

    // Group g of n members from instance `first`, LBA sizes alternating 4096
    // and 512 bytes, every member kMemberBlocks blocks of the group.
    Group make_group(uint32_t g, uint16_t mode, uint32_t n, uint32_t first) {
        Group group;
        group.g = g;
        group.mode = mode;
        group.n = n;
        for (uint32_t i = 0; i < n; ++i) {
            EngineMember& m = add_member(first + i, i % 2 == 0 ? 12 : 9, 512, kMemberBlocks * 4096);
            group.members.push_back(&m);
            group.slots.push_back(member_slot(m));
        }
        group.block_num = mode == kRaid1 ? kMemberBlocks
                          : mode == kRaid10 ? n * (kMemberBlocks / 2)
                                            : data_members(mode, n) * kMemberBlocks;
        stage(group, 2);
        setup_virtual_queue(g, 1);
        return group;
    }

    // Stages the group's record: state, member states as in group.slots,
    // and the bytes a background task reads.
    void stage(const Group& group, uint16_t state, uint8_t policy = 0, uint8_t zero_init = 0,
               uint8_t speed = 32, uint64_t sync_pos = ~0ull) {
        stage_group(group.g, group.mode, group.block_num, group.slots, state);
        uint8_t* r = page().staged_dgs[group.g];
        r[5] = policy;
        r[7] = zero_init;
        r[8] = speed;
        std::memcpy(r + 24, &sync_pos, 8);
    }

    // The member images of a consistent group whose block b holds pattern b.
    std::vector<Image> consistent_images(const Group& group) {
        std::vector<Image> images(group.n, Image(kMemberBlocks * 4096));
        if (group.mode == kRaid5 || group.mode == kRaid6) {
            for (uint64_t r = 0; r < kMemberBlocks; ++r) {
                const auto row = parity_row(group.mode, group.n, group.block_num, r);
                EXPECT_EQ(row.size(), group.n);
                for (uint32_t c = 0; c < group.n && c < row.size(); ++c) {
                    std::memcpy(images[c].data() + 4096 * r, row[c].data(), 4096);
                }
            }
            return images;
        }
        for (uint64_t b = 0; b < group.block_num; ++b) {
            for (const auto& [slot, block] : places(group.mode, group.n, group.block_num, b)) {
                fill(images[slot].data() + 4096 * block, b);
            }
        }
        return images;
    }

    void write_image(const EngineMember& m, const Image& image) {
        const uint32_t shift = 12 - m.lba_shift;
        ASSERT_EQ(m.controller->write(1, 0, static_cast<uint32_t>(kMemberBlocks << shift), image.data()),
                  sim::host::NvmeStatus::Success);
    }
    Image read_image(const EngineMember& m) {
        Image image(kMemberBlocks * 4096);
        const uint32_t shift = 12 - m.lba_shift;
        EXPECT_EQ(m.controller->read(1, 0, static_cast<uint32_t>(kMemberBlocks << shift), image.data()),
                  sim::host::NvmeStatus::Success);
        return image;
    }
    void write_images(const Group& group, const std::vector<Image>& images) {
        for (uint32_t c = 0; c < group.n; ++c) write_image(*group.members[c], images[c]);
    }
    // Every copy of group block b holds pattern expected[b], and every row
    // of the members is consistent.
    void expect_group_holds(const Group& group, const std::vector<uint64_t>& expected) {
        std::vector<Image> after;
        for (EngineMember* m : group.members) after.push_back(read_image(*m));
        for (uint64_t b = 0; b < group.block_num; ++b) {
            Image want(4096);
            fill(want.data(), expected[b]);
            for (const auto& [slot, block] : places(group.mode, group.n, group.block_num, b)) {
                ASSERT_EQ(std::memcmp(after[slot].data() + 4096 * block, want.data(), 4096), 0)
                    << "block " << b << " on member " << slot;
            }
        }
        for (uint64_t r = 0; r < kMemberBlocks; ++r) {
            ASSERT_TRUE(row_consistent(group.mode, group.n, after, r)) << "row " << r;
        }
    }

    // The first member block where the member differs from `image`; -1: none.
    int64_t first_difference(const EngineMember& m, const Image& image) {
        const Image got = read_image(m);
        for (uint64_t b = 0; b < kMemberBlocks; ++b) {
            if (std::memcmp(got.data() + 4096 * b, image.data() + 4096 * b, 4096) != 0) {
                return static_cast<int64_t>(b);
            }
        }
        return -1;
    }

    // Data pages of the host's commands: kernel pool pages of node 1.
    uint64_t pool_page(uint32_t k) const {
        const ZELKO_DMA_Pool& pool = dma->dma_pool();
        return pool.kernel_node_base[pool.node_ids[1]] + 4096ull * k;
    }
    uint8_t* pool_bytes(uint32_t k) const {
        return static_cast<uint8_t*>(sim::phys::translate(pool_page(k), 4096));
    }

    void set_member(Group& group, uint32_t slot, uint8_t state, uint64_t rebuild_pos = 0) {
        group.slots[slot].state = state;
        const uint32_t inst = group.members[slot]->instance;
        ipc_store(page().pd_state[inst], uint32_t{state});
        ipc_store(page().pd_rebuild_pos[inst], rebuild_pos);
    }

    // Waits until the task of group g reached its end, sampling bg_cur_pos on
    // the way: it never goes back, and bg_dg names g once it moved.
    void wait_task_end(uint32_t g) {
        uint64_t last = 0;
        bool monotonic = true;
        ASSERT_TRUE(eventually([&] {
            if (ipc_load(page().bg_dg) != static_cast<int16_t>(g)) return false;
            const uint64_t cur = ipc_load(page().bg_cur_pos);
            if (cur < last) monotonic = false;
            last = cur;
            return cur == ipc_load(page().bg_end_pos);
        })) << "bg_cur_pos " << ipc_load(page().bg_cur_pos) << " of " << ipc_load(page().bg_end_pos);
        EXPECT_TRUE(monotonic);
    }
};

// ---- Rebuild ----------------------------------------------------------------------------

struct RebuildCase {
    uint16_t mode;
    uint32_t n;
    std::vector<std::vector<uint32_t>> losses;  // the slots rebuilt together, one launch each
};
// Named by the first slots lost: the pair cases share their first slot.
void PrintTo(const RebuildCase& c, std::ostream* os) {
    *os << "mode " << c.mode << " n=" << c.n << " from ";
    const char* joint = "";
    for (uint32_t slot : c.losses.front()) {
        *os << joint << slot;
        joint = "+";
    }
}
class EngineBackgroundRebuild : public EngineBackground,
                                public ::testing::WithParamInterface<RebuildCase> {};

// Each member (set) lost and rebuilt in its own launch: the rebuilt members
// hold exactly what they held before the loss, and the others are untouched.
TEST_P(EngineBackgroundRebuild, RebuiltMembersEqualTheirImagesBeforeTheLoss) {
    const RebuildCase& rc = GetParam();
    Group group = make_group(0, rc.mode, rc.n, 0);
    const std::vector<Image> images = consistent_images(group);
    write_images(group, images);
    start_gpu_thread();
    kick();
    const Image garbage(kMemberBlocks * 4096, 0xA5);
    for (const std::vector<uint32_t>& lost : rc.losses) {
        std::string name;
        for (uint32_t c : lost) name += " " + std::to_string(c);
        SCOPED_TRACE("rebuilding" + name);
        for (uint32_t c : lost) {
            write_image(*group.members[c], garbage);
            set_member(group, c, 5, 0);
        }
        stage(group, 5);
        kick();
        wait_task_end(0);
        EXPECT_EQ(ipc_load(page().bg_end_pos), kMemberSectors);
        ASSERT_EQ(ipc_load(page().rebuild_pd_nr), static_cast<int32_t>(lost.size()));
        for (size_t k = 0; k < lost.size(); ++k) {
            EXPECT_EQ(ipc_load(page().rebuild_pd_inst[k]), group.members[lost[k]]->instance);
        }
        for (uint32_t c = 0; c < group.n; ++c) {
            EXPECT_EQ(first_difference(*group.members[c], images[c]), -1) << "member " << c;
        }
        for (uint32_t c : lost) set_member(group, c, 1, ~0ull);
        stage(group, 2);
        kick();
    }
}

std::vector<std::vector<uint32_t>> every_member(uint32_t n) {
    std::vector<std::vector<uint32_t>> out;
    for (uint32_t c = 0; c < n; ++c) out.push_back({c});
    return out;
}
// The pairs of n slots, every `parts`-th from `part` on (the launches of one
// test stay few).
std::vector<std::vector<uint32_t>> every_pair(uint32_t n, uint32_t part, uint32_t parts) {
    std::vector<std::vector<uint32_t>> out;
    uint32_t k = 0;
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = a + 1; b < n; ++b) {
            if (k++ % parts == part) out.push_back({a, b});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineBackgroundRebuild,
                         ::testing::Values(RebuildCase{kRaid1, 2, {{1}, {0}}},
                                           RebuildCase{kRaid1, 3, {{0}, {1, 2}}},
                                           RebuildCase{kRaid10, 4, {{0}, {1}, {2}, {3}, {0, 1}}},
                                           RebuildCase{kRaid5, 4, every_member(4)},
                                           RebuildCase{kRaid6, 6, every_pair(6, 0, 3)},
                                           RebuildCase{kRaid6, 6, every_pair(6, 1, 3)},
                                           RebuildCase{kRaid6, 6, every_pair(6, 2, 3)}));

// A member whose rebuild writes fail for good: marked failed, and the task
// never ends as if its rows were rebuilt (the host would take the member as
// whole). With two members rebuilt together, the other one's failure alone.
struct RebuildWriteFailureCase {
    uint16_t mode;
    uint32_t n;
    std::vector<uint32_t> rebuilt;
    uint32_t failing;
};
void PrintTo(const RebuildWriteFailureCase& c, std::ostream* os) {
    *os << "mode " << c.mode << " n=" << c.n << " failing " << c.failing;
}
class EngineBackgroundRebuildWriteFailure
    : public EngineBackground,
      public ::testing::WithParamInterface<RebuildWriteFailureCase> {};

TEST_P(EngineBackgroundRebuildWriteFailure, MarksTheMemberFailedAndTheRebuildDoesNotEnd) {
    const RebuildWriteFailureCase& rc = GetParam();
    Group group = make_group(0, rc.mode, rc.n, 0);
    write_images(group, consistent_images(group));
    for (uint32_t c : rc.rebuilt)
        set_member(group, c, 5, 0);
    stage(group, 5);
    EngineMember& failing = *group.members[rc.failing];
    sim::host::NvmeFault fault;
    fault.match.opcode = kWrite;
    fault.match.count = 0;
    fault.status = sim::host::NvmeStatus::WriteFault;
    fault.do_not_retry = true;
    const uint64_t rule = failing.controller->add_fault(fault);
    start_gpu_thread();
    kick();
    const auto marked = [&] { return ipc_load(page().pd_state[failing.instance]) == 3u; };
    const auto ended = [&] {
        return ipc_load(page().bg_dg) == 0 && ipc_load(page().bg_cur_pos) == kMemberSectors;
    };
    ASSERT_TRUE(eventually([&] { return marked() || ended(); }));
    EXPECT_TRUE(marked());
    EXPECT_GE(failing.controller->fault_matches(rule), 1u);
    // The units in flight come back; the failed unit's rows stay undone.
    let_warps_loop();
    let_warps_loop();
    EXPECT_LT(ipc_load(page().bg_cur_pos), kMemberSectors);
    for (uint32_t c = 0; c < group.n; ++c) {
        if (c != rc.failing) {
            EXPECT_NE(ipc_load(page().pd_state[group.members[c]->instance]), 3u) << "member " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineBackgroundRebuildWriteFailure,
                         ::testing::Values(RebuildWriteFailureCase{kRaid1, 2, {1}, 1},
                                           RebuildWriteFailureCase{kRaid5, 3, {1}, 1},
                                           RebuildWriteFailureCase{kRaid6, 4, {1, 2}, 2}));

// One task per launch, rebuilds first: a check waiting on group 0 does not
// start while group 2 rebuilds, and the launch runs nothing after it.
TEST_F(EngineBackground, ARebuildOnAHigherGroupRunsBeforeACheckOnGroupZero) {
    Group check = make_group(0, kRaid5, 4, 0);
    Group rebuild = make_group(2, kRaid1, 2, 4);
    const std::vector<Image> checked = consistent_images(check);
    write_images(check, checked);
    const std::vector<Image> images = consistent_images(rebuild);
    write_images(rebuild, images);
    write_image(*rebuild.members[1], Image(kMemberBlocks * 4096, 0xA5));
    set_member(rebuild, 1, 5, 0);
    stage(check, 2, 1, 0, 32, 0);
    stage(rebuild, 5);
    // Reads of the checked group's members would show the check running.
    std::vector<uint64_t> counters;
    for (EngineMember* m : check.members) {
        sim::host::NvmeFault fault;
        fault.match.opcode = 0x02;
        fault.match.count = 0;
        counters.push_back(m->controller->add_fault(fault));
    }
    start_gpu_thread();
    kick();
    wait_task_end(2);
    EXPECT_EQ(first_difference(*rebuild.members[1], images[1]), -1);
    let_warps_loop();
    EXPECT_EQ(ipc_load(page().bg_dg), 2);
    for (uint32_t c = 0; c < check.n; ++c) {
        EXPECT_EQ(check.members[c]->controller->fault_matches(counters[c]), 0u) << "member " << c;
    }
}

// A rebuild resumed from the position the host kept (unaligned, or past the
// end): rows below it are neither read nor written, rows from it on are
// rebuilt, and a position at or past the end ends the task at once.
TEST_F(EngineBackground, ARebuildResumesFromTheStoredPositionRoundedDownToARow) {
    Group group = make_group(0, kRaid5, 4, 0);
    const std::vector<Image> images = consistent_images(group);
    write_images(group, images);
    start_gpu_thread();
    kick();
    struct Case {
        uint64_t position;  // pd_rebuild_pos handed back
        uint64_t first_row; // the first row rebuilt
    };
    const Image garbage(kMemberBlocks * 4096, 0xA5);
    for (const Case& c : {Case{8 * 100 + 5, 100}, Case{8 * 321, 321}, Case{kMemberSectors, kMemberBlocks},
                          Case{kMemberSectors + 12, kMemberBlocks}}) {
        SCOPED_TRACE("from " + std::to_string(c.position));
        write_image(*group.members[1], garbage);
        // Reads of member 0 in the row below the position and in the first row.
        const auto counter = [&](uint64_t row) {
            sim::host::NvmeFault fault;
            fault.match.opcode = 0x02;
            fault.match.lba = row << (12 - group.members[0]->lba_shift);
            fault.match.count = 0;
            return group.members[0]->controller->add_fault(fault);
        };
        const uint64_t below = counter(c.first_row - 1);
        const uint64_t first = counter(c.first_row);
        set_member(group, 1, 5, c.position);
        stage(group, 5);
        kick();
        wait_task_end(0);
        EXPECT_EQ(group.members[0]->controller->fault_matches(below), 0u);
        EXPECT_EQ(group.members[0]->controller->fault_matches(first), c.first_row < kMemberBlocks ? 1u : 0u);
        const Image got = read_image(*group.members[1]);
        for (uint64_t b = 0; b < kMemberBlocks; ++b) {
            const Image& want = b < c.first_row ? garbage : images[1];
            ASSERT_EQ(std::memcmp(got.data() + 4096 * b, want.data() + 4096 * b, 4096), 0) << "block " << b;
        }
        set_member(group, 1, 1, ~0ull);
        write_image(*group.members[1], images[1]);
        stage(group, 2);
        kick();
    }
}

// Writes racing a rebuild, at speeds 1 and 32: every block holds its write
// (or what it held), on the rebuilt member too, and every row is consistent.
class EngineBackgroundRace : public EngineBackground,
                             public ::testing::WithParamInterface<std::tuple<uint16_t, uint8_t>> {};

TEST_P(EngineBackgroundRace, WritesDuringARebuildLandOnEveryMember) {
    const auto [mode, speed] = GetParam();
    Group group = make_group(0, mode, mode == kRaid1 ? 2 : 4, 0);
    constexpr uint32_t kQueues = 4;
    for (uint32_t q = 2; q <= kQueues; ++q) setup_virtual_queue(0, q);
    std::vector<Image> images = consistent_images(group);
    write_images(group, images);
    write_image(*group.members[1], Image(kMemberBlocks * 4096, 0xA5));
    set_member(group, 1, 5, 0);
    stage(group, 5, 0, 0, speed);
    start_gpu_thread();
    kick();
    // Disjoint writes, one per stretch of the group, all in flight at once.
    constexpr uint32_t kWrites = 48;
    const uint64_t stretch = group.block_num / kWrites;
    std::mt19937_64 random(mode * 7 + speed);
    std::vector<uint64_t> expected(group.block_num);
    for (uint64_t b = 0; b < group.block_num; ++b) expected[b] = b;
    uint32_t used = 0;
    for (uint32_t w = 0; w < kWrites; ++w) {
        const uint32_t pages = 1 + static_cast<uint32_t>(random() % std::min<uint64_t>(stretch, 16));
        const uint64_t slba = w * stretch + random() % (stretch - pages + 1);
        for (uint32_t i = 0; i < pages; ++i) {
            const uint64_t seed = uint64_t{w + 1} << 32 | (slba + i);
            fill(pool_bytes(used + i), seed);
            expected[slba + i] = seed;
        }
        submit(0, 1 + w % kQueues,
               io_command_on(kWrite, static_cast<uint16_t>(w), slba, pages,
                             [&, first = used](uint32_t i) { return pool_page(first + i); }, w));
        used += pages;
    }
    for (uint32_t w = 0; w < kWrites; ++w) {
        EXPECT_EQ(wait_completion(0, 1 + w % kQueues).status >> 1, 0);
    }
    wait_task_end(0);
    expect_group_holds(group, expected);
}

INSTANTIATE_TEST_SUITE_P(Speeds, EngineBackgroundRace,
                         ::testing::Combine(::testing::Values(kRaid1, kRaid5), ::testing::Values(1, 32)));

// The row lock between a rebuild unit and a write of its rows, shown in one
// fixed order. The unit rebuilding member 1 over rows 0-31 waits for its
// read of member 0, which the drive holds. A write of the whole of row 3
// (no reads: it writes every member of the row) comes in meanwhile. It must
// not reach any member until the unit is done: else it lands on member 1
// first, and the unit, rebuilding from contents of before the write (or a
// mix), then writes a stale block over it.
class EngineBackgroundRowLock : public EngineBackground,
                                public ::testing::WithParamInterface<std::pair<uint16_t, uint32_t>> {};

TEST_P(EngineBackgroundRowLock, AWriteWaitsForTheRebuildUnitOfItsRows) {
    const auto [mode, n] = GetParam();
    constexpr uint64_t kRow = 3;
    Group group = make_group(0, mode, n, 0);
    std::vector<Image> images = consistent_images(group);
    write_images(group, images);
    write_image(*group.members[1], Image(kMemberBlocks * 4096, 0xA5));
    set_member(group, 1, 5, 0);
    stage(group, 5);
    // Member LBAs of member block kRow on member m.
    const auto row_match = [&](uint32_t m) {
        sim::host::NvmeCommandMatch match;
        const uint32_t shift = 12 - group.members[m]->lba_shift;
        match.lba = kRow << shift;
        match.blocks = uint64_t{1} << shift;
        return match;
    };
    sim::host::NvmeController& held_drive = *group.members[0]->controller;
    sim::host::NvmeFault hold;
    hold.match = row_match(0);
    hold.match.opcode = 0x02;
    hold.hold = true;
    held_drive.add_fault(hold);
    start_gpu_thread();
    kick();
    ASSERT_TRUE(held_drive.wait_held(1)) << "the unit's read of member 0";

    // Until the held read goes on, the unit writes nothing: any write of
    // row kRow is the host's.
    std::vector<uint64_t> counters(n);
    for (uint32_t m = 1; m < n; ++m) {
        sim::host::NvmeFault count;
        count.match = row_match(m);
        count.match.opcode = kWrite;
        count.match.count = 0;
        counters[m] = group.members[m]->controller->add_fault(count);
    }
    const uint32_t pages = data_members(mode, n);
    const uint64_t slba = kRow * pages;
    std::vector<uint64_t> expected(group.block_num);
    for (uint64_t b = 0; b < group.block_num; ++b) expected[b] = b;
    for (uint32_t i = 0; i < pages; ++i) {
        expected[slba + i] = uint64_t{1} << 40 | (slba + i);
        fill(pool_bytes(i), expected[slba + i]);
    }
    submit(0, 1, io_command_on(kWrite, 7, slba, pages, [&](uint32_t i) { return pool_page(i); }, 0));
    // The write has been taken in (its queue's warp looped since), and every
    // member but the held one has run what reached it.
    for (int i = 0; i < 3; ++i) let_warps_loop();
    for (uint32_t m = 1; m < n; ++m) group.members[m]->face->scan_doorbells();
    for (uint32_t m = 1; m < n; ++m) {
        EXPECT_EQ(group.members[m]->controller->fault_matches(counters[m]), 0u)
            << "member " << m << " served the write while the unit held its row";
    }

    held_drive.clear_faults();
    EXPECT_EQ(wait_completion(0, 1).status >> 1, 0);
    wait_task_end(0);
    expect_group_holds(group, expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineBackgroundRowLock,
                         ::testing::Values(std::pair<uint16_t, uint32_t>{kRaid1, 2},
                                           std::pair<uint16_t, uint32_t>{kRaid5, 3},
                                           std::pair<uint16_t, uint32_t>{kRaid6, 4}));

// ---- Initialisation and resynchronisation -------------------------------------------------

// Whether row r of the group's members is consistent: RAID5/6 parity by the
// parity library, RAID1 every copy equal to member 0, RAID10 (r < H) every
// primary equal to its mirror.
bool row_consistent(uint16_t mode, uint32_t n, const std::vector<Image>& got, uint64_t r) {
    std::vector<void*> v;
    auto block = [&](uint32_t c, uint64_t b) { return const_cast<uint8_t*>(got[c].data() + 4096 * b); };
    if (mode == kRaid5 || mode == kRaid6) {
        const uint32_t p = static_cast<uint32_t>(r % n);
        if (mode == kRaid5) {
            for (uint32_t c = 0; c < n; ++c) {
                if (c != p) v.push_back(block(c, r));
            }
            v.push_back(block(p, r));
            return xor_check(static_cast<int>(v.size()), 4096, v.data()) == 0;
        }
        const uint32_t q = p == n - 1 ? 0 : p + 1;
        for (uint32_t j = 0; j < n - 2; ++j) v.push_back(block((q + 1 + j) % n, r));
        v.push_back(block(p, r));
        v.push_back(block(q, r));
        return pq_check(static_cast<int>(v.size()), 4096, v.data()) == 0;
    }
    for (uint32_t c = 0; c < n; ++c) {
        if (mode == kRaid1 && std::memcmp(block(c, r), block(0, r), 4096) != 0) return false;
        if (mode == kRaid10 && std::memcmp(block(c, r), block(n - 1 - c, kMemberBlocks / 2 + r), 4096) != 0) {
            return false;
        }
    }
    return true;
}

struct SyncCase {
    uint16_t mode;
    uint32_t n;
    uint16_t state;     // 7 INIT, 8 RESYNC
    uint8_t zero_init;
    uint64_t sync_pos;  // where the task starts (sectors)
};
void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << "mode " << c.mode << " n=" << c.n << " state " << c.state << (c.zero_init ? " zero" : "")
        << " from " << c.sync_pos;
}
class EngineBackgroundSync : public EngineBackground, public ::testing::WithParamInterface<SyncCase> {};

// Members full of unrelated bytes: zero-filling leaves zeros on every member
// up to the member size; a parity initialisation or resync leaves every row
// from the start position on consistent and every data block as it was, and
// rows below the start position untouched.
TEST_P(EngineBackgroundSync, RowsFromTheStartPositionEndConsistent) {
    const SyncCase& sc = GetParam();
    Group group = make_group(0, sc.mode, sc.n, 0);
    std::vector<Image> before(group.n, Image(kMemberBlocks * 4096));
    std::mt19937_64 random(sc.mode * 100 + sc.n);
    for (Image& image : before) {
        for (size_t i = 0; i < image.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(image.data() + i, &word, 8);
        }
    }
    write_images(group, before);
    stage(group, sc.state, 0, sc.zero_init, 16, sc.sync_pos);
    start_gpu_thread();
    kick();
    wait_task_end(0);
    const bool zero = sc.state == 7 && sc.zero_init != 0;
    const uint64_t end = zero || sc.mode != kRaid10 ? kMemberSectors : kMemberSectors / 2;
    EXPECT_EQ(ipc_load(page().bg_end_pos), end);
    EXPECT_EQ(ipc_load(page().rebuild_pd_nr), 0);
    std::vector<Image> after;
    for (EngineMember* m : group.members) after.push_back(read_image(*m));
    const uint64_t first_row = sc.sync_pos / 8;
    for (uint32_t c = 0; c < group.n; ++c) {
        for (uint64_t b = 0; b < kMemberBlocks; ++b) {
            const uint8_t* got = after[c].data() + 4096 * b;
            const uint8_t* was = before[c].data() + 4096 * b;
            const uint64_t row = sc.mode == kRaid10 && !zero ? b % (kMemberBlocks / 2) : b;
            if (row < first_row) {
                ASSERT_EQ(std::memcmp(got, was, 4096), 0) << "member " << c << " block " << b << " below the start";
            } else if (zero) {
                ASSERT_TRUE(std::all_of(got, got + 4096, [](uint8_t x) { return x == 0; }))
                    << "member " << c << " block " << b;
            }
        }
    }
    if (zero) return;
    const uint64_t rows = end / 8;
    for (uint64_t r = 0; r < rows; ++r) {
        EXPECT_EQ(row_consistent(sc.mode, sc.n, after, r), r >= first_row) << "row " << r;
    }
    // The data stays: RAID5/6 data columns and the copies read from (member
    // 0 of RAID1, the primaries of RAID10) hold what they held.
    for (uint64_t r = first_row; r < rows; ++r) {
        for (uint32_t c = 0; c < group.n; ++c) {
            const uint32_t p = static_cast<uint32_t>(r % group.n);
            const uint32_t q = p == group.n - 1 ? 0 : p + 1;
            const bool parity_block = (sc.mode == kRaid5 && c == p) || (sc.mode == kRaid6 && (c == p || c == q));
            const bool copy_target = (sc.mode == kRaid1 && c != 0);
            if (parity_block || copy_target) continue;
            ASSERT_EQ(std::memcmp(after[c].data() + 4096 * r, before[c].data() + 4096 * r, 4096), 0)
                << "member " << c << " row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, EngineBackgroundSync,
    ::testing::Values(SyncCase{kRaid1, 3, 7, 1, 0}, SyncCase{kRaid10, 4, 7, 1, 0}, SyncCase{kRaid5, 4, 7, 1, 0},
                      SyncCase{kRaid6, 6, 7, 1, 40 * 8 + 3}, SyncCase{kRaid1, 3, 7, 0, 0},
                      SyncCase{kRaid10, 4, 8, 0, 0}, SyncCase{kRaid5, 4, 7, 0, 0}, SyncCase{kRaid5, 5, 8, 0, 8 * 40 + 3},
                      SyncCase{kRaid6, 6, 7, 0, 0}, SyncCase{kRaid6, 5, 8, 0, 8 * 100},
                      SyncCase{kRaid10, 4, 8, 0, 8 * 163 + 7}, SyncCase{kRaid5, 4, 8, 0, kMemberSectors},
                      SyncCase{kRaid5, 4, 8, 0, kMemberSectors + 9}));

// ---- Consistency checks -------------------------------------------------------------------

constexpr uint64_t kFound = 1;
constexpr uint64_t kForceResynced = 2;
constexpr uint64_t kRepaired = 3;

uint64_t event(uint64_t kind, uint64_t position) {
    return kind << 56 | position;
}

struct CheckCase {
    std::string name;
    uint16_t mode;
    uint32_t n;
    // The blocks made wrong: (member slot, member block).
    std::vector<std::pair<uint32_t, uint64_t>> corrupt;
    uint64_t row;        // the row the check stops at under policy 1
    uint64_t position;   // the event position
    uint64_t repair;     // the event kind under policy 2
    bool data_restored;  // policy 2 gives every member its image back (else: rows consistent)
};
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineBackgroundCheck : public EngineBackground {
  protected:
    // Takes the host's part of the event protocol once: when a batch waits,
    // fetches it, zeroes the records and the count, clears the flag.
    bool take_batch(std::vector<uint64_t>& into) {
        if (ipc_load(page().cc_event_pending) == 0) return false;
        uint32_t count = 0;
        const uint64_t* records = nullptr;
        if (gpu->fetch_event_list(count, records) == 0) into.insert(into.end(), records, records + count);
        EXPECT_EQ(gpu->clear_event_list(count), 0);
        ipc_store(page().cc_event_pending, uint16_t{0});
        return true;
    }
    // The records waiting in the device's list.
    std::vector<uint64_t> waiting_events() {
        uint32_t count = 0;
        const uint64_t* records = nullptr;
        if (gpu->fetch_event_list(count, records) != 0) return {};
        return std::vector<uint64_t>(records, records + count);
    }
    // Runs the check to its end as the host would, answering its events.
    std::vector<uint64_t> run_check_to_end(uint32_t g) {
        std::vector<uint64_t> events;
        EXPECT_TRUE(eventually([&] {
            take_batch(events);
            return ipc_load(page().bg_dg) == static_cast<int16_t>(g) &&
                   ipc_load(page().bg_cur_pos) == ipc_load(page().bg_end_pos);
        })) << "bg_cur_pos " << ipc_load(page().bg_cur_pos);
        EXPECT_EQ(ipc_load(page().cc_event_pending), 0);
        return events;
    }
    void corrupt(const Group& group, uint32_t slot, uint64_t block) {
        std::vector<uint8_t> bytes(4096, 0x5A);
        const EngineMember& m = *group.members[slot];
        const uint32_t shift = 12 - m.lba_shift;
        ASSERT_EQ(m.controller->write(1, block << shift, 1u << shift, bytes.data()),
                  sim::host::NvmeStatus::Success);
    }
};

class EngineBackgroundCheckCases : public EngineBackgroundCheck,
                                   public ::testing::WithParamInterface<CheckCase> {};

// A wrong block per level and kind, checked under both policies: policy 1
// reports it found and holds bg_cur_pos at its row; policy 2 reports the
// repair, ends the check, and the media agree again.
TEST_P(EngineBackgroundCheckCases, AWrongBlockIsFoundOrRepairedAtItsPosition) {
    const CheckCase& cc = GetParam();
    Group group = make_group(0, cc.mode, cc.n, 0);
    const std::vector<Image> images = consistent_images(group);
    start_gpu_thread();
    kick();
    for (uint8_t policy : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE("policy " + std::to_string(policy));
        write_images(group, images);
        for (const auto& [slot, block] : cc.corrupt) corrupt(group, slot, block);
        stage(group, 2, policy, 0, 32, 0);
        kick();
        if (policy == 1) {
            ASSERT_TRUE(eventually([&] { return ipc_load(page().cc_event_pending) != 0; }));
            EXPECT_EQ(ipc_load(page().bg_dg), 0);
            EXPECT_EQ(waiting_events(), std::vector<uint64_t>{event(kFound, cc.position)});
            EXPECT_EQ(ipc_load(page().bg_cur_pos), cc.row * 8);
            // It stays there: the check does not go on past a finding.
            std::vector<uint64_t> events;
            take_batch(events);
            let_warps_loop();
            let_warps_loop();
            EXPECT_EQ(ipc_load(page().bg_cur_pos), cc.row * 8);
            EXPECT_EQ(ipc_load(page().cc_event_pending), 0);
        } else {
            const std::vector<uint64_t> events = run_check_to_end(0);
            EXPECT_EQ(events, std::vector<uint64_t>{event(cc.repair, cc.position)});
            std::vector<Image> after;
            for (EngineMember* m : group.members) after.push_back(read_image(*m));
            for (uint64_t r = 0; r < kMemberBlocks / (cc.mode == kRaid10 ? 2 : 1); ++r) {
                ASSERT_TRUE(row_consistent(cc.mode, cc.n, after, r)) << "row " << r;
            }
            if (cc.data_restored) {
                for (uint32_t c = 0; c < group.n; ++c) EXPECT_EQ(after[c], images[c]) << "member " << c;
            }
        }
        stage(group, 2);
        kick();
    }
}

// RAID5 n=4: row r has P on column r mod 4. RAID6 n=6: P on r mod 6, Q on
// the next column; row 10: P 4, Q 5, data columns 0-3 (coefficients 0-3).
INSTANTIATE_TEST_SUITE_P(
    Levels, EngineBackgroundCheckCases,
    ::testing::Values(
        CheckCase{"Raid5Parity", kRaid5, 4, {{2, 10}}, 10, 10, kForceResynced, true},
        CheckCase{"Raid5Data", kRaid5, 4, {{0, 13}}, 13, 13, kForceResynced, false},
        CheckCase{"Raid6P", kRaid6, 6, {{4, 10}}, 10, 10, kRepaired, true},
        CheckCase{"Raid6Q", kRaid6, 6, {{5, 10}}, 10, 10, kRepaired, true},
        CheckCase{"Raid6Data", kRaid6, 6, {{2, 10}}, 10, 10, kRepaired, true},
        CheckCase{"Raid6TwoData", kRaid6, 6, {{1, 10}, {2, 10}}, 10, 10, kForceResynced, false},
        CheckCase{"Raid1Copy", kRaid1, 2, {{1, 77}}, 77, 77, kForceResynced, true},
        CheckCase{"Raid10Mirror", kRaid10, 4, {{2, 164 + 5}}, 5, 5 * 4 + 1, kForceResynced, true},
        CheckCase{"Raid10Primary", kRaid10, 4, {{3, 40}}, 40, 40 * 4 + 3, kForceResynced, false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// While the host has not taken a batch, the check appends nothing and its
// position stays; once taken, it goes on to the end.
TEST_F(EngineBackgroundCheck, APendingBatchHoldsTheCheck) {
    Group group = make_group(0, kRaid5, 4, 0);
    write_images(group, consistent_images(group));
    corrupt(group, 1, 3);
    corrupt(group, 1, 200);
    stage(group, 2, 2, 0, 1, 0);  // one unit at a time: the first batch holds row 3 alone
    start_gpu_thread();
    kick();
    ASSERT_TRUE(eventually([&] { return ipc_load(page().cc_event_pending) != 0; }));
    const uint64_t held = ipc_load(page().bg_cur_pos);
    EXPECT_LT(held, 200u * 8);
    for (int i = 0; i < 4; ++i) let_warps_loop();
    EXPECT_EQ(waiting_events(), std::vector<uint64_t>{event(kForceResynced, 3)});
    EXPECT_EQ(ipc_load(page().bg_cur_pos), held);
    std::vector<uint64_t> events;
    ASSERT_TRUE(take_batch(events));
    const std::vector<uint64_t> rest = run_check_to_end(0);
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_EQ(events, (std::vector<uint64_t>{event(kForceResynced, 3), event(kForceResynced, 200)}));
}

}  // namespace
}  // namespace zelko::e2e
