#pragma once
// Control side of the export driver substitute: what tests and the simulated
// machine read of it and do through it. Faults are armed with sim::Faults
// under the import's name ("RegisterVport", "zelko_send_ctlr_event", ...).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelkodriver_dll.h>

#include "sim/common/phys_memory.h"

namespace sim::zelkodriver {

// Forgets every registration, arrival and event; the status word goes to 0.
// The DMA memory goes with every mapping of it (really unmapped) and its range
// of physical memory is freed; it is laid out afresh, in the shape last set,
// on its next use (memory of an unchanged shape is used again, all zero but
// for its page tables); queue-pair ids, member drives and their flags are
// forgotten.
void reset();

struct VportRegistration {
    PDEVICE_OBJECT adapter_device;
    PDEVICE_OBJECT physical_device;
    PVOID adapter;
    VPORT_POLL_DG_CALLBACK poll_callback;
};
// The registered virtual adapter, if any.
std::optional<VportRegistration> vport();
size_t vport_unregister_count();
// Calls the registered poll callback as a notification-queue completion
// would; false when no adapter is registered.
bool poll_vport(ULONG dg_id, USHORT queue_mask);

// Every device object announced with zelko_notify_pd_arrived, in order.
std::vector<PDEVICE_OBJECT> pd_arrivals();

ULONG64 ctlr_status_word();
void set_ctlr_status_word(ULONG64 value);
size_t ctlr_event_count();

// Where the driver's member-drive events go: `code` 0 when zelkonvme
// registers a drive, 1 when it unregisters one, with the drive's qualified
// name. The machine's boot points it at virtport's kernel interface, where the
// service hears it as a custom device event; without a sink nothing is told.
// Called outside the driver's locks.
using DriveEventSink = std::function<void(int32_t code, const std::string& nqn)>;
void set_drive_event_sink(DriveEventSink sink);

// ---- DMA memory ----------------------------------------------------------
// The pool nodes and preallocated pages live in simulated physical memory:
// one shared-memory object, of which the kernel keeps a mapping of its own and
// every zelko_map_address makes another one of the same pages. The memory is
// one range of the machine's physical address space (sim/common/phys_memory.h)
// at the fixed place kPhysicalBase; every layer translates its addresses
// there, and a reset releases the range before the memory is unmapped.
inline constexpr ULONG64 kPhysicalBase = sim::phys::kFixedBase;
inline constexpr ULONG kPageSize = 4096;
static_assert(kPageSize == sim::phys::kPageSize);

// Fields of the DMA pool descriptor that the engine side reads.
#pragma pack(push, 1)
struct DmaPool {
    ULONG node_count;         // nodes in use, at most 128
    ULONG kernel_data_pages;  // data pages of a kernel-pool node
    ULONG gpu_data_pages;     // data pages of a GPU-pool node
    ULONG kernel_node_pages;  // pages of a kernel-pool node (data and page table)
    ULONG gpu_node_pages;     // pages of a GPU-pool node
    UCHAR reserved20[16];
    UCHAR node_ids[128];
    UCHAR reserved164[4];
    ULONG64 kernel_node_base[128];   // by node id
    ULONG64 gpu_node_base[128];      // by node id
    ULONG64 kernel_page_table[128];  // by node id, inside the node
    ULONG64 gpu_page_table[128];     // by node id, inside the node
};
#pragma pack(pop)
static_assert(sizeof(DmaPool) == ZELKO_DMA_POOL_SIZE);
static_assert(offsetof(DmaPool, node_ids) == 36);
static_assert(offsetof(DmaPool, kernel_node_base) == 168);
static_assert(offsetof(DmaPool, gpu_node_base) == 1192);
static_assert(offsetof(DmaPool, kernel_page_table) == 2216);
static_assert(offsetof(DmaPool, gpu_page_table) == 3240);

// The pool's shape; takes effect at the next reset(). A node's pages beyond
// its data pages hold its page table (one u64 physical address per data page).
struct DmaShape {
    std::vector<UCHAR> node_ids{0, 1};
    ULONG kernel_data_pages = 256;
    ULONG gpu_data_pages = 256;
};
void set_dma_shape(const DmaShape& shape);
// Makes zelko_get_dma_pool answer `record` (a raw pool descriptor, as a
// misbehaving driver might fill it) instead of the pool's own description,
// until reset(); null goes back to the own description.
void answer_dma_pool(const DmaPool* record);
// Entries of the preallocated table that are filled, and the bytes behind
// entry `index`.
inline constexpr ULONG kPreallocEntries = 5221;
ULONG prealloc_entry_size(ULONG index);
// The physical address of the first byte of the DMA memory (entry 0 of the
// preallocated table), laying the memory out if it is not yet.
ULONG64 dma_base();
// Mappings made by zelko_map_address that are not unmapped yet.
size_t service_mapping_count();
// Every mapping zelko_map_address made and every one zelko_unmap_address
// undid since the last reset, in order, as the caller named them.
std::vector<ZELKO_ADDRESS_MAPPING> service_maps_made();
std::vector<ZELKO_ADDRESS_MAPPING> service_unmaps_done();

// Kernel-pool pages of a node that zelko_alloc_pages gave and that are not
// freed yet.
size_t pages_in_use(ULONG pool);
// The kernel address of physical address `address` of the DMA memory, or
// null when it lies outside it.
void* dma_kernel_address(ULONG64 address);
// Times DblFw_DoForward ran since the last reset.
size_t dblfw_tick_count();

// ---- Member drives -------------------------------------------------------
bool pd_qp_id_allocated(LONG id);
// Registration queries answered and not yet released.
size_t outstanding_pci_nvme_queries();
bool force_kmem(std::string_view nqn);
// User buffers locked by MapUserVaToSystemVa and not yet unmapped.
size_t user_mapping_count();
// References taken with zelko_get_pd_object(_by_id) and not yet released.
size_t pd_object_references();
// The value registered with DblFw_AddPd for the drive, if any.
std::optional<ULONG> doorbell_forwarding(ULONG drive_id);

}  // namespace sim::zelkodriver
