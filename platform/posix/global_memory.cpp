// Global memory blocks over the C heap. A handle points at a small header in front of the data, so
// GlobalHandle finds it again from the locked pointer, as the Windows calls do. The data start on a
// cache-line boundary: the kernel reads a file into a destination that is only 16-byte aligned (as
// plain malloc gives) several times more slowly on some processors.
#include "win_api.h"
#include "instrument.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr DWORD kBlockMagic = 0x4B4C4247;  // "GBLK"

struct alignas(64) BlockHeader {
    DWORD dwMagic;
    UINT uFlags;
    LONG cLock;
    SIZE_T cb;
};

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

// Header and data in one block whose start, and so the data, is on a 64-byte boundary.
BlockHeader* AllocAligned(SIZE_T dwBytes)
{
    SIZE_T cb = (sizeof(BlockHeader) + dwBytes + 63) & ~SIZE_T(63);
    return static_cast<BlockHeader*>(aligned_alloc(alignof(BlockHeader), cb));
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    NoteRequest(dwBytes);
    if (dwBytes > kPlatformMaxBlockBytes || !TakeAllocation())
        return nullptr;
    BlockHeader* p = AllocAligned(dwBytes);
    if (p == nullptr)
        return nullptr;
    if (uFlags & GMEM_ZEROINIT)
        memset(p + 1, 0, dwBytes);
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
    BlockHeader* pNew = AllocAligned(dwBytes);  // realloc would not keep the alignment
    if (pNew == nullptr)
        return nullptr;
    memcpy(pNew, p, sizeof(BlockHeader) + (dwBytes < cbOld ? dwBytes : cbOld));
    p->dwMagic = 0;  // the old handle is stale now
    free(p);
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
    p->dwMagic = 0;
    free(p);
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
