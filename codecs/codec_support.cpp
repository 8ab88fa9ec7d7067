// Plumbing every codec shares: checked size arithmetic, the check of a writer's frame, self-freeing
// work blocks, exact reads and writes, and the switch from a disk file to a memory stream over a
// copy of it.
#include "codecs/codecs.h"

#include <cstring>

bool CheckedMultiply(DWORD a, DWORD b, DWORD* pcb)
{
    // Dividing instead of multiplying keeps the test itself from wrapping. For b = 3 the quotient
    // is 357913941: that a gives 1073741823 and passes, one more would give 1073741826 and is
    // refused. A zero b skips the division, and the product is 0.
    if (b != 0 && a > kMaxFrameBytes / b)
        return false;
    *pcb = a * b;
    return true;
}

bool CheckedAdd(DWORD a, DWORD b, DWORD* pcb)
{
    // Testing a first keeps the subtraction from wrapping below zero.
    if (a > kMaxFrameBytes || b > kMaxFrameBytes - a)
        return false;
    *pcb = a + b;
    return true;
}

bool DibRowBytes(LONG width, UINT bitCount, DWORD* pcb)
{
    if (width <= 0 || bitCount == 0 || bitCount > 32)
        return false;
    // Counted in bits, so the limit applies to the row's bits here. Five pixels of 24 bits make
    // 120, plus 31 is 151, which holds 4 whole double words: 16 bytes.
    DWORD cBits;
    if (!CheckedMultiply(DWORD(width), bitCount, &cBits) || !CheckedAdd(cBits, 31, &cBits))
        return false;
    *pcb = (cBits / 32) * 4;
    return true;
}

bool DibImageBytes(LONG width, LONG height, UINT bitCount, DWORD* pcb)
{
    DWORD cbRow;
    return height > 0 && DibRowBytes(width, bitCount, &cbRow) && CheckedMultiply(cbRow, DWORD(height), pcb);
}

bool HasWritableFormat(const BITMAPINFOHEADER* pbih, LONG cbFormat, const WriterLimits& lim)
{
    // The null and cbFormat tests come first because biSize may be read only from a block that
    // holds it.
    return pbih != nullptr && cbFormat >= LONG(sizeof(BITMAPINFOHEADER)) && pbih->biSize >= sizeof(BITMAPINFOHEADER) &&
           (!lim.fWholeTable || pbih->biSize <= DWORD(cbFormat)) && pbih->biCompression == BI_RGB;
}

namespace {

// The colour entries the frame uses and the format holds, as CheckWriterFrame describes them.
HRESULT CountWriterColors(LONG cbFormat, const WriterLimits& lim, WriterFrame* pf)
{
    const BITMAPINFOHEADER* pbih = pf->pbih;
    pf->prgbq = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(pbih) + pbih->biSize);
    pf->cColors = 0;
    if (pbih->biBitCount > 8)
        return S_OK;
    // CheckWriterFrame has already refused a bit count of 0, so the shift gives 2 to 256.
    LONG cTable = LONG(1) << pbih->biBitCount;
    DWORD cbBlock = DWORD(cbFormat);
    // Comparing before subtracting keeps the unsigned difference from wrapping when biSize reaches
    // the block's end or beyond. With cbFormat 100 and biSize 40, the 60 bytes left hold 15
    // entries.
    LONG cHeld = pbih->biSize >= cbBlock ? 0 : LONG((cbBlock - pbih->biSize) / sizeof(RGBQUAD));
    pf->cColors = pbih->biClrUsed == 0 || pbih->biClrUsed > DWORD(cTable) ? cTable : LONG(pbih->biClrUsed);
    if (cHeld >= pf->cColors)
        return S_OK;
    if (lim.fWholeTable)
        return AVIERR_BADFORMAT;
    // An 8-bit frame wanting 256 entries with 15 held goes on with 15, so writers must not index
    // prgbq by pixel value unchecked.
    pf->cColors = cHeld;
    return S_OK;
}

}  // namespace

HRESULT CheckWriterFrame(const BITMAPINFOHEADER* pbih, LONG cbFormat, const BYTE* pbBits, LONG cbBits,
                         const WriterLimits& lim, WriterFrame* pf)
{
    if (!HasWritableFormat(pbih, cbFormat, lim))
        return AVIERR_BADFORMAT;
    UINT cBits = pbih->biBitCount;
    LONG lHeight = pbih->biHeight;
    if (cBits == 0 || cBits > 32 || (lim.dwBitCounts & BitCountFlag(cBits)) == 0)
        return AVIERR_BADFORMAT;
    // Bounding a negative height here also refuses the lowest LONG, which could not be negated
    // below. A width of zero or less is left to DibRowBytes.
    if (pbih->biWidth > lim.lMostWidth || lHeight == 0 || lHeight > lim.lMostRows || lHeight < -lim.lMostRows)
        return AVIERR_BADFORMAT;
    pf->pbih = pbih;
    pf->lWidth = pbih->biWidth;
    pf->fTopDown = lHeight < 0;
    pf->cRows = pf->fTopDown ? -lHeight : lHeight;
    DWORD cbImage;
    if (!DibRowBytes(pf->lWidth, cBits, &pf->cbStride) || !DibImageBytes(pf->lWidth, pf->cRows, cBits, &cbImage))
        return AVIERR_BADFORMAT;
    HRESULT hr = CountWriterColors(cbFormat, lim, pf);
    if (hr != S_OK)
        return hr;
    if (pbBits == nullptr || cbBits < 0 || DWORD(cbBits) < cbImage)
        return AVIERR_BADPARAM;  // a buffer that does not hold the whole frame is the caller's fault
    return S_OK;
}

bool CWorkBlock::Alloc(SIZE_T cb, UINT uFlags)
{
    // The old block goes first, so a failed allocation leaves the object empty rather than holding
    // its former bytes.
    Free();
    m_pv = AllocLockedBlock(uFlags, cb > 0 ? cb : 1);
    m_cb = m_pv != nullptr ? cb : 0;
    return m_pv != nullptr;
}

void CWorkBlock::Free()
{
    FreeLockedBlock(m_pv);
    m_pv = nullptr;
    m_cb = 0;
}

LONG BytesLeftInFile(HMMIO hmmio)
{
    LONG lPos = mmioSeek(hmmio, 0, SEEK_CUR);
    LONG lEnd = lPos < 0 ? -1 : mmioSeek(hmmio, 0, SEEK_END);
    if (lEnd < lPos || mmioSeek(hmmio, lPos, SEEK_SET) != lPos)
        return -1;
    return lEnd - lPos;
}

bool ReadExact(HMMIO hmmio, void* pv, LONG cb)
{
    // A negative cb is refused up front, since mmioRead's error result of -1 would otherwise match
    // a cb of -1.
    return cb >= 0 && mmioRead(hmmio, static_cast<HPSTR>(pv), cb) == cb;
}

bool WriteExact(HMMIO hmmio, const void* pv, LONG cb)
{
    return cb >= 0 && mmioWrite(hmmio, static_cast<const char*>(pv), cb) == cb;
}

HRESULT SwitchToMemoryCopy(CFrameCache* pfc, HMMIO* phmmio, LONG lStart, CByteSource* psrc)
{
    LONG lEnd = mmioSeek(*phmmio, 0, SEEK_END);
    if (lEnd < 0 || lStart < 0 || lEnd < lStart || mmioSeek(*phmmio, lStart, SEEK_SET) != lStart) {
        mmioClose(*phmmio, 0);
        *phmmio = nullptr;
        return AVIERR_FILEREAD;
    }
    LONG cb = lEnd - lStart;
    // Growing the block before anything is read or closed is what lets the caller carry on with
    // the file after a memory failure.
    if (GrowCopyBlock(pfc, DWORD(cb)) != S_OK)
        return AVIERR_MEMORY;
    // The result is kept so that the file is closed whether or not the read succeeded.
    bool fRead = ReadExact(*phmmio, pfc->m_lpCopy, cb);
    mmioClose(*phmmio, 0);
    *phmmio = nullptr;
    if (!fRead)
        return AVIERR_FILEREAD;
    MMIOINFO info = {};
    info.fccIOProc = FOURCC_MEM;
    // The stream works directly on the copy block, whose first byte is the file's byte lStart:
    // with lStart 14, file offset 54 is stream offset 40.
    info.pchBuffer = reinterpret_cast<HPSTR>(pfc->m_lpCopy);
    info.cchBuffer = cb;
    info.adwInfo[0] = 0;  // not growable
    *phmmio = mmioOpenA(nullptr, &info, MMIO_READ);
    if (*phmmio == nullptr)
        return AVIERR_FILEREAD;
    *psrc = CByteSource(*phmmio);
    psrc->UseCopy(pfc->m_lpCopy, cb);
    return S_OK;
}
