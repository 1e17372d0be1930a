#include "zelkoserver/storage/device_drives.h"
#include "zelkoserver/storage/fake_drive.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/physical_drive.h"

std::shared_ptr<ZelkoPhysicalDrive> create_physical_drive(
    std::shared_ptr<ZelkoHandle> kernel_handle, std::shared_ptr<DMASpace> dma_space,
    std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<ZelkoLedManager> led_manager,
    IPCPage* ipc_page, const zkapi::PhysicalDriveConfig& config) {
    switch (config.pd_type()) {
        // Each kind brings its drive up inside its construction and answers
        // the drive even when that failed (it is then missing), so that a
        // configured drive stays visible. A kind whose class is not built in
        // answers null like an unknown kind: the storage core keeps no object
        // for the record.
        case zkapi::PDT_NVME_PCI:
            return std::make_shared<NVMePCIDrive>(std::move(kernel_handle), std::move(dma_space),
                                                  std::move(gpu_device), std::move(led_manager),
                                                  ipc_page, config);
        case zkapi::PDT_NVME_FABRIC:
            return std::make_shared<NVMeFabricDrive>(std::move(kernel_handle), std::move(dma_space),
                                                     std::move(gpu_device), std::move(led_manager),
                                                     ipc_page, config);
        case zkapi::PDT_SCSI:
            return std::make_shared<SCSIDrive>(std::move(kernel_handle), std::move(dma_space),
                                               std::move(gpu_device), std::move(led_manager),
                                               ipc_page, config);
        case zkapi::PDT_GENERIC_BLK:
            return std::make_shared<BlockDeviceDrive>(std::move(kernel_handle),
                                                      std::move(dma_space), std::move(gpu_device),
                                                      std::move(led_manager), ipc_page, config);
        case zkapi::PDT_FAKE:
            return std::make_shared<FakeDrive>(std::move(kernel_handle), std::move(dma_space),
                                               std::move(gpu_device), std::move(led_manager),
                                               ipc_page, config);
        default:
            return nullptr;
    }
}
