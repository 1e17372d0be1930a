#pragma once
// Records that the service, the kernel driver and the device image share, in
// their exact byte layout: the DMA pool description, the IPC page and the
// queue-pair record. All little-endian and naturally aligned. The device code
// includes this header too, so it stays C++17 and free of host-only types.
#include <cstddef>
#include <cstdint>

// ---- DMA pool --------------------------------------------------------------
inline constexpr uint32_t kDmaPoolMaxNodes = 128;
inline constexpr uint64_t kDmaPageSize = 4096;

// The kernel driver's DMA pool nodes: up to 128 kernel-pool and 128 GPU-pool
// nodes, each physically contiguous, whose last pages hold the node's page
// table. The per-node arrays are indexed by node id, not by position in
// `node_ids`.
struct ZELKO_DMA_Pool {
    uint32_t node_count;         // nodes in use, at most 128
    uint32_t kernel_data_pages;  // data pages of a kernel-pool node
    uint32_t gpu_data_pages;     // data pages of a GPU-pool node
    uint32_t kernel_node_pages;  // pages of a kernel-pool node, page table included
    uint32_t gpu_node_pages;     // pages of a GPU-pool node, page table included
    uint8_t reserved20[16];
    uint8_t node_ids[128];  // id of the i-th node in use, for i below node_count
    uint8_t reserved164[4];
    uint64_t kernel_node_base[128];   // physical base of kernel-pool node n
    uint64_t gpu_node_base[128];      // physical base of GPU-pool node n
    uint64_t kernel_page_table[128];  // physical address of its page table, inside the node
    uint64_t gpu_page_table[128];
};
static_assert(sizeof(ZELKO_DMA_Pool) == 4264);
static_assert(offsetof(ZELKO_DMA_Pool, kernel_data_pages) == 4);
static_assert(offsetof(ZELKO_DMA_Pool, gpu_data_pages) == 8);
static_assert(offsetof(ZELKO_DMA_Pool, kernel_node_pages) == 12);
static_assert(offsetof(ZELKO_DMA_Pool, gpu_node_pages) == 16);
static_assert(offsetof(ZELKO_DMA_Pool, node_ids) == 36);
static_assert(offsetof(ZELKO_DMA_Pool, kernel_node_base) == 168);
static_assert(offsetof(ZELKO_DMA_Pool, gpu_node_base) == 1192);
static_assert(offsetof(ZELKO_DMA_Pool, kernel_page_table) == 2216);
static_assert(offsetof(ZELKO_DMA_Pool, gpu_page_table) == 3240);

// Translation of the driver's physical addresses, by node id n: entry n is
// device minus physical address of kernel-pool node n, 128 + n user minus
// physical, 256 + n and 384 + n the same for GPU-pool node n. -1: not mapped.
// Device addresses may lie anywhere, so any other value, negative included,
// is a valid offset.
inline constexpr uint32_t kAddrOffsEntries = 512;
inline constexpr int64_t kAddrOffsNotMapped = -1;
inline constexpr uint32_t kAddrOffsKernelDevice = 0;
inline constexpr uint32_t kAddrOffsKernelUser = 128;
inline constexpr uint32_t kAddrOffsGpuDevice = 256;
inline constexpr uint32_t kAddrOffsGpuUser = 384;

// ---- IPC page ----------------------------------------------------------------
inline constexpr uint32_t kIpcDriveGroups = 4;
inline constexpr uint32_t kIpcDriveInstances = 32;
inline constexpr uint32_t kDriveGroupRecordBytes = 288;
inline constexpr uint32_t kPrimaryBlocks = 3;
inline constexpr uint32_t kPrimaryWarps = 12;
inline constexpr uint32_t kSecondaryBlocks = 3;
inline constexpr uint32_t kSecondaryWarps = 32;

// One member of a drive group as the engine reads it.
struct DgMemberRecord {
    uint8_t instance;  // the member's queue-pair instance
    uint8_t state;     // its drive state (1 online, 3 failed, 5 rebuild, 6 missing ...)
    uint8_t kind;      // drive type | 0x80 rotational | 0x40 queues in kernel memory
    uint8_t queue;     // low nibble: queue-length exponent; high nibble: LBA shift
    int32_t namespace_id;
};
static_assert(sizeof(DgMemberRecord) == 8);
static_assert(offsetof(DgMemberRecord, state) == 1);
static_assert(offsetof(DgMemberRecord, kind) == 2);
static_assert(offsetof(DgMemberRecord, queue) == 3);
static_assert(offsetof(DgMemberRecord, namespace_id) == 4);

inline constexpr uint8_t kDgMemberRotational = 0x80;
inline constexpr uint8_t kDgMemberForceKmem = 0x40;

// A drive group as the engine reads it, one per group in each group table of
// the IPC page. A member count of 0 marks the group inactive; the rest of
// such a record is stale.
struct DriveGroupRecord {
    uint16_t mode;          // 1 RAID0, 2 RAID1, 3 RAID10, 4 RAID5, 5 RAID6
    uint16_t state;         // the group's state
    uint8_t member_count;   // 0: inactive
    uint8_t check_policy;   // policy of a consistency check under way, else 0
    uint8_t flags;          // bit 0: read-only; other bits not written
    uint8_t zero_init;      // 1 while the group initialises by zero-filling
    uint8_t rebuild_speed;  // 1, 4, 16 or 32; 16 while zero-filling
    uint8_t unused9[7];
    uint64_t block_num;
    uint64_t sync_pos;  // synchronisation position, or the check's position
    DgMemberRecord members[kIpcDriveInstances];  // slot order
};
static_assert(sizeof(DriveGroupRecord) == kDriveGroupRecordBytes);
static_assert(offsetof(DriveGroupRecord, state) == 2);
static_assert(offsetof(DriveGroupRecord, member_count) == 4);
static_assert(offsetof(DriveGroupRecord, check_policy) == 5);
static_assert(offsetof(DriveGroupRecord, flags) == 6);
static_assert(offsetof(DriveGroupRecord, zero_init) == 7);
static_assert(offsetof(DriveGroupRecord, rebuild_speed) == 8);
static_assert(offsetof(DriveGroupRecord, block_num) == 16);
static_assert(offsetof(DriveGroupRecord, sync_pos) == 24);
static_assert(offsetof(DriveGroupRecord, members) == 32);

inline constexpr uint8_t kDgRecordReadOnly = 0x01;

// The page the service, the resident kernels and the kernel driver exchange
// running state through. Writers per field (host = service, GPU = kernels):
// the live group table only between launch cycles (host commit); the staged
// table host only; kick_count and launched_version host, read by the GPU;
// pd_state host and GPU (3 failed, 6 missing); pd_rebuild_pos host; the
// background-task fields GPU (bg_dg also host, -1 after each cycle);
// cc_event_pending GPU sets, host clears; stamps host arms, GPU clears;
// pd_dma_errors host zeroes, GPU counts; gpu_assert GPU. Every shared word is
// accessed as one aligned atomic load or store.
struct IPCPage {
    uint64_t driver_activity;  // the kernel driver's; cleared at start
    uint8_t dgs[kIpcDriveGroups][kDriveGroupRecordBytes];         // live; byte 4 = member count
    uint8_t staged_dgs[kIpcDriveGroups][kDriveGroupRecordBytes];  // next launch's
    uint64_t kick_count;
    uint64_t launched_version;
    uint32_t pd_state[kIpcDriveInstances];
    uint64_t pd_rebuild_pos[kIpcDriveInstances];
    uint8_t rebuild_pd_inst[kIpcDriveInstances];
    uint64_t bg_cur_pos;
    uint64_t bg_end_pos;
    int16_t bg_dg;
    uint16_t cc_event_pending;
    int32_t rebuild_pd_nr;
    int32_t primary_stamp[kPrimaryBlocks][kPrimaryWarps];
    int32_t secondary_stamp[kSecondaryBlocks][kSecondaryWarps];
    uint8_t primary_block_flag[kPrimaryBlocks];
    uint8_t secondary_warp_flag[kSecondaryBlocks * kSecondaryWarps];
    uint8_t unused3395;
    int32_t primary_block_nr;
    int32_t pd_dma_errors[kIpcDriveInstances];
    int32_t gpu_assert;
    uint8_t assert_reported;
    uint8_t unused3533[563];
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, driver_activity) == 0);
static_assert(offsetof(IPCPage, dgs) == 8);
static_assert(offsetof(IPCPage, staged_dgs) == 1160);
static_assert(offsetof(IPCPage, kick_count) == 2312);
static_assert(offsetof(IPCPage, launched_version) == 2320);
static_assert(offsetof(IPCPage, pd_state) == 2328);
static_assert(offsetof(IPCPage, pd_rebuild_pos) == 2456);
static_assert(offsetof(IPCPage, rebuild_pd_inst) == 2712);
static_assert(offsetof(IPCPage, bg_cur_pos) == 2744);
static_assert(offsetof(IPCPage, bg_end_pos) == 2752);
static_assert(offsetof(IPCPage, bg_dg) == 2760);
static_assert(offsetof(IPCPage, cc_event_pending) == 2762);
static_assert(offsetof(IPCPage, rebuild_pd_nr) == 2764);
static_assert(offsetof(IPCPage, primary_stamp) == 2768);
static_assert(offsetof(IPCPage, secondary_stamp) == 2912);
static_assert(offsetof(IPCPage, primary_block_flag) == 3296);
static_assert(offsetof(IPCPage, secondary_warp_flag) == 3299);
static_assert(offsetof(IPCPage, unused3395) == 3395);
static_assert(offsetof(IPCPage, primary_block_nr) == 3396);
static_assert(offsetof(IPCPage, pd_dma_errors) == 3400);
static_assert(offsetof(IPCPage, gpu_assert) == 3528);
static_assert(offsetof(IPCPage, assert_reported) == 3532);
static_assert(offsetof(IPCPage, unused3533) == 3533);

// ---- Queue-pair records ----------------------------------------------------------
// The table `nvme_qps`: drive instance i (0..31), qid q (1..65) is record
// 65 i + q - 1; drive group g (0..3), qid q (1..128) is record 2080 + 128 g + q - 1.
inline constexpr uint32_t kNvmeQpRecords = 2592;
inline constexpr uint32_t kDriveQpInstances = 32;
inline constexpr uint32_t kDriveQpRecordsPerInstance = 65;
inline constexpr uint32_t kGroupQpFirstRecord = 2080;
inline constexpr uint32_t kGroupQpRecordsPerGroup = 128;

// One queue pair as the engine serves it. The engine reads the device
// addresses, qid and valid byte; the physical and host addresses are the
// controller's and the host's. The four engine words are written 0 whenever
// the host (re)creates the queue.
struct NvmeQpRecord {
    uint64_t sq_physical;
    uint64_t sq_doorbell_device;
    uint64_t sq_doorbell_host;
    uint32_t sq_engine_word0;
    uint32_t sq_engine_word1;
    uint64_t cq_physical;
    uint64_t cq_doorbell_device;
    uint64_t cq_doorbell_host;
    uint32_t cq_engine_word0;
    uint32_t cq_engine_word1;
    uint64_t sq_device;
    uint64_t sq_host;
    uint64_t cq_device;
    uint64_t cq_host;
    uint16_t qid;
    uint8_t engine_byte98;  // not written by the host
    uint8_t valid;          // 1 once written
    uint8_t engine_bytes100[28];  // not written by the host
};
static_assert(sizeof(NvmeQpRecord) == 128);
static_assert(offsetof(NvmeQpRecord, sq_doorbell_device) == 8);
static_assert(offsetof(NvmeQpRecord, sq_doorbell_host) == 16);
static_assert(offsetof(NvmeQpRecord, sq_engine_word0) == 24);
static_assert(offsetof(NvmeQpRecord, sq_engine_word1) == 28);
static_assert(offsetof(NvmeQpRecord, cq_physical) == 32);
static_assert(offsetof(NvmeQpRecord, cq_doorbell_device) == 40);
static_assert(offsetof(NvmeQpRecord, cq_doorbell_host) == 48);
static_assert(offsetof(NvmeQpRecord, cq_engine_word0) == 56);
static_assert(offsetof(NvmeQpRecord, cq_engine_word1) == 60);
static_assert(offsetof(NvmeQpRecord, sq_device) == 64);
static_assert(offsetof(NvmeQpRecord, sq_host) == 72);
static_assert(offsetof(NvmeQpRecord, cq_device) == 80);
static_assert(offsetof(NvmeQpRecord, cq_host) == 88);
static_assert(offsetof(NvmeQpRecord, qid) == 96);
static_assert(offsetof(NvmeQpRecord, valid) == 99);
static_assert(offsetof(NvmeQpRecord, engine_bytes100) == 100);
