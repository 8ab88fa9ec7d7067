// Global memory blocks over the C heap. A handle points at a small header in front of the data, so
// GlobalHandle finds it again from the locked pointer, as the Windows calls do.
//
// Where the data start matters for speed: on some processors the kernel copies file data several
// times more slowly into a destination whose offset within its page lies 1 to 31 bytes past the
// file position's offset within its page. Large blocks (frames, file copies) therefore start on a
// page boundary, which keeps a read clear of that for any file position whose page offset is below
// 4065 (every header and colour table ahead of a frame's rows); small blocks start on a cache line.
#include "win_api.h"
#include "instrument.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr DWORD kBlockMagic = 0x4B4C4247;  // "GBLK"

struct alignas(64) BlockHeader {
    DWORD dwMagic;
    UINT uFlags;
    LONG cLock;
    SIZE_T cb;
    void* pvBase;  // what the C heap gave, the header being at the end of its first line or page
};

constexpr SIZE_T kPageBytes = 4096;
constexpr SIZE_T kPageAlignedFrom = 64 * 1024;

std::atomic<LONG> g_cLiveBlocks{0};
std::atomic<LONG> g_cAllocationsLeft{-1};  // -1: no failure injected
std::atomic<SIZE_T> g_cbLargestRequest{0};

void NoteRequest(SIZE_T cb)
{
    SIZE_T cbSeen = g_cbLargestRequest.load();
    while (cb > cbSeen && !g_cbLargestRequest.compare_exchange_weak(cbSeen, cb)) {
    }
}

BlockHeader* FromHandle(HGLOBAL h)
{
    BlockHeader* p = static_cast<BlockHeader*>(h);
    return p != nullptr && p->dwMagic == kBlockMagic ? p : nullptr;
}

// Counts one allocation against an injected failure; false when this one must fail.
bool TakeAllocation()
{
    LONG c = g_cAllocationsLeft.load();
    while (c >= 0) {
        if (c == 0)
            return false;
        if (g_cAllocationsLeft.compare_exchange_weak(c, c - 1))
            return true;
    }
    return true;
}

// Header and data in one heap block, the data on a page boundary (large blocks) or a cache line.
// The block comes from plain malloc (calloc when zeroed), not aligned_alloc: the C heap reuses a
// freed large block of the same size only for those, so a frame's work block of the same size as
// the last one costs no fresh pages.
BlockHeader* AllocAligned(SIZE_T dwBytes, bool fZero)
{
    SIZE_T align = dwBytes >= kPageAlignedFrom ? kPageBytes : sizeof(BlockHeader);
    SIZE_T cb = sizeof(BlockHeader) + align - 1 + dwBytes;
    BYTE* pbBase = static_cast<BYTE*>(fZero ? calloc(1, cb) : malloc(cb));
    if (pbBase == nullptr)
        return nullptr;
    uintptr_t uData = (reinterpret_cast<uintptr_t>(pbBase) + sizeof(BlockHeader) + align - 1) & ~(align - 1);
    BlockHeader* p = reinterpret_cast<BlockHeader*>(uData) - 1;
    p->pvBase = pbBase;
#if defined(__SANITIZE_ADDRESS__)
    // The bytes behind the data are out of bounds, as behind a block of the C heap itself.
    BYTE* pbPast = reinterpret_cast<BYTE*>(p + 1) + dwBytes;
    ASAN_POISON_MEMORY_REGION(pbPast, SIZE_T(pbBase + cb - pbPast));
#endif
    return p;
}

void FreeAligned(BlockHeader* p)
{
    p->dwMagic = 0;  // a stale handle is recognised as such
    free(p->pvBase);
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    NoteRequest(dwBytes);
    if (dwBytes > kPlatformMaxBlockBytes || !TakeAllocation())
        return nullptr;
    BlockHeader* p = AllocAligned(dwBytes, (uFlags & GMEM_ZEROINIT) != 0);
    if (p == nullptr)
        return nullptr;
    p->dwMagic = kBlockMagic;
    p->uFlags = uFlags;
    p->cLock = 0;
    p->cb = dwBytes;
    ++g_cLiveBlocks;
    return p;
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags)
{
    NoteRequest(dwBytes);
    BlockHeader* p = FromHandle(hMem);
    if (p == nullptr || dwBytes > kPlatformMaxBlockBytes)
        return nullptr;
    // A locked block may move only when the caller allows it, as on Windows.
    if (p->cLock > 0 && !(uFlags & GMEM_MOVEABLE))
        return nullptr;
    if (!TakeAllocation())
        return nullptr;
    SIZE_T cbOld = p->cb;
    BlockHeader* pNew = AllocAligned(dwBytes, false);  // realloc would not keep the alignment
    if (pNew == nullptr)
        return nullptr;
    memcpy(pNew + 1, p + 1, dwBytes < cbOld ? dwBytes : cbOld);
    pNew->dwMagic = kBlockMagic;
    pNew->uFlags = p->uFlags;
    pNew->cLock = p->cLock;
    FreeAligned(p);
    if ((uFlags & GMEM_ZEROINIT) && dwBytes > cbOld)
        memset(reinterpret_cast<BYTE*>(pNew + 1) + cbOld, 0, dwBytes - cbOld);
    pNew->cb = dwBytes;
    return pNew;
}

LPVOID GlobalLock(HGLOBAL hMem)
{
    BlockHeader* p = FromHandle(hMem);
    // A moveable block of no bytes is discarded on Windows: locking it gives null.
    if (p == nullptr || (p->cb == 0 && (p->uFlags & GMEM_MOVEABLE)))
        return nullptr;
    ++p->cLock;
    return p + 1;
}

BOOL GlobalUnlock(HGLOBAL hMem)
{
    BlockHeader* p = FromHandle(hMem);
    if (p == nullptr || p->cLock == 0)
        return FALSE;
    return --p->cLock > 0;
}

HGLOBAL GlobalHandle(LPCVOID pMem)
{
    if (pMem == nullptr)
        return nullptr;
    BlockHeader* p = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(pMem)) - 1;
    return p->dwMagic == kBlockMagic ? p : nullptr;
}

HGLOBAL GlobalFree(HGLOBAL hMem)
{
    BlockHeader* p = FromHandle(hMem);
    if (p == nullptr)
        return hMem;
    FreeAligned(p);
    --g_cLiveBlocks;
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL hMem)
{
    BlockHeader* p = FromHandle(hMem);
    return p != nullptr ? p->cb : 0;
}

LONG PlatformLiveBlockCount() { return g_cLiveBlocks.load(); }

SIZE_T PlatformLargestBlockRequest(bool fReset)
{
    return fReset ? g_cbLargestRequest.exchange(0) : g_cbLargestRequest.load();
}

void PlatformFailAllocationsAfter(LONG n) { g_cAllocationsLeft.store(n < 0 ? -1 : n); }

// The handler makes its objects with operator new (std::nothrow); an injected failure reaches them
// too. The memory itself comes from the ordinary operator new, so the ordinary delete frees it.
#ifndef IMGSEQ_RUNTIME_NOTHROW_NEW
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept
{
    if (!TakeAllocation())
        return nullptr;
    try {
        return ::operator new(cb);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept
{
    if (!TakeAllocation())
        return nullptr;
    try {
        return ::operator new[](cb);
    } catch (...) {
        return nullptr;
    }
}
#endif
