// Identity, health and diagnostics operations, the stored subscription
// switch, and the fabric-target operations this platform answers with fixed
// results.
#include <spdlog/spdlog.h>

#include "zelko_revision.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/virtport_records.h"
#include "zelkoserver/proto/ping.h"
#include "zelkoserver/state/config_store.h"

namespace {

// The release and build number; the source revision follows after a point.
constexpr const char* kReleaseText = "1.2.6-164";
constexpr int32_t kGpuType = 13;

// Answers OK for the six NVMeoFTarget operations. It is given neither request nor reply, so
// whatever the caller asked for is ignored and the reply message stays as it was handed in.
grpc::Status fabric_target_fixed() {
    return grpc::Status::OK;
}

// Shared by the three remote-target operations. Unlike the fabric-target calls, which report
// success, these fail with UNIMPLEMENTED, so a client must handle the two groups differently.
grpc::Status remote_target_unsupported() {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

}  // namespace

// Joins release text and revision with a point: a revision of "abc" would give "1.2.6-164.abc".
// The first piece is made a std::string because two plain character pointers cannot be added. The
// function stands outside the unnamed namespace, so other sources can link to it.
std::string server_version_text() {
    return std::string(kReleaseText) + "." + ZELKO_SOURCE_REVISION;
}

// Takes neither the core mutex nor the readiness gate, so a client can identify the server while
// the service is not activated or a long operation holds the lock.
grpc::Status ZelkoService::Version(grpc::ServerContext*, const zkapi::VersionRequest*,
                                   zkapi::VersionReply* reply) {
    // The identity fields are set once when the configuration is created.
    reply->set_server_version(server_version_text());
    reply->set_uuid_low(config->message().uuid_low());
    reply->set_uuid_high(config->message().uuid_high());
    reply->set_gpu_type(kGpuType);
    reply->set_product_line(product_name());
    return grpc::Status::OK;
}

// The answer depends on the request's seed alone. No engine state is read, so a ping shows that
// the server responds, not that the service is ready.
grpc::Status ZelkoService::Ping(grpc::ServerContext*, const zkapi::PingRequest* request,
                                zkapi::PingReply* reply) {
    reply->set_seed(zkapi::ping_reply_seed(request->seed()));
    return grpc::Status::OK;
}

// Skips the readiness gate on purpose of its result: a client must be able to read service_ready
// as false instead of getting a refusal.
grpc::Status ZelkoService::ServiceStatus(grpc::ServerContext*, const zkapi::ServiceStatusRequest*,
                                         zkapi::ServiceStatusReply* reply) {
    reply->set_service_ready(service_ready);
    reply->set_controller_available(true);
    // Either flag alone is enough. The reply does not tell the two causes apart; the text of a
    // gate refusal does.
    reply->set_need_reboot(mcdm_reboot_needed || hags_reboot_needed);
    reply->set_subscription_enabled(subscription_on);
    return grpc::Status::OK;
}

// A driver that does not answer is no error here: the call still returns OK and kmod_version is
// left unset, so a client has to allow for an empty version.
grpc::Status ZelkoService::ExtendedVersion(grpc::ServerContext*,
                                           const zkapi::ExtendedVersionRequest*,
                                           zkapi::ExtendedVersionReply* reply) {
    std::string version;
    if (ioctl_get_driver_version(kernel_handle, version) == 0) {
        reply->set_kmod_version(version);
    }
    return grpc::Status::OK;
}

// Here a failed driver query is an error, unlike in ExtendedVersion: a reply with its counters
// left at zero would look like a driver without any requests.
grpc::Status ZelkoService::Test(grpc::ServerContext*, const zkapi::TestRequest*,
                                zkapi::TestReply* reply) {
    // Value-initialised, so the counters start at zero before the driver call fills them.
    TestInfo info{};
    if (ioctl_get_test_info(kernel_handle, &info) < 0) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get test info");
    }
    // Words: GPU path submitted, GPU path in flight, direct reads submitted,
    // direct reads in flight.
    reply->set_total_gpu_request(static_cast<int32_t>(info.counter[0]));
    reply->set_inflight_gpu_request(static_cast<int32_t>(info.counter[1]));
    reply->set_total_cpu_request(static_cast<int32_t>(info.counter[2]));
    reply->set_inflight_cpu_request(static_cast<int32_t>(info.counter[3]));
    return grpc::Status::OK;
}

// Uses the lock-only frame, so the switch can be changed while the readiness gate would refuse.
// The stored setting and subscription_on change together under the core mutex: the first is what
// gets saved, the second is what ServiceStatus reports.
grpc::Status ZelkoService::SubscriptionEnable(grpc::ServerContext*, const zkapi::Void*,
                                              zkapi::Void*) {
    return run_operation(Frame::lock, [this] {
        config->enable_subscription();
        subscription_on = true;
        // Comes after both changes, so that the saved configuration already holds the new setting.
        save_and_notify();
        spdlog::info("Subscription: enabled");
        return grpc::Status::OK;
    });
}

// Mirrors SubscriptionEnable, with the same lock-only frame and the same order of change, flag and
// save.
grpc::Status ZelkoService::SubscriptionDisable(grpc::ServerContext*, const zkapi::Void*,
                                               zkapi::Void*) {
    return run_operation(Frame::lock, [this] {
        // Changes only the enabled field and leaves the rest of the subscription settings alone.
        // The mutable accessor creates the sub-message when it is absent, so disabling also works
        // if nothing was enabled before.
        config->message().mutable_subscription_conf()->set_enabled(false);
        subscription_on = false;
        save_and_notify();
        spdlog::info("Subscription: disabled");
        return grpc::Status::OK;
    });
}

// Nothing is created, although the caller gets OK. The other NVMeoFTarget operations below answer
// the same way.
grpc::Status ZelkoService::NVMeoFTargetCreate(grpc::ServerContext*,
                                              const zkapi::NVMeoFTargetCreateRequest*,
                                              zkapi::NVMeoFTargetCreateReply*) {
    return fabric_target_fixed();
}

grpc::Status ZelkoService::NVMeoFTargetDelete(grpc::ServerContext*,
                                              const zkapi::NVMeoFTargetDeleteRequest*,
                                              zkapi::NVMeoFTargetDeleteReply*) {
    return fabric_target_fixed();
}

grpc::Status ZelkoService::NVMeoFTargetExport(grpc::ServerContext*,
                                              const zkapi::NVMeoFTargetExportRequest*,
                                              zkapi::NVMeoFTargetExportReply*) {
    return fabric_target_fixed();
}

grpc::Status ZelkoService::NVMeoFTargetUnexport(grpc::ServerContext*,
                                                const zkapi::NVMeoFTargetUnexportRequest*,
                                                zkapi::NVMeoFTargetUnexportReply*) {
    return fabric_target_fixed();
}

// OK comes with an untouched reply, so a target "created" before does not show up here.
grpc::Status ZelkoService::NVMeoFTargetList(grpc::ServerContext*,
                                            const zkapi::NVMeoFTargetListRequest*,
                                            zkapi::NVMeoFTargetListReply*) {
    return fabric_target_fixed();
}

grpc::Status ZelkoService::NVMeoFTargetDescribe(grpc::ServerContext*,
                                                const zkapi::NVMeoFTargetDescribeRequest*,
                                                zkapi::NVMeoFTargetDescribeReply*) {
    return fabric_target_fixed();
}

// Refused before the request is looked at; no connection is tried, whatever the arguments.
grpc::Status ZelkoService::RemoteTargetConnect(grpc::ServerContext*,
                                               const zkapi::RemoteTargetConnectRequest*,
                                               zkapi::RemoteTargetConnectReply*) {
    return remote_target_unsupported();
}

grpc::Status ZelkoService::RemoteTargetDisconnect(grpc::ServerContext*,
                                                  const zkapi::RemoteTargetDisconnectRequest*,
                                                  zkapi::RemoteTargetDisconnectReply*) {
    return remote_target_unsupported();
}

grpc::Status ZelkoService::RemoteTargetList(grpc::ServerContext*,
                                            const zkapi::RemoteTargetListRequest*,
                                            zkapi::RemoteTargetListReply*) {
    return remote_target_unsupported();
}
