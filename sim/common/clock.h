#pragma once
// The clock behind every sleep, timed wait and timer of the substitutes.
//
// Real clock (the service, and tests that choose it): time is the monotonic
// clock of the host, a sleep sleeps and a timed wait waits in real time.
//
// Virtual clock (tests): time stands still until one of two things moves it.
//   1. The test moves it: `advance` (and sim::kernel::advance, which fires
//      the kernel's timers on the way).
//   2. The machine is idle: when no registered simulated thread is running,
//      time jumps to the earliest deadline of any waiting thread. A thread is
//      running unless it is blocked in the one wait of the substitutes
//      (sim/common/wait.h), which every sleep, every Win32 and kernel wait,
//      and the kernel's DPC, timer and work-item threads use.
// Registered simulated threads are the threads of the machine: kernel system
// threads, the kernel's dispatcher and worker threads, worker threads of the
// service, drive controller and GPU warp threads. They register with
// `Clock::Thread` for as long as they run. While any of them runs, time does
// not move by itself, so a timeout never fires while the thread that would
// signal it still has work to do.
//
// A drive controller's worker counts as running from the moment a command is
// queued for it until the command's completion is posted and its interrupt
// raised, but not while the command waits for a fault (held by a rule, or a
// latency, which is a sleep): a driver's timeout never fires while the drive
// still serves the command in real time, and a held command still lets time
// move (see `Blocked` and `add_idle_check`).
//
// Threads that are not registered (a test's main thread, a std::thread of a
// test, a gRPC thread) never hold time back. So:
//   - a single-threaded retry loop (twenty one-second sleeps) finishes at once,
//     each sleep being a timed wait on nothing that the idle machine jumps to;
//   - a thread that is going to signal a waiter, and may first do real work,
//     must be registered (`Clock::Thread`), or its waiter may time out first;
//   - a test that drives the machine step by step registers its own thread:
//     then time moves only when the test advances it or blocks in a wait.
//
// A timed wait ends when its object is signalled (at once, whatever the
// clock) or when time reaches its deadline, never earlier. When time moves to
// a deadline, the sleeps and timer threads due then run first, and a wait on
// an object whose deadline it is times out only once the registered threads
// woken by that move have blocked again: a signal they give at that same
// instant is not missed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace sim {

class Clock {
  public:
    using duration = std::chrono::nanoseconds;

    // Switches between the real and the virtual clock. Virtual time starts at
    // the real monotonic time of the switch; switching on again keeps it.
    static void use_virtual(bool on);
    static bool is_virtual();

    // Monotonic time since an arbitrary start.
    static duration now();
    // A timed wait on nothing: sleeps on the real clock; on the virtual clock
    // returns when virtual time reaches now() + d (at once when the machine is
    // idle).
    static void sleep_for(duration d);
    // Moves virtual time forward and wakes the waits it expires (no effect on
    // the real clock).
    static void advance(duration d);
    // Total time asked of `sleep_for` since the last `reset_slept`.
    static duration slept();
    static void reset_slept();

    // Registers the calling thread as a simulated thread for the object's
    // lifetime (nested registrations of one thread count once).
    class Thread {
      public:
        Thread();
        ~Thread();
        // Takes over the count of `starting_thread` made by the creator.
        struct Adopt {};
        explicit Thread(Adopt);
        // Takes over the count of `starting_device_thread`.
        struct AdoptDevice {};
        explicit Thread(AdoptDevice);
        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;
    };
    static bool thread_registered();
    // Counts a thread about to be started as running, so that time cannot
    // jump before it gets to run; the new thread then constructs
    // `Clock::Thread(Clock::Thread::Adopt{})` first thing.
    static void starting_thread();
    // The same for a device thread: one that runs on its own for as long as
    // its device works (a GPU's warps polling memory) and so holds time
    // still like any running thread, but that `step_idle_but_devices` looks
    // past.
    static void starting_device_thread();
    // Starts a registered simulated thread running `body`.
    template <class F>
    static std::thread start_thread(F&& body) {
        starting_thread();
        return std::thread([body = std::forward<F>(body)]() mutable {
            Thread registered{Thread::Adopt{}};
            body();
        });
    }

    // A thread of the process that calls into the machine (a device call:
    // the drivers' dispatch routines run on the caller's thread) counts as a
    // running simulated thread for the object's lifetime, unless it is one
    // already. Driver code that stamps a deadline and then works towards it
    // (a command's timeout taken just before its doorbell) then never sees
    // time jump in between because the rest of the machine happened to be
    // idle. Its waits keep the rule of the thread it was: while held waits
    // are on, its timed waits on objects are held as an unregistered
    // thread's are.
    class Call {
      public:
        Call();
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

      private:
        bool entered_ = false;
    };

    // A registered thread that blocks outside the one wait, on something that
    // only a test or another thread ends (a command held by a drive's fault
    // rule waits on the controller's own condition variable), does not hold
    // time while the scope lasts. The thread that ends the block calls `wake`
    // before the blocked thread can run again: it counts as running from that
    // moment, so time cannot move between the release and its turn. No
    // effect for a thread that is not registered.
    class Blocked {
      public:
        Blocked();
        ~Blocked();
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;
        // Any thread; once is enough.
        void wake();

      private:
        bool registered_ = false;
        bool device_ = false;
        bool woken_ = false;  // guarded by the clock's lock
    };

    // Devices that find their work by looking at memory in real time (a
    // drive controller polling its doorbells for plain stores) would let an
    // idle machine's time jump between a store and the look that finds it.
    // Such a device adds a check: before time moves on an idle machine (or
    // an expired wait times out), the clock calls every check with its lock
    // held, so a check only reads atomics and never calls the clock. A check
    // that answers true has work waiting unseen: it counts as one running
    // thread from then on, and its device takes that count over
    // (`Thread(Thread::Adopt{})`) when it has looked, giving it back if it
    // found nothing. Answers an id for `remove_idle_check`.
    static uint64_t add_idle_check(std::function<bool()> unseen_work);
    // Removes a check; no call of it runs once this returns.
    static void remove_idle_check(uint64_t id);

    // Held waits, for background threads that step on a timeout (a thread
    // that wakes every 125 ms unless its stop event is signalled). While on,
    // a timed wait on an object by a thread that is not registered never makes
    // virtual time jump: it ends when its object is signalled or when virtual
    // time passes its deadline (an advance, or a jump made for another
    // wait). Such a thread then never spins through virtual time on an idle
    // machine; a test steps it with `advance`. Sleeps are not affected, nor
    // are registered threads, but for the stepping threads below. Off by
    // default.
    static void hold_object_waits(bool on);
    static bool object_waits_held();
    // Marks the calling thread, registered or not, as one that steps on a
    // timeout for the object's lifetime: its timed waits on objects are held
    // like an unregistered thread's while held waits are on. A registered
    // thread blocked in such a wait counts as blocked, so a machine whose
    // only timed waits are such steps goes idle and settles.
    class Stepping {
      public:
        Stepping();
        ~Stepping();
        Stepping(const Stepping&) = delete;
        Stepping& operator=(const Stepping&) = delete;
    };
    // Held waits of unregistered threads begun so far, and a wait until at
    // least `n` have begun (a stepping thread has finished its step and
    // waits again).
    static uint64_t held_waits_begun();
    static void wait_held_waits_begun(uint64_t n);

    // For tests that drive the machine step by step. Both block without
    // letting time move on the caller's account (a registered caller stays
    // counted as running).
    // Threads blocked in a wait now.
    static size_t waiting();
    // Blocks until at least `n` threads are blocked in a wait.
    static void wait_until_waiting(size_t n);
    // Whether thread `id` is blocked in a wait now, its deadline fixed. A
    // test that then moves time past that deadline knows the move ends the
    // wait; a move made before the thread had read the clock would only have
    // pushed its deadline further out.
    static bool thread_waiting(std::thread::id id);
    // Whether thread `id` is in `sleep_for` now (a timed wait on nothing,
    // not yet woken): it waits for time itself, not for another thread.
    static bool thread_sleeping(std::thread::id id);
    // Blocks until every other registered thread is blocked in a wait (what
    // the machine does at the current instant has been done).
    static void settle();
    // Moves time on as an idle machine would, as if no device thread ran:
    // when every registered thread but the device threads is blocked and
    // nothing woken is left to run, time moves to the earliest deadline, by
    // `most` at the very most. Answers whether it moved. A test whose
    // devices run for as long as it lasts (kernels that hold time still)
    // steps with it, so that a wait times out only once every thread that
    // could answer it has had its turn.
    static bool step_idle_but_devices(duration most);
    // The same, for a stepper that calls it over and over: it first waits
    // (up to `patience` of real time) until the step can be taken, and
    // after a step it could not take it waits for the machine to change,
    // so that it leaves the processors to the threads it waits for.
    static bool step_when_idle_but_devices(duration most, std::chrono::microseconds patience);
    // The clock's accounting as text, for a case that ends stuck: virtual
    // time, the running count (device threads among it), the tie, the
    // registered threads that run now by their kernel thread ids (to match
    // a debugger's thread list), the counts no running thread holds (handed
    // to a thread about to start, or by an idle check), and the waits with
    // those woken but not yet run and the next deadline.
    static std::string describe();
    // Callers of `step_when_idle_but_devices` waiting for the machine now.
    static size_t waiting_steppers();

    // The devices' turns. A device thread (a warp, or the thread that runs
    // the warps in turn) calls `device_turn` each time it has looked at all
    // of its work once, and holds a `Backoff` scope while it waits for work
    // in real time. `step_after_device_turns` is `step_when_idle_but_devices`
    // that also waits until every running device thread has had a turn since
    // the step before, or backs off now and the back-off has not yet lasted
    // its own length of the machine's time: however long a loaded host keeps
    // a warp from running, time moves by at most one step per look of that
    // warp or by one back-off's length, and a warp that always has work (and
    // so never backs off) still lets time move once per look.
    static void device_turn();
    class Backoff {
      public:
        explicit Backoff(duration length);
        ~Backoff();
        Backoff(const Backoff&) = delete;
        Backoff& operator=(const Backoff&) = delete;

      private:
        bool counted_ = false;
    };
    static bool step_after_device_turns(duration most, std::chrono::microseconds patience);
};

}  // namespace sim
