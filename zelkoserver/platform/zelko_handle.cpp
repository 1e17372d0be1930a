#include "zelkoserver/platform/zelko_handle.h"

ZelkoWinHandle::~ZelkoWinHandle() {
    CloseHandle(handle_);
}

std::shared_ptr<ZelkoHandle> make_shared_handle(ZelkoWinHandle* handle) {
    return std::shared_ptr<ZelkoHandle>(handle);
}

void close_handle(HANDLE* slot) {
    if (*slot != nullptr && *slot != INVALID_HANDLE_VALUE) {
        CloseHandle(*slot);
        *slot = INVALID_HANDLE_VALUE;
    }
}
