#pragma once
// The warp's computing sections (see WarpMath in engine_io.h): the leader
// plans, the warp computes. Built on the pools alone (a warp's WarpMath
// lives in the I/O state); the parity jobs and background units use it.
//
// Protocol, on the GPU: while lane 0 runs the warp's step (engine_lead_warp)
// the other lanes wait at the warp barrier. A section is
//   lane 0: WarpMath filled, op set   | other lanes: waiting
//   barrier 1 (everyone)              | the section is visible to all
//   each lane: its tiles (lane, 32)   |
//   barrier 2 (everyone)              | every tile is written
// and lane 0 goes on with its step. When the step ends, lane 0 sets
// kLaneLeave and meets the lanes at barrier 1 once more; they leave. The
// leader writes WarpMath only between barrier 2 and the next barrier 1, when
// no lane reads it.
// On the host the warp is one thread: a section runs the 32 lanes' shares
// one after another in the leader, so every split of the pages into lanes is
// taken there as on the GPU.
#include "zelkoserver/gpu/device/engine_pools.h"
#include "zelkoserver/gpu/device/raid_math.h"

namespace zk_io {

// The lanes of a warp, as the page functions split the pages among them.
constexpr uint32_t kWarpLanes = 32;

ZK_DEVICE inline WarpMath& warp_math(uint32_t warp_id) {
    return io().math[warp_id];
}

// One lane's share of the published section.
ZK_DEVICE inline void lane_share(const WarpMath& m, uint32_t lane, uint32_t lanes) {
    switch (m.op) {
        case kLaneXorGen: zk::xor_gen(m.d, m.data, m.p, lane, lanes); break;
        case kLanePqGen: zk::pq_gen(m.d, m.data, m.p, m.q, lane, lanes); break;
        case kLanePqUpdate: zk::pq_update(m.x, m.from, m.data[0], m.p, m.q, lane, lanes); break;
        case kLaneRecover1p: zk::recover_1p(m.d, m.data, m.x, m.p, lane, lanes); break;
        case kLaneRecover1q: zk::recover_1q(m.d, m.data, m.x, m.q, lane, lanes); break;
        case kLaneRecover2Data: zk::recover_2data(m.d, m.data, m.x, m.y, m.p, m.q, lane, lanes); break;
        case kLaneCopy: zk::copy_page(m.data[0], m.from, lane, lanes); break;
        default: break;
    }
}

// Runs a section the leader filled in: with the warp when its lanes wait for
// it, else every lane's share here.
ZK_DEVICE inline void run_section(WarpMath& m) {
    if (zk_lanes() > 1 && zk_load(m.serving) != 0) {
        zk_warp_sync();
        lane_share(m, zk_lane(), zk_lanes());
        zk_warp_sync();
        return;
    }
    for (uint32_t lane = 0; lane < kWarpLanes; ++lane) lane_share(m, lane, kWarpLanes);
}

// The leader's side: one section over d data pages (in coefficient order)
// and the parity pages; x, y the indexes the operation names.
ZK_DEVICE inline void warp_compute(uint32_t warp_id, LaneOp op, uint32_t d, const uint64_t* const* data,
                                   uint64_t* p, uint64_t* q, uint32_t x = 0, uint32_t y = 0,
                                   const uint64_t* from = nullptr) {
    WarpMath& m = warp_math(warp_id);
    m.d = d;
    m.x = x;
    m.y = y;
    m.p = p;
    m.q = q;
    m.from = from;
    // The data pages a section writes (recovery, copies) are the caller's
    // own pages; the record keeps them without const.
    for (uint32_t j = 0; j < d; ++j) m.data[j] = const_cast<uint64_t*>(data[j]);
    zk_store(m.op, static_cast<uint32_t>(op));
    run_section(m);
}

// The page functions, computed by the warp.
ZK_DEVICE inline void warp_xor_gen(uint32_t warp_id, uint32_t d, const uint64_t* const* data, uint64_t* p) {
    warp_compute(warp_id, kLaneXorGen, d, data, p, nullptr);
}
ZK_DEVICE inline void warp_pq_gen(uint32_t warp_id, uint32_t d, const uint64_t* const* data, uint64_t* p,
                                  uint64_t* q) {
    warp_compute(warp_id, kLanePqGen, d, data, p, q);
}
ZK_DEVICE inline void warp_pq_update(uint32_t warp_id, uint32_t j, const uint64_t* old_data,
                                     uint64_t* new_data, uint64_t* p, uint64_t* q) {
    const uint64_t* updated[1] = {new_data};
    warp_compute(warp_id, kLanePqUpdate, 1, updated, p, q, j, 0, old_data);
}
ZK_DEVICE inline void warp_recover_1p(uint32_t warp_id, uint32_t d, uint64_t* const* data, uint32_t x,
                                      const uint64_t* p) {
    warp_compute(warp_id, kLaneRecover1p, d, data, const_cast<uint64_t*>(p), nullptr, x);
}
ZK_DEVICE inline void warp_recover_1q(uint32_t warp_id, uint32_t d, uint64_t* const* data, uint32_t x,
                                      const uint64_t* q) {
    warp_compute(warp_id, kLaneRecover1q, d, data, nullptr, const_cast<uint64_t*>(q), x);
}
ZK_DEVICE inline void warp_recover_2data(uint32_t warp_id, uint32_t d, uint64_t* const* data, uint32_t x,
                                         uint32_t y, const uint64_t* p, const uint64_t* q) {
    warp_compute(warp_id, kLaneRecover2Data, d, data, const_cast<uint64_t*>(p), const_cast<uint64_t*>(q),
                 x, y);
}
ZK_DEVICE inline void warp_copy_page(uint32_t warp_id, uint64_t* to, const uint64_t* from) {
    const uint64_t* target[1] = {to};
    warp_compute(warp_id, kLaneCopy, 1, target, nullptr, nullptr, 0, 0, from);
}

// Runs `step`, the warp's engine work, in lane 0, while the other lanes
// take their shares of the computing sections it opens; the warp is
// together again when it returns. In the host build the step runs alone
// and computes every lane's share itself.
template <class Step>
ZK_DEVICE inline void engine_lead_warp(uint32_t warp_id, Step step) {
    WarpMath& m = warp_math(warp_id);
    if (zk_lane() == 0) {
        zk_store(m.serving, zk_lanes() > 1 ? 1u : 0u);
        step();
        zk_store(m.serving, 0u);
        zk_store(m.op, uint32_t{kLaneLeave});
        zk_warp_sync();
        return;
    }
    for (;;) {
        zk_warp_sync();
        if (zk_load(m.op) == kLaneLeave) return;
        lane_share(m, zk_lane(), zk_lanes());
        zk_warp_sync();
    }
}

}  // namespace zk_io
