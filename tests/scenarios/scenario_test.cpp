// The service on the scenario machine, driven as a management client: a
// volume written by the scenario writer, verified block by block, and
// verified again after the service is stopped with Ctrl-C and the machine
// restarted on the same root.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "tests/scenarios/scenario_fixture.h"

namespace zelko::scenarios {
namespace {

std::string first_fault(const Verdict& verdict) {
    return verdict.faults.empty() ? std::string() : verdict.faults.front();
}

TEST_F(ScenarioTest, Raid5VolumeVerifiesAndKeepsItsDataAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(kScenarioDrives);
    ASSERT_EQ(pds.size(), kScenarioDrives);
    const GroupMade made = create_group_with_volume(zkapi::DGM_RAID5, {pds[0], pds[1], pds[2]});
    ASSERT_FALSE(made.dev_path.empty());
    ASSERT_GT(made.volume_bytes, 0u);
    ASSERT_EQ(made.volume_bytes % kScenarioBlock, 0u);

    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    writer.start(8);
    writer.wait();
    EXPECT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    unexpected_io_errors_ += writer.writes_failed();
    Verdict verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.blocks_checked, made.volume_bytes / kScenarioBlock);

    disk.close();
    ASSERT_NO_FATAL_FAILURE(stop_service());
    ASSERT_NO_FATAL_FAILURE(start_service());
    disk.reopen(volume_path(made.vd_uuid));
    verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.blocks_checked, made.volume_bytes / kScenarioBlock);
}

// A block damaged on a RAID0 member behind the engine's back: the
// verification reports that block, by its address on the volume, and no
// other.
TEST_F(ScenarioTest, ABlockDamagedOnARaid0MemberIsReportedByItsAddress) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(3);
    ASSERT_EQ(pds.size(), 3u);
    const GroupMade made = create_group_with_volume(zkapi::DGM_RAID0, pds);
    ASSERT_FALSE(made.dev_path.empty());
    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    writer.start(4);
    writer.wait();
    ASSERT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    Verdict verdict = writer.verify();
    record_verdict(verdict, writer);
    ASSERT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);

    // Finds a written block of the volume on a member's media, by what the
    // block says of itself, and flips one byte of its payload there.
    std::mt19937_64 choose(seed_);
    std::vector<std::shared_ptr<sim::host::NvmeController>> drives;
    std::set<std::string> serials;
    const zkapi::ManagedResourcesInfo now = snapshot();
    for (const auto& pd : now.pds()) {
        if (std::find(pds.begin(), pds.end(), pd.pd_id()) != pds.end()) {
            serials.insert(pd.serial());
        }
    }
    for (const auto& placement : machine_->nvme_controllers) {
        if (placement->controller() && serials.contains(placement->controller()->config().serial)) {
            drives.push_back(placement->controller());
        }
    }
    ASSERT_EQ(drives.size(), 3u);
    std::vector<uint8_t> page(kScenarioBlock);
    std::optional<uint64_t> damaged;
    for (size_t tries = 0; tries < drives.size() && !damaged; ++tries) {
        const auto& drive = drives[(choose() + tries) % drives.size()];
        const uint32_t sector = drive->block_size(1);
        const uint32_t per_page = kScenarioBlock / sector;
        for (uint64_t lba = 0; lba + per_page <= kScenarioRestrictedBytes / sector && !damaged;
             lba += per_page) {
            ASSERT_EQ(drive->read(1, lba, per_page, page.data()), sim::host::NvmeStatus::Success);
            const BlockReading reading = read_block(page);
            if (reading.check == BlockCheck::ok && reading.stamp.volume_uuid == made.vd_uuid) {
                page[kScenarioBlock / 2] ^= 0x40;
                ASSERT_EQ(drive->write(1, lba, per_page, page.data()),
                          sim::host::NvmeStatus::Success);
                damaged = reading.stamp.block;
            }
        }
    }
    ASSERT_TRUE(damaged) << "no written block found on the members";
    // The damage is the test's own: this verification is not in the figures.
    verdict = writer.verify();
    EXPECT_EQ(verdict.blocks_lost, 1u);
    ASSERT_FALSE(verdict.faults.empty());
    EXPECT_TRUE(verdict.faults.front().starts_with("block " + std::to_string(*damaged) + " "))
        << verdict.faults.front();
}

// A member of a redundant group fails mid-I/O: every write still succeeds,
// every block reads as written, and the API shows the member failed or
// missing and the group degraded, with announcements on the change stream.
// The rows of the test run: one per kind of redundancy and fault that holds.
#define ZELKO_QUICK_ROWS "Raid5x3Error", "Raid10x4TwoPairsError", "Raid6x4TwoAtOnceError"

struct ToleratedRow {
    const char* name;
    zkapi::DriveGroupMode mode;
    uint32_t members;
    MemberFault fault;
    uint32_t failures = 1;  // members that fail, each at its own write
};

std::ostream& operator<<(std::ostream& out, const ToleratedRow& row) {
    return out << row.name;
}

class ScenarioTolerated : public ScenarioTest,
                          public ::testing::WithParamInterface<ToleratedRow> {};

TEST_P(ScenarioTolerated, MemberFailsMidWriteAndEveryBlockVerifies) {
    const ToleratedRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(kScenarioDrives);
    ASSERT_EQ(pds.size(), kScenarioDrives);
    const GroupMade made = create_group_with_volume(
        row.mode, std::vector<int32_t>(pds.begin(), pds.begin() + row.members));
    ASSERT_FALSE(made.dev_path.empty());

    // The members and the writes that fail, from the seed. RAID10 loses
    // members of different mirror pairs only (j and n-1-j mirror each other).
    std::mt19937_64 choose(seed_);
    std::vector<uint32_t> victims;
    while (victims.size() < row.failures) {
        const uint32_t pick = static_cast<uint32_t>(choose() % row.members);
        const bool taken = std::find(victims.begin(), victims.end(), pick) != victims.end();
        const bool partner =
            row.mode == zkapi::DGM_RAID10 &&
            std::find(victims.begin(), victims.end(), row.members - 1 - pick) != victims.end();
        if (!taken && !partner) {
            victims.push_back(pick);
        }
    }
    std::vector<uint64_t> victim_uuids;
    {
        const zkapi::ManagedResourcesInfo before = snapshot();
        for (uint32_t victim : victims) {
            for (const auto& pd : before.pds()) {
                if (pd.pd_id() == pds[victim]) {
                    victim_uuids.push_back(pd.uuid());
                }
            }
        }
    }
    ASSERT_EQ(victim_uuids.size(), victims.size());
    const uint64_t pd_changes = changes_->count(zkapi::ZELKO_PD);
    const uint64_t dg_changes = changes_->count(zkapi::ZELKO_DG);

    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    for (size_t i = 0; i < victims.size(); ++i) {
        const uint64_t nth = 1 + choose() % 32;
        std::printf("scenario %s: member %u (pd %d) takes a %s at its write %llu\n", row.name,
                    victims[i], pds[victims[i]], fault_name(row.fault),
                    static_cast<unsigned long long>(nth));
        ASSERT_NO_FATAL_FAILURE(arm_member_fault(victim_uuids[i], row.fault, nth));
    }
    writer.start(8);
    writer.wait();
    EXPECT_EQ(faults_fired(), victims.size());
    EXPECT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    unexpected_io_errors_ += writer.writes_failed();
    const Verdict verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u) << disk.first_failure();

    if (row.fault == MemberFault::transient_error) {
        // Retried and done: the member stays in, the group whole.
        const zkapi::ManagedResourcesInfo after = snapshot();
        for (const auto& pd : after.pds()) {
            if (std::find(victim_uuids.begin(), victim_uuids.end(), pd.uuid()) !=
                victim_uuids.end()) {
                EXPECT_EQ(pd.state(), zkapi::PDS_ONLINE)
                    << zkapi::PhysicalDriveState_Name(pd.state());
            }
        }
        for (const auto& dg : after.dgs()) {
            if (dg.uuid() == made.dg_uuid) {
                EXPECT_EQ(dg.state(), zkapi::DGS_OPTIMAL)
                    << zkapi::DriveGroupState_Name(dg.state());
            }
        }
        return;
    }
    // The service hears of a member the engine took out at its next look at
    // the engine (about a second on), which a fast run of the writers and the
    // verification can beat: wait for the state, not for any change.
    // Out of service means failed by the engine, gone, or taken offline by
    // the service when its own metadata write to the member failed first.
    const auto out_of_service = [](zkapi::PhysicalDriveState state) {
        return state == zkapi::PDS_FAILED || state == zkapi::PDS_MISSING ||
               state == zkapi::PDS_OFFLINE;
    };
    const auto degraded = [](zkapi::DriveGroupState state) {
        return state == zkapi::DGS_DEGRADED || state == zkapi::DGS_PARTIALLY_DEGRADED;
    };
    zkapi::ManagedResourcesInfo after;
    const bool noticed = within(120, [&] {
        after = snapshot();
        for (const auto& pd : after.pds()) {
            const bool victim = std::find(victim_uuids.begin(), victim_uuids.end(), pd.uuid()) !=
                                victim_uuids.end();
            if (victim && !out_of_service(pd.state())) {
                return false;
            }
        }
        return group(made.dg_uuid).state() != zkapi::DGS_OPTIMAL;
    });
    EXPECT_TRUE(noticed) << "the service never showed the failed members out of service";
    for (const auto& pd : after.pds()) {
        if (std::find(victim_uuids.begin(), victim_uuids.end(), pd.uuid()) != victim_uuids.end()) {
            EXPECT_TRUE(out_of_service(pd.state())) << zkapi::PhysicalDriveState_Name(pd.state());
        }
    }
    const auto state = group(made.dg_uuid).state();
    EXPECT_TRUE(degraded(state)) << zkapi::DriveGroupState_Name(state);
    // And the change stream announced both.
    EXPECT_TRUE(changes_->wait_beyond(zkapi::ZELKO_PD, pd_changes));
    EXPECT_TRUE(changes_->wait_beyond(zkapi::ZELKO_DG, dg_changes));
}

// Each redundant level at its widths, each with the failures it tolerates.
#define ZELKO_TOLERATED_ROWS(name, mode, members, failures)                                     \
    ToleratedRow{name "Error", mode, members, MemberFault::error, failures},                    \
        ToleratedRow{name "Stall", mode, members, MemberFault::stall, failures}, ToleratedRow { \
        name "Vanish", mode, members, MemberFault::vanish, failures                             \
    }

std::vector<ToleratedRow> all_tolerated_rows() {
    return {
        ZELKO_TOLERATED_ROWS("Raid1x2", zkapi::DGM_RAID1, 2, 1),
        ZELKO_TOLERATED_ROWS("Raid10x4", zkapi::DGM_RAID10, 4, 1),
        ZELKO_TOLERATED_ROWS("Raid10x4TwoPairs", zkapi::DGM_RAID10, 4, 2),
        ZELKO_TOLERATED_ROWS("Raid5x3", zkapi::DGM_RAID5, 3, 1),
        ZELKO_TOLERATED_ROWS("Raid5x4", zkapi::DGM_RAID5, 4, 1),
        ZELKO_TOLERATED_ROWS("Raid6x4", zkapi::DGM_RAID6, 4, 1),
        ZELKO_TOLERATED_ROWS("Raid6x6", zkapi::DGM_RAID6, 6, 1),
        ZELKO_TOLERATED_ROWS("Raid6x4TwoAtOnce", zkapi::DGM_RAID6, 4, 2),
        ToleratedRow{"Raid5x3RetryableError", zkapi::DGM_RAID5, 3, MemberFault::retryable_error, 1},
        ToleratedRow{"Raid0x3TransientError", zkapi::DGM_RAID0, 3, MemberFault::transient_error, 1},
    };
}

// The test run takes a few rows ("Rows/"): each starts the engine and moves
// tens of MiB under the sanitizers. The rest ("Full/") are left out of the
// test run by its filter and run from scripts/stress.sh.
std::vector<ToleratedRow> tolerated_rows(bool quick_ones) {
    const std::set<std::string> quick = {ZELKO_QUICK_ROWS};
    std::vector<ToleratedRow> rows;
    for (const auto& row : all_tolerated_rows()) {
        if (quick.contains(row.name) == quick_ones) {
            rows.push_back(row);
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ScenarioTolerated, ::testing::ValuesIn(tolerated_rows(true)),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Full, ScenarioTolerated, ::testing::ValuesIn(tolerated_rows(false)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::scenarios
