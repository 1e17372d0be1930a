#pragma once
// Executive services of the simulated kernel: tagged pool allocation and
// high-resolution executive timers.
#include "km/ke.h"

// ---- Pool ----------------------------------------------------------------
// A pool tag is four characters; as on the platform the first character is
// the lowest byte, so PoolTag("CPUN") shows as "CPUN" in a memory dump.
constexpr ULONG PoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

using POOL_FLAGS = ULONG64;
inline constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
inline constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// Zero-filled unless POOL_FLAG_UNINITIALIZED. Null when the pool is exhausted
// (or a test made it fail).
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag);
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// ---- High-resolution timers ----------------------------------------------
struct EX_TIMER;
using PEX_TIMER = EX_TIMER*;
using PEXT_CALLBACK = void (*)(PEX_TIMER timer, PVOID context);

inline constexpr ULONG EX_TIMER_HIGH_RESOLUTION = 0x4;
inline constexpr ULONG EX_TIMER_NO_WAKE = 0x8;

struct EXT_SET_PARAMETERS {
    ULONG Version;
    ULONG Reserved;
    LONGLONG NoWakeTolerance;  // 100-ns units
};
using PEXT_SET_PARAMETERS = EXT_SET_PARAMETERS*;
struct EXT_CANCEL_PARAMETERS {
    ULONG Version;
    ULONG Reserved;
    ULONGLONG Reserved1[4];
};
using PEXT_CANCEL_PARAMETERS = EXT_CANCEL_PARAMETERS*;
struct EXT_DELETE_PARAMETERS {
    ULONG Version;
    ULONG Reserved;
    void (*DeleteCallback)(PVOID context);
    PVOID DeleteContext;
};
using PEXT_DELETE_PARAMETERS = EXT_DELETE_PARAMETERS*;

inline void ExInitializeSetTimerParameters(PEXT_SET_PARAMETERS parameters) {
    parameters->Version = 0;
    parameters->Reserved = 0;
    parameters->NoWakeTolerance = 0;
}
inline void ExInitializeDeleteTimerParameters(PEXT_DELETE_PARAMETERS parameters) {
    parameters->Version = 0;
    parameters->Reserved = 0;
    parameters->DeleteCallback = nullptr;
    parameters->DeleteContext = nullptr;
}

PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, PVOID context, ULONG attributes);
// due_time: negative relative (100 ns) or positive absolute; period in 100 ns.
BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG due_time, LONGLONG period,
                   PEXT_SET_PARAMETERS parameters);
BOOLEAN ExCancelTimer(PEX_TIMER timer, PEXT_CANCEL_PARAMETERS parameters);
// With wait set, returns after a running callback of the timer has ended.
BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait,
                      PEXT_DELETE_PARAMETERS parameters);

// System timer resolution (100-ns units).
void ExQueryTimerResolution(PULONG maximum, PULONG minimum, PULONG current);
ULONG ExSetTimerResolution(ULONG desired, BOOLEAN set);

// ---- Interlocked singly linked lists ---------------------------------------
// A last-in first-out list that any number of threads push onto and pop from
// without a lock of the caller's; entries live inside the caller's records.
struct SLIST_ENTRY {
    SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;

struct alignas(16) SLIST_HEADER {
    PSLIST_ENTRY First;
    volatile LONG Guard;  // held while the list changes
    USHORT Depth;
    USHORT Reserved;
};
using PSLIST_HEADER = SLIST_HEADER*;

void InitializeSListHead(PSLIST_HEADER head);
// Both answer the entry that was first before the call (null: it was empty).
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
// Takes the whole list at once; answers its first entry.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);
USHORT QueryDepthSList(PSLIST_HEADER head);
// The executive's names of push and pop.
inline PSLIST_ENTRY ExpInterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
    return InterlockedPushEntrySList(head, entry);
}
inline PSLIST_ENTRY ExpInterlockedPopEntrySList(PSLIST_HEADER head) {
    return InterlockedPopEntrySList(head);
}
