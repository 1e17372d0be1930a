// Physical-drive editing: one attribute of one drive per request (its
// administrative marker, its hot-spare assignment or its locate LED).
//
// A marker that takes a group member out of service or back into it changes
// what the kernels must serve: the member is queued for the doorbell release
// (leaving) or for re-initialisation (returning), and the kernels relaunch
// before the answer. Refusals change nothing and are not logged. A hot-spare
// value is "none", "global" or a list of existing groups' ids; a list that
// names anything else is refused whole.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/string_utils.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

grpc::Status not_in_valid_state(const ZelkoPhysicalDrive& drive, int32_t pd_id) {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        "PD" + std::to_string(pd_id) + " not in valid state: " +
            physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(drive.state)));
}

// A group id of a hot-spare list. strtol skips leading blanks and stops at
// the first character that does not fit, so "08" would read as 0 and "abc"
// as 0 without complaint: only a text that is entirely one number in
// decimal, 0x-hexadecimal or 0-octal form counts.
std::optional<int32_t> parse_whole_id(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        return std::nullopt;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 0);
    if (end == begin || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

grpc::Status ZelkoService::PhysicalDriveEdit(grpc::ServerContext*,
                                             const zkapi::PhysicalDriveEditRequest* request,
                                             zkapi::PhysicalDriveEditReply*) {
    return run_operation(Frame::lock, [&] {
    const int32_t pd_id = request->pd_id();
    const std::string& attr = request->attr();
    const std::string& val = request->val();
    spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", pd_id, attr, val);
    if (grpc::Status gate = readiness_gate(); !gate.ok()) {
        return gate;
    }
    std::string guid;
    const auto found = config->get_pd_guid(pd_id, guid) == 0 ? pd_map.find(guid) : pd_map.end();
    if (found == pd_map.end()) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(pd_id) + " not found");
    }
    const std::shared_ptr<ZelkoPhysicalDrive> drive = found->second;

    if (attr == "marker") {
        return edit_pd_marker(drive, val);
    }
    if (attr == "hotspare") {
        const bool spare = (drive->flags & zkapi::PDF_HOTSPARE) != 0;
        const bool allowed = spare ? drive->state != zkapi::PDS_UNCONFIGURED_BAD || val == "none"
                                   : drive->state == zkapi::PDS_UNCONFIGURED_GOOD;
        if (!allowed) {
            return not_in_valid_state(*drive, pd_id);
        }
        // The whole value is read before anything changes: a list with one
        // id that names no group is refused, not applied in part.
        std::set<int32_t> groups;
        if (val == "global") {
            groups.insert(HotspareManager::kGlobal);
        } else if (val != "none") {
            std::vector<std::string> pieces;
            split_string(val, ", ", pieces);
            for (const std::string& piece : pieces) {
                const std::optional<int32_t> id = parse_whole_id(piece);
                if (!id || !dg_map.contains(*id)) {
                    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                        "Invalid DG ID for hotspare: " + piece);
                }
                groups.insert(*id);
            }
        }
        hotspare_manager.remove_pd(drive->guid);
        // A drive may carry the flag without a binding the manager knows of
        // (a record stored that way): leaving the spares clears it in any case.
        if ((drive->flags & zkapi::PDF_HOTSPARE) != 0) {
            drive->flags &= ~static_cast<uint32_t>(zkapi::PDF_HOTSPARE);
            drive->update_state(0);
        }
        if (!groups.empty()) {
            hotspare_manager.set_pd_dgs(drive, groups);
        }
        config->update_pd(*drive);
        hotspare_manager.save();
        save_and_notify();
        return grpc::Status::OK;
    }
    if (attr == "locating") {
        if (val == "start") {
            spdlog::info("PD{}: Start locating", pd_id);
            show_locating(*drive, true);
        } else if (val == "stop") {
            spdlog::info("PD{}: Stop locating", pd_id);
            show_locating(*drive, false);
        } else {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
        }
        config->update_pd(*drive);
        save_and_notify();
        return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
    });
}

void ZelkoService::show_locating(ZelkoPhysicalDrive& drive, bool on) {
    const LedTarget target = drive.get_led_status();
    if (on) {
        led_manager->set_locate_led(target);
        drive.flags |= zkapi::PDF_LOCATING;
    } else {
        // The LED shows the drive's state again.
        led_manager->set_state_led(target);
        drive.flags &= ~static_cast<uint32_t>(zkapi::PDF_LOCATING);
    }
}

grpc::Status ZelkoService::edit_pd_marker(const std::shared_ptr<ZelkoPhysicalDrive>& drive,
                                          const std::string& val) {
    const zkapi::PhysicalDriveMarker marker = parse_physical_drive_marker(val);
    if (marker == zkapi::PDM_UNKNOWN) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker");
    }
    const int rc = drive->set_marker(marker);
    if (rc < 0) {
        return not_in_valid_state(*drive, drive->pd_id);
    }
    // Only a member that entered or left online/rebuild changes what the
    // kernels serve; a change between two states out of service (failed to
    // offline) is saved alone.
    const auto group = drive->dg_id >= 0 ? dg_map.find(drive->dg_id) : dg_map.end();
    if ((rc == kPdBecameHealthy || rc == kPdBecameUnhealthy) && group != dg_map.end()) {
        ZelkoDriveGroup& dg = *group->second;
        if (rc == kPdBecameHealthy) {
            if (dg.state == zkapi::DGS_RESYNC) {
                // The resync starts over at the next launch; the worker's
                // progress poll keeps the position until the group's state is
                // evaluated again.
                dg.sync_pos = 0;
                dg.sync_restart = true;
            }
            if (drive->reset() == 0) {
                reinit_pds.push_back(drive);
            }
            config->update_dg(dg);
        } else {
            detached_pds.push_back(drive);
        }
        config->update_pd(*drive);
        save_and_notify();
        kick_gpu_thread(false);
        return grpc::Status::OK;
    }
    config->update_pd(*drive);
    save_and_notify();
    return grpc::Status::OK;
}
