// The export driver substitute's DMA memory: pool nodes and preallocated
// pages in simulated physical memory, and mappings of physical ranges for the
// calling process. The memory is one shared-memory object, registered as one
// range of the machine's physical address space; the kernel's view and every
// process mapping are real mappings of the same pages, and an unmapping
// really unmaps.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <vector>

#include "sim/common/faults.h"
#include "sim/common/memory_watch.h"
#include "sim/common/phys_memory.h"
#include "sim/kernel/locked_buffers.h"
#include "sim/zelkodriver/control.h"
#include "sim/zelkodriver/internal.h"

namespace sim::zelkodriver {
namespace {

constexpr NTSTATUS kNotMappedView = ntstatus(0xC0000019);

struct Mapping {
    ULONG64 address;
    ULONG64 length;
    void* view;
    size_t view_length;
};

struct Memory {
    int fd = -1;
    UCHAR* kernel_view = nullptr;
    size_t size = 0;
    DmaPool pool{};
    ULONG64 prealloc[ZELKO_DMA_PREALLOC_SIZE / sizeof(ULONG64)]{};
    // The memory's place in the machine's physical address space; released
    // before the memory is unmapped.
    sim::phys::Registration registration;
};

std::mutex g_dma_mutex;
DmaShape g_shape;
DmaShape g_next_shape;
Memory* g_memory = nullptr;
// The memory a reset took out of use, kept mapped with its pages for the next
// lay-out of the same shape: making and touching a fresh 130 MB mapping on
// every reset costs far more than clearing the pages that were used.
Memory* g_spare = nullptr;
DmaShape g_spare_shape;
std::optional<DmaPool> g_pool_answer;  // answered instead of the pool's own record
std::map<ULONG64, Mapping> g_mappings;  // by mapped address
std::vector<ZELKO_ADDRESS_MAPPING> g_maps_made;
std::vector<ZELKO_ADDRESS_MAPPING> g_unmaps_done;
// Free kernel-pool pages per node id (physical addresses, lowest last so
// that they are handed out in address order), and the pages given out.
std::map<ULONG, std::vector<ULONG64>> g_free_pages;
std::map<ULONG, std::set<ULONG64>> g_used_pages;
size_t g_dblfw_ticks = 0;

ULONG64 round_up(ULONG64 value, ULONG64 to) {
    return (value + to - 1) / to * to;
}

ULONG table_pages(ULONG data_pages) {
    return static_cast<ULONG>(round_up(ULONG64(data_pages) * sizeof(ULONG64), kPageSize) /
                              kPageSize);
}

bool same_shape(const DmaShape& a, const DmaShape& b) {
    return a.node_ids == b.node_ids && a.kernel_data_pages == b.kernel_data_pages &&
           a.gpu_data_pages == b.gpu_data_pages;
}

// Zeroes every page of the memory that holds anything. Pages never touched
// are holes of the shared-memory object and read as zero already; only the
// resident ones are written, so that no page is brought in to be cleared.
void clear_used_pages(Memory* m) {
    const size_t pages = m->size / kPageSize;
    std::vector<unsigned char> resident(pages);
    if (mincore(m->kernel_view, m->size, resident.data()) != 0) {
        std::memset(m->kernel_view, 0, m->size);
        return;
    }
    size_t p = 0;
    while (p < pages) {
        if ((resident[p] & 1) == 0) {
            ++p;
            continue;
        }
        size_t end = p + 1;
        while (end < pages && (resident[end] & 1) != 0) {
            ++end;
        }
        std::memset(m->kernel_view + p * kPageSize, 0, (end - p) * kPageSize);
        p = end;
    }
}

void free_memory(Memory* m) {
    m->registration.release();
    sim::memory_watch::unwatch_memory(m->kernel_view);
    munmap(m->kernel_view, m->size);
    close(m->fd);
    delete m;
}

// Lays the memory out on first use at kPhysicalBase: the preallocated
// entries in index order, then a kernel-pool and a GPU-pool node for every
// node id; and registers it as one range of physical memory. The memory a
// reset kept is used again, cleared, when its shape is the one asked for.
Memory* memory_locked() {
    if (g_memory != nullptr) {
        return g_memory;
    }
    if (g_spare != nullptr && !same_shape(g_spare_shape, g_shape)) {
        free_memory(g_spare);
        g_spare = nullptr;
    }
    Memory* m = g_spare;
    g_spare = nullptr;
    const bool reused = m != nullptr;
    if (!reused) {
        m = new Memory;
    }
    ULONG64 offset = 0;
    for (ULONG i = 0; i < kPreallocEntries; ++i) {
        m->prealloc[i] = kPhysicalBase + offset;
        offset += prealloc_entry_size(i);
    }
    DmaPool& pool = m->pool;
    pool = DmaPool{};
    pool.node_count = static_cast<ULONG>(std::min<size_t>(g_shape.node_ids.size(), 128));
    pool.kernel_data_pages = g_shape.kernel_data_pages;
    pool.gpu_data_pages = g_shape.gpu_data_pages;
    pool.kernel_node_pages = g_shape.kernel_data_pages + table_pages(g_shape.kernel_data_pages);
    pool.gpu_node_pages = g_shape.gpu_data_pages + table_pages(g_shape.gpu_data_pages);
    for (ULONG i = 0; i < pool.node_count; ++i) {
        const UCHAR id = g_shape.node_ids[i] & 0x7F;
        pool.node_ids[i] = id;
        pool.kernel_node_base[id] = kPhysicalBase + offset;
        pool.kernel_page_table[id] =
            pool.kernel_node_base[id] + ULONG64(pool.kernel_data_pages) * kPageSize;
        offset += ULONG64(pool.kernel_node_pages) * kPageSize;
        pool.gpu_node_base[id] = kPhysicalBase + offset;
        pool.gpu_page_table[id] = pool.gpu_node_base[id] + ULONG64(pool.gpu_data_pages) * kPageSize;
        offset += ULONG64(pool.gpu_node_pages) * kPageSize;
    }
    if (reused) {
        clear_used_pages(m);
    } else {
        m->size = offset;
        m->fd = memfd_create("zelko-dma", MFD_CLOEXEC);
        if (m->fd < 0 || ftruncate(m->fd, static_cast<off_t>(m->size)) != 0) {
            throw std::runtime_error("simulated physical memory cannot be created");
        }
        void* view = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
        if (view == MAP_FAILED) {
            throw std::runtime_error("simulated physical memory cannot be mapped");
        }
        m->kernel_view = static_cast<UCHAR*>(view);
        // The queues and doorbell pages the engine polls live here: a driver's
        // interlocked doorbell store wakes a warp that waits on one.
        sim::memory_watch::watch_memory(m->kernel_view, m->size);
    }
    m->registration = sim::phys::add_memory(kPhysicalBase, m->size, m->kernel_view,
                                            "export driver DMA memory",
                                            sim::phys::SharedBacking{m->fd, 0});
    // Every node's page table lists the physical address of each data page.
    auto fill_table = [&](ULONG64 base, ULONG64 table, ULONG pages) {
        auto* entries = reinterpret_cast<ULONG64*>(m->kernel_view + (table - kPhysicalBase));
        for (ULONG p = 0; p < pages; ++p) {
            entries[p] = base + ULONG64(p) * kPageSize;
        }
    };
    for (ULONG i = 0; i < pool.node_count; ++i) {
        const UCHAR id = pool.node_ids[i];
        fill_table(pool.kernel_node_base[id], pool.kernel_page_table[id], pool.kernel_data_pages);
        fill_table(pool.gpu_node_base[id], pool.gpu_page_table[id], pool.gpu_data_pages);
    }
    for (ULONG i = 0; i < pool.node_count; ++i) {
        const UCHAR id = pool.node_ids[i];
        auto& free = g_free_pages[id];
        for (ULONG p = pool.kernel_data_pages; p > 0; --p) {
            free.push_back(pool.kernel_node_base[id] + ULONG64(p - 1) * kPageSize);
        }
    }
    g_memory = m;
    return m;
}

}  // namespace

void set_dma_shape(const DmaShape& shape) {
    std::lock_guard lock(g_dma_mutex);
    g_next_shape = shape;
}

void answer_dma_pool(const DmaPool* record) {
    std::lock_guard lock(g_dma_mutex);
    g_pool_answer.reset();
    if (record != nullptr) {
        g_pool_answer = *record;
    }
}

ULONG prealloc_entry_size(ULONG index) {
    if (index == 0) {
        return 4096;  // the IPC page
    }
    if (index <= 512) {
        return 65536;  // drive-group submission queues
    }
    if (index <= 1024) {
        return 16384;  // drive-group completion queues
    }
    if (index <= 3104) {
        return 32768;  // drive submission queues
    }
    if (index <= 5184) {
        return 8192;  // drive completion queues
    }
    return index < kPreallocEntries ? 4096 : 0;  // per-drive and per-group pages
}

ULONG64 dma_base() {
    std::lock_guard lock(g_dma_mutex);
    memory_locked();
    return kPhysicalBase;
}

size_t service_mapping_count() {
    std::lock_guard lock(g_dma_mutex);
    return g_mappings.size();
}

std::vector<ZELKO_ADDRESS_MAPPING> service_maps_made() {
    std::lock_guard lock(g_dma_mutex);
    return g_maps_made;
}

std::vector<ZELKO_ADDRESS_MAPPING> service_unmaps_done() {
    std::lock_guard lock(g_dma_mutex);
    return g_unmaps_done;
}

size_t pages_in_use(ULONG pool) {
    std::lock_guard lock(g_dma_mutex);
    auto it = g_used_pages.find(pool);
    return it == g_used_pages.end() ? 0 : it->second.size();
}

namespace {

void* kernel_address_locked(ULONG64 address) {
    Memory* m = memory_locked();
    if (address < kPhysicalBase || address - kPhysicalBase >= m->size) {
        return nullptr;
    }
    return m->kernel_view + (address - kPhysicalBase);
}

std::optional<ULONG64> physical_locked(const void* host) {
    Memory* m = memory_locked();
    const auto* byte = static_cast<const UCHAR*>(host);
    if (byte >= m->kernel_view && byte < m->kernel_view + m->size) {
        return kPhysicalBase + ULONG64(byte - m->kernel_view);
    }
    return std::nullopt;
}

ZELKO_PHYS_ADDR_LIST* new_list(ULONG count) {
    const size_t size = sizeof(ZELKO_PHYS_ADDR_LIST) + sizeof(ULONG64) * (count ? count - 1 : 0);
    auto* list = static_cast<ZELKO_PHYS_ADDR_LIST*>(::operator new(size));
    std::memset(list, 0, size);
    list->count = count;
    return list;
}

}  // namespace

void* dma_kernel_address(ULONG64 address) {
    std::lock_guard lock(g_dma_mutex);
    return kernel_address_locked(address);
}

size_t dblfw_tick_count() {
    std::lock_guard lock(g_dma_mutex);
    return g_dblfw_ticks;
}

namespace detail {

void reset_dma() {
    std::lock_guard lock(g_dma_mutex);
    for (auto& [mapped, mapping] : g_mappings) {
        munmap(mapping.view, mapping.view_length);
    }
    g_mappings.clear();
    g_free_pages.clear();
    g_used_pages.clear();
    g_dblfw_ticks = 0;
    g_maps_made.clear();
    g_unmaps_done.clear();
    // The memory's range is freed now, so that its addresses fail loudly
    // until the memory is laid out again; the memory itself is kept for
    // that lay-out.
    if (g_memory != nullptr) {
        g_memory->registration.release();
        if (g_spare != nullptr) {
            free_memory(g_spare);
        }
        g_spare = g_memory;
        g_spare_shape = g_shape;
        g_memory = nullptr;
    }
    g_shape = g_next_shape;
    g_pool_answer.reset();
}

}  // namespace detail
}  // namespace sim::zelkodriver

using namespace sim::zelkodriver;

NTSTATUS zelko_get_dma_pool(PVOID pool) {
    if (auto code = sim::Faults::hit("zelko_get_dma_pool")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (pool == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_dma_mutex);
    const DmaPool& answer = g_pool_answer ? *g_pool_answer : memory_locked()->pool;
    std::memcpy(pool, &answer, sizeof(DmaPool));
    return STATUS_SUCCESS;
}

NTSTATUS zelko_get_dma_prealloc(PVOID buffer, ULONG length) {
    if (auto code = sim::Faults::hit("zelko_get_dma_prealloc")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (buffer == nullptr || length < ZELKO_DMA_PREALLOC_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::lock_guard lock(g_dma_mutex);
    std::memcpy(buffer, memory_locked()->prealloc, ZELKO_DMA_PREALLOC_SIZE);
    return STATUS_SUCCESS;
}

NTSTATUS zelko_map_address(ZELKO_ADDRESS_MAPPING* mapping) {
    if (auto code = sim::Faults::hit("zelko_map_address")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (mapping == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_dma_mutex);
    memory_locked();
    // Any physical memory in a shared-memory object can be mapped again; the
    // range is found where every layer finds it.
    const auto backing = sim::phys::backing(mapping->address, mapping->length);
    if (!backing) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 offset = backing->offset;
    const ULONG64 first = offset / kPageSize * kPageSize;
    const ULONG64 end = round_up(offset + mapping->length, kPageSize);
    void* view = mmap(nullptr, end - first, PROT_READ | PROT_WRITE, MAP_SHARED, backing->fd,
                      static_cast<off_t>(first));
    if (view == MAP_FAILED) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const auto mapped = reinterpret_cast<ULONG64>(view) + (offset - first);
    g_mappings[mapped] = Mapping{mapping->address, mapping->length, view, end - first};
    mapping->mapped = mapped;
    g_maps_made.push_back(*mapping);
    return STATUS_SUCCESS;
}

NTSTATUS zelko_unmap_address(ZELKO_ADDRESS_MAPPING* mapping) {
    if (auto code = sim::Faults::hit("zelko_unmap_address")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (mapping == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_dma_mutex);
    auto it = g_mappings.find(mapping->mapped);
    // Only a mapping made here, named exactly as it was made, is undone: any
    // other address would unmap memory that is not ours.
    if (it == g_mappings.end() || it->second.address != mapping->address ||
        it->second.length != mapping->length) {
        return kNotMappedView;
    }
    munmap(it->second.view, it->second.view_length);
    g_mappings.erase(it);
    g_unmaps_done.push_back(*mapping);
    return STATUS_SUCCESS;
}

namespace {

// Entry of the preallocated table behind a group queue, or 0 when the
// group or queue id is out of range.
ULONG group_entry(ULONG dg_id, ULONG qid, ULONG first) {
    if (dg_id >= 4 || qid == 0 || qid > 128) {
        return 0;
    }
    return first + 128 * dg_id + qid;
}

// The preallocated entry of a group's queue for the queue address calls, or 0
// when the queue has none or the call's fault point fires.
ULONG virtual_queue_entry(const char* call, ULONG dg_id, ULONG qid, ULONG base) {
    const ULONG entry = group_entry(dg_id, qid, base);
    return sim::Faults::hit(call) ? 0 : entry;
}

// The kernel address of entry `index` of the preallocated table.
void* entry_kernel_address(ULONG index) {
    std::lock_guard lock(g_dma_mutex);
    Memory* m = memory_locked();
    return kernel_address_locked(m->prealloc[index]);
}

ULONG64 entry_physical(ULONG index) {
    std::lock_guard lock(g_dma_mutex);
    return memory_locked()->prealloc[index];
}

bool member_queue(LONG qp_id, USHORT qid) {
    return qp_id >= 0 && qp_id < ZELKO_MAX_PD_QP_ID && qid >= 1 && qid <= 64;
}

}  // namespace

PVOID zelko_vir_get_dbs_vaddr(ULONG dg_id) {
    if (sim::Faults::hit("zelko_vir_get_dbs_vaddr") || dg_id >= 4) {
        return nullptr;
    }
    return entry_kernel_address(5217 + dg_id);
}

PVOID zelko_vir_get_sq_vaddr(ULONG dg_id, ULONG qid) {
    const ULONG entry = virtual_queue_entry("zelko_vir_get_sq_vaddr", dg_id, qid, 0);
    return entry == 0 ? nullptr : entry_kernel_address(entry);
}

ULONG64 zelko_vir_get_sq_paddr(ULONG dg_id, ULONG qid) {
    const ULONG entry = virtual_queue_entry("zelko_vir_get_sq_paddr", dg_id, qid, 0);
    return entry == 0 ? 0 : entry_physical(entry);
}

PVOID zelko_vir_get_cq_vaddr(ULONG dg_id, ULONG qid) {
    const ULONG entry = virtual_queue_entry("zelko_vir_get_cq_vaddr", dg_id, qid, 512);
    return entry == 0 ? nullptr : entry_kernel_address(entry);
}

ULONG64 zelko_vir_get_cq_paddr(ULONG dg_id, ULONG qid) {
    const ULONG entry = virtual_queue_entry("zelko_vir_get_cq_paddr", dg_id, qid, 512);
    return entry == 0 ? 0 : entry_physical(entry);
}

LONG zelko_alloc_pages(ULONG pool, ULONG count, PVOID* pages) {
    if (auto code = sim::Faults::hit("zelko_alloc_pages")) {
        return static_cast<LONG>(*code);
    }
    if (pages == nullptr) {
        return -22;
    }
    std::lock_guard lock(g_dma_mutex);
    memory_locked();
    auto it = g_free_pages.find(pool);
    if (it == g_free_pages.end() || it->second.size() < count) {
        return -12;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG64 address = it->second.back();
        it->second.pop_back();
        g_used_pages[pool].insert(address);
        pages[i] = kernel_address_locked(address);
    }
    return 0;
}

void zelko_free_pages(ULONG pool, ULONG count, PVOID* pages) {
    if (pages == nullptr) {
        return;
    }
    std::lock_guard lock(g_dma_mutex);
    memory_locked();
    for (ULONG i = 0; i < count; ++i) {
        const auto address = physical_locked(pages[i]);
        auto& used = g_used_pages[pool];
        if (!address || used.erase(*address) == 0) {
            std::fprintf(stderr, "zelko_free_pages: %p is not a page of pool %lu in use\n",
                         pages[i], static_cast<unsigned long>(pool));
            continue;
        }
        g_free_pages[pool].push_back(*address);
    }
}

LONG BuildPhyAddrListByVa(ZELKO_PHYS_ADDR_LIST** list, PVOID address, ULONG count) {
    if (auto code = sim::Faults::hit("BuildPhyAddrListByVa")) {
        return static_cast<LONG>(*code);
    }
    if (list == nullptr || address == nullptr) {
        return -22;
    }
    ZELKO_PHYS_ADDR_LIST* made = new_list(count);
    auto* base = static_cast<UCHAR*>(address);
    for (ULONG i = 0; i < count; ++i) {
        UCHAR* page = base + ULONG64(i) * kPageSize;
        std::optional<ULONG64> physical;
        {
            std::lock_guard lock(g_dma_mutex);
            physical = physical_locked(page);
        }
        if (!physical) {
            physical = sim::kernel::locked_physical(page);
        }
        if (!physical) {
            // Non-paged pool of a page or more has physical pages too.
            physical = sim::phys::physical_of(page);
        }
        if (!physical) {
            // Memory that is neither ours, nor locked, nor non-paged pool has
            // no physical address a device could use: loud, so that the
            // caller's fault shows.
            std::fprintf(stderr,
                         "BuildPhyAddrListByVa: %p is neither export-driver memory, a locked "
                         "buffer nor non-paged pool\n",
                         static_cast<void*>(page));
            ::operator delete(made);
            return -14;
        }
        made->address[i] = *physical;
    }
    *list = made;
    return 0;
}

LONG BuildPhyAddrListFromDmaPool(ZELKO_PHYS_ADDR_LIST** list, ULONG count, ULONG pool,
                                 PVOID* pages) {
    if (auto code = sim::Faults::hit("BuildPhyAddrListFromDmaPool")) {
        return static_cast<LONG>(*code);
    }
    if (list == nullptr || pages == nullptr) {
        return -22;
    }
    std::lock_guard lock(g_dma_mutex);
    memory_locked();
    ZELKO_PHYS_ADDR_LIST* made = new_list(count);
    for (ULONG i = 0; i < count; ++i) {
        const auto physical = physical_locked(pages[i]);
        if (!physical || g_used_pages[pool].count(*physical) == 0) {
            std::fprintf(stderr, "BuildPhyAddrListFromDmaPool: %p is not a page of pool %lu\n",
                         pages[i], static_cast<unsigned long>(pool));
            ::operator delete(made);
            return -14;
        }
        made->address[i] = *physical;
    }
    *list = made;
    return 0;
}

void FreePhyAddrList(ZELKO_PHYS_ADDR_LIST* list) {
    ::operator delete(list);
}

LONG DblFw_DoForward(ULONG) {
    std::lock_guard lock(g_dma_mutex);
    ++g_dblfw_ticks;
    return 0;
}

PVOID zelko_pci_get_sq_vaddr(LONG qp_id, USHORT qid, ULONG, PVOID) {
    if (sim::Faults::hit("zelko_pci_get_sq_vaddr") || !member_queue(qp_id, qid)) {
        return nullptr;
    }
    return entry_kernel_address(1024 + 65 * static_cast<ULONG>(qp_id) + qid);
}

PVOID zelko_pci_get_cq_vaddr(LONG qp_id, USHORT qid) {
    if (sim::Faults::hit("zelko_pci_get_cq_vaddr") || !member_queue(qp_id, qid)) {
        return nullptr;
    }
    return entry_kernel_address(3104 + 65 * static_cast<ULONG>(qp_id) + qid);
}
