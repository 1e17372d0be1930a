#pragma once
// Object manager and I/O manager of the simulated kernel: object references
// and handles, driver, device and file objects, IRPs, symbolic links, Plug and
// Play interface notifications and work items.
#include "km/ex.h"

// ---- Object manager ------------------------------------------------------
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

// Each points at the kernel's object type, as on the platform.
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* PsThreadType;

inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

struct ACCESS_STATE;
using PACCESS_STATE = ACCESS_STATE*;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

struct OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
};
using POBJECT_NAME_INFORMATION = OBJECT_NAME_INFORMATION*;

LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
inline LONG_PTR ObReferenceObject(PVOID object) {
    return ObfReferenceObject(object);
}
inline LONG_PTR ObDereferenceObject(PVOID object) {
    return ObfDereferenceObject(object);
}
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK access, POBJECT_TYPE type,
                                    KPROCESSOR_MODE mode);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handle_information);
NTSTATUS ObReferenceObjectByName(PUNICODE_STRING name, ULONG attributes, PACCESS_STATE state,
                                 ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                 PVOID parse_context, PVOID* object);
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG attributes, PACCESS_STATE state,
                               ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                               PHANDLE handle);
// Answers STATUS_INFO_LENGTH_MISMATCH with the needed length in `returned`
// when `length` is too small.
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION information, ULONG length,
                           PULONG returned);
NTSTATUS ZwClose(HANDLE handle);

// ---- Driver, device and file objects -------------------------------------
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;

using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SCSI = 0x0F;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PVOID AddDevice;
    UNICODE_STRING ServiceKeyName;
};

struct DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;  // first of the driver's device objects
    ULONG Flags;
    DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

inline constexpr DWORD FILE_DEVICE_CONTROLLER = 0x00000004;
inline constexpr DWORD FILE_DEVICE_DISK = 0x00000007;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DWORD FILE_DEVICE_MASS_STORAGE = 0x0000002D;
inline constexpr ULONG FILE_DEVICE_VIDEO = 0x23;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;

struct DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // open count kept by the I/O manager
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;  // next device object of the same driver
    PDEVICE_OBJECT AttachedDevice;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
};

struct FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    UNICODE_STRING FileName;
};
using PFILE_OBJECT = FILE_OBJECT*;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name,
                        ULONG device_type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
// Opens the device named by an object name, a symbolic link or a device
// interface name; the caller dereferences the file object.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device);

// ---- IRPs ----------------------------------------------------------------
// Spelled as the user-mode layer spells them: one program holds both.
constexpr DWORD CTL_CODE(DWORD device_type, DWORD function, DWORD method, DWORD access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;

inline constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
inline constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
inline constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;

struct ETHREAD;

struct IRP {
    SHORT Type;
    USHORT Size;
    ULONG Flags;
    IO_STATUS_BLOCK IoStatus;
    CCHAR StackCount;
    CCHAR CurrentLocation;  // 1-based, StackCount + 1 before the first call
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    KPROCESSOR_MODE RequestorMode;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PVOID UserBuffer;
    PVOID MdlAddress;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    struct {
        struct {
            PVOID DriverContext[4];
            ETHREAD* Thread;
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
    IO_STACK_LOCATION* Stack;  // StackCount locations
    BOOLEAN Built;  // made by IoBuildDeviceIoControlRequest: the I/O manager ends it
};

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
// The bytes of an IRP with `stack_size` stack locations, for a driver that
// keeps its own IRPs in its own memory.
USHORT IoSizeOfIrp(CCHAR stack_size);
// Makes `packet_size` bytes at `irp` (at least IoSizeOfIrp(stack_size)) an
// empty IRP whose stack locations follow it in the same memory. Such an IRP
// belongs to its driver: it is reused, never passed to IoFreeIrp.
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size);
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoMarkIrpPending(PIRP irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel);
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    return IofCallDriver(device, irp);
}
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;
void IofCompleteRequest(PIRP irp, KPRIORITY increment);
inline void IoCompleteRequest(PIRP irp, KPRIORITY increment) {
    IofCompleteRequest(irp, increment);
}
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntstatus(0xC0000016);
inline constexpr NTSTATUS STATUS_CONTINUE_COMPLETION = STATUS_SUCCESS;

// A buffered device-control request for `device`'s stack, as the I/O
// manager builds it: a system buffer of max(input, output) bytes holding the
// input, the next stack location set for IRP_MJ_DEVICE_CONTROL (or
// IRP_MJ_INTERNAL_DEVICE_CONTROL), kernel mode, the calling thread. When the
// last completion routine lets it go, the I/O manager copies the output
// (IoStatus.Information bytes, on success) to `output`, fills `status_block`,
// signals `event` and frees the request with its buffer. A completion routine
// that answers STATUS_MORE_PROCESSING_REQUIRED keeps it; IoFreeIrp then frees
// the system buffer with it. Null when no request can be had.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG input_length, PVOID output, ULONG output_length,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK status_block);

// ---- Memory descriptor lists ---------------------------------------------
// What the drivers read of an MDL: the flags, the mapped system address and
// the described range.
inline constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr SHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
struct MDL {
    MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;
inline constexpr ULONG HighPagePriority = 32;
// The system address of a locked MDL's pages (null when they cannot be
// mapped); MmUnmapLockedPages undoes it.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, ULONG cache_type,
                                   PVOID requested_address, ULONG bug_check_on_failure,
                                   ULONG priority);
void MmUnmapLockedPages(PVOID address, PMDL mdl);

// ---- Symbolic links ------------------------------------------------------
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name);

// ---- Plug and Play interface notifications -------------------------------
enum IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved,
    EventCategoryHardwareProfileChange,
    EventCategoryDeviceInterfaceChange,
    EventCategoryTargetDeviceChange,
};
inline constexpr ULONG PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES = 0x1;

using PDRIVER_NOTIFICATION_CALLBACK_ROUTINE = NTSTATUS (*)(PVOID notification, PVOID context);

struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
};
using PDEVICE_INTERFACE_CHANGE_NOTIFICATION = DEVICE_INTERFACE_CHANGE_NOTIFICATION*;

inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xcb3a4004, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xcb3a4005, 0x46f0, 0x11d0, {0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f}};
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags,
                                        PVOID category_data, PDRIVER_OBJECT driver,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                                        PVOID context, PVOID* notification_entry);
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notification_entry);
NTSTATUS IoUnregisterPlugPlayNotification(PVOID notification_entry);

// ---- Work items ----------------------------------------------------------
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT device, PVOID context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue };

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     PVOID context);
void IoFreeWorkItem(PIO_WORKITEM item);

// ---- System routines -----------------------------------------------------
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);
