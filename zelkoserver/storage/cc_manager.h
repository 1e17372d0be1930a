#pragma once
// The consistency-check manager: schedules checks of drive groups, follows
// them through the IPC page and keeps its settings, its current task and the
// groups' check-error marks in the persisted configuration (record `cc_conf`,
// created when absent). One process-wide instance, created on first use.
//
// A task checks groups one after another, one sub-task per group in
// ascending id. The manager never checks anything itself: the group record it
// has published (policy at +5, start position at +24) tells the kernels which
// group to check, and each scheduling step reads their progress from the IPC
// page (bg_dg, bg_cur_pos, bg_end_pos) and their findings from the event list
// whenever cc_event_pending is set.
//
//   Idle (task not running) -> Running by the schedule or a manual start
//   Running: the sub-task at cur_idx is
//     Waiting (bg_dg names another group or none)
//     -> Checking (bg_dg names its group; progress copied each step)
//     -> Ended: completed (20030) or aborted (20012 group gone, 20014 not
//        runnable, 20021 found inconsistency, 20022 too many records, 20011
//        stopped) -> the next runnable sub-task, or Idle ("CC task finished")
//   Running -> Idle by stop_current_task (sub-tasks emptied)
//
// Event batches: the kernels append records and set cc_event_pending, then
// append nothing until the host has fetched the batch, zeroed the list and
// cleared the flag. A batch can outlive its sub-task (pending when the
// sub-task ended, or appended by the old kernels before the relaunch); it
// belongs to the group whose sub-task ended last, and is taken for that group
// at once when possible, else at the next step, whenever a batch is pending
// while bg_dg does not name the current sub-task's group. Read as the next
// group's it would flag a healthy group.
//
// A group's error mark is set when a check finds an inconsistency and cleared
// when a later check of the group completes, when the group finishes an
// initialisation, resynchronisation or rebuild, and when the group is deleted.
//
// Times are the system time in seconds since 1970 UTC; the schedule matches
// the local calendar fields of the C library's local time.
//
// Locking: no lock of its own. Every call except get_instance runs under the
// storage core's mutex; get_instance and reset_instance take the instance's
// own mutex (reset_instance runs from the shutdown cleaner after the threads
// stopped). Its first call loads the configuration store under that mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"

class GPUDevice;
class ResourceUpdateNotifier;
class ZelkoConfig;
class ZelkoDriveGroup;
struct IPCPage;

class CCManager {
  public:
    using DgMap = std::map<int32_t, std::shared_ptr<ZelkoDriveGroup>>;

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

    // One scheduling step (the worker's, about once a second): starts a task
    // when the schedule is due, otherwise follows the running one. True when
    // the task changed (started, a sub-task ended or the next began, the task
    // finished); the caller then saves, pushes and relaunches the kernels.
    bool tick(const DgMap& dgs, IPCPage& ipc_page, const std::shared_ptr<GPUDevice>& gpu);
    // A task over the named groups (all but the excluded ones when `dg_ids` is
    // empty), with `policy` or, for 0, the manager's: 0 started; -16 while a
    // task runs; -2 when no group qualifies.
    int start_manual_task(const std::set<int32_t>& dg_ids, zkapi::CCPolicy policy,
                          const DgMap& dgs);
    // 0 stopped (each started, unfinished sub-task aborted); -2 when no task
    // runs.
    int stop_current_task();
    // The settings, kept here and in the stored record as given.
    void set_schedule_mode(zkapi::CCScheduleMode mode, int64_t base_epoch);
    void set_policy(zkapi::CCPolicy policy);
    void set_excluded_dgs(const std::set<int32_t>& dg_ids);
    // When the schedule next starts a task: 0 for off and continuous, the
    // base while it lies ahead, else the computed local time (minute 0), -1
    // for an unknown mode.
    int64_t next_schedule_time() const;
    // Copies the working task into the stored record (at engine stop).
    void store_task();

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
    // Builds the task's sub-tasks: scheduled (`manual` false) or manual over
    // `dg_ids`.
    void build_sub_tasks(const DgMap& dgs, bool manual, const std::set<int32_t>& dg_ids);
    void start_task(zkapi::CCPolicy policy);
    // Handles the current sub-task's pending batch; true when it ended the
    // sub-task.
    bool run_task(const DgMap& dgs, IPCPage& ipc_page, GPUDevice* gpu);
    // Takes a batch left by the sub-task that ended last.
    void take_left_batch(const DgMap& dgs, IPCPage& ipc_page, GPUDevice* gpu);
    struct Batch {
        uint32_t count = 0;
        bool last_found = false;
    };
    // Fetches the pending batch, records its events for `group` (none when
    // null), zeroes the list and clears the flag. False when the fetch
    // failed: the flag and the list stay for the next step.
    bool take_batch(ZelkoDriveGroup* group, IPCPage& ipc_page, GPUDevice* gpu, Batch& batch);
    // Ends the current sub-task and remembers it for a batch it may leave.
    void end_current_sub_task(bool aborted, uint64_t code,
                              const std::map<std::string, std::string>& keys = {});
    void end_sub_task(zkapi::CCSubTask& sub_task, bool aborted, uint64_t code,
                      const std::map<std::string, std::string>& keys = {});
    void next_sub_task(const DgMap& dgs);
    zkapi::CCSubTask* current_sub_task();

    // The process-wide instance keeps the store that holds `config_` alive.
    std::shared_ptr<ZelkoConfig> store_;
    zkapi::CCConfig* config_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    zkapi::CCScheduleMode schedule_mode_;
    int64_t base_epoch_;
    zkapi::CCPolicy policy_;
    std::set<int32_t> excluded_dgs_;
    zkapi::CCTask task_;
    // The group and index of the sub-task that ended last, for a batch it
    // leaves behind (-1: none; the index is -1 once its task is gone).
    int32_t ended_dg_ = -1;
    int32_t ended_idx_ = -1;
};
