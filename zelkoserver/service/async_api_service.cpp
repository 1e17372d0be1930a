/*
 * Runs the notification loop on its own thread and answers the gRPC callbacks.
 * ListenResourceChange hands back a reactor tied to the same notifier that the loop drives, while
 * ManagedResources bypasses the notifier and asks the engine directly. Two flags steer this:
 * accepting_ gates new streams and running_ keeps the loop going. Initialize sets both,
 * end_streams clears only the first, and Stop clears both.
 */
#include "zelkoserver/service/async_api_service.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/service/api_services.h"
#include "zelkoserver/service/resource_update_reactor.h"
#include "zelkoserver/state/resource_update_notifier.h"

ZelkoAsyncAPIService::ZelkoAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<ZelkoService> engine)
    : notifier_(std::move(notifier)), engine_(std::move(engine)) {}

ZelkoAsyncAPIService::~ZelkoAsyncAPIService() {
    // Never deleted while its thread runs; stopping here keeps a test's or a
    // failed start-up's early release from leaving a running thread behind.
    Stop();
}

int ZelkoAsyncAPIService::Initialize() {
    if (running_) {
        spdlog::error("BUGCHECK FAILED: {} : {}", "ZelkoAsyncAPIService::Initialize", 16);
        spdlog::shutdown();
        std::exit(999);
    }
    std::lock_guard lock(mutex_);
    running_ = true;
    accepting_ = true;
    thread_ = std::thread(&ZelkoAsyncAPIService::NotifierThread, this);
    return 0;
}

void ZelkoAsyncAPIService::Stop() {
    std::lock_guard lock(mutex_);
    if (!running_) {
        return;
    }
    accepting_ = false;
    // Cleared before the join, because NotifierThread leaves its loop only once it reads false
    // here; in the other order the join would never return.
    running_ = false;
    thread_.join();
}

void ZelkoAsyncAPIService::end_streams() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    notifier_->end_listener_streams();
}

void ZelkoAsyncAPIService::NotifierThread() {
    // The flag is tested after the pass and the sleep, so one pass runs even when Stop follows
    // Initialize at once.
    do {
        notifier_->notify_listeners();
        sleep_seconds(1);
    } while (running_);
}

grpc::ServerWriteReactor<zkapi::ResourceChangeInfo>* ZelkoAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const zkapi::Void*) {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
        // A stream asked for during the shutdown ends as the open ones do.
        return new ResourceUpdateAbortReactor(
            grpc::Status(grpc::StatusCode::UNAVAILABLE, kServerClosingText));
    }
    auto* reactor = new ResourceUpdateReactor(context);
    reactor->set_notifier(notifier_);
    return reactor;
}

grpc::ServerUnaryReactor* ZelkoAsyncAPIService::ManagedResources(
    grpc::CallbackServerContext* context, const zkapi::Void*, zkapi::ManagedResourcesInfo* reply) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // The reply must be complete before Finish, which lets gRPC send it.
    engine_->ManagedResources(reply);
    reactor->Finish(grpc::Status::OK);
    return reactor;
}
