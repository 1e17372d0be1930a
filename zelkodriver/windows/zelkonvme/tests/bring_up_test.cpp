// Bring-up of a member drive: find-adapter, identify, features, queues and
// the registration record, over a table of controllers.
#include <string>
#include <vector>

#include "member_fixture.h"

namespace {

using namespace zelkonvme_test;
using zelkonvme::PciNvmeRegistration;

// One controller and what the driver must make of it. The initialisers in Cases are positional, so
// a field added in the middle shifts the values after it. When found is false the fields after it
// are not read.
struct BringUpCase {
    const char* name;
    host::NvmeRegisterConfig regs;
    host::NvmeControllerConfig config;
    uint64_t bytes;
    // Expected: found, and then the record's fields.
    bool found;
    USHORT depth_exponent;
    USHORT max_transfer_pages;
    USHORT doorbell_stride;
    ULONG engine_queues;
    USHORT emulated;
    // In 512-byte sectors whatever the drive's block size, with the reserve already taken off.
    ULONG64 capacity;
    std::string nqn;  // empty: the controller's SUBNQN
};

// The base that the cases change. It reports a SUBNQN, so by default the record must carry that
// name rather than a built one.
host::NvmeControllerConfig Config() {
    host::NvmeControllerConfig c;
    c.serial = "SN123";
    c.model = "Model X";
    c.subsystem_nqn = "nqn.2020-01.com.example:drive-1";
    return c;
}

// Builds the fallback name independently of BuildNqn, so that an error there is not repeated here.
// The id buffer holds eight hex digits and the terminator; serial and model are padded with spaces
// to the 20 and 40 bytes of their identify fields.
std::string Built(const host::NvmeControllerConfig& c) {
    char ids[9];
    std::snprintf(ids, sizeof ids, "%04x%04x", c.vendor_id, c.subsystem_vendor_id);
    std::string serial = c.serial;
    serial.resize(20, ' ');
    std::string model = c.model;
    model.resize(40, ' ');
    return "nqn.2014.08.org.nvmexpress:" + std::string(ids) + serial + model;
}

std::vector<BringUpCase> Cases() {
    std::vector<BringUpCase> cases;
    constexpr uint64_t kGiB = 1ull << 30;
    // 1 GiB of 512-byte sectors: 2,097,152 sectors less the reserve.
    const ULONG64 one_gib = 2097152 - 131072;
    {
        // The expected values are depth 2^9 = 512, 32 pages per transfer, a 4-byte doorbell stride
        // and 64 I/O queues less the two the engine does not get.
        BringUpCase c{"defaults", {}, Config(), kGiB, true, 9, 32, 4, 62, 0, one_gib, ""};
        cases.push_back(c);
    }
    {
        // 299 is zero-based, so 300 entries are allowed. The depth rounds down to 256, which is
        // 2^8.
        BringUpCase c{"mqes 299", {}, Config(), kGiB, true, 8, 32, 4, 62, 0, one_gib, ""};
        c.regs.mqes = 299;
        cases.push_back(c);
    }
    {
        // A grant of 7 means 8 queues, of which 6 go to the engine.
        BringUpCase c{"nsqa 7", {}, Config(), kGiB, true, 9, 32, 4, 6, 0, one_gib, ""};
        c.config.nsqa = 7;
        cases.push_back(c);
    }
    {
        // The smaller grant decides: 3 means 4 queues, which leaves 2 for the engine.
        BringUpCase c{"ncqa below nsqa", {}, Config(), kGiB, true, 9, 32, 4, 2, 0, one_gib, ""};
        c.config.nsqa = 7;
        c.config.ncqa = 3;
        cases.push_back(c);
    }
    {
        BringUpCase c{"dstrd 1", {}, Config(), kGiB, true, 9, 32, 8, 62, 0, one_gib, ""};
        c.regs.dstrd = 1;
        cases.push_back(c);
    }
    // 2^5 is 32 pages. 10 is above the driver's maximum and 0 means no limit, so both end at 512.
    for (auto [mdts, pages] : {std::pair{5, 32}, std::pair{10, 512}, std::pair{0, 512}}) {
        BringUpCase c{"mdts", {}, Config(), kGiB, true, 9, static_cast<USHORT>(pages), 4, 62, 0,
                      one_gib, ""};
        c.config.mdts = static_cast<uint8_t>(mdts);
        cases.push_back(c);
    }
    {
        // The drive still reports a SUBNQN here, and the version alone must make the driver build
        // the name.
        BringUpCase c{"vs 1.0", {}, Config(), kGiB, true, 9, 32, 4, 62, 0, one_gib, ""};
        c.config.version = 0x00010000;
        c.nqn = Built(c.config);
        cases.push_back(c);
    }
    {
        BringUpCase c{"no subnqn", {}, Config(), kGiB, true, 9, 32, 4, 62, 0, one_gib, ""};
        c.config.subsystem_nqn.clear();
        c.nqn = Built(c.config);
        cases.push_back(c);
    }
    {
        BringUpCase c{"emulated vendor", {}, Config(), kGiB, true, 9, 32, 4, 62, 1, one_gib, ""};
        c.config.vendor_id = 0x1B36;
        cases.push_back(c);
    }
    {
        // 1,000,000,000 sectors less 131,072.
        BringUpCase c{"512-byte blocks", {}, Config(), 1000000000ull * 512, true, 9, 32, 4, 62,
                      0, 999868928, ""};
        cases.push_back(c);
    }
    {
        // 250,000,000 blocks of 8 sectors are 2,000,000,000 sectors, less 131,072.
        BringUpCase c{"4096-byte blocks", {}, Config(), 250000000ull * 4096, true, 9, 32, 4, 62,
                      0, 1999868928, ""};
        c.config.namespaces[0].lba_shift = 12;
        cases.push_back(c);
    }
    {
        // Exactly as large as the reserve: the drive is still found and registered, with capacity
        // 0.
        BringUpCase c{"at the reserve", {}, Config(), 131072ull * 512, true, 9, 32, 4, 62, 0, 0,
                      ""};
        cases.push_back(c);
    }
    {
        BringUpCase c{"bar under 16 KiB", {}, Config(), kGiB, false, 0, 0, 0, 0, 0, 0, ""};
        c.regs.bar_size = 8192;
        cases.push_back(c);
    }
    {
        // A PCI device that no longer answers reads as all ones, so this version must end
        // bring-up.
        BringUpCase c{"vs all ones", {}, Config(), kGiB, false, 0, 0, 0, 0, 0, 0, ""};
        c.config.version = 0xFFFFFFFF;
        cases.push_back(c);
    }
    return cases;
}

class ZelkoNvmeBringUp : public MemberDrive {};

TEST_F(ZelkoNvmeBringUp, TableOfControllersGivesTheRegistrationRecord) {
    // The drive is built anew for every case, with the teardown at the end of the loop body. An
    // ASSERT leaves the whole test, so the cases after it do not run.
    for (const BringUpCase& k : Cases()) {
        SCOPED_TRACE(k.name);
        make(k.regs, k.config, k.bytes);
        ASSERT_EQ(start() != nullptr, k.found);
        PciNvmeRegistration r{};
        if (!k.found) {
            EXPECT_EQ(storport::last_find_result(), SP_RETURN_ERROR);
            EXPECT_FALSE(record(0, &r));
            // No queue-pair id was taken and nothing stays allocated.
            EXPECT_EQ(zelko_alloc_pd_qp_id(), 0);
            zelko_free_pd_qp_id(0);
            EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
        } else {
            ASSERT_TRUE(record(0, &r));
            EXPECT_EQ(r.qp_id, 0);
            EXPECT_EQ(r.bar_address, face->bar());
            EXPECT_EQ(r.bar_length, face->bar_size());
            EXPECT_EQ(r.depth_exponent, k.depth_exponent);
            EXPECT_EQ(r.max_transfer_pages, k.max_transfer_pages);
            EXPECT_EQ(r.doorbell_stride, k.doorbell_stride);
            EXPECT_EQ(r.engine_queues, k.engine_queues);
            EXPECT_EQ(r.emulated, k.emulated);
            EXPECT_EQ(r.capacity_sectors, k.capacity);
            EXPECT_EQ(r.namespace_id, 1u);
            EXPECT_EQ(r.valid, 1);
            EXPECT_EQ(r.doorbell_physical, face->bar() + 0x1000);
            EXPECT_EQ(r.ready_timeout_ms, k.regs.timeout * 500u);
            const std::string expected = k.nqn.empty() ? k.config.subsystem_nqn : k.nqn;
            // The length is bounded because a name may fill the field and leave no terminator.
            EXPECT_EQ(std::string(r.nqn, strnlen(r.nqn, sizeof r.nqn)), expected);
            // Every I/O queue is on the controller, one past them is not.
            const ULONG queues = r.engine_queues + 2;
            for (ULONG qid = 1; qid <= queues; ++qid) {
                EXPECT_TRUE(face->submission_queue_exists(static_cast<uint16_t>(qid))) << qid;
            }
            EXPECT_FALSE(face->queue_exists(static_cast<uint16_t>(queues + 1)));
            EXPECT_EQ(hba()->state, zelkonvme::kStateRunning);
            EXPECT_EQ(storport::config(adapter).MaximumTransferLength,
                      k.max_transfer_pages * 4096u);
            // Removal must withdraw the record, which the lookup after it checks.
            storport::remove_adapter(adapter);
            adapter = nullptr;
            EXPECT_FALSE(record(0, &r));
        }
        // Asked after the removal, so bad memory accesses made during teardown count too.
        EXPECT_TRUE(sim::phys::take_errors().empty());
        face->detach();
        face.reset();
        controller.reset();
    }
}

TEST_F(ZelkoNvmeBringUp, TheEngineQueuesUseTheExportDriversMemory) {
    make({}, Config());
    ASSERT_NE(start(), nullptr);
    auto* a = hba();
    // The rest depends on this count: the loop stops at queue 63, and index 63 below is the last
    // queue.
    ASSERT_EQ(a->io_queue_objects, 64u);
    // Queue ids start at 1 and the array at 0. Queue 64 is left out because its memory does not
    // come from the export driver.
    for (ULONG qid = 1; qid < a->io_queue_objects; ++qid) {
        zelkonvme::CmdQueue* q = a->io_queues[qid - 1];
        EXPECT_EQ(static_cast<PVOID>(q->sq),
                  zelko_pci_get_sq_vaddr(a->qp_id, static_cast<USHORT>(qid), 3, nullptr));
        EXPECT_EQ(static_cast<PVOID>(q->cq),
                  zelko_pci_get_cq_vaddr(a->qp_id, static_cast<USHORT>(qid)));
    }
    // The Internal I/O Queue and the admin queue are the driver's own.
    EXPECT_EQ(a->internal_queue, a->io_queues[63]);
    EXPECT_NE(a->internal_queue->memory, nullptr);
    EXPECT_NE(a->admin_queue->memory, nullptr);
    EXPECT_EQ(a->notification_queue->type, zelkonvme::kQueueNotification);
}

// The failure comes late, after resources have been taken, so the test checks that the
// registration, the queue-pair id, the pool and the contiguous memory are all given back.
TEST_F(ZelkoNvmeBringUp, ANeverReadyControllerIsNotFoundAndRegistersNothing) {
    make({}, Config());
    face->set_never_ready(true);
    sim::Clock::reset_slept();
    const auto before = sim::Clock::now();
    EXPECT_EQ(start(), nullptr);
    EXPECT_EQ(storport::last_find_result(), SP_RETURN_ERROR);
    // The enable waited the ready timeout (CAP.TO 20 = 10 s) on the clock.
    EXPECT_GE(sim::Clock::now() - before, std::chrono::seconds(10));
    zelkonvme::PciNvmeRegistration r{};
    EXPECT_FALSE(record(0, &r));
    EXPECT_EQ(zelko_alloc_pd_qp_id(), 0);
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
    for (const auto& range : sim::phys::ranges()) {
        EXPECT_NE(range.owner, "contiguous memory");
    }
}

// The values are set before start because bring-up reads them. 100 and 1000 lie above the caps and
// must come out as 8 and 32. With TEST_LU the adapter runs but leaves no record for the engine.
TEST_F(ZelkoNvmeBringUp, RegistryValuesAreCappedAndTestLuSkipsRegistration) {
    sim::kernel::set_driver_parameter("zelkonvme", "IntCoalescingTime", 100);
    sim::kernel::set_driver_parameter("zelkonvme", "IntCoalescingEntries", 1000);
    sim::kernel::set_driver_parameter("zelkonvme", "TEST_LU", 1);
    make({}, Config());
    ASSERT_NE(start(), nullptr);
    EXPECT_EQ(hba()->coalescing_time, 8);
    EXPECT_EQ(hba()->coalescing_entries, 32);
    zelkonvme::PciNvmeRegistration r{};
    EXPECT_FALSE(record(0, &r));
    EXPECT_EQ(hba()->state, zelkonvme::kStateRunning);
}

// A drive without a write cache or optional commands gives messages, not a failed start. The
// status in the second message is STATUS_NOT_SUPPORTED.
TEST_F(ZelkoNvmeBringUp, MissingFeaturesArePrintedAndBringUpGoesOn) {
    auto c = Config();
    c.volatile_write_cache = false;
    c.oncs = 0;
    make({}, c);
    ASSERT_NE(start(), nullptr);
    EXPECT_TRUE(sim::kernel::dbg_contains("SetVolatileWriteCache() is not supported!!\n"));
    EXPECT_TRUE(sim::kernel::dbg_contains("SetVolatileWriteCache() failed, status=0xC00000BB\n"));
    EXPECT_TRUE(sim::kernel::dbg_contains("SetSyncHostTime() is not supported!!\n"));
    zelkonvme::PciNvmeRegistration r{};
    EXPECT_TRUE(record(0, &r));
}

}  // namespace
