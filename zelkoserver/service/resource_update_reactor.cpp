#include "zelkoserver/service/resource_update_reactor.h"

#include <utility>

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
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, ""));
    }
}

void ResourceUpdateReactor::OnWriteDone(bool ok) {
    std::lock_guard lock(mutex_);
    write_in_flight_ = false;
    if (ok) {
        queue_.pop_front();
        if (active_ && !queue_.empty()) {
            start_next_write();
        }
        return;
    }
    // A client that cancels mid-write gets both OnCancel and this failed
    // write; only the first of them may finish the stream.
    if (active_) {
        active_ = false;
        Finish(grpc::Status(grpc::StatusCode::ABORTED, "client cancelled"));
    }
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor(const std::string& message) {
    Finish(grpc::Status(grpc::StatusCode::ABORTED, message));
}

void ResourceUpdateAbortReactor::OnDone() {
    delete this;
}
