// The worker thread: once a second it turns what the kernels and the drives
// reported into saved state. Started by initialisation, ended by stop, which
// clears `worker_running` and joins it.
//
// A pass: try the core mutex (wait for it only when the last pass is more
// than three seconds old), run the six steps under it, relaunch the kernels
// when a step changed what they must see, trim the event log every eighth
// pass; then, without the mutex, the diagnostic report; then one second of
// sleep. `worker_ticks` counts passes, skipped ones included.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

// Drive states the GPU reports per instance.
constexpr uint32_t kGpuPdFailed = 3;
constexpr uint32_t kGpuPdMissing = 6;

// After this long without a pass the worker waits for the core mutex.
constexpr int64_t kLongestSkipMs = 3000;
// Every how many passes the event log is trimmed and S.M.A.R.T. polled.
constexpr uint64_t kEventTrimPasses = 8;
constexpr uint64_t kSmartPasses = 32;
constexpr int kMostEvents = 1000;

bool online_or_rebuild(const ZelkoPhysicalDrive& drive) {
    return drive.state == zkapi::PDS_ONLINE || drive.state == zkapi::PDS_REBUILD;
}

// The instance id as an index of the per-instance words: an id outside the
// table (-1 until the drive is initialised) has none.
bool instance_in_table(int32_t instance) {
    return instance >= 0 && instance < static_cast<int32_t>(kIpcDriveInstances);
}

}  // namespace

void ZelkoService::start_worker_thread() {
    worker_running = true;
    worker_stopped = false;
    worker_thread = std::thread([this] { worker_thread_main(); });
}

void ZelkoService::worker_thread_main() {
    spdlog::info("worker thread: started");
    gpu_device->select();
    int64_t last_pass_ms = steady_clock_ms();
    while (worker_running) {
        std::unique_lock lock(core_mutex, std::try_to_lock);
        if (!lock.owns_lock() && steady_clock_ms() - last_pass_ms > kLongestSkipMs) {
            lock.lock();
        }
        if (lock.owns_lock()) {
            last_pass_ms = steady_clock_ms();
            run_worker_pass();
            lock.unlock();
        }
        generate_diag_report();
        sleep_seconds(1);
        ++worker_ticks;
    }
    worker_stopped = true;
}

void ZelkoService::run_worker_pass() {
    // Every step runs, whatever the ones before answered.
    bool changed = poll_gpu_pd_failures();
    changed |= poll_sync_progress();
    changed |= replace_failed_pds_with_hotspares();
    changed |= schedule_cc();
    changed |= check_smart_all();
    changed |= poll_internal_io_failures();
    if (changed) {
        kick_gpu_thread(false);
    }
    if (worker_ticks % kEventTrimPasses == 0 && event_db) {
        // A failed count (negative) skips the trim.
        if (event_db->count_events() > kMostEvents) {
            event_db->purge_events(0, -1);
        }
    }
}

void ZelkoService::save_drive_change(ZelkoPhysicalDrive& drive) {
    config->update_pd(drive);
    config->save(&pd_map);
    notifier->push_changes({zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC});
}

bool ZelkoService::poll_gpu_pd_failures() {
    bool changed = false;
    for (auto& [guid, drive] : pd_map) {
        if (drive->dg_id < 0 || !online_or_rebuild(*drive) || !instance_in_table(drive->pd_qp_id)) {
            continue;
        }
        const int32_t instance = drive->pd_qp_id;
        const uint32_t gpu_state = ipc_load(ipc_page->pd_state[instance]);
        if (gpu_state == kGpuPdFailed) {
            spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", drive->dg_id, drive->pd_id,
                         instance);
            if (drive->set_marker(zkapi::PDM_BAD) != 0) {
                if (auto group = dg_map.find(drive->dg_id); group != dg_map.end()) {
                    group->second->publish();
                }
                save_drive_change(*drive);
                changed = true;
            }
        } else if (gpu_state == kGpuPdMissing) {
            spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", drive->dg_id, drive->pd_id,
                         instance);
            if (const int rc = drive->hot_remove(); rc < 0) {
                spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", drive->pd_id, instance, rc);
                continue;
            }
            spdlog::info("PD{}(Inst:{}): hot-removed", drive->pd_id, instance);
            detached_pds.push_back(drive);
            save_drive_change(*drive);
            changed = true;
        }
    }
    return changed;
}

bool ZelkoService::poll_sync_progress() {
    const int16_t g = ipc_load(ipc_page->bg_dg);
    const auto found = dg_map.find(g);
    if (g < 0 || found == dg_map.end()) {
        return false;
    }
    ZelkoDriveGroup& group = *found->second;
    const uint64_t cur = ipc_load(ipc_page->bg_cur_pos);
    const uint64_t end = ipc_load(ipc_page->bg_end_pos);

    if (group.state == zkapi::DGS_INIT || group.state == zkapi::DGS_RESYNC) {
        spdlog::debug("DG{}: {} {}/{}", g, group.state == zkapi::DGS_INIT ? "init" : "resync",
                      cur, end);
        if (!group.sync_restart) {
            group.sync_pos = cur;
        }
        notifier->push_changes({zkapi::ZELKO_DG});
        if (cur != end) {
            return false;
        }
        group.finish_sync();
        group.publish();
        config->update_dg(group);
        save_and_notify();
        return true;
    }

    if (group.state != zkapi::DGS_RECOVERY) {
        return false;
    }
    // The kernels write the count; only the table's entries are read.
    const int32_t count =
        std::clamp<int32_t>(ipc_load(ipc_page->rebuild_pd_nr), 0,
                            static_cast<int32_t>(kIpcDriveInstances));
    std::vector<std::shared_ptr<ZelkoPhysicalDrive>> rebuilding;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t instance = ipc_load(ipc_page->rebuild_pd_inst[i]);
        auto drive = group.find_member(instance);
        if (!drive) {
            spdlog::error("PDInst{}: failed to get rebuild pd", instance);
            continue;
        }
        spdlog::debug("PD{}: rebuild {}/{}", drive->pd_id, cur, end);
        if (cur == end) {
            drive->finish_rebuild();
        } else {
            drive->update_rebuild_progress(cur);
        }
        rebuilding.push_back(std::move(drive));
    }
    notifier->push_changes({zkapi::ZELKO_PD});
    if (cur != end) {
        return false;
    }
    group.publish();
    for (const auto& drive : rebuilding) {
        config->update_pd(*drive);
    }
    config->save(&pd_map);
    notifier->push_changes({zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC});
    return true;
}

bool ZelkoService::replace_failed_pds_with_hotspares() {
    bool changed = false;
    for (auto& [dg_id, group] : dg_map) {
        if (group->state != zkapi::DGS_DEGRADED && group->state != zkapi::DGS_PARTIALLY_DEGRADED &&
            group->state != zkapi::DGS_RECOVERY) {
            continue;
        }
        std::set<std::string> spares;
        if (hotspare_manager.candidates_for_dg(dg_id, group->member_sectors(), spares) < 0) {
            continue;
        }
        // The swap changes the member list: walk a copy of it.
        const ZelkoDriveGroup::Members members = group->members;
        for (const auto& failed : members) {
            if (spares.empty()) {
                break;
            }
            if (!failed || online_or_rebuild(*failed)) {
                continue;
            }
            const auto spare_entry = pd_map.find(*spares.begin());
            if (spare_entry == pd_map.end()) {
                spares.erase(spares.begin());
                continue;
            }
            const std::shared_ptr<ZelkoPhysicalDrive> spare = spare_entry->second;
            spdlog::info("DG{}: replace failed PD{} with PD{}", dg_id, failed->pd_id, spare->pd_id);
            if (group->swap_member(failed, spare) < 0) {
                spdlog::error("Failed to replace PD {} with PD{}", failed->pd_id, spare->pd_id);
                continue;  // the spare stays on offer for the next member
            }
            reinit_pds.push_back(spare);
            detached_pds.push_back(failed);
            hotspare_manager.remove_pd(spare->guid);
            hotspare_manager.save();
            config->update_pd(*failed);
            config->update_dg(*group);
            config->save(&pd_map);
            notifier->push_changes(
                {zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC});
            spares.erase(spares.begin());
            changed = true;
        }
    }
    return changed;
}

bool ZelkoService::schedule_cc() {
    // The manager starts a due task or follows the running one; a change
    // (started, next sub-task, finished) is saved and pushed here, and the
    // caller relaunches the kernels with the groups' new check policies.
    if (!cc_manager || !ipc_page || !cc_manager->tick(dg_map, *ipc_page, gpu_device)) {
        return false;
    }
    save_and_notify();
    return true;
}

bool ZelkoService::check_smart_all() {
    if (worker_ticks % kSmartPasses != 0) {
        return false;
    }
    bool changed = false;
    for (auto& [guid, drive] : pd_map) {
        changed |= drive->check_smart();
    }
    return changed;
}

bool ZelkoService::poll_internal_io_failures() {
    bool changed = false;
    for (auto& [guid, drive] : pd_map) {
        if (!drive->internal_io_failed ||
            (!online_or_rebuild(*drive) && drive->state != zkapi::PDS_UNCONFIGURED_GOOD)) {
            continue;
        }
        spdlog::error("Failed to internal IO to PD{}; mark offline", drive->pd_id);
        drive->set_marker(zkapi::PDM_OFFLINE);
        detached_pds.push_back(drive);
        save_drive_change(*drive);
        changed = true;
    }
    return changed;
}
