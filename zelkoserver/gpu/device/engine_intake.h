#pragma once
// Intake: the virtual commands a warp takes from the virtual SQs it owns,
// checked and refused or started as the job they need, and the warp's
// deferred rcmds retried (walks that met a full queue or an empty pool,
// posts that met a full virtual CQ).
#include "zelkoserver/gpu/device/engine_jobs.h"

namespace zk_io {

// Checks a fetched command; answers the status it is refused with, 0 to run it.
ZK_DEVICE inline uint16_t check_command(IPCPage*, const GroupState& gs, RaidCmd& rc, const uint32_t* sqe) {
    if (!gs.served) return nvme_status(0, kScInternal, true);
    if (rc.opcode != kOpFlush && rc.opcode != kOpRead && rc.opcode != kOpWrite) {
        return nvme_status(0, kScInvalidOpcode, true);
    }
    if (rc.opcode == kOpFlush) return 0;
    const uint32_t pages = (sqe[zk_vq::kSqeNlb] & 0xFFFFu) + 1u;
    // The PRP list is one page: more pages than it can name are refused
    // before it is read.
    if (pages > kMaxCommandPages) return nvme_status(0, kScInvalidField, true);
    rc.pages = pages;
    if (rc.slba >= gs.block_num || pages > gs.block_num - rc.slba) {
        return nvme_status(0, kScLbaRange, true);
    }
    if ((rc.prp1 & (kDmaPageSize - 1)) != 0) return nvme_status(0, kScPrpOffset, true);
    if (rc.opcode == kOpWrite && gs.read_only) return nvme_status(1, kScReadOnly, true);
    if (pages == 2 && (rc.prp2 & (kDmaPageSize - 1)) != 0) return nvme_status(0, kScPrpOffset, true);
    if (pages >= 3) {
        // The low bits of PRP2 carry the pool's tag; the list page is the rest.
        uint64_t* list = pool_pointer<uint64_t>(rc.prp2 & ~(kDmaPageSize - 1), kDmaPageSize);
        if (!list) return nvme_status(0, kScDataTransfer, true);
        for (uint32_t i = 0; i + 1 < pages; ++i) {
            if ((zk_load(list[i]) & (kDmaPageSize - 1)) != 0) return nvme_status(0, kScPrpOffset, true);
        }
        rc.list = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(list));
    }
    return 0;
}

ZK_DEVICE inline void start_command(IPCPage* page, uint32_t warp_id, uint32_t id, uint32_t g,
                                    uint32_t q, const uint32_t* sqe) {
    RaidCmd& rc = rcmd_at(id);
    GroupState& gs = io().groups[g];
    rc.opcode = static_cast<uint8_t>(sqe[zk_vq::kSqeOpcodeCid]);
    rc.cid = static_cast<uint16_t>(sqe[zk_vq::kSqeOpcodeCid] >> 16);
    rc.g = static_cast<uint8_t>(g);
    rc.qid = static_cast<uint16_t>(q);
    rc.status = 0;
    rc.pages = 0;
    rc.read_member = 0;
    rc.slba = sqe[zk_vq::kSqeSlba] | uint64_t{sqe[zk_vq::kSqeSlba + 1]} << 32;
    rc.prp1 = sqe[zk_vq::kSqePrp1] | uint64_t{sqe[zk_vq::kSqePrp1 + 1]} << 32;
    rc.prp2 = sqe[zk_vq::kSqePrp2] | uint64_t{sqe[zk_vq::kSqePrp2 + 1]} << 32;
    rc.list = 0;
    rc.copy = 0;
    rc.column = 0;
    rc.row = 0;
    rc.kind = kJobWalk;
    rc.row_locks = kRowLocksNone;
    zk_atomic_add(gs.foreground, 1u);  // given back when the command finishes
    uint16_t refused = check_command(page, gs, rc, sqe);
    if (refused == 0 && rc.opcode == kOpWrite && past_redundancy(page, gs)) {
        // More members gone than the parity covers: nothing is written.
        refused = nvme_status(0, kScInternal, true);
    }
    if (refused != 0) {
        rc.status = refused;
        zk_store(rc.pending, 0u);
        finish_command(page, warp_id, id);
        return;
    }
    if (rc.opcode == kOpRead && gs.mode == zk::kRaid1) {
        // Reads rotate among the online copies.
        const uint32_t start = zk_atomic_add(gs.read_rotor, 1u);
        for (uint32_t k = 0; k < gs.n; ++k) {
            if (member_usable(page, gs, (start + k) % gs.n, true)) {
                rc.read_member = (start + k) % gs.n;
                break;
            }
        }
    }
    if (wants_parity_job(page, gs, rc)) start_parity_job(id, gs, rc);
    if (rc.opcode == kOpWrite && gs.lock_writes != 0) rc.row_locks = kRowLocksWanted;
    zk_store(rc.pending, 1u);  // the walk's hold
    zk_store(rc.state, uint32_t{kRcSubmitting});
    if (!job_continue(page, warp_id, id)) {
        defer(warp_id, id);
    }
}

// Takes new commands of one virtual SQ while rcmds are free.
ZK_DEVICE inline bool intake_queue(IPCPage* page, uint32_t warp_id, uint32_t g, uint32_t q) {
    VirtualQueue& vq = io().virtual_queues[g][q - 1];
    NvmeQpRecord& rec = nvme_qps[vq.record];
    const uint32_t& doorbell = *host_ptr<uint32_t>(vq.sq_doorbell);
    zk_watch(doorbell);
    const uint32_t tail = zk_load(doorbell) & 0xFFFFu;
    if (tail >= kVirtualEntries) {
        if (vq.bad_doorbell != tail + 1) {  // one line per bad value
            vq.bad_doorbell = tail + 1;
            report_wrong_io(page);
        }
        return false;
    }
    uint32_t head = zk_load(rec.sq_engine_word0) % kVirtualEntries;
    bool any = false;
    while (head != tail) {
        uint32_t id = 0;
        if (!rcmd_alloc(id)) break;  // the entries wait in the ring
        const uint32_t* e = host_ptr<uint32_t>(vq.sq + uint64_t{zk_vq::kSqEntryBytes} * head);
        uint32_t sqe[zk_vq::kSqeDwords];
        for (uint32_t i = 0; i < zk_vq::kSqeDwords; ++i) sqe[i] = zk_load(e[i]);
        head = (head + 1) % kVirtualEntries;
        zk_store(rec.sq_engine_word0, head);
        start_command(page, warp_id, id, g, q, sqe);
        any = true;
    }
    return any;
}

// Retries what the warp deferred: walks that met a full queue or an empty
// page pool, posts that met a full virtual CQ.
ZK_DEVICE inline bool run_deferred(IPCPage* page, uint32_t warp_id) {
    WarpRing& ring = io().deferred[warp_id];
    const uint32_t count = ring.tail - ring.head;
    bool any = false;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t id = ring.ids[ring.head % kRaidCmds];
        ring.head = ring.head + 1;
        RaidCmd& rc = rcmd_at(id);
        const uint32_t state = zk_load(rc.state);
        if (state == kRcSubmitting) {
            const uint32_t before = rc.copy ^ rc.column ^ static_cast<uint32_t>(rc.row);
            if (job_continue(page, warp_id, id)) {
                any = true;
            } else {
                any |= before != (rc.copy ^ rc.column ^ static_cast<uint32_t>(rc.row));
                defer(warp_id, id);
            }
        } else if (state == kRcPosting) {
            if (post_virtual(page, rc)) {
                rcmd_free(id);
                any = true;
            } else {
                defer(warp_id, id);
            }
        }
    }
    return any;
}

}  // namespace zk_io
