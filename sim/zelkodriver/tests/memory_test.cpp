// The export driver substitute's DMA memory, mappings, queue-pair ids and
// member-drive registrations.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/common/faults.h"
#include "sim/common/phys_memory.h"
#include "sim/common/phys_memory_check.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/locked_buffers.h"
#include "sim/zelkodriver/control.h"

namespace {

namespace zd = sim::zelkodriver;

class MemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        zd::set_dma_shape(zd::DmaShape{});
        zd::reset();
    }
    void TearDown() override {
        zd::set_dma_shape(zd::DmaShape{});
        zd::reset();
    }
};

TEST_F(MemoryTest, PoolNodesAreFoundByTheirIds) {
    zd::DmaShape shape;
    shape.node_ids = {5, 9};
    shape.kernel_data_pages = 600;  // a page table of two pages
    shape.gpu_data_pages = 16;
    zd::set_dma_shape(shape);
    zd::reset();

    zd::DmaPool pool;
    ASSERT_EQ(zelko_get_dma_pool(&pool), STATUS_SUCCESS);
    EXPECT_EQ(pool.node_count, 2u);
    EXPECT_EQ(pool.node_ids[0], 5);
    EXPECT_EQ(pool.node_ids[1], 9);
    EXPECT_EQ(pool.kernel_node_pages, 602u);
    EXPECT_EQ(pool.gpu_node_pages, 17u);
    for (int id = 0; id < 128; ++id) {
        const bool used = id == 5 || id == 9;
        EXPECT_EQ(pool.kernel_node_base[id] != 0, used) << id;
        EXPECT_EQ(pool.gpu_page_table[id] != 0, used) << id;
    }
    const ULONG64 base = pool.kernel_node_base[9];
    EXPECT_GE(base, zd::kPhysicalBase);
    EXPECT_EQ(pool.kernel_page_table[9], base + 600 * 4096ULL);
    auto* table = static_cast<ULONG64*>(sim::phys::translate(pool.kernel_page_table[9], 600 * 8));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], base);
    EXPECT_EQ(table[599], base + 599 * 4096ULL);
}

TEST_F(MemoryTest, PreallocatedEntriesHaveTheirSizesAndDoNotOverlap) {
    auto table = std::make_unique<ULONG64[]>(5480);
    EXPECT_EQ(zelko_get_dma_prealloc(table.get(), ZELKO_DMA_PREALLOC_SIZE - 1),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(zelko_get_dma_prealloc(table.get(), ZELKO_DMA_PREALLOC_SIZE), STATUS_SUCCESS);
    const std::pair<ULONG, ULONG> sizes[] = {
        {0, 4096},     {1, 65536},   {512, 65536}, {513, 16384}, {1024, 16384}, {1025, 32768},
        {3104, 32768}, {3105, 8192}, {5184, 8192}, {5185, 4096}, {5220, 4096},  {5221, 0}};
    for (auto [index, size] : sizes) {
        EXPECT_EQ(zd::prealloc_entry_size(index), size) << index;
    }
    for (ULONG i = 0; i + 1 < zd::kPreallocEntries; ++i) {
        ASSERT_EQ(table[i + 1], table[i] + zd::prealloc_entry_size(i)) << i;
    }
    EXPECT_EQ(table[5221], 0u);
    EXPECT_EQ(table[5479], 0u);
}

TEST_F(MemoryTest, AMappingIsTheSameMemoryAndOnlyItsOwnNameUnmapsIt) {
    auto table = std::make_unique<ULONG64[]>(5480);
    ASSERT_EQ(zelko_get_dma_prealloc(table.get(), ZELKO_DMA_PREALLOC_SIZE), STATUS_SUCCESS);
    // A range that starts inside a page maps from there.
    ZELKO_ADDRESS_MAPPING mapping{table[3] + 100, 0, 5000};
    ASSERT_EQ(zelko_map_address(&mapping), STATUS_SUCCESS);
    ASSERT_NE(mapping.mapped, 0u);
    auto* kernel = static_cast<char*>(sim::phys::translate(table[3] + 100, 5000));
    std::strcpy(kernel, "shared");
    EXPECT_STREQ(reinterpret_cast<char*>(mapping.mapped), "shared");

    ZELKO_ADDRESS_MAPPING wrong = mapping;
    wrong.length = 4096;
    EXPECT_EQ(zelko_unmap_address(&wrong), ntstatus(0xC0000019));
    wrong = mapping;
    wrong.mapped += 4096;
    EXPECT_EQ(zelko_unmap_address(&wrong), ntstatus(0xC0000019));
    EXPECT_EQ(zd::service_mapping_count(), 1u);
    ASSERT_EQ(zelko_unmap_address(&mapping), STATUS_SUCCESS);
    EXPECT_EQ(zd::service_mapping_count(), 0u);
    EXPECT_EQ(zelko_unmap_address(&mapping), ntstatus(0xC0000019));

    // Outside the memory: refused, and the physical address space says why.
    const auto ranges = sim::phys::ranges();
    ASSERT_EQ(ranges.size(), 1u);
    ASSERT_EQ(ranges[0].base, zd::kPhysicalBase);
    const ULONG64 end = ranges[0].base + ranges[0].length;
    const struct {
        ULONG64 address;
        ULONG64 length;
        sim::phys::Fault fault;
    } outside_cases[] = {
        {zd::kPhysicalBase - 1, 16, sim::phys::Fault::unregistered},
        {table[0], 0, sim::phys::Fault::empty},
        {table[0], ~0ULL, sim::phys::Fault::empty},
        {~0ULL - 10, 20, sim::phys::Fault::empty},
        {end - 96, 97, sim::phys::Fault::past_end},
        {end, 1, sim::phys::Fault::unregistered},
    };
    sim::phys::take_errors();
    for (const auto& c : outside_cases) {
        ZELKO_ADDRESS_MAPPING outside{c.address, 0, c.length};
        EXPECT_EQ(zelko_map_address(&outside), STATUS_INVALID_PARAMETER) << c.address;
        const auto errors = sim::phys::take_errors();
        ASSERT_EQ(errors.size(), 1u) << c.address;
        EXPECT_EQ(errors[0].fault, c.fault) << c.address;
    }
    sim::Faults::fail_call("zelko_map_address", 1, STATUS_INSUFFICIENT_RESOURCES);
    ZELKO_ADDRESS_MAPPING failed{table[0], 0, 4096};
    EXPECT_EQ(zelko_map_address(&failed), STATUS_INSUFFICIENT_RESOURCES);

    // Only what was really mapped and unmapped is on record.
    const auto made = zd::service_maps_made();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].address, mapping.address);
    EXPECT_EQ(made[0].mapped, mapping.mapped);
    EXPECT_EQ(made[0].length, mapping.length);
    const auto undone = zd::service_unmaps_done();
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0].mapped, mapping.mapped);
}

TEST_F(MemoryTest, ResetUnmapsWhatIsStillMapped) {
    auto table = std::make_unique<ULONG64[]>(5480);
    ASSERT_EQ(zelko_get_dma_prealloc(table.get(), ZELKO_DMA_PREALLOC_SIZE), STATUS_SUCCESS);
    ZELKO_ADDRESS_MAPPING mapping{table[0], 0, 4096};
    ASSERT_EQ(zelko_map_address(&mapping), STATUS_SUCCESS);
    auto* view = reinterpret_cast<void*>(mapping.mapped);
    EXPECT_EQ(msync(view, 4096, MS_ASYNC), 0);
    zd::reset();
    EXPECT_TRUE(zd::service_maps_made().empty());
    EXPECT_NE(msync(view, 4096, MS_ASYNC), 0);
    EXPECT_EQ(zd::service_mapping_count(), 0u);
    // The memory's range is freed with it: its addresses fail loudly until
    // the memory is laid out again.
    sim::phys::take_errors();
    EXPECT_EQ(sim::phys::translate(table[0], 4096), nullptr);
    const auto errors = sim::phys::take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fault, sim::phys::Fault::freed);
    EXPECT_EQ(errors[0].owner, "export driver DMA memory");
    EXPECT_EQ(zd::dma_base(), table[0]);
    EXPECT_NE(sim::phys::translate(table[0], 4096), nullptr);
}

// A reset keeps the memory for the next lay-out of the same shape; what was
// written before it, through the kernel's view or a mapping, reads as zero
// afterwards, and the page tables and free pages are whole again. A new
// shape gets memory of its own.
TEST_F(MemoryTest, MemoryLaidOutAgainAfterAResetIsClearAndWhole) {
    auto table = std::make_unique<ULONG64[]>(5480);
    ASSERT_EQ(zelko_get_dma_prealloc(table.get(), ZELKO_DMA_PREALLOC_SIZE), STATUS_SUCCESS);
    zd::DmaPool pool;
    ASSERT_EQ(zelko_get_dma_pool(&pool), STATUS_SUCCESS);
    const ULONG64 table0 = pool.kernel_page_table[0];
    const ULONG64 written[] = {table[0], table[1] + 65536 - 8, table[5220], table0,
                               pool.gpu_node_base[1] + 4096 * 7};
    for (ULONG64 address : written) {
        auto* word = static_cast<ULONG64*>(sim::phys::translate(address, 8));
        ASSERT_NE(word, nullptr);
        *word = 0xDEADBEEFDEADBEEFULL;
    }
    ZELKO_ADDRESS_MAPPING mapping{table[600], 0, 4096};
    ASSERT_EQ(zelko_map_address(&mapping), STATUS_SUCCESS);
    *reinterpret_cast<ULONG64*>(mapping.mapped) = 0xFEEDFACEULL;
    PVOID page = nullptr;
    ASSERT_EQ(zelko_alloc_pages(0, 1, &page), 0);
    std::memset(page, 0x5A, 4096);
    zd::reset();
    EXPECT_EQ(zd::dma_base(), table[0]);

    const std::pair<ULONG64, ULONG64> after[] = {
        {table[0], 0},      {table[1] + 65536 - 8, 0}, {table[5220], 0},
        {table[600], 0},    {table0, pool.kernel_node_base[0]},
        {pool.gpu_node_base[1] + 4096 * 7, 0}};
    for (auto [address, value] : after) {
        auto* word = static_cast<ULONG64*>(sim::phys::translate(address, 8));
        ASSERT_NE(word, nullptr);
        EXPECT_EQ(*word, value) << std::hex << address;
    }
    EXPECT_EQ(zd::pages_in_use(0), 0u);
    std::vector<PVOID> pages(256);
    ASSERT_EQ(zelko_alloc_pages(0, 256, pages.data()), 0);
    EXPECT_EQ(pages[0], page);
    for (size_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(static_cast<UCHAR*>(page)[i], 0) << i;
    }
    zelko_free_pages(0, 256, pages.data());

    zd::DmaShape shape;
    shape.node_ids = {3};
    shape.kernel_data_pages = 8;
    zd::set_dma_shape(shape);
    zd::reset();
    zd::DmaPool other;
    ASSERT_EQ(zelko_get_dma_pool(&other), STATUS_SUCCESS);
    EXPECT_EQ(other.node_count, 1u);
    EXPECT_EQ(other.kernel_node_base[0], 0u);
    auto* entries =
        static_cast<ULONG64*>(sim::phys::translate(other.kernel_page_table[3], 8 * 8));
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[7], other.kernel_node_base[3] + 7 * 4096ULL);
    // The memory ends with the new shape's last node.
    EXPECT_EQ(sim::phys::translate(other.gpu_page_table[3] + 4096, 8), nullptr);
    EXPECT_EQ(sim::phys::take_errors().size(), 1u);
}

// Physical address lists by kernel address: export-driver memory, a locked
// request buffer and non-paged pool of a page or more resolve page by page;
// small pool, freed pool and plain host memory fail.
TEST_F(MemoryTest, AddressListsByVirtualAddressResolveOnlyMemoryWithPhysicalPages) {
    constexpr ULONG kTestTag = 0x74736554;  // "Test"
    auto translates_back = [](ZELKO_PHYS_ADDR_LIST* list, const UCHAR* host, ULONG count) {
        for (ULONG i = 0; i < count; ++i) {
            if (sim::phys::translate(list->address[i], 4096) != host + 4096ULL * i) {
                return false;
            }
        }
        return true;
    };
    ZELKO_PHYS_ADDR_LIST* list = nullptr;
    PVOID pages[2] = {};
    ASSERT_EQ(zelko_alloc_pages(0, 1, pages), 0);
    ASSERT_EQ(BuildPhyAddrListByVa(&list, pages[0], 1), 0);
    EXPECT_TRUE(translates_back(list, static_cast<UCHAR*>(pages[0]), 1));
    FreePhyAddrList(list);
    zelko_free_pages(0, 1, pages);

    std::vector<UCHAR> request(3 * 4096 + 4096);
    UCHAR* aligned = reinterpret_cast<UCHAR*>(
        (reinterpret_cast<uintptr_t>(request.data()) + 4095) / 4096 * 4096);
    {
        sim::kernel::LockedBuffer locked(aligned, 3 * 4096);
        ASSERT_EQ(BuildPhyAddrListByVa(&list, aligned, 3), 0);
        EXPECT_TRUE(translates_back(list, aligned, 3));
        EXPECT_NE(list->address[0], reinterpret_cast<ULONG64>(aligned));
        FreePhyAddrList(list);
    }

    auto* pool = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * 4096, kTestTag));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(BuildPhyAddrListByVa(&list, pool, 2), 0);
    EXPECT_TRUE(translates_back(list, pool, 2));
    FreePhyAddrList(list);
    auto* small = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTestTag);
    list = nullptr;
    EXPECT_EQ(BuildPhyAddrListByVa(&list, small, 1), -14);
    ExFreePoolWithTag(small, kTestTag);
    ExFreePoolWithTag(pool, kTestTag);
    EXPECT_EQ(BuildPhyAddrListByVa(&list, pool, 1), -14);
    EXPECT_EQ(BuildPhyAddrListByVa(&list, aligned, 1), -14);  // unlocked again
    EXPECT_EQ(list, nullptr);
}

TEST_F(MemoryTest, MemberDrivesAreFoundByIdAndByName) {
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE] = {};
    const LONG id = 6;
    std::memcpy(record + ZELKO_PCI_NVME_QP_ID_OFFSET, &id, 4);
    const std::string nqn(223, 'q');  // fills the field, no terminator
    std::memcpy(record + ZELKO_PCI_NVME_NQN_OFFSET, nqn.data(), nqn.size());
    record[ZELKO_PCI_NVME_NQN_OFFSET + 223] = 'X';  // the next field
    ASSERT_EQ(zelko_register_pci_nvme(record, 0), STATUS_SUCCESS);

    UCHAR copy[ZELKO_PCI_NVME_RECORD_SIZE];
    EXPECT_EQ(zelko_query_pci_nvme_by_id(5, copy), STATUS_NOT_FOUND);
    ASSERT_EQ(zelko_query_pci_nvme_by_id(6, copy), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(copy, record, sizeof(copy)), 0);
    ASSERT_EQ(zelko_query_pci_nvme(nqn.c_str(), copy), STATUS_SUCCESS);
    EXPECT_EQ(zd::outstanding_pci_nvme_queries(), 2u);
    zelko_release_pci_nvme(copy);
    zelko_release_pci_nvme(copy);
    EXPECT_EQ(zd::outstanding_pci_nvme_queries(), 0u);
    EXPECT_EQ(zelko_query_pci_nvme("", copy), STATUS_NOT_FOUND);
    EXPECT_EQ(zelko_query_pci_nvme(nqn.substr(0, 100).c_str(), copy), STATUS_NOT_FOUND);

    EXPECT_EQ(NvmeDevSetForceKmem(nqn.c_str()), STATUS_SUCCESS);
    EXPECT_TRUE(zd::force_kmem(nqn));
    EXPECT_EQ(NvmeDevUnsetForceKmem(nqn.c_str()), STATUS_SUCCESS);
    EXPECT_FALSE(zd::force_kmem(nqn));
    EXPECT_EQ(NvmeDevSetForceKmem("nqn.other"), STATUS_NOT_FOUND);

    EXPECT_EQ(zelko_unregister_pci_nvme(6, 1), STATUS_SUCCESS);
    EXPECT_EQ(zelko_query_pci_nvme_by_id(6, copy), STATUS_NOT_FOUND);
}

// zelkonvme's registrations are told, with the drive's name: 0 when a drive
// registers, 1 when it unregisters; a refused registration, or the removal
// of a drive never registered, tells nothing.
TEST_F(MemoryTest, MemberDriveRegistrationsAreToldToTheSink) {
    std::vector<std::pair<int32_t, std::string>> told;
    zd::set_drive_event_sink(
        [&](int32_t code, const std::string& nqn) { told.emplace_back(code, nqn); });
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE] = {};
    const LONG id = 3;
    std::memcpy(record + ZELKO_PCI_NVME_QP_ID_OFFSET, &id, 4);
    const std::string nqn = "nqn.2026-01.com.zelko.sim:told";
    std::memcpy(record + ZELKO_PCI_NVME_NQN_OFFSET, nqn.data(), nqn.size());

    sim::Faults::fail_call("zelko_register_pci_nvme", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(zelko_register_pci_nvme(record, 0), STATUS_SUCCESS);
    EXPECT_TRUE(told.empty());
    ASSERT_EQ(zelko_register_pci_nvme(record, 0), STATUS_SUCCESS);
    ASSERT_EQ(zelko_unregister_pci_nvme(id, 1), STATUS_SUCCESS);
    EXPECT_EQ(zelko_unregister_pci_nvme(id, 1), STATUS_NOT_FOUND);
    zd::set_drive_event_sink({});
    ASSERT_EQ(zelko_register_pci_nvme(record, 0), STATUS_SUCCESS);  // no sink: nobody told
    EXPECT_EQ(told, (std::vector<std::pair<int32_t, std::string>>{{0, nqn}, {1, nqn}}));
}

TEST_F(MemoryTest, QueuePairIdsAreSharedAndTheLowestFreeComesFirst) {
    for (LONG i = 0; i < 32; ++i) {
        ASSERT_EQ(zelko_alloc_pd_qp_id(), i);
    }
    EXPECT_LT(zelko_alloc_pd_qp_id(), 0);
    zelko_free_pd_qp_id(7);
    zelko_free_pd_qp_id(32);  // outside the range: nothing
    zelko_free_pd_qp_id(-1);
    EXPECT_EQ(zelko_alloc_pd_qp_id(), 7);
    EXPECT_LT(zelko_alloc_pd_qp_id(), 0);
}

}  // namespace
