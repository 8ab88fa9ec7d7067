// A host that runs for a while: it opens, reads and releases sequences of every format a few
// thousand times (writing some as it goes), and the process must stay as large as it was once warm.
// Wine reports no process counters, so the program measures for itself: the committed pages of the
// address space (VirtualQuery), the busy blocks of every heap (HeapWalk), and the value the next
// new handle gets, which climbs when handles leak. The run is bounded by a count and a time.
#include "host_test.h"

namespace {

constexpr int kWarmUp = 200;
constexpr int kRounds = 3000;
constexpr DWORD kMostMilliseconds = 25000;
// What a warm process may still move by: the runtime's and the system's own caches settle in
// steps. A leak of a frame's blocks, a file or a handle per round passes these many times over.
constexpr SIZE_T kCommittedSlack = SIZE_T(2) << 20;
constexpr SIZE_T kHeapSlack = SIZE_T(256) << 10;
constexpr UINT_PTR kHandleSlack = 64;

const char* const kExtensions[] = {"bmp", "gif", "tif", "tga", "pcx"};
constexpr int kFrames = 3;

struct ProcessSize {
    SIZE_T cbCommitted;
    SIZE_T cbHeapBusy;
    UINT_PTR uNextHandle;
};

SIZE_T CommittedBytes() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    SIZE_T cb = 0;
    const BYTE* pb = static_cast<const BYTE*>(si.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION mbi;
    while (pb < si.lpMaximumApplicationAddress && VirtualQuery(pb, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT)
            cb += mbi.RegionSize;
        pb = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return cb;
}

SIZE_T HeapBusyBytes() {
    HANDLE ah[64];
    DWORD c = GetProcessHeaps(64, ah);
    SIZE_T cb = 0;
    for (DWORD i = 0; i < c && i < 64; i++) {
        if (!HeapLock(ah[i]))
            continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(ah[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                cb += e.cbData;
        HeapUnlock(ah[i]);
    }
    return cb;
}

UINT_PTR NextHandleValue() {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(h);
    return reinterpret_cast<UINT_PTR>(h);
}

ProcessSize Measure() {
    return {CommittedBytes(), HeapBusyBytes(), NextHandleValue()};
}

std::string FirstFrame(const char* pszExt) {
    return WorkPath(std::string("soak\\") + pszExt + "0000." + pszExt);
}

// Writes a sequence of kFrames frames through the runtime, in the format of the extension.
bool WriteSequence(const char* pszExt, int seed) {
    PAVIFILE pfile = nullptr;
    if (OpenSequence(FirstFrame(pszExt), OF_CREATE | OF_WRITE, &pfile) != S_OK)
        return false;
    AVISTREAMINFOW asi{};
    asi.fccType = streamtypeVIDEO;
    asi.dwScale = 1;
    asi.dwRate = 25;
    PAVISTREAM pstream = nullptr;
    bool fOk = AVIFileCreateStreamW(pfile, &pstream, &asi) == S_OK;
    for (int n = 0; fOk && n < kFrames; n++) {
        CFrame frame = MakeFrame(48, 32, 8, seed + n);
        Bytes format = frame.Format();
        fOk = (n > 0 || AVIStreamSetFormat(pstream, 0, format.data(), LONG(format.size())) == S_OK) &&
              AVIStreamWrite(pstream, -1, 1, frame.bits.data(), LONG(frame.bits.size()), AVIIF_KEYFRAME, nullptr,
                             nullptr) == S_OK;
    }
    if (pstream != nullptr)
        AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
    return fOk;
}

// Opens the sequence, reads every frame's format and rows, and lets go of it.
bool ReadSequence(const char* pszExt, Bytes* pbuf) {
    PAVIFILE pfile = nullptr;
    if (OpenSequence(FirstFrame(pszExt), OF_READ, &pfile) != S_OK)
        return false;
    PAVISTREAM pstream = nullptr;
    bool fOk = AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0) == S_OK && AVIStreamLength(pstream) == kFrames;
    for (int n = 0; fOk && n < kFrames; n++) {
        LONG cbFormat = LONG(pbuf->size()), cb = 0;
        fOk = AVIStreamReadFormat(pstream, n, pbuf->data(), &cbFormat) == S_OK &&
              AVIStreamRead(pstream, n, 1, pbuf->data(), LONG(pbuf->size()), &cb, nullptr) == S_OK && cb > 0;
    }
    if (pstream != nullptr)
        AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
    return fOk;
}

// One round: every format read, and one of them written anew.
bool Round(int i, Bytes* pbuf) {
    bool fOk = true;
    for (const char* pszExt : kExtensions)
        fOk = ReadSequence(pszExt, pbuf) && fOk;
    if (i % 10 == 0)
        fOk = WriteSequence(kExtensions[(i / 10) % 5], i) && fOk;
    return fOk;
}

}  // namespace

HOST_CASE(StaysFlatOverThousandsOfOpens) {
    MakeFolder("soak");
    for (const char* pszExt : kExtensions)
        REQUIRE_HR(WriteSequence(pszExt, 0) ? S_OK : E_FAIL);
    Bytes buf(64 * 1024);
    int cFailed = 0;
    for (int i = 0; i < kWarmUp; i++)
        cFailed += Round(i, &buf) ? 0 : 1;
    const ProcessSize warm = Measure();
    DWORD dwStart = GetTickCount();
    int cRounds = 0;
    while (cRounds < kRounds && GetTickCount() - dwStart < kMostMilliseconds)
        cFailed += Round(cRounds++, &buf) ? 0 : 1;
    const ProcessSize end = Measure();

    std::printf("%d rounds in %lu ms; committed %lu -> %lu KB, heap busy %lu -> %lu KB, next handle %lu -> %lu\n",
                cRounds, static_cast<unsigned long>(GetTickCount() - dwStart),
                static_cast<unsigned long>(warm.cbCommitted >> 10), static_cast<unsigned long>(end.cbCommitted >> 10),
                static_cast<unsigned long>(warm.cbHeapBusy >> 10), static_cast<unsigned long>(end.cbHeapBusy >> 10),
                static_cast<unsigned long>(warm.uNextHandle), static_cast<unsigned long>(end.uNextHandle));
    CHECK_EQ(cFailed, 0);
    CHECK(cRounds >= 500);
    CHECK(end.cbCommitted <= warm.cbCommitted + kCommittedSlack);
    CHECK(end.cbHeapBusy <= warm.cbHeapBusy + kHeapSlack);
    CHECK(end.uNextHandle <= warm.uNextHandle + kHandleSlack);
}
