// Drive-group operations: creation from unconfigured drives, deletion of
// groups without volumes, and the queries.
//
// A creation erases the members' partition tables, records the group, starts
// it in the kernel driver and has the GPU thread relaunch the kernels with its
// tables before it answers; a group the model or the kernel refuses is undone
// and nothing is saved. A deletion queues the kernel's destroy for the kick,
// which sends it once the kernels run without the group.
#include <sstream>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/task_group.h"
#include "zelkoserver/core/failed_ids.h"
#include "zelkoserver/base/task_group.h"
#include "zelkoserver/core/refusal.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

// Compared with the size of dg_map before a creation does anything else, so a fifth group is
// refused. The refusal text spells out the number four and has to change along with this value.
constexpr size_t kMaxDriveGroups = 4;
constexpr uint64_t kEventDgCreated = 20009;
constexpr uint64_t kEventDgDeleted = 20010;
constexpr uint64_t kEraseBytes = 4096;
// The reserve is taken to start right behind the drive's usable sectors. It measures 67,108,864
// bytes, and only its last 4096 are written by the erasure below.
constexpr uint64_t kMemberReserveBytes = 64ull << 20;
// Byte 5 of a group's live record: the policy of a check under way.
constexpr size_t kDgCheckPolicyByte = 5;

// The level's own member counts, the 32-member cap of the group records
// included: a longer list is refused before any member is touched.
bool member_count_accepted(int32_t mode, size_t n) {
    // The length is tested first, so the cast to 32 bits cannot cut a longer list down to a count
    // the level would accept.
    return n <= zk::kMaxGroupMembers &&
           zk::raid_level(static_cast<uint32_t>(mode)).members_accepted(static_cast<uint32_t>(n));
}

// Whether `mode` names a level a group can be built at (DGM_UNKNOWN does not).
bool is_raid_level(int32_t mode) {
    return zk::raid_level(static_cast<uint32_t>(mode)).known();
}

// Zeroes the first 4 KiB of the drive and the last 4 KiB of the reserve after
// its usable area: the partition table copies a host may have left.
int erase_partition_tables(ZelkoPhysicalDrive& drive) {
    // One zeroed buffer serves both writes. A failed first write returns at once, and the tail is
    // then left untouched.
    const std::vector<uint8_t> zeros(kEraseBytes, 0);
    if (drive.internal_write(zeros.data(), 0, zeros.size()) != 0) {
        return kErrIo;
    }
    // Sectors count 512 bytes here. With 2,097,152 usable sectors the area ends at 1,073,741,824;
    // adding the reserve and taking off one erase length gives 1,140,846,592, so the write ends
    // exactly where the reserve does, at 1,140,850,688.
    const uint64_t tail = drive.usable_sectors * 512 + kMemberReserveBytes - kEraseBytes;
    return drive.internal_write(zeros.data(), tail, zeros.size()) == 0 ? 0 : kErrIo;
}

}  // namespace

// Decides from the list alone whether these drives may form a group, without changing any of them.
// The checks run from count to duplicates to state, and the first that fails puts its text in
// `reason`, which stays untouched on success. The pointers are dereferenced unchecked, so the list
// must hold no null entry.
bool ZelkoService::validate_dg_members(int32_t mode, const ZelkoDriveGroup::Members& members,
                                       std::ostringstream& reason) {
    if (!member_count_accepted(mode, members.size())) {
        reason << "Invalid number of PDs for "
               << drive_group_mode_name(static_cast<zkapi::DriveGroupMode>(mode)) << ": "
               << members.size();
        return false;
    }
    // A drive named twice would hold two members' shares of one group.
    std::set<const ZelkoPhysicalDrive*> seen;
    for (const auto& drive : members) {
        // Drives are compared by object address. An insert that adds nothing means the same drive
        // was reached a second time, as with the ids 4, 7, 4.
        if (!seen.insert(drive.get()).second) {
            reason << "PD" << drive->pd_id << " guid " << drive->guid << " is listed twice";
            return false;
        }
    }
    for (const auto& drive : members) {
        if (drive->state != zkapi::PDS_UNCONFIGURED_GOOD) {
            reason << "PD" << drive->pd_id << " guid " << drive->guid << " not in valid state: "
                   << physical_drive_state_name(
                          static_cast<zkapi::PhysicalDriveState>(drive->state));
            return false;
        }
        // The hot-spare mark is a flag kept apart from the state, so a drive can pass the state
        // test above and still have to be refused here.
        if ((drive->flags & zkapi::PDF_HOTSPARE) != 0) {
            reason << "PD" << drive->pd_id << " guid " << drive->guid << " is hotspare";
            return false;
        }
    }
    return true;
}

// Everything that can be refused without an undo is settled before the configuration entry is
// made. From add_dg on, a failure has to go through roll_back, and dg_map gets the group only when
// nothing can fail any more.
grpc::Status ZelkoService::DriveGroupCreate(grpc::ServerContext*,
                                            const zkapi::DriveGroupCreateRequest* request,
                                            zkapi::DriveGroupCreateReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        constexpr const char* kTag = "CreateDG: ";
        if (dg_map.size() >= kMaxDriveGroups) {
            return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                "Only support four DGs currently");
        }
        // Tested apart from the member count, which would also turn an unknown level down but with
        // a text about the number of drives.
        if (!is_raid_level(request->mode())) {
            return refuse(kTag, grpc::StatusCode::INVALID_ARGUMENT,
                          "Invalid mode: " + drive_group_mode_name(request->mode()) +
                              " is no RAID level (RAID0, RAID1, RAID10, RAID5 or RAID6)");
        }
        // Filled in the order of the request; the same order is passed on to the configuration and
        // to the group.
        ZelkoDriveGroup::Members members;
        for (int i = 0; i < request->pd_ids_size(); ++i) {
            const uint32_t id = request->pd_ids(i);
            std::string guid;
            // The request carries unsigned ids while the configuration looks them up as signed
            // ones. An id of 2,147,483,648 would turn negative in the cast, so the range test has
            // to stay in front of the lookup.
            if (id > static_cast<uint32_t>(INT32_MAX) ||
                config->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
                return refuse(kTag, grpc::StatusCode::NOT_FOUND,
                              "Failed to get PD" + std::to_string(id) + " guid");
            }
            // An id can have a configuration record and still no drive object: a drive that could
            // not be made during bring-up is absent from pd_map.
            const auto found = pd_map.find(guid);
            if (found == pd_map.end()) {
                return refuse(kTag, grpc::StatusCode::NOT_FOUND,
                              "PD" + std::to_string(id) + " not in physical_drives");
            }
            spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
            members.push_back(found->second);
        }
        std::ostringstream reason;
        if (!validate_dg_members(request->mode(), members, reason)) {
            return refuse(kTag, grpc::StatusCode::FAILED_PRECONDITION, reason.str());
        }

        // Each task captures its own copy of the drive pointer. This is the first step that alters
        // the drives, so it must stay behind the validation.
        TaskGroup erasers;
        for (const auto& drive : members) {
            erasers.add([drive] { return erase_partition_tables(*drive); });
        }
        // All erasures are waited for before anything is recorded. A failure needs no roll_back,
        // as no drive has joined a group yet, but tables already zeroed on other members are not
        // brought back.
        if (erasers.wait_all() != 0) {
            return refuse(kTag, grpc::StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT");
        }

        ZelkoConfig::DriveList listed(members.begin(), members.end());
        zkapi::DriveGroupConfig* added = config->add_dg(request->mode(), request->init_type(), listed);
        if (added == nullptr) {
            return refuse(kTag, grpc::StatusCode::INTERNAL,
                          "The drives cannot make a group of this mode");
        }
        // Copied because the entry belongs to the configuration: roll_back removes it there, and
        // the error texts, the event and the reply still need its id and uuid afterwards.
        const zkapi::DriveGroupConfig entry = *added;
        for (const auto& drive : members) {
            drive->join_dg(entry.dg_id(), false);
            spdlog::info("Binding PD{} -> DG{}", drive->pd_id, entry.dg_id());
        }
        // Undoes the steps from the configuration entry on: the members leave
        // the group and their records get their state back.
        auto roll_back = [&](const std::shared_ptr<ZelkoDriveGroup>& group) {
            // There are two ways to release the members. Once a group object exists, its delete_dg
            // does it; when create returned nothing, each drive has to leave by itself.
            if (group) {
                group->delete_dg();
            } else {
                for (const auto& drive : members) {
                    drive->leave_dg();
                }
            }
            // Runs after the members have left, so that the records take the state the drives have
            // now and not the one they had inside the group.
            for (const auto& drive : members) {
                spdlog::info("Restore PD{} state", drive->pd_id);
                config->update_pd(*drive);
            }
            config->remove_dg(entry.dg_id());
        };
        // Most values come from the entry the configuration has just made, while the
        // initialization type comes straight from the request. Origin::kNew tells this call from
        // the one in init_dgs, which passes kStored for groups read back at start.
        auto group = ZelkoDriveGroup::create(entry.dg_id(), entry.mode(), entry.block_num(),
                                             members, ipc_page, kernel_handle, entry.flags(),
                                             entry.uuid(), entry.sync_pos(),
                                             request->init_type(), entry.rebuild_speed(),
                                             ZelkoDriveGroup::Origin::kNew);
        if (!group) {
            roll_back(nullptr);
            return refuse(kTag, grpc::StatusCode::INTERNAL,
                          "Failed to create DG" + std::to_string(entry.dg_id()));
        }
        // The group object exists by now, so the undo receives it and goes through its delete_dg.
        if (group->start() != 0) {
            roll_back(group);
            return refuse(kTag, grpc::StatusCode::UNAVAILABLE,
                          "Failed to create DG" + std::to_string(entry.dg_id()) +
                              " in kernel module");
        }
        // The group's own values go into its record before the save; the other way round the
        // stored file would lack them.
        config->update_dg(*group);
        // The first save of the whole creation. All refusals and rollbacks above return before it,
        // so a group that did not start never reaches the stored configuration through this
        // method.
        save_and_notify();
        if (event_db) {
            event_db->insert_event(kEventDgCreated, {{"dg_id", std::to_string(entry.dg_id())}});
        }
        // Both the drives to set up again and the new dg_map entry must be in place before the
        // kick below. init_dgs fills the same list for stored groups.
        reinit_pds.insert(reinit_pds.end(), members.begin(), members.end());
        dg_map[entry.dg_id()] = group;
        kick_gpu_thread(false);
        reply->set_dg_id(entry.dg_id());
        reply->set_dg_uuid(entry.uuid());
        return grpc::Status::OK;
    });
}

// Works in two passes. The first sorts the ids into groups to delete and failures reported one by
// one in the reply; the second deletes. The call answers OK even when some or all of the ids were
// refused.
grpc::Status ZelkoService::DriveGroupDelete(grpc::ServerContext*,
                                            const zkapi::DriveGroupDeleteRequest* request,
                                            zkapi::DriveGroupDeleteReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        std::vector<std::shared_ptr<ZelkoDriveGroup>> doomed;
        // dg_map does not change during the first pass, so a repeat would still be found there.
        // For the ids 3, 3 the first is taken and the second is answered with "DG3 not found".
        std::set<int32_t> taken;
        for (const uint32_t id : request->dg_ids()) {
            auto refuse_id = [&](uint32_t code, const std::string& text) {
                add_failed_id(reply->add_failed_dgs(), "DeleteDG: ", id, code, text);
            };
            const std::string name = "DG" + std::to_string(id);
            // An id above INT32_MAX cannot be a key of the map. It is treated as not found, where
            // a plain cast could make it negative.
            const auto found = id > static_cast<uint32_t>(INT32_MAX)
                                   ? dg_map.end()
                                   : dg_map.find(static_cast<int32_t>(id));
            // A group named twice is deleted once; the repeat finds nothing.
            if (found == dg_map.end() || taken.contains(found->first)) {
                refuse_id(5, name + " not found");
                continue;
            }
            // A group must have lost its volumes before it can go. Only this id fails; the other
            // groups named in the request are still deleted.
            if (!found->second->vds.empty()) {
                refuse_id(9, name + " still has " + std::to_string(found->second->vds.size()) +
                                 "VD(s)");
                continue;
            }
            taken.insert(found->first);
            doomed.push_back(found->second);
        }
        // With nothing to delete, neither the configuration is saved nor the GPU thread disturbed.
        if (doomed.empty()) {
            return grpc::Status::OK;
        }
        for (const auto& group : doomed) {
            const int32_t dg = group->dg_id;
            // Copied before delete_dg, since the loop further down still needs the drives after
            // the group has let them go.
            const ZelkoDriveGroup::Members members = group->members;
            hotspare_manager.drop_dg(dg);
            // Queued before the kick at the end, which picks the destroys up. The id is held in a
            // local because the map entry is erased two steps later.
            pending_dg_destroys.push_back(dg);
            group->delete_dg();
            dg_map.erase(dg);
            for (const auto& drive : members) {
                // Each former member is put on the list of detached drives, and its record is
                // updated only now, after delete_dg, so that it shows the drive outside the group.
                detached_pds.push_back(drive);
                config->update_pd(*drive);
            }
            config->remove_dg(dg);
            if (event_db) {
                event_db->insert_event(kEventDgDeleted, {{"dg_id", std::to_string(dg)}});
            }
        }
        // One save and one kick cover the whole batch: deleting three groups relaunches once, not
        // three times.
        save_and_notify();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    });
}

namespace {

// The fields a summary and a full record share.
template <class Info>
void fill_dg_info(const ZelkoService& service, const ZelkoDriveGroup& group, Info& info) {
    info.set_dg_id(group.dg_id);
    info.set_uuid(group.uuid);
    info.set_mode(static_cast<zkapi::DriveGroupMode>(group.mode));
    info.set_state(static_cast<zkapi::DriveGroupState>(group.state));
    info.set_block_num(group.block_num);
    info.set_free_block_num(group.free_block_num);
    info.set_used_block_num(group.used_block_num);
    // The ids follow the order of the member list, so a drive's place in the reply is its position
    // in the group.
    for (const auto& drive : group.members) {
        info.add_pd_ids(drive->pd_id);
    }
    info.set_vd_num(static_cast<int32_t>(group.vds.size()));
    info.set_sync_cur_pos(group.sync_pos);
    info.set_sync_end_pos(group.sync_end_pos());
    // This value is read from one field of the IPC page that all groups share. Each record
    // therefore carries the same number, which a reader has to compare with the record's own
    // dg_id.
    info.set_rebuilding_dg_id(ipc_load(service.ipc_page->bg_dg));
    // The group id is the index into the page's live records, and a nonzero policy byte counts as
    // a running check.
    info.set_cc_running(
        ipc_load(service.ipc_page->dgs[group.dg_id][kDgCheckPolicyByte]) != 0);
    // Without a check manager the answer is simply false.
    info.set_cc_error(service.cc_manager && service.cc_manager->has_cc_error(group.dg_id));
}

}  // namespace

grpc::Status ZelkoService::DriveGroupListID(grpc::ServerContext*,
                                            const zkapi::DriveGroupListIDRequest*,
                                            zkapi::DriveGroupListIDReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        for (const auto& [id, group] : dg_map) {
            reply->add_dg_ids(static_cast<uint32_t>(id));
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::DriveGroupList(grpc::ServerContext*,
                                          const zkapi::DriveGroupListRequest* request,
                                          zkapi::DriveGroupListReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        // The set drops repeats, so the ids 1, 1 yield one record. The records come in the order
        // of dg_map, not in that of the request.
        const std::set<int32_t> wanted(request->dg_ids().begin(), request->dg_ids().end());
        // One unknown id refuses the whole listing, and this is settled before the first record is
        // added. With `all` set the listed ids are not looked at; with neither `all` nor ids the
        // reply is empty and the status OK.
        if (!request->all()) {
            for (const int32_t id : request->dg_ids()) {
                if (!dg_map.contains(id)) {
                    const std::string text = "DG" + std::to_string(id) + " not found";
                    spdlog::warn("ListDG: {}", text);
                    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
                }
            }
        }
        for (const auto& [id, group] : dg_map) {
            if (request->all() || wanted.contains(id)) {
                fill_dg_info(*this, *group, *reply->add_drive_groups());
            }
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::DriveGroupDescribe(grpc::ServerContext*,
                                              const zkapi::DriveGroupDescribeRequest* request,
                                              zkapi::DriveGroupDescribeReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        const auto found = dg_map.find(request->dg_id());
        if (found == dg_map.end()) {
            const std::string text = "DG" + std::to_string(request->dg_id()) + " not found";
            spdlog::warn("DriveGroupDescribe: {}", text);
            return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
        }
        const ZelkoDriveGroup& group = *found->second;
        zkapi::DriveGroupInfo* info = reply->mutable_drive_group();
        // Shares its base fields with the listing. Only the rebuild speed and the two mode flags
        // are added here, the latter read as single bits of the group's flags word.
        fill_dg_info(*this, group, *info);
        (*info->mutable_attrs())["rebuild_speed"] =
            rebuild_speed_name(static_cast<zkapi::RebuildSpeed>(group.rebuild_speed));
        info->set_is_rescue_mode_enabled((group.flags & zkapi::DGF_RESCUE) != 0);
        info->set_is_readonly_mode_enabled((group.flags & zkapi::DGF_READONLY) != 0);
        return grpc::Status::OK;
    });
}
