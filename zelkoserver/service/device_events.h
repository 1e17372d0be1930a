#pragma once
// Device and power events: the service's registrations for disk arrivals and
// removals and for its kernel driver's custom events, and what it does with
// them.
#include <memory>

#include <windows.h>

class ZelkoHandle;

// Registers the disk-interface and kernel-interface notifications for the
// service status handle (service) or the console window (console mode).
bool RegisterDeviceEvents(const std::shared_ptr<ZelkoHandle>& kernel_handle);
// Releases whichever registration is still held, kernel interface first.
void unregister_device_events();
void HandleDeviceEvent(DWORD event_type, LPVOID header);
void HandlePowerEvent(DWORD event_type, LPVOID event_data);
