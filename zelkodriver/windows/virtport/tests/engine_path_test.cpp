// Engine-path I/O of a virtual drive: SCSI reads, writes and flushes put on
// the group's virtual queues, served by the test's queue server, and
// completed from the completion ring.
#include <cstring>
#include <memory>
#include <vector>

#include "sim/common/phys_memory_check.h"
#include "sim/kernel/locked_buffers.h"
#include "zelkodriver/windows/virtport/tests/engine_fixture.h"

namespace virtport::testing {
namespace {

class EnginePathTest : public EngineFixture {};

// Each case writes through the queue, compares the server's image directly, then reads back into a
// second buffer. Checking the image in between matters: a driver that applied a wrong group offset
// to both directions would still pass a plain write and read-back.
TEST_F(EnginePathTest, RoundTripsLandAtTheDrivesOffsetInTheGroup) {
    struct Case {
        ULONG blocks;
        ULONG64 lba;
        size_t shift;  // buffer start past a page boundary
        ULONG bounce;
    };
    // The cases cover one page, two pages and longer transfers that need a list page, plus a
    // transfer ending on the drive's last block: 2048 - 512 = 1536, and 1536 + 511 = 2047. The
    // shifts of 8 and 512 bytes start the buffer off a page boundary, and bounce 1 is tried both
    // with an aligned buffer and a shifted one.
    const Case cases[] = {{1, 0, 0, 0}, {2, 5, 0, 0}, {3, 9, 0, 1},
                          {512, kDriveBlocks - 512, 0, 0}, {512, kDriveBlocks - 512, 8, 0},
                          {3, 40, 512, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blocks << " blocks at " << c.lba << " shift "
                                        << c.shift);
        vd().bounce_writes = c.bounce;
        const size_t bytes = size_t(c.blocks) * 4096;
        Buffer out(bytes, c.shift);
        for (size_t i = 0; i < bytes; ++i) {
            // Adding the block count makes transfers of different lengths carry different bytes.
            // Data left in the image or in pool pages by a case of another length therefore does
            // not pass for this one's.
            out.data[i] = static_cast<UCHAR>(i * 7 + c.blocks);
        }
        Done wrote;
        ASSERT_TRUE(Send(Rw16(true, c.lba, c.blocks), out.data, bytes, &wrote));
        // Send only queues the command. The callback runs once the server has served the queue and
        // the completion ring has been walked, which ServeAndPoll does in that order.
        EXPECT_FALSE(wrote.called);
        EXPECT_EQ(ServeAndPoll(), 1u);
        ASSERT_TRUE(wrote.called);
        EXPECT_EQ(wrote.result.srb_status, SRB_STATUS_SUCCESS);
        // The image is addressed in group blocks, so the drive's offset is added to the request's
        // block: LBA 5 is looked for at block 105, and LBA 1536 at block 1636.
        EXPECT_EQ(std::memcmp(server_->image().data() + (kOffset + c.lba) * 4096, out.data, bytes),
                  0);

        Buffer in(bytes, c.shift);
        Done read;
        ASSERT_TRUE(Send(Rw16(false, c.lba, c.blocks), in.data, bytes, &read));
        EXPECT_EQ(ServeAndPoll(), 1u);
        ASSERT_TRUE(read.called);
        EXPECT_EQ(read.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(in.data, out.data, bytes), 0);
        // Completion has to give back whatever the request took, be it bounce pages, the list page
        // or the lock on the caller's buffer. Checking inside the loop ties a leak to the case
        // that caused it.
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
        EXPECT_EQ(sim::kernel::locked_buffer_count(), 0u);
    }
    // The streamed front() is evaluated only when the expectation fails, which means the list has
    // an entry, so an empty list is never read from.
    EXPECT_TRUE(server_->errors().empty()) << server_->errors().front();
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(queue().outstanding, 0);
}

// Holds one command at a time between fetch and completion, so that its page addresses and the
// pool pages it occupies can be examined while they are still in use.
TEST_F(EnginePathTest, PrpEntriesNameEveryPageAndTheListPageCarriesItsPool) {
    struct Case {
        ULONG blocks;
        bool aligned;
        ULONG bounce;
        ULONG direct_reads;
        bool write;
    };
    // The last three cases separate the two settings: with bounce_writes on, an aligned write is
    // bounced, an aligned read is direct when direct_reads is on, and an aligned read is bounced
    // when it is off.
    const Case cases[] = {{1, true, 0, 0, false}, {2, true, 0, 0, true},   {3, true, 0, 0, false},
                          {512, true, 0, 0, true}, {3, false, 0, 0, false}, {3, true, 1, 0, true},
                          {3, true, 1, 1, false},  {2, true, 1, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blocks << " aligned " << c.aligned << " bounce "
                                        << c.bounce << " direct " << c.direct_reads);
        vd().bounce_writes = c.bounce;
        vd().direct_reads = c.direct_reads;
        const size_t bytes = size_t(c.blocks) * 4096;
        Buffer buffer(bytes, c.aligned ? 0 : 16);
        // The hold must be in place before the server runs, or serve would complete the command at
        // once. Identifier 0 is LUN 0 with tag 0, which is why Send is given an explicit tag
        // below.
        server_->hold(0);
        Done done;
        ASSERT_TRUE(Send(Rw16(c.write, 0, c.blocks), buffer.data, bytes, &done, 0, 0));
        const auto fetched = server_->serve(1);
        ASSERT_EQ(fetched.size(), 1u);
        const auto& command = fetched[0];
        // An unaligned buffer is bounced whatever the settings are. An aligned one is bounced only
        // with bounce_writes on, and then for writes, or for reads while direct_reads is 0.
        const bool bounced = !c.aligned || (c.bounce != 0 && (c.write || c.direct_reads == 0));
        ASSERT_EQ(command.pages.size(), c.blocks);
        // One page needs no second entry, and with two pages the second entry is the page itself.
        // From three pages on it points to a list page; that address is page-aligned, which leaves
        // its low 12 bits free to carry the pool number plus one.
        if (c.blocks == 1) {
            EXPECT_EQ(command.prp2, 0u);
        } else if (c.blocks == 2) {
            EXPECT_EQ(command.prp2, command.pages[1]);
        } else {
            EXPECT_EQ(command.prp2 & 0xFFF, 1u);  // pool 0 + 1
        }
        for (ULONG p = 0; p < c.blocks; ++p) {
            // A direct page is the buffer's own locked page; a bounced one a
            // page of the export driver's pool.
            const auto locked = sim::kernel::locked_physical(buffer.data + p * 4096);
            if (bounced) {
                EXPECT_NE(sim::zelkodriver::dma_kernel_address(command.pages[p]), nullptr);
            } else {
                ASSERT_TRUE(locked.has_value());
                EXPECT_EQ(command.pages[p], *locked);
            }
            // Holds for both paths: the engine must be given a DMA address, never the buffer's
            // virtual address.
            EXPECT_NE(command.pages[p], reinterpret_cast<ULONG64>(buffer.data + p * 4096));
        }
        // A bounced request holds one pool page per block, and three blocks or more add the list
        // page. Three bounced blocks hold 3 + 1 = 4, two bounced hold 2, 512 direct ones hold 1,
        // and a single direct one holds none.
        const size_t held = (bounced ? c.blocks : 0) + (c.blocks >= 3 ? 1 : 0);
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), held);
        server_->release(1, {0});
        EXPECT_EQ(PollCompletionQueue(&queue(), 64), 1u);
        ASSERT_TRUE(done.called);
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    }
    EXPECT_TRUE(server_->errors().empty());
}

// The identifier is the LUN shifted left by 11, or'ed with the tag, so tag 2046 on LUN 7 is 14336
// + 2046 = 16382. High tags on a high LUN exercise the upper end of both parts.
TEST_F(EnginePathTest, CompletionsOfLunSevenCompleteEachRequestOnce) {
    // Sized once up front, because the completion callback keeps a pointer to its element and a
    // growing vector would move it.
    std::vector<Done> done(7);
    // Buffers are held by pointer because Buffer frees its storage in its destructor: a growing
    // vector then moves pointers, not the objects that own memory.
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (ULONG tag = 2040; tag <= 2046; ++tag) {
        buffers.push_back(std::make_unique<Buffer>(4096));
        server_->hold(static_cast<USHORT>(7 << 11 | tag));
        ASSERT_TRUE(Send(Rw16(false, tag - 2040, 1), buffers.back()->data, 4096,
                         &done[tag - 2040], 7, tag));
    }
    server_->serve(1);
    EXPECT_EQ(queue().outstanding, 7);
    // Entries a correct engine never writes: an identifier with nothing in
    // its slot, one past the table, a write-back one without an entry, and
    // a head outside the ring; each is skipped and still consumed.
    server_->post(1, 7 << 11 | 100, 0);
    server_->post(1, 0x8001, 0);
    server_->post(1, 0x4FFF, 0);
    // Released out of submission order, so each completion has to be matched by its identifier and
    // not by its position in the ring.
    server_->release(1, {7 << 11 | 2046, 7 << 11 | 2040});
    server_->post(1, 7 << 11 | 2046, 0);  // duplicate
    server_->post(1, 7 << 11 | 2041, 0, 1024);
    // The poll count is of entries consumed, not requests completed: three strays, two releases,
    // one duplicate and tag 2041 make 7, of which three finish a request. That leaves 7 - 3 = 4
    // outstanding, and the duplicate must not lower the count a second time.
    EXPECT_EQ(PollCompletionQueue(&queue(), 64), 7u);
    // Seven commands were fetched, so the head stays at 7. The entry for tag 2041 still completes
    // its request although the head it reports, 1024, is refused.
    EXPECT_EQ(queue().sq_head, 7);  // the bogus head was not taken
    EXPECT_TRUE(done[6].called && done[0].called && done[1].called);
    EXPECT_EQ(queue().outstanding, 4);
    server_->release(1, {7 << 11 | 2042, 7 << 11 | 2043, 7 << 11 | 2044, 7 << 11 | 2045});
    EXPECT_EQ(PollCompletionQueue(&queue(), 64), 4u);
    for (const Done& d : done) {
        EXPECT_TRUE(d.called);
        EXPECT_EQ(d.result.srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(queue().outstanding, 0);
    EXPECT_EQ(vd(7).outstanding, 0);
    EXPECT_EQ(storport::pending_request_count(adapter_), 0u);
}

TEST_F(EnginePathTest, PhaseFlipsAtTheWrapAndTheDoorbellMovesOnlyWhenConsumed) {
    Buffer buffer(4096);
    EXPECT_EQ(PollCompletionQueue(&queue(), 64), 0u);
    EXPECT_EQ(server_->cq_head_doorbell(1), 0u);
    // The ring has 1024 entries, so 1030 commands pass its end once. The doorbell goes from 1023
    // to 0 at i = 1023 and finishes at 1030 - 1024 = 6, with the phase flipped to 0.
    for (int i = 0; i < 1030; ++i) {
        // The callback stores into this local, so the request must finish within the same turn of
        // the loop.
        Done done;
        ASSERT_TRUE(Send(Rw16(false, 0, 1), buffer.data, 4096, &done));
        ASSERT_EQ(ServeAndPoll(), 1u) << i;
        ASSERT_TRUE(done.called);
        EXPECT_EQ(server_->cq_head_doorbell(1), (i + 1) % 1024u);
    }
    EXPECT_EQ(queue().phase, 0);
    EXPECT_EQ(queue().cq_head, 6);
}

TEST_F(EnginePathTest, The1017thCommandAndAFullRingAreBusy) {
    Buffer buffer(4096);
    std::vector<Done> done(1018);
    for (ULONG i = 0; i < 1016; ++i) {
        ASSERT_TRUE(Send(Rw16(false, 0, 1), buffer.data, 4096, &done[i], 0, i));
        ASSERT_FALSE(done[i].called) << i;
    }
    // The queue takes 1016 outstanding commands. The next one is answered from within Send, with
    // no poll, as BUSY with SCSI status 8, so the port can issue it again later.
    ASSERT_TRUE(Send(Rw16(false, 0, 1), buffer.data, 4096, &done[1016], 0, 1016));
    ASSERT_TRUE(done[1016].called);
    EXPECT_EQ(done[1016].result.srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(done[1016].result.scsi_status, 8);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    EXPECT_EQ(ServeAndPoll(), 1016u);
    for (ULONG i = 0; i < 1016; ++i) {
        ASSERT_TRUE(done[i].called);
        EXPECT_EQ(done[i].result.srb_status, SRB_STATUS_SUCCESS);
    }

    // A ring whose engine reported an old head is full one short of it.
    ResetQueue(&queue());
    // With the tail at 1023, one more entry would bring it to (1023 + 1) % 1024 = 0, equal to the
    // head, and a full ring would look empty. Nothing is outstanding after the reset, so this
    // refusal comes from the ring and not from the limit of 1016.
    queue().sq_tail = 1023;
    queue().sq_head = 0;
    Done full;
    ASSERT_TRUE(Send(Rw16(false, 0, 1), buffer.data, 4096, &full, 0, 1017));
    ASSERT_TRUE(full.called);
    EXPECT_EQ(full.result.srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(storport::pending_request_count(adapter_), 0u);
}

TEST_F(EnginePathTest, NvmeStatusMapsToSrbStatusScsiStatusAndSense) {
    struct Case {
        USHORT w;
        UCHAR srb;
        UCHAR scsi;
    };
    // Status word: SC bits 1..8, SCT bits 9..11, DNR bit 15.
    const Case cases[] = {
        {0x0000, SRB_STATUS_SUCCESS, 0},
        {0x8000 | (0 << 9) | (0x02 << 1), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2},
        {0x8000 | (2 << 9) | (0x81 << 1), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2},
        {0x8000 | (3 << 9) | (0x01 << 1), SRB_STATUS_INVALID_REQUEST, 0},
        {0x8000 | (7 << 9), SRB_STATUS_INVALID_REQUEST, 0},
    };
    // DNR clear is retried from the retry list (retry tests); its own answer
    // is BUSY.
    EXPECT_EQ(NvmeToSrbStatus((1 << 9) | (0x05 << 1)), SRB_STATUS_BUSY);
    Buffer buffer(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.w);
        // The status is keyed by command identifier, so the request below is sent with tag 0 on
        // LUN 0 to pick it up.
        server_->set_status(0, c.w);
        Done done;
        ASSERT_TRUE(Send(Rw16(false, 0, 1), buffer.data, 4096, &done, 0, 0));
        ASSERT_EQ(ServeAndPoll(), 1u);
        ASSERT_TRUE(done.called);
        EXPECT_EQ(done.result.srb_status, c.srb);
        EXPECT_EQ(done.result.scsi_status, c.scsi);
        // Both status words that map to SCSI status 2 yield the same sense: fixed format, key 5
        // and additional code 0x20. The NVMe code itself is not passed on.
        if (c.scsi == 2) {
            EXPECT_EQ(done.result.sense[0], 0x70);
            EXPECT_EQ(done.result.sense[2], 5);
            EXPECT_EQ(done.result.sense[7], 32 - 7);
            EXPECT_EQ(done.result.sense[12], 0x20);
        }
    }
    EXPECT_EQ(ext()->outstanding, 0);
}

TEST_F(EnginePathTest, FlushArrivesAsOpcodeZeroAndCompletes) {
    Done done;
    ASSERT_TRUE(Send({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, &done));
    // A flush is counted at submission, on the drive and on the adapter, and both counts must be
    // back at 0 once its completion has been polled.
    EXPECT_EQ(vd().pending_flushes, 1);
    const auto fetched = server_->serve(1);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].opcode, 0);
    EXPECT_EQ(PollCompletionQueue(&queue(), 64), 1u);
    ASSERT_TRUE(done.called);
    EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(vd().pending_flushes, 0);
    EXPECT_EQ(ext()->pending_flushes, 0);
    EXPECT_TRUE(server_->errors().empty());
}

TEST_F(EnginePathTest, PageFailuresParkTheRequestAndLeakNothing) {
    Buffer buffer(3 * 4096);
    for (const char* import :
         {"zelko_alloc_pages", "BuildPhyAddrListFromDmaPool", "BuildPhyAddrListByVa"}) {
        SCOPED_TRACE(import);
        // Page addresses come from different imports on the two paths: BuildPhyAddrListByVa serves
        // a direct request, the other two a bounced one. The setting steers the write to the
        // import that is about to fail.
        vd().bounce_writes = std::string(import) == "BuildPhyAddrListByVa" ? 0 : 1;
        sim::Faults::fail_always(import, -12);
        Done done;
        ASSERT_TRUE(Send(Rw16(true, 0, 3), buffer.data, 3 * 4096, &done));
        // On the retry list, counted once, holding no pages.
        EXPECT_FALSE(done.called);
        EXPECT_EQ(vd().outstanding, 1);
        EXPECT_EQ(ext()->outstanding, 1);
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
        // The request counts for the drive and the adapter, because the port still waits for it,
        // but not for the queue, because no command was placed there.
        EXPECT_EQ(queue().outstanding, 0);
        // Flushing the retry lists ends the parked request as ABORTED and drops both counters. The
        // fault is still active here, so the request cannot succeed instead.
        FlushRetryLists(ext());
        ASSERT_TRUE(done.called);
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_ABORTED);
        EXPECT_EQ(vd().outstanding, 0);
        EXPECT_EQ(ext()->outstanding, 0);
        EXPECT_EQ(sim::kernel::locked_buffer_count(), 0u);
        sim::Faults::reset();
    }
}

TEST_F(EnginePathTest, AGroupResetCompletesHeldCommandsAndDropsTheCounters) {
    Buffer buffer(4096);
    std::vector<Done> done(3);
    for (ULONG i = 0; i < 3; ++i) {
        server_->hold(static_cast<USHORT>(i));
        ASSERT_TRUE(Send(Rw16(false, 0, 1), buffer.data, 4096, &done[i], 0, i));
    }
    // The server fetches the three commands but completes none, so the reset finds them owned by
    // the engine. DgResetQueues must answer them itself, with BUS_RESET, before it returns, and
    // start the ring again at 0.
    server_->serve(1);
    EXPECT_EQ(ext()->outstanding, 3);
    ASSERT_EQ(DgResetQueues(&ext()->dg[0]), STATUS_SUCCESS);
    for (const Done& d : done) {
        ASSERT_TRUE(d.called);
        EXPECT_EQ(d.result.srb_status, SRB_STATUS_BUS_RESET);
    }
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(queue().outstanding, 0);
    EXPECT_EQ(queue().sq_tail, 0);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
}

TEST_F(EnginePathTest, ScsiCommandsAnsweredByTheDriver) {
    // An error carries fixed-format sense data, the port's buffer being there.
    constexpr UCHAR kErrorSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    struct Case {
        const char* name;
        UCHAR target, lun;
        std::vector<UCHAR> cdb;
        ULONG length;
        UCHAR status;
        ULONG transferred;
    };
    // Limits behind some rows: LBA 2048 is the first block past the drive, 513 blocks is one page
    // over the maximum of 512, and two blocks need 8192 bytes where 4096 are given. The verify
    // starts at 0x7FF = 2047 and covers 2 blocks, so it ends one block too far.
    const std::vector<Case> cases = {
        {"test unit ready", 0, 0, {0x00, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, 0},
        {"bad target", 2, 0, {0x00, 0, 0, 0, 0, 0}, 0, SRB_STATUS_INVALID_TARGET_ID, 0},
        {"bad lun", 0, 3, {0x00, 0, 0, 0, 0, 0}, 0, SRB_STATUS_INVALID_LUN, 0},
        {"count 0", 0, 0, Rw16(false, 0, 0), 4096, SRB_STATUS_SUCCESS, 0},
        {"short buffer", 0, 0, Rw16(false, 0, 2), 4096, SRB_STATUS_DATA_OVERRUN, 4096},
        {"past the end", 0, 0, Rw16(false, kDriveBlocks, 1), 4096, SRB_STATUS_DATA_OVERRUN, 4096},
        {"over max pages", 0, 0, Rw16(false, 0, 513), 513 * 4096, SRB_STATUS_DATA_OVERRUN,
         513 * 4096},
        {"inquiry evpd clear page 0x80", 0, 0, {0x12, 0, 0x80, 0, 96, 0}, 96, kErrorSense, 96},
        {"inquiry evpd page 0x86", 0, 0, {0x12, 1, 0x86, 0, 96, 0}, 96,
         SRB_STATUS_INVALID_REQUEST, 96},
        {"inquiry", 0, 0, {0x12, 0, 0, 0, 96, 0}, 96, SRB_STATUS_SUCCESS, 36},
        {"vpd 0x83", 0, 0, {0x12, 1, 0x83, 0, 255, 0}, 255, SRB_STATUS_SUCCESS, 239},
        {"mode sense 3f, 20 bytes", 0, 0, {0x1A, 0, 0x3F, 0, 20, 0}, 20, SRB_STATUS_SUCCESS, 20},
        {"mode select without a parameter list", 0, 0, {0x15, 0x10, 0, 0, 0, 0}, 0,
         SRB_STATUS_SUCCESS, 4},
        {"read capacity 10 short", 0, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4,
         SRB_STATUS_INVALID_PARAMETER, 8},
        {"verify past the end", 0, 0, {0x2F, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}, 0, kErrorSense, 0},
        {"unknown opcode", 0, 0, {0xC0, 0, 0, 0, 0, 0}, 0, SRB_STATUS_INVALID_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer(std::max<ULONG>(c.length, 1));
        Done done;
        // Sent directly because Send always addresses target 0. None of these commands reaches the
        // queue, so the callback has already run when the call returns.
        ASSERT_TRUE(storport::send_scsi_async(
            adapter_, c.target, c.lun, c.cdb, c.length ? buffer.data : nullptr, c.length,
            [&](const storport::ScsiResult& r) {
                done.called = true;
                done.result = r;
            }));
        ASSERT_TRUE(done.called);
        EXPECT_EQ(done.result.srb_status, c.status);
        EXPECT_EQ(done.result.transferred, c.transferred);
        // Only 20 bytes are returned, yet the length byte describes the full data: a 4-byte header
        // and two 12-byte pages make 28, less the length byte itself is 27. The pages therefore
        // start at bytes 4 and 16, and the first carries page code 8 with its top bit set.
        if (std::string(c.name) == "mode sense 3f, 20 bytes") {
            EXPECT_EQ(buffer.data[0], 27);
            EXPECT_EQ(buffer.data[4], 0x88);
            EXPECT_EQ(buffer.data[16], 0x0A);
        }
    }
    EXPECT_EQ(storport::device_queue_depth(adapter_, 0, 0), 2047u);

    // A paused drive refuses, and a shutting-down adapter rejects.
    vd().paused = 1;
    EXPECT_EQ(storport::send_scsi(adapter_, 0, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0),
              SRB_STATUS_ABORTED);
    // Cleared before the next check, so the rejection that follows can only come from
    // shutting_down.
    vd().paused = 0;
    ext()->shutting_down = 1;
    EXPECT_EQ(storport::send_scsi(adapter_, 0, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0),
              SRB_STATUS_MESSAGE_REJECTED);
    ext()->shutting_down = 0;
}

TEST_F(EnginePathTest, ReadCapacityOfAHugeDrive) {
    // The last block is 2^33 - 1 = 0x1FFFFFFFF, which does not fit the 32-bit field of the 10-byte
    // command. That answer is all ones, telling the host to use the 16-byte form, whose 64-bit
    // field holds the real value. Block length 4096 is 0x1000, hence 0x10 in the second lowest
    // byte of each reply.
    vd().size_blocks = 1ULL << 33;
    UCHAR data[32] = {};
    EXPECT_EQ(storport::send_scsi(adapter_, 0, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data, 8),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[3], 0xFF);
    EXPECT_EQ(data[6], 0x10);
    std::vector<UCHAR> cdb(16, 0);
    cdb[0] = 0x9E;
    cdb[1] = 0x10;
    EXPECT_EQ(storport::send_scsi(adapter_, 0, 0, cdb, data, 32), SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[3], 0x01);  // 2^33 - 1, big-endian
    EXPECT_EQ(data[7], 0xFF);
    EXPECT_EQ(data[10], 0x10);
}

class QueueSetupTest : public VirtportTest {};

TEST_F(QueueSetupTest, UnavailableQueueMemoryFailsAdapterSetUpCleanly) {
    for (const char* import : {"zelko_vir_get_dbs_vaddr", "zelko_vir_get_sq_vaddr",
                               "zelko_vir_get_cq_paddr"}) {
        SCOPED_TRACE(import);
        Load();
        // Set after Load, so the driver loads normally and the missing address is met while the
        // adapter is being set up.
        sim::Faults::fail_always(import, 0);
        EXPECT_EQ(storport::add_adapter(driver_), nullptr);
        EXPECT_EQ(storport::last_find_result(), ULONG(SP_RETURN_ERROR));
        sim::Faults::reset();
        sim::kernel::unload_driver(driver_);
        // The fixture must not keep a handle to a driver that has just been unloaded.
        driver_ = nullptr;
    }
}

}  // namespace
}  // namespace virtport::testing

namespace virtport::testing {
namespace {

// An adapter with 16 processors, and so 16 queues in group 0, used without any I/O. The tests post
// stray completions and read cq_head to see which queues were polled.
class PollingTest : public VirtportTest {
  protected:
    void SetUp() override {
        VirtportTest::SetUp();
        sim::kernel::reset_dpc_watchdog();
        // Must precede Start, since the number of queues the adapter creates follows the processor
        // count.
        sim::kernel::set_processor_count(16);
        Start();
        MakeWorking(0, {0});
        // Link every queue of group 0 to its processor's context, as a
        // group's creation does.
        DgRecord& dg = ext()->dg[0];
        for (ULONG q = 0; q < dg.queue_count; ++q) {
            InsertTailList(&ext()->cpu_ctx[q].queues, &dg.queues[q].link);
            dg.queues[q].linked = 1;
        }
        // The 16 here is the size of the group's image in blocks, not the number of queues.
        server_ = std::make_unique<zelko::testing::VirtualQueueServer>(0, 16);
    }
    void TearDown() override {
        sim::kernel::reset_dpc_watchdog();
        server_.reset();
        VirtportTest::TearDown();
    }
    // An entry nothing waits for: consumed (and logged) when its queue is polled.
    void PostStray(USHORT qid) { server_->post(qid, 0x7FF, 0); }
    // Takes a zero-based index while PostStray takes a queue identifier counted from 1, so the
    // entry posted to queue 12 shows up in Head(11).
    USHORT Head(ULONG index) { return ext()->dg[0].queues[index].cq_head; }

    std::unique_ptr<zelko::testing::VirtualQueueServer> server_;
};

TEST_F(PollingTest, ANotificationMaskPollsExactlyTheNamedQueues) {
    ASSERT_EQ(ext()->dg[0].queue_count, 16u);
    // Strays go to indexes 11 to 14, one more on either side of the two named, so polling a
    // neighbour by mistake would show.
    for (USHORT qid = 12; qid <= 15; ++qid) {
        PostStray(qid);
    }
    // The 0x1000 part moves the mask up by twelve queues, so bits 0 and 1 name indexes 12 and 13.
    // Without it, as with 0x0001 in the next test, bit 0 names index 0.
    VportPollDgCallback(ext(), 0, 0x1003);
    KeFlushQueuedDpcs();
    EXPECT_EQ(Head(11), 0);
    EXPECT_EQ(Head(12), 1);
    EXPECT_EQ(Head(13), 1);
    EXPECT_EQ(Head(14), 0);
    // Another group, or a group beyond the table, polls nothing.
    VportPollDgCallback(ext(), 1, 0x1FFF);
    VportPollDgCallback(ext(), 4, 0x1FFF);
    KeFlushQueuedDpcs();
    EXPECT_EQ(Head(11), 0);
}

TEST_F(PollingTest, ASpentWatchdogBudgetPollsNothing) {
    PostStray(1);
    sim::kernel::set_dpc_watchdog(100, 20480);
    VportPollDgCallback(ext(), 0, 0x0001);
    KeFlushQueuedDpcs();
    // The entry is not lost when polling is refused: it stays in the ring, and the next poll
    // allowed to run consumes it and moves the head to 1.
    EXPECT_EQ(Head(0), 0);
    // A watchdog that cannot be asked does not stop polling.
    sim::kernel::set_dpc_watchdog(0, 0, true);
    VportPollDgCallback(ext(), 0, 0x0001);
    KeFlushQueuedDpcs();
    EXPECT_EQ(Head(0), 1);
    // With the default watchdog back, a new entry is needed to show progress, because the first
    // was consumed by the poll above. The head then goes from 1 to 2.
    sim::kernel::reset_dpc_watchdog();
    PostStray(1);
    VportPollDgCallback(ext(), 0, 0x0001);
    KeFlushQueuedDpcs();
    EXPECT_EQ(Head(0), 2);
}

}  // namespace
}  // namespace virtport::testing
