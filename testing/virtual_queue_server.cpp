#include "testing/virtual_queue_server.h"

#include <atomic>
#include <cstring>
#include <map>

#include <zelkodriver_dll.h>

#include "sim/common/phys_memory.h"
#include "sim/zelkodriver/control.h"

namespace zelko::testing {
namespace {

constexpr uint64_t kPage = 4096;

template <typename T>
T get(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// A submission entry's fields (the block count is read when carried out).
VirtualQueueServer::Command decode(uint16_t qid, const uint8_t* e) {
    VirtualQueueServer::Command c{};
    c.qid = qid;
    c.opcode = e[0];
    c.cid = get<uint16_t>(e + 2);
    c.prp1 = get<uint64_t>(e + 24);
    c.prp2 = get<uint64_t>(e + 32);
    c.lba = get<uint64_t>(e + 40);
    return c;
}

uint8_t* host(uint64_t address, uint64_t length) {
    return static_cast<uint8_t*>(sim::phys::translate(address, length));
}

}  // namespace

VirtualQueueServer::VirtualQueueServer(uint32_t dg_id, uint64_t image_blocks)
    : dg_id_(dg_id), image_(image_blocks * kPage, 0) {
    prealloc_.resize(ZELKO_DMA_PREALLOC_SIZE / sizeof(uint64_t));
    zelko_get_dma_prealloc(prealloc_.data(), ZELKO_DMA_PREALLOC_SIZE);
    doorbells_ = prealloc_[5217 + dg_id];
}

VirtualQueueServer::Ring& VirtualQueueServer::ring(uint16_t qid) {
    auto it = rings_.find(qid);
    if (it == rings_.end()) {
        Ring r;
        r.sq = prealloc_[128 * dg_id_ + qid];
        r.cq = prealloc_[512 + 128 * dg_id_ + qid];
        it = rings_.emplace(qid, r).first;
    }
    return it->second;
}

uint16_t VirtualQueueServer::fetch_head(uint16_t qid) const {
    auto it = rings_.find(qid);
    return it == rings_.end() ? 0 : it->second.sq_head;
}

uint32_t VirtualQueueServer::cq_head_doorbell(uint16_t qid) const {
    return static_cast<uint32_t>(sim::phys::read(doorbells_ + 8 * qid + 4, 4).value_or(~0u));
}

bool VirtualQueueServer::carry_out(Command& c, const uint8_t* e) {
    auto fail = [&](const std::string& what) {
        errors_.push_back("qid " + std::to_string(c.qid) + " cid " + std::to_string(c.cid) +
                          ": " + what);
        return false;
    };
    if (get<uint32_t>(e + 4) != 1) {
        return fail("namespace is not 1");
    }
    if (c.opcode == 0x00) {
        for (int i = 8; i < 64; ++i) {
            if (e[i] != 0) {
                return fail("a flush carries more than opcode, identifier and namespace");
            }
        }
        return true;
    }
    if (c.opcode != 0x01 && c.opcode != 0x02) {
        return fail("unknown opcode");
    }
    c.blocks = uint32_t(get<uint16_t>(e + 48)) + 1;
    if (c.lba + c.blocks > image_.size() / kPage) {
        return fail("blocks past the group's image");
    }
    if (c.prp1 % kPage != 0) {
        return fail("PRP1 is not page aligned");
    }
    c.pages.push_back(c.prp1);
    if (c.blocks == 2) {
        c.pages.push_back(c.prp2);
    } else if (c.blocks > 2) {
        const uint64_t list = c.prp2 & ~(kPage - 1);
        const uint8_t* entries = host(list, kPage);
        if (entries == nullptr) {
            return fail("PRP list page does not resolve");
        }
        for (uint32_t p = 1; p < c.blocks; ++p) {
            c.pages.push_back(get<uint64_t>(entries + 8 * (p - 1)));
        }
    } else if (c.prp2 != 0) {
        return fail("PRP2 set for one page");
    }
    for (uint32_t p = 0; p < c.blocks; ++p) {
        uint8_t* page = host(c.pages[p], kPage);
        if (page == nullptr) {
            return fail("data page does not resolve");
        }
        uint8_t* block = image_.data() + (c.lba + p) * kPage;
        if (c.opcode == 0x01) {
            std::memcpy(block, page, kPage);
        } else {
            std::memcpy(page, block, kPage);
        }
    }
    return true;
}

std::vector<VirtualQueueServer::Command> VirtualQueueServer::serve(uint16_t qid) {
    Ring& r = ring(qid);
    const auto tail = static_cast<uint16_t>(sim::phys::read(doorbells_ + 8 * qid, 4).value_or(0));
    std::vector<Command> fetched;
    while (r.sq_head != tail) {
        const uint8_t* e = host(r.sq + uint64_t(r.sq_head) * 64, 64);
        Command c = decode(qid, e);
        r.sq_head = static_cast<uint16_t>((r.sq_head + 1) % 1024);
        if (auto it = deferred_.find(c.cid); it != deferred_.end()) {
            it->second.assign(e, e + 64);
            fetched.push_back(c);
            continue;
        }
        const bool ok = carry_out(c, e);
        fetched.push_back(c);
        if (held_.count(c.cid) != 0) {
            continue;
        }
        uint16_t status = ok ? 0 : (0x02 << 1);  // invalid field
        if (auto it = status_.find(c.cid); it != status_.end()) {
            status = it->second;
        }
        post(qid, c.cid, status);
        if (duplicate_.count(c.cid) != 0) {
            post(qid, c.cid, status);
        }
    }
    return fetched;
}

void VirtualQueueServer::post(uint16_t qid, uint16_t cid, uint16_t status,
                              std::optional<uint16_t> sq_head) {
    Ring& r = ring(qid);
    uint8_t* e = host(r.cq + uint64_t(r.cq_tail) * 16, 16);
    const uint16_t head = sq_head.value_or(r.sq_head);
    std::memset(e, 0, 12);
    std::memcpy(e + 8, &head, 2);
    std::memcpy(e + 10, &qid, 2);
    std::atomic_thread_fence(std::memory_order_release);
    const uint32_t dword3 = uint32_t(cid) | uint32_t((status & ~1u) | r.phase) << 16;
    __atomic_store_n(reinterpret_cast<uint32_t*>(e + 12), dword3, __ATOMIC_RELEASE);
    r.cq_tail = static_cast<uint16_t>((r.cq_tail + 1) % 1024);
    if (r.cq_tail == 0) {
        r.phase ^= 1;
    }
}

void VirtualQueueServer::release(uint16_t qid, const std::vector<uint16_t>& cids) {
    for (uint16_t cid : cids) {
        held_.erase(cid);
        uint16_t status = 0;
        if (auto it = deferred_.find(cid); it != deferred_.end() && !it->second.empty()) {
            const std::vector<uint8_t> entry = std::move(it->second);
            deferred_.erase(it);
            Command c = decode(qid, entry.data());
            if (!carry_out(c, entry.data())) {
                status = 0x02 << 1;  // invalid field
            }
        }
        if (auto it = status_.find(cid); it != status_.end()) {
            status = it->second;
        }
        post(qid, cid, status);
    }
}

void VirtualQueueServer::notify(const std::vector<uint16_t>& qids) const {
    std::map<uint16_t, uint16_t> masks;  // block of twelve -> queue bits
    for (uint16_t qid : qids) {
        const uint16_t index = static_cast<uint16_t>(qid - 1);
        masks[index / 12] |= static_cast<uint16_t>(1u << (index % 12));
    }
    for (const auto& [block, bits] : masks) {
        sim::zelkodriver::poll_vport(dg_id_, static_cast<USHORT>(block << 12 | bits));
    }
}

}  // namespace zelko::testing
