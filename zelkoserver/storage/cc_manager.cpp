#include "zelkoserver/storage/cc_manager.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/process_singleton.h"
#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/system_clock.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/drive_group.h"

namespace {

ProcessSingleton<CCManager> g_instance;

constexpr uint64_t kEventCcAbortedManually = 20011;     // ov.raid.dg.cc_aborted_manually
constexpr uint64_t kEventCcAbortedDgDeletion = 20012;   // ov.raid.dg.cc_aborted_dg_deletion
constexpr uint64_t kEventCcAbortedDgInactive = 20014;   // ov.raid.dg.cc_aborted_dg_inactive
constexpr uint64_t kEventCcAbortedStopOnError = 20021;  // ov.raid.dg.cc_aborted_stop_on_error
constexpr uint64_t kEventCcAbortedInconsist = 20022;    // ov.raid.dg.cc_aborted_inconsist
constexpr uint64_t kEventCcStart = 20027;               // ov.raid.dg.1_2_x_cc_start
constexpr uint64_t kEventDgInconsistFixed = 20028;      // ov.raid.dg.1_2_x_inconsist_fixed
constexpr uint64_t kEventDgInconsistFound = 20029;      // ov.raid.dg.1_2_x_inconsist_found
constexpr uint64_t kEventCcCompleted = 20030;           // ov.raid.dg.1_2_x_cc_completed
constexpr uint64_t kEventVdInconsistFixed = 30006;      // ov.raid.vd.1_2_x_inconsist_fixed
constexpr uint64_t kEventVdInconsistFound = 30007;      // ov.raid.vd.1_2_x_inconsist_found

// A sub-task ends aborted once its records add up to more than this.
constexpr uint32_t kMaxCcRecords = 64;

using Keys = std::map<std::string, std::string>;

void record_event(uint64_t code, const Keys& keys) {
    if (auto events = ZelkoEventDB::get_instance()) {
        events->insert_event(code, keys);
    }
}

bool runnable(const ZelkoDriveGroup& group) {
    return group.state == zkapi::DGS_OPTIMAL || group.state == zkapi::DGS_PARTIALLY_DEGRADED;
}

// The engine takes a policy of 0 for "no check", so a task never runs with it.
zkapi::CCPolicy runnable_policy(zkapi::CCPolicy policy) {
    return policy == zkapi::CCP_NONE ? zkapi::CCP_STOP_ON_ERROR : policy;
}

std::tm local_fields(int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    localtime_r(&t, &fields);
    return fields;
}

// Local calendar fields back to seconds; day, month and hour overflows roll
// over, and daylight saving is the C library's to settle.
int64_t to_seconds(std::tm fields) {
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}

// Whether the schedule fires at local time `now` for a base at `base`.
bool schedule_due(zkapi::CCScheduleMode mode, const std::tm& now, const std::tm& base) {
    const bool minute = now.tm_min == base.tm_min;
    const bool hour = minute && now.tm_hour == base.tm_hour;
    switch (mode) {
        case zkapi::CCS_CONTINUOUSLY:
            return true;
        case zkapi::CCS_HOURLY:
            return minute;
        case zkapi::CCS_DAILY:
            return hour;
        case zkapi::CCS_WEEKLY:
            return hour && now.tm_wday == base.tm_wday;
        case zkapi::CCS_MONTHLY:
            return hour && now.tm_mday == base.tm_mday;
        default:
            return false;
    }
}

// One event record: the kind in the top byte, the position below it.
constexpr int kKindShift = 56;
constexpr uint64_t kPositionMask = (uint64_t{1} << kKindShift) - 1;

// Records one event record of `group`: for mirrors the position is a block,
// for parity levels a stripe row, reported as the row's range of data blocks.
void record_cc_event(ZelkoDriveGroup& group, uint64_t record) {
    const bool found = (record >> kKindShift) == zkapi::CCE_FOUND_INCONSISTENT;
    const uint64_t position = record & kPositionMask;
    const bool parity = zk::parity_count(static_cast<uint32_t>(group.mode)) != 0;
    const uint64_t data_members = static_cast<uint64_t>(group.data_member_count());
    const uint64_t first = parity ? position * data_members : position;
    const uint64_t last = parity ? first + data_members - 1 : first;
    auto range = [parity](uint64_t a, uint64_t b) {
        return parity ? std::to_string(a) + "~" + std::to_string(b) : std::to_string(a);
    };

    Keys keys{{"dg_id", std::to_string(group.dg_id)}, {"dg_offset", range(first, last)}};
    const ZelkoVirtualDrive* vd = group.find_vd_by_block(first);
    if (vd == nullptr) {
        record_event(found ? kEventDgInconsistFound : kEventDgInconsistFixed, keys);
        return;
    }
    keys["vd_id"] = std::to_string(vd->vd_id);
    keys["vd_offset"] = range(first - vd->block_offset, last - vd->block_offset);
    record_event(found ? kEventVdInconsistFound : kEventVdInconsistFixed, keys);
}

}  // namespace

std::shared_ptr<CCManager> CCManager::get_instance() {
    return g_instance.get([]() -> std::shared_ptr<CCManager> {
        auto store = ZelkoConfig::get_instance();
        if (!store) {
            return nullptr;
        }
        auto manager = std::make_shared<CCManager>(store->message().mutable_cc_conf());
        manager->store_ = std::move(store);
        return manager;
    });
}

void CCManager::reset_instance() {
    g_instance.release();
}

CCManager::CCManager(zkapi::CCConfig* config)
    : config_(config),
      notifier_(ResourceUpdateNotifier::get_instance()),
      schedule_mode_(config->schedule_mode()),
      base_epoch_(static_cast<int64_t>(config->base_epoch())),
      policy_(config->policy()),
      excluded_dgs_(config->excluded_dgs().begin(), config->excluded_dgs().end()),
      task_(config->cur_task()) {
    if (task_.running()) {
        task_.set_policy(runnable_policy(task_.policy()));
    }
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

// ---------------------------------------------------------------------------
// Settings

void CCManager::set_schedule_mode(zkapi::CCScheduleMode mode, int64_t base_epoch) {
    schedule_mode_ = mode;
    base_epoch_ = base_epoch;
    config_->set_schedule_mode(mode);
    config_->set_base_epoch(static_cast<uint64_t>(base_epoch));
}

void CCManager::set_policy(zkapi::CCPolicy policy) {
    policy_ = policy;
    config_->set_policy(policy);
}

void CCManager::set_excluded_dgs(const std::set<int32_t>& dg_ids) {
    excluded_dgs_ = dg_ids;
    config_->clear_excluded_dgs();
    for (const int32_t id : excluded_dgs_) {
        config_->add_excluded_dgs(static_cast<uint32_t>(id));
    }
}

void CCManager::store_task() {
    *config_->mutable_cur_task() = task_;
}

int64_t CCManager::next_schedule_time() const {
    if (schedule_mode_ == zkapi::CCS_OFF || schedule_mode_ == zkapi::CCS_CONTINUOUSLY) {
        return 0;
    }
    const int64_t now = system_time_seconds();
    if (now < base_epoch_) {
        return base_epoch_;
    }
    const std::tm base = local_fields(base_epoch_);
    const std::tm current = local_fields(now);
    std::tm next = current;
    next.tm_sec = 0;
    next.tm_min = 0;
    switch (schedule_mode_) {
        case zkapi::CCS_HOURLY:
            next.tm_hour += 1;
            return to_seconds(next);
        case zkapi::CCS_DAILY:
            if (current.tm_hour >= base.tm_hour) {
                next.tm_mday += 1;
            }
            next.tm_hour = base.tm_hour;
            return to_seconds(next);
        case zkapi::CCS_WEEKLY: {
            const int d = current.tm_wday - base.tm_wday;
            if (d > 0) {
                next.tm_mday += 7 - d;
            } else if (d < 0) {
                next.tm_mday -= d;
            } else if (current.tm_hour >= base.tm_hour) {
                next.tm_mday += 7;
            }
            next.tm_hour = base.tm_hour;
            return to_seconds(next);
        }
        case zkapi::CCS_MONTHLY: {
            if (current.tm_mday > base.tm_mday ||
                (current.tm_mday == base.tm_mday && current.tm_hour >= base.tm_hour)) {
                next.tm_mon += 1;
            }
            next.tm_mday = base.tm_mday;
            next.tm_hour = base.tm_hour;
            // A day the asked month lacks rolls into the month after; then
            // the month after is asked instead (every month has days 1..28,
            // and of two months in a row one has the 31st).
            for (;;) {
                std::tm converted = next;
                const int64_t at = to_seconds(converted);
                converted = local_fields(at);
                const int asked = (next.tm_year * 12 + next.tm_mon);
                if (converted.tm_year * 12 + converted.tm_mon <= asked) {
                    return at;
                }
                next.tm_mon += 1;
            }
        }
        default:
            return -1;
    }
}

// ---------------------------------------------------------------------------
// Tasks

void CCManager::build_sub_tasks(const DgMap& dgs, bool manual, const std::set<int32_t>& dg_ids) {
    task_.clear_sub_tasks();
    for (const auto& [dg_id, group] : dgs) {
        if (group->mode == zkapi::DGM_RAID0) {
            spdlog::debug("DG{}: CC cannot run on RAID0", dg_id);
            continue;
        }
        if (manual && !dg_ids.empty()) {
            if (!dg_ids.contains(dg_id)) {
                spdlog::debug("DG{}: not included in manual CC", dg_id);
                continue;
            }
        } else if (excluded_dgs_.contains(dg_id)) {
            spdlog::debug("DG{}: excluded from CC", dg_id);
            continue;
        }
        zkapi::CCSubTask* sub_task = task_.add_sub_tasks();
        sub_task->set_dg_id(static_cast<uint32_t>(dg_id));
        sub_task->set_end_pos(group->sync_end_pos());
    }
}

void CCManager::start_task(zkapi::CCPolicy policy) {
    spdlog::info("Scheduling new CC task");
    const int64_t now = system_time_seconds();
    task_.set_running(true);
    task_.set_started_epoch(now);
    task_.set_end_epoch(0);
    task_.set_policy(runnable_policy(policy));
    task_.set_cur_idx(0);
    task_.mutable_sub_tasks(0)->set_started_epoch(now);
    // A batch left by an earlier task still belongs to its group, but no
    // longer to a sub-task.
    ended_idx_ = -1;
    store_task();
    record_event(kEventCcStart, {{"dg_id", std::to_string(task_.sub_tasks(0).dg_id())}});
}

int CCManager::start_manual_task(const std::set<int32_t>& dg_ids, zkapi::CCPolicy policy,
                                 const DgMap& dgs) {
    if (task_.running()) {
        return kErrBusy;
    }
    if (policy == zkapi::CCP_NONE) {
        policy = policy_;
    }
    build_sub_tasks(dgs, true, dg_ids);
    if (task_.sub_tasks().empty()) {
        return kErrNotFound;
    }
    start_task(policy);
    return 0;
}

int CCManager::stop_current_task() {
    if (!task_.running()) {
        return kErrNotFound;
    }
    task_.set_running(false);
    if (const zkapi::CCSubTask* current = current_sub_task()) {
        // The kernels may still leave a batch of the group checked last.
        ended_dg_ = static_cast<int32_t>(current->dg_id());
    }
    ended_idx_ = -1;
    for (zkapi::CCSubTask& sub_task : *task_.mutable_sub_tasks()) {
        if (sub_task.started_epoch() > 0 && sub_task.end_epoch() == 0) {
            end_sub_task(sub_task, true, kEventCcAbortedManually);
        }
    }
    task_.clear_sub_tasks();
    task_.set_end_epoch(system_time_seconds());
    store_task();
    return 0;
}

zkapi::CCSubTask* CCManager::current_sub_task() {
    const int32_t idx = task_.cur_idx();
    if (idx < 0 || idx >= task_.sub_tasks_size()) {
        return nullptr;
    }
    return task_.mutable_sub_tasks(idx);
}

void CCManager::end_sub_task(zkapi::CCSubTask& sub_task, bool aborted, uint64_t code,
                             const Keys& keys) {
    sub_task.set_end_epoch(system_time_seconds());
    sub_task.set_aborted(aborted);
    record_event(code, keys.empty() ? Keys{{"dg_id", std::to_string(sub_task.dg_id())}} : keys);
}

void CCManager::end_current_sub_task(bool aborted, uint64_t code, const Keys& keys) {
    zkapi::CCSubTask& sub_task = *current_sub_task();
    ended_dg_ = static_cast<int32_t>(sub_task.dg_id());
    ended_idx_ = task_.cur_idx();
    end_sub_task(sub_task, aborted, code, keys);
}

void CCManager::next_sub_task(const DgMap& dgs) {
    // A stored index below the first sub-task goes on from the first.
    for (int32_t i = std::max(task_.cur_idx() + 1, 0); i < task_.sub_tasks_size(); ++i) {
        zkapi::CCSubTask& sub_task = *task_.mutable_sub_tasks(i);
        const auto dg_id = static_cast<int32_t>(sub_task.dg_id());
        sub_task.set_started_epoch(system_time_seconds());
        record_event(kEventCcStart, {{"dg_id", std::to_string(dg_id)}});
        auto it = dgs.find(dg_id);
        if (it == dgs.end()) {
            end_sub_task(sub_task, true, kEventCcAbortedDgDeletion);
            continue;
        }
        if (!runnable(*it->second)) {
            end_sub_task(sub_task, true, kEventCcAbortedDgInactive,
                         {{"dg_id", std::to_string(dg_id)},
                          {"dg_st", drive_group_state_name(
                                        static_cast<zkapi::DriveGroupState>(it->second->state))}});
            continue;
        }
        task_.set_running(true);
        task_.set_cur_idx(i);
        store_task();
        return;
    }
    task_.set_running(false);
    task_.set_end_epoch(system_time_seconds());
    store_task();
    spdlog::info("CC task finished");
}

// ---------------------------------------------------------------------------
// Event batches

bool CCManager::take_batch(ZelkoDriveGroup* group, IPCPage& ipc_page, GPUDevice* gpu,
                           Batch& batch) {
    uint32_t count = 0;
    const uint64_t* records = nullptr;
    if (gpu == nullptr || gpu->fetch_event_list(count, records) != 0) {
        spdlog::error("DG{}: Failed to fetch event list", ipc_load(ipc_page.bg_dg));
        return false;
    }
    if (group != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            record_cc_event(*group, records[i]);
        }
    }
    batch.count = count;
    // Read before the clear, which zeroes the fetched records too.
    batch.last_found = (records[count - 1] >> kKindShift) == zkapi::CCE_FOUND_INCONSISTENT;
    gpu->clear_event_list(count);
    ipc_store(ipc_page.cc_event_pending, uint16_t{0}, std::memory_order_release);
    return true;
}

bool CCManager::run_task(const DgMap& dgs, IPCPage& ipc_page, GPUDevice* gpu) {
    zkapi::CCSubTask* sub_task = current_sub_task();
    const int16_t bg_dg = ipc_load(ipc_page.bg_dg);
    if (!task_.running() || sub_task == nullptr || bg_dg < 0 ||
        bg_dg != static_cast<int32_t>(sub_task->dg_id()) ||
        ipc_load(ipc_page.cc_event_pending, std::memory_order_acquire) == 0) {
        return false;
    }
    auto it = dgs.find(bg_dg);
    if (it == dgs.end()) {
        return false;
    }
    Batch batch;
    if (!take_batch(it->second.get(), ipc_page, gpu, batch)) {
        return false;
    }
    sub_task->set_nr_cc_errors(sub_task->nr_cc_errors() + batch.count);
    uint64_t code = 0;
    if (batch.last_found) {
        code = kEventCcAbortedStopOnError;
    } else if (sub_task->nr_cc_errors() > kMaxCcRecords) {
        code = kEventCcAbortedInconsist;
    } else {
        return false;
    }
    end_current_sub_task(true, code);
    set_cc_error(bg_dg);
    next_sub_task(dgs);
    return true;
}

void CCManager::take_left_batch(const DgMap& dgs, IPCPage& ipc_page, GPUDevice* gpu) {
    if (ended_dg_ < 0 || ipc_load(ipc_page.cc_event_pending, std::memory_order_acquire) == 0) {
        return;
    }
    const zkapi::CCSubTask* current = task_.running() ? current_sub_task() : nullptr;
    const int16_t bg_dg = ipc_load(ipc_page.bg_dg);
    if (current != nullptr && bg_dg >= 0 && bg_dg == static_cast<int32_t>(current->dg_id())) {
        return;  // the current sub-task's own batch
    }
    auto it = dgs.find(ended_dg_);
    ZelkoDriveGroup* group = it == dgs.end() ? nullptr : it->second.get();
    Batch batch;
    if (!take_batch(group, ipc_page, gpu, batch) || group == nullptr) {
        return;
    }
    if (ended_idx_ >= 0 && ended_idx_ < task_.sub_tasks_size()) {
        zkapi::CCSubTask& ended = *task_.mutable_sub_tasks(ended_idx_);
        ended.set_nr_cc_errors(ended.nr_cc_errors() + batch.count);
    }
    if (batch.last_found) {
        set_cc_error(ended_dg_);
    }
}

// ---------------------------------------------------------------------------
// The scheduling step

bool CCManager::tick(const DgMap& dgs, IPCPage& ipc_page, const std::shared_ptr<GPUDevice>& gpu) {
    take_left_batch(dgs, ipc_page, gpu.get());
    if (!task_.running()) {
        const int64_t now = system_time_seconds();
        if (now < base_epoch_ ||
            !schedule_due(schedule_mode_, local_fields(now), local_fields(base_epoch_)) ||
            dgs.empty()) {
            return false;
        }
        build_sub_tasks(dgs, false, {});
        if (task_.sub_tasks().empty()) {
            return false;
        }
        start_task(policy_);
        return true;
    }

    if (run_task(dgs, ipc_page, gpu.get())) {
        return true;
    }
    zkapi::CCSubTask* sub_task = current_sub_task();
    if (sub_task == nullptr) {
        // A stored task whose index names no sub-task: go on from there.
        next_sub_task(dgs);
        return true;
    }
    const auto dg_id = static_cast<int32_t>(sub_task->dg_id());
    auto it = dgs.find(dg_id);
    if (it == dgs.end()) {
        end_current_sub_task(true, kEventCcAbortedDgDeletion);
        next_sub_task(dgs);
        take_left_batch(dgs, ipc_page, gpu.get());
        return true;
    }
    const ZelkoDriveGroup& group = *it->second;
    if (!runnable(group)) {
        end_current_sub_task(
            true, kEventCcAbortedDgInactive,
            {{"dg_id", std::to_string(dg_id)},
             {"dg_st", drive_group_state_name(static_cast<zkapi::DriveGroupState>(group.state))}});
        next_sub_task(dgs);
        take_left_batch(dgs, ipc_page, gpu.get());
        return true;
    }
    const int16_t bg_dg = ipc_load(ipc_page.bg_dg);
    if (bg_dg < 0 || bg_dg != dg_id) {
        return false;
    }
    const uint64_t cur_pos = ipc_load(ipc_page.bg_cur_pos);
    const uint64_t end_pos = ipc_load(ipc_page.bg_end_pos);
    sub_task->set_cur_pos(cur_pos);
    spdlog::debug("DG{}: CC progress {}/{}", bg_dg, cur_pos, end_pos);
    if (cur_pos == end_pos) {
        end_current_sub_task(false, kEventCcCompleted);
        clear_cc_error(dg_id);
        next_sub_task(dgs);
        return true;
    }
    notifier_->push_changes({zkapi::ZELKO_CC});
    return false;
}
