#include "zelkoserver/platform/wmi.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/text.h"

namespace {

struct SysinfoKey {
    const char* key;
    const char* class_name;
    const char* property;
};

constexpr SysinfoKey kSysinfoKeys[] = {
    {"sys_vendor", "Win32_ComputerSystem", "Manufacturer"},
    {"product_name", "Win32_ComputerSystem", "Model"},
    {"product_version", "Win32_ComputerSystemProduct", "Version"},
    {"bios_version", "Win32_BIOS", "SMBIOSBIOSVersion"},
};
constexpr const char* kDefaultClass = "Win32_ComputerSystem";

// COM result codes are logged as their unsigned 32-bit pattern.
uint32_t code(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

// COM security belongs to the whole process and can be set only once: a
// second CoInitializeSecurity fails with RPC_E_TOO_LATE, which would fail
// every query after the first. It is set by the first query that gets
// through; RPC_E_TOO_LATE means some other part of the process set it
// already, which serves as well. A failed attempt is retried by the next
// query. COM must be initialised on the calling thread.
bool ensure_com_security() {
    static std::mutex mutex;
    static bool initialized = false;
    std::lock_guard lock(mutex);
    if (initialized) {
        return true;
    }
    const HRESULT hr =
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        spdlog::error("Failed to initialize security. Error code = 0x{0:x}", code(hr));
        return false;
    }
    initialized = true;
    return true;
}

// An automation string for the duration of one call.
class Bstr {
  public:
    explicit Bstr(const char16_t* text) : text_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return text_; }

  private:
    BSTR text_;
};

}  // namespace

int get_sysinfo(std::string& out, const std::string& key) {
    std::string class_name = kDefaultClass;
    std::string property = key;
    for (const auto& entry : kSysinfoKeys) {
        if (key == entry.key) {
            class_name = entry.class_name;
            property = entry.property;
            break;
        }
    }
    const std::u16string wide_property = multibyte_to_wide(property.c_str(), CP_UTF8);
    if (wmi_query(u"ROOT\\CIMV2", wide_property, class_name, out) != 0) {
        spdlog::error("Failed to get sysinfo {} error: {}", key, GetLastError());
        return -1;
    }
    return 0;
}

int wmi_connect(IWbemLocator*& locator, IWbemServices*& services,
                const std::u16string& name_space) {
    locator = nullptr;
    services = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<LPVOID*>(&locator));
    if (FAILED(hr)) {
        spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}", code(hr));
        locator = nullptr;
        CoUninitialize();
        return -1;
    }

    {
        Bstr resource(name_space.c_str());
        hr = locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    &services);
    }
    if (FAILED(hr)) {
        spdlog::error("Could not connect. Error code = 0x{0:x}", code(hr));
        locator->Release();
        locator = nullptr;
        services = nullptr;
        CoUninitialize();
        return -1;
    }

    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", code(hr));
        services->Release();
        locator->Release();
        services = nullptr;
        locator = nullptr;
        CoUninitialize();
        return -1;
    }
    return 0;
}

int wmi_query(const std::u16string& name_space, const std::u16string& property,
              const std::string& class_name, std::string& out) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", code(hr));
        return -1;
    }
    if (!ensure_com_security()) {
        CoUninitialize();
        return -1;
    }

    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    if (wmi_connect(locator, services, name_space) != 0) {
        return -1;
    }

    IEnumWbemClassObject* enumerator = nullptr;
    {
        const std::u16string query =
            u"SELECT * FROM " + multibyte_to_wide(class_name.c_str(), CP_UTF8);
        Bstr language(u"WQL");
        Bstr text(query.c_str());
        hr = services->ExecQuery(language.get(), text.get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 &enumerator);
    }
    if (FAILED(hr)) {
        spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}", code(hr));
        services->Release();
        locator->Release();
        CoUninitialize();
        return -1;
    }

    // The value is taken into `out` only once the whole walk has succeeded,
    // so a failure part-way leaves the caller's text as it was.
    std::optional<std::string> value;
    int rc = 0;
    const std::string property_name = wide_to_multibyte(property.c_str(), CP_UTF8);
    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        if (FAILED(hr)) {
            spdlog::error("Failed to enumerate {} objects. Error code = 0x{:x}", class_name,
                          code(hr));
            rc = -1;
            break;
        }
        if (returned == 0) {
            break;
        }
        VARIANT variant;
        VariantInit(&variant);
        hr = object->Get(property.c_str(), 0, &variant, nullptr, nullptr);
        if (FAILED(hr)) {
            spdlog::error("Failed to get property {} of {}. Error code = 0x{:x}", property_name,
                          class_name, code(hr));
            object->Release();
            rc = -1;
            break;
        }
        // Only a text value is read as text; a null or a number leaves the
        // value of an earlier instance (or the caller's text) in place.
        if (variant.vt == VT_BSTR && variant.bstrVal != nullptr) {
            value = wide_to_multibyte(variant.bstrVal, CP_UTF8);
        } else {
            spdlog::debug("Property {} of {} is not text (variant type {})", property_name,
                          class_name, variant.vt);
        }
        VariantClear(&variant);
        object->Release();
    }

    services->Release();
    locator->Release();
    enumerator->Release();
    CoUninitialize();
    if (rc == 0 && value) {
        out = std::move(*value);
    }
    return rc;
}
