// Physical-drive editing on the engine: markers, hot-spare lists and the
// locate LED, with a member taken out of service and brought back while the
// kernels serve its group.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edit_ops_fixture.h"

namespace zelko::e2e {
namespace {

using Code = grpc::StatusCode;

class PdEditOpsTest : public EditOpsTest {};

TEST_F(PdEditOpsTest, RefusalsAnswerTheirTextAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2, 3}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    struct Case {
        int32_t pd_id;
        std::string attr;
        std::string val;
        Code code;
        std::string text;
    };
    const std::vector<Case> cases{
        {9, "marker", "offline", Code::NOT_FOUND, "PD9 not found"},
        {-1, "marker", "offline", Code::NOT_FOUND, "PD-1 not found"},
        {0, "Marker", "offline", Code::INVALID_ARGUMENT, "Unknown attribute: Marker"},
        {0, "", "", Code::INVALID_ARGUMENT, "Unknown attribute: "},
        {0, "marker", "disable", Code::INVALID_ARGUMENT, "Unknown marker"},
        {0, "marker", "", Code::INVALID_ARGUMENT, "Unknown marker"},
        {0, "marker", "online", Code::FAILED_PRECONDITION, "PD0 not in valid state: online"},
        {0, "marker", "good", Code::FAILED_PRECONDITION, "PD0 not in valid state: online"},
        {3, "marker", "GOOD", Code::FAILED_PRECONDITION,
         "PD3 not in valid state: unconfigured good"},
        {0, "hotspare", "global", Code::FAILED_PRECONDITION, "PD0 not in valid state: online"},
        {0, "hotspare", "none", Code::FAILED_PRECONDITION, "PD0 not in valid state: online"},
        {0, "locating", "Start", Code::INVALID_ARGUMENT, "Unknown value: Start"},
        {0, "locating", "", Code::INVALID_ARGUMENT, "Unknown value: "},
    };
    const uint64_t saved = epoch();
    const uint64_t kicked = kicks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr + "=" + c.val);
        const grpc::Status status = edit_pd(c.pd_id, c.attr, c.val);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.text);
    }
    EXPECT_EQ(epoch(), saved);
    EXPECT_EQ(kicks(), kicked);
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(pd(i).state, zkapi::PDS_ONLINE);
    }
    EXPECT_EQ(pd(3).flags & (zkapi::PDF_HOTSPARE | zkapi::PDF_LOCATING), 0u);
}

TEST_F(PdEditOpsTest, MarkersOutsideAGroupAreSavedWithoutARelaunch) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0}));
    const uint64_t kicked = kicks();
    struct Step {
        std::string val;
        int32_t state;
    } steps[] = {
        {"OFFLINE", zkapi::PDS_OFFLINE},
        {"Online", zkapi::PDS_UNCONFIGURED_GOOD},
        {"bad", zkapi::PDS_UNCONFIGURED_BAD},
        {"good", zkapi::PDS_UNCONFIGURED_GOOD},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.val);
        const uint64_t saved = epoch();
        ASSERT_TRUE(edit_pd(0, "marker", step.val).ok()) << log_.dump();
        EXPECT_EQ(pd(0).state, step.state);
        EXPECT_EQ(stored_pd(0).flags(), pd(0).flags);
        EXPECT_EQ(epoch(), saved + 1);
    }
    EXPECT_EQ(kicks(), kicked);
    const grpc::Status twice = edit_pd(0, "marker", "good");
    EXPECT_EQ(twice.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(twice.error_message(), "PD0 not in valid state: unconfigured good");
}

TEST_F(PdEditOpsTest, HotSpareListsNameExistingGroupsOnly) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2, 3}));
    for (uint32_t i : {0u, 1u, 2u}) {
        ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID0, {i}));  // DG0..DG2
    }
    // The groups the drive's spare bindings hold, as stored for a restart.
    const auto stored_groups = [&] {
        std::set<int32_t> groups;
        for (const auto& [dg, spares] : config_->message().hotspares()) {
            for (const auto& guid : spares.pd_guids()) {
                if (guid == nqn_of(3)) {
                    groups.insert(dg);
                }
            }
        }
        return groups;
    };
    struct Case {
        std::string val;
        std::set<int32_t> groups;  // the bindings after an accepted value
        const char* refused;       // else the piece the refusal names
    };
    const std::vector<Case> cases{
        {"0, 2", {0, 2}, nullptr},
        {"global", {-1}, nullptr},
        {"0x1", {1}, nullptr},
        {"0,,2  1", {0, 1, 2}, nullptr},
        {"none", {}, nullptr},
        // One id of no group refuses the whole list: nothing of it is applied.
        {"0, 7", {}, "7"},
        {"dg99", {}, "dg99"},
        // Pieces that are not wholly a number are never read as group 0.
        {"08", {}, "08"},
        {"abc", {}, "abc"},
        {"0x", {}, "0x"},
        {"-1", {}, "-1"},
        // A value that names no group at all.
        {"", {}, ""},
        {" ", {}, " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.val + "'");
        // A refusal must leave a global spare as it was.
        ASSERT_TRUE(edit_pd(3, "hotspare", "global").ok());
        const uint64_t saved = epoch();
        const grpc::Status status = edit_pd(3, "hotspare", c.val);
        const std::set<int32_t> expected =
            c.refused != nullptr ? std::set<int32_t>{HotspareManager::kGlobal} : c.groups;
        if (c.refused != nullptr) {
            EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT);
            EXPECT_EQ(status.error_message(), std::string("Invalid DG ID for hotspare: ") + c.refused);
            EXPECT_EQ(epoch(), saved);
        } else {
            EXPECT_TRUE(status.ok()) << status.error_message();
            EXPECT_EQ(epoch(), saved + 1);
        }
        EXPECT_EQ((pd(3).flags & zkapi::PDF_HOTSPARE) != 0, !expected.empty());
        EXPECT_EQ((stored_pd(3).flags() & zkapi::PDF_HOTSPARE) != 0, !expected.empty());
        std::set<int32_t> groups;
        const int found = service_->hotspare_manager.find_pd(nqn_of(3), groups);
        EXPECT_EQ(found, expected.empty() ? -2 : 0);
        EXPECT_EQ(groups, expected);
        EXPECT_EQ(stored_groups(), expected);
    }

    // A spare that went bad may only stop being one.
    ASSERT_TRUE(edit_pd(3, "hotspare", "global").ok());
    ASSERT_TRUE(edit_pd(3, "marker", "bad").ok());
    EXPECT_EQ(pd(3).state, zkapi::PDS_UNCONFIGURED_BAD);
    const grpc::Status refused = edit_pd(3, "hotspare", "global");
    EXPECT_EQ(refused.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "PD3 not in valid state: unconfigured bad");
    EXPECT_EQ(edit_pd(3, "hotspare", "0").error_code(), Code::FAILED_PRECONDITION);
    ASSERT_TRUE(edit_pd(3, "hotspare", "none").ok());
    EXPECT_EQ(pd(3).flags & zkapi::PDF_HOTSPARE, 0u);
    // Not a spare and bad: nothing is accepted.
    EXPECT_EQ(edit_pd(3, "hotspare", "none").error_code(), Code::FAILED_PRECONDITION);
}

// A drive can carry the spare flag with no group to stand by for: a spare
// whose groups' bindings did not come back, or a record stored that way. No
// group may take it, so every view must show it as a spare, and "none" must
// clear it.
TEST_F(PdEditOpsTest, ASpareOfNoGroupIsShownAndCanBeCleared) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2, 3}));
    pd(3).flags |= zkapi::PDF_HOTSPARE;  // as a load of such a record leaves it
    pd(3).update_state(0);

    const auto listed = [&] {
        zkapi::PhysicalDriveListRequest request;
        request.set_all(true);
        zkapi::PhysicalDriveListReply reply;
        EXPECT_TRUE(service_->PhysicalDriveList(&context_, &request, &reply).ok());
        for (const auto& row : reply.physical_drives()) {
            if (row.pd_id() == 3) {
                return row.hotspare();
            }
        }
        return std::string("(not listed)");
    };
    const auto described = [&] {
        zkapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(3);
        zkapi::PhysicalDriveDescribeReply reply;
        EXPECT_TRUE(service_->PhysicalDriveDescribe(&context_, &request, &reply).ok());
        return reply.physical_drive_detail().hotspare();
    };
    const auto snapshot = [&] {
        zkapi::ManagedResourcesInfo info;
        service_->ManagedResources(&info);
        for (const auto& row : info.pds()) {
            if (row.pd_id() == 3) {
                return row;
            }
        }
        return zkapi::PhysicalDrive();
    };

    EXPECT_EQ(listed(), HotspareManager::kNoGroupText);
    EXPECT_EQ(described(), HotspareManager::kNoGroupText);
    EXPECT_TRUE(snapshot().is_hotspare());
    EXPECT_FALSE(snapshot().is_global_hotspare());
    EXPECT_EQ(snapshot().hotspares_size(), 0);

    zkapi::DriveGroupCreateRequest create;
    create.set_mode(zkapi::DGM_RAID0);
    create.add_pd_ids(3);
    zkapi::DriveGroupCreateReply made;
    const grpc::Status refused = service_->DriveGroupCreate(&context_, &create, &made);
    EXPECT_EQ(refused.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "PD3 guid " + nqn_of(3) + " is hotspare");

    ASSERT_TRUE(edit_pd(3, "hotspare", "none").ok());
    EXPECT_EQ(pd(3).flags & zkapi::PDF_HOTSPARE, 0u);
    EXPECT_EQ(stored_pd(3).flags() & zkapi::PDF_HOTSPARE, 0u);
    EXPECT_EQ(listed(), "");
    EXPECT_FALSE(snapshot().is_hotspare());
    EXPECT_TRUE(service_->DriveGroupCreate(&context_, &create, &made).ok()) << log_.dump();

    // A global spare shows as one in every view.
    ASSERT_TRUE(edit_pd(1, "hotspare", "global").ok());
    ASSERT_EQ(pd(1).state, zkapi::PDS_UNCONFIGURED_GOOD);
    zkapi::ManagedResourcesInfo info;
    service_->ManagedResources(&info);
    for (const auto& row : info.pds()) {
        EXPECT_EQ(row.is_hotspare(), row.pd_id() == 1) << "PD" << row.pd_id();
        EXPECT_EQ(row.is_global_hotspare(), row.pd_id() == 1) << "PD" << row.pd_id();
    }
}

TEST_F(PdEditOpsTest, LocatingShowsInTheSlotAndIsKeptInTheRecord) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({3}));
    sim::host::SlotPortModel& slot = *machine_->slots.at(3).model;
    ASSERT_EQ(pd(3).slot_bdf, machine_->slots.at(3).config.address);
    slot.clear_journal();
    ASSERT_TRUE(edit_pd(3, "locating", "start").ok()) << log_.dump();
    EXPECT_NE(pd(3).flags & zkapi::PDF_LOCATING, 0u);
    EXPECT_NE(stored_pd(3).flags() & zkapi::PDF_LOCATING, 0u);
    EXPECT_GT(slot.journal_size(), 0u);
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD3: Start locating"));
    // The locate pattern lights the slot's power indicator.
    EXPECT_EQ(slot.power(), sim::host::Indicator::on);

    slot.clear_journal();
    ASSERT_TRUE(edit_pd(3, "locating", "stop").ok()) << log_.dump();
    EXPECT_EQ(pd(3).flags & zkapi::PDF_LOCATING, 0u);
    EXPECT_EQ(stored_pd(3).flags() & zkapi::PDF_LOCATING, 0u);
    EXPECT_GT(slot.journal_size(), 0u);
    // The state's pattern again: an unconfigured drive shows nothing.
    EXPECT_EQ(slot.power(), sim::host::Indicator::off);
    EXPECT_EQ(slot.attention(), sim::host::Indicator::off);
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD3: Stop locating"));
}

TEST_F(PdEditOpsTest, AMemberOfflineIsDetachedAndBackOnlineRebuildsReinitialised) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    ASSERT_EQ(dg(0).state, zkapi::DGS_OPTIMAL);
    take_journal();
    log_.clear();

    uint64_t kicked = kicks();
    ASSERT_TRUE(edit_pd(1, "marker", "offline").ok()) << log_.dump();
    EXPECT_EQ(kicks(), kicked + 1);  // one relaunch, done before the answer
    EXPECT_TRUE(kernels_current());
    EXPECT_EQ(pd(1).state, zkapi::PDS_OFFLINE);
    EXPECT_NE(stored_pd(1).flags() & zkapi::PDF_DISABLED, 0u);
    EXPECT_EQ(dg(0).state, zkapi::DGS_DEGRADED);
    // Its doorbells were released once the kernels stopped.
    EXPECT_TRUE(log_.has(spdlog::level::debug, "PD1: unmapping doorbell address")) << log_.dump();
    EXPECT_TRUE(locked_state().detached_pds.empty());
    EXPECT_EQ(take_command_counts()[IOCTL_PCI_NVME_CTRLER_DISABLE], 0u);
    // The relaunched kernels serve none of its queues: their records named
    // the doorbells just unmapped.
    EXPECT_FALSE(log_.contains("illegal memory access")) << log_.dump();

    const grpc::Status twice = edit_pd(1, "marker", "offline");
    EXPECT_EQ(twice.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(twice.error_message(), "PD1 not in valid state: offline");

    kicked = kicks();
    // The edit's reset stalls on the clock, which the running kernels hold.
    grpc::Status online;
    stepping_sleeps([&] { online = edit_pd(1, "marker", "online"); });
    ASSERT_TRUE(online.ok()) << log_.dump();
    EXPECT_EQ(kicks(), kicked + 1);
    EXPECT_TRUE(kernels_current());
    // Stale while it was away: rebuilt from the start. The engine's task
    // may have moved on since, and on a member this small may have ended.
    EXPECT_TRUE(log_.has(spdlog::level::debug, "PD1: rebuild pos 0")) << log_.dump();
    if (pd(1).state == zkapi::PDS_REBUILD) {
        EXPECT_EQ(dg(0).state, zkapi::DGS_RECOVERY);
    } else {
        EXPECT_EQ(pd(1).state, zkapi::PDS_ONLINE) << log_.dump();
        EXPECT_EQ(dg(0).state, zkapi::DGS_OPTIMAL);
    }
    EXPECT_EQ(stored_pd(1).flags() & zkapi::PDF_DISABLED, 0u);
    // Reset by the edit, then disabled and reset again by the relaunch's
    // re-initialisation.
    auto commands = take_command_counts();
    EXPECT_EQ(commands[IOCTL_PCI_NVME_CTRLER_DISABLE], 1u);
    EXPECT_EQ(commands[IOCTL_PCI_NVME_RESET], 2u);
    EXPECT_TRUE(locked_state().reinit_pds.empty());
}

TEST_F(PdEditOpsTest, AMemberBackOnlineRestartsAResyncAtTheStart) {
    store_group(0, zkapi::DGM_RAID1, {0, 1, 2}, 1ull << 20, 0, zkapi::DGF_RESYNC);
    (*config_->message().mutable_dg_map())[0].set_sync_pos(4096);
    // One unit at a time: the resynchronisation outlasts the test, and the
    // members are idle often enough for the drive's bring-up to step time.
    (*config_->message().mutable_dg_map())[0].set_rebuild_speed(zkapi::RBS_LOW);
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(dg(0).state, zkapi::DGS_RESYNC);
    // The engine resynchronises meanwhile: the position only grows.
    ASSERT_GE(dg(0).sync_pos, 4096u);

    // Two copies stay: the group goes on resynchronising.
    ASSERT_TRUE(edit_pd(2, "marker", "offline").ok()) << log_.dump();
    ASSERT_EQ(dg(0).state, zkapi::DGS_RESYNC);
    EXPECT_GE(dg(0).sync_pos, 4096u);

    grpc::Status online;
    stepping_sleeps([&] { online = edit_pd(2, "marker", "online"); });
    ASSERT_TRUE(online.ok()) << log_.dump();
    EXPECT_EQ(pd(2).state, zkapi::PDS_REBUILD);
    EXPECT_EQ(dg(0).state, zkapi::DGS_RESYNC);
    EXPECT_EQ(dg(0).sync_pos, 0u);
    EXPECT_EQ(config_->message().dg_map().at(0).sync_pos(), 0u);
}

}  // namespace
}  // namespace zelko::e2e
