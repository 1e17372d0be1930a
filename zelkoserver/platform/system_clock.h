#pragma once
#include <cstdint>

// The system time in whole seconds since 1970-01-01 00:00 UTC.
int64_t system_time_seconds();
