#pragma once
// Objects that WaitForSingleObject can wait on. A kernel object that can be
// waited on implements this beside KernelObject; the wait looks the handle up
// and calls `wait_for`.
#include "win32/base.h"

namespace sim::win32 {

class Waitable {
  public:
    virtual ~Waitable() = default;
    // Waits until the object is signalled or `milliseconds` (INFINITE: no
    // limit) have passed; true when it is signalled.
    virtual bool wait_for(DWORD milliseconds) = 0;
};

}  // namespace sim::win32
