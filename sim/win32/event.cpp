#include "sim/common/faults.h"
#include "sim/common/wait.h"
#include "sim/win32/event_object.h"
#include "win32/synchapi.h"

namespace sim::win32 {

void EventObject::set() {
    std::lock_guard lock(sim::wait_mutex());
    signalled_ = true;
    sim::wake_locked(this);
}

void EventObject::reset() {
    std::lock_guard lock(sim::wait_mutex());
    signalled_ = false;
}

bool EventObject::wait(const std::chrono::milliseconds* timeout) {
    std::unique_lock lock(sim::wait_mutex());
    return sim::wait_locked(
        lock, this,
        [this] {
            if (!signalled_) {
                return false;
            }
            if (!manual_reset_) {
                signalled_ = false;
            }
            return true;
        },
        timeout == nullptr ? sim::Deadline() : sim::deadline_after(*timeout));
}

bool EventObject::wait_for(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        return wait(nullptr);
    }
    const std::chrono::milliseconds timeout(milliseconds);
    return wait(&timeout);
}

bool signal_event(HANDLE handle) {
    auto event = lookup_handle_as<EventObject>(handle);
    if (!event) {
        return false;
    }
    event->set();
    return true;
}

}  // namespace sim::win32

using sim::win32::EventObject;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    if (auto fault = sim::Faults::hit("CreateEvent")) {
        SetLastError(static_cast<DWORD>(*fault));
        return nullptr;
    }
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return sim::win32::insert_handle(
        std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE));
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return CreateEventA(security, manual_reset, initial_state, nullptr);
}

BOOL SetEvent(HANDLE event) {
    auto obj = sim::win32::lookup_handle_as<EventObject>(event);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto obj = sim::win32::lookup_handle_as<EventObject>(event);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->reset();
    return TRUE;
}
