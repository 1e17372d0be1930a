#pragma once
// The simulated machine's processor as the identification instruction shows
// it: the brand text of the extended leaves 0x80000002 to 0x80000004. The
// machine description sets it; without one it is the default below, which is
// no server processor the service treats specially.
#include <string>

namespace sim::win32 {

inline constexpr char kDefaultProcessorBrand[] = "Simulated 64-bit Processor @ 2.00GHz";

// Texts longer than 47 bytes are cut (the leaves hold 48 bytes with the zero).
void set_processor_brand(const std::string& brand);
std::string processor_brand();

}  // namespace sim::win32
