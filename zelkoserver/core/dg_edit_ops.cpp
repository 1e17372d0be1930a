// Drive-group editing: the rebuild speed, the members' locate LEDs, rescue
// mode for a failed group, and forcing a failed group back online.
//
// A new speed reaches the kernels at once only while they use it (a rebuild,
// an initialisation, a resync or a check); the flag changes always relaunch
// them, since the relaunch evaluates and publishes the group's new state.
// Refusals change nothing.
#include <algorithm>
#include <cctype>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/core/refusal.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

// The speeds a request may choose; anything else (the extreme speed too) is
// refused.
int32_t parse_rebuild_speed(const std::string& lowered) {
    if (lowered == "low") {
        return zkapi::RBS_LOW;
    }
    if (lowered == "normal") {
        return zkapi::RBS_NORMAL;
    }
    if (lowered == "high") {
        return zkapi::RBS_HIGH;
    }
    return zkapi::RBS_PLACE_HOLDER;
}

}  // namespace

grpc::Status ZelkoService::DriveGroupEdit(grpc::ServerContext*,
                                          const zkapi::DriveGroupEditRequest* request,
                                          zkapi::DriveGroupEditReply*) {
    return run_operation(Frame::lock_gate, [&] {
        const int32_t dg_id = request->dg_id();
        const std::string dg_name = "DG" + std::to_string(dg_id);
        const auto found = dg_map.find(dg_id);
        if (found == dg_map.end()) {
            spdlog::warn("DriveGroupEdit: {} not found", dg_name);
            return grpc::Status(grpc::StatusCode::NOT_FOUND, dg_name + " not found");
        }
        ZelkoDriveGroup& group = *found->second;
        const std::string& attr = request->attr();
        const std::string& val = request->val();
        const bool failed = (group.flags & zkapi::DGF_INCONSISTENT) != 0;

        if (attr == "rebuild_speed") {
            std::string lowered = val;
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const int32_t speed = parse_rebuild_speed(lowered);
            if (speed == zkapi::RBS_PLACE_HOLDER) {
                return refuse("", grpc::StatusCode::INVALID_ARGUMENT,
                              "DriveGroupEdit: invalid speed value: " + lowered,
                              spdlog::level::warn);
            }
            if (speed == group.rebuild_speed) {
                return refuse("", grpc::StatusCode::FAILED_PRECONDITION,
                              "DriveGroupEdit: rebuild_speed is already " + lowered,
                              spdlog::level::warn);
            }
            if (group.set_rebuild_speed(speed)) {
                kick_gpu_thread(false);
            }
            config->update_dg(group);
            save_and_notify();
            spdlog::info("DG{}: rebuild speed changed to {}", dg_id, lowered);
            return grpc::Status::OK;
        }
        if (attr == "locating") {
            if (val != "start" && val != "stop") {
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
            }
            const bool on = val == "start";
            spdlog::info("DG{}: {} locating", dg_id, on ? "Start" : "Stop");
            for (const auto& member : group.members) {
                show_locating(*member, on);
                config->update_pd(*member);
            }
            save_and_notify();
            return grpc::Status::OK;
        }
        if (attr == "rescue_mode") {
            if (val != "on") {
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + val);
            }
            if (!failed) {
                return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                    dg_name + " is not in failed state");
            }
            if ((group.flags & zkapi::DGF_RESCUE) != 0) {
                return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                    dg_name + " is already in rescue mode");
            }
            group.flags |= zkapi::DGF_RESCUE;
            return commit_dg_flags(group);
        }
        if (attr == "marker") {
            // Only one marker exists; any other value is refused like the
            // unknown values of the other attributes.
            if (val != "forced_online") {
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + val);
            }
            if (!failed) {
                return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                    dg_name + " is not in failed state");
            }
            group.flags &= ~static_cast<uint32_t>(zkapi::DGF_INCONSISTENT);
            return commit_dg_flags(group);
        }
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
    });
}

grpc::Status ZelkoService::commit_dg_flags(ZelkoDriveGroup& group) {
    config->update_dg(group);
    save_and_notify();
    // The relaunch evaluates and publishes the group's state under its new
    // flags: rescue mode, or what its members give once it is no longer failed.
    kick_gpu_thread(false);
    return grpc::Status::OK;
}
