// The consistency-check operations of the storage engine, called as the API
// service calls them, on the built-in machine with a stored RAID5 group.
#include <set>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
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
    zkapi::CCDescribeReply describe() {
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
        std::vector<EventRecord> records;
        std::vector<int64_t> found;
        if (auto db = ZelkoEventDB::get_instance();
            db && db->list_events(0, ~0ull >> 1, 0, records) == 0) {
            for (const EventRecord& record : records) {
                if (record.event_type == static_cast<int64_t>(code)) {
                    found.push_back(std::stoll(record.keys.at("dg_id")));
                }
            }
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
    zkapi::CCDescribeReply reply = describe();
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
    reply = describe();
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
    reply = describe();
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
    zkapi::CCDescribeReply reply = describe();
    const zkapi::CCTask& task = reply.cur_tasks().at(0);
    EXPECT_TRUE(task.running());
    ASSERT_EQ(task.sub_tasks_size(), 1);
    EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
    EXPECT_EQ(task.sub_tasks(0).dg_uuid(), 0x5A5A0000D0D0ull);

    const grpc::Status again = start({0}, zkapi::CCP_AUTO_FIX);
    EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(again.error_message(), "Failed to start manual CC: Another CC task is running.");
    EXPECT_TRUE(log_.has(spdlog::level::err, again.error_message()));
    EXPECT_EQ(describe().cur_tasks().at(0).SerializeAsString(), task.SerializeAsString());

    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(live_check_policy(), 0);
    EXPECT_EQ(events_of(20011), (std::vector<int64_t>{0}));
    reply = describe();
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
        const zkapi::CCTask task = describe().cur_tasks().at(0);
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
    EXPECT_FALSE(describe().cur_tasks().at(0).running());
}

}  // namespace
}  // namespace zelko::e2e
