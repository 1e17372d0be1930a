#include "zelkoserver/storage/cc_manager.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "zelkoserver/service/process_globals.h"
#include "zelkoserver/service/resource_update_notifier.h"
#include "zelkoserver/service/shutdown_cleaner.h"
#include "zelkoserver/state/config_store.h"

namespace {

std::shared_ptr<CCManager> g_instance;

}  // namespace

std::shared_ptr<CCManager> CCManager::get_instance() {
    std::lock_guard lock(*g_singleton_mutex);
    if (!g_instance) {
        auto store = ZelkoConfig::get_instance();
        if (!store) {
            return nullptr;
        }
        g_instance = std::make_shared<CCManager>(store->message().mutable_cc_conf());
        g_instance->store_ = std::move(store);
        if (g_shutdown_cleaner != nullptr) {
            g_shutdown_cleaner->add_step(&CCManager::reset_instance);
        }
    }
    return g_instance;
}

void CCManager::reset_instance() {
    g_instance.reset();
}

CCManager::CCManager(zkapi::CCConfig* config)
    : config_(config),
      notifier_(ResourceUpdateNotifier::get_instance()),
      schedule_mode_(config->schedule_mode()),
      base_epoch_(static_cast<int64_t>(config->base_epoch())),
      policy_(config->policy()),
      excluded_dgs_(config->excluded_dgs().begin(), config->excluded_dgs().end()),
      task_(config->cur_task()) {
    // A stored policy of none means a check that stops at the first error.
    if (policy_ == zkapi::CCP_NONE) {
        policy_ = zkapi::CCP_STOP_ON_ERROR;
        config_->set_policy(policy_);
    }
    spdlog::debug("CCManager initialized");
}

bool CCManager::has_cc_error(int32_t dg_id) const {
    const auto& marks = config_->dg_cc_error();
    auto it = marks.find(static_cast<uint32_t>(dg_id));
    return it != marks.end() && it->second;
}

void CCManager::set_cc_error(int32_t dg_id) {
    (*config_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = true;
}

void CCManager::clear_cc_error(int32_t dg_id) {
    (*config_->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = false;
}
