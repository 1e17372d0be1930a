// Retry lists and retry threads, aborts by detach, bus reset and queue reset,
// and the adapter's removal with requests in flight.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "sim/kernel/locked_buffers.h"
#include "zelkodriver/windows/virtport/tests/engine_fixture.h"

namespace virtport::testing {
namespace {

using namespace std::chrono_literals;

constexpr USHORT kDnrClear = (1 << 9) | (0x05 << 1);
constexpr USHORT kDnrSet = 0x8000 | (0x02 << 1);
constexpr auto kRetryStep = 6ms;  // the default retry interval

// Counts the answers a request gets (it must get exactly one).
struct Answers {
    int count = 0;
    storport::ScsiResult last{};
};

class RetryTest : public DrivenEngineFixture {
  protected:
    void SetUp() override {
        DrivenEngineFixture::SetUp();
        CreateRetryThread(ext());
    }

    bool SendCounted(const std::vector<UCHAR>& cdb, void* data, ULONG length, Answers* answers,
                     UCHAR lun = 0, std::optional<ULONG> tag = std::nullopt) {
        return storport::send_scsi_async(
            adapter_, 0, lun, cdb, data, length,
            [answers](const storport::ScsiResult& r) {
                ++answers->count;
                answers->last = r;
            },
            tag);
    }

    // Serves queue 1 and polls it until `done` holds, letting the retry
    // threads run a pass between rounds; counts the commands fetched.
    bool ServeUntil(const std::function<bool()>& done, size_t* fetched = nullptr,
                    const std::function<void(size_t)>& after_fetch = nullptr, int rounds = 200) {
        return WaitFor(
            [&] {
                const size_t now = server_->serve(1).size();
                if (fetched != nullptr) {
                    *fetched += now;
                    if (now != 0 && after_fetch) {
                        after_fetch(*fetched);
                    }
                }
                PollInDpc();
                return done();
            },
            kRetryStep, rounds);
    }
};

TEST_F(RetryTest, ARequestWithoutPagesWaitsThenIsSubmittedAndCountedOnce) {
    vd().bounce_writes = 1;
    Buffer data(3 * 4096);
    for (size_t i = 0; i < data.length; ++i) {
        data.data[i] = static_cast<UCHAR>(i * 13 + 1);
    }
    sim::Faults::fail_always("zelko_alloc_pages", -12);
    const LONG submitted_before = ext()->submitted_count;
    Answers answers;
    ASSERT_TRUE(SendCounted(Rw16(true, 7, 3), data.data, 3 * 4096, &answers));
    // Several retry passes find no pages either.
    size_t fetched = 0;
    EXPECT_FALSE(ServeUntil([&] { return answers.count != 0; }, &fetched, nullptr, 10));
    EXPECT_EQ(answers.count, 0);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(vd().outstanding, 1);
    EXPECT_EQ(ext()->outstanding, 1);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    EXPECT_EQ(ext()->submitted_count, submitted_before + 1);

    sim::Faults::reset();
    ASSERT_TRUE(ServeUntil([&] { return answers.count != 0; }, &fetched));
    EXPECT_EQ(answers.count, 1);
    EXPECT_EQ(answers.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(std::memcmp(server_->image().data() + (kOffset + 7) * 4096, data.data, data.length),
              0);
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(ext()->submitted_count, submitted_before + 1);
    EXPECT_EQ(queue().outstanding, 0);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
}

// On the default pool of 256 pages a node: a request whose DMA pages and
// PRP list page outnumber a whole node fails on its first retry pass rather
// than waiting for pages that never come; one that fits waits while the
// pages are taken and goes once they are back.
class DefaultPoolRetryTest : public RetryTest {
  protected:
    DefaultPoolRetryTest() { pool_pages_ = 256; }
};

TEST_F(DefaultPoolRetryTest, ARequestNoPoolNodeHoldsFailsAndOneThatFitsWaitsForPages) {
    // As a drive's attach finds the pool.
    InterlockedExchange(&ext()->pool_pages, static_cast<LONG>(QueryPoolPages()));
    ASSERT_EQ(ext()->pool_pages, 256);
    vd().write_cache = 0;
    struct Case {
        ULONG blocks;
        size_t shift;  // a buffer off a page boundary always bounces
        ULONG bounce;
        bool write;
        bool fits;
    };
    const Case cases[] = {{512, 0, 1, true, false},  {512, 16, 0, true, false},
                          {256, 0, 1, true, false},  {512, 16, 0, false, false},
                          {255, 0, 1, true, true},   {255, 16, 0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, shift " << c.shift << ", bounce "
                                        << c.bounce << (c.write ? ", write" : ", read"));
        vd().bounce_writes = c.bounce;
        const size_t bytes = size_t(c.blocks) * 4096;
        Buffer data(bytes, c.shift);
        for (size_t i = 0; i < bytes; ++i) {
            data.data[i] = static_cast<UCHAR>(i * 5 + c.blocks);
        }
        // Another request's pages: only one page of the node is free.
        std::vector<PVOID> taken(255);
        ASSERT_EQ(zelko_alloc_pages(0, 255, taken.data()), 0);
        Answers answers;
        ASSERT_TRUE(SendCounted(Rw16(c.write, 0, c.blocks), data.data, ULONG(bytes), &answers));
        size_t fetched = 0;
        const bool answered = ServeUntil([&] { return answers.count != 0; }, &fetched, nullptr, 10);
        EXPECT_EQ(answered, !c.fits);
        zelko_free_pages(0, 255, taken.data());
        if (c.fits) {
            ASSERT_TRUE(ServeUntil([&] { return answers.count != 0; }, &fetched));
        }
        EXPECT_EQ(answers.count, 1);
        EXPECT_EQ(answers.last.srb_status,
                  c.fits ? UCHAR(SRB_STATUS_SUCCESS) : UCHAR(SRB_STATUS_INVALID_REQUEST));
        EXPECT_EQ(fetched, c.fits ? 1u : 0u);
        if (c.fits && c.write) {
            EXPECT_EQ(std::memcmp(server_->image().data() + kOffset * 4096, data.data, bytes), 0);
        }
        EXPECT_EQ(vd().outstanding, 0);
        EXPECT_EQ(ext()->outstanding, 0);
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    }
    EXPECT_TRUE(sim::kernel::dbg_contains("VD(0,0): 2097152 bytes exceed the DMA pool, request refused\n"));
}

TEST_F(RetryTest, DnrClearAnswersAreRetriedAndTheSixthSubmissionAnswersBusy) {
    struct Case {
        const char* name;
        size_t failures;  // answers with DNR clear before the status clears
        UCHAR status;
        UCHAR scsi_status;
        size_t fetched;
    };
    const Case cases[] = {
        {"two failures", 2, SRB_STATUS_SUCCESS, 0, 3},
        {"five failures", 5, SRB_STATUS_SUCCESS, 0, 6},
        {"always failing", 100, SRB_STATUS_BUSY, 8, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(server_->image().data() + (kOffset + 3) * 4096, 0x5C, 4096);
        Buffer in(4096);
        server_->set_status(0, kDnrClear);
        Answers answers;
        ASSERT_TRUE(SendCounted(Rw16(false, 3, 1), in.data, 4096, &answers, 0, 0));
        size_t fetched = 0;
        ASSERT_TRUE(ServeUntil([&] { return answers.count != 0; }, &fetched, [&](size_t n) {
            if (n >= c.failures) {
                server_->set_status(0, 0);
            }
        }));
        EXPECT_EQ(answers.count, 1);
        EXPECT_EQ(answers.last.srb_status, c.status);
        EXPECT_EQ(answers.last.scsi_status, c.scsi_status);
        EXPECT_EQ(fetched, c.fetched);
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(in.data[0], 0x5C);  // retried reads come back through DMA pages
            EXPECT_EQ(in.data[4095], 0x5C);
        }
        EXPECT_EQ(vd().outstanding, 0);
        EXPECT_EQ(ext()->outstanding, 0);
        EXPECT_EQ(queue().outstanding, 0);
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    }
    EXPECT_TRUE(server_->errors().empty());
}

TEST_F(RetryTest, DnrSetAnswersAndFlushesAreNeverRetried) {
    Buffer in(4096);
    server_->set_status(0, kDnrSet);
    Answers read;
    ASSERT_TRUE(SendCounted(Rw16(false, 0, 1), in.data, 4096, &read, 0, 0));
    size_t fetched = 0;
    ASSERT_TRUE(ServeUntil([&] { return read.count != 0; }, &fetched));
    EXPECT_EQ(read.last.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);

    server_->set_status(1, kDnrClear);
    Answers flush;
    ASSERT_TRUE(SendCounted({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, &flush, 0, 1));
    ASSERT_TRUE(ServeUntil([&] { return flush.count != 0; }, &fetched));
    EXPECT_EQ(flush.last.srb_status, SRB_STATUS_BUSY);
    // A few more passes: nothing is sent again.
    ServeUntil([] { return false; }, &fetched, nullptr, 10);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(read.count, 1);
    EXPECT_EQ(flush.count, 1);
    EXPECT_EQ(vd().pending_flushes, 0);
}

TEST_F(RetryTest, DetachingADriveLeavesTheSameDriveOfAnotherGroupAlone) {
    MakeWorking(1, {3});
    LinkQueues(1);
    for (ULONG g : {0u, 1u}) {
        DgRecord& dg = ext()->dg[g];
        dg.size_blocks = kGroupBlocks;
        dg.vd[3].size_blocks = kDriveBlocks;
        dg.vd[3].bounce_writes = 1;
    }
    MakeWorking(0, {3});
    vd(3).size_blocks = kDriveBlocks;
    sim::Faults::fail_always("zelko_alloc_pages", -12);
    Buffer data(4096);
    Answers ours, theirs;
    ASSERT_TRUE(SendCounted(Rw16(true, 0, 1), data.data, 4096, &ours, 3));
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 1, 3, Rw16(true, 0, 1), data.data, 4096,
                                          [&](const storport::ScsiResult& r) {
                                              ++theirs.count;
                                              theirs.last = r;
                                          }));
    ASSERT_EQ(VdDetach(ext(), &vd(3)), STATUS_SUCCESS);
    EXPECT_EQ(ours.count, 1);
    EXPECT_EQ(ours.last.srb_status, SRB_STATUS_ABORTED);
    EXPECT_EQ(theirs.count, 0);
    EXPECT_EQ(ext()->dg[1].vd[3].outstanding, 1);
    // Once pages are there again the other group's request goes to its own
    // queues.
    VirtualQueueServer other(1, kGroupBlocks);
    sim::Faults::reset();
    ASSERT_TRUE(WaitFor(
        [&] {
            other.serve(1);
            PollCompletionQueue(&ext()->dg[1].queues[0], 64);
            return theirs.count != 0;
        },
        kRetryStep, 200));
    EXPECT_EQ(theirs.last.srb_status, SRB_STATUS_SUCCESS);
}

// ---- Aborts: the request's place x what ends it ------------------------------

// A detach running on another thread has raised its mark (or ended) and
// then blocked: its aborts are done.
void WaitUntilDetachWaits(VirtportAdapter* adapter, VdRecord* drive) {
    while (InterlockedCompareExchange(&adapter->vd_destroy_in_progress, 0, 0) == 0 &&
           drive->state != 0) {
        std::this_thread::yield();
    }
    sim::Clock::settle();
}

enum class Place {
    kRetryList,
    kHeld,
    kCallerPageRead,
    kCallerPageWrite,
    kFlushWaiter,
    kFlushWaiterWithError
};
enum class End { kDetach, kTimeoutBusReset, kQueueReset };

const char* Name(Place place) {
    switch (place) {
        case Place::kRetryList:
            return "RetryList";
        case Place::kHeld:
            return "HeldInTheEngine";
        case Place::kCallerPageRead:
            return "CallerPageReadHeld";
        case Place::kCallerPageWrite:
            return "CallerPageWriteHeld";
        case Place::kFlushWaiter:
            return "FlushWaiter";
        case Place::kFlushWaiterWithError:
            return "FlushWaiterOfAFailedDrive";
    }
    return "";
}

const char* Name(End end) {
    switch (end) {
        case End::kDetach:
            return "Detach";
        case End::kTimeoutBusReset:
            return "TimeoutBusReset";
        case End::kQueueReset:
            return "QueueReset";
    }
    return "";
}

class AbortTest : public DrivenEngineFixture,
                  public ::testing::WithParamInterface<std::tuple<Place, End>> {
  protected:
    // The status the request ends with; 0: it does not end (it stays where
    // it is).
    static UCHAR Expected(Place place, End end) {
        switch (place) {
            case Place::kRetryList:
                return end == End::kQueueReset ? 0 : SRB_STATUS_ABORTED;
            case Place::kHeld:
            case Place::kCallerPageRead:
            case Place::kCallerPageWrite:
                return end == End::kDetach ? SRB_STATUS_NO_DEVICE : SRB_STATUS_BUS_RESET;
            case Place::kFlushWaiter:
                // A queue reset issues the waiter (it ended the background
                // writes): it completes when the engine answers.
                return end == End::kDetach            ? SRB_STATUS_NO_DEVICE
                       : end == End::kTimeoutBusReset ? SRB_STATUS_BUS_RESET
                                                      : SRB_STATUS_SUCCESS;
            case Place::kFlushWaiterWithError:
                return SRB_STATUS_ERROR;
        }
        return 0;
    }
};

TEST_P(AbortTest, EveryRequestEndsOnceWithItsStatus) {
    const auto [place, end] = GetParam();
    constexpr USHORT kCid = 5;  // lun 0, tag 5
    if (end == End::kTimeoutBusReset) {
        storport::set_request_timeout(adapter_, 10);
    }
    Buffer buffer(4096);
    Answers answers;
    auto record = [&answers](const storport::ScsiResult& r) {
        ++answers.count;
        answers.last = r;
    };
    const bool caller_pages = place == Place::kCallerPageRead || place == Place::kCallerPageWrite;
    vd().bounce_writes = caller_pages ? 0 : 1;
    switch (place) {
        case Place::kRetryList:
            sim::Faults::fail_always("zelko_alloc_pages", -12);
            ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(true, 0, 1), buffer.data,
                                                  4096, record, kCid));
            sim::Faults::reset();
            break;
        case Place::kHeld:
        case Place::kCallerPageRead:
        case Place::kCallerPageWrite:
            server_->hold(kCid);
            ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0,
                                                  Rw16(place != Place::kCallerPageRead, 0, 1),
                                                  buffer.data,
                                                  4096, record, kCid));
            ASSERT_EQ(server_->serve(1).size(), 1u);
            break;
        case Place::kFlushWaiter:
        case Place::kFlushWaiterWithError:
            vd().error = place == Place::kFlushWaiterWithError ? 1 : 0;
            vd().wb_outstanding = 1;  // a write-back keeps the flush waiting
            ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                  nullptr, 0, record, kCid));
            vd().wb_outstanding = 0;
            break;
    }
    ASSERT_EQ(answers.count, 0);
    const size_t pages_before = sim::zelkodriver::pages_in_use(0);

    std::thread detach;
    std::atomic<bool> detached{false};
    switch (end) {
        case End::kDetach:
            detach = std::thread([&] {
                sim::Clock::Thread registered;
                EXPECT_EQ(VdDetach(ext(), &vd()), STATUS_SUCCESS);
                detached = true;
            });
            // Until it has aborted and waits (a read into the caller's pages)
            // or has ended.
            WaitUntilDetachWaits(ext(), &vd());
            break;
        case End::kTimeoutBusReset:
            sim::kernel::advance(11s);
            EXPECT_EQ(storport::bus_reset_count(adapter_), 1u);
            break;
        case End::kQueueReset:
            ASSERT_EQ(DgResetQueues(&ext()->dg[0]), STATUS_SUCCESS);
            break;
    }
    const UCHAR expected = Expected(place, end);
    if (caller_pages && end != End::kQueueReset) {
        // Its pages are the caller's: it ends only when the engine answers.
        sim::Clock::settle();
        EXPECT_EQ(answers.count, 0);
        server_->release(1, {kCid});
        PollInDpc();
    }
    if ((place == Place::kFlushWaiter || place == Place::kFlushWaiterWithError) &&
        end == End::kQueueReset) {
        EXPECT_EQ(answers.count, 0);
        server_->serve(1);
        PollInDpc();
    }
    if (detach.joinable()) {
        // Its wait moves on with virtual time.
        EXPECT_TRUE(WaitFor([&] { return detached.load(); }, 1ms));
        detach.join();
    }
    if (expected == 0) {
        EXPECT_EQ(answers.count, 0);
        // It ends the ordinary way later.
        FlushRetryLists(ext());
        CompleteFlushWaiters(&vd(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(answers.count, 1);
    } else {
        ASSERT_EQ(answers.count, 1);
        EXPECT_EQ(answers.last.srb_status & 0x3F, expected);
    }
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
    EXPECT_EQ(ext()->pending_flushes, 0);
    EXPECT_EQ(storport::pending_request_count(adapter_), 0u);
    if (place == Place::kHeld && end != End::kQueueReset) {
        // The aborted command's pages stay reserved until its late answer.
        EXPECT_EQ(sim::zelkodriver::pages_in_use(0), pages_before);
        server_->release(1, {kCid});
        PollInDpc();
        EXPECT_EQ(answers.count, 1);
    }
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    EXPECT_EQ(sim::kernel::locked_buffer_count(), 0u);
    EXPECT_TRUE(sim::kernel::bug_checks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    PlacesAndEnds, AbortTest,
    ::testing::Combine(::testing::Values(Place::kRetryList, Place::kHeld, Place::kCallerPageRead,
                                         Place::kCallerPageWrite, Place::kFlushWaiter,
                                         Place::kFlushWaiterWithError),
                       ::testing::Values(End::kDetach, End::kTimeoutBusReset, End::kQueueReset)),
    [](const auto& info) {
        return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param));
    });

class LateCompletionTest : public DrivenEngineFixture {};

TEST_F(LateCompletionTest, ALateEntryIsSkippedAndOnlyThenFreesItsPagesAndIdentifier) {
    vd().bounce_writes = 1;
    Buffer buffer(3 * 4096);
    server_->hold(9);
    Answers first;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(true, 0, 3), buffer.data, 3 * 4096,
                                          [&](const storport::ScsiResult& r) {
                                              ++first.count;
                                              first.last = r;
                                          },
                                          9));
    ASSERT_EQ(server_->serve(1).size(), 1u);
    const size_t held = sim::zelkodriver::pages_in_use(0);
    EXPECT_EQ(held, 4u);  // three data pages and the list page
    ResetBus();
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.last.srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), held);

    // A new request with the same identifier meets the reserved slot: it is
    // answered busy, and the port sends it again later.
    storport::set_busy_retries(adapter_, 20, 1ms);
    Answers second;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(true, 0, 3), buffer.data,
                                          3 * 4096,
                                          [&](const storport::ScsiResult& r) {
                                              ++second.count;
                                              second.last = r;
                                          },
                                          9));
    sim::kernel::advance(3ms);
    EXPECT_EQ(second.count, 0);
    EXPECT_EQ(server_->serve(1).size(), 0u);

    // The late answer is skipped; only now do the pages and the slot return.
    server_->release(1, {9});
    PollInDpc();
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    server_->set_status(9, 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            server_->serve(1);
            PollInDpc();
            return second.count != 0;
        },
        1ms, 50));
    EXPECT_EQ(second.last.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(vd().outstanding, 0);
    EXPECT_EQ(ext()->outstanding, 0);
}

// A request that found its drive working just before a detach marked it
// finishes its submission before the detach aborts: the detach waits for it
// and only then ends what the engine holds.
TEST_F(LateCompletionTest, ADetachWaitsForARequestThatFoundTheDriveBeforeItsMark) {
    vd().bounce_writes = 1;
    Buffer buffer(4096);
    server_->hold(5);
    Answers held;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(true, 0, 1), buffer.data, 4096,
                                          [&](const storport::ScsiResult& r) {
                                              ++held.count;
                                              held.last = r;
                                          },
                                          5));
    ASSERT_EQ(server_->serve(1).size(), 1u);
    // A request between its check of the drive and its submission.
    ASSERT_TRUE(EnterDrive(&vd()));
    std::atomic<bool> detached{false};
    std::thread detach = sim::Clock::start_thread([&] {
        EXPECT_EQ(VdDetach(ext(), &vd()), STATUS_SUCCESS);
        detached = true;
    });
    EXPECT_TRUE(WaitFor([&] { return vd().state != kVdWorking; }, 1ms));
    // Marked, and waiting on the virtual clock: nothing aborted yet.
    EXPECT_FALSE(WaitFor([&] { return detached.load() || held.count != 0; }, 1ms, 30));
    EXPECT_FALSE(EnterDrive(&vd()));  // a later request sees the mark
    LeaveDrive(&vd());
    EXPECT_TRUE(WaitFor([&] { return detached.load(); }, 1ms));
    detach.join();
    ASSERT_EQ(held.count, 1);
    EXPECT_EQ(held.last.srb_status & 0x3F, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(vd().entering, 0);
    server_->release(1, {5});
    PollInDpc();
    EXPECT_EQ(held.count, 1);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
}

TEST_F(LateCompletionTest, DetachAgainstASilentEngineEnds) {
    vd().bounce_writes = 1;
    Buffer buffer(4096);
    std::vector<Answers> answers(3);
    for (ULONG tag = 0; tag < 3; ++tag) {
        server_->hold(static_cast<USHORT>(tag));
        ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(tag != 1, tag, 1),
                                              buffer.data, 4096,
                                              [&answers, tag](const storport::ScsiResult& r) {
                                                  ++answers[tag].count;
                                                  answers[tag].last = r;
                                              },
                                              tag));
    }
    server_->serve(1);
    EXPECT_EQ(VdDetach(ext(), &vd()), STATUS_SUCCESS);
    for (const Answers& a : answers) {
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(a.last.srb_status, SRB_STATUS_NO_DEVICE);
    }
}

TEST_F(LateCompletionTest, DetachWithACallerPageReadEndsWhenTheQueuesAreReset) {
    vd().bounce_writes = 0;
    Buffer buffer(4096);
    server_->hold(2);
    Answers read;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(false, 0, 1), buffer.data, 4096,
                                          [&](const storport::ScsiResult& r) {
                                              ++read.count;
                                              read.last = r;
                                          },
                                          2));
    server_->serve(1);
    std::atomic<bool> ended{false};
    std::thread detach([&] {
        sim::Clock::Thread registered;
        EXPECT_EQ(VdDetach(ext(), &vd()), STATUS_SUCCESS);
        ended = true;
    });
    WaitUntilDetachWaits(ext(), &vd());
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(read.count, 0);
    ASSERT_EQ(DgResetQueues(&ext()->dg[0]), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 1ms));
    detach.join();
    EXPECT_TRUE(ended.load());
    ASSERT_EQ(read.count, 1);
    EXPECT_EQ(read.last.srb_status, SRB_STATUS_BUS_RESET);
}

// ---- Threads -------------------------------------------------------------

class RetryThreadTest : public DrivenEngineFixture {
  protected:
    static std::vector<UCHAR> AttachParams(ULONG vd_id) {
        std::vector<UCHAR> p(392, 0);
        const ULONG64 offset = 0, size = 64;
        const ULONG dg = 0;
        std::memcpy(p.data(), &offset, 8);
        std::memcpy(p.data() + 8, &size, 8);
        std::memcpy(p.data() + 16, &dg, 4);
        std::memcpy(p.data() + 20, &vd_id, 4);
        p[383] = 5;
        return p;
    }
    size_t ContextsWithThreads() {
        size_t count = 0;
        for (ULONG i = 0; i < ext()->queue_count; ++i) {
            count += ext()->cpu_ctx[i].retry_thread != nullptr;
        }
        return count;
    }
};

TEST_F(RetryThreadTest, TheLastDetachEndsThemAndAnAttachStartsOnePerContext) {
    const size_t before = sim::kernel::system_thread_count();  // the activity monitor
    ASSERT_EQ(ext()->queue_count, 8u);
    ASSERT_EQ(VdDetach(ext(), &vd(0)), STATUS_SUCCESS);
    ASSERT_EQ(VdDetach(ext(), &vd(7)), STATUS_SUCCESS);
    ASSERT_EQ(VdAttach(ext(), AttachParams(1).data()), STATUS_SUCCESS);
    EXPECT_EQ(ContextsWithThreads(), 8u);
    EXPECT_EQ(sim::kernel::system_thread_count(), before + 8);
    ASSERT_EQ(VdAttach(ext(), AttachParams(2).data()), STATUS_SUCCESS);
    EXPECT_EQ(sim::kernel::system_thread_count(), before + 8);
    ASSERT_EQ(VdDetach(ext(), &ext()->dg[0].vd[1]), STATUS_SUCCESS);
    EXPECT_EQ(ContextsWithThreads(), 8u);
    ASSERT_EQ(VdDetach(ext(), &ext()->dg[0].vd[2]), STATUS_SUCCESS);
    // Every thread has ended, not only been told to.
    EXPECT_EQ(ContextsWithThreads(), 0u);
    EXPECT_EQ(sim::kernel::system_thread_count(), before);
    // Right after a detach an attach starts them again.
    ASSERT_EQ(VdAttach(ext(), AttachParams(1).data()), STATUS_SUCCESS);
    EXPECT_EQ(ContextsWithThreads(), 8u);
    // Bound to their processors.
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(ext()->cpu_ctx[i].affinity.Mask, KAFFINITY(1) << i);
    }
}

TEST_F(RetryThreadTest, ACreationFaultIsLoggedAndDetachStillDrains) {
    ASSERT_EQ(VdDetach(ext(), &vd(0)), STATUS_SUCCESS);
    ASSERT_EQ(VdDetach(ext(), &vd(7)), STATUS_SUCCESS);
    sim::kernel::dbg_clear();
    sim::Faults::fail_always("PsCreateSystemThread", static_cast<int64_t>(0xC000009A));
    ASSERT_EQ(VdAttach(ext(), AttachParams(1).data()), STATUS_SUCCESS);
    sim::Faults::reset();
    EXPECT_EQ(ContextsWithThreads(), 0u);
    EXPECT_NE(sim::kernel::dbg_text().find("CreateRetryThread failed. status=C000009A"),
              std::string::npos);
    VdRecord& drive = ext()->dg[0].vd[1];
    drive.bounce_writes = 1;
    sim::Faults::fail_always("zelko_alloc_pages", -12);
    Buffer buffer(4096);
    Answers answers;
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 1, Rw16(true, 0, 1), buffer.data, 4096,
                                          [&](const storport::ScsiResult& r) {
                                              ++answers.count;
                                              answers.last = r;
                                          }));
    sim::Faults::reset();
    EXPECT_EQ(answers.count, 0);
    ASSERT_EQ(VdDetach(ext(), &drive), STATUS_SUCCESS);
    ASSERT_EQ(answers.count, 1);
    EXPECT_EQ(answers.last.srb_status, SRB_STATUS_ABORTED);
}

// ---- Removal ---------------------------------------------------------------

class RemovalTest : public RetryTest {};

TEST_F(RemovalTest, RemovalWithRequestsInFlightEndsEachOnceAndLeavesNothing) {
    Buffer listed(4096), held(4096), caller(4096);
    std::vector<Answers> answers(3);
    auto record = [&answers](int i) {
        return [&answers, i](const storport::ScsiResult& r) {
            ++answers[i].count;
            answers[i].last = r;
        };
    };
    vd().bounce_writes = 1;
    sim::Faults::fail_always("zelko_alloc_pages", -12);
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(true, 0, 1), listed.data, 4096,
                                          record(0)));
    sim::Faults::reset();
    server_->hold(1);
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(true, 1, 1), held.data, 4096,
                                          record(1), 1));
    vd().bounce_writes = 0;
    server_->hold(2);
    ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(false, 2, 1), caller.data, 4096,
                                          record(2), 2));
    server_->serve(1);
    const size_t monitor_and_retry = sim::kernel::system_thread_count();
    EXPECT_GE(monitor_and_retry, 9u);
    Remove();
    for (const Answers& a : answers) {
        EXPECT_EQ(a.count, 1);
    }
    EXPECT_EQ(sim::kernel::system_thread_count(), 0u);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
    EXPECT_EQ(sim::zelkodriver::pages_in_use(0), 0u);
    EXPECT_EQ(sim::kernel::locked_buffer_count(), 0u);
    EXPECT_TRUE(sim::kernel::bug_checks().empty());
    // The late answers find nothing to end.
    server_->release(1, {1, 2});
    for (const Answers& a : answers) {
        EXPECT_EQ(a.count, 1);
    }
}

}  // namespace
}  // namespace virtport::testing
