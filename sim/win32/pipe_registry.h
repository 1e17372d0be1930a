#pragma once
// Which open handles a child may inherit (pipe ends made inheritable).
#include <vector>

#include "win32/base.h"

namespace sim::win32 {

std::vector<HANDLE> live_inheritable_handles();
bool is_inheritable(HANDLE handle);

}  // namespace sim::win32
