#pragma once
// The probes of self-encrypting member drives that the NVMe PCI drive runs
// when it is brought up: each builds the drive's Opal client for one call,
// runs Level 0 Discovery, and answers 0 or -13. They keep no state: every
// call discovers afresh.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/platform/zelko_handle.h"

// Discovers whether member drive `drive_id` (its id in virtport) is locked;
// 0 or -13. `locked` is left alone when the discovery fails.
int sed_try_discovery0(const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id, bool& locked);
// Unlocks the global range of a locked drive with `key`; 0 (also when the
// drive is not locked, and then nothing is sent beyond discovery) or -13.
int sed_unlock_global_range(const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id,
                            const std::string& key);
