// The native thread calls: a thread handle is signalled once its routine has returned and is
// closed like an event's; events let waits through as their kind says; critical sections exclude
// and nest.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

// State shared by the threads of a test; the counts are guarded by the critical section.
struct CShared {
    CRITICAL_SECTION cs;
    HANDLE hGo;        // manual reset: the test lets the threads count
    HANDLE hArrived;   // automatic: one more thread has started
    HANDLE hFinished;  // manual reset: set by a thread as the last thing it does
    LONG cArrived = 0;
    LONG cCount = 0;
    LONG cRounds = 0;  // increments each thread makes

    CShared()
    {
        InitializeCriticalSection(&cs);
        hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        hArrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        hFinished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~CShared()
    {
        CloseHandle(hGo);
        CloseHandle(hArrived);
        CloseHandle(hFinished);
        DeleteCriticalSection(&cs);
    }

    void WaitForArrivals(LONG c)
    {
        for (;;) {
            EnterCriticalSection(&cs);
            bool fAll = cArrived >= c;
            LeaveCriticalSection(&cs);
            if (fAll)
                return;
            WaitForSingleObject(hArrived, INFINITE);
        }
    }
};

// Announces itself, waits for the go, counts cRounds times entering the section twice each time
// (it nests, as on Windows), and last sets hFinished.
DWORD WINAPI CountingThread(LPVOID pv)
{
    CShared* p = static_cast<CShared*>(pv);
    EnterCriticalSection(&p->cs);
    p->cArrived++;
    LONG cRounds = p->cRounds;
    LeaveCriticalSection(&p->cs);
    SetEvent(p->hArrived);
    WaitForSingleObject(p->hGo, INFINITE);
    for (LONG i = 0; i < cRounds; i++) {
        EnterCriticalSection(&p->cs);
        EnterCriticalSection(&p->cs);
        LONG c = p->cCount;
        p->cCount = c + 1;
        LeaveCriticalSection(&p->cs);
        LeaveCriticalSection(&p->cs);
    }
    SetEvent(p->hFinished);
    return 0;
}

}  // namespace

TEST(Threads, HandleIsSignalledOnceTheRoutineHasReturnedAndStaysSo)
{
    CShared shared;
    shared.cRounds = 1000;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    ASSERT_GE(si.dwNumberOfProcessors, 1u);

    HANDLE ah[4];
    DWORD dwId[4] = {};
    for (int i = 0; i < 4; i++) {
        ah[i] = CreateThread(nullptr, 0, CountingThread, &shared, 0, &dwId[i]);
        ASSERT_NE(ah[i], nullptr);
    }
    EXPECT_NE(dwId[0], dwId[1]);
    shared.WaitForArrivals(4);
    for (HANDLE h : ah) {  // all held at the go: none has ended
        EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
        EXPECT_EQ(WaitForSingleObject(h, 20), DWORD(WAIT_TIMEOUT));
    }
    EXPECT_FALSE(SetEvent(ah[0]));  // a thread is signalled by its end alone
    SetEvent(shared.hGo);
    for (HANDLE h : ah) {
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), DWORD(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_OBJECT_0));  // and stays signalled
    }
    EXPECT_EQ(shared.cCount, 4000);  // every increment made alone, and all seen once the waits return
    for (HANDLE h : ah) {
        EXPECT_TRUE(CloseHandle(h));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);  // a closed handle is no thread any more
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CloseHandle(h));
    }
}

// A handle closed while its thread runs leaves the thread running to its end.
TEST(Threads, ThreadRunsOnAfterItsHandleIsClosed)
{
    CShared shared;
    shared.cRounds = 1;
    HANDLE h = CreateThread(nullptr, 64 * 1024, CountingThread, &shared, 0, nullptr);
    ASSERT_NE(h, nullptr);
    shared.WaitForArrivals(1);
    EXPECT_TRUE(CloseHandle(h));
    SetEvent(shared.hGo);
    EXPECT_EQ(WaitForSingleObject(shared.hFinished, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(shared.cCount, 1);
}

TEST(Threads, EventsLetWaitsThroughAsTheirKindSays)
{
    HANDLE hAuto = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE hManual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hAuto, nullptr);
    ASSERT_NE(hManual, nullptr);
    EXPECT_EQ(WaitForSingleObject(hAuto, 0), DWORD(WAIT_OBJECT_0));  // signalled from the start,
    EXPECT_EQ(WaitForSingleObject(hAuto, 10), DWORD(WAIT_TIMEOUT));  // and reset by the one wait
    EXPECT_EQ(WaitForSingleObject(hManual, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(hManual));
    EXPECT_EQ(WaitForSingleObject(hManual, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(hManual, INFINITE), DWORD(WAIT_OBJECT_0));  // until reset
    EXPECT_TRUE(ResetEvent(hManual));
    EXPECT_EQ(WaitForSingleObject(hManual, 0), DWORD(WAIT_TIMEOUT));

    // A thread waiting for the go is let through by the other thread's SetEvent.
    CShared shared;
    HANDLE h = CreateThread(nullptr, 0, CountingThread, &shared, 0, nullptr);
    ASSERT_NE(h, nullptr);
    shared.WaitForArrivals(1);
    EXPECT_EQ(WaitForSingleObject(h, 20), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(shared.hGo));
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(h));

    EXPECT_TRUE(CloseHandle(hAuto));
    EXPECT_TRUE(CloseHandle(hManual));
    EXPECT_FALSE(SetEvent(hManual));
}

// A thread that wants a section held by another waits until it is left.
TEST(Threads, CriticalSectionHoldsOffAnotherThread)
{
    CShared shared;
    shared.cRounds = 1;
    SetEvent(shared.hGo);
    EnterCriticalSection(&shared.cs);
    HANDLE h = CreateThread(nullptr, 0, CountingThread, &shared, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 20), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(shared.cArrived, 0);
    LeaveCriticalSection(&shared.cs);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(shared.cCount, 1);
    CloseHandle(h);
}

TEST(Threads, RefusesWhatItDoesNotDo)
{
    CShared shared;
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, CountingThread, &shared, 0x4 /* a suspended start */, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &shared, 0, nullptr), nullptr);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "shared between processes"), nullptr);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(&shared));  // no handle of this layer
}
