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
#include "machine.h"
#include "raid_images.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace zelko::e2e {
namespace {

constexpr uint8_t kWrite = 0x01;
// Member blocks: ten 32-row units and a short one; RAID10 halves of 164.
constexpr uint64_t kMemberBlocks = 328;
constexpr uint64_t kMemberSectors = kMemberBlocks * 8;
constexpr uint32_t kPoolPages = 1024;

using Image = std::vector<uint8_t>;

class EngineBackground : public EngineFixture {
  protected:
    void SetUp() override {
        set_dma_nodes({0, 1}, kPoolPages);
        EngineFixture::SetUp();
    }
    void TearDown() override {
        EngineFixture::TearDown();
        set_dma_nodes({0, 1}, 256);
    }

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
void PrintTo(const RebuildCase& c, std::ostream* os) {
    *os << "mode " << c.mode << " n=" << c.n;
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
std::vector<std::vector<uint32_t>> every_pair(uint32_t n) {
    std::vector<std::vector<uint32_t>> out;
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = a + 1; b < n; ++b) out.push_back({a, b});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineBackgroundRebuild,
                         ::testing::Values(RebuildCase{kRaid1, 2, {{1}, {0}}},
                                           RebuildCase{kRaid1, 3, {{0}, {1, 2}}},
                                           RebuildCase{kRaid10, 4, {{0}, {1}, {2}, {3}, {0, 1}}},
                                           RebuildCase{kRaid5, 4, every_member(4)},
                                           RebuildCase{kRaid6, 6, every_pair(6)}));

}  // namespace
}  // namespace zelko::e2e
