// Threads, events, critical sections and the processor count over POSIX threads.
//
// Threads and events are one kind of object: a flag that waits watch, signalled by SetEvent or when
// a thread's routine returns. A thread's object is shared by its handle and the running thread and
// freed by whichever lets it go last, so a handle may be closed before or after the thread ends.
// The open handles live in a table, so that the calls refuse any other value.
#include "win_threads.h"
#include "win_api.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <set>
#include <unistd.h>

namespace {

struct WaitableObject {
    pthread_mutex_t mutex;
    pthread_cond_t condSignalled;
    bool fSignalled;
    bool fManualReset;  // a thread's is: it stays signalled once ended
    int cRef;           // the handle, and a thread while it runs
    LPTHREAD_START_ROUTINE pfnStart;
    LPVOID pvParameter;
};

std::mutex g_handleLock;
std::set<WaitableObject*> g_handles;  // handles not yet closed
std::atomic<DWORD> g_dwNextThreadId{1};

// From the C heap, outside the injected allocation failures: those stay a count of the handler's
// own blocks, whatever its threads do.
WaitableObject* NewObject(bool fManualReset, bool fSignalled, int cRef)
{
    WaitableObject* p = static_cast<WaitableObject*>(calloc(1, sizeof(WaitableObject)));
    if (p == nullptr)
        return nullptr;
    pthread_mutex_init(&p->mutex, nullptr);
    // Time is measured on the monotonic clock, which a change of the system's time cannot move.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&p->condSignalled, &attr);
    pthread_condattr_destroy(&attr);
    p->fManualReset = fManualReset;
    p->fSignalled = fSignalled;
    p->cRef = cRef;
    std::lock_guard<std::mutex> lock(g_handleLock);
    g_handles.insert(p);
    return p;
}

void ReleaseObject(WaitableObject* p)
{
    pthread_mutex_lock(&p->mutex);
    bool fLast = --p->cRef == 0;
    pthread_mutex_unlock(&p->mutex);
    if (!fLast)
        return;
    pthread_cond_destroy(&p->condSignalled);
    pthread_mutex_destroy(&p->mutex);
    free(p);
}

// The object of a handle that is still open, or null (ERROR_INVALID_HANDLE).
WaitableObject* FindObject(HANDLE h)
{
    std::lock_guard<std::mutex> lock(g_handleLock);
    WaitableObject* p = static_cast<WaitableObject*>(h);
    if (g_handles.count(p) != 0)
        return p;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void Signal(WaitableObject* p, bool fSignalled)
{
    pthread_mutex_lock(&p->mutex);
    p->fSignalled = fSignalled;
    if (fSignalled)
        pthread_cond_broadcast(&p->condSignalled);
    pthread_mutex_unlock(&p->mutex);
}

void* RunThread(void* pv)
{
    WaitableObject* p = static_cast<WaitableObject*>(pv);
    p->pfnStart(p->pvParameter);
    Signal(p, true);
    ReleaseObject(p);
    return nullptr;
}

timespec DeadlineAfter(DWORD dwMilliseconds)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += time_t(dwMilliseconds / 1000);
    ts.tv_nsec += long(dwMilliseconds % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

HANDLE CreateThread(void*, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WaitableObject* p = NewObject(true, false, 2);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    p->pfnStart = lpStartAddress;
    p->pvParameter = lpParameter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0)
        pthread_attr_setstacksize(&attr, dwStackSize < SIZE_T(PTHREAD_STACK_MIN) ? SIZE_T(PTHREAD_STACK_MIN) : dwStackSize);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, RunThread, p);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        ReleaseObject(p);  // the thread's share
        CloseHandle(p);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr)
        *lpThreadId = g_dwNextThreadId++;
    return p;
}

HANDLE CreateEventA(void*, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (lpName != nullptr) {  // named events are shared between processes: not this layer's
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WaitableObject* p = NewObject(bManualReset != FALSE, bInitialState != FALSE, 1);
    if (p == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Threads are signalled by their end alone.
BOOL SetEvent(HANDLE hEvent)
{
    WaitableObject* p = FindObject(hEvent);
    if (p == nullptr || p->pfnStart != nullptr)
        return FALSE;
    Signal(p, true);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    WaitableObject* p = FindObject(hEvent);
    if (p == nullptr || p->pfnStart != nullptr)
        return FALSE;
    Signal(p, false);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    WaitableObject* p = FindObject(hHandle);
    if (p == nullptr)
        return WAIT_FAILED;
    pthread_mutex_lock(&p->mutex);
    if (dwMilliseconds == INFINITE) {
        while (!p->fSignalled)
            pthread_cond_wait(&p->condSignalled, &p->mutex);
    } else if (dwMilliseconds != 0) {
        timespec ts = DeadlineAfter(dwMilliseconds);
        while (!p->fSignalled && pthread_cond_timedwait(&p->condSignalled, &p->mutex, &ts) != ETIMEDOUT) {
        }
    }
    bool fSignalled = p->fSignalled;
    if (fSignalled && !p->fManualReset)
        p->fSignalled = false;
    pthread_mutex_unlock(&p->mutex);
    return fSignalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE hObject)
{
    WaitableObject* p = static_cast<WaitableObject*>(hObject);
    {
        std::lock_guard<std::mutex> lock(g_handleLock);
        if (g_handles.erase(p) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    ReleaseObject(p);
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lpCriticalSection->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_lock(&lpCriticalSection->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_unlock(&lpCriticalSection->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_destroy(&lpCriticalSection->mutex); }

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    *lpSystemInfo = SYSTEM_INFO{};
    cpu_set_t set;
    long cProcessors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    long cbPage = sysconf(_SC_PAGESIZE);
    lpSystemInfo->dwNumberOfProcessors = cProcessors > 0 ? DWORD(cProcessors) : 1;
    lpSystemInfo->dwPageSize = cbPage > 0 ? DWORD(cbPage) : 4096;
    lpSystemInfo->dwAllocationGranularity = 65536;
}
