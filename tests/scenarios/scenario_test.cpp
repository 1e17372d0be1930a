// The service on the scenario machine, driven as a management client: a
// volume written by the scenario writer, verified block by block, and
// verified again after the service is stopped with Ctrl-C and the machine
// restarted on the same root.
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

    DiskVolume disk(made.dev_path);
    ASSERT_TRUE(disk.opened());
    VolumeWriter writer(disk, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    writer.start(8);
    writer.wait();
    EXPECT_EQ(writer.writes_failed(), 0u);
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

}  // namespace
}  // namespace zelko::scenarios
