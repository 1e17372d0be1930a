/*
 * Brings up the simulated kernel with two drivers, virtport with a single adapter and zelkonvme
 * with an adapter for each started member, and takes them down again. Loading hands the host three
 * callbacks that start a member, remove it and look up its storage port. They share a map from
 * register face to adapter, guarded by one mutex, which the teardown and the visitor also use.
 * Loading has to come before the callbacks can work, since they need the zelkonvme driver object
 * it stores.
 */
#include "boot/machine_boot.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "boot/member_slot.h"
#include "sim/kernel/storport_host.h"
#include "sim/host/member_driver.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/route/user_mode_route.h"
#include "sim/zelkodriver/control.h"
#include "zelkodriver/windows/virtport/virtport.h"
#include "zelkodriver/windows/zelkonvme/zelkonvme.h"

namespace boot {
namespace {

namespace storport = sim::kernel::storport;

PDRIVER_OBJECT g_driver = nullptr;
PDRIVER_OBJECT g_members = nullptr;
storport::Adapter* g_adapter = nullptr;
// Optional decorator for member ports; when empty, ports are handed out as they are.
PortWrap g_wrap;
// zelkonvme's adapters by the register face they serve.
std::mutex g_members_mutex;
std::map<const sim::host::NvmeRegisterFace*, storport::Adapter*> g_member_adapters;

void start_member(const std::shared_ptr<sim::host::NvmeRegisterFace>& face) {
    // The adapter is started without holding the mutex. A null result leaves no map entry, so a
    // later removal of that face does nothing.
    storport::Adapter* adapter = storport::add_adapter(g_members, member_slot(face));
    if (adapter != nullptr) {
        std::lock_guard lock(g_members_mutex);
        g_member_adapters[face.get()] = adapter;
    }
}

// The entry is erased under the lock before the adapter is removed outside it. Of two removals of
// the same face, only one gets the pointer and the other returns early.
void remove_member(const std::shared_ptr<sim::host::NvmeRegisterFace>& face, bool surprise) {
    storport::Adapter* adapter = nullptr;
    {
        std::lock_guard lock(g_members_mutex);
        auto it = g_member_adapters.find(face.get());
        if (it == g_member_adapters.end()) {
            return;
        }
        adapter = it->second;
        g_member_adapters.erase(it);
    }
    storport::remove_adapter(adapter, surprise);
}

std::shared_ptr<sim::host::StoragePortHandler> member_port(
    const std::shared_ptr<sim::host::NvmeRegisterFace>& face) {
    std::shared_ptr<sim::host::StoragePortHandler> port;
    {
        std::lock_guard lock(g_members_mutex);
        auto it = g_member_adapters.find(face.get());
        // A face without an adapter still goes to the route, as null. Holding the lock here keeps
        // the entry from being removed while the port is looked up.
        port = sim::kernel::route::member_port(it == g_member_adapters.end() ? nullptr
                                                                             : it->second);
    }
    if (port == nullptr || !g_wrap) {
        return port;
    }
    return g_wrap(std::move(port));
}

}  // namespace

// Parameters are set after the kernel reset and before virtport is loaded, so its DriverEntry can
// already find them.
void load_drivers(uint32_t processors, PortWrap wrap, const DriverParameters& virtport_parameters) {
    g_wrap = std::move(wrap);
    sim::kernel::reset();
    for (const auto& [name, value] : virtport_parameters) {
        sim::kernel::set_driver_parameter("virtport", name, value);
    }
    sim::zelkodriver::reset();
    virtport::ResetDriverGlobals();
    sim::kernel::route::connect_user_mode();
    sim::kernel::set_processor_count(processors);
    g_driver = sim::kernel::load_driver("virtport", virtport::DriverEntry).driver;
    // A failed load and a failed adapter start both end as a null g_adapter, so the one check
    // below covers both.
    g_adapter = g_driver == nullptr ? nullptr : storport::add_adapter(g_driver);
    if (g_adapter == nullptr) {
        throw std::runtime_error("virtport did not start: " + sim::kernel::dbg_text());
    }
    const auto members = sim::kernel::load_driver("zelkonvme", zelkonvme::DriverEntry);
    if (members.driver == nullptr) {
        throw std::runtime_error("zelkonvme did not load: " + sim::kernel::dbg_text());
    }
    // Must be stored before the callbacks are installed, because start_member passes it to
    // add_adapter.
    g_members = members.driver;
    // Controllers bound to zelkonvme start (and lose) their adapters here;
    // their storage-port paths reach the driver through the port.
    sim::host::set_member_driver_host({start_member, remove_member, member_port});
    // zelkonvme's drive registrations reach user mode as the driver's custom
    // event on virtport's kernel interface.
    sim::zelkodriver::set_drive_event_sink(sim::kernel::route::announce_drive_event);
}

void unload_drivers() {
    // The event sink and member callbacks are detached first, so the host has no route to start or
    // remove members during the teardown.
    sim::zelkodriver::set_drive_event_sink({});
    sim::host::set_member_driver_host({});
    sim::kernel::set_default_process(nullptr);
    {
        // Unlike remove_member, this holds the mutex across the removals because it walks the map
        // itself.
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
    g_wrap = {};
}

void use_kernel_threads(bool on) {
    sim::kernel::set_dispatch_mode(on ? sim::kernel::DispatchMode::threads
                                      : sim::kernel::DispatchMode::manual);
}

void flush_dpcs() {
    KeFlushQueuedDpcs();
}

// The new process also becomes the default one. The returned pointer is opaque to callers and is
// what exit_process expects back.
void* start_process(const std::string& image) {
    PEPROCESS process = sim::kernel::create_process(image);
    sim::kernel::set_default_process(process);
    return process;
}

void exit_process(void* process) {
    sim::kernel::exit_process(static_cast<PEPROCESS>(process));
}

// Null before loading and after unloading.
storport::Adapter* virtport_adapter() {
    return g_adapter;
}

void for_each_member_adapter(
    const std::function<void(const sim::host::NvmeRegisterFace*, storport::Adapter*)>& visit) {
    // The mutex is held during every visit and is not recursive, so the visitor must not start or
    // remove members, look up a port or call this function again.
    std::lock_guard lock(g_members_mutex);
    for (const auto& [face, adapter] : g_member_adapters) {
        visit(face, adapter);
    }
}

}  // namespace boot
