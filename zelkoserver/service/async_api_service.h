#pragma once
// The asynchronous management service: change streams fed by the
// resource-change notifier, and the snapshot of every managed resource. It
// owns the notifier thread that runs one notification pass a second.
//
// Life cycle: created (not running, not accepting) -> Initialize: running
// and accepting, notifier thread started -> registered and serving ->
// end_streams when the server begins to shut down: not accepting, open
// streams finished -> Stop: not accepting, not running, thread joined ->
// deleted. It holds the engine strongly: deleting it drops the last
// reference at shutdown.
//
// Locking: `mutex_` serialises Initialize, Stop, end_streams and the choice
// of reactor for a new stream, so a stream is either refused or registered
// in time to be ended. The notifier thread reads `running_` without it.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "zelkoapi_async.pb.h"
#include "zelkoapi_async_service.grpc.pb.h"

class ResourceUpdateNotifier;
class ZelkoService;

class ZelkoAsyncAPIService
    : public zkapi::ZelkoAsyncAPI::WithCallbackMethod_ListenResourceChange<
          zkapi::ZelkoAsyncAPI::WithCallbackMethod_ManagedResources<
              zkapi::ZelkoAsyncAPI::Service>> {
  public:
    ZelkoAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                         std::shared_ptr<ZelkoService> engine);
    ~ZelkoAsyncAPIService() override;

    // Starts the notifier thread and accepts streams; 0. A second call ends
    // the process (999): the thread would be started twice.
    int Initialize();
    // Stops accepting streams and joins the notifier thread (which may be in
    // its one-second sleep). A second call does nothing.
    void Stop();
    // The server begins to shut down: new streams are refused from now on
    // and every open one is finished with UNAVAILABLE "server is closing".
    // A change stream never ends by itself, so without this the server's
    // shutdown would wait its whole grace and then cut the streams off.
    void end_streams();

    grpc::ServerWriteReactor<zkapi::ResourceChangeInfo>* ListenResourceChange(
        grpc::CallbackServerContext* context, const zkapi::Void* request) override;
    grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context,
                                               const zkapi::Void* request,
                                               zkapi::ManagedResourcesInfo* reply) override;

  private:
    void NotifierThread();

    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    std::shared_ptr<ZelkoService> engine_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> accepting_{false};
    std::mutex mutex_;
};
