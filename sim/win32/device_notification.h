#pragma once
// The producers' side of device notifications, and a wait for tests.
//
// A producer announces a device interface that arrived or left, or a custom
// event on a device. Every registration that matches gets its own record
// (byte for byte as a receiver reads it), queued to its recipient in the
// order of the announcements: a window's thread queue, or the service's
// control dispatcher. The producer never waits for a recipient, so a handler
// that needs a lock the producer holds simply runs later.
#include <cstddef>
#include <memory>
#include <string_view>

#include "sim/win32/device.h"
#include "win32/base.h"

namespace sim::win32 {

void announce_interface_arrival(const GUID& interface_class, std::string_view path);
void announce_interface_removal(const GUID& interface_class, std::string_view path);

// A custom event (DBT_CUSTOMEVENT) on `device`, for every handle
// registration whose handle was opened on it. `data` is copied from the
// record's dbch_data on; `name_offset` goes to dbch_nameoffset (-1: no name).
void announce_custom_event(const std::shared_ptr<Device>& device, const GUID& event,
                           const void* data, size_t size, LONG name_offset = -1);

// Waits until every record queued so far was handled (the window procedure
// or the control handler returned) or dropped with its recipient. False after
// a one-minute guard in real time, so a test fails instead of hanging.
bool wait_device_events_delivered();

// Registrations still held (tests check that none leaked).
size_t device_notification_count();
// Forgets every registration (records already queued stay with their
// recipients).
void reset_device_notifications();

}  // namespace sim::win32
