#pragma once
// Kernel-style base types, status codes, counted strings, list entries and
// interlocked operations of the simulated kernel (our own declarations).
// Widths follow the platform's: ULONG is 32-bit, WCHAR a 16-bit UTF-16 code
// unit. Every name this header shares with the user-mode layer (ULONG, WCHAR,
// GUID, LARGE_INTEGER, TRUE, ...) is defined exactly as there, so driver and
// service translation units can live in one program.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using CCHAR = char;
using WCHAR = char16_t;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using VOID = void;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KAFFINITY = ULONG_PTR;
using KSPIN_LOCK = ULONG_PTR;

using PVOID = void*;
using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PCSTR = const CHAR*;
using PCCH = const CHAR*;
using PSTR = CHAR*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PUSHORT = USHORT*;
using PBOOLEAN = BOOLEAN*;
using PKIRQL = KIRQL*;
using PKSPIN_LOCK = KSPIN_LOCK*;
using PSIZE_T = SIZE_T*;
using PULONG64 = ULONG64*;

using HANDLE = void*;
using PHANDLE = HANDLE*;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using LPCGUID = const GUID*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

// ---- NTSTATUS ------------------------------------------------------------
constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}
constexpr NTSTATUS ntstatus(uint32_t word) {
    return static_cast<NTSTATUS>(word);
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_WAIT_0 = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntstatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntstatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = ntstatus(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = ntstatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntstatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntstatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntstatus(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = ntstatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = ntstatus(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntstatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = ntstatus(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntstatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntstatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntstatus(0xC0000035);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = ntstatus(0xC00000EF);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntstatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = ntstatus(0xC00000A3);
inline constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND = ntstatus(0xC000007A);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = ntstatus(0xC0000061);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntstatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = ntstatus(0xC0000184);
inline constexpr NTSTATUS STATUS_CANCELLED = ntstatus(0xC0000120);
inline constexpr NTSTATUS STATUS_NOT_FOUND = ntstatus(0xC0000225);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = ntstatus(0x80000011);

// ---- Counted strings -----------------------------------------------------
struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminating zero
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
};
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
// Zero-terminated UTF-16 helpers the C runtime of the kernel offers.
size_t wcslen16(PCWSTR text);
WCHAR towupper16(WCHAR c);

#define RTL_CONSTANT_STRING(s)                                      \
    UNICODE_STRING {                                                \
        sizeof(s) - sizeof((s)[0]), sizeof(s), const_cast<PWSTR>(s) \
    }

inline void RtlZeroMemory(void* destination, SIZE_T length) {
    __builtin_memset(destination, 0, length);
}
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
    __builtin_memcpy(destination, source, length);
}
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    __builtin_memset(destination, fill, length);
}

// ---- Doubly linked lists -------------------------------------------------
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// ---- Interlocked operations ----------------------------------------------
// Full barriers, as on the platform. Internal linkage keeps them out of the
// way of any user-mode helper of the same name.
static inline LONG InterlockedIncrement(volatile LONG* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedDecrement(volatile LONG* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange,
                                              LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
static inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedOr(volatile LONG* target, LONG value) {
    return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedIncrement64(volatile LONG64* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
static inline LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange,
                                                  LONG64 comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
static inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                                      PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
static inline char InterlockedExchange8(volatile char* target, char value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
static inline void KeMemoryBarrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// ---- Debug output --------------------------------------------------------
// Formats follow the platform's printf: %lx and %ld take 32-bit values,
// %llx / %I64x 64-bit ones, %p a pointer, %s 8-bit text, %ws / %S / %ls
// UTF-16 text, %wZ a UNICODE_STRING pointer, %Z an ANSI_STRING pointer.
inline constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;

ULONG DbgPrint(PCSTR format, ...);
ULONG DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...);
ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCCH format, va_list arguments);

// ---- Bug checks ----------------------------------------------------------
inline constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
inline constexpr ULONG BAD_POOL_CALLER = 0xC2;
inline constexpr ULONG DRIVER_IRQL_NOT_LESS_OR_EQUAL = 0xD1;
inline constexpr ULONG REFERENCE_BY_POINTER = 0x18;
inline constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
