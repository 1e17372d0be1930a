// Loading and unloading drivers, their registry parameters, and the reset of
// the whole simulated kernel.
#include <map>

#include "sim/kernel/bridge.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel {
namespace detail {
namespace {

// Takes a driver from its entry routine to its unload routine, stores DWORD parameters per driver,
// and puts the simulated kernel's subsystems back to their start state. load_driver creates the
// driver object, runs the entry in the System process at PASSIVE_LEVEL, and undoes the object and
// its adapters when the status is a failure. The parameter table is shared by the setters here and
// by driver_parameter, under g_registry_mutex. It does not depend on loading, so values can be set
// before the driver exists.
std::mutex g_registry_mutex;
// upper-case driver name -> value name -> value
std::map<std::u16string, std::map<std::string, ULONG>>& parameters() {
    static std::map<std::u16string, std::map<std::string, ULONG>> table;
    return table;
}

}  // namespace

std::optional<ULONG> driver_parameter(std::u16string_view driver_name, std::string_view value) {
    std::lock_guard lock(g_registry_mutex);
    auto driver = parameters().find(upper(driver_name));
    if (driver == parameters().end()) {
        return std::nullopt;
    }
    for (const auto& [name, data] : driver->second) {
        // Value names keep the spelling they were set with, so both sides are folded here: a value
        // set as "Depth" answers a query for "DEPTH".
        if (upper(to_u16(name)) == upper(to_u16(value))) {
            return data;
        }
    }
    return std::nullopt;
}

void reset_registry() {
    std::lock_guard lock(g_registry_mutex);
    parameters().clear();
}

}  // namespace detail

void set_driver_parameter(std::string_view driver, std::string_view value, ULONG dword) {
    std::lock_guard lock(detail::g_registry_mutex);
    detail::parameters()[detail::upper(to_u16(driver))][std::string(value)] = dword;
}

void remove_driver_parameter(std::string_view driver, std::string_view value) {
    std::lock_guard lock(detail::g_registry_mutex);
    auto it = detail::parameters().find(detail::upper(to_u16(driver)));
    if (it != detail::parameters().end()) {
        it->second.erase(std::string(value));
    }
}

LoadedDriver load_driver(std::string_view name, PDRIVER_INITIALIZE entry) {
    PDRIVER_OBJECT driver = create_driver_object("\\Driver\\" + std::string(name));
    std::u16string path =
        to_u16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::string(name));
    UNICODE_STRING registry_path;
    registry_path.Buffer = path.data();
    // Lengths are in bytes, without a terminator: for the name "stor" the path has 56 characters,
    // so Length is 112. The characters belong to the local `path`, so a driver that wants them
    // after its entry returns must copy them.
    registry_path.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    registry_path.MaximumLength = registry_path.Length;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        ProcessScope scope(system_process());
        detail::run_at_irql(PASSIVE_LEVEL, [&] { status = entry(driver, &registry_path); });
    }
    if (!NT_SUCCESS(status)) {
        // An entry that fails late may already have registered adapters; they go before the driver
        // object they belong to.
        detail::remove_adapters_of(driver);
        delete_driver_object(driver);
        return LoadedDriver{status, nullptr};
    }
    return LoadedDriver{status, driver};
}

void unload_driver(PDRIVER_OBJECT driver) {
    detail::remove_adapters_of(driver);
    if (driver->DriverUnload != nullptr) {
        ProcessScope scope(system_process());
        detail::run_at_irql(PASSIVE_LEVEL, [&] { driver->DriverUnload(driver); });
    }
    delete_driver_object(driver);
}

void reset() {
    // Order matters: reset_processes joins the system threads, and each ends by dropping a
    // reference to its thread object. Clearing the object table first would turn that into a bug
    // check.
    detail::reset_scheduler();
    detail::reset_processes();
    detail::reset_storport();
    detail::reset_io();
    detail::reset_objects();
    detail::reset_pool();
    detail::reset_registry();
    detail::reset_debug_output();
    detail::reset_io_space();
    bridge::clear_service_journal();
    detail::set_irql(PASSIVE_LEVEL);
    set_current_processor(0);
}

}  // namespace sim::kernel
