#include "zelkoserver/state/resource_update_notifier.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/process_singleton.h"

namespace {

ProcessSingleton<ResourceUpdateNotifier> g_instance;

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::get_instance() {
    return g_instance.get([] { return std::make_shared<ResourceUpdateNotifier>(); });
}

void ResourceUpdateNotifier::reset_instance() {
    g_instance.release();
}

namespace {

struct TypeName {
    int value;
    const char* name;
};

// Every kind a pass may name. 9 is not a kind: the schema skips it.
constexpr TypeName kTypeNames[] = {
    {zkapi::ZELKO_PD, "ZELKO_PD"}, {zkapi::ZELKO_DG, "ZELKO_DG"},
    {zkapi::ZELKO_VD, "ZELKO_VD"}, {zkapi::ZELKO_CX, "ZELKO_CX"},
    {zkapi::ZELKO_ET, "ZELKO_ET"}, {zkapi::ZELKO_RT, "ZELKO_RT"},
    {zkapi::ZELKO_ND, "ZELKO_ND"}, {zkapi::ZELKO_SD, "ZELKO_SD"},
    {zkapi::ZELKO_CC, "ZELKO_CC"}, {zkapi::SERVICE_STATUS, "SERVICE_STATUS"},
};

const char* find_type_name(int type) {
    for (const auto& entry : kTypeNames) {
        if (entry.value == type) {
            return entry.name;
        }
    }
    return nullptr;
}

}  // namespace

std::string ResourceUpdateNotifier::resource_type_name(int type) {
    const char* name = find_type_name(type);
    if (name == nullptr) {
        throw std::invalid_argument("Unknown ResourceType.");
    }
    return name;
}

void ResourceUpdateNotifier::push_changes(const std::vector<zkapi::ResourceType>& types) {
    std::lock_guard lock(mutex_);
    for (zkapi::ResourceType type : types) {
        // A value outside the table is refused here, on the pusher's thread:
        // kept pending, it would make every later pass fail on the notifier
        // thread, where nothing can catch it, and no listener would hear of
        // any change again.
        if (find_type_name(type) == nullptr) {
            spdlog::error("[ResourceUpdateNotifier] Unknown resource type {} refused.",
                          static_cast<int>(type));
            continue;
        }
        pending_.insert(type);
    }
}

void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
    std::lock_guard lock(mutex_);
    listeners_.insert(listener);
    spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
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
        // Only known kinds get pending (push_changes refuses the rest), so
        // naming them cannot throw and a pass never fails.
        text += resource_type_name(type) + " ";
        info.add_types(static_cast<zkapi::ResourceType>(type));
    }
    spdlog::debug(text);
    for (ResourceUpdateListener* listener : listeners_) {
        listener->on_resource_change(info);
    }
    pending_.clear();
}

void ResourceUpdateNotifier::end_listener_streams() {
    std::lock_guard lock(mutex_);
    for (ResourceUpdateListener* listener : listeners_) {
        listener->end_for_shutdown();
    }
}
