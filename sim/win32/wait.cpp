#include "sim/common/faults.h"
#include "sim/win32/handles.h"
#include "sim/win32/waitable.h"
#include "win32/synchapi.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (auto fault = sim::Faults::hit("WaitForSingleObject")) {
        SetLastError(static_cast<DWORD>(*fault));
        return WAIT_FAILED;
    }
    auto object = sim::win32::lookup_handle_as<sim::win32::Waitable>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->wait_for(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
