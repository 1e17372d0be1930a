// Virtual-drive queries: the volume numbers of a group, a summary per volume
// and the record of one volume. They change nothing.
#include <limits>
#include <set>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

// The fields a summary and a full record share. The uuid is kept only in the
// volume's stored record.
template <class Info>
void fill_vd_info(const ZelkoConfig& config, const ZelkoVirtualDrive& vd, Info& info) {
    info.set_dg_id(vd.dg_id);
    info.set_vd_id(vd.vd_id);
    // The record is looked up with find at both levels, so a query cannot add an entry. If the
    // group or the volume has no record, the uuid is left unset and the other fields are still
    // filled in.
    const auto& groups = config.message().dg_map();
    if (const auto group = groups.find(vd.dg_id); group != groups.end()) {
        const auto& volumes = group->second.virtual_drives_map();
        if (const auto stored = volumes.find(vd.vd_id); stored != volumes.end()) {
            info.set_uuid(stored->second.uuid());
        }
    }
    // A count of blocks, not bytes.
    info.set_block_num(vd.block_num);
    info.set_state(static_cast<zkapi::DriveGroupState>(vd.state()));
    info.set_dev_path(vd.display_dev_path(false));
}

}  // namespace

grpc::Status ZelkoService::VirtualDriveListID(grpc::ServerContext*,
                                              const zkapi::VirtualDriveListIDRequest* request,
                                              zkapi::VirtualDriveListIDReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        // An unknown group, or an id too large for the signed key, gives OK with an empty list.
        // VirtualDriveDescribe, by contrast, answers NOT_FOUND for a missing group. Without the
        // range test 4294967295 would be looked up as -1.
        if (request->dg_id() <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
            if (const auto found = dg_map.find(static_cast<int32_t>(request->dg_id()));
                found != dg_map.end()) {
                for (const auto& [number, vd] : found->second->vds) {
                    reply->add_vd_ids(static_cast<uint32_t>(number));
                }
            }
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::VirtualDriveList(grpc::ServerContext*,
                                            const zkapi::VirtualDriveListRequest* request,
                                            zkapi::VirtualDriveListReply* reply) {
    // The filters come from the request alone: built before the lock.
    const std::set<int32_t> groups(request->dg_ids().begin(), request->dg_ids().end());
    // As sets, repeated ids in the request have no effect: a volume is listed once however often
    // its number is given.
    const std::set<int32_t> numbers(request->vd_ids().begin(), request->vd_ids().end());
    // An empty filter lets everything through, and `all` overrides both filters. For example,
    // group ids {0} with no volume ids lists all volumes of DG0, while volume ids {1} with no
    // group ids lists VD1 of each group that has one.
    const bool all_groups = request->all() || groups.empty();
    const bool all_numbers = request->all() || numbers.empty();
    return run_operation(Frame::lock_gate, [&] {
        for (const auto& [id, group] : dg_map) {
            // A volume must pass both filters. Ids that match nothing are skipped silently, so the
            // reply may be empty and still OK.
            if (!all_groups && !groups.contains(id)) {
                continue;
            }
            for (const auto& [number, vd] : group->vds) {
                if (!all_numbers && !numbers.contains(number)) {
                    continue;
                }
                zkapi::VirtualDriveAbstract* row = reply->add_virtual_drives();
                fill_vd_info(*config, vd, *row);
                // Nothing here exports a volume: `exported` stays false.
            }
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::VirtualDriveDescribe(grpc::ServerContext*,
                                                const zkapi::VirtualDriveDescribeRequest* request,
                                                zkapi::VirtualDriveDescribeReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        auto refuse = [](const std::string& text) {
            spdlog::warn("VirtualDriveDescribe: {}", text);
            return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
        };
        const std::string dg = "DG" + std::to_string(request->dg_id());
        const auto found = dg_map.find(request->dg_id());
        if (found == dg_map.end()) {
            return refuse(dg + " not found");
        }
        // The requested ids are put in before the volume is looked up; for a volume that exists,
        // fill_vd_info then sets them again from the live object.
        zkapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
        info->set_dg_id(request->dg_id());
        info->set_vd_id(request->vd_id());
        // Points into the group's table, so it may be used only inside this operation; everything
        // needed is copied into the reply before returning.
        const ZelkoVirtualDrive* vd = found->second->find_vd(request->vd_id());
        if (vd == nullptr) {
            return refuse(dg + "/VD" + std::to_string(request->vd_id()) + " not found");
        }
        fill_vd_info(*config, *vd, *info);
        // The model and the NQN belong to the full record alone; the summary rows of
        // VirtualDriveList do not get them, which is why they are set outside the shared helper.
        info->set_model(vd->model);
        info->set_nqn(vd->nqn);
        return grpc::Status::OK;
    });
}
