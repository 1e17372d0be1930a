// Discovery listings: the host's NVMe namespaces and other disks that are not
// yet physical drives of the engine, named as a creation accepts them.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/drive_discovery.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/storage_query.h"

// The returned entries point into `snapshot` and own nothing but their name. They are valid only
// while the caller keeps the snapshot alive and unchanged.
std::vector<FreeNvmeNamespace> select_free_nvme_namespaces(
    const NvmeSubsystemList& snapshot, const std::set<std::string>& system_disk_ids,
    const std::function<bool(const std::string&)>& is_physical_drive) {
    std::vector<FreeNvmeNamespace> selected;
    for (const auto& [nqn, subsystem] : snapshot.subsystems) {
        const bool fabric_only = subsystem.has_no_pcie_ctrl();
        // A drive takes its controller whole and serves one namespace of it:
        // the other namespaces would be taken from the host with it.
        const size_t namespaces = std::max<size_t>(subsystem.namespaces.size(), subsystem.disks);
        // The larger of the two counts decides. One namespace but two disks makes 2, and the
        // subsystem is skipped with a warning; 0 and 0 makes 0, which is skipped silently.
        // Subsystems reached over fabric only pass with any count.
        if (!fabric_only && namespaces != 1) {
            if (namespaces > 1) {
                spdlog::warn("ListNVMe: {} is not listed: its controller has {} namespaces, a drive "
                             "takes a controller with one",
                             nqn, namespaces);
            }
            continue;
        }
        for (const auto& [nsid, ns] : subsystem.namespaces) {
            // The NQN is unique enough for a PCIe subsystem because only one namespace got this
            // far. A fabric subsystem may offer several, and these would all share the NQN, so
            // each goes by its own identifier.
            std::string name = fabric_only ? ns.wwid : nqn;
            // Both lookups use the name chosen above, which is also the key a drive would have in
            // pd_map. Testing the NQN for a fabric namespace would miss drives already taken in.
            if (system_disk_ids.contains(name) || is_physical_drive(name)) {
                continue;
            }
            selected.push_back({std::move(name), &subsystem, &ns});
        }
    }
    return selected;
}

namespace {

// Calls `visit` for each of the host's free NVMe namespaces, for the two NVMe
// listings; a failed snapshot answers 13 with its text.
grpc::Status for_each_free_nvme_namespace(
    const ZelkoService::PdMap& pd_map, const std::function<void(const FreeNvmeNamespace&)>& visit) {
    const std::set<std::string> system_disk_ids = get_system_disk_ids();
    // The snapshot lives only as long as this call, and the entries point into it. A visitor has
    // to copy what it wants to keep, as the two listings do by filling the reply.
    NvmeSubsystemList snapshot;
    // The error returns before the first visit, so a failed snapshot leaves the reply without
    // rows.
    if (const int rc = list_nvme_subsystems(snapshot); rc < 0) {
        const std::string text = "Failed to get system NVMe device: " + std::to_string(rc);
        spdlog::warn("ListNVMe: {}", text);
        return grpc::Status(grpc::StatusCode::INTERNAL, text);
    }
    for (const FreeNvmeNamespace& entry : select_free_nvme_namespaces(
             snapshot, system_disk_ids,
             [&](const std::string& name) { return pd_map.contains(name); })) {
        visit(entry);
    }
    return grpc::Status::OK;
}

}  // namespace

grpc::Status ZelkoService::NVMeDriveList(grpc::ServerContext*, const zkapi::NVMeDriveListRequest*,
                                         zkapi::NVMeDriveListReply* reply) {
    return run_operation(Frame::lock, [&] {
        return for_each_free_nvme_namespace(pd_map, [&](const FreeNvmeNamespace& entry) {
            zkapi::NVMeDrive* row = reply->add_nvme_drives();
            // For a namespace reached over fabric only, this field carries the namespace's
            // identifier, since that is the name a creation accepts.
            row->set_nqn(entry.name);
            row->set_model(entry.subsystem->model);
            row->set_serial(entry.subsystem->serial);
            row->set_fw_rev(entry.subsystem->firmware);
            row->set_dev_path(entry.ns->dev_path);
            row->set_capacity(entry.ns->size);
            row->set_nsid(entry.ns->nsid);
            row->set_address(entry.subsystem->first_ctrl_address());
            row->set_numa_node(entry.subsystem->first_ctrl_numa_node());
            // Constant, because the selection has already left out the namespaces that are drives
            // of the engine. The SCSI listing below handles this differently.
            row->set_binded(false);
        });
    });
}

grpc::Status ZelkoService::NVMeDriveListPath(grpc::ServerContext*,
                                             const zkapi::NVMeDriveListPathRequest*,
                                             zkapi::NVMeDriveListPathReply* reply) {
    return run_operation(Frame::lock, [&] {
        // Goes through the same selection as NVMeDriveList, so for an unchanged host both listings
        // cover the same namespaces.
        return for_each_free_nvme_namespace(pd_map, [&](const FreeNvmeNamespace& entry) {
            reply->add_nvme_paths(entry.ns->dev_path);
        });
    });
}

grpc::Status ZelkoService::SCSIDriveList(grpc::ServerContext*, const zkapi::SCSIDriveListRequest*,
                                         zkapi::SCSIDriveListReply* reply) {
    return run_operation(Frame::lock, [&] {
        const std::set<std::string> system_disk_ids = get_system_disk_ids();
        PathSet paths;
        // Failing to enumerate the disks ends the call with an error, whereas a single disk that
        // cannot be queried further down costs only its own row.
        if (const int rc = list_scsi_disk_paths(paths); rc < 0) {
            const std::string text = "Failed to get system SCSI device: " + std::to_string(rc);
            spdlog::warn("SCSIDriveList: {}", text);
            return grpc::Status(grpc::StatusCode::INTERNAL, text);
        }
        for (const std::string& path : paths) {
            std::string wwid;
            std::string model;
            uint64_t size = 0;
            bool unopened = true;
            if (const int rc = scsi_get_dev_info(path, wwid, model, size, unopened); rc < 0) {
                spdlog::warn("Failed to get info of SCSI disk {}: {}", path, rc);
                continue;
            }
            // The identifier is known only after the query above, so the system disks cannot be
            // dropped any earlier.
            if (system_disk_ids.contains(wwid)) {
                continue;
            }
            zkapi::SCSIDrive* row = reply->add_scsi_drives();
            row->set_wwid(wwid);
            row->set_model(model);
            row->set_dev_path(path);
            row->set_capacity(size);
            // A disk that is already a drive of the engine stays in this listing and is marked as
            // bound, while the NVMe listings omit such entries.
            row->set_binded(pd_map.contains(wwid));
        }
        return grpc::Status::OK;
    });
}
