// Engine bring-up from the stored configuration: event log and check
// manager, the GPU's driver model and scheduling, the GPU, its DMA memory and
// resources, the LED configuration, every configured drive in parallel, the
// drive groups and their volumes in the kernel driver, then the threads and
// the first launch. Each part set up adds its release step to
// `teardown_cleaner`; a failure runs them (last added first).
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/task_group.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/platform/system_settings.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/server_config.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

// Returned by init_pd for a drive that could not be made. The caller drops the combined result, so
// the value does not stop the bring-up.
constexpr int kPdInitFailed = 251;

}  // namespace

// Brings the engine up in an order set by what each part needs from those before it. A return
// other than the last two cases, success and already running, undoes the parts set up so far and
// leaves service_ready unset.
int ZelkoService::initialize() {
    // The rollback list's one step runs the engine's release steps; it is
    // emptied unrun on success (and on -103, which set nothing up).
    ShutdownCleaner rollback;
    // Declared before the lock, so on a failed return the guard is destroyed first and the release
    // steps run after it has given up core_mutex.
    rollback.add_step([this] { teardown_cleaner->run_all(); });
    std::lock_guard lock(core_mutex);
    // A repeated call must not release the running engine, hence the cleared rollback before the
    // return.
    if (service_ready) {
        rollback.clear();
        return kErrAlready;
    }

    event_db = ZelkoEventDB::get_instance();
    if (!event_db) {
        spdlog::error("Failed to initialize event DB");
        return kErrInvalid;
    }
    // Each step is added only once its part exists, so a failure releases nothing that was never
    // made. As the steps run in reverse, the event log goes after all parts added later.
    teardown_cleaner->add_step([this] { event_db.reset(); });

    cc_manager = CCManager::get_instance();
    if (!cc_manager) {
        spdlog::error("Failed to initialize CC manager");
        return kErrInvalid;
    }
    teardown_cleaner->add_step([this] { cc_manager.reset(); });

    gpu_ordinal = choose_gpu_ordinal();
    {
        ZelkoServerConfig settings;
        // The driver model setting has precedence: "hags" is consulted only when "tcc" is off.
        if (settings.get_global_bool("tcc")) {
            bool need_reboot = false;
            const bool checked = check_gpu_driver_model(gpu_ordinal, need_reboot);
            // Noted before the result is tested, so the need for a reboot is remembered even when
            // the check itself failed.
            if (need_reboot) {
                mcdm_reboot_needed = true;
            }
            if (!checked) {
                return kErrInvalid;
            }
        } else if (settings.get_global_bool("hags")) {
            bool written = false;
            enable_hw_gpu_scheduling(written);
            // Only a setting that was really written calls for a reboot; the bring-up goes on when
            // nothing had to change.
            if (written) {
                hags_reboot_needed = true;
            }
        }
    }
    if (mcdm_reboot_needed || hags_reboot_needed) {
        return kErrInvalid;  // the gate answers the reboot texts from now on
    }

    gpu_device = GPUDevice::create(kernel_handle, gpu_ordinal);
    if (!gpu_device) {
        spdlog::error("Failed to get GPU device");
        return kErrInvalid;
    }
    teardown_cleaner->add_step([this] { gpu_device.reset(); });

    // Built on the GPU device and therefore set up after it, which also means that it is released
    // before the device.
    dma_space = DMASpace::create(kernel_handle, gpu_device);
    if (!dma_space) {
        spdlog::error("Failed to setup host DMA memory");
        return kErrNoMemory;
    }
    // The IPC page lives in the DMA space: both go with it.
    teardown_cleaner->add_step([this] {
        // The page pointer and its descriptor are cleared first, so that neither still refers to
        // the DMA memory once it is released.
        ipc_page = nullptr;
        ipc_desc = GPUDeviceMemory{};
        dma_space.reset();
    });

    if (gpu_init_resources(dma_space->dma_pool(), dma_space->addr_offs()) != 0) {
        spdlog::error("Failed to init GPU device resources");
        return kErrNoMemory;
    }
    teardown_cleaner->add_step([] { gpu_free_resources(); });

    ipc_desc = dma_space->ipc_page();
    ipc_page = reinterpret_cast<IPCPage*>(ipc_desc.user_address);
    // Reset before any drive or group is made, because both are handed this page and a later reset
    // would wipe what they had put there.
    ipc_reset(*ipc_page);

    // Comes before the drives, as init_pd may already set a failure pattern through the LED
    // manager.
    apply_led_config();
    sleep_seconds(1);

    {
        // The jobs hold this mutex by reference, so the block must not be left before wait_all has
        // returned.
        std::mutex insert_mutex;
        TaskGroup jobs;
        for (const auto& [key, stored] : config->message().pd_map_v3()) {
            // Works on a copy: the key is filled into the record handed to the job, and the stored
            // entry stays as it is.
            zkapi::PhysicalDriveConfig record = stored;
            record.set_sed_key(config->get_sed_key(record.guid(), 0));
            jobs.add([this, record, &insert_mutex] { return init_pd(record, insert_mutex); });
        }
        jobs.wait_all();  // a drive that could not be made is simply absent
    }
    for (const auto& [guid, drive] : pd_map) {
        // Safe to walk without the mutex, since all jobs that insert into pd_map have finished.
        config->update_pd(*drive);
    }

    // Needs the complete pd_map to find the members. An error here ends the whole bring-up, unlike
    // a single failed drive.
    if (const int rc = init_dgs(); rc != 0) {
        return rc;
    }
    // Waits until all groups are loaded, because a volume's cache may belong to a group that comes
    // later in the map.
    link_stripe_caches();

    save_and_notify();
    hotspare_manager.load(pd_map);

    // The threads start only after drives, groups and cache links are in place. The kick follows
    // the start and is left out when there is no group to launch for.
    start_gpu_thread();
    start_worker_thread();
    if (!dg_map.empty()) {
        kick_gpu_thread(false);
    }

    // Only the local rollback is emptied; the steps in teardown_cleaner stay in place for a later
    // release of the engine.
    rollback.clear();
    service_ready = true;
    return 0;
}

// A stored configuration without auto-import is applied as it stands. In the other cases one is
// loaded through the LED manager and recorded only if it could also be applied.
void ZelkoService::apply_led_config() {
    const zkapi::ZelkoConfig& stored = config->message();
    if (stored.has_led_conf() && !stored.led_conf().auto_import()) {
        led_manager->apply_config(stored.led_conf());
        return;
    }
    zkapi::LedConfig loaded;
    if (led_manager->load_config(loaded) == 0 && led_manager->apply_config(loaded)) {
        config->set_led_config(loaded);
    }
}

// Runs as one job per drive. Making the drive happens outside the lock so that the jobs do not
// wait for each other there; the metadata check, the LED and the insert into pd_map share it.
int ZelkoService::init_pd(zkapi::PhysicalDriveConfig record, std::mutex& insert_mutex) {
    auto drive = create_physical_drive(kernel_handle, dma_space, gpu_device, led_manager, ipc_page,
                                       record);
    if (!drive) {
        spdlog::error("Failed to initialize PD{}", record.pd_id());
        return kPdInitFailed;
    }
    std::lock_guard lock(insert_mutex);
    const zkapi::ZelkoConfig& stored = config->message();
    drive->check_metadata(stored.config_epoch(), stored.uuid_high(), stored.uuid_low());
    // Evaluated after the metadata check, so it sees the state that check leaves behind. Only a
    // missing PCIe NVMe drive that is marked as used lights its LED.
    if (drive->state == zkapi::PDS_MISSING && drive->pd_type == zkapi::PDT_NVME_PCI &&
        (drive->flags & zkapi::PDF_USED) != 0) {
        spdlog::info("PD{} is missing during init, light missing LED", drive->pd_id);
        led_manager->set_pattern(drive->get_led_status(), zkapi::LP_FAILURE);
    }
    // The pointer is moved into the map, so nothing after this may use `drive`.
    pd_map[record.guid()] = std::move(drive);
    return 0;
}

int ZelkoService::init_dgs() {
    for (const auto& [key, entry] : config->message().dg_map()) {
        const auto& positions = entry.physical_drives_map();
        ZelkoDriveGroup::Members members(positions.size());
        // A protobuf map has no fixed iteration order, so the members are fetched by position: for
        // three drives the keys 0, 1 and 2 are looked up in turn.
        for (size_t position = 0; position < members.size(); ++position) {
            const auto named = positions.find(static_cast<int32_t>(position));
            const std::string guid = named == positions.end() ? std::string() : named->second;
            const auto found = pd_map.find(guid);
            // A drive in state PDS_MISSING was still made and is found here. Only one that init_pd
            // could not make is absent, and then the group cannot be built.
            if (found == pd_map.end()) {
                spdlog::error("Device not found: guid = {}", guid);
                return kErrIo;
            }
            spdlog::debug("Found disk[{}] with SubNQN: {}", position, guid);
            members[position] = found->second;
        }
        auto group = ZelkoDriveGroup::create(entry.dg_id(), entry.mode(), entry.block_num(),
                                             members, ipc_page, kernel_handle, entry.flags(),
                                             entry.uuid(), entry.sync_pos(), entry.init_type(),
                                             entry.rebuild_speed(),
                                             ZelkoDriveGroup::Origin::kStored);
        if (!group) {
            spdlog::error("Failed to create DG{}: {}", entry.dg_id(), -22);
            return kErrInvalid;
        }
        group->set_rebuild_speed(entry.rebuild_speed());
        if (const int rc = group->start(); rc < 0) {
            spdlog::error("Failed to create DG{}: {}", entry.dg_id(), rc);
            return rc;
        }
        for (const auto& member : group->members) {
            // Only members that are online or being rebuilt are queued for setup; those in other
            // states still belong to the group but are left out of this list.
            if (member->state == zkapi::PDS_ONLINE || member->state == zkapi::PDS_REBUILD) {
                reinit_pds.push_back(member);
            }
        }
        // Every stored volume, in ascending volume id (the ids may have gaps
        // where a volume was deleted).
        std::map<int32_t, const zkapi::VirtualDriveConfig*> volumes;
        for (const auto& [vd_key, vd] : entry.virtual_drives_map()) {
            // These pointers refer to the stored entry, which must stay unchanged until the loop
            // below is done; update_dg comes after their last use.
            volumes[vd_key] = &vd;
        }
        for (const auto& [vd_key, vd_config] : volumes) {
            ZelkoVirtualDrive* vd = group->create_vd(*vd_config);
            // A volume that could not be made is passed over without failing the group. A negative
            // cache id means that the volume has no cache.
            if (vd != nullptr && vd_config->cache_dg_vd_id() >= 0) {
                cached_vds_by_cache_id[static_cast<uint32_t>(vd_config->cache_dg_vd_id())] = vd;
            }
        }
        config->update_dg(*group);
        dg_map[group->dg_id] = std::move(group);
    }
    return 0;
}

void ZelkoService::link_stripe_caches() {
    // The loop header has no increment: erase already returns the next link, and stepping again
    // would skip one.
    for (auto link = cached_vds_by_cache_id.begin(); link != cached_vds_by_cache_id.end();) {
        const uint32_t cache_id = link->first;
        ZelkoVirtualDrive* cached = link->second;
        ZelkoVirtualDrive* cache = nullptr;
        if (const auto group = dg_map.find(static_cast<int32_t>(cache_id >> 16));
            group != dg_map.end()) {
            // The id packs the group into the upper and the volume into the lower 16 bits: 131077,
            // or 0x00020005, means volume 5 of group 2.
            cache = group->second->find_vd(static_cast<int32_t>(cache_id & 0xFFFF));
        }
        // A link to a volume that is not there, or to the volume itself,
        // cannot be served: the volume stays uncached and its record as it is.
        if (cache == nullptr || cache == cached) {
            spdlog::warn("DG{}/VD{}: cache DG{}/VD{} not usable; volume left uncached",
                         cached->dg_id, cached->vd_id, cache_id >> 16, cache_id & 0xFFFF);
            link = cached_vds_by_cache_id.erase(link);
            continue;
        }
        // The two volumes point at each other. This map is keyed by the cached volume's id, while
        // cached_vds_by_cache_id is keyed by the cache's, so either side can be found from the
        // other.
        cached->cache_vd = cache;
        cache->cached_vd = cached;
        cache_vds_by_vd_id[cached->id_word] = cache;
        ++link;
    }
}
