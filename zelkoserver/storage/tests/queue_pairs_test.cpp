// One queue-pair record from its descriptors: doorbells in the NVMe layout,
// the engine words 0, the record valid, and the queue memory cleared to
// exactly its kind's size.
#include "zelkoserver/storage/queue_pairs.h"

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/gpu/nvme_qp_table.h"

namespace {

// Needs to run before anything in the same process writes to the shared table, because it compares
// each raw byte with 0xFF. A record never set up therefore reads 0xFF in valid, which is neither
// the 0 left by clear_qps nor the 1 written by init_queue_pair_record.
TEST(QueuePairTable, EveryRecordReadsAllOnesBeforeAnySetUp) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&nvme_qp_table());
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(NvmeQpTable)),
              std::vector<uint8_t>(sizeof(NvmeQpTable), 0xFF));
    EXPECT_EQ(nvme_qp_table().records[0].valid, 0xFF);
    EXPECT_EQ(nvme_qp_table().records[kNvmeQpRecords - 1].valid, 0xFF);
}

TEST(QueuePairTable, ARecordFollowsItsDescriptorsAndClearsExactlyItsQueues) {
    struct Case {
        const char* what;
        uint16_t qid;
        uint32_t stride;
        QueueKind kind;
        uint64_t sq_doorbell;  // offset into the doorbell region
        uint64_t cq_doorbell;
        size_t sq_bytes;
        size_t cq_bytes;
    };
    // The submission doorbell lies at 2 * qid * stride and the completion doorbell at (2 * qid +
    // 1) * stride. For qid 1 and stride 4 that gives 8 and 12, for qid 128 it gives 1024 and 1028.
    // In the last row 0x10000 * 0x10000 is 2^32, which wraps to 0, and one stride more wraps to
    // 0x10000.
    const Case cases[] = {
        {"drive qid 1, forwarded doorbells", 1, 4, QueueKind::drive, 8, 12, 32768, 8192},
        {"drive qid 1, controller stride 8", 1, 8, QueueKind::drive, 16, 24, 32768, 8192},
        {"group qid 128, stride 4", 128, 4, QueueKind::drive_group, 1024, 1028, 65536, 16384},
        // The offsets are 32-bit arithmetic: they wrap before the 64-bit add.
        {"offset wraps at 32 bits", 0x8000, 0x10000, QueueKind::drive, 0, 0x10000, 32768, 8192},
    };
    constexpr size_t kGuard = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both buffers hold the larger kind's queue plus a guard and are filled with a value other
        // than 0, so a clear that runs too far shows up as a changed byte.
        std::vector<uint8_t> sq_memory(65536 + kGuard, 0xAA);
        std::vector<uint8_t> cq_memory(16384 + kGuard, 0xAA);
        const GPUDeviceMemory doorbells{0x7000'0000'0000, 0xD000'0000'0010'0000, 0x3'0000'0000};
        // The first address is the real buffer's and the other two are made-up numbers, so the
        // clear has to go through the first one to reach it.
        const GPUDeviceMemory sq{reinterpret_cast<uint64_t>(sq_memory.data()),
                                 0xD000'0000'0020'0000, 0x2'0001'0000};
        const GPUDeviceMemory cq{reinterpret_cast<uint64_t>(cq_memory.data()),
                                 0xD000'0000'0030'0000, 0x2'0002'0000};
        NvmeQpRecord record;
        // Starting from 0xFF makes a written 0 visible and lets the engine's own bytes be checked
        // as untouched.
        std::memset(&record, 0xFF, sizeof(record));
        init_queue_pair_record(record, c.qid, c.stride, doorbells, sq, cq, c.kind);

        EXPECT_EQ(record.qid, c.qid);
        EXPECT_EQ(record.valid, 1);
        EXPECT_EQ(record.sq_physical, sq.physical_address);
        EXPECT_EQ(record.sq_doorbell_device, doorbells.device_address + c.sq_doorbell);
        EXPECT_EQ(record.sq_doorbell_host, doorbells.user_address + c.sq_doorbell);
        EXPECT_EQ(record.cq_physical, cq.physical_address);
        EXPECT_EQ(record.cq_doorbell_device, doorbells.device_address + c.cq_doorbell);
        EXPECT_EQ(record.cq_doorbell_host, doorbells.user_address + c.cq_doorbell);
        EXPECT_EQ(record.sq_device, sq.device_address);
        EXPECT_EQ(record.sq_host, sq.user_address);
        EXPECT_EQ(record.cq_device, cq.device_address);
        EXPECT_EQ(record.cq_host, cq.user_address);
        EXPECT_EQ(record.sq_engine_word0, 0u);
        EXPECT_EQ(record.sq_engine_word1, 0u);
        EXPECT_EQ(record.cq_engine_word0, 0u);
        EXPECT_EQ(record.cq_engine_word1, 0u);
        // The engine's bytes stay as they were.
        EXPECT_EQ(record.engine_byte98, 0xFF);
        EXPECT_EQ(std::vector<uint8_t>(record.engine_bytes100, record.engine_bytes100 + 28),
                  std::vector<uint8_t>(28, 0xFF));

        // Comparing whole buffers catches a clear that is too short as well as one that is too
        // long: a drive's submission queue must read 0 below byte 32768 and 0xAA from there on.
        std::vector<uint8_t> sq_expected(sq_memory.size(), 0xAA);
        std::fill(sq_expected.begin(), sq_expected.begin() + c.sq_bytes, 0);
        std::vector<uint8_t> cq_expected(cq_memory.size(), 0xAA);
        std::fill(cq_expected.begin(), cq_expected.begin() + c.cq_bytes, 0);
        EXPECT_EQ(sq_memory, sq_expected);
        EXPECT_EQ(cq_memory, cq_expected);
    }
}

TEST(QueuePairTable, ClearingADrivesQueuesInvalidatesOnlyItsValidRecords) {
    // A drive taken out of the kernels: its records must not be served by the
    // next launch, its neighbours' must stay as they are.
    std::vector<NvmeQpRecord> table(kNvmeQpRecords);
    for (NvmeQpRecord& record : table) {
        std::memset(&record, 0, sizeof(record));
        record.valid = 1;
    }
    const int first = 3 * static_cast<int>(kDriveQpRecordsPerInstance);
    table[first + 1].valid = 0;  // never set up: not reported as changed

    // The 7 is there beforehand to show that clear_qps adds to the caller's set and does not empty
    // it first.
    std::set<int> changed{7};
    clear_qps(3, table.data(), changed);

    std::set<int> expected{7};
    for (int i = first; i < first + static_cast<int>(kDriveQpRecordsPerInstance); ++i) {
        EXPECT_EQ(table[i].valid, 0) << i;
        if (i != first + 1) {
            expected.insert(i);
        }
    }
    EXPECT_EQ(changed, expected);
    // The records just before and just after the range catch an off-by-one at either end.
    EXPECT_EQ(table[first - 1].valid, 1);
    EXPECT_EQ(table[first + kDriveQpRecordsPerInstance].valid, 1);

    // One below the first instance and one past the last: both must report no change.
    for (const int outside : {-1, static_cast<int>(kDriveQpInstances)}) {
        std::set<int> none;
        clear_qps(outside, table.data(), none);
        EXPECT_TRUE(none.empty()) << outside;
    }
}

}  // namespace
