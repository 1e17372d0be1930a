#pragma once
// The host copy of the queue-pair table `nvme_qps` that the GPU engine serves:
// 2592 records of 128 bytes (layout and index plan: NvmeQpRecord in
// gpu/device/shared_records.h). Every byte is all ones from program start, so
// a record nobody wrote reads valid = 0xFF, not 1. Storage objects fill
// records under the core mutex or on the GPU thread while no kernel runs; the
// engine host uploads it whole at engine start and record by record later.
#include <cstdint>

#include "zelkoserver/gpu/device/shared_records.h"

struct NvmeQpTable {
    NvmeQpRecord records[kNvmeQpRecords];
};
static_assert(sizeof(NvmeQpTable) == 331776);

// The process's table.
NvmeQpTable& nvme_qp_table();
