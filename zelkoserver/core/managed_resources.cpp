// The snapshot of every managed resource that the asynchronous service
// answers: drives, groups, volumes and the consistency-check state, taken
// under the core mutex so that it never shows half of an operation. No gate:
// an engine that is not ready answers what it holds. Before initialisation
// (or after a failed one) there is no IPC page and no check manager; their
// fields then read as "no background task", "no check" and default settings.
#include <cstddef>
#include <limits>
#include <set>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

// Group `dg_id`, or null when there is no such group.
const ZelkoDriveGroup* snapshot_group(const ZelkoService::DgMap& groups, int64_t dg_id) {
    if (dg_id < std::numeric_limits<int32_t>::min() ||
        dg_id > std::numeric_limits<int32_t>::max()) {
        return nullptr;
    }
    const auto found = groups.find(static_cast<int32_t>(dg_id));
    return found == groups.end() ? nullptr : found->second.get();
}

// The spare bindings of a drive: global (then no group list), or the uuids
// of the existing groups it stands by for, ascending by group id. Whether it
// is a spare at all is its flag: a spare whose groups are gone, or that has
// none, lists no group but must still show as the spare that it is.
void snapshot_hotspares(const HotspareManager& spares, const ZelkoService::DgMap& groups,
                        const ZelkoPhysicalDrive& drive, zkapi::PhysicalDrive& row) {
    std::set<int32_t> dgs;
    const bool bound = spares.find_pd(drive.guid, dgs) == 0;
    row.set_is_hotspare(bound || (drive.flags & zkapi::PDF_HOTSPARE) != 0);
    if (dgs.contains(HotspareManager::kGlobal)) {
        row.set_is_global_hotspare(true);
        return;
    }
    for (const int32_t dg_id : dgs) {
        if (const ZelkoDriveGroup* group = snapshot_group(groups, dg_id)) {
            row.add_hotspares(group->uuid);
        }
    }
}

void snapshot_cc(const CCManager* manager, const ZelkoService::DgMap& groups,
                 zkapi::ConsistencyCheck& info) {
    // The single task entry exists whatever the manager holds.
    zkapi::ConsistencyCheckTaskInfo& current = (*info.mutable_cur_tasks())[0];
    if (manager == nullptr) {
        return;
    }
    zkapi::ConsistencyCheckSetting& setting = *info.mutable_setting();
    setting.set_schedule_mode(manager->schedule_mode());
    setting.set_schedule_base_epoch(manager->base_epoch());
    setting.set_cc_policy(manager->policy());
    setting.set_next_schedule_epoch(manager->next_schedule_time());
    for (const int32_t dg_id : manager->excluded_dgs()) {
        setting.add_excluded_dg_ids(static_cast<uint32_t>(dg_id));
        if (const ZelkoDriveGroup* group = snapshot_group(groups, dg_id)) {
            setting.add_excluded_dg_uuids(group->uuid);
        }
    }
    const zkapi::CCTask& task = manager->task();
    current.set_running(task.running());
    current.set_started_epoch(task.started_epoch());
    current.set_end_epoch(task.end_epoch());
    current.set_policy(task.policy());
    current.set_cur_idx(task.cur_idx());
    for (const zkapi::CCSubTask& sub_task : task.sub_tasks()) {
        const ZelkoDriveGroup* group = snapshot_group(groups, sub_task.dg_id());
        if (group == nullptr) {
            continue;  // its group was deleted since
        }
        zkapi::ConsistencyCheckSubTask& row = *current.add_sub_tasks();
        row.set_dg_id(sub_task.dg_id());
        row.set_dg_uuid(group->uuid);
        row.set_cur_pos(sub_task.cur_pos());
        row.set_end_pos(sub_task.end_pos());
        row.set_started_epoch(sub_task.started_epoch());
        row.set_end_epoch(sub_task.end_epoch());
        row.set_aborted(sub_task.aborted());
        row.set_nr_cc_errors(sub_task.nr_cc_errors());
    }
}

}  // namespace

void ZelkoService::ManagedResources(zkapi::ManagedResourcesInfo* reply) {
    std::lock_guard lock(core_mutex);

    // The group whose background task the kernels run, the same for every drive.
    const int32_t rebuilding_dg = ipc_page != nullptr ? ipc_load(ipc_page->bg_dg) : -1;
    const ZelkoDriveGroup* rebuilding_group = snapshot_group(dg_map, rebuilding_dg);
    const uint64_t rebuilding_uuid = rebuilding_group != nullptr ? rebuilding_group->uuid : 0;

    for (const auto& [guid, drive] : pd_map) {
        const ZelkoDriveGroup* dg = snapshot_group(dg_map, drive->dg_id);
        zkapi::PhysicalDrive& row = *reply->add_pds();
        row.set_uuid(drive->uuid);
        row.set_pd_id(drive->pd_id);
        row.set_dg_uuid(dg != nullptr ? dg->uuid : 0);
        row.set_dg_id(drive->dg_id);
        row.set_guid(drive->guid);
        row.set_slot_id(drive->slot_id);
        row.set_state(static_cast<zkapi::PhysicalDriveState>(drive->state));
        row.set_type(drive->pd_type);
        row.set_model(drive->model);
        row.set_sector_num(drive->usable_sectors);
        row.set_numa_node(drive->get_numa_node());
        // Percentage used and critical warning of the last health log.
        row.set_wearout(drive->smart_log[5]);
        row.set_critical_warning(drive->smart_log[0]);
        row.set_rebuild_cur_pos(drive->rebuild_pos);
        row.set_rebuild_end_pos(dg != nullptr && drive->state == zkapi::PDS_REBUILD
                                    ? dg->sync_end_pos()
                                    : std::numeric_limits<uint64_t>::max());
        row.set_rebuilding_dg_id(rebuilding_dg);
        row.set_rebuilding_dg_uuid(rebuilding_uuid);
        row.set_dg_state(static_cast<zkapi::DriveGroupState>(dg != nullptr ? dg->state : 0));
        row.set_dev_path(drive->devpath);
        row.set_is_locating((drive->flags & zkapi::PDF_LOCATING) != 0);
        row.set_serial(drive->serial);
        snapshot_hotspares(hotspare_manager, dg_map, *drive, row);
    }

    for (const auto& [dg_id, group] : dg_map) {
        zkapi::DriveGroup& row = *reply->add_dgs();
        row.set_uuid(group->uuid);
        row.set_dg_id(group->dg_id);
        row.set_mode(static_cast<zkapi::DriveGroupMode>(group->mode));
        row.set_state(static_cast<zkapi::DriveGroupState>(group->state));
        row.set_block_num(group->block_num);
        row.set_free_block_num(group->free_block_num);
        row.set_used_block_num(group->used_block_num);
        for (const auto& member : group->members) {
            row.add_pd_uuids(member->uuid);
        }
        row.set_vd_num(static_cast<int32_t>(group->vds.size()));
        auto& attrs = *row.mutable_attrs();
        attrs["rebuild_speed"] =
            rebuild_speed_name(static_cast<zkapi::RebuildSpeed>(group->rebuild_speed));
        const std::string normal = rebuild_speed_name(zkapi::RBS_NORMAL);
        for (const char* speed :
             {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"}) {
            attrs[speed] = normal;
        }
        attrs["auto_failover"] = "DISABLE";
        attrs["spdk_bdev"] = "DISABLE";
        row.set_sync_cur_pos(group->sync_pos);
        row.set_sync_end_pos(group->sync_end_pos());
        row.set_cc_running(
            ipc_page != nullptr &&
            ipc_load(ipc_page->dgs[dg_id][offsetof(DriveGroupRecord, check_policy)]) != 0);
        row.set_cc_error(cc_manager && cc_manager->has_cc_error(dg_id));
        row.set_running_cx(0);
        row.set_strip_shift(0);
        row.set_cur_vwc(true);
        row.set_saved_vwc(true);
    }

    for (const auto& [dg_id, group] : dg_map) {
        const auto& records = config->message().dg_map();
        const auto record = records.find(dg_id);
        for (const auto& [vd_id, vd] : group->vds) {
            zkapi::VirtualDrive& row = *reply->add_vds();
            if (record != records.end()) {
                const auto& volumes = record->second.virtual_drives_map();
                if (const auto stored = volumes.find(vd_id); stored != volumes.end()) {
                    row.set_uuid(stored->second.uuid());
                }
            }
            row.set_vd_id(vd.vd_id);
            row.set_dg_uuid(group->uuid);
            row.set_dg_id(vd.dg_id);
            row.set_block_num(vd.block_num);
            row.set_dev_path(vd.display_dev_path(true));
            row.set_vd_state(static_cast<zkapi::DriveGroupState>(vd.state()));
        }
    }

    snapshot_cc(cc_manager.get(), dg_map, *reply->mutable_cc_info());
}
