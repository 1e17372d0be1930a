#pragma once
// The engine ready with the four built-in drives taken in by
// PhysicalDriveCreate as PD0-PD3, and the calls the drive-group and volume
// tests make of it.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "testing/eventually.h"
#include "sim/common/clock.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {

class DgOpsTest : public EngineServiceTest {
  protected:
    // The engine ready with the four built-in drives as PD0-PD3.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineServiceTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(before_drives());
        ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2, 3}));
    }
    // What a test stores before the drives are taken in (the keys of its
    // self-encrypting drives).
    virtual void before_drives() {}

    grpc::Status create_dg(zkapi::DriveGroupMode mode, const std::vector<uint32_t>& ids,
                           zkapi::DriveGroupCreateReply& reply) {
        zkapi::DriveGroupCreateRequest request;
        request.set_mode(mode);
        request.set_init_type(zkapi::DGIT_DEFAULT);
        for (uint32_t id : ids) {
            request.add_pd_ids(id);
        }
        return service_->DriveGroupCreate(&context_, &request, &reply);
    }
    zkapi::DriveGroupDeleteReply delete_dgs(const std::vector<uint32_t>& ids) {
        zkapi::DriveGroupDeleteRequest request;
        for (uint32_t id : ids) {
            request.add_dg_ids(id);
        }
        zkapi::DriveGroupDeleteReply reply;
        EXPECT_TRUE(service_->DriveGroupDelete(&context_, &request, &reply).ok());
        return reply;
    }
    // The driver's four request counters as the `Test` operation answers them.
    zkapi::TestReply test_words() {
        zkapi::TestRequest request;
        zkapi::TestReply reply;
        EXPECT_TRUE(service_->Test(&context_, &request, &reply).ok());
        return reply;
    }
    size_t event_count(uint64_t code) {
        std::vector<EventRecord> records;
        EXPECT_EQ(service_->event_db->list_events(0, INT64_MAX, zkapi::EVS_ALL, records), 0);
        size_t n = 0;
        for (const auto& r : records) {
            n += static_cast<uint64_t>(r.event_type) == code;
        }
        return n;
    }
    ZelkoPhysicalDrive& pd(int i) { return *locked_state().pd_map.at(nqn_of(i)); }
    uint64_t epoch() const { return config_->message().config_epoch(); }
    bool kernels_current() {
        return ipc_load(service_->ipc_page->launched_version) ==
               ipc_load(service_->ipc_page->kick_count);
    }

    // Runs `body` on this thread while time moves on by a millisecond each
    // time this thread waits. While kernels run, time moves only when the
    // test moves it, and the operations wait on the caller's thread (a new
    // record's uuid waits out a millisecond, an erase waits for its writes).
    static void stepped(const std::function<void()>& body) {
        const std::thread::id caller = std::this_thread::get_id();
        stepping_when([&] { return sim::Clock::thread_waiting(caller); }, body,
                      std::chrono::milliseconds(1));
    }

    grpc::ServerContext context_;
};

class VdOpsTest : public DgOpsTest {
  protected:
    // The disk path the volume's record shows, once its disk has arrived.
    std::string described_path(int32_t dg, int32_t vd) {
        std::string path;
        EXPECT_TRUE(zelko::testing::eventually([&] {
            zkapi::VirtualDriveDescribeRequest request;
            request.set_dg_id(dg);
            request.set_vd_id(vd);
            zkapi::VirtualDriveDescribeReply reply;
            if (!service_->VirtualDriveDescribe(&context_, &request, &reply).ok()) {
                return false;
            }
            path = reply.virtual_drive().dev_path();
            return path != kNoDevPath && !path.empty();
        })) << log_.dump() << debug_output();
        return path;
    }
    grpc::Status create_vd(int32_t dg, uint64_t size, bool all,
                           zkapi::VirtualDriveCreateReply& reply, bool force_clean = false) {
        zkapi::VirtualDriveCreateRequest request;
        request.set_dg_id(dg);
        request.set_size(size);
        request.set_all_size(all);
        request.set_name("ignored-name");
        grpc::Status status;
        stepped([&] {
            status = service_->VirtualDriveCreate(&context_, &request, &reply, force_clean);
        });
        return status;
    }
    zkapi::VirtualDriveDeleteReply delete_vds(uint32_t dg, const std::vector<uint32_t>& ids,
                                              grpc::StatusCode code = grpc::StatusCode::OK) {
        zkapi::VirtualDriveDeleteRequest request;
        request.set_dg_id(dg);
        for (uint32_t id : ids) {
            request.add_vd_ids(id);
        }
        zkapi::VirtualDriveDeleteReply reply;
        EXPECT_EQ(service_->VirtualDriveDelete(&context_, &request, &reply).error_code(), code);
        return reply;
    }
};

}  // namespace zelko::e2e
