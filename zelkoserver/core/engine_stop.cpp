// The end of the engine: the shutdown gate that the service control and
// console handlers ask, and the orderly stop of the server's shutdown.
#include <spdlog/spdlog.h>

#include "zelkoserver/base/task_group.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

constexpr const char* kForceShutdownText = "GPU Asserted: Force shutdown required.";

}  // namespace

bool ZelkoService::prepare_shutdown() {
    std::lock_guard lock(core_mutex);
    if (!service_ready) {
        return true;
    }
    if (gpu_asserted()) {
        spdlog::warn(kForceShutdownText);
        return false;
    }
    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) {
            if (group->check_vd(vd_id) < 0) {
                spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
                return false;
            }
        }
    }
    return true;
}

void ZelkoService::stop() {
    std::unique_lock lock(core_mutex);
    if (!service_ready) {
        return;
    }
    if (gpu_asserted()) {
        // The GPU thread is parked: drives and groups stay as they are.
        spdlog::warn(kForceShutdownText);
        return;
    }
    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) {
            set_disk_offline(vd.dev_path(), true);
        }
    }

    // The worker's current pass may need the lock to finish.
    worker_running = false;
    lock.unlock();
    if (worker_thread.joinable()) {
        worker_thread.join();
    }
    lock.lock();

    // The mapped devices go before the volumes under them (the removal
    // does not wait for the write-back of dirty blocks).
    for (auto& [cache_id, cached] : cached_vds_by_cache_id) {
        if (cached->remove_stripe_cache(false, nullptr) < 0) {
            spdlog::warn("Failed to remove cache of DG{}/VD{}", cached->dg_id, cached->vd_id);
        }
    }

    kick_gpu_thread(true);
    if (gpu_thread.joinable()) {
        gpu_thread.join();
    }

    for (auto& [dg_id, group] : dg_map) {
        for (auto& [vd_id, vd] : group->vds) {
            group->stop_vd(vd_id);
        }
        group->stop();
    }
    for (auto& [dg_id, group] : dg_map) {
        // A clean shutdown: no resynchronisation at the next start, unless
        // the group's data is known to be inconsistent.
        if ((group->flags & zkapi::DGF_INCONSISTENT) == 0) {
            group->flags &= ~static_cast<uint32_t>(zkapi::DGF_DIRTY);
        }
        config->update_dg(*group);
    }
    // The check task in its stored record, so that the next start resumes it.
    if (cc_manager) {
        cc_manager->store_task();
    }
    config->save(&pd_map);
    notifier->push_changes({zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC});

    cache_vds_by_vd_id.clear();
    cached_vds_by_cache_id.clear();
    dg_map.clear();
    reinit_pds.clear();
    detached_pds.clear();
    {
        // Each drive's release (its handles, kernel objects and health
        // worker) runs on a job's thread, all drives at once.
        TaskGroup releases;
        PdMap drives;
        drives.swap(pd_map);
        for (auto& [guid, drive] : drives) {
            // The group keeps a copy of each job; a shared box lets the job
            // drop the one reference that is left.
            auto box = std::make_shared<std::shared_ptr<ZelkoPhysicalDrive>>(std::move(drive));
            releases.add([box] {
                box->reset();
                return 0;
            });
        }
        drives.clear();
        releases.wait_all();
    }
    service_ready = false;
    teardown_cleaner->run_all();
}
