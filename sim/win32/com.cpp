// The COM runtime of the simulated host: automation strings and variants,
// per-thread initialisation, process-wide security, object creation and
// proxy security.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "sim/common/faults.h"
#include "sim/win32/com_object.h"
#include "sim/win32/wmi.h"

namespace sim::win32 {
namespace {

std::atomic<size_t> g_live_objects{0};

std::mutex g_bstr_mutex;
std::set<const WCHAR*>& live_bstrs() {
    static std::set<const WCHAR*> set;
    return set;
}

// COM on one thread: how many initialisations are open and in which model.
struct ThreadCom {
    int count = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadCom t_com;

std::atomic<bool> g_security_initialized{false};

// A BSTR's byte length sits in the four bytes before its first character.
struct BstrHeader {
    uint32_t bytes;
};

}  // namespace

void note_com_object_created() {
    ++g_live_objects;
}
void note_com_object_destroyed() {
    --g_live_objects;
}

bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool is_live_bstr(const WCHAR* text) {
    std::lock_guard lock(g_bstr_mutex);
    return text != nullptr && live_bstrs().count(text) != 0;
}

bool com_initialized_on_this_thread() {
    return t_com.count > 0;
}

void ensure_default_com_security() {
    g_security_initialized = true;
}

int com_thread_init_count() {
    return t_com.count;
}
size_t com_live_object_count() {
    return g_live_objects;
}
size_t live_bstr_count() {
    std::lock_guard lock(g_bstr_mutex);
    return live_bstrs().size();
}
bool com_security_initialized() {
    return g_security_initialized;
}

void reset_com() {
    g_security_initialized = false;
    t_com = ThreadCom{};
}

}  // namespace sim::win32

using namespace sim::win32;

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::char_traits<char16_t>::length(text);
    void* block = ::operator new(sizeof(BstrHeader) + (length + 1) * sizeof(WCHAR), std::nothrow);
    if (block == nullptr) {
        return nullptr;
    }
    static_cast<BstrHeader*>(block)->bytes = static_cast<uint32_t>(length * sizeof(WCHAR));
    auto* chars = reinterpret_cast<WCHAR*>(static_cast<BstrHeader*>(block) + 1);
    std::memcpy(chars, text, (length + 1) * sizeof(WCHAR));
    std::lock_guard lock(g_bstr_mutex);
    live_bstrs().insert(chars);
    return chars;
}

void SysFreeString(BSTR text) {
    if (text == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_bstr_mutex);
        // Freeing something that is not a live BSTR would corrupt the heap on
        // the platform; here it is refused loudly.
        if (live_bstrs().erase(text) == 0) {
            std::abort();
        }
    }
    ::operator delete(reinterpret_cast<BstrHeader*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    return (reinterpret_cast<BstrHeader*>(text) - 1)->bytes / sizeof(WCHAR);
}

void VariantInit(VARIANT* variant) {
    if (variant != nullptr) {
        variant->vt = VT_EMPTY;
        variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
        variant->llVal = 0;
    }
}

HRESULT VariantClear(VARIANT* variant) {
    if (variant == nullptr) {
        return E_INVALIDARG;
    }
    if (variant->vt == VT_BSTR) {
        SysFreeString(variant->bstrVal);
    }
    VariantInit(variant);
    return S_OK;
}

HRESULT CoInitializeEx(LPVOID, DWORD co_init) {
    if (auto fault = sim::Faults::hit("CoInitializeEx")) {
        return static_cast<HRESULT>(*fault);
    }
    const DWORD model = co_init & COINIT_APARTMENTTHREADED;
    if (t_com.count > 0) {
        if (t_com.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++t_com.count;
        return S_FALSE;
    }
    t_com.count = 1;
    t_com.model = model;
    return S_OK;
}

void CoUninitialize() {
    sim::Faults::hit("CoUninitialize");
    if (t_com.count > 0) {
        --t_com.count;
    }
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD,
                             DWORD, void*, DWORD, void*) {
    if (auto fault = sim::Faults::hit("CoInitializeSecurity")) {
        return static_cast<HRESULT>(*fault);
    }
    if (!com_initialized_on_this_thread()) {
        return CO_E_NOTINITIALIZED;
    }
    bool expected = false;
    if (!g_security_initialized.compare_exchange_strong(expected, true)) {
        return RPC_E_TOO_LATE;
    }
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (auto fault = sim::Faults::hit("CoCreateInstance")) {
        return static_cast<HRESULT>(*fault);
    }
    if (!com_initialized_on_this_thread()) {
        return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) {
        return E_INVALIDARG;
    }
    if (!same_guid(clsid, CLSID_WbemLocator)) {
        return REGDB_E_CLASSNOTREG;
    }
    IWbemLocator* locator = create_wbem_locator();
    const HRESULT hr = locator->QueryInterface(iid, object);
    locator->Release();
    return hr;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD,
                          RPC_AUTH_IDENTITY_HANDLE, DWORD) {
    if (auto fault = sim::Faults::hit("CoSetProxyBlanket")) {
        return static_cast<HRESULT>(*fault);
    }
    if (proxy == nullptr) {
        return E_INVALIDARG;
    }
    return S_OK;
}
