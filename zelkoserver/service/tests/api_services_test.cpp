// The public and private services' own logic: the frame once the engine is
// gone, the rpcs that answer "not implemented" without it, and the request
// mappings of the rpcs whose operation takes another message.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/service/api_services.h"

namespace zelko::service_tests {
namespace {

// The engine-gone test tells only not_implemented from the rest: framed and mapped rpcs must both
// end UNAVAILABLE.
enum class Kind { framed, mapped, not_implemented };

// What one rpc left behind; `reply_size` is the serialised size of its reply, 0 when no field was
// filled in.
struct Answer {
    std::string rpc;
    Kind kind;
    grpc::Status status;
    size_t reply_size;
};

// Calls every rpc of both services once, as the table in api_services.h
// lists them, and collects the answers.
template <typename Service>
void call_all(Service& service, std::vector<Answer>& answers);

// One table row becomes one call with its own context, request and reply, so no rpc sees another's
// leftovers. The expansion uses the names `service` and `answers` from the function around it, and
// `kind` must be an enumerator of Kind.
#define ZELKO_CALL(rpc, request, reply, kind)                              \
    {                                                                      \
        grpc::ServerContext context;                                       \
        zkapi::request in;                                                 \
        zkapi::reply out;                                                  \
        grpc::Status status = service.rpc(&context, &in, &out);            \
        answers.push_back({#rpc, Kind::kind, status, out.ByteSizeLong()}); \
    }

// The rpc list comes from the table macro, so a row added there is called here without further
// change, but the counts in the test below must follow.
template <>
void call_all(ZelkoPublicService& service, std::vector<Answer>& answers) {
    ZELKO_PUBLIC_RPCS(ZELKO_CALL)
}

template <>
void call_all(ZelkoPrivateAPIService& service,
              std::vector<Answer>& answers){ZELKO_PRIVATE_RPCS(ZELKO_CALL)}
#undef ZELKO_CALL

TEST(ApiServicesTest, EngineGoneAnswersServerIsClosingExceptTheNotImplementedOnes) {
    // Never assigned, so lock() gives null, just as it would after the last owner of an engine had
    // let go.
    std::weak_ptr<ZelkoService> gone;  // no engine behind it
    ZelkoPublicService public_service(gone);
    ZelkoPrivateAPIService private_service(gone);
    std::vector<Answer> answers;
    call_all(public_service, answers);
    call_all(private_service, answers);
    // 58 public and 3 private rpcs. With 10 not implemented, the other 51 must answer "server is
    // closing".
    ASSERT_EQ(answers.size(), 58u + 3u);
    size_t not_implemented = 0;
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.rpc);
        if (answer.kind == Kind::not_implemented) {
            // Counted as well as checked, so an rpc that changes its kind in the table fails the
            // total at the end even if its answer matches the new kind.
            ++not_implemented;
            EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
            EXPECT_EQ(answer.status.error_message(), "This method is not implemented yet");
        } else {
            EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNAVAILABLE);
            EXPECT_EQ(answer.status.error_message(), "server is closing");
        }
        EXPECT_TRUE(answer.status.error_details().empty());
        // A refused call must not leave a half-filled reply.
        EXPECT_EQ(answer.reply_size, 0u);
    }
    // DGStartCopyback, DGStopCopyback, seven Controller rpcs, MDDriveImport.
    EXPECT_EQ(not_implemented, 10u);
}

// The device names are deliberately out of order: c, a, b must come out as c, a, b, since each id
// belongs to the device at the same index.
TEST(ApiServicesTest, DriveCreationMapsEachDeviceToAnAutomaticId) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;
    } cases[] = {
        {"no device", {}},
        {"three devices", {"nqn.c", "nqn.a", "nqn.b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zkapi::PhysicalDriveCreateRequest request;
        for (const std::string& device : c.devices) {
            request.add_nvme_devs(device);
        }
        request.set_door_bell_forward(true);
        request.set_restricted_size(32ull << 20);
        const zkapi::PhysicalDriveCreateParameter parameter = pd_create_parameter(request);
        EXPECT_EQ(
            std::vector<std::string>(parameter.nvme_devs().begin(), parameter.nvme_devs().end()),
            c.devices);
        // The parentheses build as many copies of -1 as there are devices: three devices expect
        // {-1, -1, -1}, no device an empty list.
        EXPECT_EQ(std::vector<int32_t>(parameter.pd_ids().begin(), parameter.pd_ids().end()),
                  std::vector<int32_t>(c.devices.size(), -1));
        EXPECT_TRUE(parameter.door_bell_forward());
        EXPECT_EQ(parameter.restricted_size(), 32ull << 20);
        EXPECT_FALSE(parameter.replace());
        EXPECT_EQ(parameter.uuid(), 0u);
        EXPECT_FALSE(parameter.no_metadata());

        // The switches the operation has no use for are not passed on.
        request.set_disable_write_uncor(true);
        // These setters run after `parameter` was made, so it serves as the reference. Comparing
        // the serialised bytes covers every field at once, not just those checked above.
        request.set_blkfwd_discard_zero(true);
        request.set_disable_lazy_dbl(true);
        EXPECT_EQ(pd_create_parameter(request).SerializeAsString(), parameter.SerializeAsString());
        // None of the switches set so far, nor the devices or the size, may count as a request for
        // self-encryption.
        EXPECT_FALSE(asks_for_sed(request));
    }
}

// Presence decides, not content: calling mutable_sed_key() alone creates an empty key message, and
// that already asks for set-up. An initialisation type of PDIT_SED_NONE counts the same as none
// given.
TEST(ApiServicesTest, SelfEncryptionSetUpIsAskedByAKeyOrAnInitialisationType) {
    struct Case {
        const char* name;
        void (*arrange)(zkapi::PhysicalDriveCreateRequest&);
        bool asks;
    } cases[] = {
        {"nothing", [](zkapi::PhysicalDriveCreateRequest&) {}, false},
        {"explicit none", [](auto& r) { r.set_sed_init_type(zkapi::PDIT_SED_NONE); }, false},
        {"empty key", [](auto& r) { r.mutable_sed_key(); }, true},
        {"new key", [](auto& r) { r.mutable_sed_key()->set_new_key("k"); }, true},
        {"psid", [](auto& r) { r.mutable_sed_key()->set_psid("p"); }, true},
        {"take ownership", [](auto& r) { r.set_sed_init_type(zkapi::PDIT_SED_TAKE_OWNERSHIP); },
         true},
        {"import key", [](auto& r) { r.set_sed_init_type(zkapi::PDIT_SED_IMPORT_KEY); }, true},
    };
    for (const Case& c : cases) {
        // A fresh request for each case, so a key or type set by one case cannot make the next one
        // pass.
        zkapi::PhysicalDriveCreateRequest request;
        request.add_nvme_devs("nqn.a");
        c.arrange(request);
        EXPECT_EQ(asks_for_sed(request), c.asks) << c.name;
    }
}

TEST(ApiServicesTest, DriveDeletionPassesTheIdsAsAPlainDeletion) {
    zkapi::PhysicalDriveDeleteRequest request;
    // The repeated 3 and the unsorted order are the point: the mapping must hand on {3, 0, 3, 40}
    // as it stands, neither merging duplicates nor sorting.
    for (uint32_t id : {3u, 0u, 3u, 40u}) {
        request.add_pd_ids(id);
    }
    const zkapi::PhysicalDriveDeleteParameter plain = pd_delete_parameter(request);
    EXPECT_EQ(std::vector<uint32_t>(plain.pd_ids().begin(), plain.pd_ids().end()),
              (std::vector<uint32_t>{3, 0, 3, 40}));
    EXPECT_FALSE(plain.replace());
    // Neither a replacement nor an erase reaches the operation.
    request.set_replace(true);
    // Set on the same request after `plain` was taken, so equal bytes show that neither flag
    // changes the result.
    request.set_secure_erase(true);
    EXPECT_EQ(pd_delete_parameter(request).SerializeAsString(), plain.SerializeAsString());
}

// Each copied field gets a value other than its default, so a field the mapping forgot would show
// up as empty, zero or false.
TEST(ApiServicesTest, ExtendedVolumeCreationCopiesTheVolumeFields) {
    zkapi::ExtendedVirtualDriveCreateRequest request;
    request.set_name("vol");
    request.set_dg_id(2);
    request.set_size(1ull << 30);
    // Given together with a size: the mapping copies both and does not choose between them.
    request.set_all_size(true);
    request.set_description("data");
    request.set_force_clean(true);
    const zkapi::VirtualDriveCreateRequest mapped = vd_create_request(request);
    EXPECT_EQ(mapped.name(), "vol");
    EXPECT_EQ(mapped.dg_id(), 2);
    EXPECT_EQ(mapped.size(), 1ull << 30);
    EXPECT_TRUE(mapped.all_size());
    EXPECT_EQ(mapped.description(), "data");
    // The extended request sets nothing for these three, so they must stay at their defaults in
    // the mapped one.
    EXPECT_TRUE(mapped.serial().empty());
    EXPECT_FALSE(mapped.has_stripe_group_ranges());
    EXPECT_FALSE(mapped.legacy());
}

}  // namespace
}  // namespace zelko::service_tests
