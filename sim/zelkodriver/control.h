#pragma once
// Control side of the export driver substitute: what tests and the simulated
// machine read of it and do through it. Faults are armed with sim::Faults
// under the import's name ("RegisterVport", "zelko_send_ctlr_event", ...).
#include <optional>
#include <vector>

#include <zelkodriver_dll.h>

namespace sim::zelkodriver {

// Forgets every registration, arrival and event; the status word goes to 0.
void reset();

struct VportRegistration {
    PDEVICE_OBJECT adapter_device;
    PDEVICE_OBJECT physical_device;
    PVOID adapter;
    VPORT_POLL_DG_CALLBACK poll_callback;
};
// The registered virtual adapter, if any.
std::optional<VportRegistration> vport();
size_t vport_unregister_count();
// Calls the registered poll callback as a notification-queue completion
// would; false when no adapter is registered.
bool poll_vport(ULONG dg_id, USHORT queue_mask);

// Every device object announced with zelko_notify_pd_arrived, in order.
std::vector<PDEVICE_OBJECT> pd_arrivals();

ULONG64 ctlr_status_word();
void set_ctlr_status_word(ULONG64 value);
size_t ctlr_event_count();

}  // namespace sim::zelkodriver
