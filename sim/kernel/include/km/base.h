#pragma once
// Kernel-style base types, status codes, counted strings, list entries and
// interlocked operations of the simulated kernel (our own declarations).
// The names this header shares with the user-mode layer (ULONG, WCHAR, GUID,
// LARGE_INTEGER, TRUE, the common status words, ...) come from the shared
// headers under sim/common/include, so driver and service translation units
// agree on them and can live in one program.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sim/common/memory_watch.h"
#include "sim_shared/base_types.h"
#include "sim_shared/status_words.h"

using CCHAR = char;
using LONG64 = int64_t;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KAFFINITY = ULONG_PTR;
using KSPIN_LOCK = ULONG_PTR;

using PUCHAR = UCHAR*;
using PCCH = const CHAR*;
using PSTR = CHAR*;
using PUSHORT = USHORT*;
using PBOOLEAN = BOOLEAN*;
using PKIRQL = KIRQL*;
using PKSPIN_LOCK = KSPIN_LOCK*;
using PSIZE_T = SIZE_T*;
using PULONG64 = ULONG64*;

using LPCGUID = const GUID*;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

// ---- NTSTATUS ------------------------------------------------------------
// Words only the kernel side waits on; the rest are in sim_shared/status_words.h.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
// The port's answers for failed requests (the user-mode side has the same
// words in its own header).
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntstatus(0x80000005);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = ntstatus(0xC00000B5);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = ntstatus(0xC00000E5);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = ntstatus(0xC0000185);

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
// An exchange is how a driver publishes a doorbell: a device sleeping on the
// word (a warp of the simulated GPU) is woken, as hardware that snoops the
// store would see it at once.
static inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
    const LONG before = __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
    sim::memory_watch::published(const_cast<const LONG*>(target));
    return before;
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
