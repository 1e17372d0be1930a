#include "zelkoserver/storage/drive_group.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/drive_group_limits.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace {

using zelko::testing::GroupDrive;
using zelko::testing::GroupFixture;

using namespace zelko::testing::group_flags;

class DriveGroup : public GroupFixture {};

// ---------------------------------------------------------------------------
// Creation: the dirty marker and initialisation by deallocation

TEST_F(DriveGroup, CreationSettlesDirtyAndInitialisationFlags) {
    enum Member { kAllGood, kOneDeallocFails, kOneNotOnline, kOneRotational };
    const struct Case {
        const char* name;
        int32_t mode;
        uint32_t flags;
        uint64_t sync_pos;
        int32_t init_type;
        Member member;
        uint32_t want_flags;
        uint64_t want_sync;
        int want_deallocs;  // calls per online member
        ZelkoDriveGroup::Origin origin = ZelkoDriveGroup::Origin::kNew;
    } cases[] = {
        {"raid5 dirty resyncs", zkapi::DGM_RAID5, DIRTY, 77, zkapi::DGIT_BACKGROUND, kAllGood,
         DIRTY | RESYNC, 0, 0},
        {"raid0 dirty has nothing to resync", zkapi::DGM_RAID0, DIRTY, 77, zkapi::DGIT_BACKGROUND,
         kAllGood, DIRTY, 0, 0},
        {"dirty while initialising", zkapi::DGM_RAID5, DIRTY | INIT, 77, zkapi::DGIT_BACKGROUND,
         kAllGood, DIRTY | INIT, 0, 0},
        {"clean gains dirty", zkapi::DGM_RAID5, 0, 77, zkapi::DGIT_BACKGROUND, kAllGood, DIRTY, 77,
         0},
        {"inconsistent dirty kept", zkapi::DGM_RAID5, INCONSISTENT | DIRTY, 77,
         zkapi::DGIT_BACKGROUND, kAllGood, INCONSISTENT | DIRTY, 77, 0},
        {"inconsistent clean kept", zkapi::DGM_RAID5, INCONSISTENT, 77, zkapi::DGIT_BACKGROUND,
         kAllGood, INCONSISTENT, 77, 0},
        {"all ssd deallocated", zkapi::DGM_RAID5, INIT | ZERO_INIT, 0, zkapi::DGIT_DEFAULT,
         kAllGood, DIRTY, kSyncDone, 1},
        {"one deallocation fails", zkapi::DGM_RAID5, INIT, 0, zkapi::DGIT_DEFAULT, kOneDeallocFails,
         DIRTY | INIT, 0, 1},
        {"a member not online", zkapi::DGM_RAID5, INIT, 0, zkapi::DGIT_DEFAULT, kOneNotOnline,
         DIRTY | INIT, 0, 1},
        {"rotational member zero-fills", zkapi::DGM_RAID5, INIT, 0, zkapi::DGIT_DEFAULT,
         kOneRotational, DIRTY | INIT | ZERO_INIT, 0, 0},
        {"foreground zero-fills", zkapi::DGM_RAID5, INIT, 0, zkapi::DGIT_FOREGROUND, kAllGood,
         DIRTY | INIT | ZERO_INIT, 0, 0},
        {"background neither", zkapi::DGM_RAID5, INIT, 0, zkapi::DGIT_BACKGROUND, kAllGood,
         DIRTY | INIT, 0, 0},
        {"force clean leaves zero-init", zkapi::DGM_RAID1, INIT | ZERO_INIT, 0,
         zkapi::DGIT_FORCE_CLEAN, kAllGood, DIRTY | INIT | ZERO_INIT, 0, 0},
        {"resumed initialisation", zkapi::DGM_RAID5, INIT, 500, zkapi::DGIT_DEFAULT, kAllGood,
         DIRTY | INIT, 500, 0},
        // A stored group whose deallocation failed at creation initialises in
        // the background while its volumes take writes: start-up never
        // deallocates it, not even after an unclean stop reset its position.
        {"stored, dirty while initialising", zkapi::DGM_RAID5, DIRTY | INIT, 77,
         zkapi::DGIT_DEFAULT, kAllGood, DIRTY | INIT, 0, 0, ZelkoDriveGroup::Origin::kStored},
        {"stored, initialisation not begun", zkapi::DGM_RAID5, INIT, 0, zkapi::DGIT_DEFAULT,
         kAllGood, DIRTY | INIT, 0, 0, ZelkoDriveGroup::Origin::kStored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto drives = make_members(3);
        switch (c.member) {
            case kOneDeallocFails:
                drives[1]->dealloc_answers = {-5};
                break;
            case kOneNotOnline:
                drives[2]->update_state(-1);
                break;
            case kOneRotational:
                drives[0]->rotational = true;
                break;
            case kAllGood:
                break;
        }
        auto group =
            make_group(c.mode, drives, 1000, c.flags, 0, c.init_type, c.sync_pos, c.origin);
        ASSERT_TRUE(group) << log_.dump();
        EXPECT_EQ(group->flags, c.want_flags);
        EXPECT_EQ(group->sync_pos, c.want_sync);
        for (const auto& drive : drives) {
            const bool skipped = c.member == kOneNotOnline && drive == drives[2];
            EXPECT_EQ(drive->dealloc_calls, skipped ? 0 : c.want_deallocs) << drive->pd_id;
        }
    }
}

TEST_F(DriveGroup, CreationResetsOnlyMembersOtherThanNvmePci) {
    auto drives = make_members(2);
    auto scsi = std::make_shared<GroupDrive>(zelko::testing::drive_record(9, 0, zkapi::PDT_SCSI),
                                             page_.get());
    scsi->usable_sectors = kMemberSectors;
    scsi->join_dg(0, false);
    drives.push_back(scsi);
    ASSERT_TRUE(make_group(zkapi::DGM_RAID5, drives));
    EXPECT_EQ(drives[0]->reset_calls, 0);
    EXPECT_EQ(drives[1]->reset_calls, 0);
    EXPECT_EQ(scsi->reset_calls, 1);
}

TEST_F(DriveGroup, NewGroupLogsOneEventFromUnknown) {
    auto group = make_group(zkapi::DGM_RAID1, make_members(2));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->state, zkapi::DGS_OPTIMAL);
    EXPECT_EQ(
        dg_events(),
        (std::vector<std::vector<std::string>>{{"20005", R"({"dg_id":"0","st_old":"unknown"})"}}));
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Create DG0 start"));
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Create DG0 end"));
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(DriveGroup, UnusableRecordsMakeNoGroupRecordOrEvent) {
    auto drives = make_members(33);
    auto take = [&](size_t count) {
        return std::vector<std::shared_ptr<GroupDrive>>(drives.begin(),
                                                        drives.begin() + static_cast<long>(count));
    };
    const struct Case {
        const char* name;
        int32_t dg_id;
        int32_t mode;
        std::vector<std::shared_ptr<GroupDrive>> members;
        uint64_t block_num;
        const char* reason;
        const char* store_reason;  // null: the store's capacity is its own
    } cases[] = {
        {"33 members", 0, zkapi::DGM_RAID0, take(33), 1000, "33 members, at most 32",
         "33 members, at most 32"},
        {"a drive twice",
         0,
         zkapi::DGM_RAID1,
         {drives[0], drives[0]},
         1000,
         "named twice",
         "named twice"},
        {"raid10 of 3", 0, zkapi::DGM_RAID10, take(3), 1000, "RAID10 needs an even count",
         "RAID10 needs an even count"},
        {"raid6 of 3", 0, zkapi::DGM_RAID6, take(3), 1000, "needs at least 4",
         "Invalid number of PDs for RAID6: 3"},
        {"mode 0", 0, 0, take(2), 1000, "mode 0 outside 1..5", "Invalid number of PDs"},
        {"mode 6", 0, 6, take(2), 1000, "mode 6 outside 1..5", "Invalid number of PDs"},
        {"id 4", 4, zkapi::DGM_RAID1, take(2), 1000, "group id 4 outside 0..3",
         "group id 4 outside 0..3"},
        {"capacity beyond a member", 0, zkapi::DGM_RAID1, take(2), kMemberSectors / 8 + 1,
         "usable sectors", nullptr},
    };
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_FALSE(make_group(c.mode, c.members, c.block_num, 0, c.dg_id));
        EXPECT_TRUE(log_.contains("Cannot create DG: ")) << log_.dump();
        EXPECT_TRUE(log_.contains(c.reason)) << log_.dump();
        EXPECT_TRUE(dg_events().empty());
        if (c.store_reason == nullptr) {
            continue;
        }
        // The store picks the lowest free id: four groups leave it id 4.
        store->message().clear_dg_map();
        for (int32_t id = 0; id < c.dg_id; ++id) {
            (*store->message().mutable_dg_map())[id].set_dg_id(id);
        }
        log_.clear();
        EXPECT_EQ(
            store->add_dg(c.mode, zkapi::DGIT_BACKGROUND, {c.members.begin(), c.members.end()}),
            nullptr);
        EXPECT_EQ(store->message().dg_map_size(), c.dg_id);
        EXPECT_TRUE(log_.contains(c.store_reason)) << log_.dump();
    }
    // The members are as they were: bound, online, never deallocated or reset.
    for (const auto& drive : drives) {
        EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
        EXPECT_EQ(drive->dealloc_calls, 0);
        EXPECT_EQ(drive->reset_calls, 0);
    }
}

TEST_F(DriveGroup, CapacityOfAMissingMemberIsNotChecked) {
    auto drives = make_members(2);
    drives[1]->usable_sectors = 0;  // never brought up
    drives[1]->update_state(-1);
    EXPECT_TRUE(make_group(zkapi::DGM_RAID1, drives, kMemberSectors / 8));
}

// ---------------------------------------------------------------------------
// Geometry

TEST_F(DriveGroup, GeometryVectors) {
    auto raid10 = make_group(zkapi::DGM_RAID10, make_members(4), 1000);
    ASSERT_TRUE(raid10);
    EXPECT_EQ(raid10->data_member_count(), 4);
    EXPECT_EQ(raid10->member_sectors(), 4000u);
    EXPECT_EQ(raid10->sync_end_pos(), 2000u);
    raid10->flags |= ZERO_INIT;
    EXPECT_EQ(raid10->sync_end_pos(), 4000u);
    EXPECT_EQ(raid10->member_sectors(), 4000u);

    auto raid6 = make_group(zkapi::DGM_RAID6, make_members(6, 1, 10), 1000, SKIP_HEAD, 1);
    ASSERT_TRUE(raid6);
    EXPECT_EQ(raid6->parity_count, 2);
    EXPECT_EQ(raid6->used_block_num, 4u);
    EXPECT_EQ(raid6->free_block_num, 996u);

    auto raid5 = make_group(zkapi::DGM_RAID5, make_members(4, 2, 20), 3000, 0, 2);
    ASSERT_TRUE(raid5);
    EXPECT_EQ(raid5->used_block_num, 0u);
    log_.clear();
    EXPECT_EQ(raid5->align_vd_size(1000000), 246u);
    EXPECT_TRUE(log_.has(spdlog::level::info, "Align VD size from 1000000 bytes to 1007616 bytes"));
    log_.clear();
    EXPECT_EQ(raid5->align_vd_size(12288), 3u);
    EXPECT_FALSE(log_.contains("Align VD size")) << log_.dump();
}

TEST_F(DriveGroup, IdentityIsTheFnvOfModeGuidsIdAndSize) {
    auto drives = make_members(2);
    drives[0]->guid = "nqn.a";
    drives[1]->guid = "nqn.b";
    auto group = make_group(zkapi::DGM_RAID1, drives);
    ASSERT_TRUE(group);
    group->mode = zkapi::DGM_RAID6;  // the text starts with the mode number
    EXPECT_EQ(group->make_identity(0, 262144), "27BE14EF64CCF24A");
    EXPECT_EQ(group->make_identity(0, 262144).size(), 16u);
}

TEST_F(DriveGroup, ImpossibleModeHasNoSectors) {
    auto group = make_group(zkapi::DGM_RAID1, make_members(2));
    ASSERT_TRUE(group);
    group->mode = 7;
    EXPECT_EQ(group->member_sectors(), 0u);
    EXPECT_EQ(group->sync_end_pos(), 0u);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Unknown DG0 mode: 7"));
}

// Every mode and member count, members of random sizes: the store's capacity
// and the group's geometry fit the smallest member and whole rows, and are
// the engine's.
TEST_F(DriveGroup, GeometrySweepFitsTheMembersAndMatchesTheEngine) {
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
    std::mt19937_64 random(24);
    auto drives = make_members(32);
    for (int32_t mode = zkapi::DGM_RAID0; mode <= zkapi::DGM_RAID6; ++mode) {
        // Every small count, then the counts around the powers of two and the
        // limit (each creation runs a thread per member).
        const zk::RaidLevel level = zk::raid_level(static_cast<uint32_t>(mode));
        for (uint32_t n = level.min_members; n <= level.max_members; ++n) {
            const bool sampled = n <= 8 || n == 12 || n == 15 || n == 16 || n == 17 || n >= 30;
            if (!sampled || !level.members_accepted(n)) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "mode " << mode << " n " << n);
            std::vector<std::shared_ptr<GroupDrive>> members(drives.begin(),
                                                             drives.begin() + static_cast<long>(n));
            uint64_t smallest = ~0ull;
            for (auto& drive : members) {
                drive->usable_sectors = 1000 + random() % (1ull << 34);
                smallest = std::min(smallest, drive->usable_sectors);
            }
            auto* record =
                store->add_dg(mode, zkapi::DGIT_BACKGROUND, {members.begin(), members.end()});
            ASSERT_NE(record, nullptr) << log_.dump();
            const uint64_t block_num = record->block_num();
            store->remove_dg(record->dg_id());

            auto group = make_group(mode, members, block_num);
            ASSERT_TRUE(group) << log_.dump();
            const auto n_d = static_cast<uint64_t>(group->data_member_count());
            ASSERT_GT(n_d, 0u);
            EXPECT_LE(group->member_sectors(), smallest);
            EXPECT_EQ(block_num % n_d, 0u);
            const uint64_t bytes = random() % (block_num * 4096 + 1);
            const uint64_t blocks = group->align_vd_size(bytes);
            EXPECT_EQ(blocks % n_d, 0u);
            EXPECT_GE(blocks * 4096, bytes);
            EXPECT_LT(blocks * 4096, bytes + n_d * 4096);
            for (const bool zero : {false, true}) {
                group->flags = zero ? ZERO_INIT : 0;
                const auto geom = zk::make_geometry(static_cast<uint32_t>(mode),
                                                    static_cast<uint32_t>(n), block_num, zero);
                EXPECT_EQ(group->member_sectors(), zk::member_sectors(geom));
                EXPECT_EQ(group->sync_end_pos(), zk::sync_end_pos(geom));
                EXPECT_LE(group->sync_end_pos(), group->member_sectors());
            }
        }
    }
}

// The configuration store reads a live group through its source interface.
TEST_F(DriveGroup, ConfigurationStoreReadsTheLiveGroup) {
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
    auto drives = make_members(3);
    auto group = make_group(zkapi::DGM_RAID5, drives, 1000, INIT, 0, zkapi::DGIT_FOREGROUND, 0);
    ASSERT_TRUE(group);
    group->rebuild_speed = zkapi::RBS_EXTREME;
    group->sync_pos = 640;
    store->update_dg(*group);
    const auto& record = store->message().dg_map().at(0);
    EXPECT_EQ(record.flags(), DIRTY | INIT | ZERO_INIT);
    EXPECT_EQ(record.rebuild_speed(), zkapi::RBS_EXTREME);
    EXPECT_EQ(record.sync_pos(), 640u);
    ASSERT_EQ(record.physical_drives_map().size(), 3u);
    EXPECT_EQ(record.physical_drives_map().at(2), drives[2]->guid);

    auto* volume = store->add_vd(*group, 0, 262144);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->serial(), group->make_identity(0, 262144));
}

}  // namespace
