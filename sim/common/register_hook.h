#pragma once
// What a driver's register call tells the device behind it.
//
// A register write through the kernel's register calls (the port driver's
// register writes and the HAL's WRITE_REGISTER_*) reaches device ranges
// through sim::phys, and plain memory ranges (doorbell pages a device shares
// with the engine) as a plain store. A device that serves such a store at
// once when it comes through a register call, and otherwise only when it
// scans its memory, watches the calls here: the kernel calls
// `register_written` after every register write, and each watcher checks
// whether the address is its own.
#include <cstdint>
#include <functional>

#include "sim/common/phys_memory.h"

namespace sim::phys {

using RegisterWatcher = std::function<void(Address address, unsigned width)>;

// Adds a watcher; answers its id for `unwatch_registers`.
uint64_t watch_registers(RegisterWatcher watcher);
// Removes a watcher; waits until no call of it is running.
void unwatch_registers(uint64_t id);
// Called by the register calls after the write is done.
void register_written(Address address, unsigned width);

}  // namespace sim::phys
