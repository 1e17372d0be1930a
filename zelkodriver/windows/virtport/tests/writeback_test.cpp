// The write-back path: writes answered once their data is in DMA pages,
// background writes with range locks, and flushes that wait for them.
#include <chrono>
#include <cstring>
#include <deque>

#include "zelkodriver/windows/virtport/tests/engine_fixture.h"

namespace virtport::testing {
namespace {

using namespace std::chrono_literals;

constexpr USHORT kFirstWb = 0x4000;  // entry 0's command identifier
constexpr USHORT kDnrClear = (1 << 9) | (0x05 << 1);
constexpr USHORT kDnrSet = 0x8000 | (0x02 << 1);
const std::vector<UCHAR> kSync = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct Answers {
    int count = 0;
    storport::ScsiResult last{};
};

class WriteBackTest : public DrivenEngineFixture {
  protected:
    void SetUp() override {
        DrivenEngineFixture::SetUp();
        AllocRangeLockMap(&vd());
        ASSERT_NE(vd().range_map, nullptr);
        vd().bounce_writes = 1;
        CreateRetryThread(ext());
    }

    bool Send(const std::vector<UCHAR>& cdb, void* data, ULONG length, Answers* answers,
              std::optional<ULONG> tag = std::nullopt) {
        return storport::send_scsi_async(
            adapter_, 0, 0, cdb, data, length,
            [answers](const storport::ScsiResult& r) {
                ++answers->count;
                answers->last = r;
            },
            tag);
    }

    // Serves and polls queue 1, letting the retry threads take their turns.
    bool Until(const std::function<bool()>& done, int rounds = 100) {
        return WaitFor(
            [&] {
                server_->serve(1);
                PollInDpc();
                return done();
            },
            6ms, rounds);
    }

    static void Fill(Buffer& buffer, UCHAR seed) {
        for (size_t i = 0; i < buffer.length; ++i) {
            buffer.data[i] = static_cast<UCHAR>(seed + i * 3);
        }
    }

    UCHAR* Image(ULONG64 lba) { return server_->image().data() + (kOffset + lba) * 4096; }

    // The status a SYNCHRONIZE CACHE sent now ends with.
    UCHAR FlushStatus() {
        Answers flush;
        EXPECT_TRUE(Send(kSync, nullptr, 0, &flush));
        EXPECT_TRUE(Until([&] { return flush.count != 0; }));
        EXPECT_EQ(flush.count, 1);
        return flush.last.srb_status & 0x3F;
    }

    // Answers that outlive a test body ended early by a failed assertion:
    // a request still waiting then completes into them at tear-down.
    Answers& Kept() { return kept_.emplace_back(); }
    std::deque<Answers> kept_;

    // Detaches drive 0 and attaches it again where the fixture has it.
    void Reattach() {
        ASSERT_EQ(VdDetach(ext(), &vd()), STATUS_SUCCESS);
        std::vector<UCHAR> p(392, 0);
        const ULONG64 offset = kOffset, size = kDriveBlocks;
        const ULONG bounce = 1;
        std::memcpy(p.data(), &offset, 8);
        std::memcpy(p.data() + 8, &size, 8);
        p[383] = 9;  // 512 pages per request
        std::memcpy(p.data() + 384, &bounce, 4);
        ASSERT_EQ(VdAttach(ext(), p.data()), STATUS_SUCCESS);
    }
};

TEST_F(WriteBackTest, AWriteIsAnsweredAtOnceAndReachesTheDriveInTheBackground) {
    Buffer data(4 * 4096);
    Fill(data, 7);
    Answers write;
    ASSERT_TRUE(Send(Rw16(true, 20, 4), data.data, 4 * 4096, &write));
    ASSERT_EQ(write.count, 1);
    EXPECT_EQ(write.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(vd().wb_outstanding, 1);
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(WbFreeCount(), kWbPoolSize - 1);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 5u);  // four data pages and the list page
    const auto fetched = server_->serve(1);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].cid, kFirstWb);
    EXPECT_EQ(std::memcmp(Image(20), data.data, data.length), 0);
    PollInDpc();
    EXPECT_EQ(vd().wb_outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(queue().outstanding, 0);
    EXPECT_EQ(WbFreeCount(), kWbPoolSize);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    EXPECT_TRUE(server_->errors().empty());
}

TEST_F(WriteBackTest, AnOverlappingWriteAndAReadWaitForTheBackgroundWriteAndSeeItsData) {
    Buffer first(4 * 4096), second(4 * 4096), in(2 * 4096);
    Fill(first, 1);
    Fill(second, 100);
    server_->hold(kFirstWb);
    Answers a, b, r;
    ASSERT_TRUE(Send(Rw16(true, 10, 4), first.data, first.length, &a));
    ASSERT_EQ(a.count, 1);
    ASSERT_EQ(server_->serve(1).size(), 1u);
    // Blocks 12..15 overlap the background write: the second write leaves
    // the write-back path and waits; so does a read of blocks 10..11.
    ASSERT_TRUE(Send(Rw16(true, 12, 4), second.data, second.length, &b));
    ASSERT_TRUE(Send(Rw16(false, 10, 2), in.data, in.length, &r));
    EXPECT_FALSE(Until([&] { return b.count + r.count != 0; }, 5));
    EXPECT_EQ(vd().outstanding, 2);
    server_->release(1, {kFirstWb});
    ASSERT_TRUE(Until([&] { return b.count != 0 && r.count != 0; }));
    EXPECT_EQ(b.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(in.data, first.data, in.length), 0);
    EXPECT_EQ(std::memcmp(Image(10), first.data, 2 * 4096), 0);
    EXPECT_EQ(std::memcmp(Image(12), second.data, second.length), 0);
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(vd().wb_outstanding, 0);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
}

TEST_F(WriteBackTest, AQueueAt952CommandsLeavesWritesOnTheEnginePath) {
    Buffer data(4096);
    struct Case {
        LONG outstanding;
        bool taken;
    };
    for (const Case& c : {Case{951, true}, Case{952, false}}) {
        SCOPED_TRACE(c.outstanding);
        InterlockedExchange(&queue().outstanding, c.outstanding);
        Answers write;
        ASSERT_TRUE(Send(Rw16(true, 0, 1), data.data, 4096, &write));
        EXPECT_EQ(write.count, c.taken ? 1 : 0);
        EXPECT_EQ(vd().wb_outstanding, c.taken ? 1 : 0);
        ASSERT_EQ(server_->serve(1).size(), 1u);
        PollInDpc();
        EXPECT_EQ(write.count, 1);
        EXPECT_EQ(write.last.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(queue().outstanding, c.outstanding);
        InterlockedExchange(&queue().outstanding, 0);
    }
}

TEST_F(WriteBackTest, AFailedWriteBackMarksTheDriveAndTheNextFlushAnswersError) {
    server_->set_status(kFirstWb, kDnrSet);
    Buffer data(4096);
    Answers write;
    ASSERT_TRUE(Send(Rw16(true, 0, 1), data.data, 4096, &write));
    ASSERT_EQ(write.count, 1);
    EXPECT_EQ(write.last.srb_status, SRB_STATUS_SUCCESS);  // answered before the failure
    server_->serve(1);
    PollInDpc();
    EXPECT_EQ(vd().error, 1);
    EXPECT_EQ(vd().wb_outstanding, 0);
    Answers flush;
    ASSERT_TRUE(Send(kSync, nullptr, 0, &flush));
    ASSERT_TRUE(Until([&] { return flush.count != 0; }));
    EXPECT_EQ(flush.last.srb_status & 0x3F, SRB_STATUS_ERROR);
    // The write-back path stays off for the drive.
    Answers later;
    ASSERT_TRUE(Send(Rw16(true, 1, 1), data.data, 4096, &later));
    EXPECT_EQ(later.count, 0);
    ASSERT_TRUE(Until([&] { return later.count != 0; }));
    EXPECT_EQ(vd().wb_outstanding, 0);
}

// A bus reset while the engine still has a background write: the write was
// answered long ago and may never land, so the drive is marked failed and
// the next flush answers error instead of success. The entry and its pages
// stay with the engine until its late answer, which ends nothing twice.
TEST_F(WriteBackTest, ABusResetAbortingABackgroundWriteMakesTheNextFlushFail) {
    server_->hold(kFirstWb);
    Buffer data(4 * 4096);
    Answers write;
    ASSERT_TRUE(Send(Rw16(true, 0, 4), data.data, data.length, &write));
    ASSERT_EQ(write.count, 1);
    EXPECT_EQ(write.last.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(server_->serve(1).size(), 1u);
    const size_t held = sim::zelkodriver::pages_in_use(0);
    EXPECT_EQ(held, 5u);  // four data pages and the list page
    ResetBus();
    EXPECT_EQ(vd().error, 1);
    EXPECT_EQ(vd().wb_outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(queue().outstanding, 0);
    EXPECT_EQ(WbFreeCount(), kWbPoolSize - 1);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), held);

    EXPECT_EQ(FlushStatus(), SRB_STATUS_ERROR);

    // The late answer only gives the entry, its pages and its blocks back.
    server_->release(1, {kFirstWb});
    PollInDpc();
    EXPECT_EQ(WbFreeCount(), kWbPoolSize);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    EXPECT_EQ(vd().wb_outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(queue().outstanding, 0);
    // The drive stays failed: writes stay off the write-back path, and a
    // later flush fails too.
    Answers later;
    ASSERT_TRUE(Send(Rw16(true, 8, 1), data.data, 4096, &later));
    EXPECT_EQ(later.count, 0);
    ASSERT_TRUE(Until([&] { return later.count != 0; }));
    EXPECT_EQ(later.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(FlushStatus(), SRB_STATUS_ERROR);
}

// The same for a background write that waits on a retry list (the engine
// answered it with a retryable error and its queue was full): the reset
// ends it, and the drive is marked failed.
TEST_F(WriteBackTest, ABusResetEndingAListedBackgroundWriteMakesTheNextFlushFail) {
    server_->hold(kFirstWb);
    Buffer data(4096);
    Answers write;
    ASSERT_TRUE(Send(Rw16(true, 0, 1), data.data, 4096, &write));
    ASSERT_EQ(write.count, 1);
    ASSERT_EQ(server_->serve(1).size(), 1u);
    const USHORT tail = queue().sq_tail;
    server_->post(1, kFirstWb, kDnrClear, static_cast<USHORT>((tail + 1) & 1023));
    PollInDpc();
    sim::Clock::settle();
    EXPECT_EQ(queue().sq_tail, tail);  // not in the queue again: it waits
    EXPECT_EQ(vd().wb_outstanding, 1);
    EXPECT_EQ(vd().error, 0);
    ResetBus();
    EXPECT_EQ(vd().error, 1);
    EXPECT_EQ(vd().wb_outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(WbFreeCount(), kWbPoolSize);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);

    queue().sq_head = tail;  // the engine takes entries again
    EXPECT_EQ(FlushStatus(), SRB_STATUS_ERROR);
}

// What ends a background write while the engine still has it, before a
// newer write of the same blocks arrives.
enum class Ending { kBusReset, kBusResetThenReattach, kReattach };

// The engine may still carry out an aborted background write: its blocks
// stay locked until its late answer, so a newer write of the same blocks
// waits for it and the newer data is what stays, also when the drive was
// detached and attached again meanwhile.
TEST_F(WriteBackTest, ANewerWriteOfAnAbortedBackgroundWritesBlocksLandsAfterIt) {
    struct Case {
        const char* name;
        Ending ending;
    };
    const Case cases[] = {
        {"bus reset", Ending::kBusReset},
        {"bus reset, then detach and attach", Ending::kBusResetThenReattach},
        {"detach and attach", Ending::kReattach},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->defer(kFirstWb);  // fetched now, carried out at its late answer
        Buffer older(4 * 4096), newer(4 * 4096), in(4 * 4096);
        Fill(older, 11);
        Fill(newer, 200);
        Answers& first = Kept();
        ASSERT_TRUE(Send(Rw16(true, 40, 4), older.data, older.length, &first));
        ASSERT_EQ(first.count, 1);
        ASSERT_EQ(server_->serve(1).size(), 1u);
        if (c.ending != Ending::kReattach) {
            ResetBus();
        }
        if (c.ending != Ending::kBusReset) {
            Reattach();
        }
        Answers& second = Kept();
        ASSERT_TRUE(Send(Rw16(true, 40, 4), newer.data, newer.length, &second));
        // Not before the older write's answer.
        EXPECT_FALSE(Until([&] { return second.count != 0; }, 5));
        server_->release(1, {kFirstWb});
        ASSERT_TRUE(Until([&] { return second.count != 0 && vd().wb_outstanding == 0; }));
        EXPECT_EQ(second.last.srb_status, SRB_STATUS_SUCCESS);
        Answers& read = Kept();
        ASSERT_TRUE(Send(Rw16(false, 40, 4), in.data, in.length, &read));
        ASSERT_TRUE(Until([&] { return read.count != 0; }));
        EXPECT_EQ(read.last.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(in.data, newer.data, in.length), 0);
        EXPECT_EQ(std::memcmp(Image(40), newer.data, newer.length), 0);
        EXPECT_FALSE(RangeOverlaps(vd().range_map, 0, ULONG(kGroupBlocks)));
        EXPECT_EQ(WbFreeCount(), kWbPoolSize);
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
        EXPECT_TRUE(server_->errors().empty());
        // The next case starts from a drive as attached.
        Reattach();
    }
}

TEST_F(WriteBackTest, AWriteBackIsRetriedUntilItsDriveIsDetached) {
    server_->set_status(kFirstWb, kDnrClear);
    Buffer data(4096);
    Answers write;
    ASSERT_TRUE(Send(Rw16(true, 0, 1), data.data, 4096, &write));
    ASSERT_EQ(write.count, 1);
    size_t fetched = 0;
    for (int i = 0; i < 10; ++i) {
        fetched += server_->serve(1).size();
        PollInDpc();
    }
    EXPECT_EQ(fetched, 10u);  // no limit on a background write's retries
    EXPECT_EQ(vd().wb_outstanding, 1);
    EXPECT_EQ(vd().error, 0);
    ASSERT_EQ(VdDetach(ext(), &vd()), STATUS_SUCCESS);
    // The command was still with the engine: its entry, pages and locked
    // block (in the map the slot keeps) come back with its late answer.
    ASSERT_NE(vd().range_map, nullptr);
    EXPECT_TRUE(RangeOverlaps(vd().range_map, kOffset, 1));
    EXPECT_EQ(WbFreeCount(), kWbPoolSize - 1);
    server_->serve(1);
    PollInDpc();
    EXPECT_FALSE(RangeOverlaps(vd().range_map, kOffset, 1));
    EXPECT_EQ(vd().aborted_wb, 0);
    EXPECT_EQ(WbFreeCount(), kWbPoolSize);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
}

TEST_F(WriteBackTest, FlushesWaitForTheLastBackgroundWriteAndEveryWaiterIsIssued) {
    Buffer data(4096);
    server_->hold(kFirstWb);
    Answers write;
    ASSERT_TRUE(Send(Rw16(true, 0, 1), data.data, 4096, &write));
    ASSERT_EQ(server_->serve(1).size(), 1u);
    std::vector<Answers> flushes(3);
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_TRUE(Send(kSync, nullptr, 0, &flushes[i], 10 + i));
    }
    EXPECT_EQ(vd().pending_flushes, 3);
    EXPECT_TRUE(server_->serve(1).empty());  // none issued while the write is out
    // While flushes wait, writes stay off the write-back path.
    Answers direct;
    ASSERT_TRUE(Send(Rw16(true, 50, 1), data.data, 4096, &direct));
    EXPECT_EQ(direct.count, 0);
    server_->release(1, {kFirstWb});
    ASSERT_TRUE(Until([&] {
        return flushes[0].count + flushes[1].count + flushes[2].count == 3 && direct.count == 1;
    }));
    for (const Answers& f : flushes) {
        EXPECT_EQ(f.count, 1);
        EXPECT_EQ(f.last.srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(vd().pending_flushes, 0);
    EXPECT_EQ(ext()->pending_flushes, 0);
}

TEST_F(WriteBackTest, AFlushThatMeetsAFullQueueIsIssuedLater) {
    Buffer data(4096);
    server_->hold(kFirstWb);
    Answers write, flush;
    ASSERT_TRUE(Send(Rw16(true, 0, 1), data.data, 4096, &write));
    ASSERT_EQ(server_->serve(1).size(), 1u);
    ASSERT_TRUE(Send(kSync, nullptr, 0, &flush, 10));
    // The write's answer reports a head that makes the ring look full when
    // the flush is issued.
    const USHORT tail = queue().sq_tail;
    server_->post(1, kFirstWb, 0, static_cast<USHORT>((tail + 1) & 1023));
    PollInDpc();
    // The poll wakes a retry thread, whose pass finds the ring still full and
    // marks the flush stalled again: look once the threads have settled.
    EXPECT_TRUE(WaitFor([&] { return ext()->flush_stalled == 1; }));
    EXPECT_EQ(flush.count, 0);
    EXPECT_EQ(vd().pending_flushes, 1);
    EXPECT_EQ(queue().sq_tail, tail);
    // The engine takes entries again (the head moves on); a retry pass
    // issues the flush.
    queue().sq_head = tail;
    ASSERT_TRUE(Until([&] { return flush.count != 0; }));
    EXPECT_EQ(flush.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(vd().pending_flushes, 0);
}

// ---- Range locks -----------------------------------------------------------

class RangeLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A map for a drive reaching past 2^28 blocks: the full size.
        map_ = NewRangeLockMap(1ULL << 40);
        ASSERT_EQ(map_->word_count, kRangeLockWords);
    }
    void TearDown() override { DeleteRangeLockMap(map_); }
    ULONG Word(ULONG index) const { return ULONG(map_->words[index]); }
    RangeLockMap* map_ = nullptr;
    RangeLockWord pairs[kMaxLockedWords];
    ULONG count = 0;
};

TEST_F(RangeLockTest, WordsAndMasksOfARange) {
    struct Case {
        const char* name;
        ULONG64 lba;
        ULONG blocks;
        std::vector<RangeLockWord> words;
    };
    const Case cases[] = {
        {"inside the first word", 3, 4, {{0, 0x78}}},
        {"a whole middle word", 64, 32, {{2, 0xFFFFFFFF}}},
        {"first, middle and last word", 30, 40, {{0, 0xC0000000}, {1, 0xFFFFFFFF}, {2, 0x3F}}},
        {"the last word of the map", (ULONG64(kRangeLockMask) << 5) + 31, 1, {{kRangeLockMask, 0x80000000}}},
        {"512 blocks off a boundary", 5, 512, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(LockRange(map_, c.lba, c.blocks, pairs, &count));
        if (!c.words.empty()) {
            ASSERT_EQ(count, c.words.size());
            for (ULONG i = 0; i < count; ++i) {
                EXPECT_EQ(pairs[i].word, c.words[i].word);
                EXPECT_EQ(pairs[i].mask, c.words[i].mask);
                EXPECT_EQ(Word(c.words[i].word), c.words[i].mask);
            }
        } else {
            EXPECT_EQ(count, kMaxLockedWords);
        }
        EXPECT_TRUE(RangeOverlaps(map_, c.lba + c.blocks - 1, 1));
        EXPECT_FALSE(RangeOverlaps(map_, c.lba + c.blocks, 1));
        UnlockRange(map_, pairs, count);
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(Word(pairs[i].word), 0u);
        }
    }
}

TEST_F(RangeLockTest, AConflictBacksOutCompletelyAndAliasesOnlyDelay) {
    RangeLockWord held[kMaxLockedWords];
    ULONG held_count = 0;
    ASSERT_TRUE(LockRange(map_, 100, 4, held, &held_count));  // word 3, bits 4..7
    // 40..103 takes words 1 and 2 before it meets word 3: all backed out.
    EXPECT_FALSE(LockRange(map_, 40, 64, pairs, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Word(1), 0u);
    EXPECT_EQ(Word(2), 0u);
    EXPECT_EQ(Word(3), 0xF0u);
    // Blocks 2^28 apart share a bit: the later one waits, nothing breaks.
    const ULONG64 alias = 100 + (1ULL << 28);
    EXPECT_TRUE(RangeOverlaps(map_, alias, 1));
    EXPECT_FALSE(LockRange(map_, alias, 1, pairs, &count));
    UnlockRange(map_, held, held_count);
    EXPECT_TRUE(LockRange(map_, alias, 1, pairs, &count));
    EXPECT_EQ(Word(3), 0x10u);
}

}  // namespace
}  // namespace virtport::testing
