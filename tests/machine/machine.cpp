/*
 * Gives the machine tests plain functions over the simulated kernel, its drivers and their memory.
 * start loads the drivers, and the functions that go through adapter() or ext() need them loaded:
 * they read or change virtport's own extension in place, while the view functions return copies.
 * Requests to the members' ports pass through HeldPort, which forwards them or parks them for a
 * test. Direct reads are built by hand as sub-command records and sent to a member as IRPs, with
 * an event signalling completion. Held requests, the saved polling mode and borrowed scratch pages
 * live in globals, so each hold, stop or take needs its counterpart afterwards.
 */
#include "machine.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <zelkodriver_dll.h>

#include "boot/machine_boot.h"
#include "sim/common/phys_memory.h"
#include "sim/common/phys_memory_check.h"
#include "sim/host/member_driver.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/route/user_mode_route.h"
#include "sim/kernel/storport_host.h"
#include "sim/zelkodriver/control.h"
#include "zelkodriver/windows/virtport/virtport.h"
#include "zelkodriver/windows/zelkonvme/zelkonvme.h"

namespace zelko::e2e {
namespace {

namespace storport = sim::kernel::storport;

// Storage requests on the members' paths, kept back while a test holds them
// (a storage stack that does not answer) and sent on when it releases them.
std::mutex g_port_hold_mutex;
// Notified under g_port_hold_mutex after a request is parked, so a waiter sees the new size of
// g_port_held.
std::condition_variable g_port_hold_changed;
bool g_port_hold = false;
// Each entry owns its next handler and its completion, but only points to the request buffer,
// which must stay valid until release_member_port_requests has sent it.
std::vector<std::function<void()>> g_port_held;

class HeldPort : public sim::host::StoragePortHandler {
  public:
    explicit HeldPort(std::shared_ptr<sim::host::StoragePortHandler> next)
        : next_(std::move(next)) {}
    void handle_storage_request(uint32_t code, uint8_t* buffer, uint32_t input_length,
                                uint32_t output_length, Done done) override {
        {
            // The flag is tested and the request parked under one lock. Otherwise a release could
            // run between the two steps and leave the request parked with nobody to send it.
            std::lock_guard lock(g_port_hold_mutex);
            if (g_port_hold) {
                // next_ is copied so that the handler outlives this HeldPort if needed. The
                // completion is moved out when the closure runs, so an entry can be sent only
                // once.
                g_port_held.push_back([next = next_, code, buffer, input_length, output_length,
                                       done = std::move(done)]() mutable {
                    next->handle_storage_request(code, buffer, input_length, output_length,
                                                 std::move(done));
                });
                g_port_hold_changed.notify_all();
                return;
            }
        }
        // Reached with the mutex already released, so a handler that blocks or causes another
        // storage request does not deadlock on it.
        next_->handle_storage_request(code, buffer, input_length, output_length, std::move(done));
    }

  private:
    std::shared_ptr<sim::host::StoragePortHandler> next_;
};

std::shared_ptr<sim::host::StoragePortHandler> held_port(
    std::shared_ptr<sim::host::StoragePortHandler> port) {
    return std::make_shared<HeldPort>(std::move(port));
}

storport::Adapter* adapter() {
    return boot::virtport_adapter();
}

// Looked up again on each call instead of being cached, so the pointer follows the drivers when
// they are unloaded and loaded anew.
virtport::VirtportAdapter* ext() {
    return static_cast<virtport::VirtportAdapter*>(storport::device_extension(adapter()));
}

}  // namespace

void start(uint32_t processors) {
    // The tests read virtport's request totals: its test counters are kept.
    boot::load_drivers(processors, held_port, {{"ENABLE_TEST_INFO", 1}});
}

void stop() {
    boot::unload_drivers();
}

void* start_process(const std::string& image) {
    return boot::start_process(image);
}

void exit_process(void* process) {
    boot::exit_process(process);
}

void use_process(void* process) {
    sim::kernel::set_default_process(static_cast<PEPROCESS>(process));
}

// Answers null when no member is registered under qp_id. The registration is released before the
// pointer is copied out of the local record, so the caller receives a bare address and no
// reference to give back.
void* member_device(int32_t qp_id) {
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE] = {};
    if (zelko_query_pci_nvme_by_id(static_cast<ULONG>(qp_id), record) != STATUS_SUCCESS) {
        return nullptr;
    }
    zelko_release_pci_nvme(record);
    void* device = nullptr;
    std::memcpy(&device, record + ZELKO_PCI_NVME_DEVICE_OFFSET, sizeof(device));
    return device;
}

long reference_count(void* object) {
    return static_cast<long>(sim::kernel::reference_count(object));
}

// Copies the fields without a lock, so a group that is changing may give values from different
// moments. dg indexes the array directly and must be in range.
GroupView group(uint32_t dg) {
    const virtport::DgRecord& record = ext()->dg[dg];
    return {record.state, record.vd_count, record.mode_flags, record.member_count};
}

DriveView drive(uint32_t dg, uint32_t vd) {
    const virtport::VdRecord& record = ext()->dg[dg].vd[vd];
    return {record.state, record.paused, record.direct_reads, record.max_pages};
}

int32_t polling_active() {
    return ext()->polling_active;
}

namespace {
ULONG g_adaptive_mode = 0;

// A timer for which the simulated kernel has no state counts as not armed.
bool timer_armed(PEX_TIMER timer) {
    const auto state = sim::kernel::ex_timer_state(timer);
    return state.has_value() && state->armed;
}
}  // namespace

// Saves the adaptive mode, clears it and cancels both timers. True means that neither timer was
// armed at the final check. The saved mode is a single global, so one stop is to be followed by
// one restart_poll_timers.
bool stop_poll_timers() {
    // A timer callback running meanwhile would switch the mode (and arm a
    // timer again) only in adaptive mode.
    g_adaptive_mode = ext()->adaptive_mode;
    ext()->adaptive_mode = 0;
    ExCancelTimer(ext()->busy_timer, nullptr);
    ExCancelTimer(ext()->idle_timer, nullptr);
    return !timer_armed(ext()->busy_timer) && !timer_armed(ext()->idle_timer);
}

void restart_poll_timers() {
    // Restored before SetTimerMode, so that a timer callback that follows already sees the saved
    // mode.
    ext()->adaptive_mode = g_adaptive_mode;
    virtport::SetTimerMode(ext(), ext()->timer_mode);
}

size_t bus_changes() {
    return storport::bus_change_count(adapter());
}

std::vector<QueueCall> queue_calls() {
    std::vector<QueueCall> calls;
    for (const auto& call : storport::device_queue_calls(adapter())) {
        calls.push_back({call.pause, call.target, call.lun});
    }
    return calls;
}

void stop_accepting() {
    virtport::VirtportHwCompleteServiceIrp(ext());
}

// The numbers are narrowed to UCHAR, so values must stay below 256: 256 would ask about unit 0.
bool unit_paused(uint32_t dg, uint32_t vd) {
    return storport::unit_paused(adapter(), static_cast<UCHAR>(dg), static_cast<UCHAR>(vd));
}

uint64_t physical_base() {
    return sim::zelkodriver::dma_base();
}

// data_pages fills two fields of the shape, so both get the same page count.
void set_dma_nodes(const std::vector<uint8_t>& ids, uint32_t data_pages) {
    sim::zelkodriver::set_dma_shape(
        sim::zelkodriver::DmaShape{std::vector<UCHAR>(ids.begin(), ids.end()), data_pages,
                                   data_pages});
}

void answer_dma_pool(const void* record) {
    sim::zelkodriver::answer_dma_pool(static_cast<const sim::zelkodriver::DmaPool*>(record));
}

// Writes through the simulator's view of physical memory, so no mapping in the service is needed.
// An address that does not translate throws before a byte is copied.
void kernel_write(uint64_t physical, const void* data, size_t length) {
    void* view = sim::phys::translate(physical, length);
    if (view == nullptr) {
        throw std::runtime_error("not simulated physical memory");
    }
    std::memcpy(view, data, length);
}

void kernel_read(uint64_t physical, void* data, size_t length) {
    void* view = sim::phys::translate(physical, length);
    if (view == nullptr) {
        throw std::runtime_error("not simulated physical memory");
    }
    std::memcpy(data, view, length);
}

size_t service_mappings() {
    return sim::zelkodriver::service_mapping_count();
}

namespace {
// Keeps the order of the driver's records, on which tests rely when they take back() as the latest
// mapping.
std::vector<Mapping> plain(const std::vector<ZELKO_ADDRESS_MAPPING>& records) {
    std::vector<Mapping> mappings;
    for (const auto& r : records) {
        mappings.push_back({r.address, r.mapped, r.length});
    }
    return mappings;
}
}  // namespace

std::vector<Mapping> service_maps_made() {
    return plain(sim::zelkodriver::service_maps_made());
}

std::vector<Mapping> service_unmaps_done() {
    return plain(sim::zelkodriver::service_unmaps_done());
}

bool force_kmem(const std::string& nqn) {
    return sim::zelkodriver::force_kmem(nqn);
}

// An empty result means there is no value for qp_id, which differs from a value of 0.
std::optional<uint32_t> doorbell_forwarding(int32_t qp_id) {
    const auto value = sim::zelkodriver::doorbell_forwarding(static_cast<ULONG>(qp_id));
    return value ? std::optional<uint32_t>(*value) : std::nullopt;
}

bool qp_id_allocated(int32_t id) {
    return sim::zelkodriver::pd_qp_id_allocated(id);
}

size_t member_adapter_count() {
    size_t count = 0;
    boot::for_each_member_adapter([&](auto*, storport::Adapter*) { ++count; });
    return count;
}

std::string debug_output() {
    return sim::kernel::dbg_text();
}

void use_kernel_threads(bool on) {
    boot::use_kernel_threads(on);
}

// Affects only requests that arrive from now on; those already handed to the next handler carry
// on.
void hold_member_port_requests() {
    std::lock_guard lock(g_port_hold_mutex);
    g_port_hold = true;
}

// Blocks without a timeout until at least n requests are parked at once, so call it after
// hold_member_port_requests and with a count the test is sure to reach.
void wait_member_port_requests_held(size_t n) {
    std::unique_lock lock(g_port_hold_mutex);
    g_port_hold_changed.wait(lock, [n] { return g_port_held.size() >= n; });
}

// Ends the hold and sends the parked requests in order of arrival, on the calling thread. A
// request that arrives meanwhile is forwarded directly and may overtake those not yet sent.
void release_member_port_requests() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(g_port_hold_mutex);
        g_port_hold = false;
        // The list is emptied under the lock but sent outside it, because a completion may issue a
        // new request, which takes the same mutex in handle_storage_request.
        held.swap(g_port_held);
    }
    for (auto& send : held) {
        send();
    }
}

void flush_kernel_dpcs() {
    boot::flush_dpcs();
}

// Answers -1 both for an unknown qp_id and for a registration without an adapter. The group id is
// read from the adapter after the release, so the member must stay in place during the call.
int32_t member_dg_id(int32_t qp_id) {
    zelkonvme::PciNvmeRegistration record{};
    if (zelko_query_pci_nvme_by_id(static_cast<ULONG>(qp_id), &record) != STATUS_SUCCESS) {
        return -1;
    }
    zelko_release_pci_nvme(&record);
    auto* adapter = reinterpret_cast<zelkonvme::ZelkoNvmeHbaExt*>(record.adapter);
    return adapter == nullptr ? -1 : adapter->dg_id;
}

size_t pool_outstanding(const std::string& tag) {
    return sim::kernel::pool_outstanding(tag);
}

size_t member_references() {
    return sim::zelkodriver::pd_object_references();
}

namespace {

// Lives with the sender of a direct read; its address travels in bytes 8 to 15 of the record,
// where direct_read_done finds it.
struct DirectReadWait {
    KEVENT done;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the IRP further.
// It stays with the sender, which reads its status after the wait and then frees or reuses it.
NTSTATUS direct_read_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* record = static_cast<PUCHAR>(context);
    DirectReadWait* wait = nullptr;
    std::memcpy(&wait, record + 8, sizeof wait);
    (void)irp;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

storport::Adapter* member_adapter(PDEVICE_OBJECT device) {
    storport::Adapter* found = nullptr;
    boot::for_each_member_adapter([&](auto*, storport::Adapter* member) {
        if (storport::adapter_device(member) == device) {
            found = member;
        }
    });
    return found;
}

}  // namespace

// Sends one read of the given number of pages straight to a member's device and waits for it. The
// result holds the dispatch status, the IRP's status, the record's status byte, the data and the
// number of requests that reached the member's port. An unknown qp_id throws.
DirectReadResult direct_read(int32_t qp_id, uint64_t offset, uint32_t pages,
                             DirectReadSender sender) {
    DirectReadResult result{};
    zelkonvme::PciNvmeRegistration registration{};
    if (zelko_query_pci_nvme_by_id(static_cast<ULONG>(qp_id), &registration) != STATUS_SUCCESS) {
        throw std::runtime_error("no such member");
    }
    zelko_release_pci_nvme(&registration);
    auto* member = reinterpret_cast<PDEVICE_OBJECT>(registration.device_object);
    std::vector<UCHAR> record(virtport::kVraidSubCmdSize, 0);
    DirectReadWait wait{};
    KeInitializeEvent(&wait.done, SynchronizationEvent, FALSE);
    DirectReadWait* wait_pointer = &wait;
    // Fields are placed by byte offset with memcpy since some are unaligned. The registration
    // fills 16 to 455, the offset starts at 466, the page count at 474 and the page addresses at
    // 478. For three pages these lie at 478, 486 and 494 and end at 502, which must fit in
    // kVraidSubCmdSize.
    std::memcpy(record.data() + 8, &wait_pointer, sizeof wait_pointer);
    std::memcpy(record.data() + 16, &registration, 440);
    std::memcpy(record.data() + 466, &offset, sizeof offset);
    std::memcpy(record.data() + 474, &pages, sizeof pages);
    std::vector<PVOID> buffers;
    for (uint32_t i = 0; i < pages; ++i) {
        PVOID page = ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, PoolTag("TDRP"));
        // The fill pattern makes bytes that the read did not write recognisable in the result.
        std::memset(page, 0xEE, 4096);
        const ULONG64 physical = static_cast<ULONG64>(MmGetPhysicalAddress(page).QuadPart);
        std::memcpy(record.data() + 478 + 8 * i, &physical, sizeof physical);
        buffers.push_back(page);
    }
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(member->StackSize + 1), FALSE);
    // The device passed here marks who sent the command: the virtport adapter's device normally,
    // the member's own device when the test plays another sender.
    PDEVICE_OBJECT mark = sender == DirectReadSender::other
                              ? member
                              : storport::adapter_device(adapter());
    virtport::SetUpVraidSubCmdIrp(irp, record.data(), mark, direct_read_done);
    // Shortened after SetUpVraidSubCmdIrp has prepared the stack location and before sending; the
    // mark stays that of virtport, so only the length differs from an ordinary command.
    if (sender == DirectReadSender::short_input) {
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength = 4;
    }
    storport::Adapter* port = member_adapter(member);
    // The port's counter is cumulative, so the difference counts this read: 5 before and 6 after
    // gives 1. Other internal requests on the same member in between would be counted too.
    const size_t before = port == nullptr ? 0 : storport::internal_request_count(port);
    result.dispatch_status = virtport::SendVraidSubCmd(irp, record.data());
    // Waits whatever the dispatch status was, so a refused command must also run the completion
    // routine. The event, the record and the pages are in use until then and may not be released
    // earlier.
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    result.port_requests = port == nullptr ? 0 : storport::internal_request_count(port) - before;
    result.irp_status = irp->IoStatus.Status;
    result.status_byte = record[465];
    for (PVOID page : buffers) {
        const auto* bytes = static_cast<const uint8_t*>(page);
        result.data.insert(result.data.end(), bytes, bytes + 4096);
        ExFreePoolWithTag(page, PoolTag("TDRP"));
    }
    IoFreeIrp(irp);
    return result;
}

// What a reader keeps between reads: one record, one page, one IRP and the registrations seen so
// far. A cached registration is not queried again, so a reader should not be kept across a change
// of members.
struct MemberPageReader::State {
    DirectReadWait wait{};
    std::vector<UCHAR> record = std::vector<UCHAR>(virtport::kVraidSubCmdSize, 0);
    PVOID page = nullptr;
    ULONG64 physical = 0;
    PIRP irp = nullptr;
    std::map<int32_t, zelkonvme::PciNvmeRegistration> members;
};

MemberPageReader::MemberPageReader() : state_(std::make_unique<State>()) {
    KeInitializeEvent(&state_->wait.done, SynchronizationEvent, FALSE);
    DirectReadWait* wait = &state_->wait;
    // Stored once, since read() leaves bytes 8 to 15 alone and the heap-allocated State keeps the
    // event at a fixed address.
    std::memcpy(state_->record.data() + 8, &wait, sizeof wait);
    state_->page = ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, PoolTag("TDRP"));
    state_->physical = static_cast<ULONG64>(MmGetPhysicalAddress(state_->page).QuadPart);
}

// The IRP is null if no read got as far as allocating one. Reads wait for completion, so none is
// in flight here.
MemberPageReader::~MemberPageReader() {
    if (state_->irp != nullptr) {
        IoFreeIrp(state_->irp);
    }
    ExFreePoolWithTag(state_->page, PoolTag("TDRP"));
}

// Reads one page into the reader's own buffer, so a reader serves one read at a time. False means
// an unknown qp_id or a failed IRP; the buffer is not cleared first and may then still hold
// earlier data.
bool MemberPageReader::read(int32_t qp_id, uint64_t offset) {
    State& s = *state_;
    auto found = s.members.find(qp_id);
    if (found == s.members.end()) {
        zelkonvme::PciNvmeRegistration registration{};
        if (zelko_query_pci_nvme_by_id(static_cast<ULONG>(qp_id), &registration) != STATUS_SUCCESS) {
            return false;
        }
        zelko_release_pci_nvme(&registration);
        found = s.members.emplace(qp_id, registration).first;
    }
    auto* member = reinterpret_cast<PDEVICE_OBJECT>(found->second.device_object);
    // The IRP is replaced only when it has too few stack locations. One made for a stack size of 2
    // has 3 locations: it serves a member of size 1 as well, but a member of size 3 needs 4 and
    // gets a new one.
    if (s.irp == nullptr || s.irp->StackCount < member->StackSize + 1) {
        if (s.irp != nullptr) {
            IoFreeIrp(s.irp);
        }
        s.irp = IoAllocateIrp(static_cast<CCHAR>(member->StackSize + 1), FALSE);
    }
    UCHAR* record = s.record.data();
    const uint32_t pages = 1;
    std::memcpy(record + 16, &found->second, 440);
    std::memcpy(record + 466, &offset, sizeof offset);
    std::memcpy(record + 474, &pages, sizeof pages);
    std::memcpy(record + 478, &s.physical, sizeof s.physical);
    virtport::SetUpVraidSubCmdIrp(s.irp, record, storport::adapter_device(adapter()),
                                  direct_read_done);
    virtport::SendVraidSubCmd(s.irp, record);
    // A synchronization event resets itself when the wait is satisfied, so the next read can use
    // it again without a reset.
    KeWaitForSingleObject(&s.wait.done, Executive, KernelMode, FALSE, nullptr);
    return NT_SUCCESS(s.irp->IoStatus.Status);
}

// Points to 4096 bytes owned by the reader, overwritten by the next read and gone with the reader.
const uint8_t* MemberPageReader::page() const {
    return static_cast<const uint8_t*>(state_->page);
}

void run_on_processor(uint32_t index) {
    sim::kernel::set_current_processor(index);
}

size_t member_controls_pending() {
    size_t count = 0;
    boot::for_each_member_adapter([&](auto*, storport::Adapter* member) {
        count += storport::pending_control_count(member);
    });
    return count;
}

namespace {
std::mutex g_scratch_mutex;
// The slot is kept with its entry so that a page returns to the list it came from.
std::vector<std::pair<virtport::VraidQueueSlot*, PSLIST_ENTRY>> g_scratch_taken;
}  // namespace

// Empties the free list of each queue in the group down to the given number of pages. With 8 free
// and left at 2, six are popped and remembered. Repeated calls add to the same store, and a group
// without slots is left alone.
void take_scratch_pages(uint32_t dg, uint32_t left) {
    virtport::DgRecord& record = ext()->dg[dg];
    std::lock_guard lock(g_scratch_mutex);
    for (ULONG q = 0; record.vraid_slots != nullptr && q < record.queue_count; ++q) {
        virtport::VraidQueueSlot* slot = &record.vraid_slots[q];
        while (slot->parity_free > static_cast<LONG>(left)) {
            PSLIST_ENTRY entry = InterlockedPopEntrySList(&slot->parity_list);
            // The list can run out before the counter says so; stopping here keeps the counter
            // from being lowered for a page that was not taken.
            if (entry == nullptr) {
                break;
            }
            InterlockedDecrement(&slot->parity_free);
            g_scratch_taken.emplace_back(slot, entry);
        }
    }
}

// Must run while the drivers are still loaded, because the remembered slots point into their
// records.
void give_back_scratch_pages() {
    std::lock_guard lock(g_scratch_mutex);
    for (const auto& [slot, entry] : g_scratch_taken) {
        // Pushed before it is counted, so the counter does not announce a page that is not yet on
        // the list.
        InterlockedPushEntrySList(&slot->parity_list, entry);
        InterlockedIncrement(&slot->parity_free);
    }
    g_scratch_taken.clear();
}

std::vector<uint32_t> queue_tails(uint32_t dg) {
    const virtport::DgRecord& record = ext()->dg[dg];
    std::vector<uint32_t> tails;
    for (ULONG q = 0; q < record.queue_count; ++q) {
        tails.push_back(record.queues[q].sq_tail);
    }
    return tails;
}

GroupRecordView group_record(uint32_t dg) {
    const virtport::DgRecord& record = ext()->dg[dg];
    GroupRecordView view{record.size_blocks, record.raid_mode, record.parity_count, {}};
    for (uint32_t i = 0; i < record.member_count; ++i) {
        // Packs a member into one number, drive id in the upper 16 bits and state in the lower:
        // drive 3 in state 2 gives 0x30002.
        view.members.push_back(static_cast<uint32_t>(record.members[i].drive_id) << 16 |
                               record.members[i].state);
    }
    return view;
}

// The nqn ends at its first null byte, or at the end of the array if it has none. Model, serial
// and firmware are copied at full width, so padding is part of the strings a test compares.
VolumeRecordView volume_record(uint32_t dg, uint32_t vd) {
    const virtport::VdRecord& r = ext()->dg[dg].vd[vd];
    return {r.offset_blocks,
            r.size_blocks,
            std::string(r.nqn, strnlen(r.nqn, sizeof r.nqn)),
            std::string(r.model, sizeof r.model),
            std::string(r.serial, sizeof r.serial),
            std::string(r.firmware, sizeof r.firmware),
            r.granularity,
            r.max_pages,
            r.bounce_writes,
            r.direct_reads};
}

}  // namespace zelko::e2e
