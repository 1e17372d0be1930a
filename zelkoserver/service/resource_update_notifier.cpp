/*
 * Collects the types of changed resources and hands them to the listeners, such as the open change
 * streams, as one message. push_changes only records types; nothing is sent until notify_listeners
 * runs, which builds the message, calls the listeners and then empties the record. mutex_ guards
 * both the record and the listeners and is held for a whole pass. The shared instance has a
 * separate mutex, is made on first use and is dropped through the shutdown cleaner.
 */
#include "zelkoserver/service/resource_update_notifier.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "zelkoserver/service/process_globals.h"
#include "zelkoserver/service/shutdown_cleaner.h"

namespace {

// Its own mutex rather than the recursive singleton mutex: pushers run on
// many threads, some while holding locks that a singleton getter may take.
std::mutex g_instance_mutex;
std::shared_ptr<ResourceUpdateNotifier> g_instance;

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::get_instance() {
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) {
        g_instance = std::make_shared<ResourceUpdateNotifier>();
        if (g_shutdown_cleaner != nullptr) {
            g_shutdown_cleaner->add_step(&ResourceUpdateNotifier::reset_instance);
        }
    }
    return g_instance;
}

// Callers that still hold the old notifier keep it alive; the next get_instance makes a new one.
void ResourceUpdateNotifier::reset_instance() {
    std::shared_ptr<ResourceUpdateNotifier> last;
    {
        std::lock_guard lock(g_instance_mutex);
        last.swap(g_instance);
    }
    // `last` goes outside the lock: the notifier's destruction takes no part
    // in the instance mutex.
}

std::string ResourceUpdateNotifier::resource_type_name(int type) {
    switch (type) {
        case zkapi::ZELKO_PD: return "ZELKO_PD";
        case zkapi::ZELKO_DG: return "ZELKO_DG";
        case zkapi::ZELKO_VD: return "ZELKO_VD";
        case zkapi::ZELKO_CX: return "ZELKO_CX";
        case zkapi::ZELKO_ET: return "ZELKO_ET";
        case zkapi::ZELKO_RT: return "ZELKO_RT";
        case zkapi::ZELKO_ND: return "ZELKO_ND";
        case zkapi::ZELKO_SD: return "ZELKO_SD";
        case zkapi::ZELKO_CC: return "ZELKO_CC";
        case zkapi::SERVICE_STATUS: return "SERVICE_STATUS";
        default: throw std::invalid_argument("Unknown ResourceType.");
    }
}

void ResourceUpdateNotifier::push_changes(const std::vector<zkapi::ResourceType>& types) {
    std::lock_guard lock(mutex_);
    pending_.insert(types.begin(), types.end());
}

// The pointer is not owned: a listener must be removed before it is destroyed.
void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
    std::lock_guard lock(mutex_);
    listeners_.insert(listener);
    spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
    // Waits for a running pass to end, so after the return no pass on another thread can still
    // reach the listener.
    std::lock_guard lock(mutex_);
    listeners_.erase(listener);
    spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::notify_listeners() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
        return;
    }
    zkapi::ResourceChangeInfo info;
    std::string text = "[ResourceNotifier] Push resource change types: ";
    for (int type : pending_) {
        // Throws before anything is sent, so no listener sees half a pass.
        text += resource_type_name(type) + " ";
        info.add_types(static_cast<zkapi::ResourceType>(type));
    }
    spdlog::debug(text);
    for (ResourceUpdateListener* listener : listeners_) {
        listener->on_resource_change(info);
    }
    // A push made during the pass waits for mutex_ and lands in the next one, so it is not lost
    // here. With no listeners the types are dropped all the same.
    pending_.clear();
}
