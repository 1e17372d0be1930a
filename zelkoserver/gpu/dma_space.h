#pragma once
// The kernel driver's DMA memory made usable by the GPU engine. The driver
// owns two kinds of physically contiguous memory: the DMA pool nodes (up to
// 128 kernel-pool and 128 GPU-pool nodes, described by ZELKO_DMA_Pool) and the
// preallocated pages (IPC page, every queue of every drive and drive group,
// per-drive and per-group pages), listed by physical address in
// DmaPreallocInfo. `DMASpace::create` maps all of it into the service and
// registers it for the GPU, builds the translation table `addr_offs` the
// device code turns physical addresses with, and afterwards answers each
// preallocated entry's three addresses.
//
// Lifetime: made once per engine start after the GPUDevice, immutable, and
// destroyed (which unmaps everything it mapped) before the GPUDevice goes.
// The accessors read immutable data and take no lock; they do not check
// their arguments: instance 0..31, drive qid 1..65, group 0..3, group qid
// 1..128.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/platform/gpu_host_records.h"
#include "zelkoserver/platform/zelko_handle.h"

// Entries of DmaPreallocInfo in use, and where each kind starts.
inline constexpr uint32_t kPreallocEntries = 5221;
inline constexpr uint32_t kPreallocIpcPage = 0;
inline constexpr uint32_t kPreallocDgSq = 0;       // + 128 dg + qid
inline constexpr uint32_t kPreallocDgCq = 512;     // + 128 dg + qid
inline constexpr uint32_t kPreallocPdSq = 1024;    // + 65 instance + qid
inline constexpr uint32_t kPreallocPdCq = 3104;    // + 65 instance + qid
inline constexpr uint32_t kPreallocPdPage = 5185;  // + instance
inline constexpr uint32_t kPreallocDgPage = 5217;  // + dg
// Bytes behind preallocated entry `index` (0 for an index not in use).
uint64_t prealloc_entry_bytes(uint32_t index);

using AddrOffs = std::array<int64_t, kAddrOffsEntries>;

// Whether the driver's pool record can be trusted: at most 128 nodes, ids
// below 128, data pages within node pages, and each page table (the node's
// pages beyond its data pages) inside its node. False after an error line.
bool dma_pool_valid(const ZELKO_DMA_Pool& pool);

// Descriptors of every preallocated entry, each mapped for the GPU; releases
// its mappings when destroyed.
class PreallocTable {
  public:
    // Maps every entry in use; null after the first failure, with every
    // entry mapped before it unmapped again.
    static std::unique_ptr<PreallocTable> build(std::shared_ptr<GPUDevice> gpu,
                                                const DmaPreallocInfo& info);
    ~PreallocTable();
    PreallocTable(const PreallocTable&) = delete;
    PreallocTable& operator=(const PreallocTable&) = delete;

    const GPUDeviceMemory& entry(uint32_t index) const { return entries_[index]; }

  private:
    explicit PreallocTable(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}
    // Unmaps every mapped entry, in mapping order, and clears its descriptor.
    void release();

    std::array<GPUDeviceMemory, kPreallocEntries> entries_{};
    std::shared_ptr<GPUDevice> gpu_;
};

class DMASpace {
  public:
    // Null on failure, after an error line; nothing stays mapped then.
    static std::unique_ptr<DMASpace> create(std::shared_ptr<ZelkoHandle> kernel,
                                            std::shared_ptr<GPUDevice> gpu);
    // Unmaps the preallocated entries, then every pool node.
    ~DMASpace();
    DMASpace(const DMASpace&) = delete;
    DMASpace& operator=(const DMASpace&) = delete;

    GPUDeviceMemory ipc_page() const { return table_->entry(kPreallocIpcPage); }
    GPUDeviceMemory pd_instance_memory(int instance) const {
        return table_->entry(kPreallocPdPage + instance);
    }
    // `host_only` has no effect: drive queues are always host memory.
    GPUDeviceMemory pd_sq_memory(int instance, int qid, bool /*host_only*/) const {
        return table_->entry(kPreallocPdSq + 65 * instance + qid);
    }
    GPUDeviceMemory pd_cq_memory(int instance, int qid, bool /*host_only*/) const {
        return table_->entry(kPreallocPdCq + 65 * instance + qid);
    }
    GPUDeviceMemory dg_sq_memory(int dg, int qid) const {
        return table_->entry(kPreallocDgSq + 128 * dg + qid);
    }
    GPUDeviceMemory dg_cq_memory(int dg, int qid) const {
        return table_->entry(kPreallocDgCq + 128 * dg + qid);
    }
    GPUDeviceMemory dg_page_memory(int dg) const { return table_->entry(kPreallocDgPage + dg); }

    // The copies the resource upload sends to the device.
    const ZELKO_DMA_Pool& dma_pool() const { return *pool_; }
    const AddrOffs& addr_offs() const { return *addr_offs_; }

  private:
    DMASpace(std::shared_ptr<ZelkoHandle> kernel, std::shared_ptr<GPUDevice> gpu,
             std::unique_ptr<PreallocTable> table, std::unique_ptr<ZELKO_DMA_Pool> pool,
             std::unique_ptr<AddrOffs> addr_offs);

    std::shared_ptr<ZelkoHandle> kernel_;
    std::shared_ptr<GPUDevice> gpu_;
    std::unique_ptr<PreallocTable> table_;
    std::unique_ptr<ZELKO_DMA_Pool> pool_;
    std::unique_ptr<AddrOffs> addr_offs_;
};
