#pragma once
// Filling queue-pair records: the one routine that writes a record, and a
// drive's `reset_qps` over its queues. A drive instance owns records
// 65 x instance .. 65 x instance + 64 (qid 1 its notification queue, qids 2
// and up its engine queues); a drive group's records start at 2080 + 128 x
// group.
#include <cstdint>
#include <set>

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device_memory.h"

// Kinds of queue, by their memory: a drive queue has 512 entries, a
// drive-group queue 1024.
enum class QueueKind : int {
    drive_group = 0,
    drive = 1,
};

// Fills `record` for queue `qid` with doorbells in `doorbells` at `stride`
// bytes (NVMe layout: SQ tail at 2 qid strides, CQ head one stride after),
// the queues `sq` and `cq`, and zeroes both queues' memory at their kind's
// size. The engine words read 0 and the record valid.
void init_queue_pair_record(NvmeQpRecord& record, uint16_t qid, uint32_t stride,
                            const GPUDeviceMemory& doorbells, const GPUDeviceMemory& sq,
                            const GPUDeviceMemory& cq, QueueKind kind);

// What `reset_qps` reads of a drive.
struct QueuePairDrive {
    int pd_qp_id = -1;  // queue-pair instance 0..31 from the kernel driver
    int nrq = 0;        // engine queues
    GPUDeviceMemory doorbell_memory;
    uint32_t doorbell_stride = 4;
    bool force_kmem = false;
    bool missing = false;
};

// Fills the records of the drive's notification queue and engine queues
// (qid 1 .. nrq + 1, at most its 65 records) in `table`, and adds their
// indices to `indices`. A missing drive, or one without an instance, writes
// nothing.
void reset_qps(const QueuePairDrive& drive, const DMASpace& dma, NvmeQpRecord* table,
               std::set<int>& indices);

// Marks every valid record of queue-pair instance `pd_qp_id` invalid and adds
// its index to `indices`: the next launch serves none of the drive's queues
// (their doorbells may no longer be mapped for the device). An id outside
// 0..31 writes nothing.
void clear_qps(int pd_qp_id, NvmeQpRecord* table, std::set<int>& indices);

// Sets up the 128 queue pairs of drive group `dg_id` (0..3): clears its
// doorbell page, fills records 2080 + 128 dg_id .. + 127 in `table` (qid 1 to
// 128, doorbells 4 bytes apart in the group's page, queue memory cleared) and
// adds their indices to `indices`. A group id outside 0..3 writes nothing.
void setup_dg_queue_pairs(int dg_id, const DMASpace& dma, NvmeQpRecord* table,
                          std::set<int>& indices);
