// Physical-drive creation and deletion: host devices taken into the engine
// (NVMe controllers move to zelkonvme) and given back.
//
// Both run under the core mutex for the whole request (taken here, or held by
// a replacement that calls them). The slow per-drive work (bring-up, the
// metadata wipe and hand-back) runs in one task per drive; `create_lock`
// serialises the tasks' access to the drive records, `pd_map`, the saves and
// the event log with the request thread.
//
// For a replacement neither saves nor announces anything: between its
// deletion and its creation the group's record names a drive whose record is
// gone, and a file saved then would not start the engine. The replacement
// saves once when the group has its member back.
#include <memory>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/task_group.h"
#include "zelkoserver/core/failed_ids.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/string_utils.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/pd_wwid.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

constexpr uint64_t kEventPdCreated = 10007;
constexpr uint64_t kEventPdDeleted = 10008;
constexpr uint32_t kDefaultTimeoutMs = 20000;
constexpr int kMaxPdNumber = 32;

// Holds the core mutex for a request unless its caller (a replacement)
// already does.
std::unique_lock<std::mutex> lock_unless_held(std::mutex& core_mutex, bool held) {
    return held ? std::unique_lock<std::mutex>(core_mutex, std::defer_lock)
                : std::unique_lock<std::mutex>(core_mutex);
}

// A refused device: logged behind the tag, its row answers the code and text.
void fail_row(zkapi::PhysicalDriveCreateResult& row, int code, const std::string& text) {
    spdlog::warn("PDCreate: {}", text);
    row.set_code(code);
    row.set_error_message(text);
}

}  // namespace

std::string ZelkoService::nvme_caps_error_text(const NvmeCapInfo& caps) {
    if (caps.queue_len == 0xDEADBEEF) {
        return "";
    }
    if (caps.mdts >= 1 && caps.mdts <= 4) {
        return "MDTS is too small: " + std::to_string(1u << caps.mdts) + " pages";
    }
    if (caps.mpsmin != 0) {
        return "MPSMIN is not supported: " + std::to_string(caps.mpsmin);
    }
    if (caps.queue_len < 256) {
        return "queue len is too small: " + std::to_string(caps.queue_len);
    }
    if (caps.lba_shift == 9 || caps.lba_shift == 12) {
        return "";
    }
    // Shifts past 63 cannot be a block size; the text still names the shift.
    if (caps.lba_shift < 0 || caps.lba_shift > 63) {
        return "LBA size is not supported: 2^" + std::to_string(caps.lba_shift);
    }
    return "LBA size is not supported: " + std::to_string(1ull << caps.lba_shift);
}

grpc::Status ZelkoService::PhysicalDriveCreate(grpc::ServerContext*,
                                               const zkapi::PhysicalDriveCreateParameter* request,
                                               zkapi::PhysicalDriveCreateReply* reply) {
    auto core_lock = lock_unless_held(core_mutex, request->replace());
    const std::set<std::string> system_disk_ids = get_system_disk_ids();
    if (grpc::Status gate = readiness_gate(); !gate.ok()) {
        return gate;
    }
    // Resolves NVMe names for the whole request; a failed listing leaves it
    // partial and those names then fail to resolve.
    NvmeSubsystemList nvme_subsystems;
    list_nvme_subsystems(nvme_subsystems);

    std::set<std::string> creating_guids;
    std::mutex create_lock;
    TaskGroup tasks;
    for (int j = 0; j < request->nvme_devs_size(); ++j) {
        const std::string name = rtrim_whitespace(request->nvme_devs(j));
        // Rows are separate objects: a task keeps writing its own row while
        // the request appends the next ones.
        zkapi::PhysicalDriveCreateResult* row = reply->add_pds();
        row->set_pd_id(-1);
        row->set_reqname(name);

        std::string guid;
        std::string path;
        zkapi::PhysicalDriveType type = zkapi::PDT_UNKNOWN;
        if (is_win32_device_path(name)) {
            path = name;
            uint32_t drive_type = 0;
            if (get_drive_id_by_devpath(path, guid, drive_type) < 0) {
                fail_row(*row, 5, "Invalid device path " + name);
                continue;
            }
            type = static_cast<zkapi::PhysicalDriveType>(drive_type);
        } else {
            if (parse_pd_wwid(name, path, type, &nvme_subsystems) < 0) {
                // A drive the engine holds has left the host's NVMe driver,
                // so its guid no longer resolves: say what it is instead.
                bool held = false;
                {
                    std::lock_guard lock(create_lock);
                    held = pd_map.contains(name);
                }
                if (held) {
                    row->set_guid(name);
                    fail_row(*row, 6, "Device " + name + " has already been created");
                } else {
                    fail_row(*row, 5, "Invalid GUID " + name);
                }
                continue;
            }
            guid = name;
        }
        row->set_guid(guid);

        if (!creating_guids.insert(guid).second) {
            fail_row(*row, 9, "Device " + guid + " is being created (duplicated operation).");
            continue;
        }
        if (system_disk_ids.contains(guid)) {
            fail_row(*row, 9, "Device " + guid + " is used by rootfs.");
            continue;
        }
        // A placeholder has no host disk to carry a volume.
        if (!request->replace() && type != zkapi::PDT_FAKE && disk_has_volume(path)) {
            fail_row(*row, 9, "Device " + guid + " is busy");
            continue;
        }
        uint32_t timeout_ms = 0;
        if (type == zkapi::PDT_NVME_PCI) {
            std::string nqn, model, serial, firmware, transport;
            uint64_t size = 0;
            if (zelko_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) != 0) {
                fail_row(*row, 9, "Can not get device info for " + path);
                continue;
            }
            const NvmeCapInfo caps;
            if (const std::string text = nvme_caps_error_text(caps); !text.empty()) {
                fail_row(*row, 9, "nvme " + path + " " + text);
                continue;
            }
            timeout_ms = static_cast<uint32_t>(caps.timeout_ms);
        }

        std::unique_lock create_guard(create_lock);
        if (pd_map.contains(guid)) {
            create_guard.unlock();
            fail_row(*row, 6, "Device " + guid + " has already been created");
            continue;
        }
        if (timeout_ms == 0) {
            timeout_ms = kDefaultTimeoutMs;
        }
        uint32_t flags = request->door_bell_forward() ? zkapi::PDF_DBLFWD : 0;
        if (request->no_metadata()) {
            flags |= zkapi::PDF_NO_METADATA;
        }
        const int32_t wanted_id = j < request->pd_ids_size() ? request->pd_ids(j) : -1;
        const int id = config->add_pd(guid, type, flags, wanted_id, timeout_ms,
                                      request->restricted_size() / 512, request->uuid());
        if (id < 0) {
            create_guard.unlock();
            fail_row(*row, 8, "Exceed max PD number: " + std::to_string(kMaxPdNumber));
            continue;
        }
        create_guard.unlock();

        tasks.add([this, id, guid, row, &create_lock, replace = request->replace()] {
            zkapi::PhysicalDriveConfig record;
            {
                std::lock_guard guard(create_lock);
                record = config->message().pd_map_v3().at(id);
            }
            std::shared_ptr<ZelkoPhysicalDrive> drive = create_physical_drive(
                kernel_handle, dma_space, gpu_device, led_manager, ipc_page, record);
            std::lock_guard guard(create_lock);
            if (drive && drive->state != zkapi::PDS_MISSING) {
                config->update_pd(*drive);
                if (drive->pd_type == zkapi::PDT_NVME_PCI) {
                    config->update_pd_slot(*drive);
                }
                pd_map[guid] = drive;
                if (!replace) {
                    save_and_notify();
                }
                if (event_db) {
                    event_db->insert_event(kEventPdCreated, {{"pd_id", std::to_string(id)}});
                }
                row->set_code(0);
                row->set_pd_id(id);
                row->set_pd_uuid(record.uuid());
                return 0;
            }
            const std::string text = "Failed to create PD with \"" + guid + "\"";
            spdlog::warn("PDCreate: {}", text);
            row->set_code(9);
            row->set_error_message(text);
            // Saved at once: another task's save may already hold the
            // record, and a restart must not bring up a drive that was
            // answered as failed.
            config->remove_pd(id);
            if (!replace) {
                config->save(&pd_map);
            }
            return 0;
        });
    }
    tasks.wait_all();
    return grpc::Status::OK;
}

grpc::Status ZelkoService::PhysicalDriveDelete(grpc::ServerContext*,
                                               const zkapi::PhysicalDriveDeleteParameter* request,
                                               zkapi::PhysicalDriveDeleteReply* reply) {
    auto core_lock = lock_unless_held(core_mutex, request->replace());
    if (grpc::Status gate = readiness_gate(); !gate.ok()) {
        return gate;
    }
    std::vector<uint32_t> deleted;
    TaskGroup tasks;
    for (const uint32_t id : request->pd_ids()) {
        auto refuse = [&](uint32_t code, const std::string& text) {
            add_failed_id(reply->add_failed_pds(), "DeletePD: ", id, code, text);
        };
        const std::string pd_name = "PD" + std::to_string(id);
        std::string guid;
        if (id > static_cast<uint32_t>(INT32_MAX) ||
            config->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
            refuse(5, pd_name + " not in zelko config");
            continue;
        }
        const auto found = pd_map.find(guid);
        if (found == pd_map.end()) {
            refuse(5, pd_name + " not in physical_drives");
            continue;
        }
        if ((found->second->flags & zkapi::PDF_USED) != 0) {
            refuse(9, pd_name + " is still used by DG" + std::to_string(found->second->dg_id));
            continue;
        }
        hotspare_manager.remove_pd(guid);
        config->remove_pd(static_cast<int32_t>(id));
        deleted.push_back(id);
        // Shared by the task's copies, so that the task's release of it is
        // the last one and the drive is torn down before its controller goes
        // back to the system driver.
        auto held = std::make_shared<std::shared_ptr<ZelkoPhysicalDrive>>(std::move(found->second));
        pd_map.erase(found);
        tasks.add([held] {
            std::shared_ptr<ZelkoPhysicalDrive> drive = std::move(*held);
            const std::string drive_guid = drive->guid;
            drive->wipe_metadata();
            drive.reset();
            nvme_unbind(drive_guid);
            return 0;
        });
        hotspare_manager.save();
    }
    tasks.wait_all();
    if (!request->replace()) {
        save_and_notify();
    }
    if (event_db) {
        for (const uint32_t id : deleted) {
            event_db->insert_event(kEventPdDeleted, {{"pd_id", std::to_string(id)}});
        }
    }
    return grpc::Status::OK;
}
