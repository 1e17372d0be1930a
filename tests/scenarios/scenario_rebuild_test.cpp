// A member of a redundant group fails mid-write and a new member takes its
// place: a global hot spare on offer, or an unused drive that the management
// client puts in the failed member's place. The new member is rebuilt while
// the writers go on, the group comes back to optimal, the members' media
// agree with each other (copies equal, parity consistent) and every block
// reads as written. Then another member fails, so that reads of its blocks
// need the rebuilt one: every block must still read as written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/scenarios/scenario_fixture.h"

namespace zelko::scenarios {
namespace {

std::string first_fault(const Verdict& verdict) {
    return verdict.faults.empty() ? std::string() : verdict.faults.front();
}

// Where the failed member's successor comes from.
enum class Successor {
    hot_spare,    // a global hot spare the service takes by itself
    replacement,  // an unused drive, put in through PhysicalDriveReplace
};

struct RebuildRow {
    const char* name;
    zkapi::DriveGroupMode mode;
    uint32_t members;
    Successor successor;
};

std::ostream& operator<<(std::ostream& out, const RebuildRow& row) {
    return out << row.name;
}

class ScenarioRebuild : public ScenarioTest, public ::testing::WithParamInterface<RebuildRow> {
  protected:
    void make_global_spare(int32_t pd_id) {
        grpc::ClientContext context;
        zkapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr("hotspare");
        request.set_val("global");
        zkapi::PhysicalDriveEditReply reply;
        const grpc::Status status = api_->PhysicalDriveEdit(&context, request, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message() << log_text();
    }

    // An NVMe device no drive is made of.
    std::string free_device() {
        grpc::ClientContext context;
        zkapi::NVMeDriveListReply reply;
        EXPECT_TRUE(api_->NVMeDriveList(&context, zkapi::NVMeDriveListRequest(), &reply).ok());
        return reply.nvme_drives().empty() ? std::string() : reply.nvme_drives(0).nqn();
    }

    void replace(int32_t old_pd_id, const std::string& new_dev) {
        grpc::ClientContext context;
        zkapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(old_pd_id);
        request.set_new_dev(new_dev);
        zkapi::PhysicalDriveReplaceReply reply;
        const grpc::Status status = api_->PhysicalDriveReplace(&context, request, &reply);
        ASSERT_TRUE(status.ok()) << "pd " << old_pd_id << " by " << new_dev << ": "
                                 << status.error_message() << "\n"
                                 << log_text();
    }
};

TEST_P(ScenarioRebuild, ANewMemberIsRebuiltUnderWritesAndCoversTheNextLoss) {
    const RebuildRow row = GetParam();
    const bool spared = row.successor == Successor::hot_spare;
    ASSERT_NO_FATAL_FAILURE(start_service());
    // A replacement needs a device no drive is made of yet.
    const std::vector<int32_t> pds = create_drives(spared ? kScenarioDrives : row.members);
    ASSERT_EQ(pds.size(), spared ? kScenarioDrives : row.members);
    const std::vector<int32_t> members(pds.begin(), pds.begin() + row.members);
    const GroupMade made = create_group_with_volume(row.mode, members);
    ASSERT_FALSE(made.dev_path.empty());
    uint64_t spare_uuid = 0;
    std::string new_device;
    if (spared) {
        spare_uuid = pd_uuid(pds[row.members]);
        ASSERT_NO_FATAL_FAILURE(make_global_spare(pds[row.members]));
    } else {
        new_device = free_device();
        ASSERT_FALSE(new_device.empty()) << "no unused drive";
    }

    // Data everywhere first, so that the rebuild has something to restore
    // in every row.
    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    writer.fill();
    ASSERT_EQ(writer.writes_failed(), 0u) << disk.first_failure();

    std::mt19937_64 choose(seed_);
    const uint32_t victim = static_cast<uint32_t>(choose() % row.members);
    const uint64_t victim_uuid = pd_uuid(members[victim]);
    const uint64_t nth = 1 + choose() % 32;
    if (spared) {
        std::printf("scenario %s: member %u (pd %d) fails at its write %llu; pd %d is the spare\n",
                    row.name, victim, members[victim], static_cast<unsigned long long>(nth),
                    pds[row.members]);
    } else {
        std::printf("scenario %s: member %u (pd %d) fails at its write %llu; %s replaces it\n",
                    row.name, victim, members[victim], static_cast<unsigned long long>(nth),
                    new_device.c_str());
    }
    ASSERT_NO_FATAL_FAILURE(arm_member_fault(victim_uuid, MemberFault::error, nth));

    writer.start(0);
    // The member fails under the writers and its successor takes its place:
    // the spare by itself; the new drive, once the member shows failed, by
    // the client's replacement, which keeps the member's id and uuid.
    bool rebuilding = false;
    if (spared) {
        rebuilding = within(120, [&] {
            const auto dg = group(made.dg_uuid);
            return std::find(dg.pd_uuids().begin(), dg.pd_uuids().end(), spare_uuid) !=
                   dg.pd_uuids().end();
        });
    } else {
        const bool failed = within(120, [&] {
            const auto state = drive(victim_uuid).state();
            return state == zkapi::PDS_FAILED || state == zkapi::PDS_OFFLINE ||
                   state == zkapi::PDS_MISSING;
        });
        ASSERT_TRUE(failed) << "the member stays "
                            << zkapi::PhysicalDriveState_Name(drive(victim_uuid).state()) << "\n"
                            << log_text();
        ASSERT_NO_FATAL_FAILURE(replace(members[victim], new_device));
        rebuilding = drive(victim_uuid).guid() == new_device;
    }
    writer.stop();
    // A few writes race the rebuild: few enough that most rows keep what
    // only the rebuild can put on the new member.
    writer.start(2);
    const bool optimal = rebuilding && within(300, [&] {
                             return group(made.dg_uuid).state() == zkapi::DGS_OPTIMAL;
                         });
    writer.wait();
    ASSERT_TRUE(rebuilding) << "the new member never joined the group\n" << log_text();
    ASSERT_TRUE(optimal) << "the group never came back to optimal: "
                         << zkapi::DriveGroupState_Name(group(made.dg_uuid).state()) << "\n"
                         << log_text();
    EXPECT_EQ(faults_fired(), 1u);
    EXPECT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    unexpected_io_errors_ += writer.writes_failed();
    const uint64_t successor_uuid = spared ? spare_uuid : victim_uuid;
    {
        const auto dg = group(made.dg_uuid);
        ASSERT_EQ(static_cast<uint32_t>(dg.pd_uuids_size()), row.members);
        // The new member stands where the failed member stood.
        EXPECT_EQ(dg.pd_uuids(static_cast<int>(victim)), successor_uuid);
    }
    // The members agree with each other once every write is on them.
    ASSERT_TRUE(disk.flush(0)) << disk.first_failure();
    const ImageVerdict images = member_images(made.dg_uuid);
    std::printf("scenario %s: %llu member rows checked\n", row.name,
                static_cast<unsigned long long>(images.rows_checked));
    EXPECT_GT(images.rows_checked, 0u);
    EXPECT_EQ(images.read_failures, 0u);
    EXPECT_EQ(images.rows_inconsistent, 0u)
        << (images.faults.empty() ? std::string() : images.faults.front());
    Verdict verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u) << disk.first_failure();

    // Another member fails: its blocks are now read through the rebuilt one
    // (in RAID10 its mirror partner, whose only copy the rebuilt one holds).
    const uint32_t next =
        row.mode == zkapi::DGM_RAID10
            ? row.members - 1 - victim
            : (victim + 1 + static_cast<uint32_t>(choose() % (row.members - 1))) % row.members;
    ASSERT_NE(next, victim);
    const uint64_t next_uuid = group(made.dg_uuid).pd_uuids(static_cast<int>(next));
    ASSERT_NE(next_uuid, successor_uuid);
    std::printf("scenario %s: then member %u fails\n", row.name, next);
    ASSERT_NO_FATAL_FAILURE(arm_member_fault(next_uuid, MemberFault::error, 1));
    writer.start(0);
    const bool degraded = within(120, [&] {
        const auto state = group(made.dg_uuid).state();
        return state == zkapi::DGS_DEGRADED || state == zkapi::DGS_PARTIALLY_DEGRADED;
    });
    writer.stop();
    EXPECT_TRUE(degraded) << zkapi::DriveGroupState_Name(group(made.dg_uuid).state());
    EXPECT_EQ(faults_fired(), 1u);
    EXPECT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    unexpected_io_errors_ += writer.writes_failed();
    verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u) << disk.first_failure();
}

std::vector<RebuildRow> rebuild_rows(bool quick_ones) {
    const std::vector<RebuildRow> all = {
        {"Raid5x3HotSpare", zkapi::DGM_RAID5, 3, Successor::hot_spare},
        {"Raid1x2HotSpare", zkapi::DGM_RAID1, 2, Successor::hot_spare},
        {"Raid10x4HotSpare", zkapi::DGM_RAID10, 4, Successor::hot_spare},
        {"Raid6x4HotSpare", zkapi::DGM_RAID6, 4, Successor::hot_spare},
        {"Raid1x2Replaced", zkapi::DGM_RAID1, 2, Successor::replacement},
        {"Raid10x4Replaced", zkapi::DGM_RAID10, 4, Successor::replacement},
        {"Raid5x3Replaced", zkapi::DGM_RAID5, 3, Successor::replacement},
        {"Raid5x4Replaced", zkapi::DGM_RAID5, 4, Successor::replacement},
        {"Raid6x4Replaced", zkapi::DGM_RAID6, 4, Successor::replacement},
        {"Raid6x6Replaced", zkapi::DGM_RAID6, 6, Successor::replacement},
    };
    const std::set<std::string> quick = {"Raid5x3Replaced"};
    std::vector<RebuildRow> rows;
    for (const auto& row : all) {
        if (quick.contains(row.name) == quick_ones) {
            rows.push_back(row);
        }
    }
    return rows;
}

// The test run takes one row, a replacement in a parity group (the hot
// spare's way in is the same rebuild, and the service's own tests cover its
// choice); the others run from scripts/stress.sh.
INSTANTIATE_TEST_SUITE_P(Rows, ScenarioRebuild, ::testing::ValuesIn(rebuild_rows(true)),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Full, ScenarioRebuild, ::testing::ValuesIn(rebuild_rows(false)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::scenarios
