// The GPU thread and the kick: the thread owns the resident kernels and
// relaunches them with the committed drive-group table on every kick.
//
// Thread states: waiting (launched version equals the kick counter) ->
// preparing (a kicker holds the core mutex and waits for the
// acknowledgement) -> running (inside gpu_run_kernels) -> post-exit (the
// kernels stopped on the next kick) -> waiting again; exited after a
// shutdown kick; parked for good after a GPU assertion (gpu_run_kernels then
// never returns and answers every kick without launching).
#include <set>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/task_group.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/kernel_launch.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/queue_pairs.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

// A group the kernels serve: it has a state that carries I/O.
bool group_active(const ZelkoDriveGroup& group) {
    return group.state != zkapi::DGS_UNKNOWN && group.state != zkapi::DGS_OFFLINE &&
           group.state != zkapi::DGS_FAILED;
}

}  // namespace

bool ZelkoService::gpu_asserted() const {
    return ipc_page != nullptr &&
           (ipc_load(ipc_page->gpu_assert) != 0 || ipc_load(ipc_page->assert_reported) != 0);
}

void ZelkoService::start_gpu_thread() {
    gpu_thread_running = true;
    ipc_clear_assert(*ipc_page);
    // The thread co-owns what a parked cycle keeps using, so a parked thread
    // may be detached at destruction.
    gpu_thread = std::thread([this, sync = gpu_sync, gpu = gpu_device, dma = dma_space] {
        gpu_thread_main(*sync, gpu);
    });
}

void ZelkoService::gpu_thread_main(GpuThreadSync& sync, const std::shared_ptr<GPUDevice>& gpu) {
    spdlog::info("gpu thread: started");
    gpu->select();
    std::unique_lock lock(sync.mutex);
    std::set<int> changed_queues;
    for (;;) {
        if (!gpu_thread_running) {
            sync.ack_cond.notify_all();
            spdlog::info("gpu thread: exited");
            return;
        }
        const uint64_t kicks = ipc_load(ipc_page->kick_count, std::memory_order_acquire);
        const uint64_t launched = ipc_load(ipc_page->launched_version, std::memory_order_acquire);
        if (launched == kicks) {
            spdlog::debug("gpu thread: ipc version {}={}, waiting...", kicks, launched);
            gpu->unmap_queued();
            sync.kick_cond.wait(lock);
            if (sync.kick_cond.closed()) {
                return;  // the engine is gone: touch none of it
            }
            continue;
        }
        spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", launched, kicks);

        // From here to the acknowledgement the kicker holds the core mutex
        // on this thread's behalf.
        publish_and_commit(changed_queues);
        if (reinitialise_queued_drives(changed_queues)) {
            // A member lost to its reset is missing now, but the committed
            // records still name it healthy: the kernels and the driver
            // would read it as a good member. Its groups are published again
            // (degraded) before the launch.
            publish_and_commit(changed_queues);
        }

        spdlog::info("gpu thread: launch gpu kernel");
        gpu_run_kernels(gpu, lock, sync.kick_cond, sync.ack_cond, ipc_desc,
                        static_cast<uint32_t>(cpu_count), min_queue_len, changed_queues);
        if (sync.kick_cond.closed()) {
            return;  // left a parked cycle after the engine was destroyed
        }
        spdlog::info("gpu thread: gpu kernel exited");
        // The launch took the changed records; what changes from here on
        // goes with the next one.
        changed_queues.clear();

        // No kernel runs now; the next kicker holds the core mutex.
        for (auto& [id, group] : dg_map) {
            group->flush_vwc_pds();
        }
        for (const auto& drive : detached_pds) {
            drive->unmap_doorbell();
            // Its records name the doorbells just unmapped: the next launch
            // must not take its queues.
            drive->clear_qps(changed_queues);
        }
        detached_pds.clear();
        gpu->unmap_queued();
    }
}

void ZelkoService::publish_and_commit(std::set<int>& changed_queues) {
    for (auto& [id, group] : dg_map) {
        group->publish();
        config->update_dg(*group);
        if (!group_active(*group) || group->members.empty() || group->vds.empty()) {
            continue;
        }
        for (const auto& member : group->members) {
            if (!member ||
                (member->state != zkapi::PDS_ONLINE && member->state != zkapi::PDS_OFFLINE)) {
                continue;
            }
            if (min_queue_len == 0 ||
                static_cast<uint32_t>(member->qlen) < static_cast<uint32_t>(min_queue_len)) {
                min_queue_len = member->qlen;
            }
        }
    }
    config->save(&pd_map);
    notifier->push_changes({zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC});

    const uint32_t newly_active = ipc_commit(*ipc_page);
    for (int32_t g = 0; g < static_cast<int32_t>(kIpcDriveGroups); ++g) {
        const auto found = dg_map.find(g);
        if ((newly_active & (1u << g)) == 0 || found == dg_map.end()) {
            continue;
        }
        found->second->reset();
        setup_dg_queue_pairs(g, *dma_space, nvme_qp_table().records, changed_queues);
    }
}

bool ZelkoService::reinitialise_queued_drives(std::set<int>& changed_queues) {
    std::mutex queues_mutex;
    TaskGroup jobs;
    for (const auto& drive : reinit_pds) {
        jobs.add([drive, &changed_queues, &queues_mutex] {
            drive->disable();
            drive->setup_doorbell_forwarding();
            drive->reset();
            std::lock_guard lock(queues_mutex);
            drive->reset_qps(changed_queues);
            return 0;
        });
    }
    jobs.wait_all();
    // A drive whose disable or reset failed was hot-removed: missing, and
    // its instance given up. Its doorbells and queue records go once this
    // launch ends, as for a drive the worker hot-removes.
    bool lost = false;
    for (const auto& drive : reinit_pds) {
        if (drive->state != zkapi::PDS_MISSING) {
            continue;
        }
        spdlog::warn("PD{}: lost to its re-initialisation, missing", drive->pd_id);
        config->update_pd(*drive);
        if (drive->dg_id >= 0) {
            detached_pds.push_back(drive);
            lost = true;
        }
    }
    reinit_pds.clear();
    return lost;
}

void ZelkoService::kick_gpu_thread(bool shutdown) {
    GpuThreadSync& sync = *gpu_sync;
    std::unique_lock lock(sync.mutex);
    if (!gpu_thread_running) {
        return;
    }
    spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
    if (shutdown) {
        gpu_thread_running = false;
    }
    ipc_kick(*ipc_page);
    sync.kick_cond.notify_all();
    // Acknowledged once the kernels run with this kick's tables (the
    // launched version reached it), the launch ended early, the thread
    // ended, or a parked thread answered.
    sync.ack_cond.wait(lock);

    for (const int32_t dg_id : pending_dg_destroys) {
        ioctl_dg_destroy(kernel_handle, static_cast<uint32_t>(dg_id));
    }
    pending_dg_destroys.clear();

    if (!shutdown && gpu_asserted()) {
        // The kernels no longer run: no volume is started, resumed or stopped.
        spdlog::warn("kick gpu thread: GPU asserted; volumes left as they are");
    } else if (!shutdown) {
        for (auto& [id, group] : dg_map) {
            const bool active = group_active(*group);
            // A served group without volumes is brought up to date as well:
            // a member lost in this launch is missing in the driver too, so
            // that a volume made later never reads it directly.
            if (active && group->vds.empty()) {
                group->resume();
            }
            for (auto& [vd_id, vd] : group->vds) {
                if (active) {
                    group->resume();
                    if (vd.started) {
                        vd.resume();
                    } else {
                        vd.start();
                    }
                } else if (vd.started) {
                    vd.stop();
                }
            }
        }
        // Each cached volume whose cache volume runs as well gets its
        // mapped device (set up once; later kicks find it active).
        for (auto& [cache_id, cached] : cached_vds_by_cache_id) {
            const auto cache = cache_vds_by_vd_id.find(cached->id_word);
            if (cache != cache_vds_by_vd_id.end() && cached->started && cache->second->started) {
                cached->setup_stripe_cache(false);
            }
        }
    }
    spdlog::debug("kick gpu thread End");
}
