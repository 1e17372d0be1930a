#pragma once
// Opening virtport's kernel interface and device paths.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/platform/zelko_handle.h"

// The adapter interface of virtport opened for overlapped I/O; empty when it
// cannot be found or opened.
std::shared_ptr<ZelkoHandle> open_kernel_interface();
// `path` opened for synchronous reading and writing; empty on failure.
std::shared_ptr<ZelkoHandle> open_device_handle(const std::string& path);
