#pragma once
// Payload records that the storage objects build and the control-command
// wrappers carry to virtport. Only the fields the platform layer or the
// driver's command table name are spelled out; the owners fill the rest.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Most members of a drive group.
inline constexpr uint32_t kDgParamsMembers = 32;

// Payload of IOCTL_DG_CREATE.
struct DgCreateParams {
    uint32_t dg_id;  // 0 to 3
    uint32_t reserved4;
    uint64_t block_num;    // the group's data space in 4 KiB blocks
    uint8_t parity_count;  // 1 RAID5, 2 RAID6, 0 otherwise
    uint8_t member_count;  // n
    uint8_t reserved18[2];
    uint32_t state_word;  // 1 optimal, 2 degraded, 3 offline or failed, 4 initialising
    uint32_t mode;        // 1 to 5
    uint32_t members[kDgParamsMembers];  // member words; the first n count
    uint8_t reserved156[4];
};
static_assert(sizeof(DgCreateParams) == 160);
static_assert(offsetof(DgCreateParams, block_num) == 8);
static_assert(offsetof(DgCreateParams, parity_count) == 16);
static_assert(offsetof(DgCreateParams, member_count) == 17);
static_assert(offsetof(DgCreateParams, state_word) == 20);
static_assert(offsetof(DgCreateParams, mode) == 24);
static_assert(offsetof(DgCreateParams, members) == 28);

// Payload of IOCTL_DG_RESUME.
struct DgResumeParams {
    uint32_t dg_id;
    uint32_t state_word;
    uint32_t read_only;                  // 1 when the group is read-only
    uint32_t members[kDgParamsMembers];  // member words; n is the creation's
};
static_assert(sizeof(DgResumeParams) == 140);
static_assert(offsetof(DgResumeParams, state_word) == 4);
static_assert(offsetof(DgResumeParams, read_only) == 8);
static_assert(offsetof(DgResumeParams, members) == 12);

// Payload and answer of IOCTL_VD_CREATE. Texts are padded with spaces
// without a NUL, except the NQN, which ends with one.
struct VdCreateParams {
    uint64_t block_offset;  // first block in the group's space
    uint64_t block_num;     // capacity in 4 KiB blocks
    uint32_t dg_id;         // 0 to 3
    uint32_t vd_id;         // 0 to 7
    uint32_t healthy;       // 1 optimal, initialising or resynchronising; resume replaces it
    uint32_t transfer_hint;       // optimal transfer in blocks
    uint32_t data_members_less1;  // RAID5/6: data members - 1, else 0
    uint8_t reserved36[32];
    char nqn[223];
    char model[40];
    char serial[20];
    char fw_rev[8];
    uint8_t nguid[16];
    uint8_t eui64[8];
    uint8_t unit_shift;  // e: 2^e blocks per unit
    uint8_t redundant;   // 1 unless RAID0
    uint8_t reserved385;
    uint8_t no_force_kmem;  // 1 when no member keeps its queues in kernel memory
    uint8_t reserved387[5];
};
static_assert(sizeof(VdCreateParams) == 392);
static_assert(offsetof(VdCreateParams, block_num) == 8);
static_assert(offsetof(VdCreateParams, dg_id) == 16);
static_assert(offsetof(VdCreateParams, vd_id) == 20);
static_assert(offsetof(VdCreateParams, healthy) == 24);
static_assert(offsetof(VdCreateParams, transfer_hint) == 28);
static_assert(offsetof(VdCreateParams, data_members_less1) == 32);
static_assert(offsetof(VdCreateParams, nqn) == 68);
static_assert(offsetof(VdCreateParams, model) == 291);
static_assert(offsetof(VdCreateParams, serial) == 331);
static_assert(offsetof(VdCreateParams, fw_rev) == 351);
static_assert(offsetof(VdCreateParams, nguid) == 359);
static_assert(offsetof(VdCreateParams, eui64) == 375);
static_assert(offsetof(VdCreateParams, unit_shift) == 383);
static_assert(offsetof(VdCreateParams, redundant) == 384);
static_assert(offsetof(VdCreateParams, no_force_kmem) == 386);

// Payload of IOCTL_DBLFW_SETUP; virtport uses the first two words.
struct DblFwSetupParams {
    uint32_t word[3];
};
static_assert(sizeof(DblFwSetupParams) == 12);

// Payload of IOCTL_PCI_INTERNAL_IO: one read, write or flush of a drive's
// own blocks. The storage objects build it; the NVMe PCI drive fills in its
// ids and sends it unchanged. Every builder writes all the words.
enum InternalIoRequest : uint32_t {
    kInternalIoRead = 0,   // the data comes back into the caller's buffer
    kInternalIoWrite = 1,  // the data follows the record in the request
    kInternalIoFlush = 2,  // no data
};

struct InternalIoParams {
    uint32_t pd_id;     // physical-drive id
    uint32_t pd_qp_id;  // the drive's queue-pair instance in the kernel driver
    uint32_t request;   // InternalIoRequest
    uint32_t reserved12;
    uint64_t data;    // host address of the data buffer; 0 for a flush
    uint64_t offset;  // byte offset on the drive
    uint64_t length;  // bytes
};
static_assert(sizeof(InternalIoParams) == 40);
static_assert(offsetof(InternalIoParams, pd_id) == 0);
static_assert(offsetof(InternalIoParams, pd_qp_id) == 4);
static_assert(offsetof(InternalIoParams, request) == 8);
static_assert(offsetof(InternalIoParams, reserved12) == 12);
static_assert(offsetof(InternalIoParams, data) == 16);
static_assert(offsetof(InternalIoParams, offset) == 24);
static_assert(offsetof(InternalIoParams, length) == 32);

// Head of the payload of IOCTL_SECURE_SEND (the data follows it) and of
// IOCTL_SECURE_RECV, built by the Opal transport.
struct SecureCommandParams {
    uint32_t drive_id;
    uint8_t rest[12];
};
static_assert(sizeof(SecureCommandParams) == 16);

// Payload and answer of IOCTL_BLK_CREATE.
struct BlkCreateParams {
    uint8_t head[8];
    char path[256];          // device path text
    char16_t pdo_name[256];  // PDO name, wide text
};
static_assert(sizeof(BlkCreateParams) == 776);
static_assert(offsetof(BlkCreateParams, path) == 8);
static_assert(offsetof(BlkCreateParams, pdo_name) == 264);

#pragma pack(pop)
