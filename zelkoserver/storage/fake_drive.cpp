/*
 * Stands in for a real drive by taking a queue-pair number from the kernel and filling in fixed
 * properties, then handing the number back on destruction; the state set in the constructor is
 * what tells the destructor whether there is a number to return.
 */
#include "zelkoserver/storage/fake_drive.h"

#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/ioctl.h"

FakeDrive::FakeDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                     std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu_device,
                     std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                     const zkapi::PhysicalDriveConfig& config)
    : ZelkoPhysicalDrive(std::move(kernel_handle), std::move(dma_space), std::move(gpu_device),
                         std::move(led_manager), ipc_page, config) {
    const int instance = ioctl_alloc_pd_qp_id(this->kernel_handle);
    if (instance < 0) {
        update_state(-1);
        return;
    }
    pd_qp_id = instance;
    devpath = "zelkodev:fake" + std::to_string(pd_id);
    model = "ZELKO_Fake_PD";
    // A restriction of 0 or above the full size falls back to the full size. Others round down to
    // a multiple of 8 sectors, one 4 KiB block at 512 bytes each: 1000007 becomes 1000000.
    usable_sectors = restricted_nr_sects >= 1 && restricted_nr_sects <= kFakeDriveSectors
                         ? restricted_nr_sects / 8 * 8
                         : kFakeDriveSectors;
    nrq = 65;
    qlen = 9;
    lba_shift = 9;
    update_state(0);
    spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid,
                 physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(state)), nrq,
                 qlen);
}

FakeDrive::~FakeDrive() {
    if (state != zkapi::PDS_MISSING) {
        ioctl_free_pd_qp_id(kernel_handle, static_cast<uint32_t>(pd_qp_id));
        spdlog::info("PD{} destroyed", pd_id);
    }
}

GPUDeviceMemory FakeDrive::doorbell_memory() {
    return dma_space ? dma_space->pd_instance_memory(pd_qp_id) : GPUDeviceMemory{};
}

int FakeDrive::dealloc() {
    // Succeeds without doing any work, since there is no stored data to discard.
    spdlog::debug("PD{} supports fake dealloc", pd_id);
    return 0;
}

int FakeDrive::get_vwc(uint8_t& value) {
    value = 0;
    return 0;
}
