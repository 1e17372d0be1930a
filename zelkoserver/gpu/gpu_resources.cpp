#include "zelkoserver/gpu/gpu_resources.h"

#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/error_codes.h"

namespace {

std::array<DevicePtr, kDmaPoolMaxNodes> g_kernel_tables{};
std::array<DevicePtr, kDmaPoolMaxNodes> g_gpu_tables{};

void free_tables(GpuRuntime& runtime) {
    for (uint32_t n = 0; n < kDmaPoolMaxNodes; ++n) {
        if (g_kernel_tables[n] != 0) {
            runtime.mem_free(g_kernel_tables[n]);
            g_kernel_tables[n] = 0;
        }
        if (g_gpu_tables[n] != 0) {
            runtime.mem_free(g_gpu_tables[n]);
            g_gpu_tables[n] = 0;
        }
    }
}

int copy_to_symbol(GpuRuntime& runtime, DeviceSymbol symbol, const void* data, size_t bytes,
                   const char* failure) {
    if (runtime.memcpy_to_symbol(symbol, data, bytes) != 0) {
        spdlog::error(failure);
        return kErrIo;
    }
    return 0;
}

// A device copy of one node's page table, read through the service's mapping
// of the node: 0, -12 or -5.
int copy_page_table(GpuRuntime& runtime, uint64_t table_physical, int64_t user_offset,
                    uint64_t bytes, DevicePtr& copy) {
    if (runtime.mem_alloc(copy, bytes) != 0) {
        copy = 0;
        return kErrNoMemory;
    }
    const auto* host = reinterpret_cast<const void*>(table_physical + user_offset);
    if (runtime.memcpy_to_device(copy, host, bytes) != 0) {
        return kErrIo;
    }
    return 0;
}

}  // namespace

int gpu_init_resources(const ZELKO_DMA_Pool& pool,
                       const std::array<int64_t, kAddrOffsEntries>& addr_offs) {
    auto runtime = gpu_runtime();
    GpuRuntime& rt = *runtime;
    int rc = copy_to_symbol(rt, DeviceSymbol::dma_pool, &pool, sizeof(pool),
                            "Unable to copy ZELKO_DMA_Pool to device memory");
    if (rc == 0) {
        rc = copy_to_symbol(rt, DeviceSymbol::addr_offs, addr_offs.data(),
                            sizeof(int64_t) * addr_offs.size(),
                            "Unable to copy dmapool_paddr to device memory");
    }
    if (rc == 0) {
        rc = copy_to_symbol(rt, DeviceSymbol::nvme_qps, &nvme_qp_table(), sizeof(NvmeQpTable),
                            "Unable to copy nvme_qps to device memory");
    }
    if (rc != 0) {
        return rc;
    }

    g_kernel_tables.fill(0);
    g_gpu_tables.fill(0);
    // The page tables are read through the node mappings: the record must
    // describe nodes that were mapped, with tables inside them.
    if (!dma_pool_valid(pool)) {
        return kErrInvalid;
    }
    for (uint32_t i = 0; i < pool.node_count; ++i) {
        const uint8_t n = pool.node_ids[i];
        if (addr_offs[kAddrOffsKernelUser + n] == kAddrOffsNotMapped ||
            addr_offs[kAddrOffsGpuUser + n] == kAddrOffsNotMapped) {
            spdlog::error("Invalid DMA pool from kernel");
            return kErrInvalid;
        }
    }
    for (uint32_t i = 0; i < pool.node_count && rc == 0; ++i) {
        const uint8_t n = pool.node_ids[i];
        rc = copy_page_table(
            rt, pool.kernel_page_table[n], addr_offs[kAddrOffsKernelUser + n],
            uint64_t{pool.kernel_node_pages - pool.kernel_data_pages} * kDmaPageSize,
            g_kernel_tables[n]);
        if (rc == 0) {
            rc = copy_page_table(rt, pool.gpu_page_table[n], addr_offs[kAddrOffsGpuUser + n],
                                 uint64_t{pool.gpu_node_pages - pool.gpu_data_pages} * kDmaPageSize,
                                 g_gpu_tables[n]);
        }
    }
    if (rc == 0) {
        rc = copy_to_symbol(rt, DeviceSymbol::kern_paddr_tbls, g_kernel_tables.data(),
                            sizeof(g_kernel_tables), "Unable to copy kern_apddr_tbls to device memory");
    }
    if (rc == 0) {
        rc = copy_to_symbol(rt, DeviceSymbol::gpu_paddr_tbls, g_gpu_tables.data(),
                            sizeof(g_gpu_tables), "Unable to copy gpu_apddr_tbls to device memory");
    }
    // BAR1 is never set up.
    const uint64_t zero = 0;
    const struct {
        DeviceSymbol symbol;
        const char* failure;
    } bar1[] = {
        {DeviceSymbol::bar1_paddr_base, "Unable to copy bar1_paddr to device memory"},
        {DeviceSymbol::bar1_gaddr_base, "Unable to copy bar1_base to device memory"},
        {DeviceSymbol::bar1_page_nr, "Unable to copy bar1_pgnr to device memory"},
        {DeviceSymbol::bar1_paddr_tbl, "Unable to copy bar1_paddr_tbl to device memory"},
        {DeviceSymbol::bar1_gaddr_pdprp, "Unable to copy bar1_pdprp to device memory"},
        {DeviceSymbol::bar1_gaddr_pdp2p, "Unable to copy bar1_pdp2p to device memory"},
    };
    for (const auto& variable : bar1) {
        if (rc != 0) {
            break;
        }
        rc = copy_to_symbol(rt, variable.symbol, &zero, sizeof(zero), variable.failure);
    }
    // The one-time device initialisation (free lists, GF tables); the
    // device must be idle before the first launch cycle, and a failed wait
    // fails the start rather than leaving a half-initialised engine.
    if (rc == 0) {
        rt.get_last_error();  // an earlier failed call's error is not this kernel's
        if (const int launched = rt.launch(DeviceKernel::gpu_pool_init, kInitGrid, kInitThreads,
                                            0, GpuStream{}, nullptr);
            launched != 0) {
            spdlog::error("Failed to launch gpu_pool_init: {}", rt.error_string(launched));
            rc = -5;
        } else if (const int waited = rt.device_synchronize(); waited != 0) {
            spdlog::error("Failed to wait for gpu_pool_init: {}", rt.error_string(waited));
            rc = -5;
        } else if (const int error = rt.get_last_error(); error != 0) {
            spdlog::error("Failed to wait for gpu_pool_init: {}", rt.error_string(error));
            rc = -5;
        }
    }
    if (rc != 0) {
        free_tables(rt);
    }
    return rc;
}

int gpu_set_kernel_shared_memory(DeviceKernel kernel, int bytes, const std::string& label) {
    auto rt = gpu_runtime();
    int rc = rt->func_set_attribute(kernel, KernelAttribute::preferred_shared_memory_carveout, 100);
    if (rc != 0) {
        spdlog::error("Set {} shared memory carve-out preference failed", label);
        return rc;
    }
    rc = rt->func_set_attribute(kernel, KernelAttribute::max_dynamic_shared_memory_size, bytes);
    if (rc != 0) {
        spdlog::error("Set {} shared memory size:{} failed", label, bytes);
        return rc;
    }
    KernelAttributes attributes;
    rc = rt->func_get_attributes(kernel, attributes);
    if (rc != 0) {
        spdlog::error("Get {} shared memory attributes failed", label);
        return rc;
    }
    spdlog::debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", label,
                  attributes.preferred_carveout, attributes.static_shared_bytes,
                  attributes.max_dynamic_shared_bytes);
    return 0;
}

int gpu_update_nvme_qps(const std::set<int>& indices) {
    auto runtime = gpu_runtime();
    DevicePtr base = 0;
    int rc = runtime->get_symbol_address(DeviceSymbol::nvme_qps, base);
    if (rc != 0) {
        spdlog::error("Unable to get symbol address of nvme_qps, {}", runtime->error_string(rc));
        return kErrIo;
    }
    const NvmeQpTable& table = nvme_qp_table();
    for (int n : indices) {
        if (n < 0 || n >= static_cast<int>(kNvmeQpRecords)) {
            spdlog::error("nvme_qps record {} does not exist", n);
            return kErrIo;
        }
        if (runtime->memcpy_to_device(base + sizeof(NvmeQpRecord) * n, &table.records[n],
                                      sizeof(NvmeQpRecord)) != 0) {
            spdlog::error("cudaMemcpy launch error");
            return kErrIo;
        }
        runtime->device_synchronize();
        rc = runtime->get_last_error();
        if (rc != 0) {
            spdlog::error("cudaMemcpy result error {}", rc);
            return kErrIo;
        }
    }
    return 0;
}

void gpu_free_resources() {
    free_tables(*gpu_runtime());
}

const std::array<DevicePtr, kDmaPoolMaxNodes>& kernel_page_table_copies() {
    return g_kernel_tables;
}

const std::array<DevicePtr, kDmaPoolMaxNodes>& gpu_page_table_copies() {
    return g_gpu_tables;
}
