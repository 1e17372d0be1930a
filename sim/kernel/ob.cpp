// Object manager: reference counts, the object namespace and kernel handles.
#include <map>
#include <unordered_map>

#include "sim/common/faults.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

namespace sim::kernel::detail {
namespace {

// Tracks kernel objects by address, with a type, a reference count, a name and a destroy step,
// beside separate tables for namespace names and handles. An object enters through register_object
// with one reference; the Ob functions check its type and add references, and ObfDereferenceObject
// erases it at zero and then runs its destroy step. A handle stands for one reference, taken
// before insert_kernel_handle and given back by ZwClose. One recursive mutex guards all three
// tables.
OBJECT_TYPE g_driver{"Driver"};
OBJECT_TYPE g_device{"Device"};
OBJECT_TYPE g_file{"File"};
OBJECT_TYPE g_process{"Process"};
OBJECT_TYPE g_thread{"Thread"};

struct Object {
    POBJECT_TYPE type;
    LONG_PTR references;
    // The name ObQueryNameString reports. Lookup by name uses names() instead, which name_object
    // fills separately, so setting this does not make an object findable.
    std::u16string name;
    // Frees what the address stands for; may be empty, in which case dropping the last reference
    // just forgets the entry.
    std::function<void()> destroy;
};

// Recursive because ObReferenceObjectByHandle and ObReferenceObjectByName hold it while calling
// helpers that lock it again; a plain mutex would deadlock there.
std::recursive_mutex g_object_mutex;
std::unordered_map<const void*, Object>& objects() {
    static std::unordered_map<const void*, Object> table;
    return table;
}
// Keys are upper case. An entry holds no reference, and erasing an object leaves its name here, so
// unname_object has to be called before a named object goes away.
std::map<std::u16string, void*>& names() {
    static std::map<std::u16string, void*> table;
    return table;
}
std::map<HANDLE, void*>& handles() {
    static std::map<HANDLE, void*> table;
    return table;
}
// Grows by 4 per handle and is not rewound by reset_objects, so a handle kept from before a reset
// is not found rather than meeting a new object.
uintptr_t g_next_handle = 0xFFFFFFFF80000004;

}  // namespace

POBJECT_TYPE driver_type() {
    return &g_driver;
}
POBJECT_TYPE device_type() {
    return &g_device;
}
POBJECT_TYPE file_type() {
    return &g_file;
}
POBJECT_TYPE process_type() {
    return &g_process;
}
POBJECT_TYPE thread_type() {
    return &g_thread;
}

// Folds one code unit at a time, so the length stays the same. Names are stored and looked up
// through it, which makes "\Driver\x" and "\DRIVER\X" the same key.
std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        c = towupper16(c);
    }
    return out;
}

void register_object(void* object, POBJECT_TYPE type, std::u16string name,
                     std::function<void()> destroy) {
    std::lock_guard lock(g_object_mutex);
    // Replaces whatever entry the address had, without running its destroy step; the count starts
    // at 1, a reference that belongs to the creator.
    objects()[object] = Object{type, 1, std::move(name), std::move(destroy)};
}

POBJECT_TYPE type_of(const void* object) {
    std::lock_guard lock(g_object_mutex);
    auto it = objects().find(object);
    return it == objects().end() ? nullptr : it->second.type;
}

void name_object(std::u16string name, void* object) {
    std::lock_guard lock(g_object_mutex);
    names()[upper(name)] = object;
}

void unname_object(std::u16string_view name) {
    std::lock_guard lock(g_object_mutex);
    names().erase(upper(name));
}

void* find_named(std::u16string_view name) {
    std::lock_guard lock(g_object_mutex);
    auto it = names().find(upper(name));
    return it == names().end() ? nullptr : it->second;
}

std::u16string name_of(const void* object) {
    std::lock_guard lock(g_object_mutex);
    auto it = objects().find(object);
    return it == objects().end() ? std::u16string() : it->second.name;
}

// Takes no reference itself: the caller must have added one for the handle, since ZwClose will
// drop one.
HANDLE insert_kernel_handle(void* object) {
    std::lock_guard lock(g_object_mutex);
    auto handle = reinterpret_cast<HANDLE>(g_next_handle);
    g_next_handle += 4;
    handles()[handle] = object;
    return handle;
}

void* kernel_handle_object(HANDLE handle) {
    std::lock_guard lock(g_object_mutex);
    auto it = handles().find(handle);
    return it == handles().end() ? nullptr : it->second;
}

void reset_objects() {
    // The steps are collected first and run once the tables are empty and the lock is released, so
    // they cannot disturb the loop over objects(). A step must not dereference another registered
    // object: its entry is gone by then and ObfDereferenceObject would bug check.
    std::vector<std::function<void()>> destroy;
    {
        std::lock_guard lock(g_object_mutex);
        for (auto& [pointer, object] : objects()) {
            if (object.destroy) {
                destroy.push_back(std::move(object.destroy));
            }
        }
        objects().clear();
        names().clear();
        handles().clear();
    }
    for (auto& step : destroy) {
        step();
    }
}

}  // namespace sim::kernel::detail

namespace sim::kernel {

LONG_PTR reference_count(PVOID object) {
    std::lock_guard lock(detail::g_object_mutex);
    auto it = detail::objects().find(object);
    return it == detail::objects().end() ? -1 : it->second.references;
}

size_t kernel_handle_count() {
    std::lock_guard lock(detail::g_object_mutex);
    return detail::handles().size();
}

}  // namespace sim::kernel

using namespace sim::kernel;
using namespace sim::kernel::detail;

namespace {
// Drivers use these exports with one more indirection, as in *PsProcessType, so each type needs a
// pointer variable whose address can be exported.
POBJECT_TYPE g_driver_type_pointer = &g_driver;
POBJECT_TYPE g_device_type_pointer = &g_device;
POBJECT_TYPE g_file_type_pointer = &g_file;
POBJECT_TYPE g_process_type_pointer = &g_process;
POBJECT_TYPE g_thread_type_pointer = &g_thread;
}  // namespace

POBJECT_TYPE* IoDriverObjectType = &g_driver_type_pointer;
POBJECT_TYPE* IoDeviceObjectType = &g_device_type_pointer;
POBJECT_TYPE* IoFileObjectType = &g_file_type_pointer;
POBJECT_TYPE* PsProcessType = &g_process_type_pointer;
POBJECT_TYPE* PsThreadType = &g_thread_type_pointer;

LONG_PTR ObfReferenceObject(PVOID object) {
    std::lock_guard lock(g_object_mutex);
    auto it = objects().find(object);
    if (it == objects().end() || it->second.references <= 0) {
        // The bug check throws, so the end iterator is not used below and unwinding releases the
        // lock. The second parameter tells the cases apart: 0 for taking a reference, 1 for
        // dropping one.
        KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(object), 0, 0, 0);
    }
    return ++it->second.references;
}

LONG_PTR ObfDereferenceObject(PVOID object) {
    std::function<void()> destroy;
    LONG_PTR left;
    {
        std::lock_guard lock(g_object_mutex);
        auto it = objects().find(object);
        if (it == objects().end() || it->second.references <= 0) {
            KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(object), 1, 0, 0);
        }
        left = --it->second.references;
        if (left == 0) {
            // Moved out before the erase, which would destroy it, and called after the lock is
            // released so that other threads are not held up by it. A count of 2 becomes 1 and the
            // entry stays; a count of 1 becomes 0 and ends up here.
            destroy = std::move(it->second.destroy);
            objects().erase(it);
        }
    }
    if (destroy) {
        destroy();
    }
    return left;
}

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE) {
    // An unregistered address has a null type, so it fails here as a mismatch when a type is
    // given. With a null type it gets through and ObfReferenceObject bug checks.
    if (type != nullptr && type_of(object) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObfReferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
    // Held across lookup, type check and reference, so that another thread closing the handle
    // cannot drop the last reference in between.
    std::lock_guard lock(g_object_mutex);
    void* found = kernel_handle_object(handle);
    if (found == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (type != nullptr && type_of(found) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObfReferenceObject(found);
    *object = found;
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByName(PUNICODE_STRING name, ULONG, PACCESS_STATE, ACCESS_MASK,
                                 POBJECT_TYPE type, KPROCESSOR_MODE, PVOID, PVOID* object) {
    if (auto code = sim::Faults::hit("ObReferenceObjectByName")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_object_mutex);
    // Length counts bytes and no terminator is needed: "\Driver\x" has Length 18, which gives 9
    // characters.
    void* found = find_named(std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR)));
    if (found == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (type != nullptr && type_of(found) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObfReferenceObject(found);
    *object = found;
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG, PACCESS_STATE, ACCESS_MASK, POBJECT_TYPE type,
                               KPROCESSOR_MODE, PHANDLE handle) {
    if (auto code = sim::Faults::hit("ObOpenObjectByPointer")) {
        return static_cast<NTSTATUS>(*code);
    }
    if (type != nullptr && type_of(object) != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // This reference belongs to the new handle and keeps the object alive until ZwClose, even when
    // the caller drops its own.
    ObfReferenceObject(object);
    *handle = insert_kernel_handle(object);
    return STATUS_SUCCESS;
}

NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION information, ULONG length,
                           PULONG returned) {
    if (auto code = sim::Faults::hit("ObQueryNameString")) {
        return static_cast<NTSTATUS>(*code);
    }
    const std::u16string name = name_of(object);
    // Covers the structure, the characters and a terminator: a 9-character name needs 20 bytes
    // beyond the structure. The size is reported before the length check so a caller can retry
    // with a large enough buffer. An unnamed or unknown object has an empty name and still needs 2
    // bytes.
    const ULONG needed =
        static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * sizeof(WCHAR));
    *returned = needed;
    if (length < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // The text sits right behind the structure in the caller's buffer, so Name.Buffer is valid
    // just as long as that buffer.
    auto* text = reinterpret_cast<PWSTR>(information + 1);
    RtlCopyMemory(text, name.data(), name.size() * sizeof(WCHAR));
    text[name.size()] = 0;
    information->Name.Buffer = text;
    information->Name.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    information->Name.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    void* object;
    {
        std::lock_guard lock(g_object_mutex);
        auto it = handles().find(handle);
        if (it == handles().end()) {
            return STATUS_INVALID_HANDLE;
        }
        object = it->second;
        // Erased before the reference is dropped, so closing the same handle twice gives
        // STATUS_INVALID_HANDLE and cannot take a second reference away.
        handles().erase(it);
    }
    ObfDereferenceObject(object);
    return STATUS_SUCCESS;
}
