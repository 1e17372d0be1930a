// Virtual-drive creation and deletion. Volumes lie end to end after a group's
// reserved head: a new one takes the free run at the end, and only the last
// one can be deleted. A creation flags the volume's disk for its one-time
// preparation by the disk-arrival handler, keyed by the volume's identity word.
#include <limits>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/failed_ids.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

// Counted per group and tested before adding: a group holding seven volumes may get an eighth, one
// holding eight is refused.
constexpr size_t kMaxVds = 8;
// Turns the group's block counts into the bytes shown in refusals, and a row's block count into
// its bytes.
constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kEventVdCreated = 30002;
constexpr uint64_t kEventVdDeleted = 30003;

}  // namespace

grpc::Status ZelkoService::VirtualDriveCreate(grpc::ServerContext*,
                                              const zkapi::VirtualDriveCreateRequest* request,
                                              zkapi::VirtualDriveCreateReply* reply,
                                              bool force_clean) {
    return run_operation(Frame::lock_gate, [&] {
        const std::string dg = "DG" + std::to_string(request->dg_id());
        auto refuse = [](grpc::StatusCode code, const std::string& text) {
            spdlog::error("CreateVD: {}", text);
            return grpc::Status(code, text);
        };
        const auto found = dg_map.find(request->dg_id());
        if (found == dg_map.end()) {
            return refuse(grpc::StatusCode::NOT_FOUND, dg + " not found");
        }
        ZelkoDriveGroup& group = *found->second;
        if (group.vds.size() >= kMaxVds) {
            return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          dg + ": Exceed max VD number " + std::to_string(kMaxVds));
        }
        uint64_t blocks = 0;
        // `all_size` wins over `size`, which is then not looked at. The whole free count is taken
        // as it stands, without the rounding applied to an explicit size.
        if (request->all_size()) {
            blocks = group.free_block_num;
            if (blocks == 0) {
                return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, dg + ": No enough size, free = 0");
            }
        } else if (request->size() == 0) {
            // Not a lack of space: the request asks for none.
            return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                          dg + ": Invalid size 0: give the size in bytes, or all_size for all "
                               "free space (free = " +
                              std::to_string(group.free_block_num * kBlockBytes) + ")");
        } else {
            // Rounded up to whole rows; a size whose rounding would pass
            // 2^64 cannot fit any group (and must not wrap to a small one).
            const uint64_t row_bytes = static_cast<uint64_t>(group.data_member_count()) * kBlockBytes;
            // Compares by subtracting from the maximum, since adding to the size could itself
            // wrap. With three data members a row is 12288 bytes, so a size above 2^64 - 12288 is
            // too large.
            const bool too_large =
                request->size() > std::numeric_limits<uint64_t>::max() - (row_bytes - 1);
            // An oversized request gets 0 blocks only as a filler. The test below must therefore
            // check `too_large` itself, because 0 blocks would pass as fitting.
            blocks = too_large ? 0 : group.align_vd_size(request->size());
            if (too_large || group.free_block_num < blocks) {
                return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              dg + ": No enough size, free = " +
                                  std::to_string(group.free_block_num * kBlockBytes) +
                                  ", need = " + std::to_string(request->size()));
            }
        }
        // The stored record is made first, starting right after the blocks already used, and
        // supplies the volume's number and uuid. The live volume is then built from it.
        zkapi::VirtualDriveConfig* added = config->add_vd(group, group.used_block_num, blocks);
        if (added == nullptr) {
            spdlog::error("CreateVD: {}: no volume record could be made", dg);
            return grpc::Status(grpc::StatusCode::INTERNAL, "");
        }
        // A copy, because the failure path below removes the record that `added` points to, and
        // the reply and the event read the number and uuid after further configuration calls.
        const zkapi::VirtualDriveConfig entry = *added;
        ZelkoVirtualDrive* vd = group.create_vd(entry);
        if (vd == nullptr) {
            // Takes the record back, so the configuration does not list a volume that has no live
            // counterpart.
            config->remove_vd(entry.dg_id(), entry.vd_id());
            return grpc::Status(grpc::StatusCode::INTERNAL, "");
        }
        // Both entries of its own key: a stale clean flag of an earlier
        // volume with this identity must not erase the new disk's layout.
        vd_write_back_pending.insert(vd->id_word);
        // Settled before start(), so that the disk-arrival handler finds the right flags when the
        // disk appears.
        if (force_clean) {
            vd_clean_pending.insert(vd->id_word);
        } else {
            vd_clean_pending.erase(vd->id_word);
        }
        // A failed start does not undo the creation. The volume is still saved and reported as
        // created; just its clean flag is withdrawn, while the write-back flag stays.
        if (vd->start() < 0) {
            vd_clean_pending.erase(vd->id_word);
        }
        save_and_notify();
        reply->set_vd_id(entry.vd_id());
        reply->set_vd_uuid(entry.uuid());
        if (event_db) {
            event_db->insert_event(kEventVdCreated, {{"dg_id", std::to_string(entry.dg_id())},
                                                     {"vd_id", std::to_string(entry.vd_id())}});
        }
        return grpc::Status::OK;
    });
}

grpc::Status ZelkoService::VirtualDriveDelete(grpc::ServerContext*,
                                              const zkapi::VirtualDriveDeleteRequest* request,
                                              zkapi::VirtualDriveDeleteReply* reply) {
    return run_operation(Frame::lock_gate, [&] {
        const uint32_t dg = request->dg_id();
        const std::string dg_name = "DG" + std::to_string(dg);
        // The request's id is unsigned but the map's key is signed. An id above 2147483647 is
        // treated as not found instead of being cast: 4294967295 would turn into -1.
        const auto found = dg > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                               ? dg_map.end()
                               : dg_map.find(static_cast<int32_t>(dg));
        if (found == dg_map.end()) {
            spdlog::warn("DeleteVD: {} not found", dg_name);
            return grpc::Status(grpc::StatusCode::NOT_FOUND, dg_name + " not found");
        }
        ZelkoDriveGroup& group = *found->second;
        // Each id is handled on its own: a refusal is added to the reply's failed list and the
        // loop goes on, so the call answers OK even if nothing was deleted. Callers must read that
        // list. Order counts too: in a group whose last volume is 2, asking for 1 and then 2
        // refuses 1 and deletes 2.
        for (const uint32_t v : request->vd_ids()) {
            auto refuse = [&](uint32_t code, const std::string& text) {
                add_failed_id(reply->add_failed_vds(), "DeleteVD: ", v, code, text);
            };
            // Ids beyond the signed range become -1, which skips the lookup and is reported like
            // any other unknown volume.
            const int32_t vd_id = v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                                      ? -1
                                      : static_cast<int32_t>(v);
            ZelkoVirtualDrive* vd = vd_id < 0 ? nullptr : group.find_vd(vd_id);
            if (vd == nullptr) {
                refuse(5, "VD" + std::to_string(v) + " not found in " + dg_name);
                continue;
            }
            // Deleting a cache in use would leave the served volume pointing at a volume that is
            // gone. The cache must first be detached through VirtualDriveEdit with "none", or the
            // served volume deleted.
            if (const auto served = cached_vds_by_cache_id.find(vd->id_word);
                served != cached_vds_by_cache_id.end()) {
                refuse(9, dg_name + "/VD" + std::to_string(v) + " is a cache VD for DG" +
                              std::to_string(served->second->dg_id) + "/VD" +
                              std::to_string(served->second->vd_id));
                continue;
            }
            // Creation places a new volume after the used blocks and does not look for gaps, so
            // space freed in the middle could not be given out again.
            if (vd_id != group.last_vd_id) {
                refuse(9, "Need to delete from last VD" + std::to_string(group.last_vd_id));
                continue;
            }
            // With force the busy check is not even called.
            if (!request->force() && group.check_vd(vd_id) < 0) {
                refuse(9, "VD" + std::to_string(v) + " is busy");
                continue;
            }
            // The volume's own cache is released first, with the same arguments as a forced
            // removal in VirtualDriveEdit: no flush is started. The result is not looked at, so
            // the deletion goes on and the links are dropped either way.
            if (ZelkoVirtualDrive* cache = vd->cache_vd; cache != nullptr) {
                if (!dg_state_is_active(static_cast<zkapi::DriveGroupState>(cache->state()))) {
                    cache->stop();
                }
                vd->remove_stripe_cache(false, nullptr);
                vd->cache_vd = nullptr;
                cache_vds_by_vd_id.erase(vd->id_word);
                cache->cached_vd = nullptr;
                cached_vds_by_cache_id.erase(cache->id_word);
            }
            // The order matters: the disk goes offline before the volume is stopped and torn down,
            // and delete_vd comes last because `vd` points into the group's table. After it `vd`
            // must not be used, which is why the event below takes its numbers from the request.
            config->remove_vd(static_cast<int32_t>(dg), vd_id);
            set_disk_offline(vd->dev_path(), true);
            group.stop_vd(vd_id);
            vd->destroy_running();
            group.delete_vd(vd_id);
            // Saved once per deleted volume, so a refusal later in the list leaves the earlier
            // deletions already recorded.
            save_and_notify();
            if (event_db) {
                event_db->insert_event(kEventVdDeleted, {{"dg_id", std::to_string(dg)},
                                                         {"vd_id", std::to_string(v)}});
            }
        }
        return grpc::Status::OK;
    });
}
