#include "zelkoserver/storage/device_drives.h"

#include <cstring>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/nvme_subsystem.h"
#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/platform/storage_query.h"

namespace {

// The prefix of a block device's guid; the device path follows it.
constexpr size_t kBlockGuidPrefix = 10;
constexpr int32_t kDeviceQueueLengthShift = 9;  // 512 entries
constexpr int32_t kDeviceLbaShift = 9;

}  // namespace

uint64_t device_usable_sectors(uint64_t size_bytes, uint64_t restricted) {
    uint64_t sectors = (size_bytes - kDeviceDriveMetadataBytes) / 512;
    if (restricted != 0 && restricted < sectors) {
        sectors = restricted;
    }
    return sectors / 8 * 8;
}

// ---- common to the device kinds ----

DeviceDrive::~DeviceDrive() {
    if (state != zkapi::PDS_MISSING) {
        ioctl_blk_destroy(kernel_handle, static_cast<uint32_t>(pd_qp_id));
    }
    if (drives_led) {
        ZelkoLedManager::get_instance(nullptr)->release_led(get_led_status());
    }
    spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

void DeviceDrive::clear_geometry() {
    pd_qp_id = -1;
    nrq = 0;
    qlen = 0;
    lba_shift = 0;
    usable_sectors = 0;
}

int DeviceDrive::create_instance(uint64_t size_bytes, int event, int* create_rc) {
    if (size_bytes <= kDeviceDriveTooSmall) {
        spdlog::error("PD{} size too small: {}", pd_id, size_bytes);
        update_state(-1);
        return kErrInvalid;
    }
    blk_params = BlkCreateParams{};
    const uint32_t queues = kDeviceDriveQueues;
    std::memcpy(blk_params.head + 4, &queues, sizeof(queues));
    std::strncpy(blk_params.path, devpath.c_str(), sizeof(blk_params.path) - 1);
    if (int rc = ioctl_blk_create(kernel_handle, &blk_params); rc < 0) {
        if (create_rc != nullptr) {
            *create_rc = rc;
        }
        update_state(-1);
        return kErrInvalid;
    }
    uint32_t instance = 0;
    std::memcpy(&instance, blk_params.head, sizeof(instance));
    pd_qp_id = static_cast<int32_t>(instance);
    nrq = kDeviceDriveQueues;
    qlen = kDeviceQueueLengthShift;
    lba_shift = kDeviceLbaShift;
    usable_sectors = device_usable_sectors(size_bytes, restricted_nr_sects);
    update_state(event);
    return 0;
}

GPUDeviceMemory DeviceDrive::doorbell_memory() {
    return dma_space ? dma_space->pd_instance_memory(pd_qp_id) : GPUDeviceMemory{};
}

int DeviceDrive::reset_device() {
    const int rc = ioctl_blk_reset(kernel_handle, static_cast<uint32_t>(dg_id),
                                   static_cast<uint32_t>(pd_qp_id));
    if (rc < 0) {
        spdlog::error("Failed to reset PD{}", pd_id);
        return rc;
    }
    return 0;
}

int DeviceDrive::internal_io(InternalIoParams& params) {
    if (params.request != 0 && params.request != 1) {
        // Among them a flush: the device kinds have no way to send one.
        spdlog::error("Unknown internal req type {}", params.request);
        return -1;
    }
    const int rc = disk_rw(devpath, reinterpret_cast<void*>(params.data), params.offset,
                           params.length, params.request == 0);
    if (rc != 0) {
        spdlog::error("PD{}: Failed to do internal IO: {}", pd_id, rc);
        return rc;
    }
    return 0;
}

int DeviceDrive::hot_remove() {
    if (state == zkapi::PDS_MISSING) {
        spdlog::warn("PD{}/{} hotremoved in missing state", pd_id,
                     std::string(blk_params.path, strnlen(blk_params.path, sizeof(blk_params.path))));
        return kErrAlready;
    }
    update_state(-1);
    ioctl_blk_destroy(kernel_handle, static_cast<uint32_t>(pd_qp_id));
    pd_qp_id = -1;
    blk_params = BlkCreateParams{};
    return 0;
}

int DeviceDrive::report_hot_plug(int rc, const char* failure) {
    if (rc < 0) {
        spdlog::error(fmt::runtime(failure), pd_id);
        return rc;
    }
    spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath,
                 physical_drive_state_name(state));
    return 0;
}

// ---- NVMe namespaces of fabric subsystems ----

NVMeFabricDrive::NVMeFabricDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                                 std::shared_ptr<DMASpace> dma_space,
                                 std::shared_ptr<GPUDevice> gpu_device,
                                 std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                                 const zkapi::PhysicalDriveConfig& config)
    : DeviceDrive(std::move(kernel_handle), std::move(dma_space), std::move(gpu_device),
                  std::move(led_manager), ipc_page, config) {
    init_fabric(0);
}

int NVMeFabricDrive::init_fabric(int event) {
    clear_geometry();
    NvmeSubsystemList list;
    if (int rc = list_nvme_subsystems(list); rc < 0) {
        update_state(-1);
        return rc;
    }
    const auto ref = list.by_wwid.find(guid);
    if (ref == list.by_wwid.end()) {
        update_state(-1);
        return 0;
    }
    const auto subsystem = list.subsystems.find(ref->second.nqn);
    if (subsystem == list.subsystems.end()) {
        update_state(-1);
        return 0;
    }
    const auto ns = subsystem->second.namespaces.find(ref->second.nsid);
    if (ns == subsystem->second.namespaces.end()) {
        update_state(-1);
        return 0;
    }
    devpath = ns->second.dev_path;
    nsid = ns->second.nsid;
    model = subsystem->second.model;
    spdlog::debug("blk dev: {}", devpath);
    int create_rc = 0;
    if (int rc = create_instance(ns->second.size, event, &create_rc); rc < 0) {
        // The kernel's refusal is answered as it came.
        return create_rc != 0 ? create_rc : rc;
    }
    nvme_identify_by_path(devpath, caps);
    if ((flags & zkapi::PDF_VWC_OFF) != 0) {
        set_vwc(0);
    }
    return 0;
}

int NVMeFabricDrive::dealloc() {
    spdlog::debug("Dealloc PD{}", pd_id);
    if (state == zkapi::PDS_MISSING) {
        spdlog::warn("Cannot dealloc missing PD");
        return 0;
    }
    if ((caps & kNvmeCapDeallocatedReadZero) == 0) {
        spdlog::debug("PD{} does not support dealloc", pd_id);
        return kErrNotOffered;
    }
    if (int rc = nvme_dealloc_by_path(devpath); rc < 0) {
        return rc;
    }
    spdlog::debug("Dealloc PD{} done", pd_id);
    return 0;
}

int NVMeFabricDrive::get_vwc(uint8_t& value) {
    if ((caps & kNvmeCapVolatileWriteCache) == 0) {
        value = 0;
        return 0;
    }
    bool enabled = false;
    if (int rc = nvme_get_vwc_by_path(devpath, enabled); rc != 0) {
        spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
        return rc;
    }
    value = enabled ? 1 : 0;
    return 0;
}

int NVMeFabricDrive::set_vwc(int value) {
    if ((caps & kNvmeCapVolatileWriteCache) == 0) {
        return kErrNotOffered;
    }
    if (int rc = nvme_set_vwc_by_path(devpath, value != 0); rc != 0) {
        spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
        return rc;
    }
    flags |= zkapi::PDF_VWC_OFF;
    return 0;
}

int NVMeFabricDrive::hot_plug() {
    return report_hot_plug(init_fabric(1), "PD{} hot_plugged: failed to init drive");
}

// ---- SCSI, SAS and SATA disks ----

SCSIDrive::SCSIDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                     std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu_device,
                     std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                     const zkapi::PhysicalDriveConfig& config)
    : DeviceDrive(std::move(kernel_handle), std::move(dma_space), std::move(gpu_device),
                  std::move(led_manager), ipc_page, config) {
    drives_led = true;
    init_scsi(0);
}

int SCSIDrive::init_scsi(int event) {
    std::string wwid;
    uint64_t size = 0;
    bool flag = true;
    // The platform's query does not tell whether the disk rotates: it stays
    // reported as not rotating.
    if (find_disk_path_by_wwid(guid, devpath) < 0 ||
        scsi_get_dev_info(devpath, wwid, model, size, flag) < 0) {
        update_state(-1);
        return kErrInvalid;
    }
    return create_instance(size, event);
}

int SCSIDrive::get_vwc(uint8_t& value) {
    value = 0;
    return 0;
}

int SCSIDrive::hot_plug() {
    return report_hot_plug(init_scsi(1), "PD{} hot_plugged: failed to initialize drive");
}

// ---- other block devices ----

BlockDeviceDrive::BlockDeviceDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                                   std::shared_ptr<DMASpace> dma_space,
                                   std::shared_ptr<GPUDevice> gpu_device,
                                   std::shared_ptr<ZelkoLedManager> led_manager,
                                   IPCPage* ipc_page, const zkapi::PhysicalDriveConfig& config)
    : DeviceDrive(std::move(kernel_handle), std::move(dma_space), std::move(gpu_device),
                  std::move(led_manager), ipc_page, config) {
    init_block(0);
}

int BlockDeviceDrive::init_block(int event) {
    clear_geometry();
    if (guid.size() <= kBlockGuidPrefix) {
        // "zelko.blk:" with no path behind it names no device.
        spdlog::error("PD{}: no device path in guid {}", pd_id, guid);
        update_state(-1);
        return kErrInvalid;
    }
    devpath = guid.substr(kBlockGuidPrefix);
    // One attempt a second for the drive's timeout; a device that is still
    // arriving gets that long to answer its size.
    const uint32_t attempts = (timeout_ms + 999) / 1000;
    uint64_t size = 0;
    bool found = false;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (get_disk_size(devpath, size) == 0 && size != 0) {
            found = true;
            break;
        }
        if (attempt + 1 < attempts) {
            sleep_seconds(1);
        }
    }
    if (!found) {
        update_state(-1);
        return kErrInvalid;
    }
    model = "ZELKO_Generic_Blk";
    return create_instance(size, event);
}

int BlockDeviceDrive::hot_plug() {
    if (int rc = init_block(1); rc != 0) {
        return rc;
    }
    spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid,
                 devpath, physical_drive_state_name(state), nrq, qlen);
    return 0;
}
