/*
 * Drives a group through its member conditions and flags and checks the state it settles on, the
 * flags it keeps and the events it stores. A large table covers single evaluations from an optimal
 * start; the tests after it follow a group over several steps, where publish() evaluates and may
 * then mark missing members as stale. That mark decides whether a returning drive is rebuilt or
 * simply taken back. The last tests change the member list itself, where the position in the list
 * is the slot.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace {

using zelko::testing::GroupDrive;
using zelko::testing::GroupFixture;
using zelko::testing::set_condition;

using namespace zelko::testing::group_flags;

using Rows = std::vector<std::vector<std::string>>;

// The stored keys are compared as text, so the order, the quotes around the number and the lack of
// spaces all matter: keys(2, "optimal") gives {"dg_id":"2","st_old":"optimal"}.
std::string keys(int32_t dg_id, const char* st_old) {
    return std::string(R"({"dg_id":")") + std::to_string(dg_id) + R"(","st_old":")" + st_old +
           R"("})";
}

class DriveGroupState : public GroupFixture {
  protected:
    // Every member's condition in slot order ("ON", "RB*", "MS", "MS*").
    static void set_members(const std::vector<std::shared_ptr<GroupDrive>>& drives,
                            const std::vector<std::string>& conditions) {
        // Needs a condition for every drive; a shorter list would be read past its end.
        for (size_t i = 0; i < drives.size(); ++i) {
            set_condition(*drives[i], conditions[i]);
        }
    }
};

// Each line: a group made optimal, then given the flags and member
// conditions, evaluated once.
TEST_F(DriveGroupState, EvaluationTable) {
    // The star marks a stale member and separates the two ways of going down. When too many
    // members are gone, the group is offline if one of them may still come back with current data,
    // as in {"MS*", "MS"} for RAID1. It fails, and gets INCONSISTENT, when the stale ones alone
    // are too many, as in {"MS*", "MS*"}.
    const struct Case {
        int32_t mode;
        // INIT and RESYNC take away the protection of parity, which is not complete yet: a RAID5
        // in resync goes offline with a single member missing. A RAID1 in resync only becomes
        // degraded and drops the flag. RESCUE wins over INCONSISTENT, but not over two missing
        // members of a RAID5.
        uint32_t flags;
        // Slot order matters for RAID10. With four members, losing slots 0 and 3 or slots 1 and 2
        // takes the group offline, which fits partners counted from both ends and not neighbouring
        // slots.
        std::vector<std::string> members;
        zkapi::DriveGroupState state;
        // The exact flags afterwards, not just the added ones. A RAID1 that fails during INIT |
        // ZERO_INIT, for example, loses both and keeps INCONSISTENT alone.
        uint32_t want_flags;
    } cases[] = {
        {zkapi::DGM_RAID1, 0, {"ON", "MS"}, zkapi::DGS_DEGRADED, 0},
        {zkapi::DGM_RAID1, 0, {"ON", "MS*"}, zkapi::DGS_DEGRADED, 0},
        {zkapi::DGM_RAID1, 0, {"MS", "MS"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID1, 0, {"MS*", "MS*"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID1, 0, {"MS*", "MS"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID1, 0, {"ON", "RB*"}, zkapi::DGS_RECOVERY, 0},
        {zkapi::DGM_RAID1, 0, {"ON", "ON", "MS"}, zkapi::DGS_PARTIALLY_DEGRADED, 0},
        {zkapi::DGM_RAID1, INIT, {"ON", "MS"}, zkapi::DGS_OFFLINE, INIT},
        {zkapi::DGM_RAID1, INIT | ZERO_INIT, {"ON", "MS*"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID1, RESYNC, {"ON", "ON"}, zkapi::DGS_RESYNC, RESYNC},
        {zkapi::DGM_RAID1, RESYNC, {"ON", "MS"}, zkapi::DGS_DEGRADED, 0},
        {zkapi::DGM_RAID10, 0, {"ON", "ON", "ON", "MS"}, zkapi::DGS_PARTIALLY_DEGRADED, 0},
        {zkapi::DGM_RAID10, 0, {"ON", "MS", "ON", "ON"}, zkapi::DGS_PARTIALLY_DEGRADED, 0},
        {zkapi::DGM_RAID10, 0, {"MS", "ON", "ON", "MS"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID10, 0, {"ON", "MS", "MS", "ON"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID10, 0, {"MS*", "ON", "ON", "MS*"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID10, 0, {"RB*", "ON", "ON", "ON"}, zkapi::DGS_RECOVERY, 0},
        {zkapi::DGM_RAID10, INIT, {"ON", "ON", "ON", "MS"}, zkapi::DGS_OFFLINE, INIT},
        {zkapi::DGM_RAID5, 0, {"ON", "ON", "ON", "MS"}, zkapi::DGS_DEGRADED, 0},
        {zkapi::DGM_RAID5, 0, {"ON", "MS", "ON", "MS"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID5, 0, {"ON", "MS*", "ON", "MS*"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID5, 0, {"MS*", "ON", "MS", "ON"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID5, 0, {"ON", "ON", "RB*", "ON"}, zkapi::DGS_RECOVERY, 0},
        {zkapi::DGM_RAID5, RESYNC, {"ON", "ON", "ON", "ON"}, zkapi::DGS_RESYNC, RESYNC},
        {zkapi::DGM_RAID5, RESYNC, {"ON", "ON", "MS", "ON"}, zkapi::DGS_OFFLINE, RESYNC},
        {zkapi::DGM_RAID5, RESYNC, {"ON", "ON", "MS*", "ON"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID5, INIT, {"ON", "ON", "ON", "ON"}, zkapi::DGS_INIT, INIT},
        {zkapi::DGM_RAID6, 0, {"ON", "ON", "ON", "ON", "MS"}, zkapi::DGS_PARTIALLY_DEGRADED, 0},
        {zkapi::DGM_RAID6, 0, {"MS", "ON", "ON", "ON", "MS"}, zkapi::DGS_DEGRADED, 0},
        {zkapi::DGM_RAID6, 0, {"MS", "ON", "MS", "ON", "MS"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID6, 0, {"MS*", "ON", "MS*", "ON", "MS*"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID0, 0, {"ON", "MS"}, zkapi::DGS_OFFLINE, 0},
        {zkapi::DGM_RAID0, 0, {"ON", "MS*"}, zkapi::DGS_FAILED, INCONSISTENT},
        {zkapi::DGM_RAID0, RESCUE, {"ON", "MS"}, zkapi::DGS_FAILED, RESCUE | INCONSISTENT},
        {zkapi::DGM_RAID0, RESCUE, {"ON", "RB*"}, zkapi::DGS_RESCUE, RESCUE},
        {zkapi::DGM_RAID0, RESCUE, {"ON", "ON"}, zkapi::DGS_RESCUE, RESCUE},
        {zkapi::DGM_RAID1,
         INCONSISTENT | INIT,
         {"ON", "ON"},
         zkapi::DGS_FAILED,
         INCONSISTENT | INIT},
        {zkapi::DGM_RAID10,
         INCONSISTENT,
         {"ON", "ON", "ON", "ON"},
         zkapi::DGS_FAILED,
         INCONSISTENT},
        {zkapi::DGM_RAID5,
         INCONSISTENT | RESCUE,
         {"ON", "ON", "ON", "ON"},
         zkapi::DGS_RESCUE,
         INCONSISTENT | RESCUE},
        {zkapi::DGM_RAID5,
         RESCUE,
         {"ON", "MS", "ON", "MS"},
         zkapi::DGS_FAILED,
         RESCUE | INCONSISTENT},
        {zkapi::DGM_RAID5, RESCUE, {"ON", "ON", "MS*", "ON"}, zkapi::DGS_RESCUE, RESCUE},
    };
    for (const auto& c : cases) {
        std::string line = std::to_string(c.mode) + " flags " + std::to_string(c.flags) + ":";
        for (const auto& m : c.members)
            line += " " + m;
        SCOPED_TRACE(line);
        auto drives = make_members(c.members.size());
        auto group = make_group(c.mode, drives);
        ASSERT_TRUE(group);
        // Each event names the state before it, so the expected "optimal" below depends on this
        // start.
        ASSERT_EQ(group->state, zkapi::DGS_OPTIMAL);
        // Removes the event that the creation of the group stored.
        clear_events();

        // Assigns instead of adding, so a dirty mark from the creation is gone and want_flags can
        // be compared as a whole.
        group->flags = c.flags;
        set_members(drives, c.members);
        EXPECT_EQ(group->evaluate_state(), c.state);
        EXPECT_EQ(group->state, c.state);
        EXPECT_EQ(group->flags, c.want_flags);
        // The last branch stands for resync, the one state in the table without a test of its own
        // here. Optimal has the code 20005 and never comes up, as no row ends in it.
        const std::string code = std::to_string(c.state == zkapi::DGS_FAILED               ? 20000
                                                : c.state == zkapi::DGS_OFFLINE            ? 20001
                                                : c.state == zkapi::DGS_DEGRADED           ? 20002
                                                : c.state == zkapi::DGS_RESCUE             ? 20003
                                                : c.state == zkapi::DGS_PARTIALLY_DEGRADED ? 20004
                                                : c.state == zkapi::DGS_RECOVERY           ? 20006
                                                : c.state == zkapi::DGS_INIT               ? 20007
                                                                                           : 20008);
        EXPECT_EQ(dg_events(), (Rows{{code, keys(0, "optimal")}}));
    }
}

TEST_F(DriveGroupState, EventNamesTheGroupAndTheOldState) {
    auto drives = make_members(4, 2);
    auto group = make_group(zkapi::DGM_RAID5, drives, 1000, 0, 2);
    ASSERT_TRUE(group);
    set_condition(*drives[0], "MS");
    group->evaluate_state();
    set_condition(*drives[1], "MS");
    group->evaluate_state();
    // The events are not cleared in this test, so the first row is the creation, where the group
    // comes out of the state unknown.
    EXPECT_EQ(dg_events(), (Rows{{"20005", keys(2, "unknown")},
                                 {"20002", keys(2, "optimal")},
                                 {"20001", keys(2, "degraded")}}));
}

TEST_F(DriveGroupState, EvaluatingAgainWithoutChangeLogsNothing) {
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID1, drives);
    ASSERT_TRUE(group);
    set_condition(*drives[1], "MS");
    group->evaluate_state();
    group->evaluate_state();
    group->publish();
    // One event from the creation and one for the step to degraded. Neither the second evaluation
    // nor the one inside publish() adds a third.
    EXPECT_EQ(dg_events().size(), 2u);
}

TEST_F(DriveGroupState, ResyncWithoutCopiesOutsideDegradedKeepsTheOldState) {
    auto group = make_group(zkapi::DGM_RAID0, make_members(2));
    ASSERT_TRUE(group);
    clear_events();
    // RAID0 has no second copy or parity to bring into step, so a resync makes no sense for it.
    // The state and the flag stay, but the request to restart is used up.
    group->flags = RESYNC;
    group->sync_restart = true;
    EXPECT_EQ(group->evaluate_state(), zkapi::DGS_OPTIMAL);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Unexpected DG0 state: 2")) << log_.dump();
    EXPECT_EQ(group->flags, RESYNC);
    EXPECT_FALSE(group->sync_restart);
    EXPECT_TRUE(dg_events().empty());
}

TEST_F(DriveGroupState, UnknownModeKeepsTheOldState) {
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID1, drives);
    ASSERT_TRUE(group);
    clear_events();
    group->mode = 9;
    // Two stale members would make a RAID1 fail. With an unknown mode they are not judged at all,
    // so INCONSISTENT is not set either.
    set_condition(*drives[0], "MS*");
    set_condition(*drives[1], "MS*");
    EXPECT_EQ(group->evaluate_state(), zkapi::DGS_OPTIMAL);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Unknown DG0 mode: 9"));
    EXPECT_EQ(group->flags, zkapi::DGF_DIRTY);
    EXPECT_TRUE(dg_events().empty());
}

// An active group marks a member that went down; the next evaluation sees it
// stale, and when it returns it is rebuilt rather than trusted.
TEST_F(DriveGroupState, StalenessGrowsOverPublicationsOfAnActiveGroup) {
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID1, drives);
    ASSERT_TRUE(group);
    clear_events();

    drives[1]->update_state(-1);  // gone, not stale yet
    ASSERT_EQ(drives[1]->flags & zkapi::PDF_DEGRADED, 0u);
    // publish() evaluates first and marks afterwards, so this evaluation still sees a member that
    // is missing but not stale.
    group->publish();
    EXPECT_EQ(group->state, zkapi::DGS_DEGRADED);
    EXPECT_NE(drives[1]->flags & zkapi::PDF_DEGRADED, 0u);
    // The position 0 means that the whole drive is to be rebuilt once it returns.
    EXPECT_EQ(drives[1]->rebuild_pos, 0u);
    EXPECT_EQ(drives[0]->flags & zkapi::PDF_DEGRADED, 0u);

    // Now the member is evaluated as stale. One good copy is left, so the state is the same and no
    // second event is stored.
    group->publish();
    EXPECT_EQ(group->state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(dg_events(), (Rows{{"20002", keys(0, "optimal")}}));

    drives[1]->update_state(1);  // back, to be rebuilt
    // The mark set by the first publication is what sends the drive into a rebuild instead of
    // online.
    EXPECT_EQ(drives[1]->state, zkapi::PDS_REBUILD);
    group->publish();
    EXPECT_EQ(group->state, zkapi::DGS_RECOVERY);
}

// An offline group marks nothing, so waiting never turns it failed, and it
// comes back when its members do.
TEST_F(DriveGroupState, OfflineGroupRecoversWhenItsMembersReturn) {
    for (const int32_t mode : {zkapi::DGM_RAID0, zkapi::DGM_RAID1}) {
        SCOPED_TRACE(mode);
        auto drives = make_members(2);
        auto group = make_group(mode, drives);
        ASSERT_TRUE(group);
        clear_events();
        // A known count, so that the 0 found below must come from the publications.
        page_->staged_dgs[0][4] = 2;

        drives[0]->update_state(-1);
        drives[1]->update_state(-1);
        // Repeated because a wrong mark would only show one round later: the first publication
        // would set it, and the next would find both members stale and fail the group for good.
        for (int publication = 0; publication < 3; ++publication) {
            group->publish();
            EXPECT_EQ(group->state, zkapi::DGS_OFFLINE);
        }
        EXPECT_EQ(page_->staged_dgs[0][4], 0);
        for (const auto& drive : drives) {
            EXPECT_EQ(drive->flags & zkapi::PDF_DEGRADED, 0u);
        }
        EXPECT_EQ(group->flags & INCONSISTENT, 0u);

        // Neither member was marked, so both come straight back online and the group is optimal
        // without a rebuild.
        drives[0]->update_state(1);
        drives[1]->update_state(1);
        group->publish();
        EXPECT_EQ(group->state, zkapi::DGS_OPTIMAL);
        // Three publications while offline stored one event, as only a change of state is logged.
        EXPECT_EQ(dg_events(),
                  (Rows{{"20001", keys(0, "optimal")}, {"20005", keys(0, "offline")}}));
    }
}

TEST_F(DriveGroupState, FailedGroupPublishesInactiveAndMarksNoMember) {
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID0, drives);
    ASSERT_TRUE(group);
    page_->staged_dgs[0][4] = 2;
    set_condition(*drives[1], "MS*");
    const uint32_t other_flags = drives[0]->flags;
    group->publish();
    EXPECT_EQ(group->state, zkapi::DGS_FAILED);
    EXPECT_EQ(page_->staged_dgs[0][4], 0);
    // The member that is still there must not be marked just because the group failed.
    EXPECT_EQ(drives[0]->flags, other_flags);
}

// ---------------------------------------------------------------------------
// Members

TEST_F(DriveGroupState, RemoveThenReplaceKeepsTheSlotOrder) {
    auto drives = make_members(4);
    auto group = make_group(zkapi::DGM_RAID5, drives);
    ASSERT_TRUE(group);
    auto spare = make_members(1, -1, 9)[0];
    // Leaves the spare unconfigured, with no group, as replace_member() will find it in use.
    spare->leave_dg();

    // -2 stands for a drive that is no member, while a successful removal returns the slot it
    // freed, here 2.
    EXPECT_EQ(group->remove_member(spare), -2);
    EXPECT_EQ(group->remove_member(drives[2]), 2);
    // The list closes up after a removal, and drives[3] moves to index 2. replace_member()
    // therefore has to insert at the slot, not overwrite it, to restore the order; the caller
    // keeps the slot number from the removal.
    EXPECT_EQ(group->members.size(), 3u);
    EXPECT_EQ(drives[2]->dg_id, -1);
    EXPECT_EQ(drives[2]->state, zkapi::PDS_UNCONFIGURED_GOOD);

    group->replace_member(spare, 2);
    EXPECT_EQ(group->members, (ZelkoDriveGroup::Members{drives[0], drives[1], spare, drives[3]}));
    EXPECT_EQ(spare->dg_id, 0);
    EXPECT_EQ(spare->state, zkapi::PDS_REBUILD);
    // Nothing on the spare counts as current, so its rebuild starts at 0.
    EXPECT_EQ(spare->rebuild_pos, 0u);
    EXPECT_EQ(spare->reset_calls, 1);
}

TEST_F(DriveGroupState, SwapPutsTheNewDriveIntoTheOldSlot) {
    auto drives = make_members(3);
    auto group = make_group(zkapi::DGM_RAID5, drives);
    ASSERT_TRUE(group);
    auto spare = make_members(1, -1, 9)[0];
    spare->leave_dg();
    auto stranger = make_members(1, -1, 10)[0];

    // The old drive is looked up before the new one is touched, so after a failed swap the spare
    // is still free.
    EXPECT_EQ(group->swap_member(stranger, spare), -2);
    EXPECT_EQ(spare->dg_id, -1);
    EXPECT_EQ(group->swap_member(drives[1], spare), 0);
    // Unlike removal followed by replacement, a swap does both in one call and the caller needs no
    // slot number.
    EXPECT_EQ(group->members, (ZelkoDriveGroup::Members{drives[0], spare, drives[2]}));
    EXPECT_EQ(spare->state, zkapi::PDS_REBUILD);
    EXPECT_EQ(drives[1]->dg_id, -1);
    EXPECT_EQ(drives[1]->state, zkapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(DriveGroupState, FindMemberByQueueInstance) {
    auto drives = make_members(3);
    for (size_t i = 0; i < drives.size(); ++i) {
        // The instances 20 to 22 lie apart from the drive ids, so a lookup by the wrong number
        // finds nothing instead of a drive that happens to match.
        drives[i]->pd_qp_id = 20 + static_cast<int32_t>(i);
    }
    auto group = make_group(zkapi::DGM_RAID5, drives);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->find_member(22), drives[2]);
    EXPECT_EQ(group->find_member(2), nullptr);  // a drive id, not an instance
    EXPECT_EQ(group->find_member(-1), nullptr);
}

}  // namespace
