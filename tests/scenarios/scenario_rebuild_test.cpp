// A member of a redundant group fails mid-write while a global hot spare is
// on offer: the spare takes the member's place and is rebuilt while the
// writers go on, the group comes back to optimal and every block reads as
// written. Then another member fails, so that reads of its blocks need the
// rebuilt one: every block must still read as written.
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

struct RebuildRow {
    const char* name;
    zkapi::DriveGroupMode mode;
    uint32_t members;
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

    uint64_t pd_uuid(int32_t pd_id) {
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& pd : now.pds()) {
            if (pd.pd_id() == pd_id) {
                return pd.uuid();
            }
        }
        return 0;
    }
};

TEST_P(ScenarioRebuild, AHotSpareIsRebuiltUnderWritesAndCoversTheNextLoss) {
    const RebuildRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(kScenarioDrives);
    ASSERT_EQ(pds.size(), kScenarioDrives);
    const std::vector<int32_t> members(pds.begin(), pds.begin() + row.members);
    const GroupMade made = create_group_with_volume(row.mode, members);
    ASSERT_FALSE(made.dev_path.empty());
    const int32_t spare = pds[row.members];
    const uint64_t spare_uuid = pd_uuid(spare);
    ASSERT_NO_FATAL_FAILURE(make_global_spare(spare));

    // Data everywhere first, so that the rebuild has something to restore
    // in every row.
    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    writer.fill();
    ASSERT_EQ(writer.writes_failed(), 0u) << disk.first_failure();

    std::mt19937_64 choose(seed_);
    const uint32_t victim = static_cast<uint32_t>(choose() % row.members);
    const uint64_t nth = 1 + choose() % 32;
    std::printf("scenario %s: member %u (pd %d) fails at its write %llu; pd %d is the spare\n",
                row.name, victim, members[victim], static_cast<unsigned long long>(nth), spare);
    ASSERT_NO_FATAL_FAILURE(arm_member_fault(pd_uuid(members[victim]), MemberFault::error, nth));

    writer.start(0);
    // The member fails under the writers and the spare takes its place.
    const bool rebuilding = within(120, [&] {
        const auto dg = group(made.dg_uuid);
        return std::find(dg.pd_uuids().begin(), dg.pd_uuids().end(), spare_uuid) !=
               dg.pd_uuids().end();
    });
    writer.stop();
    // A few writes race the rebuild: few enough that most rows keep what
    // only the rebuild can put on the spare.
    writer.start(2);
    const bool optimal = rebuilding && within(300, [&] {
                             return group(made.dg_uuid).state() == zkapi::DGS_OPTIMAL;
                         });
    writer.wait();
    ASSERT_TRUE(rebuilding) << "the spare never joined the group\n" << log_text();
    ASSERT_TRUE(optimal) << "the group never came back to optimal: "
                         << zkapi::DriveGroupState_Name(group(made.dg_uuid).state()) << "\n"
                         << log_text();
    EXPECT_EQ(faults_fired(), 1u);
    EXPECT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    unexpected_io_errors_ += writer.writes_failed();
    {
        const auto dg = group(made.dg_uuid);
        ASSERT_EQ(static_cast<uint32_t>(dg.pd_uuids_size()), row.members);
        // The spare stands where the failed member stood.
        EXPECT_EQ(dg.pd_uuids(static_cast<int>(victim)), spare_uuid);
    }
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
    const uint64_t next_uuid = group(made.dg_uuid).pd_uuids(static_cast<int>(next));
    ASSERT_NE(next_uuid, spare_uuid);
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
        {"Raid5x3", zkapi::DGM_RAID5, 3},
        {"Raid1x2", zkapi::DGM_RAID1, 2},
        {"Raid10x4", zkapi::DGM_RAID10, 4},
        {"Raid6x4", zkapi::DGM_RAID6, 4},
    };
    std::vector<RebuildRow> rows;
    for (const auto& row : all) {
        if ((std::string(row.name) == "Raid5x3") == quick_ones) {
            rows.push_back(row);
        }
    }
    return rows;
}

// The test run takes one row; the others run from scripts/stress.sh.
INSTANTIATE_TEST_SUITE_P(Rows, ScenarioRebuild, ::testing::ValuesIn(rebuild_rows(true)),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Full, ScenarioRebuild, ::testing::ValuesIn(rebuild_rows(false)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::scenarios
