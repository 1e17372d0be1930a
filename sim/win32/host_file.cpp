#include <cstring>

#include "hostfile.h"
#include "sim/common/faults.h"
#include "sim/common/root.h"

DWORD GetHostFilePathA(LPCSTR file_name, LPSTR buffer, DWORD size) {
    if (auto fault = sim::Faults::hit("GetHostFilePathA")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    if (file_name == nullptr || *file_name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto mapped = sim::host_path(file_name);
    if (!mapped) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    const std::string text = mapped->string();
    if (text.size() + 1 > size) {
        return static_cast<DWORD>(text.size() + 1);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}
