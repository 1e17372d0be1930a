#pragma once
// Version numbers of the configuration: the packed program version (major <<
// 40 | minor << 32 | patch << 16 | build, compared as an unsigned number), its
// text form, the running program's build version and the text form of a
// configuration identity.
#include <cstdint>
#include <string>

// The current layout version of the stored configuration.
inline constexpr uint32_t kConfigLayoutVersion = 4;

// The build version text compiled into the program:
// major.minor.patch-build followed by a suffix that starts with a dot.
const char* build_version_text();

// The running version as a packed number, or -1 when the build version text
// does not have the expected form.
int64_t parse_running_version();
// The same for any text (the running version parses build_version_text()).
int64_t parse_version_text(const std::string& text);

// Packs the four parts; ends the process with exit code 999 when a part is out
// of range (major and minor 0..255, patch and build 0..65535).
uint64_t zelko_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build" in decimal.
std::string version_text(uint64_t version);

// The identity as 36 characters 8-4-4-4-12 of lower-case hexadecimal: bytes
// 0..3, 4..5 and 6..7 of `low`, then bytes 0..1 and 2..7 of `high`, byte 0
// being the least significant.
std::string uuid_text(uint64_t low, uint64_t high);
