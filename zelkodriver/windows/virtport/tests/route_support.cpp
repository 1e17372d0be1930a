#include "route_support.h"

#include "sim/kernel/kernel.h"
#include "sim/kernel/route/user_mode_route.h"
#include "sim/kernel/storport_host.h"
#include "sim/zelkodriver/control.h"
#include "zelkodriver/windows/virtport/virtport.h"

namespace virtport::testing::route {
namespace {

PDRIVER_OBJECT g_driver = nullptr;
sim::kernel::storport::Adapter* g_adapter = nullptr;

VirtportAdapter* ext() {
    return static_cast<VirtportAdapter*>(sim::kernel::storport::device_extension(g_adapter));
}

}  // namespace

void start(uint32_t processors) {
    sim::kernel::reset();
    sim::zelkodriver::reset();
    ResetDriverGlobals();
    sim::kernel::route::connect_user_mode();
    sim::kernel::set_processor_count(processors);
    g_driver = sim::kernel::load_driver("virtport", DriverEntry).driver;
    g_adapter = sim::kernel::storport::add_adapter(g_driver);
}

void stop() {
    if (g_adapter != nullptr) {
        sim::kernel::storport::remove_adapter(g_adapter);
        g_adapter = nullptr;
    }
    if (g_driver != nullptr) {
        sim::kernel::unload_driver(g_driver);
        g_driver = nullptr;
    }
    sim::kernel::route::disconnect_user_mode();
    sim::kernel::reset();
}

void dispatch_on_threads() {
    sim::kernel::set_dispatch_mode(sim::kernel::DispatchMode::threads);
}

void* start_default_process(const std::string& image) {
    PEPROCESS process = sim::kernel::create_process(image);
    sim::kernel::set_default_process(process);
    return process;
}

void exit_process(void* process) {
    sim::kernel::exit_process(static_cast<PEPROCESS>(process));
}

void make_group_working(uint32_t dg_id) {
    ext()->dg[dg_id].state = kDgWorking;
    InterlockedIncrement(&ext()->working_dg_count);
}

bool group_working(uint32_t dg_id) {
    return ext()->dg[dg_id].state == kDgWorking;
}

std::string debug_output() {
    return sim::kernel::dbg_text();
}

}  // namespace virtport::testing::route
