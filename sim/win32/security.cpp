#include "sim/win32/security.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/common/faults.h"
#include "sddl.h"
#include "win32/winbase_files.h"

namespace sim::win32 {
namespace {

constexpr uint32_t kMagic = 0x53445331;  // "SDS1"

struct Descriptor {
    uint32_t magic;
    mode_t mode;
};

// Trustees that stand for the file's owner side only: the local system
// account (the service's account), the administrators, the owner and the
// creator-owner.
bool owner_side(std::string_view sid) {
    return sid == "SY" || sid == "BA" || sid == "OW" || sid == "CO";
}

// Parses the "D:" part: an optional "P" (protected: nothing is inherited from
// the folder) and entries "(type;flags;rights;object;inherit-object;sid)".
// A protected list that allows only owner-side trustees gives an owner-only
// file; anything else gives the usual mode.
bool parse(std::string_view text, mode_t* mode) {
    const size_t d = text.find("D:");
    if (d == std::string_view::npos) {
        return false;
    }
    std::string_view rest = text.substr(d + 2);
    bool is_protected = false;
    while (!rest.empty() && rest.front() != '(') {
        if (rest.front() == 'P') {
            is_protected = true;
        }
        rest.remove_prefix(1);
    }
    bool owner_only = true;
    int entries = 0;
    while (!rest.empty() && rest.front() == '(') {
        const size_t close = rest.find(')');
        if (close == std::string_view::npos) {
            return false;
        }
        std::string_view entry = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        std::string_view fields[6];
        for (int i = 0; i < 6; ++i) {
            const size_t semi = entry.find(';');
            if ((semi == std::string_view::npos) != (i == 5)) {
                return false;
            }
            fields[i] = entry.substr(0, semi);
            entry = i == 5 ? std::string_view{} : entry.substr(semi + 1);
        }
        if (fields[0] != "A" && fields[0] != "D") {
            return false;
        }
        if (fields[0] == "A" && !owner_side(fields[5])) {
            owner_only = false;
        }
        ++entries;
    }
    if (!rest.empty() && rest.front() != 'S') {  // a following SACL part is ignored
        return false;
    }
    *mode = is_protected && owner_only && entries > 0 ? 0600 : 0644;
    return true;
}

}  // namespace

mode_t file_mode_for(const void* descriptor, mode_t fallback) {
    auto* d = static_cast<const Descriptor*>(descriptor);
    if (d == nullptr || d->magic != kMagic) {
        return fallback;
    }
    return d->mode;
}

}  // namespace sim::win32

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size) {
    if (auto fault = sim::Faults::hit("ConvertStringSecurityDescriptorToSecurityDescriptor")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    mode_t mode = 0;
    if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1 ||
        !sim::win32::parse(text, &mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* d = static_cast<sim::win32::Descriptor*>(std::malloc(sizeof(sim::win32::Descriptor)));
    if (d == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    d->magic = sim::win32::kMagic;
    d->mode = mode;
    *descriptor = d;
    if (size != nullptr) {
        *size = sizeof(sim::win32::Descriptor);
    }
    return TRUE;
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}
