// The asynchronous service's snapshot of every managed resource, asked over
// gRPC from a server that holds the engine: the engine without drives, and a
// ready one with a group, a volume, spares and check settings.
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/service/async_api_service.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

// Serves the engine's asynchronous API on a loopback gRPC server and compares the ManagedResources
// reply with what the engine itself holds. A test makes the engine first and may shape it by
// direct calls, then runs serve() and takes snapshots through the stub, so the values also cross
// the wire. Most expected values are read from the engine's own objects, so they hold only while
// nothing changes those objects between the snapshot and the comparison. One test covers an engine
// that was never initialised, the other a populated one whose spare and check settings also name
// groups that do not exist.
class AsyncApiTest : public EngineServiceTest {
  protected:
    // Takes things down in order of use: the server calls into the service, and the service points
    // at the engine that the fixture owns. Both checks are needed because a test that fails before
    // or inside serve() leaves these pointers null.
    void TearDown() override {
        if (server_) {
            server_->Shutdown();
            server_.reset();
        }
        if (async_) {
            async_->Stop();
            async_.reset();
        }
        EngineServiceTest::TearDown();
    }

    // The service over the fixture's engine (which the fixture owns), served
    // on a free loopback port.
    void serve() {
        // The empty deleter lets the service hold a shared_ptr while the fixture stays the one
        // owner; an ordinary deleter would free the engine a second time. make_service() must have
        // run before this.
        std::shared_ptr<ZelkoService> engine(service_.get(), [](ZelkoService*) {});
        // Not initialised: the snapshot needs no notifier thread, whose
        // one-second sleep would hold the stop while kernels keep virtual
        // time still.
        async_ = std::make_unique<ZelkoAsyncAPIService>(notifier_, engine);
        grpc::ServerBuilder builder;
        int port = 0;
        // Port 0 lets the system choose. gRPC fills in `port` only during BuildAndStart(), so the
        // channel address must be built after that call.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        // The builder keeps a plain pointer and takes no ownership, so async_ has to outlive
        // server_.
        builder.RegisterService(async_.get());
        server_ = builder.BuildAndStart();
        // A failed start gives null. The assertion leaves only serve(), which is why callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(server_);
        stub_ = zkapi::ZelkoAsyncAPI::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }

    // A client context serves one call only, so each snapshot makes its own. A failed call is
    // recorded and whatever is in `info` is still returned, because a fatal assertion cannot be
    // used in a function that returns a value.
    zkapi::ManagedResourcesInfo snapshot() {
        grpc::ClientContext context;
        zkapi::ManagedResourcesInfo info;
        const grpc::Status status = stub_->ManagedResources(&context, zkapi::Void(), &info);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return info;
    }

    std::unique_ptr<ZelkoAsyncAPIService> async_;
    std::unique_ptr<grpc::Server> server_;
    std::unique_ptr<zkapi::ZelkoAsyncAPI::Stub> stub_;
    // Handed to the engine's methods when a test calls them directly; no server call is attached
    // to it.
    grpc::ServerContext context_;
};

TEST_F(AsyncApiTest, EngineWithoutDrivesAnswersEmptyListsAndOneTaskEntry) {
    make_service();  // not initialised: no IPC page, no check manager
    ASSERT_NO_FATAL_FAILURE(serve());
    const zkapi::ManagedResourcesInfo info = snapshot();
    EXPECT_EQ(info.pds_size(), 0);
    EXPECT_EQ(info.dgs_size(), 0);
    EXPECT_EQ(info.vds_size(), 0);
    EXPECT_EQ(info.cxs_size(), 0);
    EXPECT_EQ(info.ets_size(), 0);
    EXPECT_EQ(info.rts_size(), 0);
    // The task map is not empty even here: key 0 is present, and its running flag tells that no
    // check is under way.
    ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
    EXPECT_TRUE(info.cc_info().cur_tasks().contains(0));
    EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
}

TEST_F(AsyncApiTest, SnapshotShowsDrivesGroupsVolumesSparesAndChecks) {
    ZelkoService& engine = make_service();
    ASSERT_EQ(engine.initialize(), 0) << log_.dump();
    zkapi::PhysicalDriveCreateParameter drives;
    // The two lists run in parallel, so controller i becomes PD i. The row checks below rely on
    // that.
    for (int i = 0; i < 4; ++i) {
        drives.add_nvme_devs(nqn_of(i));
        drives.add_pd_ids(i);
    }
    zkapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(engine.PhysicalDriveCreate(&context_, &drives, &created).ok());
    // RAID0: no initialisation, so no background task runs.
    zkapi::DriveGroupCreateRequest group;
    group.set_mode(zkapi::DGM_RAID0);
    // Out of numeric order, so that the pd_uuids check can tell the order of creation from a
    // sorted one.
    for (uint32_t id : {2u, 0u, 1u}) {
        group.add_pd_ids(id);
    }
    zkapi::DriveGroupCreateReply grouped;
    ASSERT_TRUE(engine.DriveGroupCreate(&context_, &group, &grouped).ok()) << log_.dump();
    zkapi::VirtualDriveCreateRequest volume;
    volume.set_dg_id(0);
    volume.set_size(64ull << 20);
    zkapi::VirtualDriveCreateReply made;
    grpc::Status made_status;
    // Running kernels keep virtual time still, so the clock is stepped while this thread is in the
    // call. The status is carried out of the lambda because an assertion inside would leave only
    // the lambda.
    stepping_time(std::this_thread::get_id(), [&] {
        made_status = engine.VirtualDriveCreate(&context_, &volume, &made, false);
    });
    ASSERT_TRUE(made_status.ok()) << log_.dump();
    {
        // PD3 stands by for group 0 and the absent group 2, and its group id
        // names no group; the check skips groups 0 and 3.
        auto state = locked_state(engine);
        // Set on the manager directly, since the engine's hot-spare edit refuses a list that names
        // an absent group.
        engine.hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(3)), {0, 2});
        state.pd_map.at(nqn_of(3))->dg_id = 3;
        engine.cc_manager->set_excluded_dgs({0, 3});
    }
    ASSERT_NO_FATAL_FAILURE(serve());
    const zkapi::ManagedResourcesInfo dedicated = snapshot();
    ASSERT_EQ(dedicated.pds_size(), 4);
    EXPECT_FALSE(dedicated.pds(3).is_global_hotspare());
    // Bound to {0, 2}, but group 2 does not exist and has no uuid to show, so the list comes down
    // to group 0's.
    EXPECT_EQ(std::vector<uint64_t>(dedicated.pds(3).hotspares().begin(),
                                    dedicated.pds(3).hotspares().end()),
              (std::vector<uint64_t>{grouped.dg_uuid()}));
    {
        // Global as well: the group list is not shown then.
        auto state = locked_state(engine);
        engine.hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(3)), {HotspareManager::kGlobal});
    }
    const zkapi::ManagedResourcesInfo info = snapshot();
    const ZelkoDriveGroup& dg = *locked_state(engine).dg_map.at(0);

    ASSERT_EQ(info.pds_size(), 4);
    // Index, id and guid order agree while the NQNs end in one digit; as text, "nvme-10" would
    // sort before "nvme-2".
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const zkapi::PhysicalDrive& row = info.pds(i);
        // By guid order.
        const ZelkoPhysicalDrive& drive = *locked_state(engine).pd_map.at(nqn_of(i));
        EXPECT_EQ(row.guid(), nqn_of(i));
        EXPECT_EQ(row.uuid(), drive.uuid);
        EXPECT_EQ(row.pd_id(), i);
        EXPECT_EQ(row.sector_num(), drive.usable_sectors);
        EXPECT_EQ(row.state(), drive.state);
        EXPECT_EQ(row.type(), zkapi::PDT_NVME_PCI);
        EXPECT_EQ(row.serial(), drive.serial);
        EXPECT_EQ(row.dev_path(), drive.devpath);
        EXPECT_EQ(row.wearout(), drive.smart_log[5]);
        // No rebuild is marked by -1, as 0 is a real group id; the uuid is then 0 and the end
        // position the largest value.
        EXPECT_EQ(row.rebuilding_dg_id(), -1);
        EXPECT_EQ(row.rebuilding_dg_uuid(), 0u);
        EXPECT_EQ(row.rebuild_end_pos(), std::numeric_limits<uint64_t>::max());
        // PD3 is left out because its group id was overwritten above; its row is checked after the
        // loop.
        if (i < 3) {
            EXPECT_EQ(row.dg_id(), 0);
            EXPECT_EQ(row.dg_uuid(), grouped.dg_uuid());
            EXPECT_EQ(row.dg_state(), dg.state);
            EXPECT_FALSE(row.is_global_hotspare());
        }
    }
    // A group id that names no group; a global spare lists no group.
    const zkapi::PhysicalDrive& spare = info.pds(3);
    // The id is passed on as stored, while uuid and state come from the group and stay 0 when
    // there is none.
    EXPECT_EQ(spare.dg_id(), 3);
    EXPECT_EQ(spare.dg_uuid(), 0u);
    EXPECT_EQ(spare.dg_state(), 0);
    EXPECT_TRUE(spare.is_global_hotspare());
    EXPECT_EQ(spare.hotspares_size(), 0);

    ASSERT_EQ(info.dgs_size(), 1);
    const zkapi::DriveGroup& g = info.dgs(0);
    EXPECT_EQ(g.uuid(), grouped.dg_uuid());
    EXPECT_EQ(g.mode(), zkapi::DGM_RAID0);
    EXPECT_EQ(g.state(), dg.state);
    EXPECT_EQ(g.block_num(), dg.block_num);
    EXPECT_EQ(g.free_block_num(), dg.free_block_num);
    EXPECT_EQ(g.used_block_num(), dg.used_block_num);
    EXPECT_EQ(std::vector<uint64_t>(g.pd_uuids().begin(), g.pd_uuids().end()),
              (std::vector<uint64_t>{info.pds(2).uuid(), info.pds(0).uuid(), info.pds(1).uuid()}));
    EXPECT_EQ(g.vd_num(), 1);
    EXPECT_EQ(g.sync_end_pos(), dg.sync_end_pos());
    EXPECT_FALSE(g.cc_running());
    EXPECT_FALSE(g.cc_error());
    EXPECT_TRUE(g.cur_vwc());
    EXPECT_TRUE(g.saved_vwc());
    const std::map<std::string, std::string> attrs(g.attrs().begin(), g.attrs().end());
    // The whole map is compared, so an attribute added to the reply fails here too. The create
    // request set none of these, so they are a new group's defaults, with rebuild_speed alone at
    // "high".
    EXPECT_EQ(attrs, (std::map<std::string, std::string>{{"rebuild_speed", "high"},
                                                         {"init_speed", "normal"},
                                                         {"cc_speed", "normal"},
                                                         {"resync_speed", "normal"},
                                                         {"copyback_speed", "normal"},
                                                         {"transform_speed", "normal"},
                                                         {"auto_failover", "DISABLE"},
                                                         {"spdk_bdev", "DISABLE"}}));

    ASSERT_EQ(info.vds_size(), 1);
    const zkapi::VirtualDrive& v = info.vds(0);
    EXPECT_EQ(v.uuid(), made.vd_uuid());
    // Equality alone would also pass if both sides were 0, the value this reply uses for no group.
    EXPECT_NE(v.uuid(), 0u);
    EXPECT_EQ(v.vd_id(), 0);
    EXPECT_EQ(v.dg_id(), 0);
    EXPECT_EQ(v.dg_uuid(), grouped.dg_uuid());
    EXPECT_EQ(v.block_num(), dg.vds.at(0).block_num);

    // Excluded ids as set; uuids only of the groups that exist.
    const zkapi::ConsistencyCheckSetting& setting = info.cc_info().setting();
    EXPECT_EQ(
        std::vector<uint32_t>(setting.excluded_dg_ids().begin(), setting.excluded_dg_ids().end()),
        (std::vector<uint32_t>{0, 3}));
    // Ids {0, 3} give one uuid, so the two lists cannot be paired by position.
    EXPECT_EQ(std::vector<uint64_t>(setting.excluded_dg_uuids().begin(),
                                    setting.excluded_dg_uuids().end()),
              (std::vector<uint64_t>{grouped.dg_uuid()}));
    EXPECT_EQ(setting.next_schedule_epoch(), engine.cc_manager->next_schedule_time());
    ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
    EXPECT_TRUE(info.cc_info().cur_tasks().contains(0));
}

}  // namespace
}  // namespace zelko::e2e
