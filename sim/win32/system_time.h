#pragma once
// Control side of the simulated system time. The system time follows the
// substitutes' clock (sim::Clock), so on the virtual clock it moves only when
// the code under test sleeps or a test advances it; a test may also step it
// forward or back, as an administrator or a time service would.
#include <chrono>

namespace sim::win32 {

// Moves the system time by `step` (negative: back) from now on.
void step_system_time(std::chrono::nanoseconds step);
// Undoes every step.
void reset_system_time();
// The simulated system time as nanoseconds since 1970-01-01 00:00 UTC.
std::chrono::nanoseconds system_time_since_1970();

}  // namespace sim::win32
