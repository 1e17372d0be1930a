#pragma once
// Imports of the product's kernel export driver, as the miniports call them
// (our own declarations of the substitute in sim/zelkodriver).
#include <ntddk.h>

// ---- Virtual adapter -----------------------------------------------------
// Polls the named virtual queues (bit i = queue i) of one drive group; the
// export driver calls it when a completion arrives on a member drive's
// notification queue.
using VPORT_POLL_DG_CALLBACK = void (*)(PVOID adapter, ULONG dg_id, USHORT queue_mask);

NTSTATUS RegisterVport(PDEVICE_OBJECT adapter_device, PDEVICE_OBJECT physical_device, PVOID adapter,
                       VPORT_POLL_DG_CALLBACK poll_callback);
NTSTATUS UnregisterVport(PDEVICE_OBJECT adapter_device);

// The registered virtual adapter's device object, or null.
PDEVICE_OBJECT GetVportDevObj();

// ---- Storage ports -------------------------------------------------------
// A storage port (a member-drive controller among them) has appeared.
NTSTATUS zelko_notify_pd_arrived(PDEVICE_OBJECT device);

// ---- Controller activity -------------------------------------------------
// The controller status word: 1 while the virtual controller is busy. Only
// the virtual miniport writes it; the engine side reads it.
volatile ULONG64* zelko_get_ctlr_status_vaddr();
// Tells the engine side that the controller turned busy.
NTSTATUS zelko_send_ctlr_event();

// ---- DMA memory ----------------------------------------------------------
// Sizes of the records the engine side reads whole.
inline constexpr ULONG ZELKO_DMA_POOL_SIZE = 4264;
inline constexpr ULONG ZELKO_DMA_PREALLOC_SIZE = 43840;

// Fills the DMA pool descriptor (ZELKO_DMA_POOL_SIZE bytes); 0 on success.
NTSTATUS zelko_get_dma_pool(PVOID pool);
// Fills the table of preallocated memory (physical addresses, u64 each).
NTSTATUS zelko_get_dma_prealloc(PVOID buffer, ULONG length);

// A physical range and its mapping in the calling process.
struct ZELKO_ADDRESS_MAPPING {
    ULONG64 address;  // physical address
    ULONG64 mapped;   // virtual address in the calling process
    ULONG64 length;   // bytes
};
static_assert(sizeof(ZELKO_ADDRESS_MAPPING) == 24);

// Maps [address, address + length) into the calling process and fills
// `mapped`; unmaps a mapping made that way (address, mapped and length as
// the mapping answered them).
NTSTATUS zelko_map_address(ZELKO_ADDRESS_MAPPING* mapping);
NTSTATUS zelko_unmap_address(ZELKO_ADDRESS_MAPPING* mapping);

// ---- Virtual queues ------------------------------------------------------
// A drive group's doorbell page (u32 per doorbell: the submission tail of
// queue qid at byte qid * 8, its completion head at qid * 8 + 4); null when
// it is not available.
PVOID zelko_vir_get_dbs_vaddr(ULONG dg_id);
// The submission (1024 x 64 bytes) and completion (1024 x 16 bytes) rings of
// queue qid (1..128) of a group: kernel address and physical address; 0 when
// not available.
PVOID zelko_vir_get_sq_vaddr(ULONG dg_id, ULONG qid);
ULONG64 zelko_vir_get_sq_paddr(ULONG dg_id, ULONG qid);
PVOID zelko_vir_get_cq_vaddr(ULONG dg_id, ULONG qid);
ULONG64 zelko_vir_get_cq_paddr(ULONG dg_id, ULONG qid);

// Pages of the kernel pool of NUMA node `pool`: `count` page addresses
// (kernel virtual) into `pages`; negative when the pool cannot give them
// (nothing is taken then). Freeing gives them back.
LONG zelko_alloc_pages(ULONG pool, ULONG count, PVOID* pages);
void zelko_free_pages(ULONG pool, ULONG count, PVOID* pages);

// A list of physical addresses, one per 4 KiB page, made by the two builders
// below and freed with FreePhyAddrList.
struct ZELKO_PHYS_ADDR_LIST {
    ULONG count;
    ULONG64 address[1];  // `count` entries
};
// The physical address of every page of [address, address + count pages):
// memory the export driver owns, or a request buffer the port has locked.
// Negative (and no list) for any other address.
LONG BuildPhyAddrListByVa(ZELKO_PHYS_ADDR_LIST** list, PVOID address, ULONG count);
// The bus addresses of pool pages that zelko_alloc_pages gave.
LONG BuildPhyAddrListFromDmaPool(ZELKO_PHYS_ADDR_LIST** list, ULONG count, ULONG pool,
                                 PVOID* pages);
void FreePhyAddrList(ZELKO_PHYS_ADDR_LIST* list);

// One tick of the doorbell forwarding of member drives.
LONG DblFw_DoForward(ULONG flags);

// ---- Member drives -------------------------------------------------------
// Queue-pair ids 0 to 31 of the member drives, shared by both miniports.
inline constexpr LONG ZELKO_MAX_PD_QP_ID = 32;
// The lowest free id, negative when none is free.
LONG zelko_alloc_pd_qp_id();
void zelko_free_pd_qp_id(LONG id);

// Size of a member drive's registration record.
inline constexpr ULONG ZELKO_PCI_NVME_RECORD_SIZE = 448;
// Offsets of the registration record's fields that the export driver reads.
inline constexpr ULONG ZELKO_PCI_NVME_QP_ID_OFFSET = 24;
inline constexpr ULONG ZELKO_PCI_NVME_NQN_OFFSET = 76;
inline constexpr ULONG ZELKO_PCI_NVME_NQN_LENGTH = 223;
inline constexpr ULONG ZELKO_PCI_NVME_DEVICE_OFFSET = 384;

// A member drive announces itself with its registration record (kept whole
// until unregistration), keyed by the queue-pair id at offset 24.
NTSTATUS zelko_register_pci_nvme(PVOID record, UCHAR restart);
NTSTATUS zelko_unregister_pci_nvme(LONG qp_id, ULONG flags);
// Copies the registration of the drive with that id (or that NQN, at most
// 223 characters) into `record` (ZELKO_PCI_NVME_RECORD_SIZE bytes); 0 when
// it is registered. Every successful query ends with zelko_release_pci_nvme.
NTSTATUS zelko_query_pci_nvme_by_id(ULONG drive_id, PVOID record);
NTSTATUS zelko_query_pci_nvme(PCSTR nqn, PVOID record);
void zelko_release_pci_nvme(PVOID record);

// Memory of a member drive's engine-side queues (queue-pair id 0 to 31, qid
// 1 to 64): the submission queue (32768 bytes, entry 1024 + 65 x id + qid of
// the preallocated table) and the completion queue (8192 bytes, entry
// 3104 + 65 x id + qid): the memory the service's queue-pair records name.
// Kernel addresses; null for an id or qid outside those ranges.
PVOID zelko_pci_get_sq_vaddr(LONG qp_id, USHORT qid, ULONG type, PVOID doorbell_page);
PVOID zelko_pci_get_cq_vaddr(LONG qp_id, USHORT qid);
// A completion on a member drive's notification queue: polls the virtual
// adapter's queues `value` of drive group `dg_id` from a DPC (the poll
// callback runs at DISPATCH_LEVEL, the caller at device level).
NTSTATUS NotifyVportPollDg(ULONG dg_id, USHORT value);

// The force-kernel-memory flag of the member drive named by its NQN.
NTSTATUS NvmeDevSetForceKmem(PCSTR nqn);
NTSTATUS NvmeDevUnsetForceKmem(PCSTR nqn);

// Doorbell forwarding of a member drive.
NTSTATUS DblFw_AddPd(ULONG drive_id, ULONG value);
NTSTATUS DblFw_RemovePd(ULONG drive_id);

// A member drive's device object, referenced (zelko_release_pd_object drops
// the reference), by queue-pair id or by NQN; null when none is registered.
PDEVICE_OBJECT zelko_get_pd_object_by_id(ULONG drive_id);
PDEVICE_OBJECT zelko_get_pd_object(PCSTR nqn);
void zelko_release_pd_object(PDEVICE_OBJECT device);
// The zelkonvme adapter (its device extension) of a registered member drive
// whose device object is `device`, or null.
PVOID GetZelkoNvmeHbaExt(PDEVICE_OBJECT device);

// A buffer of the calling process, locked: an MDL that describes it (mapped
// to the system address space), or null when it cannot be locked.
// UnMapUserVaMdl unlocks it and frees the MDL.
PMDL MapUserVaToSystemVa(PVOID address, ULONG length);
void UnMapUserVaMdl(PMDL mdl);
