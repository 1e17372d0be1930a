#pragma once
// The device runtime over the installed vendor runtime library, for machines
// with a real GPU. It is built when the toolkit is present; the driver-level
// calls are looked up through the runtime at first use, so the program links
// only the runtime library and starts (and fails cleanly) on a machine
// without a driver.
#include <memory>

#include "zelkoserver/gpu/gpu_runtime.h"

// Device-image variables are reached through the handles the image registered
// at program start (device_image.h); a symbol without one answers the
// runtime's invalid-symbol error.
std::shared_ptr<GpuRuntime> make_cuda_gpu_runtime();
