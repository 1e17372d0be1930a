/*
 * Maps host memory described by the kernel driver for the GPU and unmaps it again.
 * DMASpace::create fetches and checks the DMA pool, maps two ranges per node, then has
 * PreallocTable map the preallocated entries; a failed step undoes the earlier mappings and gives
 * null. For each node the offsets array keeps the distance from a physical address to its device
 * and user address. The destructor releases the table before the pool nodes.
 */
#include "zelkoserver/gpu/dma_space.h"

#include <new>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/ioctl.h"

namespace {

// Widening before the multiplication keeps the product in 64 bits, whatever the type of the page
// size.
uint64_t node_bytes(uint32_t pages) {
    return uint64_t{pages} * kDmaPageSize;
}

// The page table of a node: the node's pages beyond its data pages, which
// must lie wholly inside the node.
bool page_table_inside(uint64_t base, uint32_t node_pages, uint32_t data_pages,
                       uint64_t table) {
    // Needs data_pages <= node_pages, or the subtraction wraps. The final test compares sizes
    // instead of end addresses, so a huge table address cannot overflow a sum. With 10 node pages
    // and 8 data pages the table takes 2 pages and may start at most 8 pages past base.
    const uint64_t node = node_bytes(node_pages);
    const uint64_t table_bytes = node_bytes(node_pages - data_pages);
    return table >= base && table - base <= node && table_bytes <= node - (table - base);
}

// Calls `visit(index, bytes)` for each preallocated entry in use, in the order
// they are mapped and released: the IPC page, each group submission queue
// followed by its completion queue, each drive submission queue followed by
// its completion queue, then the per-drive and per-group pages.
template <class Visit>
bool for_each_prealloc_entry(Visit&& visit) {
    if (!visit(kPreallocIpcPage)) {
        return false;
    }
    // The last round visits 512 and 1024, and the next loop starts at 1025 and ends with 3104 and
    // 5184. These literals have to agree with the kPrealloc bounds that prealloc_entry_bytes
    // tests.
    for (uint32_t i = 0; i < 512; ++i) {
        if (!visit(1 + i) || !visit(513 + i)) {
            return false;
        }
    }
    for (uint32_t j = 0; j < 2080; ++j) {
        if (!visit(1025 + j) || !visit(3105 + j)) {
            return false;
        }
    }
    for (uint32_t k = kPreallocPdPage; k < kPreallocEntries; ++k) {
        if (!visit(k)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The tests run upwards, each relying on the earlier ones to have taken the smaller indexes, so
// their order matters. An index past the table gives 0. Mapping and unmapping both take their size
// from here.
uint64_t prealloc_entry_bytes(uint32_t index) {
    if (index == kPreallocIpcPage) {
        return 4096;
    }
    if (index <= kPreallocDgCq) {
        return 65536;  // drive-group submission queue: 1024 entries of 64 bytes
    }
    if (index <= kPreallocPdSq) {
        return 16384;  // drive-group completion queue: 1024 entries of 16 bytes
    }
    if (index <= kPreallocPdCq) {
        return 32768;  // drive submission queue: 512 entries of 64 bytes
    }
    if (index < kPreallocPdPage) {
        return 8192;  // drive completion queue: 512 entries of 16 bytes
    }
    return index < kPreallocEntries ? 4096 : 0;
}

bool dma_pool_valid(const ZELKO_DMA_Pool& pool) {
    // The node count is bounded before node_ids is read, and the page counts are compared before
    // page_table_inside subtracts them. A pool without nodes passes.
    bool valid = pool.node_count <= kDmaPoolMaxNodes &&
                 pool.kernel_data_pages <= pool.kernel_node_pages &&
                 pool.gpu_data_pages <= pool.gpu_node_pages;
    for (uint32_t i = 0; valid && i < pool.node_count; ++i) {
        const uint8_t n = pool.node_ids[i];
        // Must come first in the chain: n indexes the base and table arrays in the tests after it.
        valid = n < kDmaPoolMaxNodes &&
                page_table_inside(pool.kernel_node_base[n], pool.kernel_node_pages,
                                  pool.kernel_data_pages, pool.kernel_page_table[n]) &&
                page_table_inside(pool.gpu_node_base[n], pool.gpu_node_pages,
                                  pool.gpu_data_pages, pool.gpu_page_table[n]);
    }
    if (!valid) {
        spdlog::error("Invalid DMA pool from kernel");
    }
    return valid;
}

std::unique_ptr<PreallocTable> PreallocTable::build(std::shared_ptr<GPUDevice> gpu,
                                                    const DmaPreallocInfo& info) {
    std::unique_ptr<PreallocTable> table(new PreallocTable(std::move(gpu)));
    const bool mapped = for_each_prealloc_entry([&](uint32_t index) {
        const GPUDeviceMemory m =
            table->gpu_->map_host_memory(info.address[index], prealloc_entry_bytes(index), true);
        // Stored before the result is judged: a failed mapping has physical address 0, which
        // release() takes as nothing to unmap.
        table->entries_[index] = m;
        return m.physical_address != 0;
    });
    if (!mapped) {
        table->release();
        return nullptr;
    }
    return table;
}

PreallocTable::~PreallocTable() {
    release();
}

// Can run twice: build() calls it after a failure and the destructor calls it again. Clearing each
// entry once it is unmapped makes the second pass do nothing.
void PreallocTable::release() {
    for_each_prealloc_entry([&](uint32_t index) {
        GPUDeviceMemory& m = entries_[index];
        if (m.physical_address != 0) {
            gpu_->unmap_host_memory(m.physical_address, prealloc_entry_bytes(index));
            m = GPUDeviceMemory{};
        }
        return true;
    });
}

std::unique_ptr<DMASpace> DMASpace::create(std::shared_ptr<ZelkoHandle> kernel,
                                           std::shared_ptr<GPUDevice> gpu) {
    std::unique_ptr<ZELKO_DMA_Pool> pool(new (std::nothrow) ZELKO_DMA_Pool{});
    std::unique_ptr<AddrOffs> offs(new (std::nothrow) AddrOffs);
    if (!pool || !offs) {
        spdlog::error("Failed to allocate required metadata");
        return nullptr;
    }
    // Has to precede the first mapping, because fail() tells mapped nodes from unmapped ones by
    // this marker.
    offs->fill(kAddrOffsNotMapped);

    if (ioctl_get_dma_pool(kernel, pool.get()) != 0) {
        spdlog::error("Failed to get DMA pool from kernel");
        return nullptr;
    }
    // Everything below sizes mappings and copies by these fields.
    if (!dma_pool_valid(*pool)) {
        return nullptr;
    }

    // Unmaps every node mapped so far.
    auto fail = [&]() -> std::unique_ptr<DMASpace> {
        AddrOffs& o = *offs;
        for (uint32_t i = 0; i < pool->node_count; ++i) {
            const uint8_t n = pool->node_ids[i];
            // The two ranges of a node are tested separately, since create can stop between them.
            // If the GPU range of the second node fails, both ranges of the first node are
            // unmapped but only the kernel range of the second.
            if (o[kAddrOffsKernelDevice + n] != kAddrOffsNotMapped) {
                gpu->unmap_host_memory(pool->kernel_node_base[n],
                                       node_bytes(pool->kernel_node_pages));
                o[kAddrOffsKernelDevice + n] = kAddrOffsNotMapped;
                o[kAddrOffsKernelUser + n] = kAddrOffsNotMapped;
            }
            if (o[kAddrOffsGpuDevice + n] != kAddrOffsNotMapped) {
                gpu->unmap_host_memory(pool->gpu_node_base[n], node_bytes(pool->gpu_node_pages));
                o[kAddrOffsGpuDevice + n] = kAddrOffsNotMapped;
                o[kAddrOffsGpuUser + n] = kAddrOffsNotMapped;
            }
        }
        return nullptr;
    };

    // Adding a stored offset to a physical address gives the mapped one. A node at 0x100000 with
    // device address 0x700000 stores 0x600000, so physical 0x101000 is reached at 0x701000.
    for (uint32_t i = 0; i < pool->node_count; ++i) {
        const uint8_t n = pool->node_ids[i];
        const uint64_t kernel_base = pool->kernel_node_base[n];
        GPUDeviceMemory m =
            gpu->map_host_memory(kernel_base, node_bytes(pool->kernel_node_pages), true);
        if (m.physical_address == 0) {
            spdlog::error("Failed to map Kern DMA pools from kernel");
            return fail();
        }
        // Offsets are taken modulo 2^64: device addresses may lie above any
        // physical address, which makes the offset negative.
        (*offs)[kAddrOffsKernelDevice + n] = static_cast<int64_t>(m.device_address - kernel_base);
        (*offs)[kAddrOffsKernelUser + n] = static_cast<int64_t>(m.user_address - kernel_base);
        spdlog::debug(
            "DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
            "Address: {:x}",
            n, pool->kernel_node_pages, kernel_base, m.user_address, m.device_address);

        const uint64_t gpu_base = pool->gpu_node_base[n];
        m = gpu->map_host_memory(gpu_base, node_bytes(pool->gpu_node_pages), true);
        if (m.physical_address == 0) {
            spdlog::error("Failed to map GPU DMA pools from kernel");
            return fail();
        }
        (*offs)[kAddrOffsGpuDevice + n] = static_cast<int64_t>(m.device_address - gpu_base);
        (*offs)[kAddrOffsGpuUser + n] = static_cast<int64_t>(m.user_address - gpu_base);
        spdlog::debug(
            "DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
            "Address: {:x}",
            n, pool->gpu_node_pages, gpu_base, m.user_address, m.device_address);
    }

    // Pool nodes are mapped by now, so an error from here on must leave through fail() and not by
    // a plain null.
    auto info = std::make_unique<DmaPreallocInfo>();
    if (ioctl_get_prealloc_memory(kernel, info.get()) != 0) {
        spdlog::error("Failed to get DMA addrs from kernel");
        return fail();
    }
    // A failed build has already unmapped its own entries, which leaves only the pool nodes to
    // fail(). The device pointer is copied, as fail() and the constructor still need it.
    auto table = PreallocTable::build(gpu, *info);
    if (!table) {
        return fail();
    }
    // The duty to unmap passes to the new object here. fail() must not be called after this,
    // because pool and offs have been moved from.
    return std::unique_ptr<DMASpace>(new DMASpace(std::move(kernel), std::move(gpu),
                                                  std::move(table), std::move(pool),
                                                  std::move(offs)));
}

DMASpace::DMASpace(std::shared_ptr<ZelkoHandle> kernel, std::shared_ptr<GPUDevice> gpu,
                   std::unique_ptr<PreallocTable> table, std::unique_ptr<ZELKO_DMA_Pool> pool,
                   std::unique_ptr<AddrOffs> addr_offs)
    : kernel_(std::move(kernel)),
      gpu_(std::move(gpu)),
      table_(std::move(table)),
      pool_(std::move(pool)),
      addr_offs_(std::move(addr_offs)) {}

DMASpace::~DMASpace() {
    // Members are destroyed after this body, so without the explicit reset the table's entries
    // would be unmapped after the pool nodes.
    table_.reset();
    // No marker test is needed as in fail(): create constructs the object only after both ranges
    // of every listed node are mapped.
    for (uint32_t i = 0; i < pool_->node_count; ++i) {
        const uint8_t n = pool_->node_ids[i];
        gpu_->unmap_host_memory(pool_->kernel_node_base[n], node_bytes(pool_->kernel_node_pages));
        gpu_->unmap_host_memory(pool_->gpu_node_base[n], node_bytes(pool_->gpu_node_pages));
    }
}
