#pragma once
// Tests reach the member drives' PCI slots as the machine's boot builds them.
#include "boot/member_slot.h"

namespace zelko::testing {
using boot::member_slot;
}  // namespace zelko::testing
