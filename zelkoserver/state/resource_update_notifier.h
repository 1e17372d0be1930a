#pragma once
// The process-wide collector of resource changes. Pushers (operations, the
// storage objects, the worker and GPU threads) add the kinds of resource that
// changed to the pending set; one notification pass, run once a second by the
// notifier thread, sends every listener one message that names each pending
// kind once, in ascending order, and empties the set.
//
// Locking: `mutex_` guards the pending set and the listener set. A pass (and
// the end of the streams at shutdown) keeps it held while it calls the
// listeners, so `remove_listener` returns only after any pass that could
// still reach the removed listener has ended. A listener therefore must not
// call the notifier from `on_resource_change` or `end_for_shutdown`.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zelkoapi_async.pb.h"

class ResourceUpdateListener {
  public:
    virtual ~ResourceUpdateListener() = default;
    virtual void on_resource_change(zkapi::ResourceChangeInfo info) = 0;
    // Ends the listener's stream on the server side; the notifier never calls it.
    virtual void cancel() = 0;
    // The server is shutting down: the listener finishes its stream with
    // UNAVAILABLE "server is closing". A listener without a stream of its own
    // has nothing to end.
    virtual void end_for_shutdown() {}
};

class ResourceUpdateNotifier {
  public:
    ResourceUpdateNotifier() = default;
    ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
    ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

    // The process-wide notifier, created on first use; never empty. Its
    // creation adds the step that drops it to the process-wide cleaner.
    static std::shared_ptr<ResourceUpdateNotifier> get_instance();
    // Drops the process-wide reference; holders keep theirs.
    static void reset_instance();

    // The name of a resource type; throws std::invalid_argument
    // "Unknown ResourceType." for a value outside the table.
    static std::string resource_type_name(int type);

    // Adds the kinds to the pending set; a value outside the type table is
    // refused with an error line, the others are kept.
    void push_changes(const std::vector<zkapi::ResourceType>& types);
    void add_listener(ResourceUpdateListener* listener);
    void remove_listener(ResourceUpdateListener* listener);
    // One notification pass (the notifier thread's); it never throws.
    void notify_listeners();
    // Has every listener end its stream because the server is shutting down.
    // The listeners stay registered until their streams are done.
    void end_listener_streams();

  private:
    std::mutex mutex_;
    std::set<ResourceUpdateListener*> listeners_;
    std::set<int> pending_;
};
