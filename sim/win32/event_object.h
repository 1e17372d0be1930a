#pragma once
// The kernel object behind CreateEvent handles. Its state is guarded by the
// substitutes' wait lock and its waits are the one wait (sim/common/wait.h).
#include <chrono>

#include "sim/win32/handles.h"
#include "sim/win32/waitable.h"

namespace sim::win32 {

class EventObject : public KernelObject, public Waitable {
  public:
    EventObject(bool manual_reset, bool signalled)
        : manual_reset_(manual_reset), signalled_(signalled) {}

    void set();
    void reset();
    // Waits until signalled (forever when `timeout` is nullptr); a satisfied
    // wait takes the signal of an auto-reset event. False on timeout.
    bool wait(const std::chrono::milliseconds* timeout);
    bool wait_for(DWORD milliseconds) override;

  private:
    const bool manual_reset_;
    bool signalled_;
};

// Signals the event behind `handle`; false when it names no event.
bool signal_event(HANDLE handle);

}  // namespace sim::win32
