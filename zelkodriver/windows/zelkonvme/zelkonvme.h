#pragma once
// zelkonvme: the physical NVMe miniport that takes over member drives. For
// each controller it keeps the admin queue, the notification queue (qid 1)
// and the Internal I/O Queue (the highest qid) for itself, creates the other
// I/O queues for the GPU engine and registers the drive with the export
// driver through the record below.
//
// Everything the driver keeps for a controller lives in ZelkoNvmeHbaExt (the
// adapter's device extension) or hangs from it. All of the driver's code
// lives in namespace zelkonvme so that it can share one program with the
// other miniport.
//
// This file holds the rules of bring-up that do not touch the controller:
// what the registers and identify data give (queue depths, transfer limit,
// queue count, the drive's NQN), the registration record and the translation
// of NVMe completion status into SRB status.
#include <ntddk.h>
#include <storport.h>

namespace zelkonvme {

// ---- Limits and defaults -------------------------------------------------
inline constexpr ULONG kMaxIoDepth = 512;
inline constexpr ULONG kMaxAdminDepth = 128;
inline constexpr ULONG kMaxIoQueues = 65;
inline constexpr ULONG kMaxTransferPages = 512;
inline constexpr ULONG kPageSize = 4096;
inline constexpr ULONG kIdentifySize = 4096;
inline constexpr ULONG kNqnLength = 256;
inline constexpr ULONG kRecordNqnLength = 223;
// Sectors of 512 bytes kept free at the end of a member drive (64 MiB).
inline constexpr ULONG64 kReserveSectors = 131072;

// Identify Controller offsets read here.
inline constexpr ULONG kIdVid = 0;
inline constexpr ULONG kIdSsvid = 2;
inline constexpr ULONG kIdSn = 4;
inline constexpr ULONG kIdMn = 24;
inline constexpr ULONG kIdFr = 64;
inline constexpr ULONG kIdMdts = 77;
inline constexpr ULONG kIdSubnqn = 768;

// PCI vendor ids under which hypervisors present emulated controllers.
inline constexpr USHORT kVendorVmware = 0x15AD;
inline constexpr USHORT kVendorRedHat = 0x1B36;

// ---- SRB status values used by this driver -------------------------------
inline constexpr UCHAR kSrbSuccess = 0x01;
inline constexpr UCHAR kSrbAborted = 0x02;
inline constexpr UCHAR kSrbError = 0x04;
inline constexpr UCHAR kSrbBusy = 0x05;
inline constexpr UCHAR kSrbInvalidRequest = 0x06;
inline constexpr UCHAR kSrbNoDevice = 0x08;
inline constexpr UCHAR kSrbTimeout = 0x09;
inline constexpr UCHAR kSrbBusReset = 0x0E;
inline constexpr UCHAR kSrbInvalidLun = 0x20;
inline constexpr UCHAR kSrbNotPowered = 0x24;
inline constexpr UCHAR kSrbInvalidParameter = 0x28;
inline constexpr UCHAR kSrbInternalError = 0x30;

// ---- The registration record ---------------------------------------------
// The 448-byte record with which a member drive is announced to the export
// driver; its first 384 bytes are what callers outside the kernel see.
#pragma pack(push, 1)
struct PciNvmeRegistration {
    ULONG64 bar_address;
    ULONG64 bar_length;
    ULONG64 capacity_sectors;  // usable, in 512-byte sectors; 0 = not usable
    LONG qp_id;
    ULONG engine_queues;
    USHORT doorbell_stride;
    USHORT emulated;
    USHORT depth_exponent;
    USHORT max_transfer_pages;
    USHORT lba_shift;
    USHORT min_page_size;
    UCHAR reserved0[32];
    CHAR nqn[kRecordNqnLength];
    CHAR model[40];
    CHAR serial[20];
    CHAR firmware[8];
    UCHAR reserved1;
    ULONG ready_timeout_ms;
    ULONG namespace_id;
    UCHAR valid;
    UCHAR reserved2[7];
    // Kernel addresses, for kernel-mode users only.
    ULONG64 device_object;
    ULONG64 registers;
    ULONG64 doorbell_physical;
    ULONG64 doorbell_mapping;
    UCHAR reserved3;
    UCHAR emulated_byte;
    USHORT numa_node;
    ULONG reserved4;
    ULONG64 device_extension;
    ULONG64 adapter;
    ULONG64 reserved5;
};
#pragma pack(pop)
static_assert(sizeof(PciNvmeRegistration) == 448);
static_assert(offsetof(PciNvmeRegistration, nqn) == 76);
static_assert(offsetof(PciNvmeRegistration, model) == 299);
static_assert(offsetof(PciNvmeRegistration, ready_timeout_ms) == 368);
static_assert(offsetof(PciNvmeRegistration, valid) == 376);
static_assert(offsetof(PciNvmeRegistration, device_object) == 384);
static_assert(offsetof(PciNvmeRegistration, emulated_byte) == 417);
static_assert(offsetof(PciNvmeRegistration, adapter) == 432);
inline constexpr ULONG kPciNvmeInfoLength = 384;

// What the record is built from: the adapter's values after bring-up.
struct RegistrationSource {
    ULONG64 bar_address;
    ULONG64 bar_length;
    ULONG64 cap;
    LONG qp_id;
    ULONG io_queue_objects;
    ULONG io_depth;
    ULONG max_transfer_pages;
    BOOLEAN emulated;
    const UCHAR* identify_controller;  // 4096 bytes
    const UCHAR* identify_namespace;   // 4096 bytes of the namespace in use; null: none
    const CHAR* nqn;                   // kNqnLength bytes
    ULONG namespace_id;
    USHORT numa_node;
    PVOID device_object;
    PVOID registers;
    ULONG64 doorbell_physical;
    PVOID doorbell_mapping;
    PVOID device_extension;
    PVOID adapter;
};

// ---- Rules of bring-up ---------------------------------------------------
// Admin queue depth: 128, lowered to CAP.MQES + 1 (counted in 32 bits).
ULONG AdminQueueDepth(ULONG64 cap);
// I/O queue depth: the engine knows only the exponent of the depth, so the
// depth is the largest power of two within min(512, CAP.MQES + 1).
ULONG IoQueueDepth(ULONG64 cap);
// floor(log2(depth)).
USHORT DepthExponent(ULONG depth);
// Doorbell stride in bytes: 4 << CAP.DSTRD.
ULONG DoorbellStride(ULONG64 cap);
// Ready timeout in microseconds: CAP.TO x 500,000.
ULONG ReadyTimeoutUs(ULONG64 cap);
// Pages of 4 KiB per command: 2^MDTS, at most 512; 512 when MDTS is 0 (no
// limit), which the PRP list of one page still holds.
ULONG TransferPages(UCHAR mdts);
// I/O queues from the answer of Set Features Number of Queues: the smaller
// of the granted submission and completion queue counts, at most 65.
ULONG IoQueueCount(ULONG dw0);
// Engine queues: I/O queue objects less the notification queue and the
// Internal I/O Queue, never below 0.
ULONG EngineQueueCount(ULONG io_queue_objects);
// Whether the version register says NVM Express 1.0.
BOOLEAN IsVersion10(ULONG vs);
// The drive's NQN into `nqn` (kNqnLength bytes): SUBNQN as the controller
// reports it, or for a 1.0 controller or an empty SUBNQN the name built from
// the vendor ids, serial number and model.
void BuildNqn(const UCHAR* identify_controller, ULONG vs, CHAR* nqn);
// Usable capacity in 512-byte sectors of a namespace of `nsze` blocks of
// 2^lbads bytes: rounded down to 4 KiB, less the reserve; 0 when it does not
// exceed the reserve or the block size is below 512 bytes.
ULONG64 UsableCapacity(ULONG64 nsze, ULONG lbads);
// LBADS of the current LBA format of an Identify Namespace page.
ULONG CurrentLbaShift(const UCHAR* identify_namespace);
BOOLEAN IsEmulatedVendor(USHORT vendor_id);
// Fills the record (cleared first).
void BuildRegistration(PciNvmeRegistration* record, const RegistrationSource& source);

// The SRB status of an NVMe completion's status field (the upper 16 bits of
// completion dword 3: phase in bit 0, SC in 8:1, SCT in 11:9).
UCHAR NvmeStatusToSrbStatus(USHORT status_field);

}  // namespace zelkonvme
