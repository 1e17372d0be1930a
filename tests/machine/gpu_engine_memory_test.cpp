// The GPU engine's host memory end to end: DMASpace maps the loaded driver's
// DMA pool nodes and preallocated pages for the simulated GPU, the resources
// upload the pool description, translation table, queue-pair table and page
// tables into the image's variables, and drives fill their queue-pair records.
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "service_machine.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/log_capture.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/cpu_brand.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace zelko::e2e {
namespace {

using spdlog::level::err;

// Being 64-bit, it makes products with page counts 64-bit as well. 0xFFFFFFFF pages, the count
// used in the malformed-pool test, come to 0xFFFFFFFF000 bytes and would not fit 32 bits.
constexpr uint64_t kPage = 4096;

// Every preallocated entry as the accessors answer it, by its index.
std::map<uint32_t, GPUDeviceMemory> entries_by_accessor(const DMASpace& dma) {
    // The keys spell out the order of the preallocated entries: 0 is the IPC page, 1 to 512 group
    // submission queues, 513 to 1024 group completion queues, 1025 to 3104 drive submission
    // queues, 3105 to 5184 drive completion queues, 5185 to 5216 drive pages and 5217 to 5220
    // group pages. That makes 5221 keys without a gap, so an overlap between two ranges would show
    // as a smaller map.
    std::map<uint32_t, GPUDeviceMemory> e;
    e[0] = dma.ipc_page();
    for (int dg = 0; dg < 4; ++dg) {
        for (int qid = 1; qid <= 128; ++qid) {
            // Queue ids count from 1, so the last queue of one group sits directly before the
            // first of the next: group 0 queue 128 is entry 128 and group 1 queue 1 is entry 129.
            e[128 * dg + qid] = dma.dg_sq_memory(dg, qid);
            e[512 + 128 * dg + qid] = dma.dg_cq_memory(dg, qid);
        }
        e[5217 + dg] = dma.dg_page_memory(dg);
    }
    for (int instance = 0; instance < 32; ++instance) {
        for (int qid = 1; qid <= 65; ++qid) {
            // The last argument alternates with the queue id, for completion queues the other way
            // round, so both of its values are used. The caller compares addresses by index alone
            // and therefore fails if the argument ever selects a different entry.
            e[1024 + 65 * instance + qid] = dma.pd_sq_memory(instance, qid, qid % 2 == 0);
            e[3104 + 65 * instance + qid] = dma.pd_cq_memory(instance, qid, qid % 2 == 1);
        }
        e[5185 + instance] = dma.pd_instance_memory(instance);
    }
    return e;
}

// Fixture for the tests that need a simulated GPU next to the loaded driver. SetUp stops at the
// GPU device and leaves the DMASpace to create(), so that a test can first arm a fault or replace
// the driver's answer.
class EngineMemory : public ServiceMachineTest {
  protected:
    // Node ids and data pages of the machine's DMA pool.
    virtual std::vector<uint8_t> node_ids() const { return {0, 1}; }
    virtual uint32_t data_pages() const { return 16; }

    // SetUp runs after construction, so the virtual node_ids() and data_pages() reach the
    // overrides of derived fixtures. The base SetUp is guarded because a fatal failure inside it
    // would otherwise return here and the GPU device would be created on a machine that is not up.
    void SetUp() override {
        set_dma_nodes(node_ids(), data_pages());
        ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
        gpu = GPUDevice::create(handle_, 0);
        ASSERT_TRUE(gpu) << log.dump();
    }
    void TearDown() override {
        // The DMASpace goes first, while the GPU device and the service handle it was created from
        // still exist. The device goes next, before the base class takes the machine down.
        dma.reset();
        gpu.reset();
        ServiceMachineTest::TearDown();
    }

    // A failed ASSERT leaves only this helper, not the calling test. Callers that must not go on
    // without a DMASpace wrap the call in ASSERT_NO_FATAL_FAILURE, as EngineResources does.
    void create() {
        dma = DMASpace::create(handle_, gpu);
        ASSERT_TRUE(dma) << log.dump();
    }

    // Asks the driver directly rather than a DMASpace, which gives the tests an independent record
    // to compare with or to spoil. The copy belongs to the caller.
    ZELKO_DMA_Pool driver_pool() {
        ZELKO_DMA_Pool pool{};
        EXPECT_EQ(ioctl_get_dma_pool(handle_, &pool), 0);
        return pool;
    }
    // The record is static and returned by reference, so a second call refills the one an earlier
    // caller still refers to.
    DmaPreallocInfo& driver_prealloc() {
        static DmaPreallocInfo info;
        EXPECT_EQ(ioctl_get_prealloc_memory(handle_, &info), 0);
        return info;
    }

    // Nothing of a DMASpace is left: no kernel mapping, no registration.
    void expect_nothing_mapped() {
        // Counts both sides of a mapping: the driver's mapping into the service and the
        // registration with the GPU. An entry holds one of each, so a cleanup that undoes only one
        // of them fails here.
        EXPECT_EQ(service_mappings(), 0u);
        EXPECT_EQ(machine->live_registrations(), 0u);
    }

    zelko::testing::LogCapture log;
    // Installed by the member initialiser, so the simulated GPU is in place before SetUp creates
    // the GPU device.
    std::shared_ptr<sim::gpu::SimGpuMachine> machine = sim::gpu::install();
    std::shared_ptr<GPUDevice> gpu;
    std::unique_ptr<DMASpace> dma;
};

// ---- DMASpace ----------------------------------------------------------------

using DmaSpace = EngineMemory;

TEST_F(DmaSpace, EveryPreallocatedEntryIsMappedAtItsSizeAndIndex) {
    create();
    const DmaPreallocInfo& info = driver_prealloc();
    const auto entries = entries_by_accessor(*dma);
    ASSERT_EQ(entries.size(), kPreallocEntries);

    // The accessors do not tell a length, so it is taken from the recorded map calls. An address
    // that was never mapped reads as length 0 from operator[] and fails the comparison below
    // instead of throwing.
    std::map<uint64_t, uint64_t> mapped_length;  // by physical address
    for (const auto& m : service_maps_made()) {
        mapped_length[m.physical] = m.length;
    }
    // The checks in this loop are ASSERTs, so the first wrong entry ends the test instead of
    // repeating the failure for thousands of others.
    for (const auto& [index, m] : entries) {
        SCOPED_TRACE(index);
        const uint64_t bytes = prealloc_entry_bytes(index);
        ASSERT_EQ(m.physical_address, info.address[index]);
        ASSERT_EQ(mapped_length[m.physical_address], bytes);
        // The service's mapping and the device address reach the same bytes
        // as the kernel's view, first to last.
        ASSERT_EQ(machine->host_address(m.device_address, bytes),
                  reinterpret_cast<void*>(m.user_address));
        // One byte more than the entry has no host address, which pins the registration to the
        // exact size and not merely to at least that size.
        ASSERT_EQ(machine->host_address(m.device_address, bytes + 1), nullptr);
        // The low byte of the index and its complement can never be equal, so mixing up the two
        // ends is noticed. Entry 1220 (0x4C4) gets 0xC4 at its first byte and 0x3B at its last.
        const uint8_t marks[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(~index)};
        kernel_write(m.physical_address, &marks[0], 1);
        kernel_write(m.physical_address + bytes - 1, &marks[1], 1);
        const auto* user = reinterpret_cast<const uint8_t*>(m.user_address);
        ASSERT_EQ(user[0], marks[0]);
        ASSERT_EQ(user[bytes - 1], marks[1]);
    }
    // The accessors' own index arithmetic.
    EXPECT_EQ(dma->pd_sq_memory(3, 1, false).physical_address, info.address[1220]);
    // Instance 3, queue 1 is entry 1024 + 65 x 3 + 1 = 1220, and the last argument leaves the
    // service's address of it unchanged.
    EXPECT_EQ(dma->pd_sq_memory(3, 1, true).user_address,
              dma->pd_sq_memory(3, 1, false).user_address);
    // 512 + 128 x 2 + 128 = 896, the last completion queue of group 2. The page of group 3 is 5217
    // + 3 = 5220, the last entry of all.
    EXPECT_EQ(dma->dg_cq_memory(2, 128).physical_address, info.address[896]);
    EXPECT_EQ(dma->dg_page_memory(3).physical_address, info.address[5220]);
    // Two nodes of each kind plus every entry, nothing else.
    EXPECT_EQ(service_mappings(), kPreallocEntries + 4);
    // With 5221 entries and four node mappings both counts are 5225.
    EXPECT_EQ(machine->live_registrations(), kPreallocEntries + 4);

    // Released here and not in TearDown, so that the counts and the log can still be checked
    // afterwards.
    dma.reset();
    expect_nothing_mapped();
    EXPECT_FALSE(log.contains("not mapped")) << log.dump();
}

class DmaSpaceSparseIds : public EngineMemory {
  protected:
    // Ids with gaps, so that a node's id and its position in the list differ. With the default ids
    // 0 and 1 the two are the same number and a mix-up would go unseen.
    std::vector<uint8_t> node_ids() const override { return {5, 9}; }
};

TEST_F(DmaSpaceSparseIds, NodeIdsSelectTheirEntriesOfTheTranslationTable) {
    create();
    // The table has four blocks of 128 slots, and a node fills the slot of its id in each one:
    // node 9 fills 9, 128 + 9 = 137, 256 + 9 = 265 and 384 + 9 = 393.
    const std::set<size_t> filled = {5, 9, 133, 137, 261, 265, 389, 393};
    const AddrOffs& offs = dma->addr_offs();
    for (size_t i = 0; i < offs.size(); ++i) {
        // Checks both directions: the eight slots are filled, and the remaining ones hold the
        // not-mapped marker.
        EXPECT_EQ(offs[i] != kAddrOffsNotMapped, filled.count(i) == 1) << i;
    }
    const ZELKO_DMA_Pool pool = driver_pool();
    // The DMASpace keeps the driver's record byte for byte, which matters because this copy is
    // what the resources upload to the GPU.
    EXPECT_EQ(std::memcmp(&dma->dma_pool(), &pool, sizeof(pool)), 0);
    // An offset is the mapped address minus the physical one, so adding the node's base gives back
    // the mapping. Node 9 is second in the list and each node maps its kernel part before its GPU
    // part, so its kernel mapping is the third call, index 2.
    EXPECT_EQ(offs[128 + 9] + static_cast<int64_t>(pool.kernel_node_base[9]),
              static_cast<int64_t>(service_maps_made()[2].mapped));
}

class DmaSpaceNoNodes : public EngineMemory {
  protected:
    std::vector<uint8_t> node_ids() const override { return {}; }
};

// An empty pool is valid: the translation table stays at the marker throughout, and the
// preallocated entries are mapped all the same.
TEST_F(DmaSpaceNoNodes, NoNodeMapsNoneAndCreationSucceeds) {
    create();
    for (int64_t o : dma->addr_offs()) {
        EXPECT_EQ(o, kAddrOffsNotMapped);
    }
    EXPECT_EQ(service_mappings(), kPreallocEntries);
}

TEST_F(DmaSpace, FailuresLeaveNothingMapped) {
    // Map calls: two per node (kernel, GPU) for nodes 0 and 1, then entry 0,
    // 512 group queue pairs, then drive queue pairs: the 2000th drive
    // submission queue is the 4 + 1 + 1024 + 2 x 1999 + 1st.
    const uint64_t drive_sq_2000 = 4 + 1 + 1024 + 2 * 1999 + 1;
    struct Case {
        std::string entry;
        uint64_t nth;
        std::string line;  // "": the mapping logs its own error
    };
    // Map calls 1 and 3 are the kernel parts of nodes 0 and 1, call 2 is the GPU part of node 0,
    // and device pointer 4 is the GPU part of node 1. Call 5 is entry 0, the first after the
    // pools. The two late cases fail at call 5028, when 5027 mappings already exist and have to be
    // undone.
    const std::vector<Case> cases = {
        {"zelko_map_address", drive_sq_2000, ""},
        {"gpu.host_register", drive_sq_2000, ""},
        {"zelko_get_dma_pool", 1, "Failed to get DMA pool from kernel"},
        {"zelko_map_address", 1, "Failed to map Kern DMA pools from kernel"},
        {"zelko_map_address", 2, "Failed to map GPU DMA pools from kernel"},
        {"zelko_map_address", 3, "Failed to map Kern DMA pools from kernel"},
        {"gpu.host_get_device_pointer", 4, "Failed to map GPU DMA pools from kernel"},
        {"zelko_get_dma_prealloc", 1, "Failed to get DMA addrs from kernel"},
        {"zelko_map_address", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " #" + std::to_string(c.nth));
        // Cleared per case, since several cases expect the same line and an earlier one would
        // otherwise satisfy the check.
        log.clear();
        sim::Faults::fail_call(c.entry, c.nth, 0xC000009A);
        EXPECT_FALSE(DMASpace::create(handle_, gpu));
        // Disarmed before anything else runs, so a fault that was not reached cannot fire in the
        // next case.
        sim::Faults::clear(c.entry);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(err, c.line)) << log.dump();
        }
        expect_nothing_mapped();
    }
    // And after all that, a creation that works.
    create();
}

TEST_F(DmaSpace, MalformedPoolRecordsAreRefusedBeforeAnythingIsMapped) {
    // Each case starts from the driver's genuine record and spoils only the fields it names, so a
    // refusal can be put down to them.
    const ZELKO_DMA_Pool good = driver_pool();
    ASSERT_EQ(good.node_count, 2u);
    // The second node's id, used for the page-table cases so that a check of the first node alone
    // would not catch them.
    const uint8_t n = good.node_ids[1];
    struct Case {
        std::string what;
        std::function<void(ZELKO_DMA_Pool&)> spoil;
    };
    // The first cases sit just past a limit: 129 nodes for 128 slots, and id 128 where 127 is the
    // last. A page table takes the pages its node has beyond the data pages, so moving it by a
    // single page is enough to leave the node. The wrapping case starts 4097 bytes below 2^64,
    // where adding the length of a table of two or more pages overflows to a small address that
    // looks valid.
    const std::vector<Case> cases = {
        {"129 nodes", [](ZELKO_DMA_Pool& p) { p.node_count = 129; }},
        {"node id 128", [](ZELKO_DMA_Pool& p) { p.node_ids[1] = 128; }},
        {"node id 255", [](ZELKO_DMA_Pool& p) { p.node_ids[0] = 255; }},
        {"kernel data pages above node pages",
         [](ZELKO_DMA_Pool& p) { p.kernel_data_pages = p.kernel_node_pages + 1; }},
        {"GPU data pages above node pages",
         [](ZELKO_DMA_Pool& p) { p.gpu_data_pages = p.gpu_node_pages + 1; }},
        {"kernel page table leaves its node",
         [n](ZELKO_DMA_Pool& p) { p.kernel_page_table[n] += kPage; }},
        {"GPU page table before its node",
         [n](ZELKO_DMA_Pool& p) { p.gpu_page_table[n] = p.gpu_node_base[n] - kPage; }},
        {"page table far past its node, wrapping",
         [n](ZELKO_DMA_Pool& p) { p.gpu_page_table[n] = ~uint64_t{0} - kPage; }},
        {"huge page counts",
         [](ZELKO_DMA_Pool& p) {
             // Zero data pages keep the data count below the node count, so the comparison of the
             // two counts cannot be what refuses this record. The page table would then claim all
             // 0xFFFFFFFF pages.
             p.kernel_node_pages = 0xFFFFFFFF;
             p.kernel_data_pages = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // A fresh copy per case, so the changes do not add up.
        ZELKO_DMA_Pool bad = good;
        c.spoil(bad);
        answer_dma_pool(&bad);
        // The recorded map calls are counted as well as the live mappings, because a mapping made
        // and then undone would leave the live count at zero.
        const size_t maps_before = service_maps_made().size();
        EXPECT_FALSE(DMASpace::create(handle_, gpu));
        EXPECT_TRUE(log.has(err, "Invalid DMA pool from kernel")) << log.dump();
        EXPECT_EQ(service_maps_made().size(), maps_before);
        expect_nothing_mapped();
    }
    // Null ends the replacement and the driver answers with its own pool again, so the creation
    // that follows has to succeed.
    answer_dma_pool(nullptr);
    create();
}

TEST_F(DmaSpace, CpuBrandIsThePrintableBrandString) {
    const std::string brand = read_cpu_brand();
    // The processor's brand string is at most 48 bytes, three CPUID leaves of 16 bytes each. It is
    // padded with NULs, which must not end up inside the std::string.
    EXPECT_LE(brand.size(), 48u);
    EXPECT_EQ(brand.find('\0'), std::string::npos);
#if defined(__x86_64__)
    // Only x86-64 is required to give a brand. Elsewhere an empty string passes.
    EXPECT_FALSE(brand.empty());
#endif
}

// ---- Translation and resources -------------------------------------------------

class EngineResources : public EngineMemory {
  protected:
    // Both steps are guarded, so no test body runs without a DMASpace to take the pool and offsets
    // from.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineMemory::SetUp());
        ASSERT_NO_FATAL_FAILURE(create());
    }
    void TearDown() override {
        // The page-table copies are recorded outside the fixture and would outlive it, so they are
        // freed while the GPU device still exists. A test may already have freed them, and this
        // second call then finds only zero pointers.
        gpu_free_resources();
        EngineMemory::TearDown();
    }
    int init() { return gpu_init_resources(dma->dma_pool(), dma->addr_offs()); }

    // Reads a device variable back through whichever runtime is installed. A failed copy is
    // reported but does not stop the test.
    template <class T>
    T read_symbol(DeviceSymbol symbol) {
        T value{};
        EXPECT_EQ(gpu_runtime()->memcpy_from_symbol(&value, symbol, sizeof(T)), 0);
        return value;
    }
};

TEST_F(EngineResources, UploadedTranslationReachesEveryNodesBytesAndNothingElse) {
    ASSERT_EQ(init(), 0) << log.dump();
    // The offsets and the pool are taken from the device's variables, so the loop below tests the
    // translation the GPU would use and not the host's copy of it.
    const auto offs = read_symbol<AddrOffs>(DeviceSymbol::addr_offs);
    const auto pool = read_symbol<ZELKO_DMA_Pool>(DeviceSymbol::dma_pool);
    ASSERT_EQ(offs, dma->addr_offs());
    for (uint32_t i = 0; i < pool.node_count; ++i) {
        const uint8_t n = pool.node_ids[i];
        struct Node {
            uint64_t base;
            uint64_t bytes;
            int64_t device_offset;
            int64_t user_offset;
        };
        // Kernel parts use the blocks at 0 and 128, GPU parts those at 256 and 384. In each pair
        // the first block gives device addresses and the second the service's own.
        for (const Node& node :
             {Node{pool.kernel_node_base[n], pool.kernel_node_pages * kPage, offs[n],
                   offs[128 + n]},
              Node{pool.gpu_node_base[n], pool.gpu_node_pages * kPage, offs[256 + n],
                   offs[384 + n]}}) {
            SCOPED_TRACE(node.base);
            // The first and the last byte are enough to show that the whole node is covered by one
            // offset.
            for (uint64_t at : {node.base, node.base + node.bytes - 1}) {
                // The mark depends on the address: for a page-aligned node the first byte gets
                // 0x01 and the last 0xFA, so one end cannot pass for the other.
                const uint8_t mark = static_cast<uint8_t>(at * 7 + 1);
                kernel_write(at, &mark, 1);
                // The offset is signed and may be negative. The sum is computed in unsigned 64-bit
                // arithmetic, where it wraps to the right address.
                const auto* seen =
                    static_cast<uint8_t*>(machine->host_address(at + node.device_offset, 1));
                ASSERT_NE(seen, nullptr);
                EXPECT_EQ(*seen, mark);
                EXPECT_EQ(seen, reinterpret_cast<uint8_t*>(at + node.user_offset));
            }
            // A byte past the node, the service's own address and a bare
            // physical address are not device addresses.
            EXPECT_EQ(machine->host_address(node.base + node.bytes + node.device_offset, 1),
                      nullptr);
            EXPECT_EQ(machine->host_address(node.base + node.user_offset, 1), nullptr);
            EXPECT_EQ(machine->host_address(node.base, 1), nullptr);
        }
    }
}

TEST_F(EngineResources, VariablesReadBackAsUploaded) {
    NvmeQpTable& table = nvme_qp_table();
    // Set before init(), because init() uploads the table as it stands. The value distinguishes
    // this record from its neighbours.
    table.records[7].qid = 0x1234;
    ASSERT_EQ(init(), 0) << log.dump();

    const auto pool = read_symbol<ZELKO_DMA_Pool>(DeviceSymbol::dma_pool);
    EXPECT_EQ(std::memcmp(&pool, &dma->dma_pool(), sizeof(pool)), 0);
    EXPECT_EQ(read_symbol<AddrOffs>(DeviceSymbol::addr_offs), dma->addr_offs());
    // The table holds at least 2592 records of 128 bytes, about 324 KiB, and being static it stays
    // off the stack.
    static NvmeQpTable uploaded;
    ASSERT_EQ(gpu_runtime()->memcpy_from_symbol(&uploaded, DeviceSymbol::nvme_qps,
                                                sizeof(uploaded)),
              0);
    EXPECT_EQ(std::memcmp(&uploaded, &table, sizeof(table)), 0);

    using Pointers = std::array<DevicePtr, 128>;
    // Both arrays are indexed by node id, not by position in the pool's list, and hold the device
    // address of that node's page-table copy, or 0 for an absent node.
    const auto kernel_tables = read_symbol<Pointers>(DeviceSymbol::kern_paddr_tbls);
    const auto gpu_tables = read_symbol<Pointers>(DeviceSymbol::gpu_paddr_tbls);
    std::set<uint8_t> present(pool.node_ids, pool.node_ids + pool.node_count);
    for (uint32_t n = 0; n < 128; ++n) {
        SCOPED_TRACE(n);
        if (!present.count(n)) {
            EXPECT_EQ(kernel_tables[n], 0u);
            EXPECT_EQ(gpu_tables[n], 0u);
            continue;
        }
        // Each copy holds the node's page table as the kernel's view has it.
        struct Copy {
            DevicePtr copy;
            uint64_t table;
            uint64_t bytes;
        };
        for (const Copy& c :
             {Copy{kernel_tables[n], pool.kernel_page_table[n],
                   (pool.kernel_node_pages - pool.kernel_data_pages) * kPage},
              Copy{gpu_tables[n], pool.gpu_page_table[n],
                   (pool.gpu_node_pages - pool.gpu_data_pages) * kPage}}) {
            ASSERT_NE(c.copy, 0u);
            std::vector<uint8_t> in_kernel(c.bytes);
            kernel_read(c.table, in_kernel.data(), c.bytes);
            std::vector<uint8_t> on_device(c.bytes);
            ASSERT_EQ(gpu_runtime()->memcpy_to_host(on_device.data(), c.copy, c.bytes), 0);
            EXPECT_EQ(on_device, in_kernel);
            // Two blank buffers would be equal too, so the table must also hold something other
            // than zeros.
            EXPECT_NE(in_kernel, std::vector<uint8_t>(c.bytes, 0));
        }
    }
    // The host keeps the same pointers it uploaded, and freeing relies on them.
    EXPECT_EQ(kernel_tables, kernel_page_table_copies());
    EXPECT_EQ(gpu_tables, gpu_page_table_copies());
    // One copy for the kernel part and one for the GPU part of each of the two nodes.
    EXPECT_EQ(machine->live_allocations(), 4u);

    // These variables are written by init() as well, as symbol copies 6 to 11 of the failure test
    // below, and hold zero after it.
    for (DeviceSymbol bar1 :
         {DeviceSymbol::bar1_paddr_base, DeviceSymbol::bar1_gaddr_base,
          DeviceSymbol::bar1_page_nr, DeviceSymbol::bar1_paddr_tbl,
          DeviceSymbol::bar1_gaddr_pdprp, DeviceSymbol::bar1_gaddr_pdp2p}) {
        EXPECT_EQ(read_symbol<uint64_t>(bar1), 0u) << device_symbol_info(bar1).name;
    }

    // Freeing also zeroes the host's pointers, so that the call in TearDown does not free the same
    // copies again.
    gpu_free_resources();
    EXPECT_EQ(machine->live_allocations(), 0u);
    for (uint32_t n = 0; n < 128; ++n) {
        EXPECT_EQ(kernel_page_table_copies()[n], 0u);
        EXPECT_EQ(gpu_page_table_copies()[n], 0u);
    }
}

// Fails init() at each of its symbol uploads and at chosen page-table steps. A failure at any of
// these points must release the copies made before it.
TEST_F(EngineResources, EachFailureAnswersItsResultAndLeavesNoCopy) {
    struct Case {
        std::string entry;
        uint64_t nth;
        int result;
        std::string line;  // "": nothing logged here
    };
    // The nth of a symbol copy follows the order of the uploads, so inserting or moving one in
    // init() shifts the numbers after it. The third allocation fails with two copies already held,
    // and the fourth device copy is the last page table, with all four allocations live.
    const std::vector<Case> cases = {
        {"gpu.memcpy_to_symbol", 1, -5, "Unable to copy ZELKO_DMA_Pool to device memory"},
        {"gpu.memcpy_to_symbol", 2, -5, "Unable to copy dmapool_paddr to device memory"},
        {"gpu.memcpy_to_symbol", 3, -5, "Unable to copy nvme_qps to device memory"},
        {"gpu.memcpy_to_symbol", 4, -5, "Unable to copy kern_apddr_tbls to device memory"},
        {"gpu.memcpy_to_symbol", 5, -5, "Unable to copy gpu_apddr_tbls to device memory"},
        {"gpu.memcpy_to_symbol", 6, -5, "Unable to copy bar1_paddr to device memory"},
        {"gpu.memcpy_to_symbol", 7, -5, "Unable to copy bar1_base to device memory"},
        {"gpu.memcpy_to_symbol", 8, -5, "Unable to copy bar1_pgnr to device memory"},
        {"gpu.memcpy_to_symbol", 9, -5, "Unable to copy bar1_paddr_tbl to device memory"},
        {"gpu.memcpy_to_symbol", 10, -5, "Unable to copy bar1_pdprp to device memory"},
        {"gpu.memcpy_to_symbol", 11, -5, "Unable to copy bar1_pdp2p to device memory"},
        // Allocations: node 0 kernel, node 0 GPU, node 1 kernel.
        {"gpu.mem_alloc", 3, -12, ""},
        {"gpu.mem_alloc", 1, -12, ""},
        {"gpu.memcpy_to_device", 4, -5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " #" + std::to_string(c.nth));
        log.clear();
        // The runtime's code 42 does not come back as the result: a failed copy answers -5 and a
        // failed allocation -12.
        sim::Faults::fail_call(c.entry, c.nth, 42);
        EXPECT_EQ(init(), c.result);
        sim::Faults::clear(c.entry);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(err, c.line)) << log.dump();
        } else {
            // A page-table failure ends init() by its own result, and none of the upload messages
            // may appear for it.
            EXPECT_FALSE(log.contains("Unable to copy")) << log.dump();
        }
        EXPECT_EQ(machine->live_allocations(), 0u);
        for (uint32_t n = 0; n < 128; ++n) {
            ASSERT_EQ(kernel_page_table_copies()[n], 0u);
            ASSERT_EQ(gpu_page_table_copies()[n], 0u);
        }
    }
    // Shows that the failed attempts left no state that blocks a later one.
    ASSERT_EQ(init(), 0) << log.dump();
    EXPECT_EQ(machine->live_allocations(), 4u);
}

// Records what the resources ask of the runtime and passes it on.
class RecordingRuntime : public GpuRuntime {
  public:
    explicit RecordingRuntime(std::shared_ptr<GpuRuntime> inner) : inner_(std::move(inner)) {}
    // Destination and length of one memcpy_to_device. Uploads to a whole symbol take another call
    // and are not recorded.
    struct Copy {
        DevicePtr device;
        size_t bytes;
    };
    std::vector<Copy> copies;

    // The calls other than memcpy_to_device are plain forwards, so faults armed on the simulated
    // runtime still come back through this wrapper.
    int set_device(int o) override { return inner_->set_device(o); }
    int set_device_flags(unsigned f) override { return inner_->set_device_flags(f); }
    int device_get(int o, int& d) override { return inner_->device_get(o, d); }
    int primary_ctx_retain(int d) override { return inner_->primary_ctx_retain(d); }
    int primary_ctx_release(int d) override { return inner_->primary_ctx_release(d); }
    int get_device_properties(int o, GpuProperties& p) override {
        return inner_->get_device_properties(o, p);
    }
    int driver_get_version(int& v) override { return inner_->driver_get_version(v); }
    int mem_alloc(DevicePtr& a, size_t b) override { return inner_->mem_alloc(a, b); }
    int mem_free(DevicePtr a) override { return inner_->mem_free(a); }
    int pointer_get_p2p_tokens(DevicePtr a) override { return inner_->pointer_get_p2p_tokens(a); }
    int device_get_limit(DeviceLimit l, size_t& v) override {
        return inner_->device_get_limit(l, v);
    }
    int device_set_limit(DeviceLimit l, size_t v) override {
        return inner_->device_set_limit(l, v);
    }
    int device_get_attribute(DeviceAttribute a, int o, int& v) override {
        return inner_->device_get_attribute(a, o, v);
    }
    int get_symbol_address(DeviceSymbol s, DevicePtr& a) override {
        return inner_->get_symbol_address(s, a);
    }
    int memcpy_to_device(DevicePtr d, const void* h, size_t b) override {
        // Noted before the call is passed on, so a copy that fails is counted too. The limit of
        // one copy in the failure cases below includes it.
        copies.push_back({d, b});
        return inner_->memcpy_to_device(d, h, b);
    }
    int memcpy_to_host(void* h, DevicePtr d, size_t b) override {
        return inner_->memcpy_to_host(h, d, b);
    }
    int memcpy_to_symbol(DeviceSymbol s, const void* h, size_t b, size_t o) override {
        return inner_->memcpy_to_symbol(s, h, b, o);
    }
    int memcpy_from_symbol(void* h, DeviceSymbol s, size_t b, size_t o) override {
        return inner_->memcpy_from_symbol(h, s, b, o);
    }
    int memcpy_to_symbol_async(DeviceSymbol s, const void* h, size_t b, size_t o,
                               GpuStream st) override {
        return inner_->memcpy_to_symbol_async(s, h, b, o, st);
    }
    int memcpy_from_symbol_async(void* h, DeviceSymbol s, size_t b, size_t o,
                                 GpuStream st) override {
        return inner_->memcpy_from_symbol_async(h, s, b, o, st);
    }
    int memset_device(DevicePtr d, int v, size_t b) override {
        return inner_->memset_device(d, v, b);
    }
    int launch(DeviceKernel k, unsigned g, unsigned b, size_t sh, GpuStream st,
                      void** args) override {
        return inner_->launch(k, g, b, sh, st, args);
    }
    int func_set_attribute(DeviceKernel k, KernelAttribute a, int v) override {
        return inner_->func_set_attribute(k, a, v);
    }
    int func_get_attributes(DeviceKernel k, KernelAttributes& a) override {
        return inner_->func_get_attributes(k, a);
    }
    int stream_create(GpuStream& s) override { return inner_->stream_create(s); }
    int stream_destroy(GpuStream s) override { return inner_->stream_destroy(s); }
    int stream_synchronize(GpuStream s) override { return inner_->stream_synchronize(s); }
    int device_synchronize() override { return inner_->device_synchronize(); }
    int get_last_error() override { return inner_->get_last_error(); }
    int host_register(void* h, size_t b, unsigned f) override {
        return inner_->host_register(h, b, f);
    }
    int host_get_device_pointer(DevicePtr& a, void* h) override {
        return inner_->host_get_device_pointer(a, h);
    }
    int host_unregister(void* h) override { return inner_->host_unregister(h); }
    std::string error_string(int c) override { return inner_->error_string(c); }

  private:
    // Shared ownership keeps the wrapped runtime alive after this one has taken its place as the
    // installed runtime.
    std::shared_ptr<GpuRuntime> inner_;
};

TEST_F(EngineResources, QueuePairUpdatesCopyTheirRecordsInOrder) {
    ASSERT_EQ(init(), 0) << log.dump();
    // Installed after init(), whose page-table copies use the same call and would otherwise be
    // among the recorded ones.
    auto recorder = std::make_shared<RecordingRuntime>(gpu_runtime());
    set_gpu_runtime(recorder);
    DevicePtr base = 0;
    ASSERT_EQ(recorder->get_symbol_address(DeviceSymbol::nvme_qps, base), 0);

    NvmeQpTable& table = nvme_qp_table();
    table.records[5].qid = 5;
    table.records[2080].qid = 2080;
    table.records[6].qid = 6;  // changed, but not named: stays as uploaded
    // The indices are given as 2080, 5 but the copies come in ascending order.
    ASSERT_EQ(gpu_update_nvme_qps({2080, 5}), 0) << log.dump();
    ASSERT_EQ(recorder->copies.size(), 2u);
    // A record is 128 bytes, so record 5 starts at 5 x 128 = 640 and record 2080, the first one
    // after the drives' 32 x 65, at 266240.
    EXPECT_EQ(recorder->copies[0].device - base, 640u);
    EXPECT_EQ(recorder->copies[1].device - base, 266240u);
    EXPECT_EQ(recorder->copies[0].bytes, 128u);
    // Just long enough to include index 2080. The read covers the records in between as well, so
    // the unnamed record 6 can be looked at.
    NvmeQpRecord on_device[2081];
    ASSERT_EQ(recorder->memcpy_from_symbol(on_device, DeviceSymbol::nvme_qps, sizeof(on_device),
                                           0),
              0);
    EXPECT_EQ(on_device[5].qid, 5);
    EXPECT_EQ(on_device[2080].qid, 2080);
    EXPECT_EQ(on_device[6].qid, 0xFFFF);

    recorder->copies.clear();
    // With nothing named the update succeeds without a single copy.
    ASSERT_EQ(gpu_update_nvme_qps({}), 0);
    EXPECT_TRUE(recorder->copies.empty());

    struct Case {
        std::string entry;
        std::string line;
    };
    // The three points at which an update can fail: finding the table's address, launching a copy,
    // and the error query that follows. Each answers -5 with its own line.
    for (const Case& c : {Case{"gpu.get_symbol_address", "Unable to get symbol address of nvme_qps, unknown error 42"},
                          Case{"gpu.memcpy_to_device", "cudaMemcpy launch error"},
                          Case{"gpu.get_last_error", "cudaMemcpy result error 42"}}) {
        SCOPED_TRACE(c.entry);
        log.clear();
        recorder->copies.clear();
        sim::Faults::fail_call(c.entry, 1, 42);
        EXPECT_EQ(gpu_update_nvme_qps({5, 2080}), -5);
        sim::Faults::clear(c.entry);
        EXPECT_TRUE(log.has(err, c.line)) << log.dump();
        EXPECT_LE(recorder->copies.size(), 1u);  // stops at the first failing record
    }
}

// ---- Queue-pair records of a drive ------------------------------------------------

using QueuePairTable = EngineMemory;

// Drive records are indexed 65 x instance + queue id - 1. Instance 3 therefore starts at 195, and
// 8 engine queues give nine records, ending at 203.
TEST_F(QueuePairTable, ADrivesRecordsFollowItsInstanceStrideAndQueues) {
    create();
    static NvmeQpTable table;
    // All ones mark a record as untouched: its qid reads 0xFFFF and its valid field 0xFF.
    std::memset(&table, 0xFF, sizeof(table));
    // Stale queue contents, to see what is cleared.
    for (int qid = 1; qid <= 10; ++qid) {
        std::memset(reinterpret_cast<void*>(dma->pd_sq_memory(3, qid, false).user_address), 0xAA,
                    32768);
        std::memset(reinterpret_cast<void*>(dma->pd_cq_memory(3, qid, false).user_address), 0xAA,
                    8192);
    }
    QueuePairDrive drive;
    drive.pd_qp_id = 3;
    drive.nrq = 8;
    drive.doorbell_memory = dma->pd_instance_memory(3);
    drive.doorbell_stride = 4;
    // Filled by reset_qps with the records it wrote, in the form gpu_update_nvme_qps takes to send
    // them to the GPU.
    std::set<int> indices;
    reset_qps(drive, *dma, table.records, indices);
    EXPECT_EQ(indices, (std::set<int>{195, 196, 197, 198, 199, 200, 201, 202, 203}));

    const GPUDeviceMemory& db = drive.doorbell_memory;
    const NvmeQpRecord& first = table.records[195];
    EXPECT_EQ(first.qid, 1);
    EXPECT_EQ(first.valid, 1);
    // Doorbells alternate between submission and completion, one stride of 4 bytes apart: queue 1
    // has 2 x 1 x 4 = 8 and 3 x 4 = 12. Queue 9 below has 2 x 9 x 4 = 72.
    EXPECT_EQ(first.sq_doorbell_host, db.user_address + 8);
    EXPECT_EQ(first.sq_doorbell_device, db.device_address + 8);
    EXPECT_EQ(first.cq_doorbell_host, db.user_address + 12);
    EXPECT_EQ(first.cq_doorbell_device, db.device_address + 12);
    EXPECT_EQ(first.sq_physical, dma->pd_sq_memory(3, 1, false).physical_address);
    EXPECT_EQ(first.cq_physical, dma->pd_cq_memory(3, 1, false).physical_address);
    EXPECT_EQ(first.sq_device, dma->pd_sq_memory(3, 1, false).device_address);
    EXPECT_EQ(first.cq_host, dma->pd_cq_memory(3, 1, false).user_address);
    EXPECT_EQ(table.records[203].qid, 9);
    EXPECT_EQ(table.records[203].sq_doorbell_host, db.user_address + 72);
    // The neighbours on either side: 194 is queue 65 of instance 2, and 204 would be queue 10 of
    // this drive.
    for (int untouched : {194, 204}) {
        EXPECT_EQ(table.records[untouched].valid, 0xFF) << untouched;
        EXPECT_EQ(table.records[untouched].qid, 0xFFFF) << untouched;
    }
    for (int qid = 1; qid <= 10; ++qid) {
        const auto* sq = reinterpret_cast<const uint8_t*>(dma->pd_sq_memory(3, qid, false).user_address);
        const auto* cq = reinterpret_cast<const uint8_t*>(dma->pd_cq_memory(3, qid, false).user_address);
        // Queues 1 to 9 are cleared over their full length, while queue 10 belongs to the same
        // instance but is not in use and keeps its old bytes.
        const uint8_t expected = qid <= 9 ? 0 : 0xAA;
        EXPECT_EQ(std::vector<uint8_t>(sq, sq + 32768), std::vector<uint8_t>(32768, expected)) << qid;
        EXPECT_EQ(std::vector<uint8_t>(cq, cq + 8192), std::vector<uint8_t>(8192, expected)) << qid;
    }
}

TEST_F(QueuePairTable, DrivesThatCannotOwnRecordsWriteNothingAndNoDriveLeavesItsOwn) {
    create();
    static NvmeQpTable table;
    std::memset(&table, 0xFF, sizeof(table));
    // A reference copy taken while the table is still all ones, for comparing the whole table at
    // once.
    static const NvmeQpTable all_ones = table;

    struct Case {
        std::string what;
        QueuePairDrive drive;
    };
    QueuePairDrive missing;
    missing.pd_qp_id = 2;
    missing.nrq = 4;
    // Instance 2 is a valid one, so the missing flag alone has to cause the refusal.
    missing.missing = true;
    QueuePairDrive no_instance;
    no_instance.pd_qp_id = -1;
    no_instance.nrq = 4;
    QueuePairDrive instance_32;
    // Instances run from 0 to 31. Instance 32 would start at record 65 x 32 = 2080, which belongs
    // to the first group.
    instance_32.pd_qp_id = 32;
    instance_32.nrq = 4;
    for (const Case& c : {Case{"missing", missing}, Case{"no instance", no_instance},
                          Case{"instance 32", instance_32}}) {
        SCOPED_TRACE(c.what);
        std::set<int> indices;
        reset_qps(c.drive, *dma, table.records, indices);
        EXPECT_TRUE(indices.empty());
        EXPECT_EQ(std::memcmp(&table, &all_ones, sizeof(table)), 0);
    }
    EXPECT_TRUE(log.has(spdlog::level::debug, "Cannot reset_qps missing PD")) << log.dump();

    // Kinds that report 65 engine queues on the last instance: its 65 records
    // and queues only, never the first group record nor the next queues'
    // memory (the first drive completion queue and the first drive page).
    const GPUDeviceMemory next_sq_memory = dma->pd_cq_memory(0, 1, false);  // entry 3105
    // A queue 66 of instance 31 would be entry 1024 + 2015 + 66 = 3105 among the submission queues
    // and 3104 + 2015 + 66 = 5185 among the completion queues. Those are the two entries watched
    // here.
    const GPUDeviceMemory next_cq_memory = dma->pd_instance_memory(0);     // entry 5185
    std::memset(reinterpret_cast<void*>(next_sq_memory.user_address), 0xAA, 8192);
    std::memset(reinterpret_cast<void*>(next_cq_memory.user_address), 0xAA, 4096);
    QueuePairDrive wide;
    wide.pd_qp_id = 31;
    // Eight engine queues gave nine records above, so 65 would ask for 66. The count is held at
    // the instance's 65, records 65 x 31 = 2015 to 2079.
    wide.nrq = 65;
    wide.doorbell_memory = dma->pd_instance_memory(31);
    std::set<int> indices;
    reset_qps(wide, *dma, table.records, indices);
    EXPECT_EQ(indices.size(), 65u);
    EXPECT_EQ(*indices.begin(), 2015);
    EXPECT_EQ(*indices.rbegin(), 2079);
    EXPECT_EQ(table.records[2079].qid, 65);
    EXPECT_EQ(std::memcmp(&table.records[2080], &all_ones.records[2080], sizeof(NvmeQpRecord)), 0);
    const auto* after_sq = reinterpret_cast<const uint8_t*>(next_sq_memory.user_address);
    const auto* after_cq = reinterpret_cast<const uint8_t*>(next_cq_memory.user_address);
    EXPECT_EQ(std::vector<uint8_t>(after_sq, after_sq + 8192), std::vector<uint8_t>(8192, 0xAA));
    EXPECT_EQ(std::vector<uint8_t>(after_cq, after_cq + 4096), std::vector<uint8_t>(4096, 0xAA));
    EXPECT_TRUE(log.contains("65 engine queues")) << log.dump();
}

// ---- Queue-pair records of a drive group --------------------------------------------

TEST_F(QueuePairTable, AGroupsRecordsTakeItsDoorbellPageAndEndTheTable) {
    create();
    static NvmeQpTable table;
    std::memset(&table, 0xFF, sizeof(table));
    const GPUDeviceMemory page = dma->dg_page_memory(3);
    auto* doorbells = reinterpret_cast<uint8_t*>(page.user_address);
    std::memset(doorbells, 0xAA, kPage);
    // Only the first and last queues are filled with stale bytes and checked again at the end.
    // Group queues are twice the size of drive queues, 65536 and 16384 bytes.
    for (int qid : {1, 128}) {
        std::memset(reinterpret_cast<void*>(dma->dg_sq_memory(3, qid).user_address), 0xAA, 65536);
        std::memset(reinterpret_cast<void*>(dma->dg_cq_memory(3, qid).user_address), 0xAA, 16384);
    }
    // The set starts with a foreign index to show that the function adds to it and does not
    // replace it: 1 + 128 = 129.
    std::set<int> indices{7};
    setup_dg_queue_pairs(3, *dma, table.records, indices);

    ASSERT_EQ(indices.size(), 129u);
    EXPECT_EQ(*indices.begin(), 7);
    // Group records follow the drives' 2080, 128 to a group: group 3 starts at 2080 + 3 x 128 =
    // 2464 and ends at 2591.
    EXPECT_EQ(*std::next(indices.begin()), 2464);
    EXPECT_EQ(*indices.rbegin(), 2591);
    // The doorbell page is ordinary memory that held 0xAA, and it has to be cleared as a whole,
    // beyond the doorbells in use.
    EXPECT_EQ(std::vector<uint8_t>(doorbells, doorbells + kPage), std::vector<uint8_t>(kPage, 0));

    const NvmeQpRecord& last = table.records[2591];
    EXPECT_EQ(last.qid, 128);
    EXPECT_EQ(last.valid, 1);
    // Each queue has 8 bytes of the page, submission doorbell first and completion doorbell 4
    // bytes later. Queue 128 is at 1024 and 1028, and queue 1 at 8.
    EXPECT_EQ(last.sq_doorbell_host, page.user_address + 8 * 128);
    EXPECT_EQ(last.cq_doorbell_host, page.user_address + 8 * 128 + 4);
    EXPECT_EQ(last.cq_doorbell_device, page.device_address + 8 * 128 + 4);
    EXPECT_EQ(last.sq_device, dma->dg_sq_memory(3, 128).device_address);
    EXPECT_EQ(last.cq_physical, dma->dg_cq_memory(3, 128).physical_address);
    // The OR is zero only if all four words are, and they held all ones before.
    EXPECT_EQ(last.sq_engine_word0 | last.sq_engine_word1 | last.cq_engine_word0 |
                  last.cq_engine_word1,
              0u);
    EXPECT_EQ(table.records[2464].qid, 1);
    EXPECT_EQ(table.records[2464].sq_doorbell_host, page.user_address + 8);
    EXPECT_EQ(table.records[2463].valid, 0xFF);  // group 2's last stays unwritten
    for (int qid : {1, 128}) {
        const auto* sq = reinterpret_cast<const uint8_t*>(dma->dg_sq_memory(3, qid).user_address);
        const auto* cq = reinterpret_cast<const uint8_t*>(dma->dg_cq_memory(3, qid).user_address);
        EXPECT_EQ(std::vector<uint8_t>(sq, sq + 65536), std::vector<uint8_t>(65536, 0)) << qid;
        EXPECT_EQ(std::vector<uint8_t>(cq, cq + 16384), std::vector<uint8_t>(16384, 0)) << qid;
    }

    // No such group: nothing written.
    std::set<int> none;
    // Groups run from 0 to 3. Group 4 would start at record 2592, just past the last one, so the
    // call has to leave the set empty.
    setup_dg_queue_pairs(4, *dma, table.records, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zelko::e2e
