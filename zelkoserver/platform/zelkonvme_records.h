#pragma once
// The member-drive record that virtport answers for a drive registered by
// zelkonvme (its first 384 bytes). The service fills only the NQN, which is
// the key of the query; the rest is the driver's. Little-endian.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct PciNvmeInfo {
    uint64_t bar0_phys;         // physical address of the register block; doorbells at +4096
    uint64_t driver_value;      // the kernel driver's own; the service does not read it
    uint64_t capacity;          // usable 512-byte sectors, less the driver's reserve; 0: not registered
    uint32_t pd_qp_id;          // queue-pair instance of the controller, 0..31
    uint32_t nrq;               // I/O queues for the GPU engine, besides the notification queue
    uint16_t doorbell_stride;   // bytes
    uint16_t emulated;          // non-zero: an emulated controller that needs forwarded doorbells
    uint16_t qlen;              // queue length as a power of two
    uint16_t mdts;              // maximum data transfer size in memory pages
    uint16_t lba_shift;         // logical block size as a power of two
    uint16_t mpsmin;            // MPSMIN of the controller capabilities
    uint8_t reserved44[32];
    char nqn[223];              // zero-terminated
    char model[40];             // as in Identify Controller
    char serial[20];            // as in Identify Controller
    char firmware[8];
    uint8_t reserved367;
    uint32_t timeout_ms;        // CAP.TO x 500
    uint32_t nsid;
    uint8_t valid;              // 1
    uint8_t reserved377[7];
};
static_assert(sizeof(PciNvmeInfo) == 384);
static_assert(offsetof(PciNvmeInfo, bar0_phys) == 0);
static_assert(offsetof(PciNvmeInfo, driver_value) == 8);
static_assert(offsetof(PciNvmeInfo, capacity) == 16);
static_assert(offsetof(PciNvmeInfo, pd_qp_id) == 24);
static_assert(offsetof(PciNvmeInfo, nrq) == 28);
static_assert(offsetof(PciNvmeInfo, doorbell_stride) == 32);
static_assert(offsetof(PciNvmeInfo, emulated) == 34);
static_assert(offsetof(PciNvmeInfo, qlen) == 36);
static_assert(offsetof(PciNvmeInfo, mdts) == 38);
static_assert(offsetof(PciNvmeInfo, lba_shift) == 40);
static_assert(offsetof(PciNvmeInfo, mpsmin) == 42);
static_assert(offsetof(PciNvmeInfo, reserved44) == 44);
static_assert(offsetof(PciNvmeInfo, nqn) == 76);
static_assert(offsetof(PciNvmeInfo, model) == 299);
static_assert(offsetof(PciNvmeInfo, serial) == 339);
static_assert(offsetof(PciNvmeInfo, firmware) == 359);
static_assert(offsetof(PciNvmeInfo, reserved367) == 367);
static_assert(offsetof(PciNvmeInfo, timeout_ms) == 368);
static_assert(offsetof(PciNvmeInfo, nsid) == 372);
static_assert(offsetof(PciNvmeInfo, valid) == 376);
static_assert(offsetof(PciNvmeInfo, reserved377) == 377);

#pragma pack(pop)
