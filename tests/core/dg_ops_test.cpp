// Drive-group creation, deletion and queries of the storage engine, on drives
// taken in by PhysicalDriveCreate: the kernels relaunch with each change.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "dg_ops_fixture.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/host/nvme_controller.h"
#include "testing/eventually.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

constexpr uint64_t kDgCreated = 20009;
constexpr uint64_t kDgDeleted = 20010;

TEST_F(DgOpsTest, CreateDescribeAndDeleteARaid5Group) {
    zkapi::DriveGroupCreateReply reply;
    const grpc::Status status = create_dg(zkapi::DGM_RAID5, {2, 0, 1}, reply);
    ASSERT_TRUE(status.ok()) << status.error_message() << log_.dump();
    EXPECT_EQ(reply.dg_id(), 0);
    EXPECT_EQ(reply.dg_uuid(), config_->message().dg_map().at(0).uuid());
    EXPECT_NE(reply.dg_uuid(), 0u);
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(pd(i).state, zkapi::PDS_ONLINE);
        EXPECT_EQ(pd(i).dg_id, 0);
        EXPECT_EQ(config_->message().pd_map_v3().at(i).dg_id(), 0);
    }
    EXPECT_EQ(pd(3).state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(event_count(kDgCreated), 1u);
    EXPECT_TRUE(kernels_current());
    EXPECT_GT(ipc_load(service_->ipc_page->launched_version), 0u);

    zkapi::DriveGroupDescribeRequest describe;
    describe.set_dg_id(0);
    zkapi::DriveGroupDescribeReply described;
    ASSERT_TRUE(service_->DriveGroupDescribe(&context_, &describe, &described).ok());
    const zkapi::DriveGroupInfo& info = described.drive_group();
    EXPECT_EQ(info.mode(), zkapi::DGM_RAID5);
    EXPECT_EQ(std::vector<int32_t>(info.pd_ids().begin(), info.pd_ids().end()),
              (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(info.used_block_num(), 2u);  // the reserved head: one block per data member
    EXPECT_EQ(info.block_num(), info.free_block_num() + info.used_block_num());
    EXPECT_EQ(info.vd_num(), 0);
    EXPECT_EQ(info.rebuilding_dg_id(), -1);
    // A new group's speed as the configuration gives it.
    EXPECT_EQ(config_->message().dg_map().at(0).rebuild_speed(), zkapi::RBS_HIGH);
    EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
    describe.set_dg_id(3);
    const grpc::Status missing = service_->DriveGroupDescribe(&context_, &describe, &described);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(missing.error_message(), "DG3 not found");

    const uint64_t before = epoch();
    const auto deleted = delete_dgs({0, 5, 0});
    ASSERT_EQ(deleted.failed_dgs_size(), 2);
    EXPECT_EQ(deleted.failed_dgs(0).id(), 5u);
    EXPECT_EQ(deleted.failed_dgs(0).code(), 5u);
    EXPECT_EQ(deleted.failed_dgs(0).error_message(), "DG5 not found");
    EXPECT_EQ(deleted.failed_dgs(1).id(), 0u);  // named twice: deleted once
    EXPECT_EQ(deleted.failed_dgs(1).error_message(), "DG0 not found");
    EXPECT_EQ(epoch() - before, 2u);  // the operation's save, then the relaunch's
    EXPECT_EQ(event_count(kDgDeleted), 1u);
    {
        auto state = locked_state();
        EXPECT_TRUE(state.dg_map.empty());
        EXPECT_TRUE(state.pending_dg_destroys.empty());  // the kick sent it
    }
    EXPECT_TRUE(kernels_current());
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(pd(i).state, zkapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_EQ(config_->message().pd_map_v3().at(i).dg_id(), -1);
    }
    EXPECT_FALSE(config_->message().dg_map().contains(0));

    // The freed id is the next group's, of another level on the same drives.
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID10, {0, 1, 2, 3}, reply).ok()) << log_.dump();
    EXPECT_EQ(reply.dg_id(), 0);
}

// A test's look at the service's state waits for the core mutex. Its holder
// can be waiting on the machine's time (as the worker does while its pass
// waits for the GPU thread), and while the kernels run only a stepper moves
// that time: the look must move it, or neither would ever go on.
TEST_F(DgOpsTest, ALookAtTheStateWaitsOutAHolderThatWaitsOnTheMachinesTime) {
    zkapi::DriveGroupCreateReply reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {0, 1}, reply).ok()) << log_.dump();
    // The worker itself blocks on the mutex, out of any wait, once its last
    // pass is three seconds old; the hold starts within a second of a pass,
    // so that the worker only skips while the holder sleeps.
    const uint64_t ticks = service_->worker_ticks;
    stepping_while_engine_waits([&] {
        ASSERT_TRUE(zelko::testing::eventually([&] { return service_->worker_ticks != ticks; }));
    });
    std::atomic<bool> held{false};
    std::thread holder = sim::Clock::start_thread([&] {
        auto state = service_->lock_state();
        held = true;
        sim::Clock::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(zelko::testing::eventually([&] { return held.load(); }));
    std::future<size_t> look =
        std::async(std::launch::async, [&] { return locked_state().pd_map.size(); });
    const bool answered = static_cast<bool>(zelko::testing::eventually(
        [&] { return look.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    if (!answered) {
        sim::Clock::advance(std::chrono::seconds(1));  // lets both end
    }
    holder.join();
    EXPECT_TRUE(answered) << "the look waited for good behind the holder";
    EXPECT_EQ(look.get(), 4u);
}

TEST_F(DgOpsTest, CreationRefusalsChangeNothing) {
    zkapi::DriveGroupCreateReply first;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {0, 1}, first).ok()) << log_.dump();
    {
        auto state = locked_state();
        service_->hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(3)), {-1});
    }
    struct Case {
        int mode;
        std::vector<uint32_t> ids;
        grpc::StatusCode code;
        std::string text;
    };
    const std::string g2 = nqn_of(2);
    const std::vector<Case> cases{
        {zkapi::DGM_RAID0, {}, grpc::StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID0: 0"},
        {zkapi::DGM_RAID1, {2}, grpc::StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID1: 1"},
        {zkapi::DGM_RAID10, {2, 3, 0}, grpc::StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID10: 3"},
        {zkapi::DGM_RAID5, {2, 3}, grpc::StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID5: 2"},
        {zkapi::DGM_RAID6, {2, 3, 0}, grpc::StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID6: 3"},
        {0, {2, 3}, grpc::StatusCode::INVALID_ARGUMENT,
         "Invalid mode: UNKNOWN is no RAID level (RAID0, RAID1, RAID10, RAID5 or RAID6)"},
        {zkapi::DGM_RAID0, {2, 9}, grpc::StatusCode::NOT_FOUND, "Failed to get PD9 guid"},
        {zkapi::DGM_RAID0, {2, 3}, grpc::StatusCode::FAILED_PRECONDITION,
         "PD3 guid " + nqn_of(3) + " is hotspare"},
        {zkapi::DGM_RAID0, {2, 0}, grpc::StatusCode::FAILED_PRECONDITION,
         "PD0 guid " + nqn_of(0) + " not in valid state: online"},
        {zkapi::DGM_RAID1, {2, 2}, grpc::StatusCode::FAILED_PRECONDITION,
         "PD2 guid " + g2 + " is listed twice"},
        // The group records hold 32 members: a longer list is refused by its
        // count, before its members are looked at.
        {zkapi::DGM_RAID0, std::vector<uint32_t>(33, 2), grpc::StatusCode::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID0: 33"},
    };
    const uint64_t before = epoch();
    const uint64_t kicks = ipc_load(service_->ipc_page->kick_count);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zkapi::DriveGroupCreateReply reply;
        const grpc::Status status =
            create_dg(static_cast<zkapi::DriveGroupMode>(c.mode), c.ids, reply);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_TRUE(log_.has(spdlog::level::err, "CreateDG: " + c.text)) << log_.dump();
    }
    EXPECT_EQ(epoch(), before);
    EXPECT_EQ(ipc_load(service_->ipc_page->kick_count), kicks);
    EXPECT_EQ(locked_state().dg_map.size(), 1u);
    EXPECT_EQ(config_->message().dg_map().size(), 1u);
    EXPECT_EQ(pd(2).state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(event_count(kDgCreated), 1u);
}

// Until the group's save has written its metadata, a member must keep the
// metadata the file on disk expects: a crash there has start-up read it
// against that file. Here no save gets through at all, as when the service
// dies before the group's save; the members were deallocated whole all the
// same, and each still reads as an up-to-date drive of the stored
// configuration.
TEST_F(DgOpsTest, MembersKeepTheStoredMetadataUntilTheGroupIsSaved) {
    zkapi::ZelkoConfig stored;
    {
        std::ifstream in(config_file(), std::ios::binary);
        ASSERT_TRUE(stored.ParseFromIstream(&in));
    }
    std::vector<uint64_t> trims;
    for (int i : {0, 1, 2}) {
        trims.push_back(drive_controller(i).add_fault(
            {.match = {.queue = sim::host::NvmeQueue::Io,
                       .opcode = sim::host::kNvmeIoDatasetManagement,
                       .count = 0}}));
    }
    sim::Faults::fail_always("CreateFile:zelko.conf.tmp", ERROR_ACCESS_DENIED);
    zkapi::DriveGroupCreateReply reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}, reply).ok()) << log_.dump();
    sim::Faults::clear("CreateFile:zelko.conf.tmp");
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "PD" << i);
        EXPECT_GT(drive_controller(i).fault_matches(trims[static_cast<size_t>(i)]), 0u);
        auto state = locked_state();
        ZelkoPhysicalDrive& drive = *state.pd_map.at(nqn_of(i));
        EXPECT_EQ(
            drive.check_metadata(stored.config_epoch(), stored.uuid_high(), stored.uuid_low()), 0)
            << log_.dump();
        EXPECT_EQ(drive.state, zkapi::PDS_ONLINE);
    }
}

TEST_F(DgOpsTest, QueriesListByIdAndAFifthGroupIsRefused) {
    zkapi::DriveGroupCreateReply reply;
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(create_dg(zkapi::DGM_RAID0, {i}, reply).ok()) << log_.dump();
        EXPECT_EQ(reply.dg_id(), static_cast<int32_t>(i));
    }
    const grpc::Status fifth = create_dg(zkapi::DGM_RAID0, {7, 8}, reply);
    EXPECT_EQ(fifth.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(fifth.error_message(), "Only support four DGs currently");

    zkapi::DriveGroupListIDRequest id_request;
    zkapi::DriveGroupListIDReply ids;
    ASSERT_TRUE(service_->DriveGroupListID(&context_, &id_request, &ids).ok());
    EXPECT_EQ(ids.dg_ids_size(), 4);

    struct Case {
        std::vector<int32_t> ids;
        bool all;
        grpc::StatusCode code;
        std::vector<int32_t> listed;
    } cases[] = {
        {{2, 0, 2}, false, grpc::StatusCode::OK, {0, 2}},
        {{}, false, grpc::StatusCode::OK, {}},
        {{0, 9}, false, grpc::StatusCode::NOT_FOUND, {}},
        {{9}, true, grpc::StatusCode::OK, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        zkapi::DriveGroupListRequest request;
        for (int32_t id : c.ids) {
            request.add_dg_ids(id);
        }
        request.set_all(c.all);
        zkapi::DriveGroupListReply listed;
        const grpc::Status status = service_->DriveGroupList(&context_, &request, &listed);
        EXPECT_EQ(status.error_code(), c.code);
        std::vector<int32_t> got;
        for (const auto& group : listed.drive_groups()) {
            got.push_back(group.dg_id());
            EXPECT_EQ(group.block_num(), group.free_block_num() + group.used_block_num());
            EXPECT_EQ(group.rebuilding_dg_id(), -1);
        }
        EXPECT_EQ(got, c.listed);
        if (!status.ok()) {
            EXPECT_EQ(status.error_message(), "DG9 not found");
        }
    }
}


TEST_F(VdOpsTest, VolumesAreCarvedFromTheEndAndDeletedFromTheLast) {
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}, group_reply).ok()) << log_.dump();
    ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
    const uint64_t free_before = group.free_block_num;

    zkapi::VirtualDriveCreateReply first;
    ASSERT_TRUE(create_vd(0, 4097, false, first, true).ok()) << log_.dump();
    EXPECT_EQ(first.vd_id(), 0);
    EXPECT_EQ(group.find_vd(0)->block_num, 2u);  // two 4 KiB blocks: one RAID5 row of 8 KiB
    EXPECT_NE(first.vd_uuid(), 0u);
    zkapi::VirtualDriveCreateReply second;
    ASSERT_TRUE(create_vd(0, 0, true, second).ok()) << log_.dump();
    EXPECT_EQ(second.vd_id(), 1);
    EXPECT_EQ(group.free_block_num, 0u);
    EXPECT_EQ(group.find_vd(1)->block_offset, group.find_vd(0)->block_offset + 2);
    // Pending preparations, by identity word: force-clean only for the first.
    {
        auto state = locked_state();
        EXPECT_TRUE(state.vd_clean_pending.contains(0u));
        EXPECT_FALSE(state.vd_clean_pending.contains(1u));
        EXPECT_TRUE(state.vd_write_back_pending.contains(1u));
    }
    EXPECT_EQ(config_->message().dg_map().at(0).virtual_drives_map().size(), 2u);
    EXPECT_EQ(config_->message().dg_map().at(0).virtual_drives_map().at(0).model().find("ignored"),
              std::string::npos);

    struct Case {
        int32_t dg;
        uint64_t size;
        bool all;
        grpc::StatusCode code;
        std::string text;
    } cases[] = {
        {0, 0, true, grpc::StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
        {0, 0, false, grpc::StatusCode::INVALID_ARGUMENT,
         "DG0: Invalid size 0: give the size in bytes, or all_size for all free space (free = 0)"},
        {0, ~0ull, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
         "DG0: No enough size, free = 0, need = 18446744073709551615"},
        {3, 4096, false, grpc::StatusCode::NOT_FOUND, "DG3 not found"},
    };
    for (const Case& c : cases) {
        zkapi::VirtualDriveCreateReply reply;
        const grpc::Status status = create_vd(c.dg, c.size, c.all, reply);
        EXPECT_EQ(status.error_code(), c.code) << c.text;
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_TRUE(log_.has(spdlog::level::err, "CreateVD: " + c.text)) << log_.dump();
    }

    auto refused = delete_vds(0, {0, 7});
    ASSERT_EQ(refused.failed_vds_size(), 2);
    EXPECT_EQ(refused.failed_vds(0).error_message(), "Need to delete from last VD1");
    EXPECT_EQ(refused.failed_vds(1).error_message(), "VD7 not found in DG0");
    EXPECT_EQ(refused.failed_vds(1).code(), 5u);
    delete_vds(4, {0}, grpc::StatusCode::NOT_FOUND);
    // A group with volumes cannot be deleted.
    const auto kept = delete_dgs({0});
    ASSERT_EQ(kept.failed_dgs_size(), 1);
    EXPECT_EQ(kept.failed_dgs(0).error_message(), "DG0 still has 2VD(s)");

    EXPECT_EQ(delete_vds(0, {1, 0}, grpc::StatusCode::OK).failed_vds_size(), 0);
    EXPECT_TRUE(group.vds.empty());
    EXPECT_EQ(group.free_block_num, free_before);
    EXPECT_TRUE(config_->message().dg_map().at(0).virtual_drives_map().empty());
    EXPECT_EQ(event_count(30003), 2u);
    EXPECT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
}

}  // namespace
}  // namespace zelko::e2e
