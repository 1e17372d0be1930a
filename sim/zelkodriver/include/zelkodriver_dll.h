#pragma once
// Imports of the product's kernel export driver, as the miniports call them
// (our own declarations of the substitute in sim/zelkodriver).
#include <ntddk.h>

// ---- Virtual adapter -----------------------------------------------------
// Polls the named virtual queues (bit i = queue i) of one drive group; the
// export driver calls it when a completion arrives on a member drive's
// notification queue.
using VPORT_POLL_DG_CALLBACK = void (*)(PVOID adapter, ULONG dg_id, USHORT queue_mask);

NTSTATUS RegisterVport(PDEVICE_OBJECT adapter_device, PDEVICE_OBJECT physical_device, PVOID adapter,
                       VPORT_POLL_DG_CALLBACK poll_callback);
NTSTATUS UnregisterVport(PDEVICE_OBJECT adapter_device);

// ---- Storage ports -------------------------------------------------------
// A storage port (a member-drive controller among them) has appeared.
NTSTATUS zelko_notify_pd_arrived(PDEVICE_OBJECT device);

// ---- Controller activity -------------------------------------------------
// The controller status word: 1 while the virtual controller is busy. Only
// the virtual miniport writes it; the engine side reads it.
volatile ULONG64* zelko_get_ctlr_status_vaddr();
// Tells the engine side that the controller turned busy.
NTSTATUS zelko_send_ctlr_event();
