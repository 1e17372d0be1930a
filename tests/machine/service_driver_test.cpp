// The service's own control-command wrappers drive the loaded virtual
// miniport through DeviceIoControl on its kernel interface, with nothing in
// between: drive groups and virtual drives, the DMA memory and its mappings,
// and the member-drive commands.
#include <sys/mman.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "machine.h"
#include "sim/common/phys_memory.h"
#include "sim/kernel/bridge.h"
#include "service_machine.h"
#include "service_params.h"
#include "testing/log_capture.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/platform/service_request.h"

namespace zelko::e2e {
namespace {

// Fields of the DMA pool descriptor that the engine side reads.
struct PoolView {
    uint32_t node_count;
    uint32_t kernel_data_pages;
    uint32_t kernel_node_pages;
    // The id of the first listed node, which is the index into the per-node arrays below.
    uint8_t first_id;
    uint64_t kernel_base;
    uint64_t kernel_page_table;
};

// The per-node arrays are indexed by node id, not by position in the list: if the first listed id
// were 2, base and page table would come from element 2. The pool must list at least one node for
// the result to mean anything.
PoolView view_of(const ZELKO_DMA_Pool& pool) {
    PoolView v{};
    v.node_count = pool.node_count;
    v.kernel_data_pages = pool.kernel_data_pages;
    v.kernel_node_pages = pool.kernel_node_pages;
    v.first_id = pool.node_ids[0];
    v.kernel_base = pool.kernel_node_base[v.first_id];
    v.kernel_page_table = pool.kernel_page_table[v.first_id];
    return v;
}

// Builds a healthy drive of 1048576 blocks whose NQN is unique for each pair of group and drive.
VdCreateParams vd_params(uint32_t dg, uint32_t vd) {
    VdCreateParams p{};
    p.dg_id = dg;
    p.vd_id = vd;
    p.healthy = 1;
    p.block_num = 1 << 20;
    const std::string nqn =
        "nqn.2024-01.org.example:vd-" + std::to_string(dg) + "-" + std::to_string(vd);
    // Copies the name without its terminator, which the zeroed structure supplies as long as the
    // name is shorter than the field.
    std::memcpy(p.nqn, nqn.data(), nqn.size());
    // The shift is a power of two: 1 << 6 = 64, the max_pages that the driver is expected to
    // report after the drive is created.
    p.unit_shift = 6;  // 64 pages per request
    return p;
}

// Runs the service's wrappers against the driver and checks the effect from the other side,
// through the driver's group, drive and bus state.
class ServiceDriverTest : public ServiceMachineTest {
  protected:
    // For commands issued without a wrapper. It passes no output buffer and reports only success,
    // so a test that needs the error code has to call send_service_request itself.
    bool send(uint32_t command, const void* payload, uint32_t length) {
        int32_t error = 0;
        return send_service_request(handle_->get(), command, payload, length, nullptr, 0, &error) !=
               FALSE;
    }

    // Captures the service's log from before the test body starts, so failure messages can show it
    // and tests can search it.
    zelko::testing::LogCapture log_;
};

// One long sequence in which each step relies on the state left by the one before, so moving a
// step changes what the later ones should expect.
TEST_F(ServiceDriverTest, GroupsAndDrivesLiveThroughTheirWholeCycle) {
    ASSERT_EQ(ioctl_dg_create(handle_, dg_params(1, 1)), 0) << log_.dump();
    EXPECT_EQ(group(1).state, 2);
    EXPECT_EQ(group(1).mode_flags, 0x2);
    EXPECT_EQ(ioctl_dg_create(handle_, dg_params(1, 1)), -5);  // slot taken
    EXPECT_TRUE(log_.contains("IOCTL_DG_CREATE with error "));

    // A baseline, since only differences matter: a drive that appears or disappears adds one bus
    // change, and a refused request adds none.
    const size_t changes = bus_changes();
    VdCreateParams vd = vd_params(1, 0);
    ASSERT_EQ(ioctl_vd_create(handle_, &vd), 0) << log_.dump();
    EXPECT_EQ(drive(1, 0).state, 2);
    EXPECT_EQ(drive(1, 0).max_pages, 64u);
    EXPECT_EQ(polling_active(), 1);
    EXPECT_EQ(bus_changes(), changes + 1);
    // Filled in afresh before each attempt, because the wrapper takes a pointer it may write
    // through.
    vd = vd_params(1, 0);
    EXPECT_EQ(ioctl_vd_create(handle_, &vd), -5);  // double attach
    vd = vd_params(2, 0);
    EXPECT_EQ(ioctl_vd_create(handle_, &vd), -5);  // group not working
    EXPECT_EQ(bus_changes(), changes + 1);

    // Pause (the service has no wrapper for it) and resume.
    const uint32_t id_word = 1 << 16 | 0;
    // The id word holds the group in its upper 16 bits and the drive in its lower ones, so drive 0
    // of group 1 is 0x10000.
    ASSERT_TRUE(send(IOCTL_VD_PAUSE, &id_word, 4));
    EXPECT_EQ(drive(1, 0).paused, 1);
    EXPECT_TRUE(unit_paused(1, 0));
    // The wrapper takes a 64-bit value with the id word in the low half and a second value, zero
    // here, in the high half.
    ASSERT_EQ(ioctl_vd_resume(handle_, uint64_t(0) << 32 | id_word), 0);
    EXPECT_EQ(drive(1, 0).paused, 0);
    EXPECT_FALSE(unit_paused(1, 0));
    EXPECT_EQ(drive(1, 0).direct_reads, 0u);
    const auto calls = queue_calls();
    // One pause and one resume. The list is copied before the refused resume of drive 5 below, so
    // it says nothing about that one.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].pause);
    EXPECT_FALSE(calls[1].pause);
    EXPECT_EQ(calls[1].target, 1);
    // Drive 5 of group 1 was never created, so there is nothing to resume.
    EXPECT_EQ(ioctl_vd_resume(handle_, uint64_t(1) << 32 | (1 << 16 | 5)), -5);

    EXPECT_EQ(ioctl_dg_reset(handle_, 1), 0);
    EXPECT_EQ(ioctl_dg_reset(handle_, 2), -5);
    DgResumeParams resume{};
    resume.dg_id = 1;
    // Resuming with this word takes the group's mode flags from the 0x2 set at creation to 0.
    resume.state_word = 2;
    EXPECT_EQ(ioctl_dg_resume(handle_, resume), 0);
    EXPECT_EQ(group(1).mode_flags, 0);
    resume.dg_id = 3;
    EXPECT_EQ(ioctl_dg_resume(handle_, resume), -5);

    // A group cannot go while it holds a drive, and the refused request must leave its state as it
    // was.
    EXPECT_EQ(ioctl_dg_destroy(handle_, 1), -5);  // still holds a drive
    EXPECT_EQ(group(1).state, 2);
    EXPECT_NE(debug_output().find("Still has 1 VDs"), std::string::npos);

    // The drive has to go before its group. This is the second bus change since the baseline, and
    // polling stops with the last drive.
    ASSERT_EQ(ioctl_vd_destroy(handle_, id_word), 0);
    EXPECT_EQ(drive(1, 0).state, 0);
    EXPECT_EQ(polling_active(), 0);
    EXPECT_EQ(bus_changes(), changes + 2);
    EXPECT_EQ(ioctl_vd_destroy(handle_, id_word), -5);
    ASSERT_EQ(ioctl_dg_destroy(handle_, 1), 0);
    EXPECT_EQ(group(1).state, 0);
    // Destroying twice is refused, and so is destroying group 4, which never existed.
    EXPECT_EQ(ioctl_dg_destroy(handle_, 1), -5);
    EXPECT_EQ(ioctl_dg_destroy(handle_, 4), -5);
}

TEST_F(ServiceDriverTest, DestroyAllLeavesNothingAttached) {
    // Groups 0 and 3 and drives 0 and 7 are the ends of the ranges scanned below, so a loop that
    // stops one short would leave something behind.
    for (uint32_t dg : {0u, 3u}) {
        ASSERT_EQ(ioctl_dg_create(handle_, dg_params(dg, 1)), 0);
        for (uint32_t v : {0u, 7u}) {
            VdCreateParams vd = vd_params(dg, v);
            ASSERT_EQ(ioctl_vd_create(handle_, &vd), 0);
        }
    }
    const size_t changes = bus_changes();
    ASSERT_TRUE(send(IOCTL_DESTROY_ALL, nullptr, 0));
    for (uint32_t dg = 0; dg < 4; ++dg) {
        EXPECT_EQ(group(dg).state, 0) << dg;
        for (uint32_t v = 0; v < 8; ++v) {
            EXPECT_EQ(drive(dg, v).state, 0) << dg << "/" << v;
        }
    }
    EXPECT_EQ(polling_active(), 0);
    // Four drives disappear with a single bus change, whereas destroying one drive by itself
    // already costs one.
    EXPECT_EQ(bus_changes(), changes + 1);
}

TEST_F(ServiceDriverTest, TheServiceSeesTheBytesOfTheDriversPool) {
    ZELKO_DMA_Pool pool{};
    ASSERT_EQ(ioctl_get_dma_pool(handle_, &pool), 0);
    const PoolView v = view_of(pool);
    ASSERT_GT(v.node_count, 0u);
    // A node has more pages than its data pages, and the page table checked below lies within the
    // same mapped range.
    EXPECT_GT(v.kernel_node_pages, v.kernel_data_pages);
    EXPECT_GE(v.kernel_base, physical_base());

    const std::string pattern = "written by the kernel";
    // Written at 4196, inside the second page, so a mapping that is right only for its first page
    // would be noticed.
    kernel_write(v.kernel_base + 4096 + 100, pattern.data(), pattern.size());
    const uint64_t length = uint64_t(v.kernel_node_pages) * 4096;
    auto* mapped = static_cast<uint8_t*>(ioctl_map_address(handle_, v.kernel_base, length));
    ASSERT_NE(mapped, nullptr) << log_.dump();
    // The service must get an address of its own, not the physical address handed back.
    EXPECT_NE(reinterpret_cast<uint64_t>(mapped), v.kernel_base);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mapped) + 4096 + 100, pattern.size()), pattern);

    // The page table lists each data page's physical address.
    uint64_t entry;
    // Entries are 8 bytes, so entry 5 starts 40 bytes into the table. The table's own place in the
    // mapping is its physical address minus the base, and the entry must name base + 20480.
    std::memcpy(&entry, mapped + (v.kernel_page_table - v.kernel_base) + 8 * 5, 8);
    EXPECT_EQ(entry, v.kernel_base + 5 * 4096);

    // Writes through the service's mapping reach the same memory.
    std::memcpy(mapped, "service", 7);
    // Eight zeroed bytes for seven read, so the last one ends the string for the comparison.
    char back[8] = {};
    kernel_read(v.kernel_base, back, 7);
    EXPECT_STREQ(back, "service");

    // A mapping that was never made is refused and nothing is unmapped.
    EXPECT_EQ(service_mappings(), 1u);
    ioctl_unmap_address(handle_, v.kernel_base, 0x7f0000000000, length);
    EXPECT_TRUE(log_.contains("Failed to unmap address, error = ")) << log_.dump();
    // The right address with the wrong length is refused too: a mapping can only be removed whole,
    // with the length it was made with.
    ioctl_unmap_address(handle_, v.kernel_base, reinterpret_cast<uint64_t>(mapped), 4096);
    EXPECT_EQ(service_mappings(), 1u);
    // msync serves as a probe: it succeeds only while the page is mapped, so this shows that the
    // refused calls did not unmap it.
    EXPECT_EQ(msync(mapped, 4096, MS_ASYNC), 0);

    // The two refusals above logged the very text whose absence is checked next.
    log_.clear();
    ioctl_unmap_address(handle_, v.kernel_base, reinterpret_cast<uint64_t>(mapped), length);
    EXPECT_FALSE(log_.contains("Failed to unmap address")) << log_.dump();
    EXPECT_EQ(service_mappings(), 0u);
    EXPECT_NE(msync(mapped, 4096, MS_ASYNC), 0);  // really unmapped

    // Outside the simulated memory nothing maps, and the physical address
    // space says why.
    sim::phys::take_errors();
    // The page just below the simulated memory. This and the empty range that follows must leave
    // one error each, in this order.
    EXPECT_EQ(ioctl_map_address(handle_, physical_base() - 4096, 4096), nullptr);
    EXPECT_EQ(ioctl_map_address(handle_, v.kernel_base, 0), nullptr);
    EXPECT_TRUE(log_.contains("Failed to map address, error = "));
    const auto errors = sim::phys::take_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].fault, sim::phys::Fault::unregistered);
    EXPECT_EQ(errors[1].fault, sim::phys::Fault::empty);
}

TEST_F(ServiceDriverTest, ThePreallocatedTableNamesMappableMemory) {
    auto table = std::make_unique<DmaPreallocInfo>();
    ASSERT_EQ(ioctl_get_prealloc_memory(handle_, table.get()), 0);
    for (size_t i = 0; i < 5221; ++i) {
        ASSERT_GE(table->address[i], physical_base()) << i;
        // Strictly rising addresses also rule out duplicates among the 5221 entries.
        if (i > 0) {
            ASSERT_GT(table->address[i], table->address[i - 1]) << i;
        }
    }
    // The table has 5480 places, and the last 259 must stay zero so that a reader can tell them
    // from real pages.
    for (size_t i = 5221; i < 5480; ++i) {
        ASSERT_EQ(table->address[i], 0u) << i;
    }
    // The IPC page, as the engine maps it.
    const uint32_t word = 0x1234abcd;
    // The word lies at 2312 to 2315, within the single page mapped below.
    kernel_write(table->address[0] + 2312, &word, 4);
    auto* ipc = static_cast<uint8_t*>(ioctl_map_address(handle_, table->address[0], 4096));
    ASSERT_NE(ipc, nullptr);
    uint32_t seen;
    std::memcpy(&seen, ipc + 2312, 4);
    EXPECT_EQ(seen, word);
    ioctl_unmap_address(handle_, table->address[0], reinterpret_cast<uint64_t>(ipc), 4096);
    EXPECT_EQ(service_mappings(), 0u);
}

TEST_F(ServiceDriverTest, TheKernelJournalsEveryServiceRequestInOrder) {
    namespace bridge = sim::kernel::bridge;
    // Drops requests recorded earlier, so that the indexes below start with this test's first
    // call.
    bridge::clear_service_journal();
    ASSERT_EQ(ioctl_dg_create(handle_, dg_params(1, 1)), 0) << log_.dump();
    ASSERT_EQ(ioctl_dg_destroy(handle_, 1), 0);
    ASSERT_EQ(ioctl_dg_destroy(handle_, 4), -5);  // no such group

    const auto journal = bridge::service_journal();
    ASSERT_EQ(journal.size(), 3u);
    // Built again from the same arguments, so the journal's bytes are compared with what the
    // wrapper was given.
    const DgCreateParams create = dg_params(1, 1);
    EXPECT_EQ(journal[0].driver, "virtport");
    EXPECT_EQ(journal[0].command, IOCTL_DG_CREATE);
    ASSERT_EQ(journal[0].payload.size(), sizeof(create));
    EXPECT_EQ(std::memcmp(journal[0].payload.data(), &create, sizeof(create)), 0);
    EXPECT_EQ(journal[0].status, 0);
    // The payload of a destroy is the bare 4-byte group id. Entry k of the journal matches ids[k -
    // 1], as entry 0 is the creation.
    const uint32_t ids[] = {1, 4};
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(journal[k].command, IOCTL_DG_DESTROY);
        ASSERT_EQ(journal[k].payload.size(), 4u);
        uint32_t id = 0;
        std::memcpy(&id, journal[k].payload.data(), 4);
        EXPECT_EQ(id, ids[k - 1]);
    }
    EXPECT_EQ(journal[1].status, 0);
    // A refused request is journaled as well, and with its final status rather than the pending
    // one.
    EXPECT_NE(journal[2].status, 0);
    EXPECT_NE(journal[2].status, bridge::kServicePending);

    bridge::clear_service_journal();
    EXPECT_TRUE(bridge::service_journal().empty());
}

// Each of these wrappers must report the plain failure -5 when the driver does not carry out its
// command.
TEST_F(ServiceDriverTest, CommandsNotServedYetFailInTheService) {
    EXPECT_EQ(ioctl_pci_nvme_dealloc(handle_, 0), -5);
    EXPECT_EQ(ioctl_pci_nvme_reset(handle_, 1, 0), -5);
    EXPECT_EQ(ioctl_pci_nvme_ctrler_disable(handle_, 0), -5);
    EXPECT_EQ(ioctl_set_dg_id(handle_, "nqn.2024-01.org.example:drive-2", 1), -5);
    InternalIoParams io{};
    EXPECT_EQ(ioctl_pci_internal_io(handle_, io), -5);
    EXPECT_EQ(ioctl_blk_destroy(handle_, 0), -5);
    EXPECT_EQ(ioctl_blk_reset(handle_, 0, 0), -5);
}

TEST_F(ServiceDriverTest, RefusalsReachTheServiceAsWin32Errors) {
    int32_t error = 0;
    EXPECT_FALSE(send_service_request(handle_->get(), 0x42490, nullptr, 0, nullptr, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_FUNCTION);
    // Reset before each call, so a code left from the previous refusal cannot pass for a new one.
    error = 0;
    // Four bytes are too few for the creation parameters, so the driver must reject the length
    // before using the contents.
    const uint32_t too_short = 0;
    EXPECT_FALSE(
        send_service_request(handle_->get(), IOCTL_DG_CREATE, &too_short, 4, nullptr, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);

    // Kept to the end of the test, because from here on even a simple query such as the CPU count
    // is refused.
    stop_accepting();
    error = 0;
    EXPECT_FALSE(
        send_service_request(handle_->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, &error));
    EXPECT_EQ(error, ERROR_BAD_COMMAND);
    EXPECT_EQ(ioctl_get_cpu_nr(handle_), -5);
}

TEST_F(ServiceDriverTest, OnlyTheBoundServiceIsServed) {
    // From here requests come from another process, although the handle is the same one the
    // service uses.
    void* other = start_process("C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(ioctl_dg_create(handle_, dg_params(0, 1)), -5);
    EXPECT_EQ(group(0).state, 0);
    // Back to the service's process, where the same creation must now succeed. The earlier refusal
    // therefore left group 0 free.
    use_process(service_);
    exit_process(other);
    EXPECT_EQ(ioctl_dg_create(handle_, dg_params(0, 1)), 0);
}

}  // namespace
}  // namespace zelko::e2e
