// Hot-plug and driver-event handlers: disks and NVMe controllers that arrive
// or leave, and the kernel driver's events about member drives, turned into
// engine actions. They run on the device-event thread, one at a time, and
// serialise with the operations and the worker on the core mutex; a drive of
// a group that came or went has the kernels relaunched before the lock is let
// go.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>
#include <windows.h>
#include <winioctl.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

constexpr uint64_t kEventPdHotPlugged = 10009;
constexpr uint64_t kEventPdHotRemoved = 10010;
// Must stay in lower case: it is searched for in a path that lower_case has already folded.
constexpr char kOwnDiskText[] = "scsi#disk&ven_zelko&prod_virtual_drive";
// The text above has 38 characters, so a path of 37 or fewer cannot contain it and is turned down
// before the folding and search.
constexpr size_t kShortestOwnDiskPath = 37;
// A block-device drive is keyed in pd_map by this prefix followed by its device path, exactly as
// the arrival reports it.
constexpr char kBlockDeviceGuidPrefix[] = "zelko.blk:";

// Cuts trailing blanks only; leading ones stay. With blanks " \t\r\n", "abc \r\n" has its last
// kept character at index 2 and yields the first 3 characters, "abc". A name that is empty or all
// blanks yields an empty string.
std::string trimmed_name(const std::string& name, const char* blanks) {
    const size_t end = name.find_last_not_of(blanks);
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "\\.\PHYSICALDRIVE<n>" of the disk at `devpath`, or empty (logged).
std::string physical_path_of(const std::string& devpath) {
    // Sharing both read and write lets the open succeed beside other holders of the disk that read
    // or write it.
    HANDLE disk = CreateFileA(devpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        spdlog::debug("Failed to open devpath[{}] LastError={}", devpath, GetLastError());
        return "";
    }
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    std::string physical;
    if (DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                        sizeof(number), &returned, nullptr)) {
        // Device number 3 gives "\\.\PHYSICALDRIVE3", the form that handle_disk_added compares
        // with a volume's dev_path().
        physical = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
    } else {
        spdlog::debug("Failed to get drive number. LastError={}", GetLastError());
    }
    // Reached whether or not the query worked, so the handle is released on both paths; physical
    // is still empty after a failed query.
    CloseHandle(disk);
    return physical;
}

std::string pd_state_text(int32_t state) {
    return physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(state));
}

}  // namespace

// Handles an arrival in two independent steps. If the disk is one of the engine's own volumes,
// paths are refreshed and work that waited for the disk is done; then the path is resolved to a
// drive id and, if it passes the type checks, given to handle_pd_added. The first step does not
// end the handler.
void ZelkoService::handle_disk_added(const std::string& devpath) {
    spdlog::debug("{}: {}", "ZelkoService::handle_disk_added", devpath);
    std::lock_guard lock(core_mutex);
    if (!service_ready) {
        return;
    }
    const std::string physical = physical_path_of(devpath);
    if (!physical.empty() && devpath.size() > kShortestOwnDiskPath &&
        lower_case(devpath).find(kOwnDiskText) != std::string::npos) {
        for (auto& [dg, group] : dg_map) {
            const bool read_only =
                (group->flags & (zkapi::DGF_RESCUE | zkapi::DGF_READONLY)) != 0;
            for (auto& [vd, volume] : group->vds) {
                // Must come before the uses of dev_path() below, which would otherwise act on, or
                // compare with, the path from before this arrival.
                volume.refresh_dev_path();
                notifier->push_changes({zkapi::ZELKO_VD});
                if (read_only) {
                    // Every volume of such a group, at every arrival of any
                    // of the engine's disks.
                    if (set_disk_readonly(volume.dev_path(), true) != 0) {
                        spdlog::warn("Failed to set readonly {} of DG{}/VD{}", 1, dg, vd);
                    }
                    // Leaves before the pending sets are looked at, so a volume of a read-only
                    // group keeps its entries there.
                    continue;
                }
                // From here on just the volume whose disk has arrived is handled; the others wait
                // for their own arrival.
                if (volume.dev_path() != physical) {
                    continue;
                }
                // erase tests and consumes the request in one step, so a later arrival of the same
                // disk does not clean the layout again. A volume in both sets is cleaned before
                // write-back is enabled.
                if (vd_clean_pending.erase(volume.id_word) != 0) {
                    volume.clean_layout();
                }
                if (vd_write_back_pending.erase(volume.id_word) != 0) {
                    volume.enable_write_back();
                }
            }
        }
    }
    std::string guid;
    uint32_t drive_type = 0;
    if (get_drive_id_by_devpath(devpath, guid, drive_type) == 0) {
        spdlog::debug("event thread: guid '{}' ({}) added", guid, devpath);
        if (drive_type == zkapi::PDT_NVME_PCI) {
            // A local NVMe disk counts only as the disk of a block-device
            // drive; NVMe members come back through the driver's events.
            spdlog::debug("event thread: got local nvme disk added");
            const std::string key = kBlockDeviceGuidPrefix + devpath;
            // Tested here because handle_pd_added answers an unknown guid with nvme_unbind, which
            // must not happen to an ordinary local disk.
            if (pd_map.count(key) == 0) {
                spdlog::debug("ignore nvme disk");
                return;
            }
            spdlog::debug("event thread: convert guid {} to {}", guid, key);
            guid = key;
        } else if (drive_type == zkapi::PDT_NVME_FABRIC) {
            spdlog::debug("Ignore disk added event from NVMe-of disk");
            return;
        }
        if (handle_pd_added(guid, false)) {
            // core_mutex stays held through the kick: the GPU thread walks dg_map and pd_map while
            // this call waits for its acknowledgement.
            kick_gpu_thread(false);
        }
    }
    spdlog::debug("{} exit", "ZelkoService::handle_disk_added");
}

void ZelkoService::handle_disk_removed(const std::string& devpath) {
    spdlog::debug("{}: {}", "ZelkoService::handle_disk_removed", devpath);
    std::lock_guard lock(core_mutex);
    if (!service_ready) {
        return;
    }
    // The event carries a path but the map is keyed by guid, so the drives are searched one by
    // one, and the handler returns at the first match.
    for (const auto& [guid, drive] : pd_map) {
        if (drive->devpath != devpath) {
            continue;
        }
        if (drive->pd_type == zkapi::PDT_NVME_FABRIC) {
            spdlog::debug("Ignore disk removed event from NVMe-of disk");
            return;
        }
        // The handler may drop the map's entry: the guid is copied first.
        const std::string removed = guid;
        if (handle_pd_removed(removed)) {
            kick_gpu_thread(false);
        }
        spdlog::debug("event thread: guid '{}' ({}) got removed", removed, devpath);
        return;
    }
    spdlog::debug("{} exit", "ZelkoService::handle_disk_removed");
}

void ZelkoService::handle_nvme_subsys_added(const std::string& nqn) {
    const std::string name = trimmed_name(nqn, " \t\r\n");
    std::lock_guard lock(core_mutex);
    spdlog::debug("{}: {}", "ZelkoService::handle_nvme_subsys_added", name);
    if (!service_ready) {
        return;
    }
    auto it = pd_map.find(name);
    if (it == pd_map.end()) {
        return;
    }
    // The cast gives null for a drive of another class, which has no controller to take over.
    auto* drive = dynamic_cast<NVMePCIDrive*>(it->second.get());
    if (drive == nullptr) {
        return;
    }
    // Bound again it would fail the same check, come back here and loop.
    if (drive->failed_check) {
        spdlog::warn("PD{}: last bring-up failed a check; not taking it over again",
                     drive->pd_id);
        return;
    }
    // A keyed drive is unlocked once it is up again (handle_pd_added): a
    // drive that is not bound has no instance to unlock through.
    if (drive->force_kmem) {
        // Sent before nvme_bind, so the driver has the request before the controller is handed to
        // it.
        ioctl_forcekmem_set(kernel_handle, name);
    }
    nvme_bind(name);
}

// Trims spaces alone, while handle_nvme_subsys_added also cuts tabs and line ends. Events that
// come while the service is not ready are logged and then dropped.
void ZelkoService::handle_driver_event(int code, const std::string& nqn) {
    const std::string name = trimmed_name(nqn, " ");
    std::lock_guard lock(core_mutex);
    if (code != 4) {
        spdlog::info("zelko event {} nqn {}", code, name);
    }
    if (!service_ready) {
        return;
    }
    // Codes 0 and 1 change drive state and may relaunch the kernels; 2 and 3 leave a trace line,
    // and other codes do nothing.
    switch (code) {
        case 0:
            if (handle_pd_added(name, true)) {
                kick_gpu_thread(false);
            }
            break;
        case 1:
            if (handle_pd_removed(name)) {
                kick_gpu_thread(false);
            }
            break;
        case 2:
            spdlog::debug("{}", "ZelkoService::handle_pd_reset");
            break;
        case 3:
            spdlog::debug("{}", "ZelkoService::handle_pd_error");
            break;
        default:
            break;
    }
}

// Returns whether the caller must kick the GPU thread, and expects core_mutex to be held. It
// covers an unknown guid, a drive that is back after being missing, and one that arrives again
// without having been removed.
bool ZelkoService::handle_pd_added(const std::string& guid, bool from_driver_event) {
    spdlog::debug("{}", "ZelkoService::handle_pd_added");
    auto it = pd_map.find(guid);
    if (it == pd_map.end()) {
        // A controller zelkonvme took that no drive claims goes back.
        spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
        nvme_unbind(guid);
        return false;
    }
    std::shared_ptr<ZelkoPhysicalDrive> drive = it->second;
    // Once a group's drive has been removed below, a relaunch is owed even if the new bring-up
    // fails. If the drive is in group 2 and hot_plug then returns -5, the result is still true, so
    // that the kernels stop using the old instance.
    bool relaunch = false;
    if (drive->state != zkapi::PDS_MISSING) {
        if (from_driver_event) {
            spdlog::debug("PD{}: ignore hotplug event in state {}", drive->pd_id,
                          pd_state_text(drive->state));
            return false;
        }
        spdlog::warn("PD{}: hotplugged while not removed previously; remove it first",
                     drive->pd_id);
        const int e = drive->hot_remove();
        if (e < 0) {
            spdlog::warn("PD {}: hot-remove failed: {}", drive->pd_id, e);
            return false;
        }
        spdlog::info("PD{} hot-removed", drive->pd_id);
        config->update_pd(*drive);
        save_and_notify();
        if (drive->dg_id >= 0) {
            // The GPU thread unmaps the doorbells of these drives and clears their queue records
            // after the running kernels have exited; doing so here would pull them from under the
            // kernels.
            detached_pds.push_back(drive);
            relaunch = true;
        }
    }
    const int h = drive->hot_plug();
    if (h < 0) {
        spdlog::warn("PD{}: hotplug failed: {}", drive->pd_id, h);
        return relaunch;
    }
    // A keyed drive is unlocked after its bring-up, as at creation; one that
    // stays locked cannot serve I/O: missing, and not re-initialised.
    auto* nvme = dynamic_cast<NVMePCIDrive*>(drive.get());
    // Other drive classes give a null cast and skip the unlock.
    if (nvme != nullptr && nvme->unlock_sed() != 0) {
        spdlog::error("{}: SED unlock failed", drive->guid);
        drive->update_state(-1);
        config->update_pd(*drive);
        save_and_notify();
        return relaunch;
    }
    // Recorded after both bring-up and unlock have succeeded, so a failed arrival leaves no
    // hot-plug event.
    event_db->insert_event(kEventPdHotPlugged, {{"pd_id", std::to_string(drive->pd_id)}});
    // A negative dg_id means the drive belongs to no group, so its own record is stored and
    // nothing is queued for the kernels.
    if (drive->dg_id < 0) {
        config->update_pd(*drive);
        save_and_notify();
        return relaunch;
    }
    auto group = dg_map.find(drive->dg_id);
    if (group != dg_map.end()) {
        if (group->second->state == zkapi::DGS_RESYNC) {
            // The resync starts over; the worker leaves the position alone.
            group->second->sync_pos = 0;
            group->second->sync_restart = true;
        }
        // The next kick disables and resets the queued drives, and resets their queue pairs,
        // before it launches the kernels.
        reinit_pds.push_back(drive);
        config->update_dg(*group->second);
    }
    save_and_notify();
    return true;
}

// Returns true when a drive of a group was removed and the kernels must be relaunched. An unknown
// guid, a drive already missing, a failed removal and a drive without a group all give false. The
// caller holds core_mutex.
bool ZelkoService::handle_pd_removed(const std::string& guid) {
    spdlog::debug("{}: guid '{}'", "ZelkoService::handle_pd_removed", guid);
    auto it = pd_map.find(guid);
    if (it == pd_map.end()) {
        return false;
    }
    std::shared_ptr<ZelkoPhysicalDrive> drive = it->second;
    // The same departure reported twice stops here, so it adds no second event and no second entry
    // in detached_pds.
    if (drive->state == zkapi::PDS_MISSING) {
        spdlog::warn("PD{}: already missing", drive->pd_id);
        return false;
    }
    const int d = drive->hot_remove();
    // On failure nothing is recorded, stored or detached.
    if (d < 0) {
        spdlog::warn("PD{}: hot-remove failed: {}", drive->pd_id, d);
        return false;
    }
    event_db->insert_event(kEventPdHotRemoved, {{"pd_id", std::to_string(drive->pd_id)}});
    config->update_pd(*drive);
    save_and_notify();
    if (drive->dg_id >= 0) {
        // The list shares ownership, so the drive object outlives its map entry until the GPU
        // thread has released its doorbells.
        detached_pds.push_back(drive);
        return true;
    }
    return false;
}
