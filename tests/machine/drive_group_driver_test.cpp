// Drive groups of the service in the loaded virtual miniport: the group
// object's start, resume, reset and stop reach virtport through the kernel
// interface, and virtport keeps what they sent.
#include <gtest/gtest.h>

#include "machine.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace zelko::e2e {
namespace {

using zelko::testing::GroupDrive;
using zelko::testing::set_condition;

constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";

class DriveGroupDriver : public zelko::testing::GroupFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GroupFixture::SetUp());
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        start(4);
        service_ = start_process(kServiceImage);
        handle_ = open_kernel_interface();
        ASSERT_TRUE(handle_);
    }
    void TearDown() override {
        groups_.clear();
        handle_.reset();
        exit_process(service_);
        stop();
        GroupFixture::TearDown();
    }

    // A group of `n` members with instances from `first` on, in virtport's
    // kernel handle.
    std::shared_ptr<ZelkoDriveGroup> kernel_group(int32_t dg_id, int32_t mode, size_t n,
                                                  uint64_t block_num, int32_t first = 0) {
        drives_ = make_members(n, dg_id, first);
        auto group = ZelkoDriveGroup::create(dg_id, mode, block_num, as_members(drives_),
                                             page_.get(), handle_, 0, 0x42, kSyncDone,
                                             zkapi::DGIT_BACKGROUND, zkapi::RBS_NORMAL,
                                             ZelkoDriveGroup::Origin::kStored);
        groups_.push_back(group);
        return group;
    }

    void* service_ = nullptr;
    std::shared_ptr<ZelkoHandle> handle_;
    std::vector<std::shared_ptr<GroupDrive>> drives_;
    std::vector<std::shared_ptr<ZelkoDriveGroup>> groups_;
};

TEST_F(DriveGroupDriver, StartSendsModeSizeMembersAndState) {
    auto group = kernel_group(2, zkapi::DGM_RAID6, 8, 6000, 3);
    ASSERT_TRUE(group);
    set_condition(*drives_[5], "MS");
    set_condition(*drives_[6], "MS");
    group->evaluate_state();
    ASSERT_EQ(group->state, zkapi::DGS_DEGRADED);

    ASSERT_EQ(group->start(), 0) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG2: Start DG2 start"));
    EXPECT_TRUE(
        log_.has(spdlog::level::info, "DG2: Start DG2 end (mode RAID6 size 24576000 bytes)"));
    EXPECT_EQ(zelko::e2e::group(2).state, 2);       // working
    EXPECT_EQ(zelko::e2e::group(2).mode_flags, 0);  // state word 2: no direct reads
    const GroupRecordView record = group_record(2);
    EXPECT_EQ(record.size_blocks, 6000u);
    EXPECT_EQ(record.raid_mode, static_cast<uint32_t>(zkapi::DGM_RAID6));
    EXPECT_EQ(record.parity_count, 2u);
    ASSERT_EQ(record.members.size(), 8u);
    EXPECT_EQ(record.members[0], 0x00030001u);
    EXPECT_EQ(record.members[5], 0x00080006u);
    EXPECT_EQ(record.members[7], 0x000A0001u);

    // A second start of a live group is refused and logged.
    EXPECT_EQ(group->start(), -5);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG2: Can not create DG in kernel module: -5"));
}

TEST_F(DriveGroupDriver, ResumeStopAndRestart) {
    auto group = kernel_group(1, zkapi::DGM_RAID5, 3, 4000);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->start(), 0) << log_.dump();
    EXPECT_EQ(zelko::e2e::group(1).mode_flags, 0x2);  // optimal: direct reads

    set_condition(*drives_[1], "MS");
    group->evaluate_state();
    group->flags |= zkapi::DGF_READONLY;
    ASSERT_EQ(group->resume(), 0) << log_.dump();
    // Degraded without direct reads, and read-only suspends them.
    EXPECT_EQ(zelko::e2e::group(1).mode_flags, 0x20);
    EXPECT_EQ(group_record(1).members[1], 0x00010006u);
    EXPECT_EQ(group->reset(), 0);

    // The kernel knows no group 3.
    auto other = kernel_group(3, zkapi::DGM_RAID1, 2, 1000, 10);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->resume(), -5);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG3: Failed to resume : -5"));
    EXPECT_EQ(other->reset(), -5);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG3: Can not reset DG in kernel module"));
    EXPECT_EQ(other->stop(), -5);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG3: Can not destroy DG in kernel module"));

    ASSERT_EQ(group->stop(), 0) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG1: Stop DG1 end"));
    EXPECT_EQ(zelko::e2e::group(1).state, 0);
    ASSERT_EQ(group->start(), 0) << log_.dump();
    EXPECT_EQ(zelko::e2e::group(1).state, 2);
    EXPECT_EQ(zelko::e2e::group(1).mode_flags, 0);
}

TEST_F(DriveGroupDriver, VolumesStartResumeAndStopInTheirGroup) {
    auto group = kernel_group(0, zkapi::DGM_RAID6, 10, 80000);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->start(), 0) << log_.dump();
    const uint64_t offset = group->head_reserved_blocks();
    ZelkoVirtualDrive* vd = group->create_vd(zelko::testing::volume_record(0, offset, 5000, 0));
    ASSERT_NE(vd, nullptr);

    ASSERT_EQ(vd->start(), 0) << log_.dump();
    EXPECT_TRUE(vd->started);
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Start VD0 end, NQN " + vd->nqn));
    EXPECT_EQ(drive(0, 0).state, 2);
    const VolumeRecordView r = volume_record(0, 0);
    EXPECT_EQ(r.offset_blocks, offset);
    EXPECT_EQ(r.size_blocks, 5000u);
    EXPECT_EQ(r.nqn, vd->nqn);
    EXPECT_EQ(r.model, "SER0001" + std::string(33, ' '));
    EXPECT_EQ(r.serial, "0123456789ABCDEF    ");
    EXPECT_EQ(r.firmware, "0.01    ");
    EXPECT_EQ(r.granularity, 8u);  // data members
    EXPECT_EQ(r.max_pages, 128u);  // X 992, e 7
    EXPECT_EQ(r.bounce_writes & 0xFF, 1u);
    EXPECT_EQ(r.direct_reads, 1u);  // healthy
    EXPECT_EQ(vd->start(), 0);      // already started: nothing sent
    EXPECT_TRUE(log_.has(spdlog::level::warn, "DG0: VD0 already started"));

    ASSERT_EQ(vd->resume(), 0) << log_.dump();
    EXPECT_EQ(group->check_vd(0), 0);

    // A refused start answers the command's error and leaves it unstarted.
    auto other = kernel_group(1, zkapi::DGM_RAID1, 2, 4000, 20);
    ASSERT_TRUE(other);
    ZelkoVirtualDrive* lone =
        other->create_vd(zelko::testing::volume_record(0, other->head_reserved_blocks(), 10, 1));
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(lone->start(), -5);  // its group is not in the kernel
    EXPECT_FALSE(lone->started);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG1: Can not start VD0: -5"));

    ASSERT_EQ(group->stop_vd(0), 0) << log_.dump();
    EXPECT_FALSE(vd->started);
    EXPECT_EQ(drive(0, 0).state, 0);
    EXPECT_EQ(group->stop(), 0) << log_.dump();
}

// A volume's resume sets virtport's direct-read flag of the volume (reads
// moved by the engine straight into the caller's pages, without bounce
// pages) only while its group is optimal or initialising; a resyncing group
// gets 0, although its creation payload counts it as healthy.
TEST_F(DriveGroupDriver, AResumeSetsDirectReadsOnlyForOptimalAndInitialisingGroups) {
    auto group = kernel_group(0, zkapi::DGM_RAID1, 2, 4000);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->start(), 0) << log_.dump();
    ZelkoVirtualDrive* vd =
        group->create_vd(zelko::testing::volume_record(0, group->head_reserved_blocks(), 100));
    ASSERT_NE(vd, nullptr);
    ASSERT_EQ(vd->start(), 0) << log_.dump();
    // In turns, so that every row changes what virtport holds.
    const std::pair<zkapi::DriveGroupState, uint32_t> cases[] = {
        {zkapi::DGS_RESYNC, 0},
        {zkapi::DGS_OPTIMAL, 1},
        {zkapi::DGS_DEGRADED, 0},
        {zkapi::DGS_INIT, 1},
        {zkapi::DGS_RECOVERY, 0},
        {zkapi::DGS_OPTIMAL, 1},
        {zkapi::DGS_PARTIALLY_DEGRADED, 0},
        {zkapi::DGS_INIT, 1},
        {zkapi::DGS_RESCUE, 0},
        {zkapi::DGS_INIT, 1},
        {zkapi::DGS_RESYNC, 0},
    };
    for (const auto& [state, direct_reads] : cases) {
        SCOPED_TRACE(state);
        group->state = state;
        ASSERT_EQ(vd->resume(), 0) << log_.dump();
        EXPECT_EQ(volume_record(0, 0).direct_reads, direct_reads);
    }
    ASSERT_EQ(group->stop_vd(0), 0) << log_.dump();
}

}  // namespace
}  // namespace zelko::e2e
