#pragma once
// The engine's device variables, uploaded before any kernel runs: the DMA
// pool description, the address translation table, the queue-pair table, a
// device copy of every pool node's page table and the BAR1 variables (all 0:
// BAR1 is never used). Process-wide: one engine per process. Runs on the
// thread that starts or tears down the engine, or (the queue-pair refresh)
// on the GPU thread between kernel runs.
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_runtime.h"

// Uploads everything once per engine start, then runs gpu_pool_init and
// waits for the device: 0, -5 (a copy, the launch or the wait failed), -12 (a
// device allocation failed) or -22 (a pool record that cannot be trusted).
// From the page-table copies on, a failure frees every copy made so far.
int gpu_init_resources(const ZELKO_DMA_Pool& pool,
                       const std::array<int64_t, kAddrOffsEntries>& addr_offs);
// Uploads the queue-pair records of `indices`, in ascending order: 0 or -5,
// stopping at the first failure.
int gpu_update_nvme_qps(const std::set<int>& indices);
// Frees every page-table copy.
void gpu_free_resources();

// Before a launch of a persistent kernel: the whole carve-out preferred for
// shared memory, and `bytes` of dynamic shared memory allowed. 0 or the
// runtime's error; `label` names the grid in the log.
int gpu_set_kernel_shared_memory(DeviceKernel kernel, int bytes, const std::string& label);

// The device copies of the page tables, by node id (0: none).
const std::array<DevicePtr, kDmaPoolMaxNodes>& kernel_page_table_copies();
const std::array<DevicePtr, kDmaPoolMaxNodes>& gpu_page_table_copies();
