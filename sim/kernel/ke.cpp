// IRQL, spin locks, dispatcher objects and waits, DPCs, timers, time and
// processors. One scheduler holds the armed timers, the queued DPCs and the
// queued work items; it runs them either when the test asks (manual) or on a
// dispatcher thread and a pool of worker threads (threads). Every wait here, the scheduler's
// threads included, is the substitutes' one wait (sim/common/wait.h) under its
// one lock, so the clock sees when the kernel is idle.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/common/wait.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace detail {
namespace {

// Per-thread simulated level. Raising it on one thread holds back no other thread, so exclusion
// comes from the lock words alone.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Index of the processor the thread claims to run on. It follows a DPC's target and the affinity
// calls; no real CPU binding is behind it.
thread_local ULONG t_processor = 0;
// Set on the threads of the worker pool.
thread_local bool t_work_thread = false;

// The system's worker threads run queued work items side by side: one
// device's item that takes long (a controller's restart) or waits does not
// hold back another device's. The pool is as large as the work a machine
// here queues at once (a restart per member drive).
constexpr size_t kWorkerThreads = 8;

std::mutex g_bug_mutex;
std::vector<ULONG> g_bug_checks;

// One armed timer. due_ns is an absolute point on the simulated clock, and sequence orders timers
// that fall due at the same instant. A period_ns of 0 means it fires once.
struct Armed {
    int64_t due_ns;
    uint64_t sequence;
    int64_t period_ns;
    std::function<void()> fire;
    // Fires only when the machine is awake anyway: while the clock holds
    // background steps, its due time never makes virtual time jump.
    bool no_wake = false;
};

// Guarded by the wait lock; its waits use the scheduler's address as key.
struct Scheduler {
    // The same non-recursive mutex that guards object signal states. Code holding it must not call
    // signal_header, KeSetEvent or KeInsertQueueDpc, which lock it themselves.
    std::mutex& mutex = sim::wait_mutex();
    // Keyed by an address, so one key has at most one pending entry and arming it again replaces
    // the old one.
    std::map<const void*, Armed> timers;
    std::map<const void*, int> running;  // callbacks of a timer in progress
    // Pointers only: the queue does not own the DPCs, so each must stay alive until it has run or
    // been removed.
    std::deque<PKDPC> dpcs;
    std::deque<std::function<void()>> work;
    uint64_t sequence = 0;
    uint64_t changes = 0;  // counts arming, queueing and stopping
    DispatchMode mode = DispatchMode::manual;
    bool stop = false;
    std::thread dispatcher;
    std::vector<std::thread> workers;
    // DPCs already taken off the queue but not finished. KeFlushQueuedDpcs needs this besides the
    // queue, since an empty queue does not mean that the last routine has returned.
    size_t running_dpcs = 0;
};

Scheduler& sched() {
    static Scheduler s;
    return s;
}

// The key the worker threads wait on: only queued work or the stop wakes
// them, not every timer armed or fired (a periodic timer would otherwise wake
// the whole pool at each tick, for nothing).
const void* work_key(const Scheduler& s) {
    return &s.work;
}

// With the lock held: something the dispatcher or worker thread waits for
// has changed.
void changed(Scheduler& s) {
    ++s.changes;
    sim::wake_locked(&s);
    // The stop has to reach both keys, because idle workers wait on work_key and would otherwise
    // never see it and never be joined.
    if (s.stop || !s.work.empty()) {
        sim::wake_locked(work_key(s));
    }
}

// The earliest due time of the timers that wake the machine (`steps`
// false) or of those that do not (true); INT64_MAX when none.
int64_t next_due(const Scheduler& s, bool steps) {
    const bool held = sim::Clock::object_waits_held();
    int64_t next = INT64_MAX;
    for (const auto& [key, armed] : s.timers) {
        // While object waits are not held, every timer counts as waking, so steps == true finds
        // none and gives INT64_MAX. While they are held, the no_wake timers move to the steps ==
        // true side.
        if ((held && armed.no_wake) == steps) {
            next = std::min(next, armed.due_ns);
        }
    }
    return next;
}

// Turns the INT64_MAX of next_due into an empty deadline, which means waiting without a time
// limit.
sim::Deadline deadline_at(int64_t ns) {
    return ns == INT64_MAX ? sim::Deadline() : sim::Deadline(std::chrono::nanoseconds(ns));
}

std::mutex g_cpu_mutex;
// Element i is the NUMA node of processor i, and the length is the processor count. The default is
// eight processors on node 0.
std::vector<ULONG> g_node_of_index(8, 0);

// Hands out a copy, so callers can check an index and then use it on one consistent list without
// holding the lock.
std::vector<ULONG> nodes() {
    std::lock_guard lock(g_cpu_mutex);
    return g_node_of_index;
}

// Runs the routine on the calling thread, which takes on the DPC's target processor if one was
// set. Call it without the scheduler lock, as the routine may queue DPCs or set events.
bool run_dpc(PKDPC dpc) {
    const ULONG previous = t_processor;
    if (dpc->TargetProcessor != 0xFFFFFFFF) {
        t_processor = dpc->TargetProcessor;
    }
    // Cleared before the routine runs, so that the routine can queue its own DPC again;
    // KeInsertQueueDpc refuses while the flag is set.
    InterlockedExchange(&dpc->Inserted, 0);
    run_at_irql(DISPATCH_LEVEL, [&] {
        dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    });
    t_processor = previous;
    return true;
}

// Takes one thing to do (a due timer first, then a DPC, then - unless the
// worker thread takes them - a work item) and runs it; false when nothing is
// due.
// Takes the oldest work item off the queue and runs it with the lock
// released; a bug check inside ends only that item. Wakes the waiters after.
void run_work_item(Scheduler& s, std::unique_lock<std::mutex>& lock) {
    auto work = std::move(s.work.front());
    s.work.pop_front();
    lock.unlock();
    try {
        work();
    } catch (const BugCheck&) {
    }
    lock.lock();
    changed(s);
}

// Picks under the lock, then releases it around the callback so the callback can arm, queue and
// signal. A bug check thrown by the callback ends that callback only, and the bookkeeping after it
// still runs.
bool run_one(bool include_work) {
    auto& s = sched();
    std::unique_lock lock(s.mutex);
    const int64_t now = now_ns();
    const void* due_key = nullptr;
    const Armed* due = nullptr;
    for (const auto& [key, armed] : s.timers) {
        // Earliest due time wins, and arming order breaks ties: of two timers due at 500 with
        // sequences 3 and 7, the one with 3 fires first.
        if (armed.due_ns <= now &&
            (due == nullptr || armed.due_ns < due->due_ns ||
             (armed.due_ns == due->due_ns && armed.sequence < due->sequence))) {
            due_key = key;
            due = &armed;
        }
    }
    if (due != nullptr) {
        // Copied, because the map entry may be erased below or replaced by another thread once the
        // lock is released.
        std::function<void()> fire = due->fire;
        if (due->period_ns > 0) {
            auto& entry = s.timers[due_key];
            // Counts from the old due time, so a slightly late run causes no drift. With due 100
            // and period 10, a run at 105 sets 110. A run at 135 finds 110 already past and sets
            // 145, so missed ticks are dropped rather than fired in a burst.
            entry.due_ns += entry.period_ns;
            if (entry.due_ns <= now) {
                entry.due_ns = now + entry.period_ns;
            }
            // A fresh sequence puts the periodic timer behind others that are due at the same new
            // time.
            entry.sequence = ++s.sequence;
        } else {
            s.timers.erase(due_key);
        }
        // Counted before the lock is released, so wait_timer_idle cannot miss a callback that is
        // about to start. It is a count because a timer armed again may fire on another thread
        // while its earlier callback still runs.
        ++s.running[due_key];
        lock.unlock();
        try {
            fire();
        } catch (const BugCheck&) {
        }
        lock.lock();
        if (--s.running[due_key] == 0) {
            s.running.erase(due_key);
        }
        // Wakes wait_timer_idle as well as the dispatcher; both wait on the scheduler's address.
        changed(s);
        return true;
    }
    if (!s.dpcs.empty()) {
        PKDPC dpc = s.dpcs.front();
        s.dpcs.pop_front();
        // Raised under the same lock hold as the pop, so a flush never sees an empty queue and a
        // zero count while this DPC is still to run.
        ++s.running_dpcs;
        lock.unlock();
        try {
            run_dpc(dpc);
        } catch (const BugCheck&) {
        }
        lock.lock();
        --s.running_dpcs;
        changed(s);
        return true;
    }
    if (include_work && !s.work.empty()) {
        run_work_item(s, lock);
        return true;
    }
    return false;
}

// Drains due timers and DPCs, then sleeps until there is more. Work items are left to the pool, so
// a long item cannot delay timers or DPCs.
void dispatcher_loop() {
    auto& s = sched();
    set_irql(PASSIVE_LEVEL);
    for (;;) {
        while (run_one(false)) {
        }
        std::unique_lock lock(s.mutex);
        if (s.stop) {
            return;
        }
        // A DPC may have been queued between the last run_one and taking the lock; go round again
        // instead of sleeping.
        if (!s.dpcs.empty()) {
            continue;
        }
        // Sleeps until the next timer falls due or something is armed or
        // queued (which may be due earlier).
        const int64_t next = next_due(s, false);
        const int64_t next_step = next_due(s, true);
        // Read under the lock that the wait then releases, so a timer armed from here on changes
        // the count and ends the sleep, and next is worked out anew.
        const uint64_t seen = s.changes;
        sim::wait_locked(
            lock, &s,
            [&] {
                return s.stop || !s.dpcs.empty() || s.changes != seen ||
                       now_ns() >= next_step;
            },
            deadline_at(next), true, deadline_at(next_step));
    }
}

// Waits for one item, runs it and takes the lock afresh for the next. run_work_item releases the
// lock while the item runs, which is what lets the pool's threads work side by side.
void worker_loop() {
    auto& s = sched();
    set_irql(PASSIVE_LEVEL);
    t_work_thread = true;
    for (;;) {
        std::unique_lock lock(s.mutex);
        sim::wait_locked(lock, work_key(s), [&] { return s.stop || !s.work.empty(); },
                         std::nullopt);
        // Tested before the queue is touched, so items still queued at a stop stay there; after a
        // switch to manual mode run_pending can run them.
        if (s.stop) {
            return;
        }
        run_work_item(s, lock);
    }
}

// Ends and joins the dispatcher and the pool; without threads it does little more than set and
// clear the flag. It must not be called from one of these threads, which would then join itself,
// nor with the lock held.
void stop_threads() {
    auto& s = sched();
    {
        // The lock is dropped before the joins, since the threads need it to see the stop and to
        // finish what they are running.
        std::lock_guard lock(s.mutex);
        s.stop = true;
        changed(s);
    }
    if (s.dispatcher.joinable()) {
        s.dispatcher.join();
    }
    for (auto& worker : s.workers) {
        worker.join();
    }
    s.workers.clear();
    std::lock_guard lock(s.mutex);
    // Cleared only after all joins, so that threads started later do not exit at once.
    s.stop = false;
}

}  // namespace

std::mutex& wait_mutex() {
    return sim::wait_mutex();
}

// Takes the wait lock itself, so the caller must not hold it. Waking only makes waiters test the
// state again; the wait's own predicate decides who consumes the signal.
void signal_header(DISPATCHER_HEADER* header, LONG state) {
    std::lock_guard lock(wait_mutex());
    header->SignalState = state;
    sim::wake_locked(header);
}

// Sets the level without the direction checks of KeRaiseIrql and KeLowerIrql.
void set_irql(KIRQL irql) {
    t_irql = irql;
}

// Restores the level when body throws too: a bug check travels as a C++ exception and would
// otherwise leave the thread at the raised level.
void run_at_irql(KIRQL irql, const std::function<void()>& body) {
    const KIRQL previous = t_irql;
    t_irql = irql;
    try {
        body();
    } catch (...) {
        t_irql = previous;
        throw;
    }
    t_irql = previous;
}

void record_bug_check(ULONG code) {
    std::lock_guard lock(g_bug_mutex);
    g_bug_checks.push_back(code);
}

int64_t now_ns() {
    return Clock::now().count();
}

// Arms or replaces the timer at an absolute due time and tells whether it was still pending.
// Replacing does not stop a callback already in progress.
bool arm_timer(const void* key, int64_t due_ns, int64_t period_ns, std::function<void()> fire,
               bool no_wake) {
    auto& s = sched();
    bool was;
    {
        std::lock_guard lock(s.mutex);
        was = s.timers.count(key) != 0;
        s.timers[key] = Armed{due_ns, ++s.sequence, period_ns, std::move(fire), no_wake};
        changed(s);
    }
    return was;
}

// Prevents later firings only. A callback that has started goes on, so an owner about to free what
// it uses calls wait_timer_idle afterwards.
bool disarm_timer(const void* key) {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    const bool was = s.timers.erase(key) != 0;
    changed(s);
    return was;
}

bool timer_armed(const void* key) {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    return s.timers.count(key) != 0;
}

// In manual mode the item stays queued until run_pending or advance runs it on the calling thread.
void queue_work_item(std::function<void()> work) {
    auto& s = sched();
    {
        std::lock_guard lock(s.mutex);
        s.work.push_back(std::move(work));
        changed(s);
    }
}

// False in manual mode, where no pool runs the items, and false on a pool thread, which could end
// up waiting for the very item it is running.
bool can_wait_for_work_items() {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    return s.mode == DispatchMode::threads && !t_work_thread;
}

// Waits for callbacks in progress, not for future firings. Called from the timer's own callback it
// would never return, because the count drops only after that callback ends.
void wait_timer_idle(const void* key) {
    auto& s = sched();
    std::unique_lock lock(s.mutex);
    sim::wait_locked(lock, &s, [&] { return s.running.count(key) == 0; }, std::nullopt);
}

// The threads are joined before the lock is taken, as they need it to finish. Only then can the
// queues be cleared with nothing still running from them on those threads.
void reset_scheduler() {
    stop_threads();
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    s.timers.clear();
    s.running.clear();
    s.dpcs.clear();
    s.work.clear();
    s.mode = DispatchMode::manual;
    {
        std::lock_guard cpu(g_cpu_mutex);
        g_node_of_index.assign(8, 0);
    }
    std::lock_guard bug(g_bug_mutex);
    g_bug_checks.clear();
}

}  // namespace detail

using namespace detail;

std::vector<ULONG> bug_checks() {
    std::lock_guard lock(g_bug_mutex);
    return g_bug_checks;
}

void set_dispatch_mode(DispatchMode mode) {
    auto& s = sched();
    if (mode == DispatchMode::manual) {
        // Joined before the mode changes. Callbacks in progress finish first, while queued DPCs,
        // work items and armed timers are kept.
        stop_threads();
        std::lock_guard lock(s.mutex);
        s.mode = mode;
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        // Already running: starting again would assign over a joinable thread, which terminates
        // the program.
        if (s.mode == DispatchMode::threads) {
            return;
        }
        s.mode = mode;
    }
    // Simulated threads: the clock waits for them when they have work.
    s.dispatcher = Clock::start_thread(dispatcher_loop);
    for (size_t i = 0; i < kWorkerThreads; ++i) {
        s.workers.push_back(Clock::start_thread(worker_loop));
    }
}

DispatchMode dispatch_mode() {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    return s.mode;
}

// Runs everything due on the calling thread, including what the callbacks queue in turn. It
// returns once nothing is due, so a callback that always queues another keeps it going.
size_t run_pending() {
    size_t count = 0;
    while (run_one(true)) {
        ++count;
    }
    return count;
}

// Moves virtual time in steps from one due time to the next, so each callback sees the time it was
// due at. With a period of 10 armed at 0, advancing by 35 stops at 10, 20 and 30, then at 35. On a
// real clock it only runs what is due now.
size_t advance(std::chrono::nanoseconds by) {
    size_t count = run_pending();
    if (!Clock::is_virtual()) {
        return count;
    }
    const int64_t target = now_ns() + by.count();
    for (;;) {
        int64_t next;
        {
            auto& s = sched();
            std::lock_guard lock(s.mutex);
            // Takes both kinds of timer, since no_wake timers fire too when the test moves time
            // itself.
            next = std::min(next_due(s, false), next_due(s, true));
        }
        if (next > target) {
            break;
        }
        // A timer armed for a past or present moment needs no step; the run below picks it up.
        if (next > now_ns()) {
            Clock::advance(std::chrono::nanoseconds(next - now_ns()));
        }
        count += run_pending();
    }
    if (target > now_ns()) {
        Clock::advance(std::chrono::nanoseconds(target - now_ns()));
    }
    return count + run_pending();
}

size_t queued_dpc_count() {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    return s.dpcs.size();
}

// A periodic timer stays counted while its callback runs; a one-shot timer has already left the
// map by then.
size_t armed_timer_count() {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    return s.timers.size();
}

size_t queued_work_item_count() {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    return s.work.size();
}

void set_processors(std::vector<ULONG> node_of_index) {
    std::lock_guard lock(g_cpu_mutex);
    g_node_of_index = std::move(node_of_index);
}

void set_processor_count(ULONG count, ULONG node_count) {
    std::vector<ULONG> list(count);
    if (node_count == 0) {
        node_count = 1;
    }
    for (ULONG i = 0; i < count; ++i) {
        // Spreads processors over nodes in contiguous blocks: with 8 processors and 2 nodes, 0 to
        // 3 get node 0 and 4 to 7 get node 1. A count of 0 never reaches the division.
        list[i] = i * node_count / count;
    }
    set_processors(std::move(list));
}

void set_current_processor(ULONG index) {
    t_processor = index;
}

}  // namespace sim::kernel

using namespace sim::kernel;
using namespace sim::kernel::detail;

// ---- IRQL ----------------------------------------------------------------
KIRQL KeGetCurrentIrql() {
    return t_irql;
}

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
    // Staying at the same level is allowed. The third bug check parameter is 0 here and 1 in
    // KeLowerIrql, which tells the two apart in a report.
    if (new_irql < t_irql) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, new_irql, t_irql, 0, 0);
    }
    *old_irql = t_irql;
    t_irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
    if (new_irql > t_irql) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, new_irql, t_irql, 1, 0);
    }
    t_irql = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- Spin locks ----------------------------------------------------------
namespace {

// A number unique to each thread, stored in the lock word as its owner. It starts at 1 because 0
// means the lock is free.
ULONG_PTR owner_mark() {
    static std::atomic<ULONG_PTR> next{1};
    thread_local ULONG_PTR mark = next.fetch_add(1);
    return mark;
}

void spin_acquire(PKSPIN_LOCK lock) {
    const ULONG_PTR mark = owner_mark();
    for (;;) {
        // Must be reset on each pass: a failed exchange overwrites it with the current holder's
        // mark, which the test below uses. A thread with mark 5 that finds 5 would spin on itself
        // forever and bug-checks; finding 7, it yields and tries again.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, mark, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            return;
        }
        if (expected == mark) {
            KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
        }
        std::this_thread::yield();
    }
}

void spin_release(PKSPIN_LOCK lock) {
    // The release store pairs with the acquire exchange, so the next owner sees the writes made
    // under the lock.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    *lock = 0;
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
    // Raised before spinning, so a bad level is reported before the lock is taken.
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    spin_acquire(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql) {
    spin_release(lock);
    KeLowerIrql(old_irql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    // This variant leaves the level alone, so the caller must already be at DISPATCH_LEVEL or
    // above.
    if (t_irql < DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, 0, 0, 0);
    }
    spin_acquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    spin_release(lock);
}

// The handle only remembers the lock and the old level for the release. The lock is the same
// spinning word as elsewhere, so waiters are not served in order of arrival.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    handle->Lock = lock;
    KeAcquireSpinLock(lock, &handle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    handle->Lock = lock;
    handle->OldIrql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
    KeReleaseSpinLockFromDpcLevel(handle->Lock);
}

// ---- Events and waits ----------------------------------------------------
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    // The type decides what a satisfied wait does: a notification event stays signalled for all
    // waiters, a synchronization event is reset by the one wait that takes it.
    event->Header.Type =
        type == NotificationEvent ? NotificationEventObject : SynchronizationEventObject;
    event->Header.SignalState = state ? 1 : 0;
}

// Sets the state to 1 rather than adding to it, so two sets before a wait release a
// synchronization waiter only once. Priority and the wait flag are ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    std::lock_guard lock(wait_mutex());
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    sim::wake_locked(&event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard lock(wait_mutex());
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    KeResetEvent(event);
}

LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard lock(wait_mutex());
    return event->Header.SignalState;
}

namespace {

// Converts a due time or timeout in 100-ns units to nanoseconds from now. Negative is relative:
// -50000 gives 5 ms. Positive is a point on the simulated clock: 30000 is 3 ms, so at 2 ms it
// gives 1 ms, and once past it gives 0.
int64_t relative_ns(const LARGE_INTEGER& interval) {
    if (interval.QuadPart < 0) {
        return -interval.QuadPart * 100;
    }
    // Absolute interrupt time.
    const int64_t at = interval.QuadPart * 100;
    return std::max<int64_t>(0, at - now_ns());
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    // A zero timeout only tests the state and never blocks, so it is allowed at DISPATCH_LEVEL. A
    // null timeout waits without limit.
    const bool polls = timeout != nullptr && timeout->QuadPart == 0;
    if (t_irql >= DISPATCH_LEVEL && !polls) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(object), t_irql, 0, 0);
    }
    // Relies on the object starting with its DISPATCHER_HEADER, whose address is also the key that
    // the setters wake.
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    const sim::Deadline deadline = timeout == nullptr
                                       ? sim::Deadline()
                                       : sim::deadline_after(std::chrono::nanoseconds(
                                             relative_ns(*timeout)));
    std::unique_lock lock(wait_mutex());
    // The predicate both tests and consumes, under the wait lock, so of several waiters on a
    // synchronization object just one gets each signal.
    const bool signalled = sim::wait_locked(
        lock, header,
        [header] {
            if (header->SignalState <= 0) {
                return false;
            }
            if (header->Type == SynchronizationEventObject ||
                header->Type == TimerSynchronizationObject) {
                header->SignalState = 0;
            }
            return true;
        },
        deadline);
    return signalled ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (t_irql >= DISPATCH_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, t_irql, 0, 0);
    }
    sim::Clock::sleep_for(std::chrono::nanoseconds(relative_ns(*interval)));
    return STATUS_SUCCESS;
}

// ---- DPCs ----------------------------------------------------------------
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Inserted = 0;
    // Marks that no target is set; run_dpc then keeps the processor of whichever thread runs the
    // DPC.
    dpc->TargetProcessor = 0xFFFFFFFF;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    auto& s = sched();
    {
        std::lock_guard lock(s.mutex);
        // An already queued DPC keeps its first arguments: inserted with A and then with B before
        // it runs, it runs once, with A.
        if (InterlockedCompareExchange(&dpc->Inserted, 1, 0) != 0) {
            return FALSE;
        }
        dpc->SystemArgument1 = argument1;
        dpc->SystemArgument2 = argument2;
        s.dpcs.push_back(dpc);
        changed(s);
    }
    return TRUE;
}

// Takes back only a DPC still in the queue. FALSE may also mean that its routine is running right
// now.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    auto& s = sched();
    std::lock_guard lock(s.mutex);
    auto it = std::find(s.dpcs.begin(), s.dpcs.end(), dpc);
    if (it == s.dpcs.end()) {
        return FALSE;
    }
    s.dpcs.erase(it);
    InterlockedExchange(&dpc->Inserted, 0);
    return TRUE;
}

void KeFlushQueuedDpcs() {
    auto& s = sched();
    if (dispatch_mode() == DispatchMode::manual) {
        // Nobody else runs them: run what is queued now.
        for (;;) {
            PKDPC dpc;
            {
                std::lock_guard lock(s.mutex);
                if (s.dpcs.empty()) {
                    break;
                }
                dpc = s.dpcs.front();
                s.dpcs.pop_front();
            }
            // Called without a catch, so in manual mode a bug check in the routine reaches the
            // caller of the flush; run_one would swallow it.
            run_dpc(dpc);
        }
        return;
    }
    std::unique_lock lock(s.mutex);
    // Waits for queued and running DPCs alike. A DPC routine must not call this in threads mode,
    // as its own run keeps the count above zero.
    sim::wait_locked(lock, &s, [&] { return s.dpcs.empty() && s.running_dpcs == 0; },
                     std::nullopt);
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number) {
    // run_dpc reads the target when it starts the routine, so a change made while the DPC is
    // queued still counts.
    dpc->TargetProcessor = KeGetProcessorIndexFromNumber(number);
    return STATUS_SUCCESS;
}

// ---- Timers --------------------------------------------------------------
void KeInitializeTimer(PKTIMER timer) {
    KeInitializeTimerEx(timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    timer->Header.Type =
        type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    timer->Header.SignalState = 0;
    timer->DueTime = 0;
    timer->Period = 0;
    timer->Dpc = nullptr;
    timer->Inserted = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
    return KeSetTimerEx(timer, due_time, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
    {
        // Arming clears an old signal, so a wait after this call waits for the new due time. The
        // lock is released again because arm_timer takes it.
        std::lock_guard lock(wait_mutex());
        timer->Header.SignalState = 0;
    }
    // Period and Dpc are set before arm_timer, because the callback reads them from the timer and
    // may run as soon as it is armed.
    timer->Period = period_ms;
    timer->Dpc = dpc;
    // Absolute from here on: at 5 ms, a due time of -10000 (1 ms) gives 6,000,000 ns and a DueTime
    // of 60000. An absolute time already past becomes due now.
    const int64_t due = now_ns() + relative_ns(due_time);
    timer->DueTime = static_cast<ULONGLONG>(due / 100);
    InterlockedExchange(&timer->Inserted, 1);
    return arm_timer(timer, due, static_cast<int64_t>(period_ms) * 1'000'000,
                     [timer] {
                         // The signal may let a waiter end the timer's life:
                         // nothing of it is read after.
                         PKDPC dpc = timer->Dpc;
                         // A periodic timer stays marked as inserted, since run_one has already
                         // set its next due time.
                         if (timer->Period == 0) {
                             InterlockedExchange(&timer->Inserted, 0);
                         }
                         signal_header(&timer->Header, 1);
                         if (dpc != nullptr) {
                             KeInsertQueueDpc(dpc, nullptr, nullptr);
                         }
                     })
               ? TRUE
               : FALSE;
}

// TRUE if the timer was still pending. The signal state is left as it is, and a DPC the timer has
// already queued stays queued.
BOOLEAN KeCancelTimer(PKTIMER timer) {
    InterlockedExchange(&timer->Inserted, 0);
    return disarm_timer(timer) ? TRUE : FALSE;
}

// Only looks: unlike a wait, it does not reset a synchronization timer.
BOOLEAN KeReadStateTimer(PKTIMER timer) {
    std::lock_guard lock(wait_mutex());
    return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// ---- Time ----------------------------------------------------------------
namespace {
constexpr int64_t kTickIncrement = 156250;  // 15.625 ms in 100-ns units
constexpr int64_t kQpcFrequency = 10'000'000;
// 2026-01-01 as a system time (100-ns units since 1601).
constexpr int64_t kSystemTimeBase = 134115264000000000;
}  // namespace

ULONGLONG KeQueryInterruptTime() {
    return static_cast<ULONGLONG>(now_ns() / 100);
}

void KeQueryTickCount(PLARGE_INTEGER tick_count) {
    // Whole ticks only: one second is 10,000,000 units, which gives 64 ticks.
    tick_count->QuadPart = now_ns() / 100 / kTickIncrement;
}

ULONG KeQueryTimeIncrement() {
    return kTickIncrement;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency != nullptr) {
        frequency->QuadPart = kQpcFrequency;
    }
    LARGE_INTEGER value;
    // At 10 MHz one count is 100 ns, so the clock needs no scaling by the frequency.
    value.QuadPart = now_ns() / 100;
    return value;
}

void KeQuerySystemTime(PLARGE_INTEGER current_time) {
    // The date starts at a fixed base and moves with the simulated clock, so under virtual time it
    // does not depend on the host's date.
    current_time->QuadPart = kSystemTimeBase + now_ns() / 100;
}

// ---- Processors ----------------------------------------------------------
ULONG KeQueryActiveProcessorCountEx(USHORT group_number) {
    const auto list = nodes();
    const auto count = static_cast<ULONG>(list.size());
    if (group_number == ALL_PROCESSOR_GROUPS) {
        return count;
    }
    // Groups hold 64 processors each, filled in order. With 100 processors, group 0 has 64, group
    // 1 has 36 and group 2 has 0.
    const ULONG first = group_number * 64u;
    return first >= count ? 0 : std::min<ULONG>(64, count - first);
}

NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number) {
    // Asked before the arguments are checked, so a test can make even a valid call fail.
    if (auto code = sim::Faults::hit("KeGetProcessorNumberFromIndex")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (index >= nodes().size()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Index 70 becomes group 1, number 6; KeGetProcessorIndexFromNumber turns that back into 70.
    number->Group = static_cast<USHORT>(index / 64);
    number->Number = static_cast<UCHAR>(index % 64);
    number->Reserved = 0;
    return STATUS_SUCCESS;
}

ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER number) {
    return number->Group * 64u + number->Number;
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number) {
    if (number != nullptr) {
        number->Group = static_cast<USHORT>(t_processor / 64);
        number->Number = static_cast<UCHAR>(t_processor % 64);
        number->Reserved = 0;
    }
    return t_processor;
}

NTSTATUS KeQueryLogicalProcessorRelationship(PPROCESSOR_NUMBER number,
                                             LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX information,
                                             PULONG length) {
    if (auto code = sim::Faults::hit("KeQueryLogicalProcessorRelationship")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (relationship != RelationNumaNode) {
        return STATUS_NOT_SUPPORTED;
    }
    const auto list = nodes();
    const ULONG index = number == nullptr ? t_processor : KeGetProcessorIndexFromNumber(number);
    if (index >= list.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reports the size needed without touching information, so a caller can ask with a length of 0
    // first and then allocate.
    if (*length < sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX)) {
        *length = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    RtlZeroMemory(information, sizeof(*information));
    information->Relationship = RelationNumaNode;
    information->Size = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
    information->NumaNode.NodeNumber = list[index];
    information->NumaNode.GroupCount = 1;
    information->NumaNode.GroupMask.Group = static_cast<USHORT>(index / 64);
    // The bit is relative to the group: index 70 gives group 1 and mask 0x40.
    information->NumaNode.GroupMask.Mask = KAFFINITY(1) << (index % 64);
    *length = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
    return STATUS_SUCCESS;
}

void KeSetSystemGroupAffinityThread(const GROUP_AFFINITY* affinity, GROUP_AFFINITY* previous) {
    if (previous != nullptr) {
        RtlZeroMemory(previous, sizeof(*previous));
        // Saved as a mask with one bit, the form KeRevertToUserGroupAffinityThread reads back.
        previous->Group = static_cast<USHORT>(t_processor / 64);
        previous->Mask = KAFFINITY(1) << (t_processor % 64);
    }
    if (affinity == nullptr || affinity->Mask == 0) {
        KeBugCheckEx(0x5, 0, 0, 0, 0);  // an empty affinity is a caller's bug
    }
    // The lowest set bit picks the processor: group 1 with mask 0x0C gives 64 + 2 = 66. The count
    // of trailing zeros is undefined for 0, hence the check for an empty mask before it.
    const ULONG index = affinity->Group * 64u + ULONG(__builtin_ctzll(affinity->Mask));
    if (index >= nodes().size()) {
        KeBugCheckEx(0x5, index, 0, 0, 0);
    }
    t_processor = index;
}

void KeRevertToUserGroupAffinityThread(const GROUP_AFFINITY* previous) {
    // A null or empty previous affinity leaves the thread on its current processor.
    if (previous != nullptr && previous->Mask != 0) {
        t_processor = previous->Group * 64u + ULONG(__builtin_ctzll(previous->Mask));
    }
}
