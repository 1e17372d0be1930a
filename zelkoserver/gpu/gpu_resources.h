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

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_runtime.h"

// Uploads everything once per engine start: 0, -5 (a copy failed), -12 (a
// device allocation failed) or -22 (a pool record that cannot be trusted).
// From the page-table copies on, a failure frees every copy made so far.
int gpu_init_resources(const ZELKO_DMA_Pool& pool,
                       const std::array<int64_t, kAddrOffsEntries>& addr_offs);
// Uploads the queue-pair records of `indices`, in ascending order: 0 or -5,
// stopping at the first failure.
int gpu_update_nvme_qps(const std::set<int>& indices);
// Frees every page-table copy.
void gpu_free_resources();

// The device copies of the page tables, by node id (0: none).
const std::array<DevicePtr, kDmaPoolMaxNodes>& kernel_page_table_copies();
const std::array<DevicePtr, kDmaPoolMaxNodes>& gpu_page_table_copies();
