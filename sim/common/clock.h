#pragma once
// The clock behind every sleep and timer of the substitutes. On the real clock
// a sleep sleeps; on the virtual clock (tests) a sleep advances virtual time at
// once, so a retry loop of twenty one-second sleeps takes no real time, and a
// test can still read how much time the code under test waited.
#include <chrono>
#include <cstdint>

namespace sim {

class Clock {
  public:
    using duration = std::chrono::nanoseconds;

    // Switches between the real and the virtual clock. Virtual time starts at
    // the real monotonic time of the switch.
    static void use_virtual(bool on);
    static bool is_virtual();

    // Monotonic time since an arbitrary start.
    static duration now();
    // Sleeps on the real clock; advances virtual time on the virtual clock.
    static void sleep_for(duration d);
    // Moves virtual time forward (no effect on the real clock).
    static void advance(duration d);
    // Total time slept through `sleep_for` since the last `reset_slept`.
    static duration slept();
    static void reset_slept();
};

}  // namespace sim
