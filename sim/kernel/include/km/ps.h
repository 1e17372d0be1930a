#pragma once
// Processes and system threads of the simulated kernel.
#include "km/io.h"

struct EPROCESS;
struct ETHREAD;
using PEPROCESS = EPROCESS*;
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// The process of the calling thread.
PEPROCESS IoGetCurrentProcess();
PEPROCESS PsGetCurrentProcess();
HANDLE PsGetProcessId(PEPROCESS process);
HANDLE PsGetCurrentProcessId();
PETHREAD PsGetCurrentThread();

struct PS_CREATE_NOTIFY_INFO {
    SIZE_T Size;
    ULONG Flags;
    HANDLE ParentProcessId;
    CLIENT_ID CreatingThreadId;
    PFILE_OBJECT FileObject;
    PCUNICODE_STRING ImageFileName;  // "\??\C:\...\name.exe"
    PCUNICODE_STRING CommandLine;
    NTSTATUS CreationStatus;
};
using PPS_CREATE_NOTIFY_INFO = PS_CREATE_NOTIFY_INFO*;
using PCREATE_PROCESS_NOTIFY_ROUTINE_EX = void (*)(PEPROCESS process, HANDLE process_id,
                                                   PPS_CREATE_NOTIFY_INFO create_info);

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine,
                                           BOOLEAN remove);

using PKSTART_ROUTINE = void (*)(PVOID context);
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access,
                              POBJECT_ATTRIBUTES attributes, HANDLE process_handle,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);

enum PROCESSINFOCLASS { ProcessBasicInformation = 0, ProcessImageFileName = 27 };
// The platform does not declare it for drivers; they resolve it at run time
// through MmGetSystemRoutineAddress, so only its type is given here.
using ZWQUERYINFORMATIONPROCESS = NTSTATUS (*)(HANDLE process, PROCESSINFOCLASS information_class,
                                               PVOID information, ULONG length, PULONG returned);
