// The thread and synchronisation calls of the native build (threads.cpp), over POSIX threads: threads
// joined by waiting on their handle, events, critical sections and the processor count. Only what the
// handler's read-ahead needs, with the Windows behaviour it relies on; all of it is as old as the
// oldest Windows a host may run on.
#pragma once

#include "win_types.h"

#include <pthread.h>

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFF

// Like the Windows one, a critical section may be entered again by the thread that holds it.
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    ULONG_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// Starts lpStartAddress(lpParameter) on a new thread. The handle becomes signalled when the routine
// has returned and stays so; the thread runs on when its handle is closed first. Creation flags other
// than 0 (a suspended start) are refused with ERROR_INVALID_PARAMETER.
HANDLE CreateThread(void* lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// An event, signalled or not from the start. A manual-reset one stays signalled until ResetEvent;
// an automatic one lets one wait through and is reset by it.
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// WAIT_OBJECT_0 once the thread has ended or the event is signalled, WAIT_TIMEOUT when
// dwMilliseconds passed first, WAIT_FAILED (ERROR_INVALID_HANDLE) for any other value.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Closes a thread's or an event's handle; FALSE (ERROR_INVALID_HANDLE) for any other value, the
// layer having no other handles. An event goes with its last handle; a thread runs on to its end.
BOOL CloseHandle(HANDLE hObject);

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// The page size, and as the number of processors those the process may run on. (Windows counts the
// machine's whatever the affinity; callers take the figure as an upper bound of useful threads, and
// a benchmark bound to fewer processors then sees the count it is given.)
void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
