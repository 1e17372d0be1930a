// Physical-drive queries: ids, summary rows by group, and one drive in detail
// with its stored health log. Everything comes from the live drives, their
// groups and the IPC page; no device is asked.
#include <cstring>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

// The groups a spare stands by for, ascending, "global" for all groups. A
// drive that carries the spare flag without any group (none left, or none
// known) is still a spare that no group may take: "no group" says so.
std::string hotspare_text(const HotspareManager& spares, const ZelkoPhysicalDrive& drive) {
    std::set<int32_t> dgs;
    // find_pd returns 0 when the manager holds a binding and puts the group ids in dgs. The
    // drive's own flag is looked at separately, because a drive can carry it with no binding known
    // to the manager.
    const bool bound = spares.find_pd(drive.guid, dgs) == 0;
    const bool flagged = (drive.flags & zkapi::PDF_HOTSPARE) != 0;
    if (!bound && !flagged) {
        return "";
    }
    if (dgs.empty()) {
        return HotspareManager::kNoGroupText;
    }
    // The set makes the ids ascend without duplicates: groups 7 and 3 give "3, 7". The separator
    // is the one PhysicalDriveEdit passes to split_string when it reads a hot-spare list. Ids are
    // printed without a lookup in the drive groups.
    std::string text;
    for (const int32_t dg : dgs) {
        if (!text.empty()) {
            text += ", ";
        }
        text += dg == HotspareManager::kGlobal ? std::string("global") : std::to_string(dg);
    }
    return text;
}

// Copies the value out with memcpy because the page is a plain byte array: a cast pointer could be
// misaligned for T and would break the aliasing rules. The bytes are taken in host order, which
// matches the log's little-endian fields on a little-endian host. Nothing checks the bounds, so
// offset + sizeof(T) must stay inside the page.
template <class T>
T log_field(const uint8_t* page, size_t offset) {
    T value;
    std::memcpy(&value, page + offset, sizeof(value));
    return value;
}

// Offsets follow the NVMe SMART / Health log page. The last read is four bytes at 228, so
// smart_log must hold at least 232 bytes.
void decode_smart_log(const ZelkoPhysicalDrive& drive, zkapi::NVMeSMARTLog& log) {
    const uint8_t* page = drive.smart_log;
    log.set_critical_warning(page[0]);
    // Taken from the drive's own temperature field, cut to 16 bits, and not from bytes 1 and 2 of
    // the page.
    log.set_temperature(static_cast<uint16_t>(drive.temperature));
    log.set_available_spare(page[3]);
    log.set_spare_thresh(page[4]);
    log.set_percent_used(page[5]);
    log.set_endurance_group_critical_warning_summary(page[6]);
    // The 128-bit counters, as low and high halves.
    const auto u64 = [page](size_t offset) { return log_field<uint64_t>(page, offset); };
    // Each counter fills 16 bytes with the low half first, so its high half sits 8 bytes further
    // on: 32 and 40 here, then 48 and 56. The full value is high * 2^64 + low.
    log.set_data_units_read_low(u64(32));
    log.set_data_units_read_high(u64(40));
    log.set_data_units_written_low(u64(48));
    log.set_data_units_written_high(u64(56));
    log.set_host_reads_low(u64(64));
    log.set_host_reads_high(u64(72));
    log.set_host_writes_low(u64(80));
    log.set_host_writes_high(u64(88));
    log.set_controller_busy_time_low(u64(96));
    log.set_controller_busy_time_high(u64(104));
    log.set_power_cycles_low(u64(112));
    log.set_power_cycles_high(u64(120));
    log.set_power_on_hours_low(u64(128));
    log.set_power_on_hours_high(u64(136));
    log.set_unsafe_shutdown_low(u64(144));
    log.set_unsafe_shutdown_high(u64(152));
    log.set_media_errors_low(u64(160));
    log.set_media_errors_high(u64(168));
    log.set_number_of_error_log_entries_low(u64(176));
    log.set_number_of_error_log_entries_high(u64(184));
    const auto u32 = [page](size_t offset) { return log_field<uint32_t>(page, offset); };
    // From here on the fields are 32 bits wide. Bytes 200 to 215, between the composite
    // temperature times and the transition counts, are not copied.
    log.set_warning_composite_temperature_time(u32(192));
    log.set_critical_composite_temperature_time(u32(196));
    log.set_thermal_temperature_1_transition_count(u32(216));
    log.set_thermal_temperature_2_transition_count(u32(220));
    log.set_thermal_temperature_1_total_time(u32(224));
    log.set_thermal_temperature_2_total_time(u32(228));
}

// The fields a summary row and a detail share, from the drive, its group,
// the spare bindings and the IPC page's background-task group. `groups` is
// the service's drive groups (the caller holds the core mutex).
template <class Row>
void fill_pd_row(const ZelkoService& service, const ZelkoService::DgMap& groups,
                 const ZelkoPhysicalDrive& drive, Row& row) {
    row.set_uuid(drive.uuid);
    row.set_slot_id(drive.slot_id);
    row.set_pd_id(drive.pd_id);
    row.set_dg_id(drive.dg_id);
    row.set_guid(drive.guid);
    row.set_model(drive.model);
    row.set_serial(drive.serial);
    row.set_sector_num(drive.usable_sectors);
    row.set_devpath(drive.devpath);
    row.set_state(static_cast<zkapi::PhysicalDriveState>(drive.state));
    row.set_rebuild_cur_pos(drive.rebuild_pos);
    // This is the group whose background task is running, the same for every drive, and not
    // necessarily this drive's group. The page is dereferenced without a null test, so callers
    // must come through the gated frame.
    row.set_rebuilding_dg_id(ipc_load(service.ipc_page->bg_dg));
    // A drive outside any group has dg_id -1, finds no entry and takes the other branch. For a
    // member the end position is the group's member size whether or not a rebuild is running, so
    // it alone does not show one.
    if (const auto group = groups.find(drive.dg_id); group != groups.end()) {
        row.set_dg_state(static_cast<zkapi::DriveGroupState>(group->second->state));
        row.set_rebuild_end_pos(group->second->member_sectors());
    } else {
        row.set_dg_state(static_cast<zkapi::DriveGroupState>(0));
        // All bits set, the largest 64-bit value, stands for "no end position"; ManagedResources
        // answers the same value for a drive without a group.
        row.set_rebuild_end_pos(~0ull);
    }
    row.set_numa_node(drive.get_numa_node());
    row.set_is_locating((drive.flags & zkapi::PDF_LOCATING) != 0);
    row.set_hotspare(hotspare_text(service.hotspare_manager, drive));
}

}  // namespace

// The ids come in the order of pd_map, which is keyed by guid, so they need not ascend.
grpc::Status ZelkoService::PhysicalDriveListID(grpc::ServerContext*,
                                               const zkapi::PhysicalDriveListIDRequest*,
                                               zkapi::PhysicalDriveListIDReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        for (const auto& [guid, drive] : pd_map) {
            reply->add_pd_ids(static_cast<uint32_t>(drive->pd_id));
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::PhysicalDriveList(grpc::ServerContext*,
                                             const zkapi::PhysicalDriveListRequest* request,
                                             zkapi::PhysicalDriveListReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        const int32_t dg_id = request->dg_id();
        // The group has to exist only when neither all nor free is asked for. An unknown id is
        // then an error, while an existing group without drives answers OK with an empty list.
        if (!request->all() && !request->free() && !dg_map.contains(dg_id)) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND,
                                "DG" + std::to_string(dg_id) + " not found");
        }
        for (const auto& [guid, drive] : pd_map) {
            const bool selected = request->all() || (request->free() && drive->dg_id == -1) ||
                                  drive->dg_id == dg_id;
            if (selected) {
                fill_pd_row(*this, dg_map, *drive, *reply->add_physical_drives());
            }
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::PhysicalDriveDescribe(grpc::ServerContext*,
                                                 const zkapi::PhysicalDriveDescribeRequest* request,
                                                 zkapi::PhysicalDriveDescribeReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        // Requests name a drive by its id but pd_map is keyed by guid, so the config record
        // supplies the guid. A missing record and a record without a live drive both end at
        // pd_map.end() and get the same NOT_FOUND.
        const auto& records = config->message().pd_map_v3();
        const auto record = records.find(request->pd_id());
        const auto found =
            record == records.end() ? pd_map.end() : pd_map.find(record->second.guid());
        if (found == pd_map.end()) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND,
                                "PD" + std::to_string(request->pd_id()) + " not found");
        }
        // The detail is created only after the lookup has succeeded, so a refused request leaves
        // the reply untouched.
        zkapi::PhysicalDriveDetailInfo* detail = reply->mutable_physical_drive_detail();
        fill_pd_row(*this, dg_map, *found->second, *detail);
        decode_smart_log(*found->second, *detail->mutable_smart_log());
        return grpc::Status::OK;
    });
}
