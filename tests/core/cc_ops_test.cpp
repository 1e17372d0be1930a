// The consistency-check operations of the storage engine, called as the API
// service calls them, on the built-in machine with a stored RAID5 group.
#include <cstdint>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>
#include <isa-l/raid.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/eventually.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/cc_manager.h"

namespace zelko::e2e {
namespace {

class CcOpsTest : public EngineServiceTest {
  protected:
    // The service over a stored RAID5 group 0 (mode changed when asked).
    ZelkoService& ready_service(int32_t mode = zkapi::DGM_RAID5) {
        store_raid5_with_two_volumes();
        if (mode != zkapi::DGM_RAID5) {
            (*config_->message().mutable_dg_map())[0].set_mode(
                static_cast<zkapi::DriveGroupMode>(mode));
            EXPECT_EQ(config_->save(), 0);
        }
        ZelkoService& service = make_service();
        EXPECT_EQ(service.initialize(), 0) << log_.dump();
        return service;
    }
    zkapi::CCDescribeReply describe_cc() {
        zkapi::Void request;
        zkapi::CCDescribeReply reply;
        EXPECT_TRUE(service_->CCDescribe(&context_, &request, &reply).ok());
        return reply;
    }
    grpc::Status start(const std::vector<uint32_t>& dg_ids,
                       zkapi::CCPolicy policy = zkapi::CCP_STOP_ON_ERROR) {
        zkapi::CCStartManualTaskRequest request;
        request.mutable_dg_ids()->Add(dg_ids.begin(), dg_ids.end());
        request.set_policy(policy);
        zkapi::Void reply;
        return service_->CCStartManualTask(&context_, &request, &reply);
    }
    grpc::Status stop() {
        zkapi::Void request;
        zkapi::Void reply;
        return service_->CCStopCurrentTask(&context_, &request, &reply);
    }
    void set_excluded(const std::vector<uint32_t>& dg_ids) {
        zkapi::CCSetExcludedDGsRequest request;
        request.mutable_dg_ids()->Add(dg_ids.begin(), dg_ids.end());
        zkapi::Void reply;
        EXPECT_TRUE(service_->CCSetExcludedDGs(&context_, &request, &reply).ok());
    }
    // The check policy byte of group 0's live record: what the kernels run.
    uint8_t live_check_policy() { return ipc_load(service_->ipc_page->dgs[0][5]); }
    std::vector<int64_t> events_of(uint64_t code) {
        std::vector<int64_t> found;
        for (const auto& [logged, dg] : logged_events({static_cast<int64_t>(code)})) {
            found.push_back(std::stoll(dg));
        }
        return found;
    }
    grpc::ServerContext context_;
};

TEST_F(CcOpsTest, GatedUntilTheEngineIsReady) {
    make_service();
    EXPECT_EQ(start({}).error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(stop().error_code(), grpc::StatusCode::UNAVAILABLE);
    zkapi::Void request;
    zkapi::CCDescribeReply reply;
    EXPECT_EQ(service_->CCDescribe(&context_, &request, &reply).error_code(),
              grpc::StatusCode::UNAVAILABLE);
}

TEST_F(CcOpsTest, DescribeBeforeAnyTaskAndSettingsReadBack) {
    ready_service();
    zkapi::CCDescribeReply reply = describe_cc();
    ASSERT_EQ(reply.cur_tasks().size(), 1u);
    ASSERT_TRUE(reply.cur_tasks().contains(0));
    EXPECT_FALSE(reply.cur_tasks().at(0).running());
    EXPECT_TRUE(reply.cur_tasks().at(0).sub_tasks().empty());
    EXPECT_TRUE(reply.excluded_dg_uuids().empty());

    set_excluded({3, 1, 3});
    zkapi::CCSetPolicyRequest policy;
    policy.set_policy(static_cast<zkapi::CCPolicy>(99));
    zkapi::CCSetScheduleModeRequest mode;
    mode.set_mode(static_cast<zkapi::CCScheduleMode>(99));
    mode.set_base_epoch(1234);
    zkapi::Void none;
    ASSERT_TRUE(service_->CCSetPolicy(&context_, &policy, &none).ok());
    ASSERT_TRUE(service_->CCSetScheduleMode(&context_, &mode, &none).ok());
    reply = describe_cc();
    EXPECT_EQ(std::vector<uint32_t>(reply.excluded_dgs().begin(), reply.excluded_dgs().end()),
              (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(static_cast<int>(reply.cc_policy()), 99);
    EXPECT_EQ(static_cast<int>(reply.schedule_mode()), 99);
    EXPECT_EQ(reply.schedule_base_epoch(), 1234);
    EXPECT_EQ(reply.next_schedule_epoch(), -1);  // an unknown mode

    // Kept over a restart.
    restart_store();
    make_service();
    ASSERT_EQ(service_->initialize(), 0) << log_.dump();
    reply = describe_cc();
    EXPECT_EQ(std::vector<uint32_t>(reply.excluded_dgs().begin(), reply.excluded_dgs().end()),
              (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(static_cast<int>(reply.cc_policy()), 99);
    EXPECT_EQ(static_cast<int>(reply.schedule_mode()), 99);
}

TEST_F(CcOpsTest, StartAndStopRelaunchTheKernelsWithTheTask) {
    ready_service();
    EXPECT_EQ(live_check_policy(), 0);
    ASSERT_TRUE(start({}).ok()) << log_.dump();
    // The kernels were relaunched with the task before the answer.
    EXPECT_EQ(live_check_policy(), zkapi::CCP_STOP_ON_ERROR);
    zkapi::CCDescribeReply reply = describe_cc();
    const zkapi::CCTask& task = reply.cur_tasks().at(0);
    EXPECT_TRUE(task.running());
    ASSERT_EQ(task.sub_tasks_size(), 1);
    EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
    EXPECT_EQ(task.sub_tasks(0).dg_uuid(), 0x5A5A0000D0D0ull);

    const grpc::Status again = start({0}, zkapi::CCP_AUTO_FIX);
    EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(again.error_message(), "Failed to start manual CC: Another CC task is running.");
    EXPECT_TRUE(log_.has(spdlog::level::err, again.error_message()));
    EXPECT_EQ(describe_cc().cur_tasks().at(0).SerializeAsString(), task.SerializeAsString());

    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(live_check_policy(), 0);
    EXPECT_EQ(events_of(20011), (std::vector<int64_t>{0}));
    reply = describe_cc();
    EXPECT_FALSE(reply.cur_tasks().at(0).running());
    EXPECT_TRUE(reply.cur_tasks().at(0).sub_tasks().empty());

    // A second stop answers 5 and saves nothing.
    const uint64_t epoch = config_->message().config_epoch();
    const grpc::Status none = stop();
    EXPECT_EQ(none.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(none.error_message(), "Failed to stop current CC: No running CC task.");
    EXPECT_EQ(config_->message().config_epoch(), epoch);
}

TEST_F(CcOpsTest, StartTakesTheGroupsThatQualify) {
    struct Case {
        const char* name;
        std::vector<uint32_t> excluded;
        std::vector<uint32_t> named;
        grpc::StatusCode code;
    };
    const Case cases[] = {
        {"excluded, not named", {0}, {}, grpc::StatusCode::NOT_FOUND},
        {"excluded, named", {0}, {0}, grpc::StatusCode::OK},
        {"named twice and a missing group", {}, {5, 0, 0}, grpc::StatusCode::OK},
    };
    ready_service();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_excluded(c.excluded);
        const grpc::Status status = start(c.named);
        EXPECT_EQ(status.error_code(), c.code);
        const zkapi::CCTask task = describe_cc().cur_tasks().at(0);
        if (c.code == grpc::StatusCode::OK) {
            ASSERT_EQ(task.sub_tasks_size(), 1);
            EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
            ASSERT_TRUE(stop().ok());
        } else {
            EXPECT_EQ(status.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
            EXPECT_FALSE(task.running());
        }
    }
}

TEST_F(CcOpsTest, StartFindsNoSuitableGroupAmongRaid0Groups) {
    ready_service(zkapi::DGM_RAID0);
    const grpc::Status status = start({});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
    EXPECT_FALSE(describe_cc().cur_tasks().at(0).running());
}


// ---- Checks over the running engine ---------------------------------------------------

// A RAID5 group 0 of drives 0-2 (4096 rows of each member) and a RAID0 group
// 1 of drive 3, each with one volume over the whole group, and one row of
// group 0 made inconsistent on a member's media. The engine runs with the
// test's thread on the clock: the worker follows the check one pass (one
// second) at a time, as the test moves it.
class CcOpsCheckTest : public CcOpsTest {
  protected:
    static constexpr uint64_t kGroupBlocks = 8192;
    // Row 100 has its parity on member 1 (row mod 3); member 0 holds the
    // row's first data block, group block 200.
    static constexpr uint64_t kBadRow = 100;

    // The groups stored, `bad_row` (when given) made wrong on member 0, and
    // the engine started. Group 0's task runs at `speed`: at the low one a
    // unit at a time.
    ZelkoService& start_checked_engine(std::optional<uint64_t> bad_row = kBadRow,
                                       zkapi::RebuildSpeed speed = zkapi::RBS_NORMAL) {
        store_group(0, zkapi::DGM_RAID5, {0, 1, 2}, kGroupBlocks, 1, 0, kGroupBlocks);
        store_group(1, zkapi::DGM_RAID0, {3}, kGroupBlocks, 1, 0, kGroupBlocks);
        (*config_->message().mutable_dg_map())[0].set_rebuild_speed(speed);
        EXPECT_EQ(config_->save(), 0);
        if (bad_row) {
            write_row(0, *bad_row, std::vector<uint8_t>(4096, 0x5A));
        }
        return start_stepped_engine();
    }
    void write_row(int drive, uint64_t row, const std::vector<uint8_t>& bytes) {
        sim::host::NvmeController& controller = drive_controller(drive);
        const uint32_t per_row = 4096 / controller.block_size(1);
        ASSERT_EQ(controller.write(1, row * per_row, per_row, bytes.data()),
                  sim::host::NvmeStatus::Success);
    }
    // Whether the members' blocks of `row` XOR to zero, as the media hold them.
    bool row_consistent(uint64_t row) {
        std::vector<std::vector<uint8_t>> blocks(3, std::vector<uint8_t>(4096));
        std::vector<void*> pointers;
        for (int drive = 0; drive < 3; ++drive) {
            sim::host::NvmeController& controller = drive_controller(drive);
            const uint32_t per_row = 4096 / controller.block_size(1);
            EXPECT_EQ(controller.read(1, row * per_row, per_row, blocks[drive].data()),
                      sim::host::NvmeStatus::Success);
            pointers.push_back(blocks[drive].data());
        }
        return xor_check(3, 4096, pointers.data()) == 0;
    }
    zkapi::DriveGroupInfo group_info(int32_t dg_id) {
        zkapi::DriveGroupDescribeRequest request;
        request.set_dg_id(dg_id);
        zkapi::DriveGroupDescribeReply reply;
        EXPECT_TRUE(service_->DriveGroupDescribe(&context_, &request, &reply).ok());
        return reply.drive_group();
    }
    // The check's events in the order logged, as (code, group).
    static std::vector<std::pair<int64_t, std::string>> check_events() {
        return logged_events({20011, 20012, 20021, 20022, 20027, 20028, 20029, 20030, 30006, 30007});
    }
    // The keys of the inconsistency event `code`, logged once.
    static EventKeys inconsistency_keys(int64_t code) {
        std::vector<EventRecord> records;
        auto db = ZelkoEventDB::get_instance();
        EXPECT_TRUE(db && db->list_events(0, ~0ull >> 1, 0, records) == 0);
        EventKeys keys;
        size_t n = 0;
        for (const EventRecord& record : records) {
            if (record.event_type == code) {
                keys = record.keys;
                ++n;
            }
        }
        EXPECT_EQ(n, 1u) << code;
        return keys;
    }
    // Waits until the kernels hold a batch of findings for the host.
    void wait_batch() {
        ASSERT_TRUE(zelko::testing::eventually(
            [&] { return ipc_load(service_->ipc_page->cc_event_pending) != 0; }))
            << "check of group " << ipc_load(service_->ipc_page->bg_dg) << " at "
            << ipc_load(service_->ipc_page->bg_cur_pos);
    }
    // Waits until the kernels checked group 0 to its end.
    void wait_check_end() {
        IPCPage& page = *service_->ipc_page;
        ASSERT_TRUE(zelko::testing::eventually([&] {
            return ipc_load(page.bg_dg) == 0 && ipc_load(page.bg_cur_pos) == ipc_load(page.bg_end_pos);
        })) << "at " << ipc_load(page.bg_cur_pos) << "/" << ipc_load(page.bg_end_pos);
    }
    using Logged = std::vector<std::pair<int64_t, std::string>>;
};

TEST_F(CcOpsCheckTest, StopOnErrorReportsTheRowAndAutoFixRepairsIt) {
    ZelkoService& service = start_checked_engine();
    ASSERT_FALSE(row_consistent(kBadRow));
    const EventKeys at_row{{"dg_id", "0"}, {"dg_offset", "200~201"}, {"vd_id", "0"},
                           {"vd_offset", "200~201"}};

    // An empty list checks every group that can be checked: the RAID5 one.
    ASSERT_TRUE(start({}, zkapi::CCP_STOP_ON_ERROR).ok()) << log_.dump();
    {
        const zkapi::CCTask task = describe_cc().cur_tasks().at(0);
        ASSERT_EQ(task.sub_tasks_size(), 1);
        EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(wait_batch());
    EXPECT_EQ(ipc_load(service.ipc_page->bg_cur_pos), kBadRow * 8);
    // The worker sleeps between passes: the operations below take the core
    // mutex themselves.
    run_passes(service, 2);
    EXPECT_EQ(check_events(), (Logged{{20027, "0"}, {30007, "0"}, {20021, "0"}}));
    EXPECT_EQ(inconsistency_keys(30007), at_row);
    {
        const zkapi::DriveGroupInfo info = group_info(0);
        EXPECT_TRUE(info.cc_error());
        EXPECT_FALSE(info.cc_running());
        const zkapi::CCTask task = describe_cc().cur_tasks().at(0);
        EXPECT_FALSE(task.running());
        ASSERT_EQ(task.sub_tasks_size(), 1);
        EXPECT_TRUE(task.sub_tasks(0).aborted());
        EXPECT_EQ(task.sub_tasks(0).nr_cc_errors(), 1u);
    }
    // Found, not fixed.
    EXPECT_FALSE(row_consistent(kBadRow));

    ASSERT_TRUE(start({}, zkapi::CCP_AUTO_FIX).ok()) << log_.dump();
    ASSERT_NO_FATAL_FAILURE(wait_batch());
    run_passes(service, 1);  // takes the batch: the check goes on
    ASSERT_NO_FATAL_FAILURE(wait_check_end());
    run_passes(service, 2);
    EXPECT_EQ(check_events(), (Logged{{20027, "0"},
                                      {30007, "0"},
                                      {20021, "0"},
                                      {20027, "0"},
                                      {30006, "0"},
                                      {20030, "0"}}));
    EXPECT_EQ(inconsistency_keys(30006), at_row);
    EXPECT_TRUE(row_consistent(kBadRow));
    const zkapi::DriveGroupInfo info = group_info(0);
    EXPECT_FALSE(info.cc_error());
    EXPECT_FALSE(info.cc_running());
    const zkapi::CCTask task = describe_cc().cur_tasks().at(0);
    EXPECT_FALSE(task.running());
    ASSERT_EQ(task.sub_tasks_size(), 1);
    EXPECT_FALSE(task.sub_tasks(0).aborted());
    EXPECT_EQ(task.sub_tasks(0).cur_pos(), task.sub_tasks(0).end_pos());
}


// The kernels relaunched while the check waits for a member read: the check
// goes on from the position the manager took, reading no row below it, and
// repairs a row further on once.
TEST_F(CcOpsCheckTest, RelaunchMidCheckGoesOnFromTheLowWaterMark) {
    constexpr uint64_t kFarRow = 1000;  // parity on member 1, group blocks 2000-2001
    constexpr uint64_t kHeldRow = 64;   // a unit's first row
    sim::host::NvmeController& held = drive_controller(0);
    hold_row(0, kHeldRow);
    ZelkoService& service = start_checked_engine(kFarRow, zkapi::RBS_LOW);
    IPCPage& page = *service.ipc_page;
    ASSERT_TRUE(start({}, zkapi::CCP_AUTO_FIX).ok()) << log_.dump();
    ASSERT_TRUE(held.wait_held(1));
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return ipc_load(page.bg_dg) == 0 && ipc_load(page.bg_cur_pos) == kHeldRow * 8; }));
    run_passes(service, 1);
    EXPECT_EQ(describe_cc().cur_tasks().at(0).sub_tasks(0).cur_pos(), kHeldRow * 8);
    const uint64_t launches = machine_->gpus->launches(DeviceKernel::gpu_nvme_main);
    // One unit at a time: every row below the held one was read already.
    const uint64_t below = count_reads(0, 0, kHeldRow);

    // The relaunch asks the kernels to stop and waits for them to drain,
    // which the held read keeps from ending until it is let go.
    const uint64_t kicks = ipc_load(page.kick_count);
    std::thread kicker([&] {
        auto state = locked_state(service);
        service.kick_gpu_thread(false);
    });
    ASSERT_TRUE(zelko::testing::eventually([&] { return ipc_load(page.kick_count) != kicks; }));
    held.release_all();
    kicker.join();

    ASSERT_NO_FATAL_FAILURE(wait_batch());
    run_passes(service, 1);
    ASSERT_NO_FATAL_FAILURE(wait_check_end());
    run_passes(service, 2);
    EXPECT_EQ(held.fault_matches(below), 0u);
    EXPECT_EQ(check_events(), (Logged{{20027, "0"}, {30006, "0"}, {20030, "0"}}));
    EXPECT_EQ(inconsistency_keys(30006).at("dg_offset"), "2000~2001");
    EXPECT_TRUE(row_consistent(kFarRow));
    // The test's relaunch and the one at the end.
    EXPECT_EQ(machine_->gpus->launches(DeviceKernel::gpu_nvme_main), launches + 2);
}

// A check held at a member read is running and below its end; a second
// start leaves it alone; the stop ends it with its event and takes the check
// out of the relaunched kernels.
TEST_F(CcOpsCheckTest, HeldCheckRunsUntilTheStop) {
    sim::host::NvmeController& held = drive_controller(1);
    hold_row(1, 64);
    ZelkoService& service = start_checked_engine(std::nullopt);
    ASSERT_TRUE(start({}, zkapi::CCP_AUTO_FIX).ok()) << log_.dump();
    ASSERT_TRUE(held.wait_held(1));
    // The rows below the held one checked, the engine's mark stays at it.
    IPCPage& page = *service.ipc_page;
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return ipc_load(page.bg_dg) == 0 && ipc_load(page.bg_cur_pos) == 64 * 8; }))
        << "at " << ipc_load(page.bg_cur_pos);
    run_passes(service, 1);
    EXPECT_TRUE(group_info(0).cc_running());
    EXPECT_FALSE(group_info(1).cc_running());
    const zkapi::CCTask task = describe_cc().cur_tasks().at(0);
    ASSERT_TRUE(task.running());
    ASSERT_EQ(task.sub_tasks_size(), 1);
    EXPECT_EQ(task.sub_tasks(0).cur_pos(), 64u * 8);
    EXPECT_LT(task.sub_tasks(0).cur_pos(), task.sub_tasks(0).end_pos());

    const grpc::Status again = start({0}, zkapi::CCP_STOP_ON_ERROR);
    EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(describe_cc().cur_tasks().at(0).SerializeAsString(), task.SerializeAsString());

    held.release_all();
    ASSERT_TRUE(stop().ok());
    EXPECT_FALSE(group_info(0).cc_running());
    EXPECT_EQ(check_events(), (Logged{{20027, "0"}, {20011, "0"}}));
    EXPECT_FALSE(describe_cc().cur_tasks().at(0).running());
    const uint64_t epoch = config_->message().config_epoch();
    EXPECT_EQ(stop().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(config_->message().config_epoch(), epoch);
}


// A group deleted while the task checks another keeps its sub-task in the
// task; its turn ends it as aborted for the deleted group.
TEST_F(CcOpsCheckTest, DeletedGroupKeepsItsSubTaskUntilItsTurnEndsIt) {
    store_group(0, zkapi::DGM_RAID1, {0, 1}, kGroupBlocks, 0);
    store_group(1, zkapi::DGM_RAID1, {2, 3}, kGroupBlocks, 0);
    ZelkoService& service = start_stepped_engine();
    ASSERT_TRUE(start({}, zkapi::CCP_AUTO_FIX).ok()) << log_.dump();
    // No pass runs until the test moves time: the task stays on group 0.
    zkapi::DriveGroupDeleteRequest request;
    request.add_dg_ids(1);
    zkapi::DriveGroupDeleteReply reply;
    ASSERT_TRUE(service.DriveGroupDelete(&context_, &request, &reply).ok());
    ASSERT_TRUE(reply.failed_dgs().empty());
    zkapi::CCTask task = describe_cc().cur_tasks().at(0);
    EXPECT_TRUE(task.running());
    ASSERT_EQ(task.sub_tasks_size(), 2);
    EXPECT_EQ(task.sub_tasks(1).dg_id(), 1u);
    EXPECT_EQ(task.sub_tasks(1).started_epoch(), 0u);

    ASSERT_NO_FATAL_FAILURE(wait_check_end());
    run_passes(service, 2);
    task = describe_cc().cur_tasks().at(0);
    EXPECT_FALSE(task.running());
    ASSERT_EQ(task.sub_tasks_size(), 2);
    EXPECT_FALSE(task.sub_tasks(0).aborted());
    EXPECT_EQ(task.sub_tasks(1).dg_id(), 1u);
    EXPECT_TRUE(task.sub_tasks(1).aborted());
    EXPECT_EQ(check_events(), (Logged{{20027, "0"}, {20030, "0"}, {20027, "1"}, {20012, "1"}}));
}

}  // namespace
}  // namespace zelko::e2e
