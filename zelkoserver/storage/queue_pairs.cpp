/*
 * Fills and invalidates the records of a host table of NVMe queue pairs, for single drives and for
 * drive groups. Both set-up paths pick the table index and the queue memory, then share one
 * routine that writes the record and zeroes its queues. Drive records lie in blocks of equal size,
 * one per instance, while group records start at their own base index. The indices of changed
 * records are added to the caller's set without emptying it, so one set can collect the changes of
 * several calls.
 */
#include "zelkoserver/storage/queue_pairs.h"

#include <cstring>

#include <spdlog/spdlog.h>

namespace {

// Bytes to zero per queue: NVMe submission entries take 64 bytes and completion entries 16. A
// drive queue of 512 entries thus clears 32768 and 8192 bytes, a group queue of 1024 entries twice
// that.
constexpr uint64_t kDriveSqBytes = 512 * 64;
constexpr uint64_t kDriveCqBytes = 512 * 16;
constexpr uint64_t kGroupSqBytes = 1024 * 64;
constexpr uint64_t kGroupCqBytes = 1024 * 16;

void* host_pointer(uint64_t address) {
    return reinterpret_cast<void*>(address);
}

}  // namespace

// Submission and completion doorbells alternate, one stride apart: qid 3 with stride 4 gives
// offsets 24 and 28. The same offset is applied to the device and the host address, so both name
// one doorbell.
void init_queue_pair_record(NvmeQpRecord& record, uint16_t qid, uint32_t stride,
                            const GPUDeviceMemory& doorbells, const GPUDeviceMemory& sq,
                            const GPUDeviceMemory& cq, QueueKind kind) {
    const bool drive = kind == QueueKind::drive;
    record.qid = qid;
    record.sq_physical = sq.physical_address;
    record.sq_engine_word0 = 0;
    record.sq_engine_word1 = 0;
    // 32-bit arithmetic on the 16-bit qid and the stride, as the doorbell
    // layout is defined.
    const uint32_t sq_offset = 2u * qid * stride;
    record.sq_doorbell_device = doorbells.device_address + sq_offset;
    record.sq_doorbell_host = doorbells.user_address + sq_offset;
    record.sq_device = sq.device_address;
    record.sq_host = sq.user_address;
    std::memset(host_pointer(sq.user_address), 0, drive ? kDriveSqBytes : kGroupSqBytes);

    record.cq_physical = cq.physical_address;
    record.cq_engine_word0 = 0;
    record.cq_engine_word1 = 0;
    const uint32_t cq_offset = (2u * qid + 1) * stride;
    record.cq_doorbell_device = doorbells.device_address + cq_offset;
    record.cq_doorbell_host = doorbells.user_address + cq_offset;
    record.cq_device = cq.device_address;
    record.cq_host = cq.user_address;
    // NVMe tells new completions by a phase bit that starts at 1 on the first pass, so entries
    // left from earlier use must read as 0.
    std::memset(host_pointer(cq.user_address), 0, drive ? kDriveCqBytes : kGroupCqBytes);

    record.valid = 1;
}

void reset_qps(const QueuePairDrive& drive, const DMASpace& dma, NvmeQpRecord* table,
               std::set<int>& indices) {
    if (drive.missing) {
        spdlog::debug("Cannot reset_qps missing PD");
        return;
    }
    // Without this check an instance of -1 would give index -65 for qid 1, ahead of the table.
    if (drive.pd_qp_id < 0 || drive.pd_qp_id >= static_cast<int>(kDriveQpInstances)) {
        spdlog::warn("reset_qps: PD without a queue-pair instance ({}), no queue set up",
                     drive.pd_qp_id);
        return;
    }
    // An instance has 65 records and 65 queues of each kind: the notification
    // queue and at most 64 engine queues. More would reach the next
    // instance's records and queue memory.
    int last_qid = drive.nrq + 1;
    if (last_qid > static_cast<int>(kDriveQpRecordsPerInstance)) {
        spdlog::warn("pd_qp_id={}: {} engine queues, only {} fit; queues above qid {} not set up",
                     drive.pd_qp_id, drive.nrq, kDriveQpRecordsPerInstance - 1,
                     kDriveQpRecordsPerInstance);
        last_qid = static_cast<int>(kDriveQpRecordsPerInstance);
    }
    // Qid 0 is the NVMe admin queue, so I/O queues start at 1 and the index subtracts 1: instance
    // 2, qid 3 lands on 2 * 65 + 2 = 132.
    for (int qid = 1; qid <= last_qid; ++qid) {
        const GPUDeviceMemory sq = dma.pd_sq_memory(drive.pd_qp_id, qid, drive.force_kmem);
        const GPUDeviceMemory cq = dma.pd_cq_memory(drive.pd_qp_id, qid, drive.force_kmem);
        const int index = drive.pd_qp_id * static_cast<int>(kDriveQpRecordsPerInstance) + qid - 1;
        NvmeQpRecord& record = table[index];
        init_queue_pair_record(record, static_cast<uint16_t>(qid), drive.doorbell_stride,
                               drive.doorbell_memory, sq, cq, QueueKind::drive);
        indices.insert(index);
        spdlog::debug(
            "pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
            drive.pd_qp_id, qid, record.sq_doorbell_host, record.sq_doorbell_device,
            record.cq_doorbell_host, record.cq_doorbell_device, record.cq_physical);
    }
}

// Works from the instance number alone and scans the whole block, since the queue count is not
// passed in. Addresses stay in the records; only `valid` drops. Records already invalid are not
// reported, so a repeated call adds nothing.
void clear_qps(int pd_qp_id, NvmeQpRecord* table, std::set<int>& indices) {
    if (pd_qp_id < 0 || pd_qp_id >= static_cast<int>(kDriveQpInstances)) {
        return;
    }
    const int first = pd_qp_id * static_cast<int>(kDriveQpRecordsPerInstance);
    for (int index = first; index < first + static_cast<int>(kDriveQpRecordsPerInstance);
         ++index) {
        if (table[index].valid != 0) {
            table[index].valid = 0;
            indices.insert(index);
        }
    }
}

void setup_dg_queue_pairs(int dg_id, const DMASpace& dma, NvmeQpRecord* table,
                          std::set<int>& indices) {
    if (dg_id < 0 || dg_id >= static_cast<int>(kIpcDriveGroups)) {
        spdlog::error("setup_dg_queue_pairs: no drive group {}", dg_id);
        return;
    }
    const GPUDeviceMemory doorbells = dma.dg_page_memory(dg_id);
    // Group doorbells lie in a page of the DMA space, so old values are cleared together with the
    // queues; a zero host address skips this.
    if (doorbells.user_address != 0) {
        std::memset(host_pointer(doorbells.user_address), 0, kDmaPageSize);
    }
    for (int qid = 1; qid <= static_cast<int>(kGroupQpRecordsPerGroup); ++qid) {
        const int index = static_cast<int>(kGroupQpFirstRecord) +
                          dg_id * static_cast<int>(kGroupQpRecordsPerGroup) + qid - 1;
        // With stride 4, qid n uses bytes 8n to 8n + 7 of the group's doorbell page.
        init_queue_pair_record(table[index], static_cast<uint16_t>(qid), 4, doorbells,
                               dma.dg_sq_memory(dg_id, qid), dma.dg_cq_memory(dg_id, qid),
                               QueueKind::drive_group);
        indices.insert(index);
    }
}
