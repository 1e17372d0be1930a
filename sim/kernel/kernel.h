#pragma once
// Control side of the simulated kernel, for tests and the simulated machine:
// resetting it, loading drivers, driving DPCs, timers and work items, reading
// the drivers' debug output, the pool's accounting, processes and their
// notifications, the object manager's view, and the drivers' registry
// parameters. Faults are armed through sim::Faults with the entry point's
// name ("ExAllocatePool2", "IoCreateSymbolicLink", ...); a pool allocation of
// one tag fails through "ExAllocatePool2:TAG" (e.g. "ExAllocatePool2:CPUN").
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ntddk.h"

namespace sim::kernel {

// Puts the whole kernel back to its state at boot: dispatcher threads stop,
// system threads are joined (a driver must have stopped them), every object,
// handle, pool block, link, interface, notification, process, registry value
// and adapter is forgotten (the user-mode side hears of every adapter that
// goes), debug output cleared, manual dispatch again. The connection to the
// user-mode side (bridge.h) stays.
void reset();

// ---- Debug output --------------------------------------------------------
struct DbgRecord {
    ULONG component;
    ULONG level;
    std::string text;
};
std::vector<DbgRecord> dbg_records();
// Everything printed so far, in order, as the debugger would show it.
std::string dbg_text();
bool dbg_contains(std::string_view fragment);
void dbg_clear();
// Formats like DbgPrintEx (platform conventions); exposed for tests.
std::string format_kernel(const char* format, va_list arguments);

// ---- Bug checks ----------------------------------------------------------
// A bug check throws this; a bug check on a system thread or a dispatcher
// thread is kept and can be read with bug_checks().
struct BugCheck : std::runtime_error {
    BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
    ULONG code;
    ULONG_PTR parameters[4];
};
std::vector<ULONG> bug_checks();

// ---- DPCs, timers and work items -----------------------------------------
// manual: nothing runs until the test calls run_pending() or advance(); this
// fits sim::Clock's virtual time. threads: a dispatcher thread runs DPCs and
// timers as they fall due, and a pool of worker threads runs work items, several
// at once as the system's worker threads do.
enum class DispatchMode { manual, threads };
void set_dispatch_mode(DispatchMode mode);
DispatchMode dispatch_mode();
// Fires due timers and runs queued DPCs and work items until nothing more is
// due at the current time; answers how many ran.
size_t run_pending();
// Moves the virtual clock forward by `by`, firing every timer in due order on
// the way (and running what they queue). On the real clock it only runs what
// is due.
size_t advance(std::chrono::nanoseconds by);
size_t queued_dpc_count();
// The DPC watchdog as KeQueryDpcWatchdogInformation reports it: `count`
// ticks of budget left of `limit`, or a failing query. The default (also
// after reset_dpc_watchdog) is a full budget.
void set_dpc_watchdog(ULONG count, ULONG limit, bool fail = false);
void reset_dpc_watchdog();
size_t armed_timer_count();
size_t queued_work_item_count();

// ---- Pool ----------------------------------------------------------------
std::string tag_text(ULONG tag);
struct PoolBlock {
    std::string tag;
    size_t size;
};
std::vector<PoolBlock> pool_blocks();
size_t pool_outstanding();
size_t pool_outstanding(std::string_view tag);

// ---- Processors and timer resolution -------------------------------------
// The NUMA node of every processor index (default: 8 processors on node 0).
void set_processors(std::vector<ULONG> node_of_index);
void set_processor_count(ULONG count, ULONG nodes = 1);
// The processor the calling thread runs on (default 0).
void set_current_processor(ULONG index);
void set_timer_resolution_range(ULONG minimum, ULONG maximum);
// The resolution last asked for with ExSetTimerResolution(…, TRUE); 0 when none
// is held.
ULONG requested_timer_resolution();
// Set parameters of an executive timer (last ExSetTimer).
struct ExTimerState {
    bool armed;
    LONGLONG period;
    LONGLONG no_wake_tolerance;
};
std::optional<ExTimerState> ex_timer_state(PEX_TIMER timer);
size_t ex_timer_count();

// ---- Processes -----------------------------------------------------------
// Creates a process for the image (a Windows path, "C:\...\x.exe") and runs
// the creation notifications; the process lives until exit_process.
PEPROCESS create_process(std::string_view image_path);
// Runs the exit notifications in the process's context and drops it.
void exit_process(PEPROCESS process);
PEPROCESS system_process();
// The process of every thread that has not chosen one with ProcessScope
// (default: the System process).
void set_default_process(PEPROCESS process);
size_t process_notify_routine_count();

// The calling thread runs in `process` while the scope lives.
class ProcessScope {
  public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

  private:
    PEPROCESS previous_;
};

// ---- Objects -------------------------------------------------------------
// A driver object under `name` ("\Driver\x") without a driver behind it, for
// drivers the system only looks at; give it devices with IoCreateDevice.
PDRIVER_OBJECT create_driver_object(std::string_view name);
void delete_driver_object(PDRIVER_OBJECT driver);
// The object manager's reference count of an object; -1 when unknown.
LONG_PTR reference_count(PVOID object);
size_t kernel_handle_count();
size_t system_thread_count();  // system threads still running
std::optional<std::string> symbolic_link_target(std::string_view link);
size_t pnp_notification_count();
// Publishes a device interface of `device` under the symbolic link name
// ("\??\..."); registered notifications hear of its arrival.
void add_device_interface(const GUID& interface_class, std::string_view link,
                          PDEVICE_OBJECT device);
void remove_device_interface(std::string_view link);
size_t work_item_count();  // allocated, not yet freed

// ---- Device space ----------------------------------------------------------
// Mappings of device ranges that drivers hold (MmMapIoSpace), in address
// order of their physical base.
struct IoSpaceMapping {
    ULONG64 physical;
    SIZE_T length;
};
std::vector<IoSpaceMapping> io_space_mappings();

// ---- Drivers and their registry parameters -------------------------------
struct LoadedDriver {
    NTSTATUS status;
    PDRIVER_OBJECT driver;  // null when DriverEntry failed
};
// Creates "\Driver\<name>" and runs `entry` with the service key
// "\Registry\Machine\System\CurrentControlSet\Services\<name>".
LoadedDriver load_driver(std::string_view name, PDRIVER_INITIALIZE entry);
// Removes the driver's adapters, runs DriverUnload and drops the driver object.
void unload_driver(PDRIVER_OBJECT driver);
// Values below the driver's Parameters key, read by StorPortRegistryRead.
void set_driver_parameter(std::string_view driver, std::string_view value, ULONG dword);
void remove_driver_parameter(std::string_view driver, std::string_view value);

// UTF-8 <-> UTF-16 for names (ASCII is all the kernel's names use).
std::u16string to_u16(std::string_view text);
std::string to_utf8(std::u16string_view text);
std::string to_utf8(PCUNICODE_STRING text);

}  // namespace sim::kernel
