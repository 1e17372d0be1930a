// The service command server: the command table's lengths, the front checks,
// and the commands served by the driver itself.
#include <cstring>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace virtport::testing {
namespace {

constexpr NTSTATUS kNotBound = ntstatus(0xC0000077);
constexpr NTSTATUS kNotMapped = ntstatus(0xC0000019);
constexpr NTSTATUS kNoQpId = ntstatus(0xC00000E5);

struct Row {
    ULONG code;
    ULONG input;   // least input length, 0 for none
    ULONG output;  // least output length, 0 for none
    std::vector<UCHAR> payload;
    NTSTATUS exact;  // the answer to a request of exactly the least lengths
};

TEST_F(ServiceTest, EveryCommandRefusesOneByteShortAndTakesTheExactLengths) {
    std::vector<UCHAR> map(24, 0);
    const ULONG64 physical = sim::zelkodriver::kPhysicalBase;
    const ULONG64 length = 4096;
    std::memcpy(map.data(), &physical, 8);
    std::memcpy(map.data() + 16, &length, 8);
    const std::vector<Row> rows = {
        {0x42400, 0, 4264, {}, STATUS_SUCCESS},             // DMA pool
        {0x42404, 40, 24, map, STATUS_SUCCESS},             // map
        {0x42408, 40, 0, {}, kNotMapped},                   // unmap
        {0x4240C, 0, 43840, {}, STATUS_SUCCESS},            // preallocated memory
        {0x42410, 400, 384, {}, STATUS_SUCCESS},            // query by NQN
        {0x42414, 20, 0, {}, STATUS_NOT_FOUND},            // dealloc
        {0x42418, 24, 0, {}, STATUS_NOT_FOUND},            // reset
        {0x4241C, 0, 4, {}, STATUS_SUCCESS},                // alloc qp id
        {0x42420, 20, 0, {}, STATUS_SUCCESS},               // free qp id 0
        {0x42430, 176, 0, Words({1}), STATUS_SUCCESS},      // create DG1
        {0x42434, 20, 0, {}, kNotWorking},                  // destroy DG0
        {0x42438, 408, 0, {}, kSlotTaken},                  // attach DG0/VD0
        {0x4243C, 20, 0, {}, kBusy},                        // detach DG0/VD0
        {0x42440, 20, 0, {}, STATUS_INVALID_DEVICE_STATE},  // pause
        {0x42444, 24, 0, {}, STATUS_INVALID_DEVICE_STATE},  // resume
        {0x4244C, 0, 4, {}, STATUS_SUCCESS},                // processor count
        {0x42454, 20, 0, {}, kNotWorking},                  // reset DG0
        {0x42458, 28, 0, {}, STATUS_SUCCESS},               // doorbell forwarding
        {0x4245C, 20, 0, {}, STATUS_SUCCESS},               // its removal
        {0x42460, 0, 64, {}, STATUS_SUCCESS},               // driver version
        {0x42464, 239, 0, {}, STATUS_NOT_FOUND},            // force kernel memory
        {0x42468, 239, 0, {}, STATUS_NOT_FOUND},            // and back
        {0x4246C, 56, 0, {}, STATUS_NOT_FOUND},            // internal I/O
        {0x42474, 32, 0, {}, STATUS_NOT_FOUND},            // secure send
        {0x42478, 32, 0, {}, STATUS_NOT_FOUND},            // secure receive
        {0x4247C, 244, 0, {}, STATUS_NOT_FOUND},           // drive-group id
        {0x42480, 20, 0, {}, STATUS_NOT_FOUND},            // controller disable
        {0x42484, 156, 0, {}, kNotWorking},                 // resume DG0
        {0x42488, 0, 16, {}, STATUS_SUCCESS},               // test counters
        {0x43444, 28, 4, {}, STATUS_INVALID_PARAMETER},     // port read of size 0
        {0x43448, 28, 0, {}, STATUS_INVALID_PARAMETER},     // port write of size 0
        {0x4344C, 40, 4, {}, STATUS_NO_SUCH_DEVICE},        // read of 0000:00:00.0 (absent)
        {0x43450, 40, 0, {}, STATUS_NO_SUCH_DEVICE},        // write of it
        {0x42424, 0, 0, {}, STATUS_NOT_IMPLEMENTED},        // block devices
        {0x42428, 0, 0, {}, STATUS_NOT_IMPLEMENTED},
        {0x4242C, 0, 0, {}, STATUS_NOT_IMPLEMENTED},
        {0x42448, 0, 0, {}, STATUS_NOT_IMPLEMENTED},  // reserved
        {0x42470, 0, 0, {}, STATUS_NOT_IMPLEMENTED},
        {0x42450, 0, 0, {}, STATUS_SUCCESS},  // destroy all
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "command 0x" << row.code);
        const ULONG input = std::max<ULONG>(row.input, 16);
        if (row.input > 0) {
            const Reply shorter = Send(row.code, row.payload, row.input - 1, row.output);
            EXPECT_EQ(shorter.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(shorter.information, 0u);
        }
        if (row.output > 0) {
            const Reply shorter = Send(row.code, row.payload, input, row.output - 1);
            EXPECT_EQ(shorter.status, STATUS_INVALID_PARAMETER);
        }
        const Reply exact = Send(row.code, row.payload, input, row.output);
        EXPECT_EQ(exact.status, row.exact);
        EXPECT_EQ(exact.information, NT_SUCCESS(row.exact) ? row.output : 0u);
    }
    EXPECT_EQ(ext()->dg[1].state, kDgFree);  // created, then destroyed by destroy-all
}

TEST_F(ServiceTest, FrontChecksComeBeforeTheCommandCode) {
    EXPECT_EQ(Send(0x42490).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Send(0x2D1400).status, STATUS_INVALID_DEVICE_REQUEST);  // a pass-through code
    EXPECT_EQ(Send(0x4244D, {}, 16, 4).status, STATUS_INVALID_DEVICE_REQUEST);

    PEPROCESS other = sim::kernel::create_process("C:\\Windows\\System32\\cmd.exe");
    {
        sim::kernel::ProcessScope scope(other);
        EXPECT_EQ(Send(0x4244C, {}, 16, 4).status, kNotBound);
        EXPECT_EQ(Send(0x42490).status, kNotBound);
        EXPECT_EQ(Send(0x42430, {}, 20).status, kNotBound);  // before its length
    }
    sim::kernel::exit_process(other);

    ext()->accepting_service_requests = 0;
    EXPECT_EQ(Send(0x4244C, {}, 16, 4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Send(0x42490).status, STATUS_INVALID_DEVICE_STATE);
}

// Without input and output there is no system buffer at all (null): the
// request is refused without touching it.
TEST_F(ServiceTest, ARequestWithoutInputOrOutputIsRefused) {
    UCHAR caller[16] = {};
    ULONG_PTR information = 7;
    EXPECT_EQ(storport::service_request(adapter_, caller, 0, 0, &information),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
}

TEST_F(ServiceTest, AForwardedPayloadLengthMustLieInsideTheInput) {
    for (ULONG code : {0x42418u, 0x42474u, 0x42478u, 0x4247Cu}) {
        SCOPED_TRACE(::testing::Message() << std::hex << "command 0x" << code);
        const ULONG input = 300;
        EXPECT_EQ(Send(code, {}, input, 0, input - 15).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Send(code, {}, input, 0, 0xFFFFFFFF).status, STATUS_INVALID_PARAMETER);
        // Inside: forwarded, and no member drive is registered.
        EXPECT_EQ(Send(code, {}, input, 0, input - 16).status, STATUS_NOT_FOUND);
    }
}

TEST_F(ServiceTest, GroupIdsOutOfRangeAreRefused) {
    for (ULONG code : {0x42430u, 0x42434u, 0x42454u, 0x42484u}) {
        for (ULONG id : {4u, 0xFFFFFFFFu}) {
            sim::kernel::dbg_clear();
            EXPECT_EQ(Send(code, Words({id}, 160)).status, STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(sim::kernel::dbg_contains(
                "Invalid DG ID: " + std::to_string(static_cast<LONG>(id)) + "\n"));
        }
    }
    std::vector<UCHAR> attach(392, 0);
    for (auto [dg, vd] : {std::pair<LONG, LONG>{4, 0}, {-1, 0}, {0, 8}, {0, -1}}) {
        std::memcpy(attach.data() + 16, &dg, 4);
        std::memcpy(attach.data() + 20, &vd, 4);
        EXPECT_EQ(Send(0x42438, attach).status, STATUS_INVALID_PARAMETER);
    }
    for (ULONG word : {4u << 16, 8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Send(0x4243C, Words({word})).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Send(0x42440, Words({word})).status, STATUS_INVALID_PARAMETER);
    }
    // Resume takes the group half as a signed value.
    EXPECT_EQ(Send(0x42444, Words({0xFFFF0000u, 0})).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(0x42444, Words({0x00000008u, 0})).status, STATUS_INVALID_PARAMETER);
}

TEST_F(ServiceTest, TheDriverVersionIsTextFollowedByZeros) {
    const Reply reply = Send(0x42460, {}, 16, 64);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.buffer.data())), "1.2.6-164");
    for (size_t i = 9; i < 64; ++i) {
        EXPECT_EQ(reply.buffer[i], 0) << i;
    }
}

TEST_F(ServiceTest, QueuePairIdsRunFromZeroTo31) {
    for (ULONG expected = 0; expected < 32; ++expected) {
        const Reply reply = Send(0x4241C, {}, 16, 4);
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        ULONG id;
        std::memcpy(&id, reply.buffer.data(), 4);
        EXPECT_EQ(id, expected);
    }
    EXPECT_EQ(Send(0x4241C, {}, 16, 4).status, kNoQpId);

    EXPECT_EQ(Send(0x42420, Words({32})).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim::kernel::dbg_contains("Invalid PdQpID(32) to free...\n"));
    EXPECT_EQ(Send(0x42420, Words({0xFFFFFFFF})).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim::zelkodriver::pd_qp_id_allocated(31));
    EXPECT_EQ(Send(0x42420, Words({31})).status, STATUS_SUCCESS);
    EXPECT_FALSE(sim::zelkodriver::pd_qp_id_allocated(31));
}

TEST_F(ServiceTest, AMemberThatTimesOutIsAFailure) {
    sim::Faults::fail_call("DblFw_AddPd", 1, STATUS_TIMEOUT);
    const Reply reply = Send(0x42458, Words({1, 2, 3}));
    EXPECT_EQ(reply.status, ntstatus(0xC00000B5));
    EXPECT_EQ(reply.information, 0u);
    EXPECT_EQ(Send(0x42458, Words({1, 2, 3})).status, STATUS_SUCCESS);
    EXPECT_EQ(sim::zelkodriver::doorbell_forwarding(1), 2u);
}

TEST_F(ServiceTest, TheDmaPoolFailureIsReported) {
    sim::Faults::fail_call("zelko_get_dma_pool", 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(0x42400, {}, 16, 4264).status, ntstatus(0xC0000141));
    EXPECT_TRUE(sim::kernel::dbg_contains("[ZELKO Error]Failed to get DMA Pool\n"));
}

}  // namespace
}  // namespace virtport::testing
