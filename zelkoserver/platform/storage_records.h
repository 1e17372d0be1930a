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

// Payload and answer of IOCTL_VD_CREATE.
struct VdCreateParams {
    uint8_t head[16];
    uint32_t dg_id;         // 0 to 3
    uint32_t vd_id;         // 0 to 7
    uint32_t resume_value;  // replaced by the value of IOCTL_VD_RESUME
    uint8_t rest[364];
};
static_assert(sizeof(VdCreateParams) == 392);
static_assert(offsetof(VdCreateParams, dg_id) == 16);
static_assert(offsetof(VdCreateParams, vd_id) == 20);
static_assert(offsetof(VdCreateParams, resume_value) == 24);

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
