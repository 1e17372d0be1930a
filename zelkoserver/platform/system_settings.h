#pragma once
// The one registry value the service enforces, and the operating-system build test.

// Makes sure hardware-accelerated GPU scheduling is on ("HwSchMode" = 2).
// `written` is set only when this call wrote the value (a reboot makes it take effect).
void enable_hw_gpu_scheduling(bool& written);

// True when the operating system is build 26100 or later.
bool os_build_at_least_26100();
