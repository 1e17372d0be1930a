#include "zelkoserver/service/resource_update_reactor.h"

#include <utility>

#include "zelkoserver/service/api_services.h"

namespace {

// A call the client cancelled (or lost) ends CANCELLED, as gRPC's own
// cancellation does; the client never sees a status the server sends then.
grpc::Status cancelled_status() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "");
}

// A stream the server ends because it shuts down: the client may try again
// later, as after any unary call answered while the server closes.
grpc::Status closing_status() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, kServerClosingText);
}

}  // namespace

ResourceUpdateReactor::ResourceUpdateReactor(grpc::CallbackServerContext* context)
    : context_(context) {}

void ResourceUpdateReactor::set_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier) {
    std::shared_ptr<ResourceUpdateNotifier> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(notifier_, notifier);
    }
    if (previous) {
        previous->remove_listener(this);
    }
    if (notifier) {
        notifier->add_listener(this);
    }
}

void ResourceUpdateReactor::on_resource_change(zkapi::ResourceChangeInfo info) {
    std::lock_guard lock(mutex_);
    if (!active_) {
        return;
    }
    queue_.push_back(std::move(info));
    if (!write_in_flight_) {
        start_next_write();
    }
}

void ResourceUpdateReactor::cancel() {
    context_->TryCancel();
}

void ResourceUpdateReactor::end_for_shutdown() {
    std::lock_guard lock(mutex_);
    if (!active_) {
        return;
    }
    active_ = false;
    if (write_in_flight_) {
        // gRPC may still read the message in flight: the finish waits for
        // that write's completion.
        finish_after_write_ = true;
        return;
    }
    Finish(closing_status());
}

void ResourceUpdateReactor::start_next_write() {
    write_in_flight_ = true;
    StartWrite(&queue_.front());
}

void ResourceUpdateReactor::OnDone() {
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    {
        std::lock_guard lock(mutex_);
        write_in_flight_ = false;
        active_ = false;
        notifier.swap(notifier_);
    }
    if (notifier) {
        // Returns only after any pass that could still reach this stream has
        // ended: a pass holds the notifier's mutex throughout.
        notifier->remove_listener(this);
        notifier.reset();
    }
    delete this;
}

void ResourceUpdateReactor::OnCancel() {
    std::lock_guard lock(mutex_);
    if (active_) {
        active_ = false;
        Finish(cancelled_status());
    }
}

void ResourceUpdateReactor::OnWriteDone(bool ok) {
    std::lock_guard lock(mutex_);
    write_in_flight_ = false;
    if (ok) {
        queue_.pop_front();
        if (active_ && !queue_.empty()) {
            start_next_write();
            return;
        }
    }
    if (finish_after_write_) {
        finish_after_write_ = false;
        Finish(closing_status());
        return;
    }
    // A write fails only once the call is gone; a client that cancels
    // mid-write gets both OnCancel and this failed write, in either order,
    // and only the first of them may finish the stream.
    if (!ok && active_) {
        active_ = false;
        Finish(cancelled_status());
    }
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor(const grpc::Status& status) {
    Finish(status);
}

void ResourceUpdateAbortReactor::OnDone() {
    delete this;
}
