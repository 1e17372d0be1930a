#pragma once
// Opening virtport's kernel interface and device paths, and the probes of
// self-encrypting member drives that run over the kernel interface.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/platform/zelko_handle.h"

// The adapter interface of virtport opened for overlapped I/O; empty when it
// cannot be found or opened.
std::shared_ptr<ZelkoHandle> open_kernel_interface();
// `path` opened for synchronous reading and writing; empty on failure.
std::shared_ptr<ZelkoHandle> open_device_handle(const std::string& path);

// Discovers whether member drive `drive_id` is locked; 0 or -13. `locked` is
// left alone when the discovery fails.
int sed_try_discovery0(const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id, bool& locked);
// Unlocks the global range of a locked drive with `key`; 0 or -13.
int sed_unlock_global_range(const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id,
                            const std::string& key);
