#pragma once
// The consistency-check manager: schedules checks of drive groups, follows
// them through the IPC page and keeps its settings, its current task and the
// groups' check-error marks in the persisted configuration (record `cc_conf`,
// created when absent). One process-wide instance, created on first use.
//
// The instance and the error marks are here; a group's error mark is set when
// a check finds an inconsistency and cleared when a later check of the group
// completes, when the group finishes an initialisation, resynchronisation or
// rebuild, and when the group is deleted.
//
// Locking: no lock of its own. Every call except get_instance runs under the
// storage core's mutex; get_instance runs under the process-wide singleton
// mutex, reset_instance from the shutdown cleaner after the threads stopped.
#include <cstdint>
#include <memory>
#include <set>

#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"

class ResourceUpdateNotifier;
class ZelkoConfig;

class CCManager {
  public:
    // The process-wide manager over the stored configuration; empty when the
    // configuration store cannot be loaded (the next call tries again).
    static std::shared_ptr<CCManager> get_instance();
    // Drops the process-wide pointer (the shutdown cleaner's step).
    static void reset_instance();

    // Takes the settings and the stored task from `config`, which it keeps
    // writing through and never owns.
    explicit CCManager(zkapi::CCConfig* config);
    CCManager(const CCManager&) = delete;
    CCManager& operator=(const CCManager&) = delete;

    // The group's check-error mark; false when it has none.
    bool has_cc_error(int32_t dg_id) const;
    void set_cc_error(int32_t dg_id);
    void clear_cc_error(int32_t dg_id);

    zkapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
    int64_t base_epoch() const { return base_epoch_; }
    zkapi::CCPolicy policy() const { return policy_; }
    const std::set<int32_t>& excluded_dgs() const { return excluded_dgs_; }
    const zkapi::CCTask& task() const { return task_; }

  private:
    // The process-wide instance keeps the store that holds `config_` alive.
    std::shared_ptr<ZelkoConfig> store_;
    zkapi::CCConfig* config_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    zkapi::CCScheduleMode schedule_mode_;
    int64_t base_epoch_;
    zkapi::CCPolicy policy_;
    std::set<int32_t> excluded_dgs_;
    zkapi::CCTask task_;
};
