#pragma once
// One wrapper per control command of virtport. Each takes the shared kernel
// interface handle, builds the command's payload, sends it with
// send_service_request, logs a failure at error level (with the Win32 error)
// and answers a plain result: 0 or -5 unless noted. None retries, none keeps
// state; callers serialise operations on one object themselves.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/platform/gpu_host_records.h"
#include "zelkoserver/platform/ioctl_records.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/platform/virtport_records.h"
#include "zelkoserver/platform/zelko_handle.h"
#include "zelkoserver/platform/zelkonvme_records.h"

using ZelkoHandlePtr = std::shared_ptr<ZelkoHandle>;

int ioctl_get_dma_pool(const ZelkoHandlePtr& handle, ZELKO_DMA_Pool* pool);
// Answers the mapped address, null on failure.
void* ioctl_map_address(const ZelkoHandlePtr& handle, uint64_t address, uint64_t length);
void ioctl_unmap_address(const ZelkoHandlePtr& handle, uint64_t address, uint64_t mapped,
                         uint64_t length);
int ioctl_get_prealloc_memory(const ZelkoHandlePtr& handle, DmaPreallocInfo* info);
// `info` is zero-filled with the NQN at offset 76; -12 when no member drive
// carries the NQN.
int ioctl_query_pci_nvme(const ZelkoHandlePtr& handle, PciNvmeInfo* info);
int ioctl_pci_nvme_dealloc(const ZelkoHandlePtr& handle, uint32_t drive_id);
int ioctl_pci_nvme_reset(const ZelkoHandlePtr& handle, uint32_t reset_data, uint32_t drive_id);
// Answers the allocated id (-1 when the driver wrote none), or -5.
int ioctl_alloc_pd_qp_id(const ZelkoHandlePtr& handle);
int ioctl_free_pd_qp_id(const ZelkoHandlePtr& handle, uint32_t id);
// Looks up the PDO name of the device path at offset 8 (answering that
// lookup's negative result when it fails), clears the path and sends the
// record in and out.
int ioctl_blk_create(const ZelkoHandlePtr& handle, BlkCreateParams* params);
int ioctl_blk_destroy(const ZelkoHandlePtr& handle, uint32_t id);
int ioctl_blk_reset(const ZelkoHandlePtr& handle, uint32_t first, uint32_t second);
int ioctl_dg_create(const ZelkoHandlePtr& handle, const DgCreateParams& params);
int ioctl_dg_destroy(const ZelkoHandlePtr& handle, uint32_t dg_id);
int ioctl_vd_create(const ZelkoHandlePtr& handle, VdCreateParams* params);
// `vd` is dg_id * 65536 + vd_id.
int ioctl_vd_destroy(const ZelkoHandlePtr& handle, uint32_t vd);
// Low 32 bits the virtual drive, high 32 bits the value the driver stores.
int ioctl_vd_resume(const ZelkoHandlePtr& handle, uint64_t vd_and_value);
// Answers the processor count, or -5.
int ioctl_get_cpu_nr(const ZelkoHandlePtr& handle);
int ioctl_dg_reset(const ZelkoHandlePtr& handle, uint32_t dg_id);
int ioctl_dblfw_setup(const ZelkoHandlePtr& handle, const DblFwSetupParams& params);
int ioctl_dblfw_clear(const ZelkoHandlePtr& handle, uint32_t drive_id);
int ioctl_get_driver_version(const ZelkoHandlePtr& handle, std::string& version);
int ioctl_forcekmem_set(const ZelkoHandlePtr& handle, const std::string& nqn);
int ioctl_pci_internal_io(const ZelkoHandlePtr& handle, const InternalIoParams& params);
int ioctl_set_dg_id(const ZelkoHandlePtr& handle, const std::string& nqn, int32_t dg_id);
int ioctl_pci_nvme_ctrler_disable(const ZelkoHandlePtr& handle, uint32_t drive_id);
int ioctl_dg_resume(const ZelkoHandlePtr& handle, const DgResumeParams& params);
int ioctl_get_test_info(const ZelkoHandlePtr& handle, TestInfo* info);

// Operations this platform does not offer; they answer at once.
int os_not_supported();    // -130
int bar1_not_supported();  // -1
