// Losses a group cannot bear, and the drive put back. A RAID0 member
// vanishes mid-write, or a second member of a RAID5 group degraded by a
// failure mid-write vanishes: the group is out of service, every transfer
// through its volume fails and none is reported done, and (RAID5, also after
// a restart) the lost members cannot be replaced. The drive put back in its
// slot with its media is taken back by the service by itself; the group is
// forced online where it was marked failed, and every write that completed
// and was flushed reads back as written.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scenarios/scenario_fixture.h"

namespace zelko::scenarios {
namespace {

// The event logged when a group turns failed, and when it turns offline.
constexpr uint64_t kDgFailedEvent = 20000;
constexpr uint64_t kDgOfflineEvent = 20001;
// The answer to an operation the object's state does not allow.
constexpr int kRefused = grpc::StatusCode::FAILED_PRECONDITION;

std::string first_fault(const Verdict& verdict) {
    return verdict.faults.empty() ? std::string() : verdict.faults.front();
}

// A volume's disk has its write cache on: a write is reported done once the
// driver holds its data, and reaches the members in the background. A write
// is on the drives only once a flush after it succeeded (a member lost with
// writes still in the cache loses them, and the next flush fails). The rows'
// writers flush after every write and count it done only then.
class FlushedVolume : public VolumeIo {
  public:
    explicit FlushedVolume(DiskVolume& disk) : disk_(disk) {}
    bool write(unsigned lane, uint64_t offset, const uint8_t* data, uint32_t bytes) override {
        return disk_.write(lane, offset, data, bytes) && disk_.flush(lane);
    }
    bool read(unsigned lane, uint64_t offset, uint8_t* data, uint32_t bytes) override {
        return disk_.read(lane, offset, data, bytes);
    }

  private:
    DiskVolume& disk_;
};

class ScenarioReplug : public ScenarioTest {
  protected:
    static bool out_of_service(zkapi::DriveGroupState state) {
        return state == zkapi::DGS_OFFLINE || state == zkapi::DGS_FAILED;
    }

    // The events of `type` about group `dg_id` so far.
    uint64_t group_events(uint64_t type, int32_t dg_id) {
        grpc::ClientContext context;
        zkapi::EventListRequest request;
        request.set_endtime(uint64_t{1} << 62);
        zkapi::EventListReply reply;
        EXPECT_TRUE(api_->EventList(&context, request, &reply).ok());
        uint64_t count = 0;
        for (const auto& event : reply.event_list()) {
            const auto key = event.event_keys().find("dg_id");
            count += event.event_type() == type && key != event.event_keys().end() &&
                     key->second == std::to_string(dg_id);
        }
        return count;
    }

    // Reads at places spread over the volume, each on every member: every
    // one must fail, none may hand back data. Answers how many went through.
    // (The writes the writers made meanwhile are the writes' check: one
    // reported done that did not land fails the verification.)
    uint64_t reads_that_passed(DiskVolume& disk, const GroupMade& made) {
        constexpr unsigned kLane = 100;  // a lane of its own, beside the writers'
        constexpr uint32_t kBytes = 64 * kScenarioBlock;
        std::vector<uint8_t> buffer(kBytes);
        uint64_t passed = 0;
        for (uint64_t at = 0; at + kBytes <= made.volume_bytes; at += made.volume_bytes / 8) {
            const uint64_t offset = at / kScenarioBlock * kScenarioBlock;
            passed += disk.read(kLane, offset, buffer.data(), kBytes) ? 1 : 0;
        }
        return passed;
    }

    grpc::Status replace(int32_t old_pd_id, const std::string& new_dev) {
        grpc::ClientContext context;
        zkapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(old_pd_id);
        request.set_new_dev(new_dev);
        zkapi::PhysicalDriveReplaceReply reply;
        return api_->PhysicalDriveReplace(&context, request, &reply);
    }

    // An NVMe device no drive is made of.
    std::string free_device() {
        grpc::ClientContext context;
        zkapi::NVMeDriveListReply reply;
        EXPECT_TRUE(api_->NVMeDriveList(&context, zkapi::NVMeDriveListRequest(), &reply).ok());
        return reply.nvme_drives().empty() ? std::string() : reply.nvme_drives(0).nqn();
    }

    // Puts the drive back and waits until the service has taken it back;
    // a group the loss marked failed is forced online through the API. The
    // disk is opened again where the volume's disk is then.
    void put_back(uint64_t member, const GroupMade& made, DiskVolume& disk) {
        const uint64_t pd_changes = changes_->count(zkapi::ZELKO_PD);
        ASSERT_NO_FATAL_FAILURE(replug_member(member));
        ASSERT_TRUE(changes_->wait_beyond(zkapi::ZELKO_PD, pd_changes));
        const bool back = within(120, [&] {
            const auto state = drive(member).state();
            return state == zkapi::PDS_ONLINE || state == zkapi::PDS_REBUILD;
        });
        ASSERT_TRUE(back) << "the member stays "
                          << zkapi::PhysicalDriveState_Name(drive(member).state()) << "\n"
                          << log_text();
        const zkapi::DriveGroupState back_in = group(made.dg_uuid).state();
        std::printf("scenario %s: the member is back %s in a %s group\n", row_.c_str(),
                    zkapi::PhysicalDriveState_Name(drive(member).state()).c_str(),
                    zkapi::DriveGroupState_Name(back_in).c_str());
        if (back_in == zkapi::DGS_FAILED) {
            grpc::ClientContext context;
            zkapi::DriveGroupEditRequest request;
            request.set_dg_id(made.dg_id);
            request.set_attr("marker");
            request.set_val("forced_online");
            zkapi::DriveGroupEditReply reply;
            const grpc::Status status = api_->DriveGroupEdit(&context, request, &reply);
            ASSERT_TRUE(status.ok()) << status.error_message() << log_text();
        }
        const bool serving =
            within(120, [&] { return !out_of_service(group(made.dg_uuid).state()); });
        ASSERT_TRUE(serving) << "the group stays "
                             << zkapi::DriveGroupState_Name(group(made.dg_uuid).state()) << "\n"
                             << log_text();
        disk.reopen(volume_path(made.vd_uuid));
    }

    // The member's drive leaves the bus now.
    void vanish_now(uint64_t member) {
        const std::string serial = drive(member).serial();
        for (const auto& placement : machine_->nvme_controllers) {
            if (placement->controller()->config().serial == serial) {
                placement->controller()->vanish();
                ++faults_injected_[fault_name(MemberFault::vanish)];
                return;
            }
        }
        FAIL() << "no drive with serial '" << serial << "'";
    }

    // The member vanishes at its write `nth` under the writers; the writers
    // end once every one of them has seen its writes fail.
    void vanish_under_writes(VolumeWriter& writer, uint64_t member, uint64_t nth) {
        ASSERT_NO_FATAL_FAILURE(arm_member_fault(member, MemberFault::vanish, nth));
        writer.start(24);
        writer.wait();
        EXPECT_EQ(faults_fired(), 1u);
        std::printf("scenario %s: %llu writes done, %llu failed\n", row_.c_str(),
                    static_cast<unsigned long long>(writer.writes_completed()),
                    static_cast<unsigned long long>(writer.writes_failed()));
    }
};

TEST_F(ScenarioReplug, Raid0x3Vanish) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(3);
    ASSERT_EQ(pds.size(), 3u);
    const GroupMade made = create_group_with_volume(zkapi::DGM_RAID0, pds);
    ASSERT_FALSE(made.dev_path.empty());

    std::mt19937_64 choose(seed_);
    const uint32_t victim = static_cast<uint32_t>(choose() % pds.size());
    const uint64_t victim_uuid = pd_uuid(pds[victim]);
    const uint64_t nth = 1 + choose() % 32;
    std::printf("scenario %s: member %u (pd %d) vanishes at its write %llu\n", row_.c_str(), victim,
                pds[victim], static_cast<unsigned long long>(nth));

    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    FlushedVolume flushed(disk);
    VolumeWriter writer(flushed, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    // Writes on the drives before the loss: the put-back must keep them.
    writer.start(4);
    writer.wait();
    ASSERT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    const uint64_t offline_events = group_events(kDgOfflineEvent, made.dg_id);
    const uint64_t failed_events = group_events(kDgFailedEvent, made.dg_id);
    ASSERT_NO_FATAL_FAILURE(vanish_under_writes(writer, victim_uuid, nth));
    EXPECT_GT(writer.writes_failed(), 0u) << "no write failed after the member vanished";

    // Out of service: the member gone, the group offline or failed, with its
    // event; nothing passes through the volume.
    const bool out = within(120, [&] {
        const auto state = drive(victim_uuid).state();
        return out_of_service(group(made.dg_uuid).state()) &&
               (state == zkapi::PDS_MISSING || state == zkapi::PDS_FAILED);
    });
    std::printf("scenario %s: the member is %s, the group %s\n", row_.c_str(),
                zkapi::PhysicalDriveState_Name(drive(victim_uuid).state()).c_str(),
                zkapi::DriveGroupState_Name(group(made.dg_uuid).state()).c_str());
    EXPECT_TRUE(out) << zkapi::PhysicalDriveState_Name(drive(victim_uuid).state()) << " in a "
                     << zkapi::DriveGroupState_Name(group(made.dg_uuid).state()) << " group";
    EXPECT_GT(group_events(kDgOfflineEvent, made.dg_id) + group_events(kDgFailedEvent, made.dg_id),
              offline_events + failed_events);
    EXPECT_EQ(reads_that_passed(disk, made), 0u);

    ASSERT_NO_FATAL_FAILURE(put_back(victim_uuid, made, disk));
    const Verdict verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u) << disk.first_failure();
}

TEST_F(ScenarioReplug, Raid5x3DoubleFailure) {
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::vector<int32_t> pds = create_drives(3);
    ASSERT_EQ(pds.size(), 3u);
    const GroupMade made = create_group_with_volume(zkapi::DGM_RAID5, pds);
    ASSERT_FALSE(made.dev_path.empty());
    const std::string spare_device = free_device();
    ASSERT_FALSE(spare_device.empty());

    std::mt19937_64 choose(seed_);
    const uint32_t first = static_cast<uint32_t>(choose() % 3);
    const uint32_t second = (first + 1 + static_cast<uint32_t>(choose() % 2)) % 3;
    const uint64_t first_uuid = pd_uuid(pds[first]);
    const uint64_t second_uuid = pd_uuid(pds[second]);
    const uint64_t first_nth = 1 + choose() % 32;
    std::printf(
        "scenario %s: member %u (pd %d) fails at its write %llu, then member %u (pd %d) "
        "vanishes\n",
        row_.c_str(), first, pds[first], static_cast<unsigned long long>(first_nth), second,
        pds[second]);

    DiskVolume disk(made.dev_path, progress_);
    ASSERT_TRUE(disk.opened());
    FlushedVolume flushed(disk);
    VolumeWriter writer(flushed, {made.vd_uuid, seed_, made.volume_bytes / kScenarioBlock, 4, 512});
    // Degraded by the first failure, every write still done.
    ASSERT_NO_FATAL_FAILURE(arm_member_fault(first_uuid, MemberFault::error, first_nth));
    writer.start(16);
    writer.wait();
    EXPECT_EQ(faults_fired(), 1u);
    ASSERT_EQ(writer.writes_failed(), 0u) << disk.first_failure();
    ASSERT_TRUE(within(120, [&] {
        const auto state = group(made.dg_uuid).state();
        return state == zkapi::DGS_DEGRADED || state == zkapi::DGS_PARTIALLY_DEGRADED;
    })) << zkapi::DriveGroupState_Name(group(made.dg_uuid).state());

    const uint64_t offline_events = group_events(kDgOfflineEvent, made.dg_id);
    const uint64_t failed_events = group_events(kDgFailedEvent, made.dg_id);
    // The second member vanishes between writes: a write it caught in
    // flight would leave its rows' parity half updated, which no group
    // without a journal can undo (the write hole), so the blocks the first
    // member held there would be gone for good.
    ASSERT_NO_FATAL_FAILURE(vanish_now(second_uuid));

    // Out of service, with its event; nothing passes; neither lost member
    // can be replaced.
    const auto expect_out_of_service = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(reads_that_passed(disk, made), 0u);
        EXPECT_TRUE(within(120, [&] { return out_of_service(group(made.dg_uuid).state()); }))
            << zkapi::DriveGroupState_Name(group(made.dg_uuid).state());
        std::printf("scenario %s: %s, the group is %s\n", row_.c_str(), when,
                    zkapi::DriveGroupState_Name(group(made.dg_uuid).state()).c_str());
        // Writes fail too, none done, and none leaves a trace the
        // verification would find.
        const uint64_t done = writer.writes_completed();
        const uint64_t failed = writer.writes_failed();
        writer.start(2);
        writer.wait();
        EXPECT_EQ(writer.writes_completed(), done);
        EXPECT_EQ(writer.writes_failed(), failed + 2 * writer.plan().threads);
        for (const int32_t lost : {pds[first], pds[second]}) {
            const grpc::Status status = replace(lost, spare_device);
            EXPECT_EQ(status.error_code(), kRefused)
                << "pd " << lost << ": " << status.error_message();
        }
    };
    expect_out_of_service("after the second loss");
    EXPECT_GT(group_events(kDgOfflineEvent, made.dg_id) + group_events(kDgFailedEvent, made.dg_id),
              offline_events + failed_events);

    // The vanished drive leaves its slot and stays out across a restart.
    ASSERT_NO_FATAL_FAILURE(pull_member(second_uuid));
    disk.close();
    ASSERT_NO_FATAL_FAILURE(stop_service());
    ASSERT_NO_FATAL_FAILURE(start_service());
    {
        // The volume may have no disk while its group is out of service.
        const zkapi::ManagedResourcesInfo now = snapshot();
        for (const auto& vd : now.vds()) {
            if (vd.uuid() == made.vd_uuid) {
                disk.reopen(vd.dev_path());
            }
        }
    }
    expect_out_of_service("after a restart");

    ASSERT_NO_FATAL_FAILURE(put_back(second_uuid, made, disk));
    const Verdict verdict = writer.verify();
    record_verdict(verdict, writer);
    EXPECT_EQ(verdict.blocks_lost, 0u) << first_fault(verdict);
    EXPECT_EQ(verdict.read_errors, 0u) << disk.first_failure();
}

}  // namespace
}  // namespace zelko::scenarios
