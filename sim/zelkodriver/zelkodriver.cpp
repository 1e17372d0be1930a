// The export driver substitute: the virtual adapter's registration, storage
// port arrivals and the controller status word with its event.
#include <atomic>
#include <mutex>

#include "sim/common/faults.h"
#include "sim/zelkodriver/control.h"
#include "sim/zelkodriver/internal.h"

namespace sim::zelkodriver {
namespace {

std::mutex g_driver_mutex;
std::optional<VportRegistration> g_vport;
size_t g_unregisters = 0;
std::vector<PDEVICE_OBJECT> g_arrivals;
// The word lives in the export driver's memory for the whole run.
volatile ULONG64 g_status_word = 0;
std::atomic<size_t> g_events{0};

}  // namespace

void reset() {
    std::lock_guard lock(g_driver_mutex);
    g_vport.reset();
    g_unregisters = 0;
    g_arrivals.clear();
    g_status_word = 0;
    g_events = 0;
    detail::reset_dma();
    detail::reset_drives();
}

std::optional<VportRegistration> vport() {
    std::lock_guard lock(g_driver_mutex);
    return g_vport;
}

size_t vport_unregister_count() {
    std::lock_guard lock(g_driver_mutex);
    return g_unregisters;
}

bool poll_vport(ULONG dg_id, USHORT queue_mask) {
    std::optional<VportRegistration> registration = vport();
    if (!registration || registration->poll_callback == nullptr) {
        return false;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    registration->poll_callback(registration->adapter, dg_id, queue_mask);
    KeLowerIrql(old);
    return true;
}

std::vector<PDEVICE_OBJECT> pd_arrivals() {
    std::lock_guard lock(g_driver_mutex);
    return g_arrivals;
}

ULONG64 ctlr_status_word() {
    return __atomic_load_n(&g_status_word, __ATOMIC_SEQ_CST);
}

void set_ctlr_status_word(ULONG64 value) {
    __atomic_store_n(&g_status_word, value, __ATOMIC_SEQ_CST);
}

size_t ctlr_event_count() {
    return g_events.load();
}

}  // namespace sim::zelkodriver

using namespace sim::zelkodriver;

NTSTATUS RegisterVport(PDEVICE_OBJECT adapter_device, PDEVICE_OBJECT physical_device, PVOID adapter,
                       VPORT_POLL_DG_CALLBACK poll_callback) {
    if (auto code = sim::Faults::hit("RegisterVport")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_driver_mutex);
    if (g_vport) {
        return STATUS_DEVICE_BUSY;  // one virtual adapter per machine
    }
    g_vport = VportRegistration{adapter_device, physical_device, adapter, poll_callback};
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterVport(PDEVICE_OBJECT adapter_device) {
    if (auto code = sim::Faults::hit("UnregisterVport")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_driver_mutex);
    if (!g_vport || g_vport->adapter_device != adapter_device) {
        return STATUS_NOT_FOUND;
    }
    g_vport.reset();
    ++g_unregisters;
    return STATUS_SUCCESS;
}

NTSTATUS zelko_notify_pd_arrived(PDEVICE_OBJECT device) {
    if (auto code = sim::Faults::hit("zelko_notify_pd_arrived")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_driver_mutex);
    g_arrivals.push_back(device);
    return STATUS_SUCCESS;
}

volatile ULONG64* zelko_get_ctlr_status_vaddr() {
    return &g_status_word;
}

NTSTATUS zelko_send_ctlr_event() {
    if (auto code = sim::Faults::hit("zelko_send_ctlr_event")) {
        return static_cast<NTSTATUS>(*code);
    }
    ++g_events;
    return STATUS_SUCCESS;
}

namespace {

struct PollDpc {
    KDPC dpc;
    ULONG dg_id;
    USHORT value;
};

void PollDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* poll = static_cast<PollDpc*>(context);
    sim::zelkodriver::poll_vport(poll->dg_id, poll->value);
    delete poll;
}

}  // namespace

NTSTATUS NotifyVportPollDg(ULONG dg_id, USHORT value) {
    if (auto code = sim::Faults::hit("NotifyVportPollDg")) {
        return static_cast<NTSTATUS>(*code);
    }
    auto* poll = new PollDpc{};
    poll->dg_id = dg_id;
    poll->value = value;
    KeInitializeDpc(&poll->dpc, PollDpcRoutine, poll);
    KeInsertQueueDpc(&poll->dpc, nullptr, nullptr);
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT GetVportDevObj() {
    std::lock_guard lock(g_driver_mutex);
    return g_vport ? g_vport->adapter_device : nullptr;
}
