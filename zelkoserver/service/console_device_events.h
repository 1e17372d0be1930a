#pragma once
// Console mode's device events: a hidden window on a thread of its own
// receives the device notifications as window messages.
#include <memory>

class ZelkoHandle;

// Starts the thread; it registers the notifications once its window exists.
void start_console_device_events(const std::shared_ptr<ZelkoHandle>& kernel_handle);
// Ends the thread's message loop and waits for it (nothing when none runs).
void stop_console_device_events();
