// I/O manager: driver, device and file objects, IRPs, symbolic links, device
// interfaces and their notifications, work items, system routine lookup.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "sim/common/faults.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"

// Implements the simulated I/O manager: a few tables (symbolic links, device interfaces,
// notification registrations, work items) guarded by one lock, plus the life cycle of driver,
// device and file objects and the path of an IRP. Objects are entered with one reference and freed
// by their destroy callback when the last reference goes. An IRP moves down its stack locations in
// IofCallDriver and back up in IofCompleteRequest, which runs the completion routines and finishes
// the requests built here. Interface listeners are copied under the lock and called after it is
// released.
struct IO_WORKITEM {
    PDEVICE_OBJECT device;
};

namespace sim::kernel {
namespace detail {
namespace {

// One interface-change listener. Copies of this record are handed to notify, so a callback that
// changes the registration table does not disturb the delivery in progress.
struct Registration {
    IO_NOTIFICATION_EVENT_CATEGORY category;
    GUID interface_class;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
};

// A device interface: the link text keeps its given case, and comparisons fold it with upper. The
// device pointer holds no reference.
struct Interface {
    GUID interface_class;
    std::u16string link;
    PDEVICE_OBJECT device;
};

// Guards the four tables below, the id counter and the device list of every driver. It is
// recursive, so a thread that already holds it can enter another function here that takes it.
std::recursive_mutex g_io_mutex;
// Each table is a function-local static, built on first use, so it is ready even when another
// static initializer calls in early. Only the key is folded to upper case; the target keeps its
// case.
std::map<std::u16string, std::u16string>& links() {  // upper-case link -> target
    static std::map<std::u16string, std::u16string> table;
    return table;
}
std::map<PVOID, Registration>& registrations() {
    static std::map<PVOID, Registration> table;
    return table;
}
std::vector<Interface>& interfaces() {
    static std::vector<Interface> list;
    return list;
}
// Holds the work items that were allocated and not yet freed; reset_io deletes those still in it.
std::map<PIO_WORKITEM, bool>& work_items() {
    static std::map<PIO_WORKITEM, bool> table;
    return table;
}
// Source of registration ids, which are opaque map keys and not real addresses: the first is
// 0x1000, the next 0x1010. reset_io leaves the counter running, so an id from before a reset does
// not match a later registration.
uintptr_t g_next_registration = 0x1000;

// Builds the notification on the stack and calls the listener at PASSIVE_LEVEL on the calling
// thread. The data, the link string and its buffer inside `entry` are only good during the call,
// so a callback that wants to keep the name must copy it.
NTSTATUS notify(const Registration& registration, const Interface& entry, const GUID& event) {
    UNICODE_STRING link;
    link.Buffer = const_cast<PWSTR>(entry.link.c_str());
    link.Length = static_cast<USHORT>(entry.link.size() * sizeof(WCHAR));
    // Lengths are in bytes, and the maximum also counts the terminator that c_str supplies: a link
    // of 4 characters gives Length 8 and MaximumLength 10.
    link.MaximumLength = static_cast<USHORT>(link.Length + sizeof(WCHAR));
    DEVICE_INTERFACE_CHANGE_NOTIFICATION data{};
    data.Version = 1;
    data.Size = sizeof(data);
    data.Event = event;
    data.InterfaceClassGuid = entry.interface_class;
    data.SymbolicLinkName = &link;
    NTSTATUS status = STATUS_SUCCESS;
    run_at_irql(PASSIVE_LEVEL,
                [&] { status = registration.callback(&data, registration.context); });
    return status;
}

}  // namespace

// Looks a name up as an interface link, then as a symbolic link, then as a named object. The
// result carries no reference; IoGetDeviceObjectPointer takes its own.
PDEVICE_OBJECT resolve_device_name(std::u16string_view name) {
    std::lock_guard lock(g_io_mutex);
    std::u16string current(name);
    // The bound ends a lookup through links that point at each other. Each link followed uses one
    // round, so a name behind two links is found in the third round, and at most seven links can
    // precede a device.
    for (int depth = 0; depth < 8; ++depth) {
        const std::u16string key = upper(current);
        for (const auto& entry : interfaces()) {
            if (upper(entry.link) == key) {
                return entry.device;
            }
        }
        auto link = links().find(key);
        if (link != links().end()) {
            current = link->second;
            continue;
        }
        void* object = find_named(current);
        // Names of other object kinds share the namespace, so a driver's name must not be cast to
        // a device.
        if (object != nullptr && type_of(object) == device_type()) {
            return static_cast<PDEVICE_OBJECT>(object);
        }
        return nullptr;
    }
    return nullptr;
}

// Empties the tables. Work items are owned by raw pointer, so they are deleted before their table
// is cleared.
void reset_io() {
    std::lock_guard lock(g_io_mutex);
    links().clear();
    registrations().clear();
    interfaces().clear();
    for (const auto& [item, queued] : work_items()) {
        delete item;
    }
    work_items().clear();
}

}  // namespace detail

using namespace detail;

PDRIVER_OBJECT create_driver_object(std::string_view name_utf8) {
    const std::u16string name = to_u16(name_utf8);
    auto* driver = new DRIVER_OBJECT{};
    auto* extension = new DRIVER_EXTENSION{};
    // DriverName.Buffer points into this heap copy, so it has to live as long as the driver object
    // and is freed together with it.
    auto* name_copy = new std::u16string(name);
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    driver->DriverName.Buffer = name_copy->data();
    driver->DriverName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    // The driver starts with one reference, which delete_driver_object drops. The destroy callback
    // runs later if someone else still holds a reference.
    register_object(driver, driver_type(), name, [driver, extension, name_copy] {
        delete extension;
        delete name_copy;
        delete driver;
    });
    name_object(name, driver);
    return driver;
}

// Takes the name away first, so that lookups no longer find the driver, and drops the creation
// reference last, because IoDeleteDevice still reaches the list head through the driver.
void delete_driver_object(PDRIVER_OBJECT driver) {
    unname_object(name_of(driver));
    // Device objects left behind go with their driver.
    while (driver->DeviceObject != nullptr) {
        // IoDeleteDevice unlinks the list head, which is what moves this loop forward.
        IoDeleteDevice(driver->DeviceObject);
    }
    ObfDereferenceObject(driver);
}

// Answers the stored target of a single link; unlike resolve_device_name it does not follow a
// target that is itself a link.
std::optional<std::string> symbolic_link_target(std::string_view link) {
    std::lock_guard lock(g_io_mutex);
    auto it = links().find(upper(to_u16(link)));
    if (it == links().end()) {
        return std::nullopt;
    }
    return to_utf8(it->second);
}

size_t pnp_notification_count() {
    std::lock_guard lock(g_io_mutex);
    return registrations().size();
}

void add_device_interface(const GUID& interface_class, std::string_view link_utf8,
                          PDEVICE_OBJECT device) {
    Interface entry{interface_class, to_u16(link_utf8), device};
    std::vector<Registration> listeners;
    {
        std::lock_guard lock(g_io_mutex);
        // Adding the interface and copying the listeners happen under one hold of the lock. A
        // listener registering at the same time with the include-existing flag therefore hears of
        // this interface exactly once: through its own copy of the list, or through this one.
        interfaces().push_back(entry);
        for (const auto& [id, registration] : registrations()) {
            if (IsEqualGUID(registration.interface_class, interface_class)) {
                listeners.push_back(registration);
            }
        }
    }
    // Callbacks run without the lock and over a copy, since one may register or unregister and so
    // change the map. The status they return is ignored.
    for (const auto& registration : listeners) {
        notify(registration, entry, GUID_DEVICE_INTERFACE_ARRIVAL);
    }
}

// Drops the interface before telling the listeners, so a callback that resolves the link no longer
// finds this entry. An unknown link is ignored without any notification.
void remove_device_interface(std::string_view link_utf8) {
    const std::u16string key = upper(to_u16(link_utf8));
    std::vector<Registration> listeners;
    std::optional<Interface> removed;
    {
        std::lock_guard lock(g_io_mutex);
        auto& list = interfaces();
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Interface& e) { return upper(e.link) == key; });
        if (it == list.end()) {
            return;
        }
        // Copied out before the erase, because the notifications below still need its class and
        // link text.
        removed = *it;
        list.erase(it);
        for (const auto& [id, registration] : registrations()) {
            if (IsEqualGUID(registration.interface_class, removed->interface_class)) {
                listeners.push_back(registration);
            }
        }
    }
    for (const auto& registration : listeners) {
        notify(registration, *removed, GUID_DEVICE_INTERFACE_REMOVAL);
    }
}

// Counts allocated items that were not freed, whether or not they were ever queued.
size_t work_item_count() {
    std::lock_guard lock(g_io_mutex);
    return work_items().size();
}

}  // namespace sim::kernel

using namespace sim::kernel;
using namespace sim::kernel::detail;

// ---- Devices and files ---------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name,
                        ULONG device_type_value, ULONG characteristics, BOOLEAN,
                        PDEVICE_OBJECT* device) {
    // Injected failures are answered before anything is allocated or entered, so there is nothing
    // to undo.
    if (auto code = sim::Faults::hit("IoCreateDevice")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::u16string object_name;
    if (name != nullptr && name->Buffer != nullptr) {
        // UNICODE_STRING lengths are in bytes and the buffer need not be terminated: Length 22
        // means 11 characters.
        object_name.assign(name->Buffer, name->Length / sizeof(WCHAR));
        if (find_named(object_name) != nullptr) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    auto* created = new DEVICE_OBJECT{};
    created->Type = 3;
    created->Size = sizeof(DEVICE_OBJECT);
    created->DriverObject = driver;
    created->DeviceType = device_type_value;
    created->Characteristics = characteristics;
    // IoBuildDeviceIoControlRequest sizes an IRP by this value, so a request built for a device
    // that keeps 1 can be passed down once.
    created->StackSize = 1;
    created->Flags = DO_DEVICE_INITIALIZING;
    // The trailing parentheses zero the extension. Size 0 leaves it null, which the delete[] in
    // the destroy callback accepts.
    created->DeviceExtension = extension_size == 0 ? nullptr : new UCHAR[extension_size]();
    // The extension is freed with the last reference, not in IoDeleteDevice, so open file objects
    // and queued work items can keep using the device.
    register_object(created, detail::device_type(), object_name, [created] {
        delete[] static_cast<UCHAR*>(created->DeviceExtension);
        delete created;
    });
    if (!object_name.empty()) {
        name_object(object_name, created);
    }
    {
        std::lock_guard lock(g_io_mutex);
        // New devices go to the head, so the driver's list runs from newest to oldest.
        created->NextDevice = driver->DeviceObject;
        driver->DeviceObject = created;
    }
    *device = created;
    return STATUS_SUCCESS;
}

// Unlinks the device, removes its name and drops the creation reference. The memory stays until
// the other references are gone.
void IoDeleteDevice(PDEVICE_OBJECT device) {
    {
        std::lock_guard lock(g_io_mutex);
        // Walks with a pointer to the link itself, so the head and a middle entry are removed the
        // same way. A device that is not in the list leaves it unchanged.
        PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
        while (*link != nullptr && *link != device) {
            link = &(*link)->NextDevice;
        }
        if (*link == device) {
            *link = device->NextDevice;
        }
        device->NextDevice = nullptr;
    }
    const std::u16string name = name_of(device);
    if (!name.empty()) {
        unname_object(name);
    }
    ObfDereferenceObject(device);
}

// Opens a device by name or link. The caller receives one reference, on the file object; the
// device is kept alive by that file and gets no separate reference for the caller.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device) {
    if (auto code = sim::Faults::hit("IoGetDeviceObjectPointer")) {
        return static_cast<NTSTATUS>(*code);
    }
    PDEVICE_OBJECT target =
        resolve_device_name(std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR)));
    if (target == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Taken on behalf of the file object and given back in its destroy callback.
    ObfReferenceObject(target);
    auto* opened = new FILE_OBJECT{};
    opened->Type = 5;
    opened->Size = sizeof(FILE_OBJECT);
    opened->DeviceObject = target;
    // The callback captures `target` on its own, so the device can still be dereferenced after the
    // file object is deleted.
    register_object(opened, file_type(), u"", [opened, target] {
        delete opened;
        ObfDereferenceObject(target);
    });
    *file = opened;
    *device = target;
    return STATUS_SUCCESS;
}

// ---- IRPs ----------------------------------------------------------------
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) {
    if (sim::Faults::hit("IoAllocateIrp")) {
        return nullptr;
    }
    auto* irp = new IRP{};
    irp->Type = 6;
    irp->Size = sizeof(IRP);
    irp->StackCount = stack_size;
    // The locations are a separate allocation here, unlike the in-place layout of IoInitializeIrp;
    // IoFreeIrp tells the two apart by this pointer.
    irp->Stack = new IO_STACK_LOCATION[static_cast<size_t>(stack_size)]();
    // Needs StackCount and Stack to be set already, as it clears the locations and places the
    // current one past their end.
    IoReuseIrp(irp, STATUS_SUCCESS);
    return irp;
}

USHORT IoSizeOfIrp(CCHAR stack_size) {
    return static_cast<USHORT>(sizeof(IRP) +
                               static_cast<size_t>(stack_size) * sizeof(IO_STACK_LOCATION));
}

// Sets up an IRP in memory the caller owns, with the stack locations directly behind the header.
// The packet must hold both: two locations need sizeof(IRP) plus twice sizeof(IO_STACK_LOCATION).
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size) {
    if (stack_size < 1 || packet_size < IoSizeOfIrp(stack_size)) {
        KeBugCheckEx(0x35, reinterpret_cast<ULONG_PTR>(irp), packet_size, stack_size, 0);
    }
    // Also clears Flags and Built, which IoReuseIrp leaves alone.
    std::memset(static_cast<void*>(irp), 0, packet_size);
    irp->Type = 6;
    irp->Size = packet_size;
    irp->StackCount = stack_size;
    irp->Stack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
    IoReuseIrp(irp, STATUS_SUCCESS);
}

void IoFreeIrp(PIRP irp) {
    // An IRP in its driver's own memory (IoInitializeIrp) is not the I/O
    // manager's to free.
    if (irp->Stack == reinterpret_cast<IO_STACK_LOCATION*>(irp + 1)) {
        KeBugCheckEx(0x35, reinterpret_cast<ULONG_PTR>(irp), 1, 0, 0);
    }
    // A system buffer the I/O manager allocated goes with its request.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
        delete[] static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    }
    delete[] irp->Stack;
    delete irp;
}

// Builds a buffered control request that completion later finishes and frees by itself, so the
// caller must not use the IRP after completion.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG input_length, PVOID output, ULONG output_length,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK status_block) {
    if (sim::Faults::hit("IoBuildDeviceIoControlRequest") || device == nullptr) {
        return nullptr;
    }
    PIRP irp = new IRP{};
    irp->Type = 6;
    irp->Size = sizeof(IRP);
    irp->StackCount = device->StackSize;
    irp->Stack = new IO_STACK_LOCATION[static_cast<size_t>(device->StackSize)]();
    // Has to come before the buffers, status block and event are filled in, because it sets those
    // fields to null.
    IoReuseIrp(irp, STATUS_SUCCESS);
    // One buffer serves both directions, so it takes the larger length: 16 bytes in and 64 out
    // give a zeroed 64-byte buffer whose first 16 bytes are the input.
    const ULONG length = input_length > output_length ? input_length : output_length;
    if (length > 0) {
        auto* buffer = new UCHAR[length]();
        if (input != nullptr && input_length > 0) {
            std::memcpy(buffer, input, input_length);
        }
        irp->AssociatedIrp.SystemBuffer = buffer;
        // The deallocate flag makes IoFreeIrp release the buffer; the input-operation flag makes
        // completion copy the output back.
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                     (output_length > 0 ? IRP_INPUT_OPERATION : 0);
    }
    irp->UserBuffer = output;
    irp->UserIosb = status_block;
    irp->UserEvent = event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // Selects the path in IofCompleteRequest that copies the output and frees the IRP.
    irp->Built = TRUE;
    // The IRP has no current location yet. The parameters go into the next one, which
    // IofCallDriver makes current for the target driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    return irp;
}

// Returns an IRP to its state before the first call. Buffer pointers are cleared without being
// freed, and Flags, Built and the stack itself stay as they are.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
    for (int i = 0; i < irp->StackCount; ++i) {
        irp->Stack[i] = IO_STACK_LOCATION{};
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // Locations are numbered from 1 and used from the top down. With StackCount 2 the number
    // starts at 3 and the pointer at Stack + 2, one past the end, until IofCallDriver steps down.
    irp->CurrentLocation = static_cast<CCHAR>(irp->StackCount + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + irp->StackCount;
    irp->PendingReturned = FALSE;
    irp->Cancel = FALSE;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->UserBuffer = nullptr;
    irp->MdlAddress = nullptr;
    irp->UserIosb = nullptr;
    irp->UserEvent = nullptr;
    for (auto& context : irp->Tail.Overlay.DriverContext) {
        context = nullptr;
    }
}

// Stores the routine in the next lower location, the one the called driver will own, so it must be
// set before IofCallDriver. Control is rewritten, which drops flags set there earlier.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (on_success) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (on_error) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (on_cancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

// Steps down one location and calls the dispatch routine of the device's driver. With StackCount 2
// the location goes from 3 to 2 to 1, and a third call stops with a bug check.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (irp->CurrentLocation <= 1) {
        KeBugCheckEx(0x35, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);  // no more stack
    }
    // The number and the pointer have to move together; completion uses the number to end its walk
    // and the pointer to read the location.
    --irp->CurrentLocation;
    --irp->Tail.Overlay.CurrentStackLocation;
    PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = device;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[location->MajorFunction];
    if (dispatch == nullptr) {
        // A missing handler still completes the request, so the completion routines above run. The
        // constant is returned because the IRP may already be freed by then.
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return dispatch(device, irp);
}

void IofCompleteRequest(PIRP irp, KPRIORITY) {
    // Walk up the stack: the routine kept in a location runs when the driver
    // of that location completes the request.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
        // Stepping up before the routine is called means it sees the location of the driver that
        // set it, and that a later completion goes on above this one.
        ++irp->CurrentLocation;
        ++irp->Tail.Overlay.CurrentStackLocation;
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        const bool success = NT_SUCCESS(irp->IoStatus.Status);
        // Cancel outranks the status: a cancelled IRP that ends in success runs its routine only
        // if the cancel flag was set.
        const bool wanted = irp->Cancel ? (location->Control & SL_INVOKE_ON_CANCEL) != 0
                            : success   ? (location->Control & SL_INVOKE_ON_SUCCESS) != 0
                                        : (location->Control & SL_INVOKE_ON_ERROR) != 0;
        if (location->CompletionRoutine != nullptr && wanted) {
            // The routine receives the device of the location that is now current. Above the top
            // location there is none, so a routine set by the request's originator gets null.
            PDEVICE_OBJECT upper_device = irp->CurrentLocation <= irp->StackCount
                                              ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                              : nullptr;
            if (location->CompletionRoutine(upper_device, irp, location->Context) ==
                STATUS_MORE_PROCESSING_REQUIRED) {
                // The routine has taken the IRP back and may have freed it, so it must not be
                // touched here. Completing it again resumes the walk from the location it has
                // reached.
                return;
            }
        }
    }
    // An IRP that was not built here gets its status block and event served but is not freed; that
    // stays with whoever allocated it.
    if (!irp->Built) {
        if (irp->UserIosb != nullptr) {
            *irp->UserIosb = irp->IoStatus;
        }
        if (irp->UserEvent != nullptr) {
            KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
        }
        return;
    }
    // A request the I/O manager built: the output goes back to the caller's
    // buffer, then the status block and the event; the request is freed.
    if (NT_SUCCESS(irp->IoStatus.Status) && (irp->Flags & IRP_INPUT_OPERATION) != 0 &&
        irp->UserBuffer != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
        // The array's last element is the location the first driver received, where the builder
        // stored the output length.
        const PIO_STACK_LOCATION first = irp->Stack + irp->StackCount - 1;
        // Information is set by the driver and may exceed the caller's buffer, so it is capped:
        // 100 reported for a 64-byte output copies 64.
        ULONG_PTR copied = irp->IoStatus.Information;
        if (copied > first->Parameters.DeviceIoControl.OutputBufferLength) {
            copied = first->Parameters.DeviceIoControl.OutputBufferLength;
        }
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, copied);
    }
    // Read before IoFreeIrp, as the IRP is gone afterwards. The event is signalled last, so a
    // waiter that wakes finds the output and the status block filled in.
    PKEVENT event = irp->UserEvent;
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    IoFreeIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

// ---- Symbolic links ------------------------------------------------------
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
    if (auto code = sim::Faults::hit("IoCreateSymbolicLink")) {
        return static_cast<NTSTATUS>(*code);
    }
    std::lock_guard lock(g_io_mutex);
    // Folded here as in resolve_device_name, so links that differ only in case collide.
    const std::u16string key =
        upper(std::u16string_view(link_name->Buffer, link_name->Length / sizeof(WCHAR)));
    if (links().count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The target is copied as text and not checked; it is looked up when the link is resolved.
    links()[key] = std::u16string(device_name->Buffer, device_name->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
    std::lock_guard lock(g_io_mutex);
    const std::u16string key =
        upper(std::u16string_view(link_name->Buffer, link_name->Length / sizeof(WCHAR)));
    return links().erase(key) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- Plug and Play notifications -----------------------------------------
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags,
                                        PVOID category_data, PDRIVER_OBJECT,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                                        PVOID context, PVOID* notification_entry) {
    if (auto code = sim::Faults::hit("IoRegisterPlugPlayNotification")) {
        return static_cast<NTSTATUS>(*code);
    }
    // Only interface changes are supported, and for them the category data is the interface class
    // GUID, copied below so the caller's need not stay valid.
    if (category != EventCategoryDeviceInterfaceChange || category_data == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    Registration registration{category, *static_cast<const GUID*>(category_data), callback,
                              context};
    std::vector<Interface> existing;
    {
        std::lock_guard lock(g_io_mutex);
        auto* id = reinterpret_cast<PVOID>(g_next_registration);
        g_next_registration += 0x10;
        registrations()[id] = registration;
        *notification_entry = id;
        // The registration is already in the table and the lock is still held, so an interface
        // added from now on reaches this listener through add_device_interface instead.
        if (flags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
            for (const auto& entry : interfaces()) {
                if (IsEqualGUID(entry.interface_class, registration.interface_class)) {
                    existing.push_back(entry);
                }
            }
        }
    }
    // Runs without the lock, after the entry was written to the caller, so a callback can already
    // use it. Arrivals are delivered before the registration returns.
    for (const auto& entry : existing) {
        notify(registration, entry, GUID_DEVICE_INTERFACE_ARRIVAL);
    }
    return STATUS_SUCCESS;
}

// An unknown or already removed entry is answered with STATUS_INVALID_PARAMETER and changes
// nothing.
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notification_entry) {
    std::lock_guard lock(g_io_mutex);
    return registrations().erase(notification_entry) != 0 ? STATUS_SUCCESS
                                                          : STATUS_INVALID_PARAMETER;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID notification_entry) {
    return IoUnregisterPlugPlayNotificationEx(notification_entry);
}

// ---- Work items ----------------------------------------------------------
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    if (sim::Faults::hit("IoAllocateWorkItem")) {
        return nullptr;
    }
    auto* item = new IO_WORKITEM{device};
    std::lock_guard lock(g_io_mutex);
    work_items()[item] = false;
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
    // The device stays referenced until the routine has run.
    ObfReferenceObject(item->device);
    // The device is captured by value and the item is not, so the item may be freed before the
    // routine has finished, or by the routine itself.
    PDEVICE_OBJECT device = item->device;
    queue_work_item([device, routine, context] {
        run_at_irql(PASSIVE_LEVEL, [&] { routine(device, context); });
        ObfDereferenceObject(device);
    });
}

void IoFreeWorkItem(PIO_WORKITEM item) {
    {
        std::lock_guard lock(g_io_mutex);
        // Taken out of the table before the delete, so that reset_io cannot delete the same item
        // again.
        work_items().erase(item);
    }
    delete item;
}

// ---- System routines -----------------------------------------------------
namespace {
// Gives the query the exported routine's signature and an address that MmGetSystemRoutineAddress
// can hand out.
NTSTATUS zw_query_information_process(HANDLE process, PROCESSINFOCLASS information_class,
                                      PVOID information, ULONG length, PULONG returned) {
    return query_information_process(process, information_class, information, length, returned);
}
}  // namespace

// Knows a single routine, matched by exact case. Any other name yields null, so callers must be
// ready for that answer.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
    if (sim::Faults::hit("MmGetSystemRoutineAddress")) {
        return nullptr;
    }
    const std::string text = to_utf8(name);
    if (text == "ZwQueryInformationProcess") {
        return reinterpret_cast<PVOID>(&zw_query_information_process);
    }
    return nullptr;
}

// ---- Memory descriptor lists ---------------------------------------------
// Every simulated address space is the one of this process, so the system
// address of locked pages is the address they were locked at.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, ULONG, PVOID, ULONG, ULONG) {
    if (mdl == nullptr || sim::Faults::hit("MmMapLockedPagesSpecifyCache")) {
        return nullptr;
    }
    // Mapping an MDL that is already mapped returns the same address. On the first call StartVa
    // 0x10000 with ByteOffset 0x24 gives 0x10024.
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0) {
        mdl->MappedSystemVa = static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
        mdl->MdlFlags = static_cast<SHORT>(mdl->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA);
    }
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID, PMDL mdl) {
    if (mdl != nullptr) {
        // Only the flag is cleared. The old address stays in the MDL, and the next mapping
        // computes it anew.
        mdl->MdlFlags = static_cast<SHORT>(mdl->MdlFlags & ~MDL_MAPPED_TO_SYSTEM_VA);
    }
}
