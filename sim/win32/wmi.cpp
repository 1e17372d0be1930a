// The simulated management instrumentation: the repository of classes and
// instances, and the locator, services, enumerator and class objects that
// answer queries from it.
#include "sim/win32/wmi.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "sim/common/faults.h"
#include "sim/win32/com_object.h"
#include "sim/win32/utf.h"
#include "win32/stringapi.h"

const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace sim::win32 {

bool NoCaseLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

namespace {

constexpr const char* kCimv2 = "ROOT\\CIMV2";

using ClassTable = std::map<std::string, std::vector<WmiInstance>, NoCaseLess>;

struct Repository {
    std::map<std::string, ClassTable, NoCaseLess> namespaces;
    SystemIdentity identity;
    std::vector<std::string> journal;
};

std::mutex g_wmi_mutex;
Repository& repository() {
    static Repository r;
    return r;
}

void fill_identity(Repository& r, const SystemIdentity& id) {
    r.identity = id;
    ClassTable& cimv2 = r.namespaces[kCimv2];
    cimv2["Win32_ComputerSystem"] = {WmiInstance{
        {"Manufacturer", id.vendor},
        {"Model", id.product_name},
        {"Name", std::string("ZELKO-HOST")},
        {"NumberOfProcessors", uint32_t{2}},
    }};
    cimv2["Win32_ComputerSystemProduct"] = {WmiInstance{
        {"Vendor", id.vendor},
        {"Name", id.product_name},
        {"Version", id.product_version},
    }};
    cimv2["Win32_BIOS"] = {WmiInstance{
        {"Manufacturer", id.vendor},
        {"SMBIOSBIOSVersion", id.bios_version},
    }};
}

// Seeds the repository with the default machine on first use.
Repository& seeded() {
    Repository& r = repository();
    if (r.namespaces.empty()) {
        fill_identity(r, SystemIdentity{});
        r.namespaces["ROOT\\WMI"];
    }
    return r;
}

bool equal_no_case(std::string_view a, std::string_view b) {
    return !NoCaseLess{}(a, b) && !NoCaseLess{}(b, a);
}

// "SELECT * FROM <class>", keywords without case, any run of blanks between
// the words. Answers the class name, or nothing when the text is not that.
std::optional<std::string> class_of_query(const std::string& query) {
    std::vector<std::string> words;
    std::string word;
    for (char c : query) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    if (words.size() != 4 || !equal_no_case(words[0], "SELECT") || words[1] != "*" ||
        !equal_no_case(words[2], "FROM")) {
        return std::nullopt;
    }
    return words[3];
}

class ClassObject final : public ComObject<IWbemClassObject, IID_IWbemClassObject> {
  public:
    explicit ClassObject(WmiInstance instance) : instance_(std::move(instance)) {}

    HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        if (auto fault = sim::Faults::hit("IWbemClassObject::Get")) {
            return static_cast<HRESULT>(*fault);
        }
        if (name == nullptr || value == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        auto it = instance_.find(utf8_of(name));
        if (it == instance_.end()) {
            return WBEM_E_NOT_FOUND;
        }
        VariantInit(value);
        CIMTYPE cim = CIM_EMPTY;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    value->vt = VT_NULL;
                    cim = CIM_STRING;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    value->vt = VT_BSTR;
                    value->bstrVal = SysAllocString(utf16_of(v).c_str());
                    cim = CIM_STRING;
                } else if constexpr (std::is_same_v<T, int32_t>) {
                    value->vt = VT_I4;
                    value->lVal = v;
                    cim = CIM_SINT32;
                } else if constexpr (std::is_same_v<T, uint32_t>) {
                    // Unsigned 32-bit properties travel as VT_I4 on the platform.
                    value->vt = VT_I4;
                    value->lVal = static_cast<LONG>(v);
                    cim = CIM_UINT32;
                } else {
                    value->vt = VT_BOOL;
                    value->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
                    cim = CIM_BOOLEAN;
                }
            },
            it->second);
        if (type != nullptr) {
            *type = cim;
        }
        if (flavor != nullptr) {
            *flavor = 0;
        }
        return WBEM_S_NO_ERROR;
    }

  private:
    WmiInstance instance_;
};

class Enumerator final : public ComObject<IEnumWbemClassObject, IID_IEnumWbemClassObject> {
  public:
    explicit Enumerator(std::vector<WmiInstance> instances) : instances_(std::move(instances)) {}

    HRESULT Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        if (auto fault = sim::Faults::hit("IEnumWbemClassObject::Next")) {
            return static_cast<HRESULT>(*fault);
        }
        if (objects == nullptr || returned == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        std::lock_guard lock(mutex_);
        ULONG handed = 0;
        while (handed < count && next_ < instances_.size()) {
            objects[handed++] = new ClassObject(instances_[next_++]);
        }
        *returned = handed;
        return handed == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

  private:
    std::mutex mutex_;
    std::vector<WmiInstance> instances_;
    size_t next_ = 0;
};

class Services final : public ComObject<IWbemServices, IID_IWbemServices> {
  public:
    explicit Services(std::string name_space) : name_space_(std::move(name_space)) {}

    HRESULT ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                      IEnumWbemClassObject** result) override {
        if (result == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *result = nullptr;
        if (auto fault = sim::Faults::hit("IWbemServices::ExecQuery")) {
            return static_cast<HRESULT>(*fault);
        }
        if (!is_live_bstr(language) || !is_live_bstr(query)) {
            return WBEM_E_INVALID_PARAMETER;
        }
        if (!equal_no_case(utf8_of(language), "WQL")) {
            return WBEM_E_INVALID_QUERY_TYPE;
        }
        const std::string text = utf8_of(query);
        std::lock_guard lock(g_wmi_mutex);
        Repository& r = seeded();
        r.journal.push_back(text);
        auto class_name = class_of_query(text);
        if (!class_name) {
            return WBEM_E_INVALID_QUERY;
        }
        auto ns = r.namespaces.find(name_space_);
        if (ns == r.namespaces.end()) {
            return WBEM_E_INVALID_NAMESPACE;
        }
        auto cls = ns->second.find(*class_name);
        if (cls == ns->second.end()) {
            return WBEM_E_INVALID_CLASS;
        }
        *result = new Enumerator(cls->second);
        return WBEM_S_NO_ERROR;
    }

  private:
    std::string name_space_;
};

class Locator final : public ComObject<IWbemLocator, IID_IWbemLocator> {
  public:
    HRESULT ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, LONG, const BSTR,
                          IWbemContext*, IWbemServices** services) override {
        if (services == nullptr) {
            return WBEM_E_INVALID_PARAMETER;
        }
        *services = nullptr;
        if (auto fault = sim::Faults::hit("IWbemLocator::ConnectServer")) {
            return static_cast<HRESULT>(*fault);
        }
        if (!is_live_bstr(resource)) {
            return WBEM_E_INVALID_PARAMETER;
        }
        const std::string name_space = utf8_of(resource);
        {
            std::lock_guard lock(g_wmi_mutex);
            if (seeded().namespaces.count(name_space) == 0) {
                return WBEM_E_INVALID_NAMESPACE;
            }
        }
        ensure_default_com_security();
        *services = new Services(name_space);
        return WBEM_S_NO_ERROR;
    }
};

}  // namespace

IWbemLocator* create_wbem_locator() {
    return new Locator();
}

void set_system_identity(const SystemIdentity& identity) {
    std::lock_guard lock(g_wmi_mutex);
    fill_identity(seeded(), identity);
}

SystemIdentity system_identity() {
    std::lock_guard lock(g_wmi_mutex);
    return seeded().identity;
}

void wmi_set_instances(std::string_view name_space, std::string_view class_name,
                       std::vector<WmiInstance> instances) {
    std::lock_guard lock(g_wmi_mutex);
    seeded().namespaces[std::string(name_space)][std::string(class_name)] = std::move(instances);
}

void wmi_remove_class(std::string_view name_space, std::string_view class_name) {
    std::lock_guard lock(g_wmi_mutex);
    auto ns = seeded().namespaces.find(name_space);
    if (ns != seeded().namespaces.end()) {
        ns->second.erase(std::string(class_name));
    }
}

std::vector<std::string> wmi_query_journal() {
    std::lock_guard lock(g_wmi_mutex);
    return seeded().journal;
}

void reset_wmi() {
    {
        std::lock_guard lock(g_wmi_mutex);
        repository() = Repository{};
    }
    reset_com();
}

}  // namespace sim::win32
