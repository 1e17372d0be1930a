/*
 * Brings up a simulated Windows kernel with the virtport and zelkonvme drivers in the test
 * process, and gives tests plain copies of the drivers' state. start() loads both drivers and
 * registers callbacks through which controllers bound to zelkonvme gain and lose their adapters;
 * stop() undoes this. The views of groups, volumes and queues read virtport's device extension
 * through the one global adapter, so they may be called only between start() and stop(). The map
 * of member adapters is shared with the callbacks and guarded by its own mutex.
 */
#include "machine.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <zelkodriver_dll.h>

#include "sim/common/phys_memory.h"
#include "sim/common/phys_memory_check.h"
#include "sim/host/member_driver.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/route/user_mode_route.h"
#include "sim/kernel/storport_host.h"
#include "sim/zelkodriver/control.h"
#include "testing/member_slot.h"
#include "zelkodriver/windows/virtport/virtport.h"
#include "zelkodriver/windows/zelkonvme/zelkonvme.h"

namespace zelko::e2e {
namespace {

namespace storport = sim::kernel::storport;

PDRIVER_OBJECT g_driver = nullptr;
PDRIVER_OBJECT g_members = nullptr;
storport::Adapter* g_adapter = nullptr;
// zelkonvme's adapters by the register face they serve.
std::mutex g_members_mutex;
// The key is the bare address of the face and does not keep it alive, so an entry has to go when
// its controller does, through remove_member() or stop().
std::map<const sim::host::NvmeRegisterFace*, storport::Adapter*> g_member_adapters;

// The adapter is added before the mutex is taken, so the driver's start-up code does not run under
// the lock. An adapter that fails to start gets no entry, and a later remove_member() for that
// face simply returns.
void start_member(const std::shared_ptr<sim::host::NvmeRegisterFace>& face) {
    storport::Adapter* adapter = storport::add_adapter(g_members, zelko::testing::member_slot(face));
    if (adapter != nullptr) {
        std::lock_guard lock(g_members_mutex);
        g_member_adapters[face.get()] = adapter;
    }
}

void remove_member(const std::shared_ptr<sim::host::NvmeRegisterFace>& face, bool surprise) {
    storport::Adapter* adapter = nullptr;
    {
        std::lock_guard lock(g_members_mutex);
        auto it = g_member_adapters.find(face.get());
        if (it == g_member_adapters.end()) {
            return;
        }
        adapter = it->second;
        // The entry is erased under the lock and the adapter removed after it. A second call for
        // the same face finds nothing, so an adapter is not removed twice, and the driver's
        // removal code runs without the mutex held.
        g_member_adapters.erase(it);
    }
    storport::remove_adapter(adapter, surprise);
}

// The cast holds only for virtport's own adapter, whose extension has this type. g_adapter must be
// set, which start() guarantees when it returns.
virtport::VirtportAdapter* ext() {
    return static_cast<virtport::VirtportAdapter*>(storport::device_extension(g_adapter));
}

}  // namespace

// Throws with the kernel's debug text if a driver or virtport's adapter does not come up. stop()
// checks the adapter and the driver for null, so it can also follow a start that got only part of
// the way.
void start(uint32_t processors) {
    sim::kernel::reset();
    sim::zelkodriver::reset();
    // The driver is linked into the test process and not loaded afresh, so its globals would
    // otherwise carry over from the previous start.
    virtport::ResetDriverGlobals();
    sim::kernel::route::connect_user_mode();
    sim::kernel::set_processor_count(processors);
    g_driver = sim::kernel::load_driver("virtport", virtport::DriverEntry).driver;
    // A driver that did not load gives a null adapter too, so one check covers both failures.
    g_adapter = g_driver == nullptr ? nullptr : storport::add_adapter(g_driver);
    if (g_adapter == nullptr) {
        throw std::runtime_error("virtport did not start: " + sim::kernel::dbg_text());
    }
    const auto members = sim::kernel::load_driver("zelkonvme", zelkonvme::DriverEntry);
    if (members.driver == nullptr) {
        throw std::runtime_error("zelkonvme did not load: " + sim::kernel::dbg_text());
    }
    // Set before the callbacks are registered, because start_member() adds its adapters to this
    // driver.
    g_members = members.driver;
    // Controllers bound to zelkonvme start (and lose) their adapters here.
    sim::host::set_member_driver_host({start_member, remove_member});
}

// Callbacks are unhooked first, so that no controller starts an adapter during the teardown.
// Adapters then go before virtport is unloaded, and the simulation is reset last.
void stop() {
    sim::host::set_member_driver_host({});
    sim::kernel::set_default_process(nullptr);
    {
        // The mutex is held across the removals here, unlike in remove_member(). It is not
        // recursive, so this relies on the callbacks having been unhooked above: a call back into
        // remove_member() would lock up.
        std::lock_guard lock(g_members_mutex);
        for (const auto& [face, adapter] : g_member_adapters) {
            storport::remove_adapter(adapter, true);
        }
        g_member_adapters.clear();
    }
    if (g_adapter != nullptr) {
        storport::remove_adapter(g_adapter);
        g_adapter = nullptr;
    }
    if (g_driver != nullptr) {
        sim::kernel::unload_driver(g_driver);
        g_driver = nullptr;
    }
    g_members = nullptr;
    sim::kernel::route::disconnect_user_mode();
    sim::kernel::reset();
    sim::zelkodriver::reset();
}

// The new process also becomes the default one at once. The returned pointer is an opaque handle
// for exit_process() and use_process().
void* start_process(const std::string& image) {
    PEPROCESS process = sim::kernel::create_process(image);
    sim::kernel::set_default_process(process);
    return process;
}

void exit_process(void* process) {
    sim::kernel::exit_process(static_cast<PEPROCESS>(process));
}

// A null handle leaves no default process, the same call that stop() makes.
void use_process(void* process) {
    sim::kernel::set_default_process(static_cast<PEPROCESS>(process));
}

void* member_device(int32_t qp_id) {
    UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE] = {};
    if (zelko_query_pci_nvme_by_id(static_cast<ULONG>(qp_id), record) != STATUS_SUCCESS) {
        return nullptr;
    }
    // The record is released before the device pointer is read from the local copy, so the caller
    // gets a bare address without a reference of its own. memcpy is used because the pointer lies
    // at a byte offset in an array that promises no alignment.
    zelko_release_pci_nvme(record);
    void* device = nullptr;
    std::memcpy(&device, record + ZELKO_PCI_NVME_DEVICE_OFFSET, sizeof(device));
    return device;
}

long reference_count(void* object) {
    return static_cast<long>(sim::kernel::reference_count(object));
}

// A copy of the moment: later changes in the driver do not show in it. dg has to be a valid index
// of the adapter's groups.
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

size_t bus_changes() {
    return storport::bus_change_count(g_adapter);
}

std::vector<QueueCall> queue_calls() {
    std::vector<QueueCall> calls;
    for (const auto& call : storport::device_queue_calls(g_adapter)) {
        calls.push_back({call.pause, call.target, call.lun});
    }
    return calls;
}

// Calls virtport's callback directly instead of sending a request through storport.
void stop_accepting() {
    virtport::VirtportHwCompleteServiceIrp(ext());
}

bool unit_paused(uint32_t dg, uint32_t vd) {
    // Ids are narrowed to one byte, so they must stay below 256: 257 would ask about 1.
    return storport::unit_paused(g_adapter, static_cast<UCHAR>(dg), static_cast<UCHAR>(vd));
}

uint64_t physical_base() {
    return sim::zelkodriver::dma_base();
}

void set_dma_nodes(const std::vector<uint8_t>& ids, uint32_t data_pages) {
    // The one page count fills both size fields of the shape.
    sim::zelkodriver::set_dma_shape(
        sim::zelkodriver::DmaShape{std::vector<UCHAR>(ids.begin(), ids.end()), data_pages,
                                   data_pages});
}

void answer_dma_pool(const void* record) {
    sim::zelkodriver::answer_dma_pool(static_cast<const sim::zelkodriver::DmaPool*>(record));
}

// The whole range is translated before anything is copied, so an address outside the simulated
// memory throws and leaves no partial write.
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

bool qp_id_allocated(int32_t id) {
    return sim::zelkodriver::pd_qp_id_allocated(id);
}

size_t member_adapter_count() {
    std::lock_guard lock(g_members_mutex);
    return g_member_adapters.size();
}

std::string debug_output() {
    return sim::kernel::dbg_text();
}

void use_kernel_threads(bool on) {
    sim::kernel::set_dispatch_mode(on ? sim::kernel::DispatchMode::threads
                                      : sim::kernel::DispatchMode::manual);
}

GroupRecordView group_record(uint32_t dg) {
    const virtport::DgRecord& record = ext()->dg[dg];
    GroupRecordView view{record.size_blocks, record.raid_mode, record.parity_count, {}};
    for (uint32_t i = 0; i < record.member_count; ++i) {
        // Packs a member as the drive id in the upper 16 bits and its state in the lower: drive 3
        // in state 1 gives 0x30001, the form in which groups are created. The cast makes the shift
        // unsigned.
        view.members.push_back(static_cast<uint32_t>(record.members[i].drive_id) << 16 |
                               record.members[i].state);
    }
    return view;
}

// The NQN ends at its first null byte or at the array's end. Model, serial and firmware keep their
// full width, padding included, so a comparison must use strings padded to the same length.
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
