#pragma once
// Kernel core of the simulated kernel: IRQL, spin locks, dispatcher objects
// (events, timers, threads) and waits, DPCs, time and processor queries.
#include "km/base.h"

// ---- IRQL ----------------------------------------------------------------
// Each thread has its own IRQL. DPCs and timer callbacks run at
// DISPATCH_LEVEL; a wait with a non-zero timeout at DISPATCH_LEVEL or above
// is a bug check, as on the platform.
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- Spin locks ----------------------------------------------------------
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

struct KLOCK_QUEUE_HANDLE {
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle);

// ---- Dispatcher objects and waits ----------------------------------------
enum KOBJECTS : UCHAR {
    NotificationEventObject = 0,
    SynchronizationEventObject = 1,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    volatile LONG SignalState;
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

enum KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 };
enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// timeout: null waits forever; negative is relative, in 100-ns units; 0 polls.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
// Sleeps on the simulated clock; negative intervals are relative (100 ns).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- DPCs ----------------------------------------------------------------
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile LONG Inserted;
    ULONG TargetProcessor;  // processor index; 0xFFFFFFFF = the queuing one
};
using PRKDPC = KDPC*;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
void KeFlushQueuedDpcs();

// ---- Timers --------------------------------------------------------------
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime;  // simulated interrupt time, 100-ns units
    LONG Period;        // milliseconds, 0 = one-shot
    PKDPC Dpc;
    volatile LONG Inserted;
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// due_time: negative relative (100 ns) or positive absolute interrupt time.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- Time ----------------------------------------------------------------
// Interrupt time and tick counts follow sim::Clock (virtual in tests).
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER tick_count);
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQuerySystemTime(PLARGE_INTEGER current_time);

// ---- Processors ----------------------------------------------------------
inline constexpr USHORT ALL_PROCESSOR_GROUPS = 0xFFFF;

struct PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
};
using PPROCESSOR_NUMBER = PROCESSOR_NUMBER*;

struct GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
};

enum LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationAll = 0xFFFF
};

struct NUMA_NODE_RELATIONSHIP {
    ULONG NodeNumber;
    UCHAR Reserved[18];
    USHORT GroupCount;
    GROUP_AFFINITY GroupMask;
};

struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    ULONG Size;
    union {
        NUMA_NODE_RELATIONSHIP NumaNode;
        UCHAR Raw[64];
    };
};
using PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*;

ULONG KeQueryActiveProcessorCountEx(USHORT group_number);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG index, PPROCESSOR_NUMBER number);
ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER number);
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number);
NTSTATUS KeQueryLogicalProcessorRelationship(PPROCESSOR_NUMBER number,
                                             LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX information,
                                             PULONG length);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER number);
// Binds the calling thread to the processors of `affinity` (it then runs on
// the lowest one named); `previous` receives the binding it had. Reverting
// puts that binding back.
void KeSetSystemGroupAffinityThread(const GROUP_AFFINITY* affinity, GROUP_AFFINITY* previous);
void KeRevertToUserGroupAffinityThread(const GROUP_AFFINITY* previous);
