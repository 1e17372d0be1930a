/*
 * Takes an NVMe controller over to zelkonvme and carries out the drive's operations, partly by
 * ioctls addressed with the instance pd_qp_id and partly through the device path. The constructor
 * and hot_plug both run init_drive, which fills the record, path, instance and capability bits
 * that the doorbell, write-cache and dealloc methods rely on. A worker thread reads the health log
 * into members of its own, and check_smart copies them into the drive's fields. Failures that make
 * the drive unusable end in update_state(-1), which marks it missing.
 */
#include "zelkoserver/storage/nvme_pci_drive.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/platform/cpu_brand.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/platform/nvme_passthrough.h"
#include "zelkoserver/platform/pci_device.h"
#include "zelkoserver/state/server_config.h"
#include "zelkoserver/storage/nvme_pci_bringup.h"
#include "zelkoserver/storage/opal/sed_probes.h"

namespace {

// Bits of `caps`, from the controller's and namespace 1's Identify data.
constexpr uint64_t kCapReadsZeroAfterDealloc = kNvmeCapDeallocatedReadZero;
constexpr uint64_t kCapVolatileWriteCache = kNvmeCapVolatileWriteCache;

// The doorbells follow the controller's register page.
constexpr uint64_t kDoorbellOffset = 4096;
// The map call and both unmap calls use this one length, so that a mapping is given back whole.
constexpr uint64_t kDoorbellBytes = 4096;
// Forwarded doorbells are 32-bit words side by side in the instance's page.
constexpr int32_t kForwardedDoorbellStride = 4;

// The worker reads the log on every 32nd wake, about every 32 seconds.
constexpr unsigned kSmartReadWakes = 32;
// A log read running longer than this is reported.
constexpr uint32_t kSmartReadWarnSeconds = 60;

// Cut to 32 bits. The age of a read is taken as an unsigned difference, which stays right across a
// wrap.
uint32_t monotonic_seconds() {
    return static_cast<uint32_t>(steady_clock_ms() / 1000);
}

// The composite temperature of a health log in degrees Celsius.
int16_t log_temperature(const uint8_t* log) {
    // The log holds kelvin, low byte first, in bytes 1 and 2. The bytes 0x36 and 0x01 give 0x0136
    // = 310 K, which is 37 degrees.
    const uint16_t kelvin = static_cast<uint16_t>(log[1] | (log[2] << 8));
    return static_cast<int16_t>(kelvin - 273);
}

// In a state other than these three, check_smart leaves the drive's health fields as they are.
bool reads_smart(int32_t state) {
    return state == zkapi::PDS_ONLINE || state == zkapi::PDS_REBUILD ||
           state == zkapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace

// The constructor reports no failure to its caller: an object whose bind, bring-up or unlock
// failed still exists, and the caller has to look at its state. After a failed bind it returns
// before the worker is started, so smart_running stays false and the destructor has no thread to
// join.
NVMePCIDrive::NVMePCIDrive(std::shared_ptr<ZelkoHandle> kernel_handle_in,
                           std::shared_ptr<DMASpace> dma_space_in,
                           std::shared_ptr<GPUDevice> gpu_device_in,
                           std::shared_ptr<ZelkoLedManager> led_manager_in, IPCPage* ipc_page_in,
                           const zkapi::PhysicalDriveConfig& config)
    : ZelkoPhysicalDrive(std::move(kernel_handle_in), std::move(dma_space_in),
                         std::move(gpu_device_in), std::move(led_manager_in), ipc_page_in,
                         config) {
    {
        // The settings are read afresh: an edit applies to the next drive.
        ZelkoServerConfig settings;
        const DoorbellForwarding forwarding = choose_doorbell_forwarding(
            pd_id, flags, settings.get_global_bool("all_auto_dblfwd"),
            settings.get_global_bool("intel_auto_dblfwd"), read_cpu_brand());
        dbl_fwd = forwarding.dbl_fwd;
        force_kmem = forwarding.force_kmem;
    }
    // This is the path before the bind. init_drive replaces it later, and a bring-up that fails
    // before that point hands this one to the unbind.
    get_nvme_devpath_by_nqn(guid, devpath, false);
    if (nvme_bind(guid) < 0) {
        update_state(-1);
        return;
    }
    if (force_kmem) {
        ioctl_forcekmem_set(kernel_handle, guid);
    }
    {
        // The worker starts paused and idles until init_drive has set the path and resumes it.
        // Because the thread is created under the mutex, it cannot look at the flags before this
        // block is done.
        std::lock_guard lock(smart_mutex);
        smart_paused = true;
        smart_running = true;
        smart_thread = std::thread([this] { smart_worker(); });
    }
    nsid = -1;
    if (init_drive(0) < 0) {
        spdlog::error("{}: init_drive failed", guid);
    }
    // A drive that stays locked cannot serve any I/O: whatever the probes
    // answer other than 0 (they report failures as -13), it is missing.
    if (unlock_sed() != 0) {
        spdlog::error("{}: SED unlock failed", guid);
        update_state(-1);
        return;
    }
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid,
                 physical_drive_state_name(state), nrq, qlen, lba_shift, timeout_ms);
}

NVMePCIDrive::~NVMePCIDrive() {
    if (state != zkapi::PDS_MISSING) {
        if (dbl_fwd) {
            ioctl_dblfw_clear(kernel_handle, static_cast<uint32_t>(pd_qp_id));
        }
        // Kernels may still ring the page: the GPU thread unmaps it once
        // they have stopped.
        if (doorbell_mapped() && gpu_device) {
            gpu_device->queue_unmap(doorbell_map.physical_address, kDoorbellBytes);
        }
    }
    ZelkoLedManager::get_instance(nullptr)->release_led(get_led_status());
    {
        std::unique_lock lock(smart_mutex);
        if (smart_running) {
            smart_running = false;
            smart_cond.notify_all();
            // The worker needs the mutex to see the cleared flag, so joining with the lock held
            // would never end. A log read in progress delays the join until that read returns.
            lock.unlock();
            smart_thread.join();
        }
    }
    held_handle.reset();
    spdlog::info("PD{} destroyed: guid {}", pd_id, guid);
}

int NVMePCIDrive::fail_init(int rc) {
    // The checks of the controller's values answer -22.
    failed_check = rc == -22;
    // In the zeroed record bar0_phys is 0, so without forwarding setup_doorbell_forwarding finds
    // nothing to map.
    info = PciNvmeInfo{};
    // A handle on the zelkonvme path would outlive the path.
    held_handle.reset();
    nvme_unbind_devpath(guid, devpath);
    update_state(-1);
    return rc;
}

// The query and the check come first, since the later steps make sense only for a registered
// controller that fits. Failures of the query, the checks, the held handle and the instance range
// leave through fail_init. Trouble with the slot, the Identify data, the first log or the write
// cache does not stop the bring-up.
int NVMePCIDrive::init_drive(int event) {
    failed_check = false;
    int rc = query_pci_nvme_info(kernel_handle, guid, timeout_ms, info);
    if (rc != 0) {
        return fail_init(rc);
    }
    rc = check_pci_nvme_info(guid, info);
    if (rc != 0) {
        return fail_init(rc);
    }
    // The lookup writes to a copy, so a failed one leaves the slot address of an earlier bring-up
    // untouched.
    uint64_t slot = slot_bdf;
    rc = get_slot_bdf_by_nqn(guid, slot, true);
    if (rc < 0) {
        spdlog::warn("Failed to get slot bdf: nqn {} rc {}", guid, rc);
    } else {
        slot_bdf = slot;
        spdlog::info("PD{} guid: {} slot bdf: {}", pd_id, guid, pci_address_text(slot_bdf));
        if (led_manager) {
            led_manager->probe_led(slot_bdf, -1);
            uint32_t id = 0;
            led_manager->get_slot_id(slot_bdf, id);
            slot_id = static_cast<int32_t>(id);
        }
    }
    {
        // The worker reads the log through the path: it takes the new one
        // with its next read.
        std::string path = devpath;
        // The lookup runs on a copy and outside the mutex, so the worker is not held up by it. The
        // copy starts as the old path, which stays in use if the lookup writes nothing.
        get_nvme_devpath_by_nqn(guid, path, true);
        std::lock_guard lock(smart_mutex);
        smart_paused = true;
        devpath = path;
    }
    if (held_handle) {
        spdlog::debug("Release unexpectedly existing pd handle");
        held_handle.reset();
    }
    // The setting is read again at each bring-up. The handle can be opened only now, because it
    // needs the path stored just above. Its failure answers -5, so failed_check stays false.
    if (ZelkoServerConfig().get_global_bool("hold_pd_handle")) {
        held_handle = open_device_handle(devpath);
        if (!held_handle) {
            return fail_init(-5);
        }
    }
    get_bdf_by_nqn(guid, dev_bdf, true);
    // The last step that can refuse the drive. An instance out of range answers -22 like the value
    // checks, so fail_init sets failed_check for it too.
    rc = take_pci_nvme_info(info, *this, nsid);
    if (rc != 0) {
        return fail_init(rc);
    }
    // This can only switch forwarding on. Once set, both members stay true for later bring-ups of
    // the same object, whatever the next record says.
    if (info.emulated != 0) {
        dbl_fwd = true;
        force_kmem = true;
        spdlog::info("PD{} forced doorbell forward by driver", pd_id);
    }
    // The state is derived only after the drive has taken its values. The steps below add
    // capabilities and health data, and their failures do not go through fail_init.
    update_state(event);
    nvme_identify_by_path(devpath, caps);
    uint8_t log[kNvmeSmartLogDataSize];
    // Read into a local buffer, so a failed read leaves the previous log and temperature standing.
    // The worker is still paused here, so this read supplies the health data until the worker has
    // one of its own.
    if (nvme_get_smart_log_by_path(devpath, log) == 0) {
        std::memcpy(smart_log, log, sizeof(smart_log));
        temperature = log_temperature(log);
        smart_valid = true;
        spdlog::trace(
            "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, "
            "spare_thresh={}, wearout={}",
            pd_id, temperature, log[0], log[3], log[4], log[5]);
    } else {
        spdlog::error("PD{}: Failed to get S.M.A.R.T information", pd_id);
    }
    // Has to follow the Identify call: set_vwc refuses as long as caps lacks the write-cache bit.
    // The flag is thereby applied again at each bring-up.
    if ((flags & zkapi::PDF_VWC_OFF) != 0) {
        set_vwc(0);
    }
    resume_smart();
    return 0;
}

int NVMePCIDrive::unlock_sed() {
    if (sed_key.empty()) {
        return 0;
    }
    const auto instance = static_cast<uint32_t>(pd_qp_id);
    bool locked = false;
    // The key is sent only after the discovery has reported the drive as locked. A drive found
    // unlocked counts as success without a session.
    int rc = sed_try_discovery0(kernel_handle, instance, locked);
    if (rc != 0) {
        return rc;
    }
    if (locked) {
        spdlog::debug("instance {} is locked", pd_qp_id);
        rc = sed_unlock_global_range(kernel_handle, instance, sed_key);
        if (rc != 0) {
            return rc;
        }
        // The discovery leaves its result text empty.
        spdlog::debug("Unlock ({})-({}) successfully", pd_qp_id, "");
    }
    return 0;
}

// Only sets a flag and does not wait. A log read already running goes on, and its result is still
// stored, so a caller cannot take a return from here as the end of log traffic.
void NVMePCIDrive::pause_smart() {
    std::lock_guard lock(smart_mutex);
    smart_paused = true;
}

void NVMePCIDrive::resume_smart() {
    std::lock_guard lock(smart_mutex);
    smart_paused = false;
}

// Holds the mutex except while it reads the log or waits, so the flags are tested and the results
// stored under the lock.
void NVMePCIDrive::smart_worker() {
    spdlog::debug("PD{}: SMART worker thread started", pd_id);
    std::unique_lock lock(smart_mutex);
    uint8_t wakes = 0;
    for (;;) {
        if (!smart_running) {
            spdlog::debug("PD{}: SMART worker thread ended", pd_id);
            return;
        }
        // The counter is 8 bits wide and wraps from 255 to 0; as 256 is a multiple of 32, the
        // rhythm survives the wrap. It also runs on while paused: a worker resumed at wake 33
        // reads next at wake 64, not at once.
        if (!smart_paused && wakes % kSmartReadWakes == 0) {
            smart_started_at = monotonic_seconds();
            const std::string path = devpath;
            lock.unlock();
            // The read may block on the device: no lock is held meanwhile.
            spdlog::trace("PD{}: Getting SMART log...", pd_id);
            uint8_t log[kNvmeSmartLogDataSize];
            const int rc = nvme_get_smart_log_by_path(path, log);
            spdlog::trace("PD{}: Got SMART log: err={}", pd_id, rc);
            lock.lock();
            smart_started_at = 0;
            if (smart_running && rc == 0) {
                std::memcpy(worker_smart_log, log, sizeof(worker_smart_log));
                worker_temperature = log_temperature(log);
                worker_smart_valid = true;
            }
            // A stop asked for during the read was notified while nobody
            // waited: it is seen here, not after another second.
            if (!smart_running) {
                continue;
            }
        }
        // An early wake does no harm: it counts as one more wake, and the loop tests the flags
        // again.
        smart_cond.wait_for(lock, std::chrono::seconds(1));
        ++wakes;
    }
}

// Returns false on every path; the result lies in the drive's fields. While a read is running
// nothing is copied, only its age is taken: a read begun at second 100 and looked at in second 161
// is 61 seconds old and is reported. The warning is written after the mutex is released.
bool NVMePCIDrive::check_smart() {
    spdlog::trace("PD{}: Check SMART", pd_id);
    if (!reads_smart(state)) {
        return false;
    }
    uint32_t running_for = 0;
    {
        std::lock_guard lock(smart_mutex);
        if (smart_started_at == 0) {
            // Once set, this flag is not cleared again, and a failed read stores nothing. The
            // drive therefore keeps showing the last good log.
            if (worker_smart_valid) {
                std::memcpy(smart_log, worker_smart_log, sizeof(smart_log));
                smart_valid = worker_smart_valid;
                temperature = worker_temperature;
            }
        } else {
            running_for = monotonic_seconds() - smart_started_at;
        }
    }
    if (running_for > kSmartReadWarnSeconds) {
        spdlog::warn("PD{}: took too long ({}s) to update S.M.A.R.T. info", pd_id, running_for);
    }
    return false;
}

// With forwarding, the GPU rings the instance's page in the DMA space; without it, the mapped
// controller registers. The result is empty when there is no DMA space, or before the direct
// mapping has been made.
GPUDeviceMemory NVMePCIDrive::doorbell_memory() {
    if (dbl_fwd) {
        return dma_space ? dma_space->pd_instance_memory(pd_qp_id) : GPUDeviceMemory{};
    }
    return doorbell_map;
}

// Must follow the same choice as doorbell_memory: the stride of one layout applied to the other
// would ring the wrong doorbells.
int32_t NVMePCIDrive::doorbell_stride() {
    return dbl_fwd ? kForwardedDoorbellStride : static_cast<int32_t>(info.doorbell_stride);
}

// A forwarding drive must already belong to a group from 0 to 3, since the kernel gets the group
// id with the request. A direct drive needs no group, and calling this again while its mapping
// exists changes nothing.
void NVMePCIDrive::setup_doorbell_forwarding() {
    if (dbl_fwd) {
        if (dg_id < 0 || dg_id > 3) {
            spdlog::error("PD{} incorrect DG id: {}", pd_id, dg_id);
            update_state(-1);
            return;
        }
        DblFwSetupParams params{};
        // The words are the instance, the number of engine queues and the group. reset_device
        // fills the same record and has to keep the same order.
        params.word[0] = static_cast<uint32_t>(pd_qp_id);
        params.word[1] = static_cast<uint32_t>(nrq);
        params.word[2] = static_cast<uint32_t>(dg_id);
        if (ioctl_dblfw_setup(kernel_handle, params) != 0) {
            spdlog::error("Failed to setup door bell forward for PD{}: {}", pd_id, errno);
            update_state(-1);
        }
        return;
    }
    if (doorbell_mapped() || info.bar0_phys == 0) {
        return;
    }
    spdlog::debug("PD{}: mapping doorbell address", pd_id);
    if (gpu_device) {
        // For registers at 0xF0000000 the mapping starts at 0xF0001000.
        doorbell_map = gpu_device->map_host_memory(info.bar0_phys + kDoorbellOffset,
                                                   kDoorbellBytes, false);
    }
    // Without a GPU device no mapping was tried and the address is still 0, so that case also ends
    // here with the drive missing.
    if (doorbell_map.physical_address == 0) {
        doorbell_map = GPUDeviceMemory{};
        update_state(-1);
        return;
    }
    spdlog::debug("PD{}: mapped doorbell address", pd_id);
}

void NVMePCIDrive::clear_forwarding() {
    ioctl_dblfw_clear(kernel_handle, static_cast<uint32_t>(pd_qp_id));
}

void NVMePCIDrive::unmap_doorbell() {
    if (dbl_fwd) {
        ioctl_dblfw_clear(kernel_handle, info.pd_qp_id);
        return;
    }
    if (!doorbell_mapped()) {
        return;
    }
    spdlog::debug("PD{}: unmapping doorbell address", pd_id);
    if (gpu_device) {
        // The unmapping is only queued. The drive's own record is emptied right away, so a second
        // call does nothing and a later setup maps afresh.
        gpu_device->queue_unmap(doorbell_map.physical_address, kDoorbellBytes);
    }
    doorbell_map = GPUDeviceMemory{};
    spdlog::debug("PD{}: unmapped doorbell address", pd_id);
}

// Forwarding is cleared before the reset and set up again after it, with the worker paused
// throughout. When the reset fails, the method returns with forwarding cleared and the worker
// still paused.
int NVMePCIDrive::reset_device() {
    pause_smart();
    if (dbl_fwd) {
        clear_forwarding();
    }
    const int rc = ioctl_pci_nvme_reset(kernel_handle, static_cast<uint32_t>(dg_id),
                                        static_cast<uint32_t>(pd_qp_id));
    if (rc < 0) {
        spdlog::error("Failed to reset PD{}", pd_id);
        return rc;
    }
    // internal_io sets this mark on a failure. A successful reset is what clears it here; a failed
    // one has already returned.
    internal_io_failed = false;
    if (dbl_fwd && !doorbell_mapped()) {
        DblFwSetupParams params{};
        params.word[0] = static_cast<uint32_t>(pd_qp_id);
        params.word[1] = static_cast<uint32_t>(nrq);
        params.word[2] = static_cast<uint32_t>(dg_id);
        ioctl_dblfw_setup(kernel_handle, params);
    }
    resume_smart();
    return 0;
}

int NVMePCIDrive::dealloc() {
    spdlog::debug("Dealloc PD{}", pd_id);
    if (state == zkapi::PDS_MISSING) {
        spdlog::warn("Cannot dealloc missing PD");
        return kErrNoDevice;
    }
    // The bit asked for is that deallocated blocks read as zero. A controller that can deallocate
    // without promising this is refused as well.
    if ((caps & kCapReadsZeroAfterDealloc) == 0) {
        spdlog::debug("PD{} does not support dealloc", pd_id);
        return kErrNotOffered;
    }
    const int rc = ioctl_pci_nvme_dealloc(kernel_handle, static_cast<uint32_t>(pd_qp_id));
    if (rc != 0) {
        spdlog::error("Failed to dealloc PD{}", pd_id);
        return rc;
    }
    spdlog::debug("Dealloc PD{} done", pd_id);
    return 0;
}

int NVMePCIDrive::disable_controller() {
    // A disabled controller answers no log reads: the worker stays paused.
    pause_smart();
    if (dbl_fwd) {
        clear_forwarding();
    }
    // Nothing here undoes the pause or the cleared forwarding, whether the disable succeeds or
    // fails. A later successful init_drive resumes the worker.
    const int rc = ioctl_pci_nvme_ctrler_disable(kernel_handle, static_cast<uint32_t>(pd_qp_id));
    if (rc != 0) {
        spdlog::error("Failed to disable PD{}", pd_id);
        return rc;
    }
    return 0;
}

int NVMePCIDrive::get_vwc(uint8_t& value) {
    // A drive without a volatile cache reads as cache off and success, whereas set_vwc answers
    // kErrNotOffered for the same drive.
    if ((caps & kCapVolatileWriteCache) == 0) {
        value = 0;
        return 0;
    }
    bool enabled = false;
    const int rc = nvme_get_vwc_by_path(devpath, enabled);
    if (rc != 0) {
        spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
        return rc;
    }
    value = enabled ? 1 : 0;
    return 0;
}

int NVMePCIDrive::set_vwc(int value) {
    if ((caps & kCapVolatileWriteCache) == 0) {
        return kErrNotOffered;
    }
    const int rc = nvme_set_vwc_by_path(devpath, value != 0);
    if (rc != 0) {
        spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
        return rc;
    }
    flags |= zkapi::PDF_VWC_OFF;
    return 0;
}

int NVMePCIDrive::internal_io(InternalIoParams& params) {
    // Both ids are overwritten in the caller's record, so the request goes to this drive whatever
    // the caller had filled in.
    params.pd_id = static_cast<uint32_t>(pd_id);
    params.pd_qp_id = static_cast<uint32_t>(pd_qp_id);
    const int rc = ioctl_pci_internal_io(kernel_handle, params);
    if (rc != 0) {
        internal_io_failed = true;
        spdlog::error("Failed to do internal IO to PD{}: {}", pd_id, rc);
        return rc;
    }
    return 0;
}

int NVMePCIDrive::hot_plug() {
    if (state != zkapi::PDS_MISSING) {
        spdlog::debug("PD{} hotplugged in state {}", pd_id, physical_drive_state_name(state));
        return kErrAlready;
    }
    // Runs the same steps as at construction and takes the instance from the new record, replacing
    // the -1 left by hot_remove. A failure leaves the drive missing, so another hot plug can try
    // again.
    const int rc = init_drive(1);
    if (rc < 0) {
        spdlog::error("{}: init_drive failed: {}", guid, rc);
        return rc;
    }
    spdlog::info("PD{} hotplugged, state {}", pd_id, physical_drive_state_name(state));
    return 0;
}

int NVMePCIDrive::hot_remove() {
    if (state == zkapi::PDS_MISSING) {
        spdlog::warn("PD{} hotremoved in missing state {}", pd_id, "missing");
        return kErrAlready;
    }
    held_handle.reset();
    update_state(-1);
    // The old instance number is saved before it is replaced by -1, and the state change above
    // still runs with the number in place.
    removed_qp_id = pd_qp_id;
    pd_qp_id = -1;
    return 0;
}
