#pragma once
// NVMe queue entries as the tests and benchmarks write and read them in the
// rings. Plain types only: no test framework.
#include <cstdint>

namespace zelko::e2e {

// An NVMe submission and completion queue entry.
struct NvmeSqe {
    uint8_t opcode;
    uint8_t flags;
    uint16_t cid;
    uint32_t nsid;
    uint64_t reserved8;
    uint64_t mptr;
    uint64_t prp1;
    uint64_t prp2;
    uint64_t slba;
    uint16_t nlb;  // blocks - 1
    uint16_t control;
    uint32_t cdw13;
    uint32_t cdw14;
    uint32_t cdw15;
};
static_assert(sizeof(NvmeSqe) == 64);
struct NvmeCqe {
    uint32_t result;
    uint32_t reserved;
    uint16_t sq_head;
    uint16_t sq_id;
    uint16_t cid;
    uint16_t status;  // bit 0: phase
};
static_assert(sizeof(NvmeCqe) == 16);

}  // namespace zelko::e2e
