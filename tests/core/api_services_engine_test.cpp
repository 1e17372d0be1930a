// The public and private services over a live engine on the built-in
// machine: every rpc answers exactly what its operation answers (code,
// message, details, reply), the mapped rpcs reach their operations with the
// mapped message, and a drive creation that asks for self-encryption set-up
// is refused without anything done.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "zelkoserver/service/api_services.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

enum class Kind { framed, mapped, not_implemented };

struct Answer {
    std::string rpc;
    Kind kind;
    grpc::Status served;    // through the service
    grpc::Status expected;  // the operation called directly
    bool same_reply;        // field by field: a map's order on the wire is not fixed
};

// The operations behind the mapped rpcs, called as the mappings say.
grpc::Status direct_PhysicalDriveCreate(ZelkoService& engine, grpc::ServerContext* context,
                                        const zkapi::PhysicalDriveCreateRequest* in,
                                        zkapi::PhysicalDriveCreateReply* out) {
    const auto parameter = pd_create_parameter(*in);
    return engine.PhysicalDriveCreate(context, &parameter, out);
}
grpc::Status direct_PhysicalDriveDelete(ZelkoService& engine, grpc::ServerContext* context,
                                        const zkapi::PhysicalDriveDeleteRequest* in,
                                        zkapi::PhysicalDriveDeleteReply* out) {
    const auto parameter = pd_delete_parameter(*in);
    return engine.PhysicalDriveDelete(context, &parameter, out);
}
grpc::Status direct_VirtualDriveCreate(ZelkoService& engine, grpc::ServerContext* context,
                                       const zkapi::VirtualDriveCreateRequest* in,
                                       zkapi::VirtualDriveCreateReply* out) {
    return engine.VirtualDriveCreate(context, in, out, false);
}
grpc::Status direct_ExtendedVirtualDriveCreate(ZelkoService& engine, grpc::ServerContext* context,
                                               const zkapi::ExtendedVirtualDriveCreateRequest* in,
                                               zkapi::ExtendedVirtualDriveCreateReply* out) {
    const auto request = vd_create_request(*in);
    zkapi::VirtualDriveCreateReply reply;
    const grpc::Status status = engine.VirtualDriveCreate(context, &request, &reply, false);
    out->set_vd_id(reply.vd_id());
    out->set_vd_uuid(reply.vd_uuid());
    return status;
}

#define ZELKO_DIRECT_framed(rpc) return engine.rpc(context, in, out);
#define ZELKO_DIRECT_mapped(rpc) return direct_##rpc(engine, context, in, out);
#define ZELKO_DIRECT_not_implemented(rpc) \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNotImplementedText);

// Each rpc with an empty request, once through `service` and once straight
// to its operation on `engine`.
#define ZELKO_COMPARE(rpc, request, reply, kind)                                                \
    {                                                                                           \
        grpc::ServerContext served_context;                                                     \
        grpc::ServerContext direct_context;                                                     \
        const zkapi::request in;                                                                \
        zkapi::reply served_reply;                                                              \
        zkapi::reply direct_reply;                                                              \
        const grpc::Status served = service.rpc(&served_context, &in, &served_reply);           \
        const grpc::Status expected = [&](                                                      \
                                          [[maybe_unused]] grpc::ServerContext* context,        \
                                          [[maybe_unused]] const zkapi::request* in,            \
                                          [[maybe_unused]] zkapi::reply* out) -> grpc::Status { \
            ZELKO_DIRECT_##kind(rpc)                                                            \
        }(&direct_context, &in, &direct_reply);                                                 \
        answers.push_back(                                                                      \
            {#rpc, Kind::kind, served, expected,                                                \
             google::protobuf::util::MessageDifferencer::Equals(served_reply, direct_reply)});  \
    }

void compare_all(ZelkoPublicService& service, ZelkoService& engine, std::vector<Answer>& answers) {
    ZELKO_PUBLIC_RPCS(ZELKO_COMPARE)
}
void compare_all(ZelkoPrivateAPIService& service, ZelkoService& engine,
                 std::vector<Answer>& answers) {
    ZELKO_PRIVATE_RPCS(ZELKO_COMPARE)
}

#undef ZELKO_COMPARE

class ApiServicesTest : public EngineServiceTest {
  protected:
    // The services over the fixture's engine, holding it weakly as the
    // server start-up's do (the fixture owns it).
    void make_services() {
        engine_ = std::shared_ptr<ZelkoService>(service_.get(), [](ZelkoService*) {});
        public_ = std::make_unique<ZelkoPublicService>(engine_);
        private_ = std::make_unique<ZelkoPrivateAPIService>(engine_);
    }
    void TearDown() override {
        public_.reset();
        private_.reset();
        engine_.reset();
        EngineServiceTest::TearDown();
    }

    // A volume creation through `call` while virtual time follows this
    // thread's waits (a new record's uuid waits out a millisecond).
    grpc::Status stepped(const std::function<grpc::Status()>& call) {
        grpc::Status status;
        stepping_time(std::this_thread::get_id(), [&] { status = call(); });
        return status;
    }

    std::shared_ptr<ZelkoService> engine_;
    std::unique_ptr<ZelkoPublicService> public_;
    std::unique_ptr<ZelkoPrivateAPIService> private_;
    grpc::ServerContext context_;
};

// The engine exists but is not initialised: the gated operations answer the
// gate, the others their own answers; every rpc must answer as its operation.
TEST_F(ApiServicesTest, EngineAliveAnswersExactlyWhatItsOperationAnswers) {
    ZelkoService& engine = make_service();
    make_services();
    std::vector<Answer> answers;
    compare_all(*public_, engine, answers);
    compare_all(*private_, engine, answers);
    ASSERT_EQ(answers.size(), 58u + 3u);
    size_t reached = 0;
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.rpc);
        EXPECT_EQ(a.served.error_code(), a.expected.error_code());
        EXPECT_EQ(a.served.error_message(), a.expected.error_message());
        EXPECT_EQ(a.served.error_details(), a.expected.error_details());
        EXPECT_TRUE(a.same_reply);
        EXPECT_NE(a.served.error_message(), "server is closing");
        if (a.kind == Kind::framed || a.kind == Kind::mapped) {
            EXPECT_NE(a.served.error_message(), kNotImplementedText);
            ++reached;
        }
    }
    // Ten answer "not implemented" by design.
    EXPECT_EQ(reached, 61u - 10u);

    // The gate's answer comes through unchanged, e.g. for the group list.
    const auto gated = std::find_if(answers.begin(), answers.end(),
                                    [](const Answer& a) { return a.rpc == "DriveGroupList"; });
    ASSERT_NE(gated, answers.end());
    EXPECT_EQ(gated->served.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(gated->served.error_message(), kNotActivatedText);
}

TEST_F(ApiServicesTest, SelfEncryptionSetUpIsRefusedAndNothingIsCreated) {
    ZelkoService& engine = make_service();
    ASSERT_EQ(engine.initialize(), 0) << log_.dump();
    make_services();
    const uint64_t epoch = config_->message().config_epoch();
    for (auto arrange : {+[](zkapi::PhysicalDriveCreateRequest& r) { r.mutable_sed_key(); },
                         +[](zkapi::PhysicalDriveCreateRequest& r) {
                             r.set_sed_init_type(zkapi::PDIT_SED_TAKE_OWNERSHIP);
                         }}) {
        zkapi::PhysicalDriveCreateRequest request;
        request.add_nvme_devs(nqn_of(0));
        arrange(request);
        zkapi::PhysicalDriveCreateReply reply;
        const grpc::Status status = public_->PhysicalDriveCreate(&context_, &request, &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), "not supported");
        EXPECT_EQ(reply.pds_size(), 0);
    }
    EXPECT_TRUE(locked_state(engine).pd_map.empty());
    EXPECT_EQ(config_->message().config_epoch(), epoch);
    EXPECT_TRUE(config_->message().pd_map_v3().empty());
}

TEST_F(ApiServicesTest, MappedRpcsReachTheirOperations) {
    ZelkoService& engine = make_service();
    ASSERT_EQ(engine.initialize(), 0) << log_.dump();
    make_services();

    // Four devices, each given the next free id; the switches the operation
    // has no use for change nothing.
    zkapi::PhysicalDriveCreateRequest create;
    for (int i = 0; i < 4; ++i) {
        create.add_nvme_devs(nqn_of(i));
    }
    create.set_disable_write_uncor(true);
    create.set_blkfwd_discard_zero(true);
    zkapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(public_->PhysicalDriveCreate(&context_, &create, &created).ok());
    ASSERT_EQ(created.pds_size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(created.pds(i).code(), 0) << created.pds(i).error_message() << log_.dump();
        EXPECT_EQ(created.pds(i).pd_id(), i);
        EXPECT_EQ(locked_state(engine).pd_map.at(nqn_of(i))->pd_id, i);
    }

    // A deletion asking for an erase and a replacement is a plain deletion
    // (done before a group exists: a drive taken out while kernels run waits
    // on time that only the kernels move).
    zkapi::PhysicalDriveDeleteRequest remove;
    remove.add_pd_ids(3);
    remove.set_secure_erase(true);
    remove.set_replace(true);
    zkapi::PhysicalDriveDeleteReply removed;
    ASSERT_TRUE(public_->PhysicalDriveDelete(&context_, &remove, &removed).ok());
    EXPECT_EQ(removed.failed_pds_size(), 0);
    {
        auto state = locked_state(engine);
        EXPECT_FALSE(state.pd_map.contains(nqn_of(3)));
        EXPECT_EQ(state.pd_map.size(), 3u);
    }

    zkapi::DriveGroupCreateRequest group;
    group.set_mode(zkapi::DGM_RAID5);
    group.set_init_type(zkapi::DGIT_DEFAULT);
    for (uint32_t id : {0u, 1u, 2u}) {
        group.add_pd_ids(id);
    }
    zkapi::DriveGroupCreateReply grouped;
    ASSERT_TRUE(public_->DriveGroupCreate(&context_, &group, &grouped).ok()) << log_.dump();

    // A replacement passes its request as it is: the operation trims the
    // device's name, finds the device and refuses to replace an online member.
    zkapi::PhysicalDriveReplaceRequest replace;
    replace.set_old_pd_id(0);
    replace.set_new_dev(nqn_of(3) + " \r\n");
    zkapi::PhysicalDriveReplaceReply replaced;
    const grpc::Status refused = public_->PhysicalDriveReplace(&context_, &replace, &replaced);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "PD0 not in FAILED|OFFLINE|MISSING state");
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD0: Replace with " + nqn_of(3))) << log_.dump();

    // The public creation never erases the new disk's layout; the private
    // one does when asked.
    zkapi::VirtualDriveCreateRequest plain;
    plain.set_dg_id(0);
    plain.set_size(1ull << 20);
    zkapi::VirtualDriveCreateReply plain_reply;
    ASSERT_TRUE(
        stepped([&] { return public_->VirtualDriveCreate(&context_, &plain, &plain_reply); }).ok())
        << log_.dump();
    zkapi::ExtendedVirtualDriveCreateRequest extended;
    extended.set_dg_id(0);
    extended.set_size(1ull << 20);
    extended.set_force_clean(true);
    zkapi::ExtendedVirtualDriveCreateReply extended_reply;
    ASSERT_TRUE(stepped([&] {
                    return private_->ExtendedVirtualDriveCreate(&context_, &extended,
                                                                &extended_reply);
                }).ok())
        << log_.dump();
    const ZelkoDriveGroup& dg = *locked_state(engine).dg_map.at(0);
    ASSERT_EQ(dg.vds.size(), 2u);
    EXPECT_EQ(plain_reply.vd_id(), 0);
    EXPECT_EQ(extended_reply.vd_id(), 1);
    EXPECT_EQ(extended_reply.vd_uuid(),
              config_->message().dg_map().at(0).virtual_drives_map().at(1).uuid());
    EXPECT_NE(extended_reply.vd_uuid(), 0u);
    {
        auto state = locked_state(engine);
        EXPECT_FALSE(state.vd_clean_pending.contains(0u));
        EXPECT_TRUE(state.vd_clean_pending.contains(1u));
    }

    // A failed extended creation answers the operation's failure and ids 0.
    extended.set_dg_id(3);
    extended_reply.set_vd_id(7);
    extended_reply.set_vd_uuid(7);
    const grpc::Status missing = stepped([&] {
        return private_->ExtendedVirtualDriveCreate(&context_, &extended, &extended_reply);
    });
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(missing.error_message(), "DG3 not found");
    EXPECT_EQ(extended_reply.vd_id(), 0);
    EXPECT_EQ(extended_reply.vd_uuid(), 0u);
}

}  // namespace
}  // namespace zelko::e2e
