// The read-ahead: while a host reads frames in increasing order, worker threads decode the next ones
// into a small ring of frames of their own, so that the host's next LoadFrame finds its frame done
// and takes it by exchanging blocks with the cache, with no copy.
//
// One critical section guards the ring; no lock is held while a file is read. Two manual-reset
// events wake the others: hWork (a worker may find something to do: a free slot, or the stop) and
// hDone (a slot has finished). Whoever finds nothing to do resets the event under the lock before it
// waits, and whoever changes what there is to do sets it under the lock, so no wake is lost. The
// workers call no COM and touch nothing of the object: the ring holds its own copy of the pattern,
// and each slot room for its frame's path. A host that would wait for its frame decodes one further
// on meanwhile, as a worker does, so that no processor it was given sits idle.
#include "core/image_sequence.h"

#include <new>

LONG g_cReadAheadThreads = 0;

namespace {

const char s_szFramesValue[] = "ReadAhead";
const char s_szMegabytesValue[] = "ReadAheadMegabytes";

enum SlotState {
    kSlotFree,      // its blocks wait for the next frame
    kSlotDecoding,  // a worker fills it, with no lock held
    kSlotDone,      // hr says how the decode ended
};

struct CReadAheadSlot {
    CFrameCache frame;  // its m_cbLimit is the ring's share
    LPWSTR pszPath;     // the path of lFrame's file, formatted when the slot is given it
    LONG lFrame;
    SlotState state;
    HRESULT hr;
    bool fAbandoned;  // decoding a frame the host no longer wants: freed once done
};

}  // namespace

struct CReadAhead {
    CRITICAL_SECTION cs;
    HANDLE hWork;
    HANDLE hDone;
    bool fStop;     // the workers end
    bool fIdle;     // the host left the order: nothing new until it reads in order again
    bool fStalled;  // a worker ran out of memory: nothing new for the ring's life
    LONG lNext;     // the next frame a worker takes
    LONG lLength;   // frames in the sequence
    LONG lFirst;    // the number of frame 0's file
    LPWSTR pszPattern;  // the object's, then cchRoom characters for each slot's path (one block)
    int iDigits;
    int cDigits;
    int cchRoom;
    ReadAheadPlan plan;
    CReadAheadSlot aSlots[kReadAheadMaxFrames];
    DWORD cThreads;
    HANDLE ahThreads[kReadAheadMaxFrames];
};

namespace {

// ---- Under the ring's lock ----

// A free slot given the next frame, or null when there is nothing to do.
CReadAheadSlot* TakeWork(CReadAhead* pra)
{
    if (pra->fIdle || pra->fStalled || pra->lNext >= pra->lLength)
        return nullptr;
    for (DWORD i = 0; i < pra->plan.cSlots; i++) {
        CReadAheadSlot* pSlot = &pra->aSlots[i];
        if (pSlot->state != kSlotFree)
            continue;
        pSlot->lFrame = pra->lNext++;
        LONG lNumber = LONG(DWORD(pra->lFirst) + DWORD(pSlot->lFrame));  // wraps as LoadFrame's does
        FormatPatternPath(pra->pszPattern, pra->iDigits, pra->cDigits, pra->cchRoom, lNumber, pSlot->pszPath);
        pSlot->state = kSlotDecoding;
        pSlot->fAbandoned = false;
        return pSlot;
    }
    return nullptr;
}

// A frame that ran out of memory stops the read-ahead: the host decodes on alone, as it would have
// without it. (A failed decode has given its blocks back already.)
void FinishSlot(CReadAhead* pra, CReadAheadSlot* pSlot, HRESULT hr)
{
    if (hr == AVIERR_MEMORY)
        pra->fStalled = true;
    pSlot->hr = hr;
    pSlot->state = pSlot->fAbandoned ? kSlotFree : kSlotDone;
}

// Gives up the frames before lKeepFrom: a done one at once, one being decoded when it is done.
void DropFramesBefore(CReadAhead* pra, LONG lKeepFrom)
{
    for (DWORD i = 0; i < pra->plan.cSlots; i++) {
        CReadAheadSlot* pSlot = &pra->aSlots[i];
        if (pSlot->state == kSlotFree || pSlot->lFrame >= lKeepFrom)
            continue;
        if (pSlot->state == kSlotDone)
            pSlot->state = kSlotFree;
        else
            pSlot->fAbandoned = true;
    }
}

CReadAheadSlot* FindFrame(CReadAhead* pra, LONG n)
{
    for (DWORD i = 0; i < pra->plan.cSlots; i++) {
        CReadAheadSlot* pSlot = &pra->aSlots[i];
        if (pSlot->state != kSlotFree && !pSlot->fAbandoned && pSlot->lFrame == n)
            return pSlot;
    }
    return nullptr;
}

// The cache takes the slot's frame, and the slot the cache's blocks unless they pass its share.
void ExchangeFrames(CFrameCache* pfcCache, CReadAheadSlot* pSlot)
{
    CFrameCache fcCache = *pfcCache;
    DWORD cbLimit = pSlot->frame.m_cbLimit;
    *pfcCache = pSlot->frame;
    pfcCache->m_cbLimit = fcCache.m_cbLimit;
    pSlot->frame = fcCache;
    pSlot->frame.m_cbLimit = cbLimit;
    if (!FrameBlocksWithin(&fcCache, cbLimit))
        FreeFrameBlocks(&pSlot->frame);
}

// Decodes the slot's frame with the lock left (entered on entry and on return), and publishes it.
void DecodeSlot(CReadAhead* pra, CReadAheadSlot* pSlot)
{
    LeaveCriticalSection(&pra->cs);
    HRESULT hr = DecodeFrame(&pSlot->frame, pSlot->pszPath);
    EnterCriticalSection(&pra->cs);
    FinishSlot(pra, pSlot, hr);
    SetEvent(pra->hDone);
    if (pSlot->state == kSlotFree)
        SetEvent(pra->hWork);  // an abandoned slot came free
}

// ---- The workers ----

DWORD WINAPI ReadAheadWorker(LPVOID pv)
{
    CReadAhead* pra = static_cast<CReadAhead*>(pv);
    EnterCriticalSection(&pra->cs);
    while (!pra->fStop) {
        CReadAheadSlot* pSlot = TakeWork(pra);
        if (pSlot == nullptr) {
            ResetEvent(pra->hWork);
            LeaveCriticalSection(&pra->cs);
            WaitForSingleObject(pra->hWork, INFINITE);
            EnterCriticalSection(&pra->cs);
            continue;
        }
        DecodeSlot(pra, pSlot);
    }
    LeaveCriticalSection(&pra->cs);
    return 0;
}

// ---- Making and ending the ring ----

// Stops and waits for the workers started, then frees everything; the ring is unusable after.
void DestroyRing(CReadAhead* pra)
{
    EnterCriticalSection(&pra->cs);
    pra->fStop = true;
    SetEvent(pra->hWork);
    LeaveCriticalSection(&pra->cs);
    for (DWORD i = 0; i < pra->cThreads; i++) {
        WaitForSingleObject(pra->ahThreads[i], INFINITE);
        CloseHandle(pra->ahThreads[i]);
        InterlockedDecrement(&g_cReadAheadThreads);
    }
    for (DWORD i = 0; i < pra->plan.cSlots; i++)
        FreeFrameBlocks(&pra->aSlots[i].frame);
    if (pra->hWork != nullptr)
        CloseHandle(pra->hWork);
    if (pra->hDone != nullptr)
        CloseHandle(pra->hDone);
    DeleteCriticalSection(&pra->cs);
    delete[] pra->pszPattern;
    delete pra;
}

// A ring for the plan that reads on from frame lNext, its workers started; null when not even the
// ring or one worker could be had.
CReadAhead* CreateRing(const CImageSequence* ps, const ReadAheadPlan& plan, LONG lNext)
{
    CReadAhead* pra = new (std::nothrow) CReadAhead();
    if (pra == nullptr)
        return nullptr;
    InitializeCriticalSection(&pra->cs);
    pra->plan = plan;
    pra->lNext = lNext;
    pra->lLength = LONG(ps->m_avisi.dwLength);
    pra->lFirst = ps->m_lFirst;
    pra->iDigits = ps->m_iDigits;
    pra->cDigits = ps->m_cDigits;
    pra->cchRoom = ps->m_cchPathRoom;
    pra->pszPattern = new (std::nothrow) WCHAR[size_t(pra->cchRoom) * (plan.cSlots + 1)];
    if (pra->pszPattern != nullptr) {
        for (int i = 0; i < pra->cchRoom && (i == 0 || ps->m_pszPattern[i - 1] != 0); i++)
            pra->pszPattern[i] = ps->m_pszPattern[i];
        for (DWORD i = 0; i < plan.cSlots; i++)
            pra->aSlots[i].pszPath = pra->pszPattern + size_t(pra->cchRoom) * (i + 1);
    }
    for (DWORD i = 0; i < plan.cSlots; i++)
        pra->aSlots[i].frame.m_cbLimit = plan.cbSlotLimit;
    pra->hWork = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    pra->hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (pra->pszPattern != nullptr && pra->hWork != nullptr && pra->hDone != nullptr) {
        for (; pra->cThreads < plan.cThreads; pra->cThreads++) {
            InterlockedIncrement(&g_cReadAheadThreads);
            HANDLE h = CreateThread(nullptr, 0, ReadAheadWorker, pra, 0, nullptr);
            if (h == nullptr) {
                InterlockedDecrement(&g_cReadAheadThreads);
                break;
            }
            pra->ahThreads[pra->cThreads] = h;
        }
    }
    if (pra->cThreads == 0) {
        DestroyRing(pra);
        return nullptr;
    }
    return pra;
}

DWORD Processors()
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors;
}

}  // namespace

void ReadReadAheadSettings(CImageSequence* ps)
{
    DWORD cFrames = kReadAheadDefaultFrames, cMegabytes = kReadAheadDefaultMegabytes;
    ReadUserNumber(s_szFramesValue, &cFrames);
    ReadUserNumber(s_szMegabytesValue, &cMegabytes);
    ps->m_cReadAheadFrames = cFrames < kReadAheadMaxFrames ? cFrames : kReadAheadMaxFrames;
    ps->m_cbReadAheadBytes = (cMegabytes < kReadAheadMaxMegabytes ? cMegabytes : kReadAheadMaxMegabytes) << 20;
}

ReadAheadPlan PlanReadAhead(DWORD cFrames, DWORD cbBytes, DWORD cbFrame, DWORD cProcessors, LONG lAhead)
{
    ReadAheadPlan plan = {0, 0, 0};
    if (lAhead < 1 || cProcessors < 2 || cbFrame == 0)
        return plan;
    DWORD cFit = cbBytes / cbFrame;
    plan.cSlots = cFrames < cFit ? cFrames : cFit;
    if (plan.cSlots > DWORD(lAhead))
        plan.cSlots = DWORD(lAhead);
    if (plan.cSlots > kReadAheadMaxFrames)
        plan.cSlots = kReadAheadMaxFrames;
    if (plan.cSlots == 0)
        return plan;
    plan.cbSlotLimit = cbBytes / plan.cSlots;
    plan.cThreads = cProcessors - 1 < plan.cSlots ? cProcessors - 1 : plan.cSlots;
    return plan;
}

namespace {

// The first read in order after a good one: a ring from frame n + 1, whose workers start on the
// next frames while the host decodes n. The write modes keep the cache to themselves: a frame
// decoded ahead could be one a write replaces.
void StartReadAhead(CImageSequence* ps, LONG n)
{
    if (ps->m_cReadAheadFrames == 0 || (ps->m_mode & (OF_WRITE | OF_READWRITE | OF_CREATE)))
        return;
    // The frame read last, with its copy block: a reader that decodes from a copy of its file needs
    // it at every frame.
    DWORD cbFrame = DWORD(ps->m_frame.m_cbFormat) + ps->m_frame.m_cbBits + ps->m_frame.m_cbCopyAlloc;
    ReadAheadPlan plan = PlanReadAhead(ps->m_cReadAheadFrames, ps->m_cbReadAheadBytes, cbFrame, Processors(),
                                       LONG(ps->m_avisi.dwLength) - 1 - n);
    if (plan.cSlots == 0 || plan.cThreads == 0)
        return;
    ps->m_pReadAhead = CreateRing(ps, plan, n + 1);
    if (ps->m_pReadAhead == nullptr)
        ps->m_cReadAheadFrames = 0;  // what could not be had now is not asked for at every frame
}

}  // namespace

HRESULT TakeReadAheadFrame(CImageSequence* ps, LONG n)
{
    bool fInOrder = ps->m_lLastRead >= 0 && n == ps->m_lLastRead + 1;
    CReadAhead* pra = ps->m_pReadAhead;
    if (pra == nullptr) {
        if (fInOrder && ps->m_hrLastRead == S_OK)
            StartReadAhead(ps, n);
        return S_FALSE;
    }
    EnterCriticalSection(&pra->cs);
    CReadAheadSlot* pSlot = FindFrame(pra, n);
    if (pSlot == nullptr) {
        if (n == pra->lNext && !pra->fIdle) {
            pra->lNext++;  // in order, but no worker has come to it yet: the host's own
        } else if (pra->fIdle && fInOrder) {
            pra->fIdle = false;  // back in order: on from the next frame
            pra->lNext = n + 1;
            SetEvent(pra->hWork);
        } else {
            DropFramesBefore(pra, pra->lLength);  // a jump: everything ahead is given up
            pra->fIdle = true;
        }
        LeaveCriticalSection(&pra->cs);
        return S_FALSE;
    }
    DropFramesBefore(pra, n);  // the frames skipped
    while (pSlot->state == kSlotDecoding) {
        // Rather than wait idle, the host decodes a frame further on, as a worker would.
        CReadAheadSlot* pHelp = TakeWork(pra);
        if (pHelp != nullptr) {
            DecodeSlot(pra, pHelp);
            continue;
        }
        ResetEvent(pra->hDone);
        LeaveCriticalSection(&pra->cs);
        WaitForSingleObject(pra->hDone, INFINITE);
        EnterCriticalSection(&pra->cs);
    }
    HRESULT hr = pSlot->hr == S_OK ? S_OK : S_FALSE;
    if (hr == S_OK)
        ExchangeFrames(&ps->m_frame, pSlot);
    pSlot->state = kSlotFree;
    SetEvent(pra->hWork);
    LeaveCriticalSection(&pra->cs);
    return hr;
}

void NoteFrameRead(CImageSequence* ps, LONG n, HRESULT hr)
{
    ps->m_lLastRead = n;
    ps->m_hrLastRead = hr;
}

void StopReadAhead(CImageSequence* ps)
{
    if (ps->m_pReadAhead == nullptr)
        return;
    DestroyRing(ps->m_pReadAhead);
    ps->m_pReadAhead = nullptr;
}

void SettleReadAhead(CImageSequence* ps)
{
    CReadAhead* pra = ps->m_pReadAhead;
    if (pra == nullptr)
        return;
    EnterCriticalSection(&pra->cs);
    for (;;) {
        bool fDecoding = false, fFree = false;
        for (DWORD i = 0; i < pra->plan.cSlots; i++) {
            fDecoding = fDecoding || pra->aSlots[i].state == kSlotDecoding;
            fFree = fFree || pra->aSlots[i].state == kSlotFree;
        }
        bool fWork = fFree && !pra->fIdle && !pra->fStalled && pra->lNext < pra->lLength;
        if (!fDecoding && !fWork)
            break;
        ResetEvent(pra->hDone);
        LeaveCriticalSection(&pra->cs);
        WaitForSingleObject(pra->hDone, INFINITE);
        EnterCriticalSection(&pra->cs);
    }
    LeaveCriticalSection(&pra->cs);
}
