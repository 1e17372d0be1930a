#pragma once
// The one wait of the substitutes. Win32 event waits, kernel dispatcher-object
// waits, sleeps, and the kernel's DPC, timer and work-item threads all block
// here, so the clock (sim/common/clock.h) knows which threads are blocked and
// which deadlines they wait for.
//
// Every waitable state (an event's signal, a queue of DPCs) is read and
// changed with `wait_mutex()` held. The side that changes it calls
// `wake_locked(key)` (or `wake(key)` after releasing the lock) with the key
// its waiters wait on, usually the object's address.
//
//   std::unique_lock lock(sim::wait_mutex());
//   bool signalled = sim::wait_locked(lock, this, [&] { return take(); },
//                                     sim::deadline_after(timeout));
//
// A step wait on the virtual clock (a thread that wakes every 125 ms) is a
// timed wait on nothing: `sim::Clock::sleep_for(125ms)`, or a wait on its own
// key with `deadline_after(125ms)` when something else may also wake it.
#include <functional>
#include <mutex>
#include <optional>

#include "sim/common/clock.h"

namespace sim {

using Deadline = std::optional<Clock::duration>;  // Clock::now() value; none: forever

// The lock that guards every waitable state.
std::mutex& wait_mutex();

// The deadline of a wait of `timeout` from now.
Deadline deadline_after(Clock::duration timeout);

// Waits (with `lock`, holding wait_mutex(), held) until `ready()` answers
// true or time reaches `deadline`; answers ready's last answer. `ready` runs
// with the lock held and may take the signal (an auto-reset event clears
// itself). It is checked first, so a signalled object satisfies even a wait
// whose deadline has passed; a wait with a deadline not later than now and an
// object not signalled returns false at once.
//
// `timer`: the deadline is the work of the waiting thread (a sleep, the
// kernel's timer thread). When time moves to a deadline, timer waits return
// first and their threads run until they block again; plain waits at that same
// deadline time out only after that, so a signal given at that instant by a
// thread woken by it is not missed. A sleep is a timer wait on nothing.
//
// `step`: a time at which `ready` may come true by itself but which, on the
// virtual clock, never makes time jump: the wait looks again once time has
// passed it, moved by an advance or by a jump made for another wait (a
// background step that fires only when the machine is awake anyway).
bool wait_locked(std::unique_lock<std::mutex>& lock, const void* key,
                 const std::function<bool()>& ready, Deadline deadline, bool timer = false,
                 Deadline step = std::nullopt);

// Wakes the waits on `key`, which look at their state again. The lock must
// be held (wake_locked) or not (wake).
void wake_locked(const void* key);
void wake(const void* key);

}  // namespace sim
