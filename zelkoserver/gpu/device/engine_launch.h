#pragma once
// Launch set-up: the live group records and queue-pair records read and
// checked, and the ring addresses taken from them, for engine_io_init.
#include "zelkoserver/gpu/device/engine_members.h"

namespace zk_io {

// A copy of a live group record of the IPC page.
ZK_DEVICE inline DriveGroupRecord read_group_record(const uint8_t* bytes) {
    DriveGroupRecord rec;
    unsigned char* to = reinterpret_cast<unsigned char*>(&rec);
    for (uint32_t i = 0; i < sizeof(DriveGroupRecord); ++i) to[i] = bytes[i];
    return rec;
}

// A member the record says takes commands: online or rebuilding. Any other
// (failed, missing, offline) is never sent a command, and the host may have
// given up its queue-pair instance.
ZK_DEVICE inline bool member_in_service(const DgMemberRecord& m) {
    return m.state == zk_vq::kDriveOnline || m.state == zk_vq::kDriveRebuilding;
}

// Whether a live group record can be served: a known mode, a member count
// the mode allows (at most 32), whole rows, and members in service with an
// instance below 32 and 512- or 4096-byte LBAs.
ZK_DEVICE inline bool group_record_valid(const DriveGroupRecord& r) {
    const uint32_t mode = r.mode;
    const uint32_t n = r.member_count;
    const uint64_t block_num = r.block_num;
    if (!zk::raid_level(mode).members_accepted(n)) return false;
    const uint32_t n_d = zk::data_member_count(mode, n);
    if (n_d == 0 || block_num % n_d != 0) return false;
    for (uint32_t slot = 0; slot < n; ++slot) {
        const DgMemberRecord& m = r.members[slot];
        const uint32_t shift = m.queue >> 4;
        if (member_in_service(m) && (m.instance >= kInstances || (shift != 9 && shift != 12))) {
            return false;
        }
    }
    return true;
}

template <class T>
ZK_DEVICE inline uint64_t host_address(uint64_t device, uint64_t bytes) {
    if (device == 0 || device == ~0ull) return 0;
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(zk_translate<T>(device, bytes)));
}

// Sets up one queue's ring addresses from its record; false when the record
// does not describe queue `qid` with rings of `entries` entries.
template <class Q>
ZK_DEVICE inline bool take_record(Q& queue, uint32_t index, uint16_t qid, uint32_t entries) {
    const NvmeQpRecord& rec = nvme_qps[index];
    if (rec.valid != 1 || rec.qid != qid) return false;
    queue.sq = host_address<uint8_t>(rec.sq_device, 64ull * entries);
    queue.cq = host_address<uint8_t>(rec.cq_device, 16ull * entries);
    queue.sq_doorbell = host_address<uint32_t>(rec.sq_doorbell_device, 4);
    queue.cq_doorbell = host_address<uint32_t>(rec.cq_doorbell_device, 4);
    queue.record = index;
    return queue.sq && queue.cq && queue.sq_doorbell && queue.cq_doorbell;
}

}  // namespace zk_io
