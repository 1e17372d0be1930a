#pragma once
// Shared state between the parts of the simulated kernel (not for drivers or
// tests).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ntddk.h"
#include "storport.h"
#include "sim/kernel/storport_host.h"

struct OBJECT_TYPE {
    const char* name;
};

namespace sim::kernel::detail {

// ---- Waits and dispatcher objects (ke.cpp) -------------------------------
// The substitutes' wait lock (sim/common/wait.h) guards every dispatcher
// object's signal state; waits on an object use its header as key.
std::mutex& wait_mutex();
// Signals a dispatcher header and wakes waiters.
void signal_header(DISPATCHER_HEADER* header, LONG state);
void set_irql(KIRQL irql);
// Runs `body` at `irql` on the calling thread (DPCs, timer callbacks).
void run_at_irql(KIRQL irql, const std::function<void()>& body);
void record_bug_check(ULONG code);

// ---- Scheduler (ke.cpp) --------------------------------------------------
int64_t now_ns();
// Arms `key` to fire at `due_ns` (and every `period_ns` after, when not 0);
// answers whether `key` was armed before (it is re-armed). A `no_wake` timer
// fires only when the machine is awake anyway while the clock holds
// background steps (sim::Clock::hold_object_waits): its due time then never
// makes virtual time jump.
bool arm_timer(const void* key, int64_t due_ns, int64_t period_ns, std::function<void()> fire,
               bool no_wake = false);
bool disarm_timer(const void* key);
bool timer_armed(const void* key);
void queue_work_item(std::function<void()> work);
// Whether the calling thread can wait for a queued work item to run: work
// items run on their own threads (not when the test runs them), and the caller
// is not one of them.
bool can_wait_for_work_items();
// Waits until no callback of `key` is running (ExDeleteTimer with wait).
void wait_timer_idle(const void* key);
void reset_scheduler();

// ---- Objects (ob.cpp) ----------------------------------------------------
POBJECT_TYPE driver_type();
POBJECT_TYPE device_type();
POBJECT_TYPE file_type();
POBJECT_TYPE process_type();
POBJECT_TYPE thread_type();
// Enters an object with one reference; `destroy` runs when the last goes.
void register_object(void* object, POBJECT_TYPE type, std::u16string name,
                     std::function<void()> destroy);
POBJECT_TYPE type_of(const void* object);
// Names an object in the namespace ("\Driver\x", "\Device\y").
void name_object(std::u16string name, void* object);
void unname_object(std::u16string_view name);
void* find_named(std::u16string_view name);
std::u16string name_of(const void* object);
HANDLE insert_kernel_handle(void* object);
void* kernel_handle_object(HANDLE handle);
void reset_objects();
std::u16string upper(std::u16string_view text);

// ---- I/O manager (io.cpp) ------------------------------------------------
void reset_io();
PDEVICE_OBJECT resolve_device_name(std::u16string_view name);

// ---- Processes and threads (ps.cpp) --------------------------------------
PEPROCESS current_process();
void reset_processes();
NTSTATUS query_information_process(HANDLE process, PROCESSINFOCLASS information_class,
                                   PVOID information, ULONG length, PULONG returned);
void join_system_threads();

// ---- Pool (ex.cpp) -------------------------------------------------------
void reset_pool();

// ---- Registry (kernel.cpp) -----------------------------------------------
std::optional<ULONG> driver_parameter(std::u16string_view driver_name, std::string_view value);
void reset_registry();

// ---- Storport (storport*.cpp) --------------------------------------------
void remove_adapters_of(PDRIVER_OBJECT driver);
// Queues a physical miniport's work item on the adapter whose extension is
// `extension`: refused (STOR_STATUS_UNSUCCESSFUL) once the adapter is
// being removed, and waited for by its removal.
ULONG queue_adapter_work(PVOID extension, std::function<void()> work);
void reset_storport();

// ---- Physical miniports (storport_physical.cpp) --------------------------
void remember_physical_miniport(PDRIVER_OBJECT driver, const HW_INITIALIZATION_DATA& data);
bool physical_miniport(PDRIVER_OBJECT driver);
PHW_BUILDIO physical_build_io(PDRIVER_OBJECT driver);
// Gives a physical adapter's extension its physical address and the
// function's resources to the configuration; detach drops everything the
// port holds for the adapter (mappings, memory, timers, DPCs' lock state).
void physical_attach(void* extension, ULONG extension_size, const storport::PciSlot& slot,
                     PORT_CONFIGURATION_INFORMATION& config);
void physical_detach(void* extension);
void reset_physical();

// ---- Device ranges and I/O space (hal.cpp, device_ranges.cpp) -----------
// The machine's device ranges of the physical address space, as mappings and
// register accesses reach them.
bool device_range_covers(uint64_t physical, uint64_t length);
bool device_read(uint64_t physical, uint32_t width, uint32_t* value);
bool device_write(uint64_t physical, uint32_t width, uint32_t value);
void reset_io_space();

// ---- Debug output (base.cpp) ---------------------------------------------
void reset_debug_output();

}  // namespace sim::kernel::detail
