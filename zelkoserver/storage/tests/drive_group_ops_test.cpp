// The group's small state-keeping operations: rebuild speed, read-only,
// the end of a synchronisation, deletion.
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host/disk.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/volume_list.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace {

using zelko::testing::GroupFixture;
using zelko::testing::set_condition;

// Byte offsets into a group's raw record in the IPC page, where the tests plant and read values
// without going through publish().
constexpr size_t kCheckPolicyByte = 5;
constexpr size_t kMemberCountByte = 4;

using zelko::testing::volume_record;

// Gives each test an empty simulated machine and adds the disks by which volumes are found.
class DriveGroupOps : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        // The simulated devices are shared by the whole process, so they are cleared before a test
        // as well as after it; a disk left behind could answer for a volume of the next one.
        sim::win32::clear_devices();
        sim::win32::clear_device_tree();
        sim::win32::clear_volume_entries();
    }
    void TearDown() override {
        sim::win32::clear_devices();
        sim::win32::clear_device_tree();
        sim::win32::clear_volume_entries();
        GroupFixture::TearDown();
    }

    // A disk of the engine's own kind that carries `nqn` as its name.
    static std::shared_ptr<sim::host::Disk> add_volume_disk(uint32_t number,
                                                            const std::string& nqn) {
        sim::host::DiskConfig config;
        config.friendly_name = "ZELKO VD SCSI Disk";
        config.device_number = number;
        // SCSI inquiry texts have fixed widths, so the vendor is filled to 8 characters and the
        // product to 16.
        config.vendor = "Zelko   ";
        config.product = "Disk            ";
        config.revision = "0001";
        config.size_bytes = 1 << 20;
        // The name is what ties the disk to its volume. The device number above only decides the
        // path, PHYSICALDRIVE30 for number 30.
        config.identifiers = {sim::host::DiskIdentifier::scsi_name(nqn)};
        return sim::host::add_disk(config);
    }
};

TEST_F(DriveGroupOps, RebuildSpeedReachesTheGpuOnlyWhileSomethingRuns) {
    auto group = make_group(zkapi::DGM_RAID5, make_members(3));
    ASSERT_TRUE(group);
    const struct {
        const char* name;
        zkapi::DriveGroupState state;
        uint8_t live_check;
        uint8_t staged_check;
        bool want;
    } cases[] = {
        {"optimal", zkapi::DGS_OPTIMAL, 0, 0, false},
        {"recovery", zkapi::DGS_RECOVERY, 0, 0, true},
        {"init", zkapi::DGS_INIT, 0, 0, true},
        {"resync", zkapi::DGS_RESYNC, 0, 0, true},
        {"degraded", zkapi::DGS_DEGRADED, 0, 0, false},
        {"check running", zkapi::DGS_OPTIMAL, 2, 0, true},
        {"check only staged", zkapi::DGS_OPTIMAL, 0, 1, false},
    };
    // The speed a new group starts with; the first call in the loop relies on it being the same.
    int32_t speed = zkapi::RBS_NORMAL;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        group->state = c.state;
        // The two check bytes are set apart on purpose: a check counts as running only when the
        // live record says so, not when it is merely staged.
        page_->dgs[0][kCheckPolicyByte] = c.live_check;
        page_->staged_dgs[0][kCheckPolicyByte] = c.staged_check;
        EXPECT_FALSE(group->set_rebuild_speed(speed));  // the same speed: nothing to do
        // Goes normal, high, low, high and so on, so the new value differs from the current one in
        // every round.
        speed = speed == zkapi::RBS_HIGH ? zkapi::RBS_LOW : zkapi::RBS_HIGH;
        // The result says whether the GPU has to hear of the change. The speed is stored either
        // way, so it is in place when work starts later.
        EXPECT_EQ(group->set_rebuild_speed(speed), c.want);
        EXPECT_EQ(group->rebuild_speed, speed);
    }
}

TEST_F(DriveGroupOps, ReadOnlyReachesEveryVolumeThatHasADisk) {
    auto group = make_group(zkapi::DGM_RAID1, make_members(2));
    ASSERT_TRUE(group);
    ASSERT_NE(group->create_vd(volume_record(0, 0, 10)), nullptr);
    ASSERT_NE(group->create_vd(volume_record(1, 10, 10)), nullptr);
    ASSERT_NE(group->create_vd(volume_record(2, 20, 10)), nullptr);
    auto disk0 = add_volume_disk(30, group->find_vd(0)->nqn);
    // The volume without a disk sits between the two others, so that a loop which stopped at its
    // failure would leave volume 2 unchanged.
    auto disk2 = add_volume_disk(32, group->find_vd(2)->nqn);  // volume 1 has no disk
    ASSERT_EQ(group->find_vd(0)->dev_path(), "\\\\.\\PHYSICALDRIVE30") << log_.dump();

    clear_events();
    group->set_readonly(true);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Failed to set readonly true of DG0/VD1"))
        << log_.dump();
    EXPECT_FALSE(log_.contains("of DG0/VD0"));
    EXPECT_NE(disk0->attributes() & DISK_ATTRIBUTE_READ_ONLY, 0u);
    EXPECT_NE(disk2->attributes() & DISK_ATTRIBUTE_READ_ONLY, 0u);  // after the failing one
    // The group's flag changes even though one volume could not follow.
    EXPECT_NE(group->flags & zkapi::DGF_READONLY, 0u);

    log_.clear();
    group->set_readonly(false);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Failed to set readonly false of DG0/VD1"));
    EXPECT_EQ(disk0->attributes() & DISK_ATTRIBUTE_READ_ONLY, 0u);
    EXPECT_EQ(disk2->attributes() & DISK_ATTRIBUTE_READ_ONLY, 0u);
    EXPECT_EQ(group->flags & zkapi::DGF_READONLY, 0u);
    // One event for each change of the group, with none per volume and none for the failure.
    EXPECT_EQ(rows("SELECT event_type, event_keys FROM events_v2 ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"20035", R"({"dg_id":"0"})"},
                                                     {"20036", R"({"dg_id":"0"})"}}));
}

TEST_F(DriveGroupOps, FinishSyncEndsTheWorkUnlessItWasRewound) {
    // Both runs differ only in the position and sync_restart. A rewound synchronisation has to
    // keep its position of 0, while a finished one moves to kSyncDone.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "rewound" : "finished");
        auto drives = make_members(3);
        auto group =
            make_group(zkapi::DGM_RAID5, drives, 1000, zkapi::DGF_INIT | zkapi::DGF_ZERO_INIT, 0,
                       zkapi::DGIT_BACKGROUND, 0);
        ASSERT_TRUE(group);
        // A member in the middle of its rebuild, at 500, must come online with the end of the work
        // and have its rebuild position taken away.
        set_condition(*drives[1], "RB*");
        drives[1]->rebuild_pos = 500;
        group->flags |= zkapi::DGF_RESYNC;
        group->sync_pos = restart ? 0 : 1234;
        group->sync_restart = restart;
        auto cc = CCManager::get_instance();
        ASSERT_TRUE(cc);
        // A check error from before the synchronisation no longer applies once it ends, so
        // finish_sync() drops it.
        cc->set_cc_error(0);

        group->finish_sync();
        EXPECT_EQ(group->sync_pos, restart ? 0u : kSyncDone);
        EXPECT_EQ(group->flags & (zkapi::DGF_INIT | zkapi::DGF_RESYNC | zkapi::DGF_ZERO_INIT), 0u);
        EXPECT_NE(group->flags & zkapi::DGF_DIRTY, 0u);
        EXPECT_EQ(drives[1]->state, zkapi::PDS_ONLINE);
        EXPECT_EQ(drives[1]->rebuild_pos, kNoRebuild);
        EXPECT_EQ(drives[0]->state, zkapi::PDS_ONLINE);
        EXPECT_FALSE(cc->has_cc_error(0));
    }
}

TEST_F(DriveGroupOps, DeleteReleasesTheMembersOnceNoVolumeIsLeft) {
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID1, drives);
    ASSERT_TRUE(group);
    ASSERT_NE(group->create_vd(volume_record(0, 0, 10)), nullptr);
    auto cc = CCManager::get_instance();
    ASSERT_TRUE(cc);
    cc->set_cc_error(0);
    // Group 1 has an error and a staged count of its own, to show that deleting group 0 touches
    // neither.
    cc->set_cc_error(1);
    page_->staged_dgs[0][kMemberCountByte] = 2;
    page_->staged_dgs[1][kMemberCountByte] = 3;

    // With a volume left the deletion is refused before anything changes: members, staged record
    // and check error all stay.
    group->delete_dg();
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG0: Deleting DG which contains VD"));
    EXPECT_EQ(group->members.size(), 2u);
    EXPECT_EQ(drives[0]->dg_id, 0);
    EXPECT_EQ(page_->staged_dgs[0][kMemberCountByte], 2);
    EXPECT_TRUE(cc->has_cc_error(0));

    ASSERT_EQ(group->delete_vd(0), 0);
    log_.clear();
    group->delete_dg();
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Delete DG0 start"));
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Delete DG0 end"));
    EXPECT_TRUE(group->members.empty());
    // The local list keeps the drives alive after the group has let them go, so their released
    // state can still be read.
    for (const auto& drive : drives) {
        EXPECT_EQ(drive->dg_id, -1);
        EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    }
    // A member count of 0 makes the record inactive for the engine.
    EXPECT_EQ(page_->staged_dgs[0][kMemberCountByte], 0);
    EXPECT_EQ(page_->staged_dgs[1][kMemberCountByte], 3);  // another group's record
    EXPECT_FALSE(cc->has_cc_error(0));
    EXPECT_TRUE(cc->has_cc_error(1));
}

}  // namespace
