// Processes, their creation and exit notifications, and system threads.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

// Simulates processes and system threads as heap objects owned by the object manager's reference
// counts. The current process is looked up in three steps: the calling thread's own choice, set by
// ProcessScope, then the shared default, then the System process. create_process and exit_process
// copy the list of notify routines under g_ps_mutex and call them without it. PsCreateSystemThread
// runs a driver routine on a host thread, which reset_processes joins before it clears the process
// state.
struct EPROCESS {
    std::u16string image_path;  // Windows path, "C:\...\x.exe"
    uintptr_t id;
    bool exited;
};

struct ETHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread has ended
    PEPROCESS process;
};

namespace sim::kernel {
namespace detail {
namespace {

// Thrown by PsTerminateSystemThread and caught where the thread began, so the driver's frames
// unwind and their destructors run.
struct ThreadExit {};

std::mutex g_ps_mutex;
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>& routines() {
    static std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> list;
    return list;
}
std::vector<std::thread>& threads() {
    static std::vector<std::thread> list;
    return list;
}
std::atomic<size_t> g_running_threads{0};
// Created on first need under g_ps_mutex; a borrowed pointer to an object that the object table
// owns.
PEPROCESS g_system = nullptr;
std::atomic<PEPROCESS> g_default{nullptr};
uintptr_t g_next_process_id = 0x1000;
// Null means no choice was made on this thread, so current_process falls back to the default.
thread_local PEPROCESS t_process = nullptr;
// Stays null on threads that PsCreateSystemThread did not start, which is how
// PsTerminateSystemThread recognizes them.
thread_local PETHREAD t_thread = nullptr;

PEPROCESS new_process(std::u16string image, uintptr_t id) {
    auto* process = new EPROCESS{std::move(image), id, false};
    register_object(process, process_type(), u"", [process] { delete process; });
    return process;
}

// "\Device\HarddiskVolume3\Program Files\x.exe" for "C:\Program Files\x.exe".
std::u16string nt_image_name(const std::u16string& path) {
    if (path.size() >= 2 && path[1] == u':') {
        // The letter's distance from A is added to the digit 1: E is 4 away and gives volume 5.
        // Lower-case letters are folded first; a path without a drive letter is returned
        // unchanged.
        const auto volume = static_cast<char16_t>(u'1' + (towupper16(path[0]) - u'A'));
        return u"\\Device\\HarddiskVolume" + std::u16string(1, volume) + path.substr(2);
    }
    return path;
}

}  // namespace

PEPROCESS current_process() {
    if (t_process != nullptr) {
        return t_process;
    }
    PEPROCESS process = g_default.load();
    if (process != nullptr) {
        return process;
    }
    // The lock keeps two threads from both creating the System process. new_process takes the
    // object mutex inside it, so code that holds the object mutex must not take g_ps_mutex.
    std::lock_guard lock(g_ps_mutex);
    if (g_system == nullptr) {
        g_system = new_process(u"System", 4);
    }
    return g_system;
}

NTSTATUS query_information_process(HANDLE handle, PROCESSINFOCLASS information_class,
                                   PVOID information, ULONG length, PULONG returned) {
    if (auto code = sim::Faults::hit("ZwQueryInformationProcess")) {
        return static_cast<NTSTATUS>(*code);
    }
    // -1 is the pseudo handle for the current process; it has no entry in the handle table and is
    // resolved before the lookup.
    void* object = handle == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))
                       ? current_process()
                       : kernel_handle_object(handle);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (type_of(object) != process_type()) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (information_class != ProcessImageFileName) {
        return STATUS_NOT_IMPLEMENTED;
    }
    auto* process = static_cast<PEPROCESS>(object);
    // The System process has no image file, so it reports an empty name, which still needs room
    // for a terminator.
    const std::u16string name =
        process->image_path == u"System" ? std::u16string() : nt_image_name(process->image_path);
    // "C:\a.exe" becomes a device path of 29 characters, so 60 bytes are needed beyond the
    // structure. A short buffer still learns this size through `returned`, which may be null.
    const ULONG needed =
        static_cast<ULONG>(sizeof(UNICODE_STRING) + (name.size() + 1) * sizeof(WCHAR));
    if (returned != nullptr) {
        *returned = needed;
    }
    if (length < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto* text = reinterpret_cast<PUNICODE_STRING>(information);
    auto* chars = reinterpret_cast<PWSTR>(text + 1);
    RtlCopyMemory(chars, name.data(), name.size() * sizeof(WCHAR));
    chars[name.size()] = 0;
    text->Buffer = chars;
    text->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    text->MaximumLength = static_cast<USHORT>(text->Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void join_system_threads() {
    std::vector<std::thread> list;
    {
        std::lock_guard lock(g_ps_mutex);
        // The list is taken out under the lock and joined without it, because a thread on its way
        // out may need g_ps_mutex itself. A driver thread that does not end blocks the join.
        list.swap(threads());
    }
    for (auto& thread : list) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void reset_processes() {
    // Comes before the lock, which join_system_threads takes itself and which is not recursive,
    // and before the process state is cleared, as running threads still use it.
    join_system_threads();
    std::lock_guard lock(g_ps_mutex);
    routines().clear();
    g_system = nullptr;  // its object goes with the object table
    g_default.store(nullptr);
    g_next_process_id = 0x1000;
    // Thread-local, so this clears the choice of the calling thread alone.
    t_process = nullptr;
}

}  // namespace detail

using namespace detail;

PEPROCESS create_process(std::string_view image_path) {
    PEPROCESS process;
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> notify;
    {
        std::lock_guard lock(g_ps_mutex);
        process = new_process(to_u16(image_path), g_next_process_id);
        g_next_process_id += 4;
        // Working on a copy lets a routine register, unregister or ask for the current process
        // without deadlocking on g_ps_mutex.
        notify = routines();
    }
    // Owns the characters behind image_name, so the name and `info` are valid during the callbacks
    // and no longer.
    const std::u16string image = u"\\??\\" + process->image_path;
    UNICODE_STRING image_name;
    image_name.Buffer = const_cast<PWSTR>(image.c_str());
    image_name.Length = static_cast<USHORT>(image.size() * sizeof(WCHAR));
    image_name.MaximumLength = static_cast<USHORT>(image_name.Length + sizeof(WCHAR));
    PS_CREATE_NOTIFY_INFO info{};
    info.Size = sizeof(info);
    info.ParentProcessId = reinterpret_cast<HANDLE>(4);
    info.ImageFileName = &image_name;
    info.CommandLine = &image_name;
    for (auto routine : notify) {
        run_at_irql(PASSIVE_LEVEL,
                    [&] { routine(process, reinterpret_cast<HANDLE>(process->id), &info); });
    }
    return process;
}

void exit_process(PEPROCESS process) {
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> notify;
    {
        std::lock_guard lock(g_ps_mutex);
        notify = routines();
    }
    process->exited = true;
    {
        // Exit routines see the ending process as the current one, and the null info is what marks
        // an exit. Creation routines run in whatever process the caller is in.
        ProcessScope scope(process);
        for (auto routine : notify) {
            run_at_irql(PASSIVE_LEVEL,
                        [&] { routine(process, reinterpret_cast<HANDLE>(process->id), nullptr); });
        }
    }
    // Clears the default just when it is this process, which would otherwise dangle; another
    // default stays. The exchange writes to `expected` on a mismatch, hence the copy.
    PEPROCESS expected = process;
    g_default.compare_exchange_strong(expected, nullptr);
    // Drops the reference from creation. Open handles or other references keep the object alive;
    // without them it is deleted here, so the pointer must not be used afterwards.
    ObfDereferenceObject(process);
}

PEPROCESS system_process() {
    const PEPROCESS saved = t_process;
    // With both the thread's choice and the default set aside, current_process falls through to
    // the System process; both are put back afterwards.
    t_process = nullptr;
    PEPROCESS previous = g_default.exchange(nullptr);
    PEPROCESS system = current_process();
    g_default.store(previous);
    t_process = saved;
    return system;
}

void set_default_process(PEPROCESS process) {
    g_default.store(process);
}

size_t process_notify_routine_count() {
    std::lock_guard lock(g_ps_mutex);
    return routines().size();
}

size_t system_thread_count() {
    return g_running_threads.load();
}

// Remembers the earlier choice, so scopes nest. They must end in reverse order and on the thread
// that opened them, because t_process is thread-local.
ProcessScope::ProcessScope(PEPROCESS process) : previous_(t_process) {
    t_process = process;
}
ProcessScope::~ProcessScope() {
    t_process = previous_;
}

}  // namespace sim::kernel

using namespace sim::kernel;
using namespace sim::kernel::detail;

PEPROCESS IoGetCurrentProcess() {
    return current_process();
}
PEPROCESS PsGetCurrentProcess() {
    return current_process();
}
HANDLE PsGetProcessId(PEPROCESS process) {
    return reinterpret_cast<HANDLE>(process->id);
}
HANDLE PsGetCurrentProcessId() {
    return PsGetProcessId(current_process());
}
PETHREAD PsGetCurrentThread() {
    return t_thread;
}

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine,
                                           BOOLEAN remove) {
    // Injected faults apply to registration alone, so a driver that is cleaning up can still
    // remove its routine.
    if (!remove) {
        if (auto code = sim::Faults::hit("PsSetCreateProcessNotifyRoutineEx")) {
            return static_cast<NTSTATUS>(*code);
        }
    }
    std::lock_guard lock(g_ps_mutex);
    auto& list = routines();
    auto it = std::find(list.begin(), list.end(), routine);
    if (remove) {
        if (it == list.end()) {
            return STATUS_PROCEDURE_NOT_FOUND;
        }
        list.erase(it);
        return STATUS_SUCCESS;
    }
    // A routine can be registered once and the list holds at most 64; a duplicate or a 65th gets
    // the same status.
    if (it != list.end() || list.size() >= 64) {
        return STATUS_INVALID_PARAMETER;
    }
    list.push_back(routine);
    return STATUS_SUCCESS;
}

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE start_routine, PVOID start_context) {
    if (auto code = sim::Faults::hit("PsCreateSystemThread")) {
        return static_cast<NTSTATUS>(*code);
    }
    auto* thread = new ETHREAD{};
    thread->Header.Type = ThreadObject;
    // The thread belongs to the System process whatever process its creator is in. Called before
    // g_ps_mutex is taken below, since current_process may lock it.
    thread->process = system_process();
    register_object(thread, thread_type(), u"", [thread] { delete thread; });
    // One reference for the running thread, one for the handle.
    ObfReferenceObject(thread);
    *thread_handle = insert_kernel_handle(thread);
    // Counted by the creator, so system_thread_count includes the thread as soon as this call
    // returns, even if it has not begun to run.
    ++g_running_threads;
    std::lock_guard lock(g_ps_mutex);
    // A simulated thread: virtual time waits for it while it runs.
    threads().emplace_back(sim::Clock::start_thread([thread, start_routine, start_context] {
        t_thread = thread;
        t_process = thread->process;
        // A driver's background thread: a timed wait of it on an object is
        // a step (an activity monitor looks once a second unless woken),
        // held like other such steps when a test holds them.
        sim::Clock::Stepping stepping;
        set_irql(PASSIVE_LEVEL);
        // Both ways of ending early stop here; an exception that left the thread's function would
        // end the whole program.
        try {
            start_routine(start_context);
        } catch (const ThreadExit&) {
        } catch (const BugCheck&) {
        }
        --g_running_threads;
        signal_header(&thread->Header, 1);
        // Has to be last: if the handle is already closed, this is the final reference and deletes
        // the thread object, including the header just signalled. With the handle open, the count
        // goes from 2 to 1 and a waiter can still see the signal.
        ObfDereferenceObject(thread);
    }));
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    // On a thread not started by PsCreateSystemThread nothing would catch ThreadExit; the bug
    // check throws first, so the line below is not reached.
    if (t_thread == nullptr) {
        KeBugCheckEx(0x1E, 0, 0, 0, 0);
    }
    throw ThreadExit{};
}
