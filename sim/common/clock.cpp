// The clock and the one wait of the substitutes (see clock.h for the rule
// that moves virtual time). Everything below is guarded by one mutex, the one
// that also guards every waitable state, so that a signal, a wake and the
// bookkeeping of which threads run happen as one step.
#include "sim/common/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "sim/common/wait.h"

namespace sim {
namespace {

constexpr int64_t kNever = INT64_MAX;
// A blocked wait looks at its state again this often in real time even when
// nobody wakes it, so that a state changed without a wake is still seen.
constexpr std::chrono::milliseconds kRecheck(100);

struct Waiter {
    const void* key = nullptr;
    int64_t deadline = 0;
    // A second deadline that never makes time jump: the wait looks again
    // once time has passed it (see wait_locked's `step`).
    int64_t step = INT64_MAX;
    bool registered = false;
    bool device = false;   // a registered device thread
    bool woken = false;    // runnable again (a registered one counts as running)
    bool by_time = false;  // woken by a move of time (a registered one is in the tie)
    bool held = false;     // never makes time jump (see Clock::hold_object_waits)
    std::thread::id thread = std::this_thread::get_id();
    std::condition_variable cv;
};

std::mutex g_mutex;
std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_virtual_now{0};
std::atomic<int64_t> g_slept{0};
std::atomic<bool> g_hold_object_waits{false};

// Guarded by g_mutex.
int g_running = 0;         // registered threads not blocked in a wait
int g_device_running = 0;  // the device threads among them
// Registered threads woken by the latest move of time that have not blocked
// again: a waiter whose deadline has come times out only when none is left,
// so what they do at that instant (a signal) comes first.
int g_tie = 0;
// Moved on by every step of `step_after_device_turns`: a device thread's turn
// counts for the next such step once its epoch is this one.
std::atomic<uint64_t> g_turn_epoch{1};
uint64_t g_held_begun = 0;
size_t g_waiting_steppers = 0;  // in step_when_idle_but_devices, until idle
std::vector<Waiter*> g_waiters;
struct IdleCheck {
    uint64_t id;
    std::function<bool()> unseen_work;
};
std::vector<IdleCheck> g_idle_checks;
uint64_t g_next_idle_check = 1;
std::condition_variable g_watch;  // settle() and wait_until_waiting()

// The registered threads, for `describe`: where each one is.
struct ThreadSeen {
    long tid = 0;
    bool device = false;
    const Waiter* waiter = nullptr;  // in the one wait
    const bool* blocked_woken = nullptr;  // in a Blocked scope: its woken flag
    // A device thread's turns (Clock::device_turn, Clock::Backoff), written
    // without the lock by the thread itself; a stepper reads them.
    std::atomic<uint64_t> turn{0};  // the turn epoch of its latest turn
    std::atomic<bool> backing_off{false};
    // While backing off: the machine's time up to which steps pass it by.
    std::atomic<int64_t> backing_off_until{0};
};
std::vector<ThreadSeen*> g_threads;
thread_local ThreadSeen t_seen;

void seen_start() {
    t_seen.tid = static_cast<long>(syscall(SYS_gettid));
    t_seen.waiter = nullptr;
    t_seen.blocked_woken = nullptr;
    g_threads.push_back(&t_seen);
}

void seen_end() {
    std::erase(g_threads, &t_seen);
}

thread_local int t_registered = 0;
thread_local bool t_device = false;
thread_local bool t_in_tie = false;
thread_local int t_stepping = 0;
// Registered only by a `Clock::Call`: its waits keep an unregistered
// thread's hold rule.
thread_local bool t_caller = false;

int64_t real_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t now_ns() {
    return g_virtual.load() ? g_virtual_now.load() : real_now_ns();
}

void idle_check();

// Makes `w` runnable; a registered waiter counts as running from here on, so
// that time cannot move before it has had its turn.
void make_runnable(Waiter* w, bool by_time) {
    if (w->woken) {
        return;
    }
    w->woken = true;
    if (w->registered) {
        ++g_running;
        if (w->device) {
            ++g_device_running;
        }
        if (by_time) {
            w->by_time = true;
            ++g_tie;
        }
    }
    w->cv.notify_one();
}

void wake_expired() {
    const int64_t now = now_ns();
    for (Waiter* w : g_waiters) {
        if (w->deadline <= now || w->step <= now) {
            make_runnable(w, false);
        }
    }
}

void leave_tie() {
    if (t_in_tie) {
        t_in_tie = false;
        if (--g_tie == 0) {
            wake_expired();
        }
    }
}

void moved_to(int64_t now) {
    g_virtual_now.store(now);
    for (Waiter* w : g_waiters) {
        if (w->deadline <= now) {
            make_runnable(w, true);
        } else if (w->step <= now) {
            make_runnable(w, false);
        }
    }
}

// The earliest deadline an idle machine would move time to; none while a
// woken waiter has yet to run.
std::optional<int64_t> next_deadline() {
    int64_t next = kNever;
    for (Waiter* w : g_waiters) {
        if (w->woken) {
            return std::nullopt;
        }
        if (!w->held) {
            next = std::min(next, w->deadline);
        }
    }
    return next;
}

// Whether a device has work it has not seen yet; it then takes a count.
bool unseen_work() {
    for (const IdleCheck& check : g_idle_checks) {
        if (check.unseen_work()) {
            ++g_running;
            return true;
        }
    }
    return false;
}

// With no registered thread running, time jumps to the earliest deadline.
void idle_check() {
    g_watch.notify_all();
    if (!g_virtual.load() || g_running > 0 || g_tie > 0) {
        return;
    }
    // A woken waiter, registered or not, has its turn at this instant first.
    const std::optional<int64_t> next = next_deadline();
    if (!next || *next == kNever) {
        return;
    }
    // A device with work it has not seen yet runs first (it takes the count).
    if (unseen_work()) {
        return;
    }
    if (*next <= g_virtual_now.load()) {
        wake_expired();
        return;
    }
    moved_to(*next);
}

// The calling thread stops running (registered threads only).
void block_self() {
    if (t_registered > 0) {
        leave_tie();
        --g_running;
        if (t_device) {
            --g_device_running;
        }
    }
}

}  // namespace

// ---- Clock ---------------------------------------------------------------

void Clock::use_virtual(bool on) {
    std::lock_guard lock(g_mutex);
    if (on == g_virtual.load()) {
        return;
    }
    if (on) {
        g_virtual_now.store(real_now_ns());
    }
    g_virtual.store(on);
    // Every wait looks again at its deadline on the clock now in use.
    for (Waiter* w : g_waiters) {
        make_runnable(w, false);
    }
}

bool Clock::is_virtual() {
    return g_virtual.load();
}

Clock::duration Clock::now() {
    return duration(now_ns());
}

void Clock::sleep_for(duration d) {
    if (d.count() < 0) {
        d = duration::zero();
    }
    g_slept.fetch_add(d.count());
    std::unique_lock lock(g_mutex);
    wait_locked(lock, nullptr, [] { return false; }, deadline_after(d), true);
}

void Clock::advance(duration d) {
    if (!g_virtual.load() || d.count() <= 0) {
        return;
    }
    std::lock_guard lock(g_mutex);
    moved_to(g_virtual_now.load() + d.count());
    g_watch.notify_all();
}

Clock::duration Clock::slept() {
    return duration(g_slept.load());
}

void Clock::reset_slept() {
    g_slept.store(0);
}

Clock::Thread::Thread() {
    std::lock_guard lock(g_mutex);
    if (t_registered++ == 0) {
        ++g_running;
        seen_start();
    }
}

Clock::Thread::Thread(Adopt) {
    std::lock_guard lock(g_mutex);
    if (t_registered++ != 0) {
        --g_running;  // counted already
    } else {
        seen_start();
    }
}

Clock::Thread::Thread(AdoptDevice) {
    std::lock_guard lock(g_mutex);
    if (t_registered++ == 0) {
        t_device = true;
        seen_start();
        t_seen.device = true;
        return;
    }
    // Counted already: the count taken over goes back.
    --g_running;
    --g_device_running;
}

Clock::Thread::~Thread() {
    std::lock_guard lock(g_mutex);
    if (--t_registered == 0) {
        seen_end();
        leave_tie();
        --g_running;
        if (t_device) {
            t_device = false;
            --g_device_running;
        }
        idle_check();
    }
}

bool Clock::thread_registered() {
    return t_registered > 0;
}

void Clock::starting_thread() {
    std::lock_guard lock(g_mutex);
    ++g_running;
}

void Clock::starting_device_thread() {
    std::lock_guard lock(g_mutex);
    ++g_running;
    ++g_device_running;
}

Clock::Call::Call() {
    std::lock_guard lock(g_mutex);
    if (t_registered++ == 0) {
        ++g_running;
        t_caller = true;
        entered_ = true;
    }
}

Clock::Call::~Call() {
    std::lock_guard lock(g_mutex);
    --t_registered;
    if (entered_) {
        t_caller = false;
        leave_tie();
        --g_running;
        idle_check();
    }
}

Clock::Blocked::Blocked() {
    std::lock_guard lock(g_mutex);
    registered_ = t_registered > 0;
    device_ = t_device;
    if (registered_) {
        t_seen.blocked_woken = &woken_;
        block_self();
        idle_check();
    }
}

Clock::Blocked::~Blocked() {
    std::lock_guard lock(g_mutex);
    if (registered_) {
        t_seen.blocked_woken = nullptr;
    }
    if (registered_ && !woken_) {
        ++g_running;
        if (device_) {
            ++g_device_running;
        }
    }
}

void Clock::Blocked::wake() {
    std::lock_guard lock(g_mutex);
    if (registered_ && !woken_) {
        woken_ = true;
        ++g_running;
        if (device_) {
            ++g_device_running;
        }
    }
}

uint64_t Clock::add_idle_check(std::function<bool()> unseen_work) {
    std::lock_guard lock(g_mutex);
    const uint64_t id = g_next_idle_check++;
    g_idle_checks.push_back({id, std::move(unseen_work)});
    return id;
}

void Clock::remove_idle_check(uint64_t id) {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_idle_checks, [&](const IdleCheck& c) { return c.id == id; });
}

void Clock::hold_object_waits(bool on) {
    g_hold_object_waits.store(on);
}

bool Clock::object_waits_held() {
    return g_hold_object_waits.load();
}

Clock::Stepping::Stepping() {
    ++t_stepping;
}

Clock::Stepping::~Stepping() {
    --t_stepping;
}

uint64_t Clock::held_waits_begun() {
    std::lock_guard lock(g_mutex);
    return g_held_begun;
}

void Clock::wait_held_waits_begun(uint64_t n) {
    std::unique_lock lock(g_mutex);
    // The caller has done what it does at this instant: a wait of this
    // instant may time out now (else a caller still counted in the tie of an
    // earlier move of time would keep the step it waits for from ending).
    leave_tie();
    g_watch.wait(lock, [&] { return g_held_begun >= n; });
}

size_t Clock::waiting() {
    std::lock_guard lock(g_mutex);
    return g_waiters.size();
}

bool Clock::thread_waiting(std::thread::id id) {
    std::lock_guard lock(g_mutex);
    return std::any_of(g_waiters.begin(), g_waiters.end(),
                       [&](const Waiter* w) { return w->thread == id; });
}

bool Clock::thread_sleeping(std::thread::id id) {
    std::lock_guard lock(g_mutex);
    return std::any_of(g_waiters.begin(), g_waiters.end(), [&](const Waiter* w) {
        return w->thread == id && w->key == nullptr && !w->woken;
    });
}

void Clock::wait_until_waiting(size_t n) {
    std::unique_lock lock(g_mutex);
    g_watch.wait(lock, [&] { return g_waiters.size() >= n; });
}

namespace {

// Every registered thread but the device threads is blocked.
bool idle_but_devices() {
    return g_virtual.load() && g_running <= g_device_running && g_tie == 0;
}

// With the lock held: the step of `step_idle_but_devices`.
bool step_locked(Clock::duration most) {
    if (!idle_but_devices()) {
        return false;
    }
    const std::optional<int64_t> next = next_deadline();
    if (!next || *next == kNever || unseen_work()) {
        return false;
    }
    const int64_t now = g_virtual_now.load();
    if (*next <= now) {
        wake_expired();
    } else {
        moved_to(most.count() < *next - now ? now + most.count() : *next);
    }
    g_watch.notify_all();
    return true;
}

}  // namespace

size_t Clock::waiting_steppers() {
    std::lock_guard lock(g_mutex);
    return g_waiting_steppers;
}

bool Clock::step_idle_but_devices(duration most) {
    std::lock_guard lock(g_mutex);
    return step_locked(most);
}

namespace {

// With the lock held: every running device thread has had its turn since the
// latest step of `step_after_device_turns`, or backs off and the back-off has
// not yet lasted its length of the machine's time, and no device thread
// counted as running has yet to start.
bool devices_had_their_turn() {
    const uint64_t epoch = g_turn_epoch.load();
    int running = 0;
    for (const ThreadSeen* t : g_threads) {
        if (!t->device) {
            continue;
        }
        const bool waiting = t->waiter != nullptr && !t->waiter->woken;
        const bool blocked = t->blocked_woken != nullptr && !*t->blocked_woken;
        if (waiting || blocked) {
            continue;
        }
        ++running;
        const bool passed_by =
            t->backing_off.load() && g_virtual_now.load() < t->backing_off_until.load();
        if (!passed_by && t->turn.load() < epoch) {
            return false;
        }
    }
    return running >= g_device_running;
}

bool step_when(Clock::duration most, std::chrono::microseconds patience, bool turns) {
    std::unique_lock lock(g_mutex);
    // Every thread that blocks notifies the watch, so the wait ends as soon
    // as the last of them has; the bound only covers what changes without
    // a notification (a device's unseen work, a device's turn).
    ++g_waiting_steppers;
    g_watch.wait_for(lock, patience,
                     [&] { return idle_but_devices() && (!turns || devices_had_their_turn()); });
    --g_waiting_steppers;
    if ((!turns || devices_had_their_turn()) && step_locked(most)) {
        if (turns) {
            g_turn_epoch.fetch_add(1);
        }
        return true;
    }
    // Nothing to step to yet (a woken thread has its turn first, a device
    // has work to see): wait for the next change rather than look again at
    // once.
    g_watch.wait_for(lock, patience);
    return false;
}

}  // namespace

bool Clock::step_when_idle_but_devices(duration most, std::chrono::microseconds patience) {
    return step_when(most, patience, false);
}

bool Clock::step_after_device_turns(duration most, std::chrono::microseconds patience) {
    return step_when(most, patience, true);
}

void Clock::device_turn() {
    if (t_device) {
        t_seen.turn.store(g_turn_epoch.load());
    }
}

Clock::Backoff::Backoff(duration length) : counted_(t_device && t_registered > 0) {
    if (counted_) {
        const int64_t now = g_virtual_now.load();
        const int64_t left = INT64_MAX - now;
        t_seen.backing_off_until.store(length.count() < left ? now + length.count() : INT64_MAX);
        t_seen.backing_off.store(true);
    }
}

Clock::Backoff::~Backoff() {
    if (counted_) {
        t_seen.backing_off.store(false);
    }
}

std::string Clock::describe() {
    std::lock_guard lock(g_mutex);
    const int64_t now = now_ns();
    std::string text = "clock at " + std::to_string(now / 1000000) + " ms: running " +
                       std::to_string(g_running) + " (devices " +
                       std::to_string(g_device_running) + "), tie " + std::to_string(g_tie) +
                       ", steppers waiting " + std::to_string(g_waiting_steppers) + "\n";
    int counted = 0;
    std::string running;
    for (const ThreadSeen* t : g_threads) {
        const bool in_wait = t->waiter != nullptr && !t->waiter->woken;
        const bool blocked = t->blocked_woken != nullptr && !*t->blocked_woken;
        if (!in_wait && !blocked) {
            ++counted;
            if (!t->device) {
                running += " " + std::to_string(t->tid);
                if (t->waiter != nullptr) {
                    running += "(woken";
                    running += t->waiter->by_time ? ",tie)" : ")";
                }
            }
        }
    }
    text += "  registered threads " + std::to_string(g_threads.size()) + ", running " +
            std::to_string(counted) + ", non-device running:" + running + "\n";
    text += "  counts held by no running thread: " + std::to_string(g_running - counted) + "\n";
    int64_t next = kNever;
    std::string woken;
    for (const Waiter* w : g_waiters) {
        if (!w->held) {
            next = std::min(next, w->deadline);
        }
        if (w->woken) {
            woken += w->registered ? " reg" : " unreg";
        }
    }
    text += "  waiters " + std::to_string(g_waiters.size()) + ", woken:" + woken +
            ", next deadline in " +
            (next == kNever ? std::string("never") : std::to_string((next - now) / 1000) + " us") +
            "\n";
    return text;
}

void Clock::settle() {
    std::unique_lock lock(g_mutex);
    g_watch.wait(lock, [&] { return g_running == (t_registered > 0 ? 1 : 0); });
}

// ---- The wait ------------------------------------------------------------

std::mutex& wait_mutex() {
    return g_mutex;
}

Deadline deadline_after(Clock::duration timeout) {
    if (timeout.count() < 0) {
        timeout = Clock::duration::zero();
    }
    const int64_t now = now_ns();
    if (timeout.count() >= kNever - now) {
        return std::nullopt;
    }
    return Clock::duration(now + timeout.count());
}

bool wait_locked(std::unique_lock<std::mutex>& lock, const void* key,
                 const std::function<bool()>& ready, Deadline deadline, bool timer,
                 Deadline step) {
    if (ready()) {
        return true;
    }
    const int64_t due = deadline ? deadline->count() : kNever;
    if (due <= now_ns() && (timer || !g_virtual.load() || g_tie == (t_in_tie ? 1 : 0))) {
        return false;
    }
    Waiter w;
    w.key = key;
    w.deadline = due;
    w.step = step ? step->count() : kNever;
    w.registered = t_registered > 0;
    w.device = w.registered && t_device;
    w.held = g_hold_object_waits.load() && (!w.registered || t_caller || t_stepping > 0) &&
             !timer && due != kNever;
    // Counted for the unregistered stepping threads a test steps (a
    // driver's background step is not one of them).
    if (w.held && (!w.registered || t_caller)) {
        ++g_held_begun;
    }
    g_waiters.push_back(&w);
    if (w.registered) {
        t_seen.waiter = &w;
    }
    block_self();
    idle_check();
    bool result = false;
    for (;;) {
        if (w.woken) {
            // Woken before it got to block (by the jump of time it caused).
        } else if (g_virtual.load() || (due == kNever && w.step == kNever)) {
            w.cv.wait_for(lock, kRecheck);
        } else {
            const auto real_due = std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::nanoseconds(std::min(due, w.step))));
            w.cv.wait_until(lock, std::min(real_due, std::chrono::steady_clock::now() + kRecheck));
        }
        // Running again: count it when nobody else did (a spurious wake, the
        // real clock's deadline, or a state changed without a wake).
        if (!w.woken) {
            w.woken = true;
            if (w.registered) {
                ++g_running;
                if (w.device) {
                    ++g_device_running;
                }
            }
        }
        if (w.by_time) {
            t_in_tie = true;
        }
        if (ready()) {
            result = true;
            break;
        }
        if (due <= now_ns()) {
            // The deadline has come: time out unless a thread woken by the
            // same move of time may still signal at this instant.
            const int others = g_tie - (t_in_tie ? 1 : 0);
            if (timer || !g_virtual.load() || others == 0) {
                break;
            }
        }
        // Blocked again.
        w.woken = false;
        w.by_time = false;
        block_self();
        idle_check();
    }
    g_waiters.erase(std::find(g_waiters.begin(), g_waiters.end(), &w));
    if (w.registered) {
        t_seen.waiter = nullptr;
    }
    idle_check();
    return result;
}

void wake_locked(const void* key) {
    for (Waiter* w : g_waiters) {
        if (w->key == key) {
            make_runnable(w, false);
        }
    }
}

void wake(const void* key) {
    std::lock_guard lock(g_mutex);
    wake_locked(key);
}

}  // namespace sim
