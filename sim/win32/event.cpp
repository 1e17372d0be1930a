#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/event_object.h"
#include "win32/synchapi.h"

namespace sim::win32 {

void EventObject::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    if (manual_reset_) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void EventObject::reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool EventObject::wait(const std::chrono::milliseconds* timeout) {
    std::unique_lock lock(mutex_);
    if (timeout == nullptr) {
        cv_.wait(lock, [this] { return signalled_; });
    } else if (!signalled_) {
        if (sim::Clock::is_virtual()) {
            // On the virtual clock a timed wait that is not satisfied at once
            // spends its whole timeout in virtual time.
            lock.unlock();
            sim::Clock::sleep_for(*timeout);
            lock.lock();
        } else {
            cv_.wait_for(lock, *timeout, [this] { return signalled_; });
        }
        if (!signalled_) {
            return false;
        }
    }
    if (!manual_reset_) {
        signalled_ = false;
    }
    return true;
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
