// Drive-group editing on the engine: the rebuild speed, the members' locate
// LEDs, rescue mode and forcing a failed group back online.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edit_ops_fixture.h"

namespace zelko::e2e {
namespace {

using Code = grpc::StatusCode;

// Each test brings up RAID groups, through create_dg or by storing them before start-up, and sends
// one attribute and value at a time through edit_dg or edit_pd. The outcome is then read from the
// live group or drive, from the stored configuration, and from two counters: epoch() moves with a
// save and kicks() with a kernel relaunch. The counters are sampled just before the edit under
// test, because setting up the groups can move them too.
class DgEditOpsTest : public EditOpsTest {};

TEST_F(DgEditOpsTest, RefusalsAnswerTheirTextAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    // The "HIGH" case below is refused as already set only if the group starts at high.
    ASSERT_EQ(dg(0).rebuild_speed, zkapi::RBS_HIGH);
    struct Case {
        int32_t dg_id;
        std::string attr;
        std::string val;
        Code code;
        std::string text;
        std::string warning;  // empty: nothing logged
    };
    // Only rebuild_speed folds case: "HIGH" is recognised as the current speed and "Extreme" comes
    // back as "extreme". Attribute names and locating values must match exactly, so
    // "Rebuild_speed" and "Start" are refused and echoed as sent.
    const std::vector<Case> cases{
        {3, "rebuild_speed", "low", Code::NOT_FOUND, "DG3 not found",
         "DriveGroupEdit: DG3 not found"},
        {0, "Rebuild_speed", "low", Code::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed", ""},
        {0, "rebuild_speed", "HIGH", Code::FAILED_PRECONDITION,
         "DriveGroupEdit: rebuild_speed is already high",
         "DriveGroupEdit: rebuild_speed is already high"},
        {0, "rebuild_speed", "Extreme", Code::INVALID_ARGUMENT,
         "DriveGroupEdit: invalid speed value: extreme",
         "DriveGroupEdit: invalid speed value: extreme"},
        {0, "rebuild_speed", "", Code::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: ",
         "DriveGroupEdit: invalid speed value: "},
        {0, "locating", "Start", Code::INVALID_ARGUMENT, "Unknown value: Start", ""},
        {0, "rescue_mode", "off", Code::INVALID_ARGUMENT, "Invalid value: off", ""},
        {0, "rescue_mode", "on", Code::FAILED_PRECONDITION, "DG0 is not in failed state", ""},
        {0, "marker", "forced_online", Code::FAILED_PRECONDITION, "DG0 is not in failed state", ""},
        {0, "marker", "x", Code::INVALID_ARGUMENT, "Invalid value: x", ""},
        {0, "marker", "", Code::INVALID_ARGUMENT, "Invalid value: ", ""},
    };
    // Sampled once for the whole table, so a save or relaunch caused by any one case shows after
    // the loop.
    const uint64_t saved = epoch();
    const uint64_t kicked = kicks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr + "=" + c.val);
        // Without this, a warning from an earlier case could satisfy or fail a later one.
        log_.clear();
        const grpc::Status status = edit_dg(c.dg_id, c.attr, c.val);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.text);
        if (c.warning.empty()) {
            // Lines below warning level are allowed here; only warnings and worse count as a
            // failure.
            for (const auto& line : log_.lines()) {
                EXPECT_LT(line.level, spdlog::level::warn) << line.text;
            }
        } else {
            EXPECT_TRUE(log_.has(spdlog::level::warn, c.warning)) << log_.dump();
        }
    }
    EXPECT_EQ(epoch(), saved);
    EXPECT_EQ(kicks(), kicked);
    EXPECT_EQ(dg(0).rebuild_speed, zkapi::RBS_HIGH);
    EXPECT_EQ(dg(0).flags & (zkapi::DGF_RESCUE | zkapi::DGF_INCONSISTENT), 0u);
}

TEST_F(DgEditOpsTest, ANewSpeedRelaunchesOnlyWhileARebuildUsesIt) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    ASSERT_EQ(dg(0).state, zkapi::DGS_OPTIMAL);
    uint64_t kicked = kicks();
    uint64_t saved = epoch();
    // An optimal group has no rebuild running, so the new speed is saved once and the kernels are
    // left alone.
    ASSERT_TRUE(edit_dg(0, "rebuild_speed", "normal").ok()) << log_.dump();
    EXPECT_EQ(kicks(), kicked);
    EXPECT_EQ(epoch(), saved + 1);
    EXPECT_EQ(dg(0).rebuild_speed, zkapi::RBS_NORMAL);
    EXPECT_EQ(config_->message().dg_map().at(0).rebuild_speed(), zkapi::RBS_NORMAL);
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: rebuild speed changed to normal"));

    // A member back from offline is rebuilt: the kernels learn the speed now.
    ASSERT_TRUE(edit_pd(1, "marker", "offline").ok());
    // The edit's reset stalls on the clock, which the running kernels hold.
    grpc::Status online;
    stepping_sleeps([&] { online = edit_pd(1, "marker", "online"); });
    // Checked outside the lambda, since a failed ASSERT inside it would leave only the lambda and
    // let the test run on.
    ASSERT_TRUE(online.ok()) << log_.dump();
    // The relaunch expected below depends on the group being in recovery at this point.
    ASSERT_EQ(dg(0).state, zkapi::DGS_RECOVERY);
    // Sampled again so that relaunches from the two marker edits are not counted.
    kicked = kicks();
    ASSERT_TRUE(edit_dg(0, "rebuild_speed", "Low").ok()) << log_.dump();
    EXPECT_EQ(kicks(), kicked + 1);
    EXPECT_TRUE(kernels_current());
    EXPECT_EQ(config_->message().dg_map().at(0).rebuild_speed(), zkapi::RBS_LOW);
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: rebuild speed changed to low"));
}

TEST_F(DgEditOpsTest, LocatingMarksEveryMemberAndShowsInTheirSlots) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {2, 0, 1}));
    const uint64_t kicked = kicks();
    for (const std::string val : {"start", "stop"}) {
        SCOPED_TRACE(val);
        for (int i : {0, 1, 2}) {
            // Emptied on both passes, so a non-empty journal proves that this edit reached the
            // slot, for stop as well as for start.
            machine_->slots.at(i).model->clear_journal();
        }
        const uint64_t saved = epoch();
        ASSERT_TRUE(edit_dg(0, "locating", val).ok()) << log_.dump();
        // One save covers all three members, not one save each.
        EXPECT_EQ(epoch(), saved + 1);
        // The flag's own bit rather than 1, because it is compared with the masked flags.
        const uint32_t expected = val == "start" ? zkapi::PDF_LOCATING : 0;
        for (int i : {0, 1, 2}) {
            EXPECT_EQ(pd(i).flags & zkapi::PDF_LOCATING, expected) << "PD" << i;
            EXPECT_EQ(stored_pd(i).flags() & zkapi::PDF_LOCATING, expected) << "PD" << i;
            EXPECT_GT(machine_->slots.at(i).model->journal_size(), 0u) << "PD" << i;
            EXPECT_EQ(machine_->slots.at(i).model->power(),
                      val == "start" ? sim::host::Indicator::on : sim::host::Indicator::off)
                << "PD" << i;
        }
    }
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Start locating"));
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Stop locating"));
    EXPECT_EQ(kicks(), kicked);
}

TEST_F(DgEditOpsTest, AFailedGroupEntersRescueOrIsForcedOnline) {
    // Both groups are stored before the service exists, so initialize() loads them with the
    // inconsistent flag and they come up failed. They share no drives, which gives each way out of
    // the failed state its own group.
    store_group(0, zkapi::DGM_RAID1, {0, 1}, 1ull << 20, 0, zkapi::DGF_INCONSISTENT);
    store_group(1, zkapi::DGM_RAID1, {2, 3}, 1ull << 20, 0, zkapi::DGF_INCONSISTENT);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(dg(0).state, zkapi::DGS_FAILED);
    ASSERT_EQ(dg(1).state, zkapi::DGS_FAILED);

    uint64_t kicked = kicks();
    ASSERT_TRUE(edit_dg(0, "rescue_mode", "on").ok()) << log_.dump();
    EXPECT_EQ(kicks(), kicked + 1);
    EXPECT_EQ(dg(0).state, zkapi::DGS_RESCUE);
    EXPECT_NE(config_->message().dg_map().at(0).flags() & zkapi::DGF_RESCUE, 0u);
    // A repeat has its own refusal text, distinct from that of a group that never failed.
    const grpc::Status again = edit_dg(0, "rescue_mode", "on");
    EXPECT_EQ(again.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(again.error_message(), "DG0 is already in rescue mode");

    kicked = kicks();
    ASSERT_TRUE(edit_dg(1, "marker", "forced_online").ok()) << log_.dump();
    EXPECT_EQ(kicks(), kicked + 1);
    // Its members are both online: the group is optimal again.
    EXPECT_EQ(dg(1).state, zkapi::DGS_OPTIMAL);
    // The flag must leave the stored record too, not just the live state.
    EXPECT_EQ(config_->message().dg_map().at(1).flags() & zkapi::DGF_INCONSISTENT, 0u);
    for (const std::string attr : {"marker", "rescue_mode"}) {
        // Each attribute gets a value it accepts, so the refusal comes from the group's state and
        // not from an invalid value.
        const grpc::Status status =
            edit_dg(1, attr, attr == "marker" ? "forced_online" : "on");
        EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION) << attr;
        EXPECT_EQ(status.error_message(), "DG1 is not in failed state") << attr;
    }
    // The edits to DG1 must leave DG0 in rescue mode.
    EXPECT_EQ(dg(0).state, zkapi::DGS_RESCUE);
}

}  // namespace
}  // namespace zelko::e2e
