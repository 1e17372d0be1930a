#pragma once
// One open `ListenResourceChange` stream on the gRPC callback API.
//
// A `ResourceUpdateReactor` is registered with the notifier as a listener;
// each pass hands it a message, which it queues and writes to its client one
// at a time (gRPC allows one write in flight per stream). It deletes itself
// when gRPC reports the stream done.
//
// States of a stream:
//   active, idle        -> active, writing      a message arrives (on_resource_change)
//   active, writing     -> active, idle/writing a write completes (OnWriteDone ok):
//                                               the next queued message is started
//   active, any         -> finished             OnCancel or a failed write (both finish
//                                               CANCELLED: the call is gone, whichever
//                                               of the two gRPC reports first)
//   active, idle        -> finished             end_for_shutdown (finish UNAVAILABLE
//                                               "server is closing")
//   active, writing     -> closing              end_for_shutdown: the message in flight
//                                               is left to complete, the rest dropped
//   closing             -> finished             its write completes, ok or not (finish
//                                               UNAVAILABLE "server is closing")
//   finished            -> done (deleted)       OnDone: removed from the notifier first
// A stream is finished at most once: whichever of OnCancel, a failed write and
// end_for_shutdown comes first decides, the others find it inactive and do
// nothing (a closing stream is finished by its write's completion). gRPC
// reports every started write's completion before OnDone, so a closing stream
// is always finished. Messages that reach an inactive stream are dropped.
//
// Locking: `mutex_` guards every field below. The notifier's mutex is taken
// before a stream's (a pass calls on_resource_change with it held), so the
// stream never calls the notifier while holding `mutex_`: set_notifier and
// OnDone release it first.
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "zelkoapi_async.pb.h"
#include "zelkoserver/state/resource_update_notifier.h"

class ResourceUpdateReactor : public grpc::ServerWriteReactor<zkapi::ResourceChangeInfo>,
                              public ResourceUpdateListener {
  public:
    // `context` is the stream's and outlives the reactor (gRPC owns it).
    explicit ResourceUpdateReactor(grpc::CallbackServerContext* context);
    ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
    ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

    // Registers the stream with `notifier` (and off a previous one). Called
    // once, before the reactor is handed to gRPC.
    void set_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier);

    void on_resource_change(zkapi::ResourceChangeInfo info) override;
    void cancel() override;
    void end_for_shutdown() override;

    void OnDone() override;
    void OnCancel() override;
    void OnWriteDone(bool ok) override;

  private:
    // Only OnDone ends a stream's life.
    ~ResourceUpdateReactor() override = default;
    // Writes the front of the queue; `mutex_` held, queue not empty.
    void start_next_write();

    grpc::CallbackServerContext* context_;
    bool write_in_flight_ = false;
    bool active_ = true;
    // Closing: end_for_shutdown came during a write; the write's completion
    // finishes the stream.
    bool finish_after_write_ = false;
    std::mutex mutex_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    // The front is the message being written; a deque keeps it in place
    // while later messages are appended, as gRPC reads it until OnWriteDone.
    std::deque<zkapi::ResourceChangeInfo> queue_;
};

// Refuses a stream at once: finishes it with `status`, then deletes itself
// when gRPC is done with it.
class ResourceUpdateAbortReactor : public grpc::ServerWriteReactor<zkapi::ResourceChangeInfo> {
  public:
    explicit ResourceUpdateAbortReactor(const grpc::Status& status);
    void OnDone() override;

  private:
    ~ResourceUpdateAbortReactor() override = default;
};
