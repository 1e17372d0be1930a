// The simulated kernel's services as drivers see them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/kernel.h"

#if defined(__SANITIZE_ADDRESS__)
// Compilers announce AddressSanitizer either by this predefined macro or through __has_feature.
// Both are folded into one name that guards the poisoning checks.
#define ZELKO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with the test for __has_feature, because a preprocessor that lacks it
// could not parse the call.
#define ZELKO_TEST_ASAN 1
#endif
#endif
#ifdef ZELKO_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using sim::kernel::BugCheck;

// Runs each test on a fresh kernel under the virtual clock, where timers and queued work move only
// when the test runs or advances them, unless the test itself changes the clock or the dispatch
// mode.
class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        // Needed for every test, since OnThreadsTimersFireWithoutTheTest switches to the real
        // clock and does not switch back.
        sim::Clock::use_virtual(true);
        sim::kernel::reset();
    }
    void TearDown() override {
        sim::kernel::reset();
        // Clears faults that a test armed but did not use up, so that they cannot hit a later one.
        sim::Faults::reset();
    }
};

// Formats through vDbgPrintEx and returns the captured text. Clearing first makes the result this
// call's output alone, so it also discards records that a test printed earlier.
std::string Print(const char* format, ...) {
    sim::kernel::dbg_clear();
    va_list args;
    va_start(args, format);
    vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, args);
    va_end(args);
    return sim::kernel::dbg_text();
}

// ---- Debug output --------------------------------------------------------

TEST_F(KernelTest, DebugOutputFollowsThePlatformsFormats) {
    // The top bit is set, so signed and unsigned formats show it differently: as %lu it is
    // 3221225626.
    const ULONG word = 0xC000009A;
    const ULONG64 wide = 0x1122334455667788ULL;
    const WCHAR name[] = u"zelko_server.exe";
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    const LONG negative = -5;
    EXPECT_EQ(Print("%lx|%08X|%X", word, word, word), "c000009a|C000009A|C000009A");
    // LONG and ULONG have 32 bits on this platform, so %ld and %lu must read 32-bit values even
    // where the host's own long is wider.
    EXPECT_EQ(Print("%ld|%d|%lu", negative, negative, word), "-5|-5|3221225626");
    EXPECT_EQ(Print("%I64x|%llx", wide, wide), "1122334455667788|1122334455667788");
    // A pointer prints as 16 digits, zero-padded and without a 0x prefix.
    EXPECT_EQ(Print("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234");
    // %ws and %S take 16-bit text, while %wZ takes a pointer to a UNICODE_STRING and not its
    // buffer.
    EXPECT_EQ(Print("%s|%ws|%S|%wZ", "abc", name, name, &text),
              "abc|zelko_server.exe|zelko_server.exe|zelko_server.exe");
    EXPECT_EQ(Print("%-4d|%4s|%%|%c", 7, "x", 'z'), "7   |   x|%|z");
    // %hx keeps the low 16 bits, so 0x12345 prints as 2345.
    EXPECT_EQ(Print("%hx|%zu", 0x12345, static_cast<size_t>(42)), "2345|42");
}

TEST_F(KernelTest, DebugRecordsKeepComponentAndLevel) {
    DbgPrintEx(77, 0, "[ZELKO Error]");
    DbgPrintEx(77, 3, "n=%d\n", 3);
    const auto records = sim::kernel::dbg_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].component, 77u);
    EXPECT_EQ(records[1].level, 3u);
    // The text is the records joined as they came: no newline is added after the first, which has
    // none of its own.
    EXPECT_EQ(sim::kernel::dbg_text(), "[ZELKO Error]n=3\n");
}

// ---- Pool ----------------------------------------------------------------

// Large blocks are kept after release and given again for the same size:
// cleared or filled as the new caller asks, never with the old contents, and
// not usable while kept.
TEST_F(KernelTest, ALargeBlockGivenAgainIsClearedOrFilledAsAsked) {
    constexpr size_t kSize = 256 * 1024;
    // The second round matters: its uninitialised request follows the release of a block filled
    // with 0x22, so a handover to each kind of request is tried after a block with old contents.
    for (int round = 0; round < 2; ++round) {
        auto* raw = static_cast<UCHAR*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, kSize, PoolTag("BIGB")));
        ASSERT_NE(raw, nullptr);
        // Uninitialised pool is filled with 0xA5, which makes a driver that reads it before
        // writing stand out.
        EXPECT_EQ(raw[0], 0xA5);
        EXPECT_EQ(raw[kSize - 1], 0xA5);
        std::memset(raw, 0x11, kSize);
        ExFreePoolWithTag(raw, PoolTag("BIGB"));
#ifdef ZELKO_TEST_ASAN
        // Only the address is passed on, so the check itself does not touch the released block.
        EXPECT_TRUE(__asan_address_is_poisoned(raw));
        EXPECT_TRUE(__asan_address_is_poisoned(raw + kSize - 1));
#endif
        auto* zeroed =
            static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kSize, PoolTag("BIGB")));
        ASSERT_NE(zeroed, nullptr);
        // Counting first lets one assertion cover all 262144 bytes instead of making one for each.
        size_t nonzero = 0;
        for (size_t i = 0; i < kSize; ++i) {
            nonzero += zeroed[i] != 0;
        }
        EXPECT_EQ(nonzero, 0u);
        std::memset(zeroed, 0x22, kSize);
        ExFreePoolWithTag(zeroed, PoolTag("BIGB"));
    }
    EXPECT_EQ(sim::kernel::pool_outstanding("BIGB"), 0u);
}

TEST_F(KernelTest, PoolCountsTaggedBlocksAndFailsOnRequest) {
    auto* zeroed = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, PoolTag("ABCD")));
    auto* raw = static_cast<UCHAR*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 64, PoolTag("ABCD")));
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(raw, nullptr);
    // The OR is zero only if both the first and the last byte are.
    EXPECT_EQ(zeroed[0] | zeroed[63], 0);
    EXPECT_NE(raw[0], 0);  // fresh pool is not zero by chance
    EXPECT_EQ(sim::kernel::pool_outstanding("ABCD"), 2u);

    // The fault's name includes the tag, so the WXYZ allocation fails while the EFGH one right
    // after it succeeds.
    sim::Faults::fail_call("ExAllocatePool2:WXYZ", 1, 1);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, PoolTag("WXYZ")), nullptr);
    void* other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, PoolTag("EFGH"));
    EXPECT_NE(other, nullptr);

    ExFreePoolWithTag(zeroed, PoolTag("ABCD"));
    ExFreePool(raw);
    // The refused free leaves the block allocated, which is why the free with the right tag below
    // works.
    EXPECT_THROW(ExFreePoolWithTag(other, PoolTag("ABCD")), BugCheck);  // wrong tag
    ExFreePoolWithTag(other, PoolTag("EFGH"));
    EXPECT_THROW(ExFreePool(other), BugCheck);  // freed twice
    EXPECT_EQ(sim::kernel::pool_outstanding(), 0u);
    // Each bug check is recorded as well as thrown, so the two that were caught above still show
    // up here.
    EXPECT_EQ(sim::kernel::bug_checks(), (std::vector<ULONG>{BAD_POOL_CALLER, BAD_POOL_CALLER}));
}

// ---- IRQL and locks ------------------------------------------------------

TEST_F(KernelTest, WaitsAtDispatchLevelAreBugChecks) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Taking the spin lock is what raises this thread to DISPATCH_LEVEL for the checks that
    // follow.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    LARGE_INTEGER zero{};
    // A zero timeout only polls and never blocks, so it is allowed at DISPATCH_LEVEL and reports
    // the unsignalled event as a timeout.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    LARGE_INTEGER second;
    // Negative times are relative and counted in 100 ns units: 10000000 of them make one second.
    second.QuadPart = -10000000;
    EXPECT_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &second), BugCheck);
    EXPECT_THROW(KeDelayExecutionThread(KernelMode, FALSE, &second), BugCheck);
    // The bug checks came as exceptions and left the lock held and the level raised, so both can
    // still be undone in the normal way.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST_F(KernelTest, ASpinLockAcquiredTwiceOnOneThreadIsABugCheck) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    KIRQL old;
    // The lock was taken through the queued interface and is tried again through the plain one.
    // Both have to share one idea of the owner for this to be a bug check and not an endless spin.
    EXPECT_THROW(KeAcquireSpinLock(&lock, &old), BugCheck);
}

// ---- DPCs and timers -----------------------------------------------------

struct DpcLog {
    // Milliseconds since start_ms, one entry for each run of the DPC; irql gets its entry in the
    // same call, so the two stay in step.
    std::vector<int64_t> at_ms;
    std::vector<KIRQL> irql;
    int64_t start_ms = 0;
};

void RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* log = static_cast<DpcLog*>(context);
    // Interrupt time is in 100 ns units, so 10000 of them make a millisecond.
    log->at_ms.push_back(KeQueryInterruptTime() / 10000 - log->start_ms);
    log->irql.push_back(KeGetCurrentIrql());
}

TEST_F(KernelTest, PeriodicTimersFireOnTheVirtualClockInOrder) {
    DpcLog log;
    log.start_ms = KeQueryInterruptTime() / 10000;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -10 * 10000;  // 10 ms
    // FALSE says that the timer was not already armed.
    EXPECT_FALSE(KeSetTimerEx(&timer, due, 10, &dpc));
    EXPECT_EQ(sim::kernel::run_pending(), 0u);  // nothing is due yet
    // The first expiry is at 10 ms and the period is 10 ms, so 35 ms covers 10, 20 and 30 and
    // stops short of 40.
    sim::kernel::advance(35ms);
    EXPECT_EQ(log.at_ms, (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(log.irql, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL}));
    // A notification timer stays signalled after it expires; a synchronization timer would be
    // reset by a satisfied wait.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // TRUE because a periodic timer is armed again after each expiry. Once it is cancelled, the
    // further 50 ms must add no entry.
    EXPECT_TRUE(KeCancelTimer(&timer));
    sim::kernel::advance(50ms);
    EXPECT_EQ(log.at_ms.size(), 3u);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);
}

TEST_F(KernelTest, ADpcIsQueuedOnceUntilItRuns) {
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // A DPC object can be in the queue once, so the second insert changes nothing and says so by
    // returning FALSE.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(sim::kernel::queued_dpc_count(), 1u);
    EXPECT_EQ(sim::kernel::run_pending(), 1u);
    // Once it has run it can be queued again. This time it is removed before it runs, so the log
    // keeps its single entry.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_EQ(sim::kernel::run_pending(), 0u);
    EXPECT_EQ(log.at_ms.size(), 1u);
}

struct ExTimerLog {
    std::atomic<int> fired{0};
    KIRQL irql = PASSIVE_LEVEL;
};

void CountExTimer(PEX_TIMER, PVOID context) {
    auto* log = static_cast<ExTimerLog*>(context);
    // Stored before the count is raised, so code that sees the new count also sees the level that
    // belongs to it.
    log->irql = KeGetCurrentIrql();
    ++log->fired;
}

TEST_F(KernelTest, ExecutiveTimersKeepTheirSetParameters) {
    ExTimerLog log;
    PEX_TIMER timer = ExAllocateTimer(CountExTimer, &log, EX_TIMER_HIGH_RESOLUTION);
    ASSERT_NE(timer, nullptr);
    EXT_SET_PARAMETERS parameters;
    ExInitializeSetTimerParameters(&parameters);
    parameters.NoWakeTolerance = 60000;
    // Due time and period are both 20000 units of 100 ns. Advancing 7 ms passes the expiries at 2,
    // 4 and 6 ms, hence the three calls.
    ExSetTimer(timer, -20000, 20000, &parameters);  // 2 ms, every 2 ms
    sim::kernel::advance(7ms);
    EXPECT_EQ(log.fired, 3);
    EXPECT_EQ(log.irql, DISPATCH_LEVEL);
    const auto state = sim::kernel::ex_timer_state(timer);
    ASSERT_TRUE(state.has_value());
    // Still armed after firing, because the period set it again; the tolerance given at the start
    // is kept too.
    EXPECT_TRUE(state->armed);
    EXPECT_EQ(state->no_wake_tolerance, 60000);
    // Returns TRUE because the deletion cancelled a timer that was still armed.
    EXPECT_TRUE(ExDeleteTimer(timer, TRUE, TRUE, nullptr));
    EXPECT_EQ(sim::kernel::ex_timer_count(), 0u);
    EXPECT_EQ(sim::kernel::armed_timer_count(), 0u);

    sim::Faults::fail_call("ExAllocateTimer", 1, 1);
    EXPECT_EQ(ExAllocateTimer(CountExTimer, &log, 0), nullptr);
}

// Signals from DISPATCH_LEVEL, which is allowed because the last argument is FALSE: the call does
// not lead into a wait.
void SignalFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

TEST_F(KernelTest, OnThreadsTimersFireWithoutTheTest) {
    // Real time and the kernel's own threads together: nothing in this test calls advance or
    // run_pending, so the timer has to expire and its DPC run unaided.
    sim::Clock::use_virtual(false);
    sim::kernel::set_dispatch_mode(sim::kernel::DispatchMode::threads);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SignalFromDpc, &event);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -2 * 10000;
    KeSetTimer(&timer, due, &dpc);
    LARGE_INTEGER limit;
    // Five seconds of real time against a timer due in 2 ms. The limit turns a timer that never
    // fires into a failed assertion instead of a hang.
    limit.QuadPart = -5LL * 10000000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    // A synchronization event is taken by the wait.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    sim::kernel::set_dispatch_mode(sim::kernel::DispatchMode::manual);
}

// ---- System threads and waits --------------------------------------------

struct ThreadState {
    KEVENT go;
    KEVENT first_done;
    std::atomic<int64_t> first_at{0};
    // STATUS_PENDING marks a wait that has not returned yet; the thread overwrites it with the
    // wait's own result.
    std::atomic<NTSTATUS> first{STATUS_PENDING};
    std::atomic<NTSTATUS> second{STATUS_PENDING};
    // Set only by the statement after PsTerminateSystemThread, so it stays false as long as that
    // call does not return.
    std::atomic<bool> after_terminate{false};
};

// Waits twice on the same event, for a second each time. The test lets the first wait run out and
// signals the second, so one thread shows both outcomes.
void WaitingThread(PVOID context) {
    auto* state = static_cast<ThreadState*>(context);
    LARGE_INTEGER second;
    second.QuadPart = -10000000;
    state->first = KeWaitForSingleObject(&state->go, Executive, KernelMode, FALSE, &second);
    state->first_at = sim::Clock::now().count();
    // Signalled after the result and its time are stored, so the test can read both once its wait
    // on first_done returns.
    KeSetEvent(&state->first_done, IO_NO_INCREMENT, FALSE);
    state->second = KeWaitForSingleObject(&state->go, Executive, KernelMode, FALSE, &second);
    PsTerminateSystemThread(STATUS_SUCCESS);
    state->after_terminate = true;
}

TEST_F(KernelTest, SystemThreadsWaitOnTheVirtualClockAndCanBeWaitedFor) {
    // The test thread is a simulated thread: virtual time moves only when
    // the test advances it.
    sim::Clock::Thread driving;
    ThreadState state;
    KeInitializeEvent(&state.go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&state.first_done, NotificationEvent, FALSE);
    const auto start = sim::Clock::now();
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   WaitingThread, &state),
              STATUS_SUCCESS);
    EXPECT_EQ(sim::kernel::system_thread_count(), 1u);
    sim::Clock::settle();  // the thread is in its wait
    EXPECT_EQ(state.first.load(), STATUS_PENDING);  // virtual time stands still
    // Moves time exactly to the first wait's deadline, which is enough for it to time out.
    sim::kernel::advance(1s);
    EXPECT_EQ(KeWaitForSingleObject(&state.first_done, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(state.first.load(), STATUS_TIMEOUT);
    EXPECT_EQ(std::chrono::nanoseconds(state.first_at.load()) - start, 1s);
    // A synchronization event stays signalled until a wait takes it, so it does not matter whether
    // the thread has already entered its second wait.
    KeSetEvent(&state.go, IO_NO_INCREMENT, FALSE);

    PVOID thread = nullptr;
    // KeWaitForSingleObject takes an object and not a handle, so the handle is first turned into a
    // referenced thread object.
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    // The thread object is signalled when the thread ends, so the second result and
    // after_terminate are final when they are read below.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(state.second.load(), STATUS_SUCCESS);
    EXPECT_FALSE(state.after_terminate);
    EXPECT_EQ(sim::kernel::system_thread_count(), 0u);
    // The reference and the handle were separate claims on the thread; both have to be given back
    // before nothing is left.
    EXPECT_EQ(sim::kernel::kernel_handle_count(), 0u);
}

// ---- Interlocked lists and thread affinity --------------------------------

struct Item {
    // The list links entries and knows nothing of items, so an entry must not be pushed again
    // while it is still on a list.
    SLIST_ENTRY link;
    int value;
};

TEST_F(KernelTest, InterlockedListsPushPopAndFlushLastInFirstOut) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    // A push returns the entry that was on top before it, which is null for an empty list.
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[0].link), nullptr);
    EXPECT_EQ(ExpInterlockedPushEntrySList(&head, &items[1].link), &items[0].link);
    InterlockedPushEntrySList(&head, &items[2].link);
    EXPECT_EQ(QueryDepthSList(&head), 3);
    EXPECT_EQ(ExpInterlockedPopEntrySList(&head), &items[2].link);
    // The flush detaches the whole chain at once and returns its top: item 2, pushed after item 1,
    // comes first.
    PSLIST_ENTRY rest = InterlockedFlushSList(&head);
    EXPECT_EQ(QueryDepthSList(&head), 0);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    ASSERT_EQ(rest, &items[1].link);
    EXPECT_EQ(rest->Next, &items[0].link);
    EXPECT_EQ(rest->Next->Next, nullptr);

    // Pushes and pops from several threads lose and repeat nothing.
    constexpr int kPerThread = 2000;
    std::vector<Item> many(4 * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread has its own 2000 items, so no entry is pushed twice even though a
                // pop may return another thread's.
                Item& item = many[t * kPerThread + i];
                item.value = t * kPerThread + i;
                InterlockedPushEntrySList(&head, &item.link);
                // Popping on odd turns makes 1000 pops per thread. Each comes after two pushes by
                // the same thread since its last pop, so the list cannot be empty at that moment.
                if (i % 2 == 1) {
                    InterlockedPopEntrySList(&head);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 x 2000 pushes less 4 x 1000 pops leave 4000 entries.
    EXPECT_EQ(QueryDepthSList(&head), 2 * kPerThread);
    size_t count = 0;
    // Walking the chain checks the links themselves against the depth counter, which could be
    // right while an entry was lost.
    for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e != nullptr; e = e->Next) {
        ++count;
    }
    EXPECT_EQ(count, size_t(2 * kPerThread));
}

TEST_F(KernelTest, AThreadBoundToAGroupAffinityRunsOnItsProcessor) {
    // A group holds up to 64 processors, so 70 of them make a full group 0 and a group 1 with six.
    sim::kernel::set_processor_count(70);
    PROCESSOR_NUMBER number;
    KeGetCurrentProcessorNumberEx(&number);
    const ULONG before = KeGetProcessorIndexFromNumber(&number);
    GROUP_AFFINITY affinity{};
    affinity.Group = 1;
    affinity.Mask = KAFFINITY(1) << 3;
    GROUP_AFFINITY previous{};
    KeSetSystemGroupAffinityThread(&affinity, &previous);
    // Processor 3 of group 1 has the system-wide index 64 + 3 = 67. The call returns the index and
    // fills in the group and number.
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&number), 67u);
    EXPECT_EQ(number.Group, 1);
    EXPECT_EQ(number.Number, 3);
    KeRevertToUserGroupAffinityThread(&previous);
    // The number is optional; with null, only the index is returned.
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), before);
    // A processor the machine does not have is a bug check.
    affinity.Group = 2;
    // Seventy processors fill two groups, 0 and 1, so group 2 does not exist.
    EXPECT_THROW(KeSetSystemGroupAffinityThread(&affinity, nullptr), BugCheck);
}

// ---- Processes -----------------------------------------------------------

struct Seen {
    std::string image;
    bool create;
    // The process in whose context the notification ran, which need not be the process it is
    // about.
    PEPROCESS current;
};
// Global because the notification routine has no context argument; a test that uses it clears it
// first.
std::vector<Seen> g_seen;

// A null info means that the process is exiting. There is no image name to read then, so the name
// is recorded as empty.
void RecordProcess(PEPROCESS process, HANDLE, PPS_CREATE_NOTIFY_INFO info) {
    (void)process;
    g_seen.push_back(Seen{info ? sim::kernel::to_utf8(info->ImageFileName) : std::string(),
                          info != nullptr, IoGetCurrentProcess()});
}

TEST_F(KernelTest, ProcessNotificationsSeeCreationAndExit) {
    g_seen.clear();
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcess, FALSE), STATUS_SUCCESS);
    // A routine can be registered once; the second attempt is refused and must not lead to doubled
    // notifications below.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcess, FALSE), STATUS_INVALID_PARAMETER);
    PEPROCESS process = sim::kernel::create_process("C:\\Tools\\x.exe");
    sim::kernel::exit_process(process);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_TRUE(g_seen[0].create);
    EXPECT_EQ(g_seen[0].image, "\\??\\C:\\Tools\\x.exe");
    EXPECT_FALSE(g_seen[1].create);
    EXPECT_EQ(g_seen[1].current, process);  // exit runs in the process's context
    // TRUE removes the routine. A second removal finds nothing and says so.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcess, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcess, TRUE), STATUS_PROCEDURE_NOT_FOUND);
}

TEST_F(KernelTest, TheImageNameQueryAnswersTheDevicePath) {
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, u"ZwQueryInformationProcess");
    // Resolved by name at run time, as drivers obtain this routine, and cast to its real
    // signature.
    auto query = reinterpret_cast<ZWQUERYINFORMATIONPROCESS>(MmGetSystemRoutineAddress(&routine));
    ASSERT_NE(query, nullptr);
    PEPROCESS process =
        sim::kernel::create_process("C:\\Program Files\\OrvexRAID\\zelko_server.exe");
    HANDLE handle = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, GENERIC_READ,
                                    *PsProcessType, KernelMode, &handle),
              STATUS_SUCCESS);
    // The answer begins with a UNICODE_STRING, which holds a pointer, so the byte buffer has to be
    // aligned for one.
    alignas(8) UCHAR buffer[512];
    ULONG returned = 0;
    // Twenty bytes cannot hold the structure together with the path, so the query has to fail with
    // a length mismatch.
    EXPECT_EQ(query(handle, ProcessImageFileName, buffer, 20, &returned),
              STATUS_INFO_LENGTH_MISMATCH);
    ASSERT_EQ(query(handle, ProcessImageFileName, buffer, sizeof(buffer), &returned),
              STATUS_SUCCESS);
    // The drive letter is replaced by the volume's device name, so code that compares paths must
    // not expect C: here.
    EXPECT_EQ(sim::kernel::to_utf8(reinterpret_cast<PUNICODE_STRING>(buffer)),
              "\\Device\\HarddiskVolume3\\Program Files\\OrvexRAID\\zelko_server.exe");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The handle was closed just above; closing it again is reported as a status and is not a bug
    // check.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    sim::kernel::exit_process(process);

    // The name resolved at the start of this test, so the null here comes from the fault.
    sim::Faults::fail_call("MmGetSystemRoutineAddress", 1, 1);
    EXPECT_EQ(MmGetSystemRoutineAddress(&routine), nullptr);
}

TEST_F(KernelTest, ThreadsRunInTheDefaultProcessUnlessTheyChooseOne) {
    PEPROCESS system = IoGetCurrentProcess();
    EXPECT_EQ(system, sim::kernel::system_process());
    PEPROCESS service = sim::kernel::create_process("C:\\s.exe");
    PEPROCESS other = sim::kernel::create_process("C:\\o.exe");
    sim::kernel::set_default_process(service);
    EXPECT_EQ(IoGetCurrentProcess(), service);
    {
        // The scope overrides the default process until it is destroyed, so the block's end
        // matters: the next checks rely on being back in the default.
        sim::kernel::ProcessScope scope(other);
        EXPECT_EQ(IoGetCurrentProcess(), other);
    }
    // A new thread starts in the default process and not in the system process; joining at once
    // keeps the check before the exit below.
    std::thread([&] { EXPECT_EQ(IoGetCurrentProcess(), service); }).join();
    // When the default process exits, the system process takes its place.
    sim::kernel::exit_process(service);  // no longer anyone's default
    EXPECT_EQ(IoGetCurrentProcess(), system);
    sim::kernel::exit_process(other);
}

// ---- Objects, links and interfaces ---------------------------------------

TEST_F(KernelTest, DeviceObjectsLiveUntilTheirLastReference) {
    PDRIVER_OBJECT driver = sim::kernel::create_driver_object("\\Driver\\gpu");
    PDEVICE_OBJECT first = nullptr;
    PDEVICE_OBJECT second = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Gpu0");
    ASSERT_EQ(IoCreateDevice(driver, 16, &name, FILE_DEVICE_VIDEO, 0, FALSE, &first), 0);
    // A name can belong to one device at a time. The failed call must add no device to the driver,
    // which the list checks below confirm.
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_VIDEO, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_VIDEO, 0, FALSE, &second), 0);
    EXPECT_EQ(driver->DeviceObject, second);  // newest first
    EXPECT_EQ(second->NextDevice, first);

    UNICODE_STRING driver_name;
    // Written in capitals on purpose: OBJ_CASE_INSENSITIVE has to find the driver that was created
    // as \Driver\gpu.
    RtlInitUnicodeString(&driver_name, u"\\DRIVER\\GPU");
    PVOID found = nullptr;
    EXPECT_EQ(ObReferenceObjectByName(&driver_name, OBJ_CASE_INSENSITIVE, nullptr, 0,
                                      *PsProcessType, KernelMode, nullptr, &found),
              STATUS_OBJECT_TYPE_MISMATCH);
    ASSERT_EQ(ObReferenceObjectByName(&driver_name, OBJ_CASE_INSENSITIVE, nullptr, 0,
                                      *IoDriverObjectType, KernelMode, nullptr, &found),
              STATUS_SUCCESS);
    EXPECT_EQ(found, driver);
    // One reference from creation and one from the successful lookup; the lookup with the wrong
    // type must not have left one behind.
    EXPECT_EQ(sim::kernel::reference_count(driver), 2);
    ObDereferenceObject(found);

    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Gpu");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // Follows the symbolic link to the named device and returns a file object. The caller's
    // reference is on the file, and the file in turn holds one on the device, hence the count of
    // 2.
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, first);
    EXPECT_EQ(sim::kernel::reference_count(first), 2);
    // Deletion takes the device out of the driver's list at once and drops the reference from its
    // creation, but the object itself lasts as long as the file does.
    IoDeleteDevice(first);  // the open file keeps it
    EXPECT_EQ(sim::kernel::reference_count(first), 1);
    EXPECT_EQ(driver->DeviceObject, second);
    EXPECT_EQ(second->NextDevice, nullptr);
    // The file is released, not the device: that gives up the device's last reference.
    ObDereferenceObject(file);
    // A count of -1 reports an object that no longer exists. The pointer serves only as a key here
    // and must not be dereferenced.
    EXPECT_EQ(sim::kernel::reference_count(first), -1);  // gone
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_THROW(ObDereferenceObject(first), BugCheck);
    sim::kernel::delete_driver_object(driver);
}

// One entry per notification, the interface's name after "+" for an arrival or "-" for anything
// else, so one comparison checks both order and kind.
std::vector<std::string> g_events;
NTSTATUS RecordInterface(PVOID notification, PVOID) {
    auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
    const bool arrival = IsEqualGUID(change->Event, GUID_DEVICE_INTERFACE_ARRIVAL);
    g_events.push_back((arrival ? "+" : "-") + sim::kernel::to_utf8(change->SymbolicLinkName));
    return STATUS_SUCCESS;
}

TEST_F(KernelTest, InterfaceNotificationsReportExistingAndLaterInterfaces) {
    g_events.clear();
    PDRIVER_OBJECT driver = sim::kernel::create_driver_object("\\Driver\\nvme");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device), 0);
    // Added before the registration, so it is reported only because the registration asks for
    // existing interfaces as well.
    sim::kernel::add_device_interface(GUID_DEVINTERFACE_STORAGEPORT, "\\??\\a", device);
    GUID storage_port = GUID_DEVINTERFACE_STORAGEPORT;
    PVOID entry = nullptr;
    ASSERT_EQ(
        IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                       PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                       &storage_port, driver, RecordInterface, nullptr, &entry),
        STATUS_SUCCESS);
    sim::kernel::add_device_interface(GUID_DEVINTERFACE_STORAGEPORT, "\\??\\b", device);
    sim::kernel::remove_device_interface("\\??\\a");
    EXPECT_EQ(IoUnregisterPlugPlayNotificationEx(entry), STATUS_SUCCESS);
    // Comes after the unregistration, so "c" must be absent from the events below.
    sim::kernel::add_device_interface(GUID_DEVINTERFACE_STORAGEPORT, "\\??\\c", device);
    EXPECT_EQ(g_events, (std::vector<std::string>{"+\\??\\a", "+\\??\\b", "-\\??\\a"}));
    EXPECT_EQ(sim::kernel::pnp_notification_count(), 0u);
}

// Packs two facts into one number, ten times the reference count plus the IRQL: 2 references at
// PASSIVE_LEVEL (0) give 20, and the same at DISPATCH_LEVEL (2) would give 22.
void RunWorkItem(PDEVICE_OBJECT device, PVOID context) {
    *static_cast<LONG_PTR*>(context) =
        sim::kernel::reference_count(device) * 10 + KeGetCurrentIrql();
}

TEST_F(KernelTest, WorkItemsRunAtPassiveLevelWithTheirDeviceReferenced) {
    PDRIVER_OBJECT driver = sim::kernel::create_driver_object("\\Driver\\w");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device), 0);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    LONG_PTR seen = -1;
    IoQueueWorkItem(item, RunWorkItem, DelayedWorkQueue, &seen);
    EXPECT_EQ(sim::kernel::queued_work_item_count(), 1u);
    // Queueing only records the item in manual mode. This call runs it and returns how many things
    // it ran.
    EXPECT_EQ(sim::kernel::run_pending(), 1u);
    EXPECT_EQ(seen, 20);  // two references while it ran, at PASSIVE_LEVEL
    // The reference held for the queued item is given up once its routine has returned.
    EXPECT_EQ(sim::kernel::reference_count(device), 1);
    IoFreeWorkItem(item);
    EXPECT_EQ(sim::kernel::work_item_count(), 0u);
}

// Two devices' work items queued together, as the restarts of a group's
// member drives are when the service resets them all at once. The first
// waits for the second with the 3 s a member's reset is given; the
// system's worker threads run them side by side, so it ends signalled, not
// timed out after waiting for a thread the first holds.
struct SideBySide {
    KEVENT second_ran;
    KEVENT first_done;
    // STATUS_PENDING until the first item's wait returns, then STATUS_SUCCESS if the second item
    // ran meanwhile or STATUS_TIMEOUT if it could not.
    std::atomic<NTSTATUS> first{STATUS_PENDING};
};

void WaitForTheSecondItem(PDEVICE_OBJECT, PVOID context) {
    auto* state = static_cast<SideBySide*>(context);
    LARGE_INTEGER deadline;
    deadline.QuadPart = -3LL * 10000000;
    // Stored before first_done is signalled, so the test reads the final result after its own
    // wait.
    state->first =
        KeWaitForSingleObject(&state->second_ran, Executive, KernelMode, FALSE, &deadline);
    KeSetEvent(&state->first_done, IO_NO_INCREMENT, FALSE);
}

void SignalTheFirstItem(PDEVICE_OBJECT, PVOID context) {
    KeSetEvent(&static_cast<SideBySide*>(context)->second_ran, IO_NO_INCREMENT, FALSE);
}

TEST_F(KernelTest, WorkItemsOfTwoDevicesRunSideBySide) {
    // Manual dispatch would run items only when the test asks for it; here the worker threads have
    // to pick them up.
    sim::kernel::set_dispatch_mode(sim::kernel::DispatchMode::threads);
    SideBySide state;
    KeInitializeEvent(&state.second_ran, NotificationEvent, FALSE);
    KeInitializeEvent(&state.first_done, NotificationEvent, FALSE);
    PDRIVER_OBJECT driver = sim::kernel::create_driver_object("\\Driver\\w");
    PDEVICE_OBJECT devices[2] = {};
    PIO_WORKITEM items[2] = {};
    for (auto*& device : devices) {
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device), 0);
    }
    {
        // Virtual time stands still while both are queued.
        sim::Clock::Thread queueing;
        items[0] = IoAllocateWorkItem(devices[0]);
        items[1] = IoAllocateWorkItem(devices[1]);
        IoQueueWorkItem(items[0], WaitForTheSecondItem, DelayedWorkQueue, &state);
        IoQueueWorkItem(items[1], SignalTheFirstItem, DelayedWorkQueue, &state);
    }
    EXPECT_EQ(KeWaitForSingleObject(&state.first_done, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(state.first.load(), STATUS_SUCCESS);
    sim::kernel::set_dispatch_mode(sim::kernel::DispatchMode::manual);
    // Both items have run by now: the first has signalled, and its success shows that the second
    // ran before it.
    for (auto* item : items) {
        IoFreeWorkItem(item);
    }
}

// ---- IRPs ----------------------------------------------------------------

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

int g_completions = 0;
// STATUS_MORE_PROCESSING_REQUIRED stops the completion here and leaves the IRP with the test,
// which can then inspect, free or reuse it.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    ++g_completions;
    *static_cast<ULONG_PTR*>(context) = irp->IoStatus.Information;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(KernelTest, CompletionRoutinesRunWhenTheLowerDriverCompletes) {
    PDRIVER_OBJECT driver = sim::kernel::create_driver_object("\\Driver\\lower");
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompleteAtOnce;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device), 0);
    PIRP irp = IoAllocateIrp(2, FALSE);
    ULONG_PTR information = 0;
    // The caller fills in the next stack location, which becomes the lower driver's current one
    // when IoCallDriver moves down.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The three TRUE values ask for the routine on success, on error and on cancellation.
    IoSetCompletionRoutine(irp, KeepIrp, &information, TRUE, TRUE, TRUE);
    irp->Tail.Overlay.DriverContext[0] = device;
    g_completions = 0;
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(g_completions, 1);
    EXPECT_EQ(information, 7u);
    // The driver context belongs to the IRP's owner and has to come through the call and the
    // completion unchanged.
    EXPECT_EQ(irp->Tail.Overlay.DriverContext[0], device);
    // KeepIrp held the IRP back from the normal completion, so freeing it is left to the test.
    IoFreeIrp(irp);
}


// An IRP kept in its driver's own memory: sized by IoSizeOfIrp, made with
// IoInitializeIrp, sent, completed and reused as often as the driver likes.
TEST_F(KernelTest, IrpsInTheDriversOwnMemoryAreSentAndReused) {
    PDRIVER_OBJECT driver = sim::kernel::create_driver_object("\\Driver\\lower");
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompleteAtOnce;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device), 0);
    constexpr CCHAR kStack = 3;
    const USHORT size = IoSizeOfIrp(kStack);
    // The IRP and its stack locations share one block, so the size grows by one location for each
    // driver level.
    EXPECT_EQ(size, sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION));
    // Two IRPs side by side in one block, as a pool of them is kept.
    std::vector<UCHAR> memory(2 * size, 0xCC);
    for (int i = 0; i < 2; ++i) {
        auto* irp = reinterpret_cast<PIRP>(memory.data() + i * size);
        // The memory was filled with 0xCC, so the values checked below must have been written by
        // this call.
        IoInitializeIrp(irp, size, kStack);
        EXPECT_EQ(irp->StackCount, kStack);
        EXPECT_EQ(irp->Size, size);
        // Starts one past the top location: 4 with a stack of 3. The next location, the one handed
        // to the lower driver, is then number 3.
        EXPECT_EQ(irp->CurrentLocation, kStack + 1);
        EXPECT_EQ(irp->MdlAddress, nullptr);
    }
    // The second of the two is sent, so a write below its start would fall into the neighbour that
    // is checked at the end.
    auto* irp = reinterpret_cast<PIRP>(memory.data() + size);
    for (int round = 0; round < 2; ++round) {
        // Each send uses up a stack location and leaves a status behind. The reuse puts the IRP
        // back into its initial state, without which the second round would start from where the
        // first one ended.
        IoReuseIrp(irp, STATUS_SUCCESS);
        ULONG_PTR information = 0;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, KeepIrp, &information, TRUE, TRUE, FALSE);
        g_completions = 0;
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        EXPECT_EQ(g_completions, 1) << round;
        EXPECT_EQ(information, 7u) << round;
    }
    // The neighbour was left alone.
    EXPECT_EQ(reinterpret_cast<PIRP>(memory.data())->CurrentLocation, kStack + 1);
}

}  // namespace
