// Physical-drive replacement: a new device takes the place of a failed,
// offline or missing group member, under the member's id, uuid and slot, and
// is rebuilt from the group's redundancy.
//
// Every check runs before anything changes. Then the old drive leaves the
// group, is deleted and the new drive is created, both in their replacing
// form (they run under this request's core mutex and neither saves), and the
// new drive joins the group in the old slot. When the creation fails, the old
// device is taken in again under its id and put back into its slot. Either
// way the configuration is saved once, with the group whole again.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/refusal.h"
#include "zelkoserver/platform/string_utils.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/nvme_subsystem.h"
#include "zelkoserver/platform/storage_query.h"
#include "zelkoserver/platform/string_utils.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/device_drives.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/pd_wwid.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

// What a placeholder device offers, in 512-byte sectors.
constexpr uint64_t kPlaceholderSectors = 0x80000000;

// Every refusal of the operation is logged behind this tag.
constexpr const char* kReplaceTag = "PDReplace: ";

std::string type_name(uint32_t type) {
    return physical_drive_type_name(static_cast<zkapi::PhysicalDriveType>(type));
}

// What the old drive was, kept past its deletion for the new drive's
// creation and for taking the old device in again.
struct OldDrive {
    uint32_t type = 0;
    uint32_t flags = 0;
    bool doorbell_forwarding = false;
    uint32_t timeout_ms = 0;
    uint64_t restricted_nr_sects = 0;
    uint64_t uuid = 0;
    std::string guid;
    int slot = -1;
};

}  // namespace

grpc::Status ZelkoService::PhysicalDriveReplace(grpc::ServerContext*,
                                                const zkapi::PhysicalDriveReplaceRequest* request,
                                                zkapi::PhysicalDriveReplaceReply*) {
    const std::string new_dev = rtrim_whitespace(request->new_dev());
    const int32_t old_pd_id = request->old_pd_id();
    const std::string old_name = "PD" + std::to_string(old_pd_id);
    if (grpc::Status gate = readiness_gate(); !gate.ok()) {
        return gate;
    }
    std::lock_guard core_lock(core_mutex);
    // A stop may have come between the first look and the lock: it leaves
    // records without drives behind.
    if (grpc::Status gate = readiness_gate(); !gate.ok()) {
        return gate;
    }

    std::string path;
    std::string guid;
    uint32_t type = zkapi::PDT_UNKNOWN;
    if (is_win32_device_path(new_dev)) {
        path = new_dev;
        if (get_drive_id_by_devpath(path, guid, type) < 0) {
            return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND,
                          "Not found device path " + path);
        }
    } else {
        NvmeSubsystemList snapshot;
        if (list_nvme_subsystems(snapshot) < 0) {
            return refuse(kReplaceTag, grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
        }
        guid = new_dev;
        zkapi::PhysicalDriveType parsed = zkapi::PDT_UNKNOWN;
        if (parse_pd_wwid(guid, path, parsed, &snapshot) < 0) {
            return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND,
                          "Not found device guid " + guid);
        }
        type = parsed;
    }
    // Before any look at the old drive: a device in use is never taken.
    if (disk_has_volume(path)) {
        return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                      "Device " + guid + " is busy", spdlog::level::warn);
    }

    std::string old_guid;
    const auto found =
        config->get_pd_guid(old_pd_id, old_guid) == 0 ? pd_map.find(old_guid) : pd_map.end();
    if (found == pd_map.end() || !found->second) {
        return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND, old_name + " not found",
                      spdlog::level::off);
    }
    std::shared_ptr<ZelkoPhysicalDrive> old = found->second;
    spdlog::info("PD{}: Replace with {}", old_pd_id, new_dev);

    if (type != static_cast<uint32_t>(old->pd_type)) {
        return refuse(kReplaceTag, grpc::StatusCode::UNAVAILABLE,
                      "New device " + path + " type " + type_name(type) + " not match PD" +
                          std::to_string(old->pd_id) + " type " + type_name(old->pd_type));
    }
    if (old->dg_id == -1) {
        return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                      "Cannot replace PD which is not in DG, please use \"delete\" "
                      "command to delete PD and \"create\" desired PD",
                      spdlog::level::off);
    }
    const int32_t dg_id = old->dg_id;
    const auto group_entry = dg_map.find(dg_id);
    if (group_entry == dg_map.end() || !group_entry->second) {
        return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND, old_name + " not found",
                      spdlog::level::off);
    }
    const std::shared_ptr<ZelkoDriveGroup> dg = group_entry->second;
    if (!dg_state_is_active(static_cast<zkapi::DriveGroupState>(dg->state))) {
        return refuse(
            kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
            "DG" + std::to_string(dg_id) + " not active; Replacing PD of it does not make sense.",
            spdlog::level::off);
    }

    uint64_t sectors = 0;
    switch (type) {
        case zkapi::PDT_NVME_PCI: {
            std::string nqn, model, serial, firmware, transport;
            uint64_t size = 0;
            if (zelko_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) != 0) {
                return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND,
                              "Failed to get info of " + path);
            }
            const NvmeCapInfo caps;
            if (const std::string text = nvme_caps_error_text(caps); !text.empty()) {
                return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                              "New device " + new_dev + " " + text);
            }
            if ((old->flags & zkapi::PDF_NO_METADATA) == 0) {
                // A device smaller than the metadata area has no room at all.
                size = size > kDeviceDriveMetadataBytes ? size - kDeviceDriveMetadataBytes : 0;
            }
            sectors = size / 512;
            break;
        }
        case zkapi::PDT_NVME_FABRIC: {
            NvmeSubsystemList snapshot;
            if (list_nvme_subsystems(snapshot) < 0) {
                return refuse(kReplaceTag, grpc::StatusCode::UNAVAILABLE,
                              "Failed to scan nvme root");
            }
            const auto ref = snapshot.by_wwid.find(guid);
            const auto subsystem = ref == snapshot.by_wwid.end()
                                       ? snapshot.subsystems.end()
                                       : snapshot.subsystems.find(ref->second.nqn);
            if (subsystem == snapshot.subsystems.end() ||
                !subsystem->second.namespaces.contains(ref->second.nsid)) {
                return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND, "Failed to find " + path);
            }
            sectors = subsystem->second.namespaces.at(ref->second.nsid).size / 512;
            break;
        }
        case zkapi::PDT_SCSI:
        case zkapi::PDT_GENERIC_BLK: {
            uint64_t size = 0;
            if (get_disk_size(path, size) < 0) {
                return refuse(kReplaceTag, grpc::StatusCode::NOT_FOUND,
                              "Failed to get size of " + path);
            }
            sectors = size / 512;
            break;
        }
        case zkapi::PDT_FAKE:
            sectors = kPlaceholderSectors;
            break;
        default:
            return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                          "Unknown new device type " + type_name(type));
    }
    const uint64_t need = dg->member_sectors();
    if (sectors < need) {
        return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                      new_dev + " is too small (" + std::to_string(sectors) + " < " +
                          std::to_string(need) + ")");
    }
    if (pd_map.contains(guid)) {
        return refuse(kReplaceTag, grpc::StatusCode::ALREADY_EXISTS,
                      "New device " + new_dev + " has already created");
    }
    if (old->state != zkapi::PDS_FAILED && old->state != zkapi::PDS_OFFLINE &&
        old->state != zkapi::PDS_MISSING) {
        return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                      old_name + " not in FAILED|OFFLINE|MISSING state", spdlog::level::off);
    }
    if (get_system_disk_ids().contains(guid)) {
        return refuse(kReplaceTag, grpc::StatusCode::FAILED_PRECONDITION,
                      "New device " + new_dev + " is used by rootfs.");
    }

    // From here on the group is one member short until a drive is back in
    // the slot.
    const int slot = dg->remove_member(old);
    if (slot < 0) {
        return refuse("DGReplace: ", grpc::StatusCode::NOT_FOUND,
                      "Failed to remove " + old_name + " from DG" + std::to_string(dg_id));
    }
    OldDrive before;
    before.type = static_cast<uint32_t>(old->pd_type);
    before.flags = old->flags;
    before.doorbell_forwarding = old->dbl_fwd;
    before.timeout_ms = old->timeout_ms;
    before.restricted_nr_sects = old->restricted_nr_sects;
    before.uuid = old->uuid;
    before.guid = old->guid;
    before.slot = slot;
    // The deletion's task must hold the last reference: the drive is torn
    // down before its controller goes back to the system driver.
    old.reset();

    zkapi::PhysicalDriveDeleteParameter deletion;
    deletion.add_pd_ids(static_cast<uint32_t>(old_pd_id));
    deletion.set_replace(true);
    zkapi::PhysicalDriveDeleteReply deleted;
    if (grpc::Status status = PhysicalDriveDelete(nullptr, &deletion, &deleted); !status.ok()) {
        spdlog::error("PDReplace: Failed to delete PD{}", old_pd_id);
        return status;
    }

    zkapi::PhysicalDriveCreateParameter creation;
    creation.add_nvme_devs(guid);
    creation.add_pd_ids(old_pd_id);
    creation.set_replace(true);
    creation.set_door_bell_forward(before.doorbell_forwarding);
    creation.set_no_metadata((before.flags & zkapi::PDF_NO_METADATA) != 0);
    creation.set_uuid(before.uuid);
    creation.set_restricted_size(0);
    zkapi::PhysicalDriveCreateReply created;
    grpc::Status failure = PhysicalDriveCreate(nullptr, &creation, &created);
    std::shared_ptr<ZelkoPhysicalDrive> drive;
    if (!failure.ok() || created.pds_size() == 0) {
        spdlog::error("PDReplace: Unexpected error to create PD with new device {}", new_dev);
        if (failure.ok()) {
            // Never answer success for a drive that was not made.
            failure = grpc::Status(grpc::StatusCode::INTERNAL,
                                   "Unexpected error to create PD with new device " + new_dev);
        }
    } else if (created.pds(0).code() != 0) {
        spdlog::error("PDReplace: Failed to create PD with new device {}", new_dev);
        failure = grpc::Status(static_cast<grpc::StatusCode>(created.pds(0).code()),
                               created.pds(0).error_message());
    } else if (const auto made = pd_map.find(guid); made == pd_map.end() || !made->second) {
        failure = refuse(kReplaceTag, grpc::StatusCode::UNKNOWN,
                         "Cannot find new created PD" + std::to_string(old_pd_id));
    } else {
        drive = made->second;
    }

    if (drive) {
        dg->replace_member(drive, slot);
        // Saved before the GPU thread takes the new drive over: its
        // re-initialisation resets the drive, and a metadata write to it
        // still under way would be lost and fail the save.
        config->update_dg(*dg);
        save_and_notify();
        reinit_pds.push_back(drive);
        kick_gpu_thread(false);
        spdlog::info("PD{}: Replace with {} successfully", old_pd_id, new_dev);
        return grpc::Status::OK;
    }

    // The old device goes back into its slot under its id, due for a
    // rebuild from the start. The kernels keep serving the group without the
    // slot until their next relaunch.
    spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", before.guid);
    const int id =
        config->add_pd(before.guid, static_cast<int32_t>(before.type), before.flags, old_pd_id,
                       before.timeout_ms, before.restricted_nr_sects, before.uuid);
    if (id < 0) {
        spdlog::error("PDReplace: Failed to recover previous PD {}: {}", before.guid, id);
        return failure;
    }
    const zkapi::PhysicalDriveConfig record = config->message().pd_map_v3().at(id);
    std::shared_ptr<ZelkoPhysicalDrive> previous =
        create_physical_drive(kernel_handle, dma_space, gpu_device, led_manager, ipc_page, record);
    if (!previous) {
        spdlog::error("PDReplace: Failed to recover previous PD {}", before.guid);
        config->remove_pd(id);
        return failure;
    }
    pd_map[before.guid] = previous;
    dg->replace_member(previous, slot);
    if (before.type == zkapi::PDT_NVME_PCI &&
        ioctl_set_dg_id(kernel_handle, before.guid, dg_id) < 0) {
        spdlog::warn(
            "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since "
            "we don't use this PD any more");
    }
    config->update_pd(*previous);
    save_and_notify();
    return failure;
}
