#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/memory_watch.h"
#include "sim/common/phys_memory.h"
#include "sim/common/phys_memory_check.h"
#include "sim/common/register_hook.h"
#include "sim/host/nvme_registers.h"
#include "sim/common/wait.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"

namespace {

using namespace sim::host;
namespace phys = sim::phys;

// Page-aligned host memory registered in the physical address space.
struct DmaBuffer {
    explicit DmaBuffer(size_t n) : length((n + 4095) / 4096 * 4096) {
        host = static_cast<uint8_t*>(std::aligned_alloc(4096, length));
        std::memset(host, 0, length);
        address = phys::allocate(length);
        reg = phys::add_memory(address, length, host, "test buffer");
    }
    ~DmaBuffer() {
        reg.release();
        std::free(host);
    }
    size_t length;
    uint8_t* host;
    phys::Address address;
    phys::Registration reg;
};

struct Cqe {
    uint32_t dw0, dw1, dw2, dw3;
    uint16_t cid() const { return static_cast<uint16_t>(dw3); }
    uint16_t phase() const { return (dw3 >> 16) & 1; }
    uint16_t status() const { return static_cast<uint16_t>(dw3 >> 17); }
    uint16_t sqhd() const { return static_cast<uint16_t>(dw2); }
    uint16_t sqid() const { return static_cast<uint16_t>(dw2 >> 16); }
};

struct Sqe {
    uint32_t dw[16] = {};
    Sqe(uint8_t opcode, uint32_t nsid = 0) {
        dw[0] = opcode;
        dw[1] = nsid;
    }
    Sqe& prp(uint64_t p1, uint64_t p2 = 0) {
        dw[6] = static_cast<uint32_t>(p1);
        dw[7] = static_cast<uint32_t>(p1 >> 32);
        dw[8] = static_cast<uint32_t>(p2);
        dw[9] = static_cast<uint32_t>(p2 >> 32);
        return *this;
    }
    Sqe& cdw(int i, uint32_t v) {
        dw[i] = v;
        return *this;
    }
};

// A driver's view of one queue pair in test memory.
struct Pair {
    Pair(uint16_t qid, uint32_t depth) : qid(qid), depth(depth), sq(depth * 64), cq(depth * 16) {}
    uint16_t qid;
    uint32_t depth;
    DmaBuffer sq;
    DmaBuffer cq;
    uint32_t tail = 0;
    uint32_t head = 0;
    uint16_t phase = 1;
    uint16_t cid = 0;
};

class NvmeRegisters : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Clock::use_virtual(true);
        clear_pci_functions();
    }
    void TearDown() override {
        face.reset();
        clear_pci_functions();
        sim::Clock::use_virtual(false);
    }

    void make(NvmeRegisterConfig regs = {}, NvmeControllerConfig c = {}) {
        if (c.namespaces.size() == 1 && c.namespaces[0].backing_file.empty()) {
            c.namespaces[0].size_bytes = 64ull << 20;
        }
        controller = std::make_shared<NvmeController>(c);
        face = NvmeRegisterFace::create(controller, pci_address(0, 3, 0, 0), regs);
        face->connect_interrupts([this](uint16_t vector) {
            std::lock_guard lock(irq_mutex);
            interrupts.push_back(vector);
        });
    }

    // An enabled controller that notices plain stores into its doorbells.
    void make_watching() {
        NvmeRegisterConfig regs;
        regs.watch_doorbells = true;
        make(regs);
        enable();
    }

    uint64_t reg(uint32_t offset, unsigned width = 4) {
        return phys::read(face->bar() + offset, width).value_or(0xDEAD);
    }
    void set(uint32_t offset, uint64_t value, unsigned width = 4) {
        ASSERT_TRUE(phys::write(face->bar() + offset, width, value));
    }

    // Programs the admin queue and enables the controller, then lets the
    // ready delay pass.
    void enable(uint32_t depth = 8) {
        admin = std::make_unique<Pair>(0, depth);
        set(kNvmeRegAqa, (depth - 1) << 16 | (depth - 1));
        set(kNvmeRegAsq, admin->sq.address, 8);
        set(kNvmeRegAcq, admin->cq.address, 8);
        set(kNvmeRegCc, 0x00460000);
        set(kNvmeRegCc, 0x00460001);
        sim::Clock::advance(face->config().ready_delay);
        ASSERT_EQ(reg(kNvmeRegCsts) & kNvmeCstsReady, 1u);
    }

    // Puts the entry on the queue and writes the tail doorbell: through the
    // register calls (served at once) or as a plain store (served by the scan).
    uint16_t submit(Pair& q, Sqe e, bool register_call = true) {
        q.cid = static_cast<uint16_t>(q.cid + 1);
        e.dw[0] |= static_cast<uint32_t>(q.cid) << 16;
        std::memcpy(q.sq.host + 64 * q.tail, e.dw, 64);
        q.tail = (q.tail + 1) % q.depth;
        const auto doorbell = face->sq_tail_doorbell(q.qid);
        EXPECT_TRUE(phys::write(doorbell, 4, q.tail));
        if (register_call) {
            phys::register_written(doorbell, 4);
        }
        return q.cid;
    }

    // The next completion when its phase matches; advances the head.
    std::optional<Cqe> reap(Pair& q) {
        Cqe c;
        std::memcpy(&c, q.cq.host + 16 * q.head, 16);
        if (c.phase() != q.phase) {
            return std::nullopt;
        }
        q.head = (q.head + 1) % q.depth;
        if (q.head == 0) {
            q.phase ^= 1;
        }
        phys::write(face->cq_head_doorbell(q.qid), 4, q.head);
        return c;
    }

    Cqe run_admin(Sqe e) {
        const uint16_t cid = submit(*admin, e);
        auto c = reap(*admin);
        EXPECT_TRUE(c.has_value());
        if (!c) {
            return Cqe{0, 0, 0, 0xFFFFFFFF};
        }
        EXPECT_EQ(c->cid(), cid);
        return *c;
    }

    // Creates an I/O completion and submission queue pair on the controller.
    uint16_t create_pair(Pair& q, bool interrupts, uint16_t vector = 1) {
        auto c = run_admin(Sqe(kNvmeAdminCreateCq)
                               .prp(q.cq.address)
                               .cdw(10, (q.depth - 1) << 16 | q.qid)
                               .cdw(11, static_cast<uint32_t>(vector) << 16 |
                                            (interrupts ? 2u : 0u) | 1u));
        if (c.status() != 0) {
            return c.status();
        }
        c = run_admin(Sqe(kNvmeAdminCreateSq)
                          .prp(q.sq.address)
                          .cdw(10, (q.depth - 1) << 16 | q.qid)
                          .cdw(11, static_cast<uint32_t>(q.qid) << 16 | 0x5));
        return c.status();
    }

    // Enables the controller and creates `io` on it with interrupts on vector
    // 1; the interrupts of the set-up are taken.
    void enable_with(Pair& io) {
        enable();
        ASSERT_EQ(create_pair(io, true, 1), 0);
        take_interrupts();
    }

    std::vector<uint16_t> take_interrupts() {
        std::lock_guard lock(irq_mutex);
        return std::exchange(interrupts, {});
    }

    zelko::testing::TempRoot root;
    std::shared_ptr<NvmeController> controller;
    std::shared_ptr<NvmeRegisterFace> face;
    std::unique_ptr<Pair> admin;
    std::mutex irq_mutex;
    std::vector<uint16_t> interrupts;
};

TEST_F(NvmeRegisters, ConfigurationSpaceShowsAnNvmeFunctionWithA64BitBarAndMsix) {
    make();
    auto pci = find_pci_function(pci_address(0, 3, 0, 0));
    ASSERT_EQ(pci, face->pci());
    EXPECT_EQ(pci->read8(0x09), 0x02);
    EXPECT_EQ(pci->read8(0x0A), 0x08);
    EXPECT_EQ(pci->read8(0x0B), 0x01);
    const uint64_t bar = (pci->read32(0x10) & ~0xFull) | static_cast<uint64_t>(pci->read32(0x14)) << 32;
    EXPECT_EQ(pci->read32(0x10) & 0x7u, 0x4u);  // memory, 64-bit
    EXPECT_EQ(bar, face->bar());
    EXPECT_EQ(face->bar() % face->bar_size(), 0u);
    const uint8_t cap = pci->read8(kPciCapabilityPointer);
    ASSERT_NE(cap, 0);
    EXPECT_EQ(pci->read8(cap), 0x11);
    EXPECT_EQ(pci->read16(cap + 2) & 0x7FF, 65);
    // Registers are a device range, doorbells mappable memory.
    EXPECT_TRUE(phys::backing(face->bar() + kNvmeDoorbellOffset, face->bar_size() - 4096));
    EXPECT_FALSE(phys::backing(face->bar(), 4));
    ASSERT_EQ(phys::take_errors().size(), 1u);
    face->detach();
    EXPECT_EQ(find_pci_function(pci_address(0, 3, 0, 0)), nullptr);
    EXPECT_FALSE(phys::read(bar, 4));
    ASSERT_EQ(phys::take_errors().size(), 1u);
}

TEST_F(NvmeRegisters, CapAndVersionReportTheSettableFields) {
    struct Case {
        uint16_t mqes;
        uint8_t to, dstrd, mpsmin;
        uint32_t version;
    };
    for (const Case& k : {Case{299, 20, 1, 0, 0x00010000}, Case{1023, 0, 0, 0, 0x00010400},
                          Case{0xFFFF, 255, 15, 4, 0x00020000}}) {
        NvmeRegisterConfig r;
        r.mqes = k.mqes;
        r.timeout = k.to;
        r.dstrd = k.dstrd;
        r.mpsmin = k.mpsmin;
        NvmeControllerConfig c;
        c.version = k.version;
        make(r, c);
        const uint64_t cap = reg(kNvmeRegCap, 8);
        EXPECT_EQ(cap & 0xFFFF, k.mqes);
        EXPECT_EQ((cap >> 16) & 1, 1u);  // contiguous queues required
        EXPECT_EQ((cap >> 24) & 0xFF, k.to);
        EXPECT_EQ((cap >> 32) & 0xF, k.dstrd);
        EXPECT_EQ((cap >> 37) & 1, 1u);  // NVM command set
        EXPECT_EQ((cap >> 48) & 0xF, k.mpsmin);
        EXPECT_EQ(reg(kNvmeRegCap + 4), cap >> 32);
        EXPECT_EQ(reg(kNvmeRegVs), k.version);
        EXPECT_EQ(face->doorbell_stride(), 4u << k.dstrd);
        face.reset();
    }
}

TEST_F(NvmeRegisters, EnableBecomesReadyAfterTheDelayAndDisableResets) {
    NvmeRegisterConfig r;
    r.ready_delay = std::chrono::milliseconds(500);
    make(r);
    admin = std::make_unique<Pair>(0, 8);
    set(kNvmeRegAqa, 7u << 16 | 7u);
    set(kNvmeRegAsq, admin->sq.address, 8);
    set(kNvmeRegAcq, admin->cq.address, 8);
    EXPECT_EQ(reg(kNvmeRegAsq, 8), admin->sq.address);
    EXPECT_EQ(reg(kNvmeRegAcq + 4), admin->cq.address >> 32);
    set(kNvmeRegCc, 0x00460001);
    EXPECT_EQ(reg(kNvmeRegCsts), 0u);
    sim::Clock::advance(std::chrono::milliseconds(499));
    EXPECT_EQ(reg(kNvmeRegCsts), 0u);
    sim::Clock::advance(std::chrono::milliseconds(1));
    EXPECT_EQ(reg(kNvmeRegCsts), kNvmeCstsReady);
    // Normal shutdown completes at once.
    set(kNvmeRegCc, 0x00464001);
    EXPECT_EQ(reg(kNvmeRegCsts), kNvmeCstsReady | kNvmeCstsShstComplete);
    // Disable: RDY and SHST clear, CFS clears too.
    face->set_fatal(true);
    EXPECT_EQ(reg(kNvmeRegCsts) & kNvmeCstsFatal, kNvmeCstsFatal);
    set(kNvmeRegCc, 0x00460000);
    EXPECT_EQ(reg(kNvmeRegCsts), 0u);
    EXPECT_FALSE(face->queue_exists(0));
    // Never ready.
    face->set_never_ready(true);
    set(kNvmeRegCc, 0x00460001);
    sim::Clock::advance(std::chrono::seconds(100));
    EXPECT_EQ(reg(kNvmeRegCsts), 0u);
    // An admin queue without memory is a fatal error.
    face->set_never_ready(false);
    set(kNvmeRegCc, 0x00460000);
    set(kNvmeRegAsq, 0, 8);
    set(kNvmeRegCc, 0x00460001);
    sim::Clock::advance(std::chrono::seconds(1));
    EXPECT_EQ(reg(kNvmeRegCsts) & kNvmeCstsFatal, kNvmeCstsFatal);
}

// A removal detaches the face (its doorbell memory is unmapped) while a
// driver's register write may already have found the register range: the
// write reaches the detached face and must change nothing. A disable used to
// reset the queues and clear the unmapped doorbells.
TEST_F(NvmeRegisters, ARegisterWriteThatReachesADetachedFaceChangesNothing) {
    make();
    enable();
    face->detach();
    face->write(kNvmeRegCc, 4, 0x00460000);
    EXPECT_EQ(face->read(kNvmeRegCc, 4), 0x00460001u);
}

TEST_F(NvmeRegisters, AResetTakesTheFeaturesBackToTheirDefaults) {
    make({});
    admin = std::make_unique<Pair>(0, 8);
    set(kNvmeRegAqa, 7u << 16 | 7u);
    set(kNvmeRegAsq, admin->sq.address, 8);
    set(kNvmeRegAcq, admin->cq.address, 8);
    set(kNvmeRegCc, 0x00460001);
    sim::Clock::advance(std::chrono::milliseconds(1));
    ASSERT_EQ(reg(kNvmeRegCsts), kNvmeCstsReady);
    uint32_t dw0 = 0;
    ASSERT_EQ(controller->set_features(kNvmeFeatureVolatileWriteCache, 0, &dw0),
              NvmeStatus::Success);
    ASSERT_EQ(controller->set_features(kNvmeFeatureTemperatureThreshold, 0x150, &dw0),
              NvmeStatus::Success);
    ASSERT_FALSE(controller->write_cache_enabled());
    // A shutdown notification alone is no reset.
    set(kNvmeRegCc, 0x00464001);
    EXPECT_FALSE(controller->write_cache_enabled());
    set(kNvmeRegCc, 0x00460000);
    EXPECT_TRUE(controller->write_cache_enabled());
    uint32_t threshold = 0;
    ASSERT_EQ(controller->get_features(kNvmeFeatureTemperatureThreshold, 0, &threshold),
              NvmeStatus::Success);
    EXPECT_EQ(threshold, 0x157u);
}

TEST_F(NvmeRegisters, AdminCommandsRunThroughTheControllerAndCompleteWithPhaseAndHead) {
    NvmeControllerConfig c;
    c.vendor_id = 0x1B36;
    c.mdts = 7;
    make({}, c);
    enable(4);
    DmaBuffer data(4096);
    // Across a wrap of the depth-4 admin queue: phase flips, the head follows.
    for (int i = 0; i < 6; ++i) {
        std::memset(data.host, 0, 4096);
        auto done = run_admin(Sqe(kNvmeAdminIdentify).prp(data.address).cdw(10, kNvmeCnsController));
        EXPECT_EQ(done.status(), 0);
        EXPECT_EQ(done.sqid(), 0);
        EXPECT_EQ(done.sqhd(), (i + 1) % 4);
        EXPECT_EQ(done.phase(), i < 4 ? 1 : 0);
        EXPECT_EQ(data.host[0] | data.host[1] << 8, 0x1B36);
        EXPECT_EQ(data.host[77], 7);
    }
    EXPECT_EQ(take_interrupts(), std::vector<uint16_t>(6, 0));
    // Masked vector 0: no interrupt.
    set(kNvmeRegIntms, 1);
    EXPECT_EQ(reg(kNvmeRegIntms), 1u);
    run_admin(Sqe(kNvmeAdminGetFeatures).cdw(10, kNvmeFeatureArbitration));
    EXPECT_TRUE(take_interrupts().empty());
    set(kNvmeRegIntmc, 1);
    EXPECT_EQ(reg(kNvmeRegIntms), 0u);
}

TEST_F(NvmeRegisters, QueueCommandsAreCheckedAsNvmeDoes) {
    NvmeRegisterConfig r;
    r.mqes = 299;
    NvmeControllerConfig c;
    c.nsqa = 7;
    c.ncqa = 3;
    make(r, c);
    enable();
    // Number of Queues before any I/O queue: the granted counts.
    auto done = run_admin(Sqe(kNvmeAdminSetFeatures).cdw(10, kNvmeFeatureNumberOfQueues).cdw(11, 0x00400040));
    EXPECT_EQ(done.status(), 0);
    EXPECT_EQ(done.dw0, 3u << 16 | 7u);
    DmaBuffer mem(512 * 64);
    auto create_cq = [&](uint16_t qid, uint32_t size, uint32_t flags, uint64_t at) -> uint16_t {
        return run_admin(Sqe(kNvmeAdminCreateCq).prp(at).cdw(10, (size - 1) << 16 | qid).cdw(11, flags))
            .status() & 0x7FF;
    };
    auto create_sq = [&](uint16_t qid, uint16_t cqid, uint32_t size, uint32_t flags) -> uint16_t {
        return run_admin(Sqe(kNvmeAdminCreateSq).prp(mem.address).cdw(10, (size - 1) << 16 | qid)
                             .cdw(11, static_cast<uint32_t>(cqid) << 16 | flags))
                   .status() & 0x7FF;
    };
    struct Case {
        const char* what;
        uint16_t got;
        uint16_t want;
    };
    const Case cases[] = {
        {"cq qid 0", create_cq(0, 16, 1, mem.address), kNvmeStatusInvalidQid},
        {"cq qid above granted", create_cq(5, 16, 1, mem.address), kNvmeStatusInvalidQid},
        {"cq size above MQES + 1", create_cq(1, 301, 1, mem.address), kNvmeStatusInvalidQsize},
        {"cq size 1", create_cq(1, 1, 1, mem.address), kNvmeStatusInvalidQsize},
        {"cq not contiguous", create_cq(1, 16, 0, mem.address), 0x002},
        {"cq vector beyond MSI-X", create_cq(1, 16, 3 | 200u << 16, mem.address), kNvmeStatusInvalidVector},
        {"cq unaligned memory", create_cq(1, 16, 1, mem.address + 8), 0x013},
        {"sq without its cq", create_sq(1, 1, 16, 1), kNvmeStatusInvalidCq},
        {"cq of size MQES + 1", create_cq(1, 300, 1, mem.address), 0},
        {"cq twice", create_cq(1, 16, 1, mem.address), kNvmeStatusInvalidQid},
        {"sq qid above granted", create_sq(9, 1, 16, 1), kNvmeStatusInvalidQid},
        {"sq", create_sq(1, 1, 16, 1), 0},
        {"delete cq in use", static_cast<uint16_t>(run_admin(Sqe(kNvmeAdminDeleteCq).cdw(10, 1)).status() & 0x7FF),
         kNvmeStatusInvalidQueueDeletion},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.got, k.want) << k.what;
    }
    // Number of Queues after the first I/O queue.
    done = run_admin(Sqe(kNvmeAdminSetFeatures).cdw(10, kNvmeFeatureNumberOfQueues).cdw(11, 0));
    EXPECT_EQ(done.status() & 0x7FF, kNvmeStatusSequenceError);
    EXPECT_NE(done.status() & kNvmeStatusDoNotRetry, 0);
    // After a reset it is allowed again.
    set(kNvmeRegCc, 0x00460000);
    EXPECT_FALSE(face->queue_exists(1));
    admin->tail = admin->head = 0;
    admin->phase = 1;
    std::memset(admin->cq.host, 0, admin->cq.length);
    set(kNvmeRegCc, 0x00460001);
    sim::Clock::advance(face->config().ready_delay);
    done = run_admin(Sqe(kNvmeAdminSetFeatures).cdw(10, kNvmeFeatureNumberOfQueues).cdw(11, 0));
    EXPECT_EQ(done.status(), 0);
}

TEST_F(NvmeRegisters, EngineStoresOnAnIoQueueMoveDataThroughPrpListsWithoutInterrupts) {
    make();
    enable();
    Pair io(2, 4);
    ASSERT_EQ(create_pair(io, false), 0);
    take_interrupts();
    // 5 pages: PRP1 with an offset, the rest through a PRP list.
    DmaBuffer data(6 * 4096);
    DmaBuffer list(4096);
    const uint64_t start = data.address + 512;
    const size_t bytes = 5 * 4096;
    for (size_t i = 0; i < bytes; ++i) {
        data.host[512 + i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (int p = 1; p < 6; ++p) {
        const uint64_t page = data.address + p * 4096ull;
        std::memcpy(list.host + 8 * (p - 1), &page, 8);
    }
    const uint32_t blocks = bytes / 512;
    // Plain stores of the tail: nothing happens until the scan.
    for (int round = 0; round < 3; ++round) {
        submit(io, Sqe(kNvmeIoWrite, 1).prp(start, list.address).cdw(10, 100).cdw(12, blocks - 1),
               false);
        EXPECT_FALSE(reap(io).has_value());
        face->scan_doorbells();
        auto done = reap(io);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status(), 0);
        EXPECT_EQ(done->sqid(), 2);
    }
    std::vector<uint8_t> back(bytes);
    ASSERT_EQ(controller->read(1, 100, blocks, back.data()), NvmeStatus::Success);
    EXPECT_EQ(std::memcmp(back.data(), data.host + 512, bytes), 0);
    // Read it back into zeroed memory: the fourth and fifth entries wrap the
    // depth-4 queue and flip the phase.
    for (int round = 0; round < 2; ++round) {
        std::memset(data.host, 0, data.length);
        submit(io, Sqe(kNvmeIoRead, 1).prp(start, list.address).cdw(10, 100).cdw(12, blocks - 1),
               false);
        face->scan_doorbells();
        auto done = reap(io);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->phase(), round == 0 ? 1 : 0);
        EXPECT_EQ(std::memcmp(back.data(), data.host + 512, bytes), 0);
    }
    EXPECT_TRUE(take_interrupts().empty());
    // The health log counts what the queues moved.
    std::vector<uint8_t> smart(kNvmeSmartLogSize);
    ASSERT_EQ(controller->get_log_page(kNvmeLogSmartHealth, kNvmeAllNamespaces, smart), NvmeStatus::Success);
    uint64_t write_commands = 0;
    std::memcpy(&write_commands, smart.data() + 80, 8);
    EXPECT_EQ(write_commands, 3u);
}

TEST_F(NvmeRegisters, DataPointersOutsidePhysicalMemoryFailLoudly) {
    make();
    Pair io(1, 8);
    enable_with(io);
    DmaBuffer data(4096);
    const phys::Address nowhere = phys::allocate(4096);  // never registered
    struct Case {
        const char* what;
        uint64_t prp1, prp2;
        uint32_t blocks;
        phys::Fault fault;
    };
    DmaBuffer list(4096);
    std::memcpy(list.host, &nowhere, 8);
    const Case cases[] = {
        {"prp1", nowhere, 0, 1, phys::Fault::unregistered},
        {"prp2", data.address, nowhere, 16, phys::Fault::unregistered},
        {"list entry", data.address, list.address, 24, phys::Fault::unregistered},
        {"list", data.address, nowhere, 24, phys::Fault::unregistered},
        // The second page of the transfer is the guard page behind the buffer.
        {"runs past the end", data.address + 4096 - 512, 0, 2, phys::Fault::unregistered},
    };
    for (const auto& k : cases) {
        submit(io, Sqe(kNvmeIoRead, 1).prp(k.prp1, k.prp2).cdw(12, k.blocks - 1));
        auto done = reap(io);
        ASSERT_TRUE(done) << k.what;
        EXPECT_EQ(done->status() & 0x7FF, static_cast<uint16_t>(NvmeStatus::DataTransferError)) << k.what;
        auto errors = phys::take_errors();
        ASSERT_FALSE(errors.empty()) << k.what;
        EXPECT_EQ(errors[0].fault, k.fault) << k.what;
    }
    EXPECT_EQ(take_interrupts(), std::vector<uint16_t>(5, 1));
}

TEST_F(NvmeRegisters, FaultsOfTheControllerApplyToQueueCommands) {
    make();
    enable();
    Pair io(1, 8);
    ASSERT_EQ(create_pair(io, true), 0);
    DmaBuffer data(4096);
    NvmeFault status;
    status.match.opcode = kNvmeIoWrite;
    status.status = NvmeStatus::WriteFault;
    status.do_not_retry = true;
    controller->add_fault(status);
    submit(io, Sqe(kNvmeIoWrite, 1).prp(data.address).cdw(12, 0));
    auto done = reap(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), static_cast<uint16_t>(NvmeStatus::WriteFault) | kNvmeStatusDoNotRetry);
}

TEST_F(NvmeRegisters, AFaultRuleCanNameOneSubmissionQueue) {
    make();
    enable();
    Pair two(2, 8);
    Pair three(3, 8);
    ASSERT_EQ(create_pair(two, true), 0);
    ASSERT_EQ(create_pair(three, true), 0);
    DmaBuffer data(4096);
    NvmeFault status;
    status.match.qid = 3;
    status.match.count = 0;
    status.status = NvmeStatus::InternalError;
    const uint64_t rule = controller->add_fault(status);
    // The same read on each queue, twice: only queue 3's take the fault.
    for (int round = 0; round < 2; ++round) {
        for (Pair* q : {&two, &three}) {
            submit(*q, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7));
            auto done = reap(*q);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->status(),
                      q == &three ? static_cast<uint16_t>(NvmeStatus::InternalError) : 0)
                << "queue " << (q == &three ? 3 : 2);
        }
    }
    EXPECT_EQ(controller->fault_matches(rule), 2u);
}

TEST_F(NvmeRegisters, ResetDropsAHeldCommandWhichThenTransfersNothing) {
    make();
    enable();
    Pair io(1, 8);
    ASSERT_EQ(create_pair(io, true), 0);
    DmaBuffer data(4096);
    ASSERT_EQ(controller->write(1, 0, 8, std::vector<uint8_t>(4096, 0xAB).data()), NvmeStatus::Success);
    NvmeFault hold;
    hold.match.opcode = kNvmeIoRead;
    hold.hold = true;
    const uint64_t rule = controller->add_fault(hold);
    submit(io, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7));
    ASSERT_TRUE(controller->wait_held(1));
    EXPECT_FALSE(reap(io).has_value());
    face->set_fatal(true);
    set(kNvmeRegCc, 0x00460000);
    EXPECT_EQ(reg(kNvmeRegCsts), 0u);
    EXPECT_TRUE(controller->held().empty());
    controller->release_all();
    // Let the worker finish with the dropped command.
    face->scan_doorbells();
    EXPECT_EQ(controller->fault_matches(rule), 1u);
    EXPECT_FALSE(reap(io).has_value());
    EXPECT_EQ(data.host[0], 0);
    EXPECT_FALSE(face->queue_exists(1));
}

// With Bus Master Enable clear the controller reaches no host memory: a
// command it was running when the bit was cleared (a read, a flush that moves
// no data) brings no data and posts nothing, a new entry stays unfetched. Set
// again, the entry is served.
TEST_F(NvmeRegisters, WithoutBusMasteringTheControllerDoesNoDma) {
    make();
    Pair io(1, 8);
    enable_with(io);
    DmaBuffer data(4096);
    ASSERT_EQ(controller->write(1, 0, 8, std::vector<uint8_t>(4096, 0xAB).data()),
              NvmeStatus::Success);
    const uint16_t command = face->pci()->read16(kPciCommand);
    auto bus_master = [&](bool on) {
        ASSERT_TRUE(
            face->pci()->bus_write(kPciCommand, 2, on ? command : command & ~kPciCommandBusMaster));
        EXPECT_EQ(face->pci()->bus_master(), on);
    };
    uint64_t fetched = 0;
    for (const uint8_t opcode : {kNvmeIoRead, kNvmeIoFlush}) {
        NvmeFault hold;
        hold.match.opcode = opcode;
        hold.hold = true;
        const uint64_t rule = controller->add_fault(hold);
        submit(io, Sqe(opcode, 1).prp(data.address).cdw(12, 7));
        ++fetched;
        ASSERT_TRUE(controller->wait_held(1)) << int{opcode};
        bus_master(false);
        const uint64_t served = face->commands_served();
        controller->release_all();
        face->scan_doorbells();
        EXPECT_EQ(face->commands_served(), served + 1) << int{opcode};
        EXPECT_EQ(controller->fault_matches(rule), 1u) << int{opcode};
        EXPECT_EQ(data.host[0], 0) << int{opcode};
        EXPECT_EQ(data.host[4095], 0) << int{opcode};
        EXPECT_FALSE(reap(io).has_value()) << int{opcode};
        EXPECT_TRUE(take_interrupts().empty()) << int{opcode};
        controller->clear_faults();
        bus_master(true);
    }
    // A new entry is not fetched while the bit is clear.
    bus_master(false);
    submit(io, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7));
    EXPECT_EQ(face->commands_fetched(1), fetched);
    EXPECT_FALSE(reap(io).has_value());
    EXPECT_EQ(data.host[0], 0);
    bus_master(true);
    face->scan_doorbells();
    EXPECT_EQ(face->commands_fetched(1), fetched + 1);
    auto done = reap(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), 0);
    EXPECT_EQ(data.host[0], 0xAB);
    EXPECT_EQ(take_interrupts(), std::vector<uint16_t>{1});
}

TEST_F(NvmeRegisters, AVanishedControllerReadsAllOnesAndPostsNothing) {
    make();
    enable();
    Pair io(1, 8);
    ASSERT_EQ(create_pair(io, true), 0);
    take_interrupts();
    DmaBuffer data(4096);
    controller->vanish();
    EXPECT_EQ(reg(kNvmeRegVs), 0xFFFFFFFFu);
    EXPECT_EQ(reg(kNvmeRegCsts), 0xFFFFFFFFu);
    EXPECT_EQ(reg(kNvmeRegCap, 8), ~0ull);
    set(kNvmeRegCc, 0);  // ignored
    submit(io, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 0));
    EXPECT_FALSE(reap(io).has_value());
    EXPECT_TRUE(take_interrupts().empty());
}

}  // namespace

namespace {

// A controller that watches its doorbells serves plain stores by itself; a
// stalled queue keeps its new entries unfetched while the others go on; the
// per-queue counters count what each queue fetched.
TEST_F(NvmeRegisters, AWatchedControllerServesPlainStoresAndAStalledQueueWaits) {
    make_watching();
    Pair two(2, 8);
    Pair three(3, 8);
    ASSERT_EQ(create_pair(two, false), 0);
    ASSERT_EQ(create_pair(three, false), 0);
    DmaBuffer data(4096);
    auto wait_reap = [&](Pair& q) {
        std::optional<Cqe> c;
        zelko::testing::eventually([&] { return (c = reap(q)).has_value(); },
                                   std::chrono::seconds(30));
        return c;
    };
    // A plain store of the tail, no scan: served.
    submit(two, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7), false);
    auto done = wait_reap(two);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), 0);
    // Queue 3 stalled: its command waits while queue 2's runs.
    face->stall_queue(3, true);
    submit(three, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7), false);
    submit(two, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7), false);
    ASSERT_TRUE(wait_reap(two));
    EXPECT_FALSE(reap(three).has_value());
    EXPECT_EQ(face->commands_fetched(3), 0u);
    face->stall_queue(3, false);
    ASSERT_TRUE(wait_reap(three));
    EXPECT_EQ(face->commands_fetched(2), 2u);
    EXPECT_EQ(face->commands_fetched(3), 1u);
    EXPECT_EQ(face->commands_fetched(0), 4u);  // the admin queue's four creations
}

// The idle worker of a watching controller sleeps on its doorbells: a plain
// store of a tail that its writer announces (as the engine's warps do) wakes
// it, on every queue, command after command. Its back-offs are held, so a
// store it did not wake for would wait for ever (here: the guard).
TEST_F(NvmeRegisters, AWatchingControllerWakesForAnAnnouncedStore) {
    NvmeRegisterConfig regs;
    regs.watch_doorbells = true;
    regs.hold_backoffs = true;
    make(regs);
    enable();
    Pair two(2, 8);
    Pair three(3, 8);
    ASSERT_EQ(create_pair(two, false), 0);
    ASSERT_EQ(create_pair(three, false), 0);
    DmaBuffer data(4096);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        Pair& q = k % 2 == 0 ? two : three;
        // Asleep, not polling, before the store.
        ASSERT_TRUE(zelko::testing::eventually([] { return sim::memory_watch::sleepers() == 1; }));
        submit(q, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7), false);
        sim::memory_watch::stored(phys::translate(face->sq_tail_doorbell(q.qid), 4));
        std::optional<Cqe> done;
        ASSERT_TRUE(zelko::testing::eventually([&] { return (done = reap(q)).has_value(); },
                                               std::chrono::seconds(30)));
        EXPECT_EQ(done->status(), 0);
    }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The drive's worker holds the clock while it serves a command: a registered
// thread (a driver's timer) that waits 30 s for the completion is not timed
// out while the command is still in service in real time. The submitter is
// the unregistered test thread (as a driver's caller on a pool thread). The
// service ends with the interrupt; the handler here is a slow end of
// service: it arms the timer and returns only once the timer waits.
TEST_F(NvmeRegisters, ACommandInServiceHoldsTimeUntilItsInterruptIsRaised) {
    make();
    enable();
    Pair io(1, 8);
    ASSERT_EQ(create_pair(io, true, 1), 0);
    DmaBuffer data(4096);
    bool armed = false;  // these three: sim::wait_mutex()
    bool timing = false;
    bool completed = false;
    std::atomic<int> result{-1};
    std::atomic<int64_t> waited{-1};
    std::thread timer = sim::Clock::start_thread([&] {
        std::unique_lock lock(sim::wait_mutex());
        sim::wait_locked(lock, &armed, [&] { return armed; }, std::nullopt);
        timing = true;
        const auto start = sim::Clock::now();
        result = sim::wait_locked(lock, &completed, [&] { return completed; },
                                  sim::deadline_after(30s));
        waited = (sim::Clock::now() - start).count();
    });
    face->connect_interrupts([&](uint16_t) {
        {
            std::lock_guard lock(sim::wait_mutex());
            armed = true;
            sim::wake_locked(&armed);
        }
        zelko::testing::eventually([&] {
            std::lock_guard lock(sim::wait_mutex());
            return timing;
        });
        std::lock_guard lock(sim::wait_mutex());
        completed = true;
        sim::wake_locked(&completed);
    });
    const auto start = sim::Clock::now();
    submit(io, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7));
    timer.join();
    EXPECT_EQ(result.load(), 1) << "the timer ran out while the drive served the command";
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(sim::Clock::now(), start);
    ASSERT_TRUE(reap(io));
}

// With a watching controller a plain store (a GPU warp's) is seen only when
// the worker polls in real time: the clock does not move past it meanwhile,
// so the storing thread's 30 s wait for the completion is not timed out.
TEST_F(NvmeRegisters, APlainStoreHoldsTimeUntilTheWatchingWorkerHasServedIt) {
    make_watching();
    Pair io(1, 8);
    ASSERT_EQ(create_pair(io, true, 1), 0);
    DmaBuffer data(4096);
    bool completed = false;  // sim::wait_mutex()
    face->connect_interrupts([&](uint16_t) {
        std::lock_guard lock(sim::wait_mutex());
        completed = true;
        sim::wake_locked(&completed);
    });
    std::atomic<int> result{-1};
    std::atomic<int64_t> waited{-1};
    std::thread warp = sim::Clock::start_thread([&] {
        submit(io, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7), false);
        std::unique_lock lock(sim::wait_mutex());
        const auto start = sim::Clock::now();
        result = sim::wait_locked(lock, &completed, [&] { return completed; },
                                  sim::deadline_after(30s));
        waited = (sim::Clock::now() - start).count();
    });
    warp.join();
    EXPECT_EQ(result.load(), 1) << "time moved past a store the worker had not seen";
    EXPECT_EQ(waited.load(), 0);
}

// A command that waits for a fault does not hold the clock: a latency passes
// by itself on an idle machine, and a registered thread's 30 s sleep passes
// while a command is held or its drive stalled; let go, it completes.
TEST_F(NvmeRegisters, TimeMovesWhileACommandWaitsForAFault) {
    struct Case {
        const char* name;
        std::optional<NvmeFault> rule;  // none: the drive stalls
    };
    NvmeFault hold;
    hold.match.opcode = kNvmeIoRead;
    hold.hold = true;
    NvmeFault latency;
    latency.match.opcode = kNvmeIoRead;
    latency.latency = 45s;
    for (const Case& c :
         {Case{"held by a rule", hold}, Case{"stalled drive", std::nullopt}, Case{"latency", latency}}) {
        SCOPED_TRACE(c.name);
        make();
        enable();
        Pair io(1, 8);
        ASSERT_EQ(create_pair(io, true, 1), 0);
        DmaBuffer data(4096);
        if (c.rule) {
            controller->add_fault(*c.rule);
        } else {
            controller->stall();
        }
        std::optional<Cqe> done;
        auto served = [&] { return zelko::testing::eventually([&] { return (done = reap(io)).has_value(); }); };
        const auto start = sim::Clock::now();
        // Returns once the command is served or waits for its fault.
        std::thread submitter([&] { submit(io, Sqe(kNvmeIoRead, 1).prp(data.address).cdw(12, 7)); });
        if (c.rule && c.rule->latency > 0s) {
            const bool ok = served();
            EXPECT_TRUE(ok) << "time stood still while the command waited out its latency";
            if (!ok) {
                sim::Clock::advance(45s);
            }
            EXPECT_EQ(sim::Clock::now() - start, 45s);
        } else {
            ASSERT_TRUE(controller->wait_held(1));
            std::atomic<bool> slept{false};
            std::thread sleeper = sim::Clock::start_thread([&] {
                sim::Clock::sleep_for(30s);
                slept = true;
            });
            EXPECT_TRUE(zelko::testing::eventually([&] { return slept.load(); }))
                << "time stood still while the command waited";
            EXPECT_FALSE(reap(io).has_value());
            controller->clear_faults();  // also ends the stall
            sleeper.join();
            EXPECT_TRUE(served());
            EXPECT_EQ(sim::Clock::now() - start, 30s);
        }
        submitter.join();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status(), 0);
        face.reset();
    }
}

}  // namespace
