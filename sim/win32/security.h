#pragma once
// What CreateFile makes of a security descriptor from
// ConvertStringSecurityDescriptorToSecurityDescriptorA: the host file mode.
#include <sys/types.h>

#include "win32/base.h"

namespace sim::win32 {

// The mode a new file gets under `descriptor`, or `fallback` when the
// descriptor is null or not one of ours.
mode_t file_mode_for(const void* descriptor, mode_t fallback);

}  // namespace sim::win32
