#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/common/faults.h"
#include "sim/win32/handles.h"
#include "sim/win32/settings.h"

namespace sim::win32 {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Key paths are kept as "<root>\<lower-case path>"; value names in lower case.
struct Store {
    std::map<std::string, std::map<std::string, RegistryValue>> keys;
    uint64_t writes = 0;
};

std::mutex g_registry_mutex;
Store& store() {
    static Store s;
    return s;
}

std::string root_name(HKEY root) {
    return std::to_string(reinterpret_cast<uintptr_t>(root));
}

std::string join(const std::string& base, std::string_view sub) {
    std::string out = base;
    std::string part;
    auto flush = [&] {
        if (!part.empty()) {
            out += '\\';
            out += lower(part);
            part.clear();
        }
    };
    for (char c : sub) {
        if (c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    return out;
}

class KeyObject : public KernelObject {
  public:
    explicit KeyObject(std::string path) : path(std::move(path)) {}
    std::string path;
};

bool is_predefined(HKEY key) {
    const auto v = reinterpret_cast<uintptr_t>(key);
    return v >= 0x80000000u && v <= 0x80000003u;
}

// The full path of an open or predefined key; empty when the handle is not a key.
std::string path_of(HKEY key) {
    if (is_predefined(key)) {
        return root_name(key);
    }
    auto obj = lookup_handle_as<KeyObject>(reinterpret_cast<HANDLE>(key));
    return obj ? obj->path : std::string();
}

DWORD type_flag(DWORD type) {
    switch (type) {
        case REG_NONE:
            return RRF_RT_REG_NONE;
        case REG_SZ:
            return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
            return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
            return RRF_RT_REG_BINARY;
        case REG_DWORD:
            return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
            return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
            return RRF_RT_REG_QWORD;
        default:
            return 0;
    }
}

}  // namespace

void registry_set(HKEY root, std::string_view key, std::string_view name, RegistryValue value) {
    std::lock_guard lock(g_registry_mutex);
    store().keys[join(root_name(root), key)][lower(name)] = std::move(value);
}

void registry_set_dword(HKEY root, std::string_view key, std::string_view name, DWORD value) {
    RegistryValue v{REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(v.data.data(), &value, 4);
    registry_set(root, key, name, std::move(v));
}

std::optional<RegistryValue> registry_get(HKEY root, std::string_view key, std::string_view name) {
    std::lock_guard lock(g_registry_mutex);
    auto k = store().keys.find(join(root_name(root), key));
    if (k == store().keys.end()) {
        return std::nullopt;
    }
    auto v = k->second.find(lower(name));
    if (v == k->second.end()) {
        return std::nullopt;
    }
    return v->second;
}

bool registry_key_exists(HKEY root, std::string_view key) {
    std::lock_guard lock(g_registry_mutex);
    return store().keys.count(join(root_name(root), key)) != 0;
}

uint64_t registry_write_count() {
    std::lock_guard lock(g_registry_mutex);
    return store().writes;
}

void registry_reset() {
    std::lock_guard lock(g_registry_mutex);
    store() = Store{};
}

}  // namespace sim::win32

using namespace sim::win32;

LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD data_size) {
    if (auto fault = sim::Faults::hit("RegGetValueA")) {
        return static_cast<LSTATUS>(*fault);
    }
    const std::string base = path_of(key);
    if (base.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    if (data != nullptr && data_size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(g_registry_mutex);
    auto k = store().keys.find(join(base, sub_key != nullptr ? sub_key : ""));
    if (k == store().keys.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto v = k->second.find(lower(value != nullptr ? value : ""));
    if (v == k->second.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    if ((type_flag(v->second.type) & flags & RRF_RT_ANY) == 0) {
        return ERROR_UNSUPPORTED_TYPE;
    }
    if (type != nullptr) {
        *type = v->second.type;
    }
    const auto size = static_cast<DWORD>(v->second.data.size());
    if (data_size != nullptr) {
        const DWORD room = *data_size;
        *data_size = size;
        if (data != nullptr) {
            if (room < size) {
                return ERROR_MORE_DATA;
            }
            std::memcpy(data, v->second.data.data(), size);
        }
    }
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (auto fault = sim::Faults::hit("RegCreateKeyExA")) {
        return static_cast<LSTATUS>(*fault);
    }
    const std::string base = path_of(key);
    if (base.empty() || result == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    const std::string path = join(base, sub_key != nullptr ? sub_key : "");
    bool created = false;
    {
        std::lock_guard lock(g_registry_mutex);
        created = store().keys.try_emplace(path).second;
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = reinterpret_cast<HKEY>(insert_handle(std::make_shared<KeyObject>(path)));
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data,
                       DWORD data_size) {
    if (auto fault = sim::Faults::hit("RegSetValueExA")) {
        return static_cast<LSTATUS>(*fault);
    }
    const std::string path = path_of(key);
    if (path.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    RegistryValue v{type, std::vector<uint8_t>(data, data + (data != nullptr ? data_size : 0))};
    std::lock_guard lock(g_registry_mutex);
    store().keys[path][lower(value_name != nullptr ? value_name : "")] = std::move(v);
    ++store().writes;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (auto fault = sim::Faults::hit("RegCloseKey")) {
        return static_cast<LSTATUS>(*fault);
    }
    if (is_predefined(key)) {
        return ERROR_SUCCESS;
    }
    if (!lookup_handle_as<KeyObject>(reinterpret_cast<HANDLE>(key))) {
        return ERROR_INVALID_HANDLE;
    }
    remove_handle(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}
