// The frame's blocks and their growth rule, the start of a reader's frame, the copy out of the
// cache, the widening to 8 bits and the colour-table conversions.
#include "codecs/codecs.h"

#include <cstring>

const RGBQUAD g_aBilevelQuads[2] = {{0, 0, 0, 0}, {255, 255, 255, 255}};

LPVOID AllocLockedBlock(UINT uFlags, SIZE_T cb)
{
    HGLOBAL h = GlobalAlloc(uFlags, cb);
    if (h == nullptr)
        return nullptr;
    LPVOID pv = GlobalLock(h);
    if (pv == nullptr)
        GlobalFree(h);
    return pv;
}

void FreeLockedBlock(LPVOID pv)
{
    if (pv == nullptr)
        return;
    HGLOBAL h = GlobalHandle(pv);
    GlobalUnlock(h);
    GlobalFree(h);
}

namespace {

// Whether blocks of these sizes take no more than cbLimit bytes together (0: no limit).
bool BlocksWithin(DWORD cbLimit, DWORD cbFormat, DWORD cbBits, DWORD cbCopy)
{
    return cbLimit == 0 ||
           (cbFormat <= cbLimit && cbBits <= cbLimit - cbFormat && cbCopy <= cbLimit - cbFormat - cbBits);
}

}  // namespace

void FreeFormatBlock(CFrameCache* pfc)
{
    FreeLockedBlock(pfc->m_lpFormat);
    pfc->m_lpFormat = nullptr;
    pfc->m_cbFormat = 0;
    pfc->m_cbFormatAlloc = 0;
}

void FreeBitsBlock(CFrameCache* pfc)
{
    FreeLockedBlock(pfc->m_lpBits);
    pfc->m_lpBits = nullptr;
    pfc->m_cbBits = 0;
    pfc->m_cbBitsAlloc = 0;
}

void FreeCopyBlock(CFrameCache* pfc)
{
    FreeLockedBlock(pfc->m_lpCopy);
    pfc->m_lpCopy = nullptr;
    pfc->m_cbCopyAlloc = 0;
}

void FreeFrameBlocks(CFrameCache* pfc)
{
    FreeFormatBlock(pfc);
    FreeBitsBlock(pfc);
    FreeCopyBlock(pfc);
}

bool FrameBlocksWithin(const CFrameCache* pfc, DWORD cbLimit)
{
    return BlocksWithin(cbLimit, DWORD(pfc->m_cbFormatAlloc), pfc->m_cbBitsAlloc, pfc->m_cbCopyAlloc);
}

HRESULT GrowFormatBlock(CFrameCache* pfc, LONG cb)
{
    if (pfc->m_lpFormat != nullptr && pfc->m_cbFormatAlloc >= cb)
        return S_OK;
    FreeFormatBlock(pfc);
    if (cb <= 0 || !BlocksWithin(pfc->m_cbLimit, DWORD(cb), pfc->m_cbBitsAlloc, pfc->m_cbCopyAlloc))
        return AVIERR_MEMORY;
    pfc->m_lpFormat = static_cast<LPBITMAPINFOHEADER>(AllocLockedBlock(GMEM_MOVEABLE, SIZE_T(cb)));
    if (pfc->m_lpFormat == nullptr)
        return AVIERR_MEMORY;
    pfc->m_cbFormatAlloc = cb;
    return S_OK;
}

HRESULT GrowBitsBlock(CFrameCache* pfc, DWORD cb)
{
    if (pfc->m_lpBits != nullptr && pfc->m_cbBitsAlloc >= cb)
        return S_OK;
    FreeBitsBlock(pfc);
    if (cb == 0 || !BlocksWithin(pfc->m_cbLimit, DWORD(pfc->m_cbFormatAlloc), cb, pfc->m_cbCopyAlloc))
        return AVIERR_MEMORY;
    pfc->m_lpBits = static_cast<LPBYTE>(AllocLockedBlock(GMEM_MOVEABLE, cb));
    if (pfc->m_lpBits == nullptr)
        return AVIERR_MEMORY;
    pfc->m_cbBitsAlloc = cb;
    return S_OK;
}

HRESULT GrowCopyBlock(CFrameCache* pfc, DWORD cb)
{
    DWORD cbAlloc = cb > 0 ? cb : 1;  // a memory stream over no bytes still needs a block
    if (pfc->m_lpCopy != nullptr && pfc->m_cbCopyAlloc >= cbAlloc)
        return S_OK;
    FreeCopyBlock(pfc);
    if (!BlocksWithin(pfc->m_cbLimit, DWORD(pfc->m_cbFormatAlloc), pfc->m_cbBitsAlloc, cbAlloc))
        return AVIERR_MEMORY;
    pfc->m_lpCopy = static_cast<LPBYTE>(AllocLockedBlock(GMEM_FIXED, cbAlloc));  // not cleared: the read fills it
    if (pfc->m_lpCopy == nullptr)
        return AVIERR_MEMORY;
    pfc->m_cbCopyAlloc = cbAlloc;
    return S_OK;
}

// ---- Beginning a frame ----

namespace {

void FillFrameHeader(BITMAPINFOHEADER* pbih, LONG lWidth, LONG lHeight, WORD wBitCount, DWORD cbImage,
                     DWORD cColors)
{
    memset(pbih, 0, sizeof *pbih);
    pbih->biSize = sizeof(BITMAPINFOHEADER);
    pbih->biWidth = lWidth;
    pbih->biHeight = lHeight;
    pbih->biPlanes = 1;
    pbih->biBitCount = wBitCount;
    pbih->biCompression = BI_RGB;
    pbih->biSizeImage = cbImage;
    pbih->biClrUsed = cColors;
}

HRESULT GrowFrameFormat(CFrameCache* pfc, DWORD cColors)
{
    LONG cbFormat = LONG(sizeof(BITMAPINFOHEADER) + sizeof(RGBQUAD) * cColors);
    HRESULT hr = GrowFormatBlock(pfc, cbFormat);
    if (hr == S_OK)
        pfc->m_cbFormat = cbFormat;
    return hr;
}

}  // namespace

HRESULT GrowFrameBits(CFrameCache* pfc, DWORD cb)
{
    if (GrowBitsBlock(pfc, cb) != S_OK)
        return AVIERR_MEMORY;
    pfc->m_cbBits = cb;
    pfc->m_rowOrder = kRowsBottomUp;
    return S_OK;
}

HRESULT BeginFrame(CFrameCache* pfc, const FrameShape& shape)
{
    if (GrowFrameFormat(pfc, shape.cColors) != S_OK)
        return AVIERR_MEMORY;
    FillFrameHeader(pfc->m_lpFormat, shape.lWidth, shape.lHeight, shape.wBitCount, shape.cbImage, shape.cClrUsed);
    return GrowFrameBits(pfc, shape.cbImage);
}

// ---- Using a frame ----

void CopyCachedBits(const CFrameCache* pfc, BYTE* pbTo)
{
    const BYTE* pbFrom = pfc->m_lpBits;
    if (pfc->m_rowOrder == kRowsBottomUp) {
        memcpy(pbTo, pbFrom, pfc->m_cbBits);
        return;
    }
    // The reader has checked these sizes: the rows lie within m_cbBits.
    const BITMAPINFOHEADER& bih = *pfc->m_lpFormat;
    DWORD cbRow = 0;
    DibRowBytes(bih.biWidth, bih.biBitCount, &cbRow);
    DWORD cRows = DWORD(bih.biHeight);
    DWORD cbPixels = pfc->m_rowOrder == kRowsTopDownRgb ? DWORD(bih.biWidth) * 3 : 0;
    BYTE* pbRow = pbTo + cRows * cbRow;
    for (DWORD r = 0; r < cRows; r++, pbFrom += cbRow) {
        pbRow -= cbRow;
        CopySwappingRedBlue(pbRow, pbFrom, cbPixels);
        memcpy(pbRow + cbPixels, pbFrom + cbPixels, cbRow - cbPixels);
    }
    memcpy(pbTo + cRows * cbRow, pbFrom, pfc->m_cbBits - cRows * cbRow);  // whatever follows the rows
}

// ---- Rows left in the file ----

namespace {

// Rows read a run at a time and turned over in place while the run is still in the processor's
// cache, so that no second pass over the whole frame is needed.
constexpr DWORD kTurnRunBytes = 128 * 1024;

// Reverses the order of cRows rows in place, red and blue exchanged in the first cbPixels bytes of
// each where cbPixels is not 0.
void TurnRows(BYTE* pb, DWORD cRows, DWORD cbRow, DWORD cbPixels)
{
    BYTE* pbLow = pb;
    BYTE* pbHigh = pb + (cRows - 1) * cbRow;
    for (; pbLow < pbHigh; pbLow += cbRow, pbHigh -= cbRow) {
        ExchangeSwappingRedBlue(pbLow, pbHigh, cbPixels);
        ExchangeBytes(pbLow + cbPixels, pbHigh + cbPixels, cbRow - cbPixels);
    }
    if (pbLow == pbHigh)
        SwapRedBlue(pbLow, cbPixels, 3);
}

HRESULT PlaceDeferredRows(const CFrameCache* pfc, HMMIO hmmio, BYTE* pbTo)
{
    if (pfc->m_rowOrder == kRowsBottomUp)
        return ReadExact(hmmio, pbTo, LONG(pfc->m_cbBits)) ? S_OK : AVIERR_FILEREAD;
    // The reader has checked these sizes: the rows lie within m_cbBits.
    const BITMAPINFOHEADER& bih = *pfc->m_lpFormat;
    DWORD cbRow = 0;
    DibRowBytes(bih.biWidth, bih.biBitCount, &cbRow);
    DWORD cRows = DWORD(bih.biHeight);
    DWORD cbPixels = pfc->m_rowOrder == kRowsTopDownRgb ? DWORD(bih.biWidth) * 3 : 0;
    DWORD cRun = cbRow < kTurnRunBytes ? kTurnRunBytes / cbRow : 1;
    for (DWORD r = 0; r < cRows;) {
        DWORD n = cRows - r < cRun ? cRows - r : cRun;
        BYTE* pb = pbTo + (cRows - r - n) * cbRow;  // file rows r to r + n − 1, from the top down
        if (!ReadExact(hmmio, pb, LONG(n * cbRow)))
            return AVIERR_FILEREAD;
        TurnRows(pb, n, cbRow, cbPixels);
        r += n;
    }
    DWORD cbAfter = pfc->m_cbBits - cRows * cbRow;  // whatever follows the rows
    return ReadExact(hmmio, pbTo + cRows * cbRow, LONG(cbAfter)) ? S_OK : AVIERR_FILEREAD;
}

}  // namespace

bool DeferFrameRows(CFrameCache* pfc, CMmioHandle* pfile, LONG lOffset)
{
    const BITMAPINFOHEADER* pbih = pfc->m_lpFormat;
    if (!pfc->m_fMayDeferRows || pbih == nullptr || pbih->biBitCount < 8 || pbih->biHeight <= 0 ||
        pfc->m_cbBits == 0 || mmioSeek(pfile->Get(), lOffset, SEEK_SET) != lOffset)
        return false;
    pfc->m_hmmioRows = pfile->Detach();
    return true;
}

HRESULT ReadDeferredRows(CFrameCache* pfc, BYTE* pbTo)
{
    CMmioHandle file(pfc->m_hmmioRows);
    pfc->m_hmmioRows = nullptr;
    return file.Get() != nullptr ? PlaceDeferredRows(pfc, file.Get(), pbTo) : AVIERR_FILEREAD;
}

void DropDeferredRows(CFrameCache* pfc)
{
    if (pfc->m_hmmioRows != nullptr)
        mmioClose(pfc->m_hmmioRows, 0);
    pfc->m_hmmioRows = nullptr;
}

// ---- Widening to 8 bits ----

namespace {

// The pixels of every byte value at B bits, one byte each, most significant first: one table
// look-up makes a byte's 8 / B pixels.
template <UINT B>
struct CWidenTable {
    static constexpr UINT kPerByte = 8 / B;
    BYTE ab[256][kPerByte] = {};
    constexpr CWidenTable()
    {
        for (UINT m = 0; m < 256; m++)
            for (UINT k = 0; k < kPerByte; k++)
                ab[m][k] = BYTE((m >> (8 - B * (k + 1))) & ((1u << B) - 1));
    }
};

template <UINT B>
constexpr CWidenTable<B> kWiden{};

// Widens one row of cx pixels at B bits in pbOld to bytes in pbNew, which starts at or after it.
// From the row's end back, so that each old byte is read before the wider pixels cover it.
template <UINT B>
void WidenRow(const BYTE* pbOld, BYTE* pbNew, DWORD cx)
{
    constexpr UINT kPerByte = CWidenTable<B>::kPerByte;
    DWORD cWhole = cx / kPerByte;  // old bytes whose every pixel lies in the row
    if (DWORD cLast = cx % kPerByte)
        memcpy(pbNew + cWhole * kPerByte, kWiden<B>.ab[pbOld[cWhole]], cLast);
    for (DWORD j = cWhole; j-- > 0;) {
        BYTE m = pbOld[j];
        memcpy(pbNew + j * kPerByte, kWiden<B>.ab[m], kPerByte);
    }
}

}  // namespace

bool MayWiden(DWORD cbWidened, LONG cbFile)
{
    return cbWidened <= kWidenedBytesAnyFile || (cbFile > 0 && cbWidened / kWidenedBytesPerFileByte < DWORD(cbFile));
}

HRESULT ExpandToEightBits(CFrameCache* pfc, LONG cbFile)
{
    if (pfc->m_lpFormat == nullptr || pfc->m_lpBits == nullptr)
        return AVIERR_BADFORMAT;
    BITMAPINFOHEADER* pbih = pfc->m_lpFormat;
    UINT b = pbih->biBitCount;
    LONG w = pbih->biWidth;
    LONG h = pbih->biHeight;
    if ((b != 1 && b != 2 && b != 4) || w <= 0 || w > kMaxWidenWidth || h <= 0)
        return AVIERR_BADFORMAT;
    DWORD cbOldRow, cbOldImage, cbNewRow, cbNewImage;
    if (!DibRowBytes(w, b, &cbOldRow) || !CheckedMultiply(cbOldRow, DWORD(h), &cbOldImage))
        return AVIERR_BADFORMAT;
    if (cbOldImage > pfc->m_cbBits)
        return AVIERR_BADFORMAT;  // the rows the header claims are not all there
    if (!DibRowBytes(w, 8, &cbNewRow) || !CheckedMultiply(cbNewRow, DWORD(h), &cbNewImage) ||
        !MayWiden(cbNewImage, cbFile))
        return AVIERR_MEMORY;

    if (cbNewImage > pfc->m_cbBitsAlloc &&
        !BlocksWithin(pfc->m_cbLimit, DWORD(pfc->m_cbFormatAlloc), cbNewImage, pfc->m_cbCopyAlloc))
        return AVIERR_MEMORY;
    if (cbNewImage > pfc->m_cbBitsAlloc) {  // a block is never shrunk: grow it only when too small
        HGLOBAL hBlock = GlobalHandle(pfc->m_lpBits);
        GlobalUnlock(hBlock);
        HGLOBAL hNew = GlobalReAlloc(hBlock, cbNewImage, GMEM_ZEROINIT);
        if (hNew != nullptr)
            hBlock = hNew;
        pfc->m_lpBits = static_cast<LPBYTE>(GlobalLock(hBlock));  // the old block again when it could not grow
        if (pfc->m_lpBits == nullptr) {
            GlobalFree(hBlock);
            pfc->m_cbBits = pfc->m_cbBitsAlloc = 0;
            return AVIERR_MEMORY;
        }
        if (hNew == nullptr)
            return AVIERR_MEMORY;
        pfc->m_cbBitsAlloc = cbNewImage;
    }

    if (pbih->biClrUsed == 0)
        pbih->biClrUsed = DWORD(1) << b;
    pbih->biClrImportant = 0;
    pbih->biBitCount = 8;
    pbih->biSizeImage = cbNewImage;
    pfc->m_cbBits = cbNewImage;

    // Backwards, so that every old byte is read before a wider row can cover it.
    for (LONG i = h - 1; i >= 0; i--) {
        BYTE* pbNew = pfc->m_lpBits + cbNewRow * DWORD(i);
        const BYTE* pbOld = pfc->m_lpBits + cbOldRow * DWORD(i);
        if (b == 1)
            WidenRow<1>(pbOld, pbNew, DWORD(w));
        else if (b == 2)
            WidenRow<2>(pbOld, pbNew, DWORD(w));
        else
            WidenRow<4>(pbOld, pbNew, DWORD(w));
        memset(pbNew + w, 0, cbNewRow - DWORD(w));  // padding: no stale bytes from an earlier frame
    }
    return S_OK;
}

// ---- Colour tables ----

HRESULT RgbToQuads(const BYTE* pbRgb, RGBQUAD* prgbq, LONG c)
{
    // From the last entry to the first, each triple read whole before its quad is written, so
    // that a table growing in place never overwrites a byte it has still to read.
    BYTE* pbQuad = reinterpret_cast<BYTE*>(prgbq);
    for (LONG t = c - 1; t >= 0; t--) {
        BYTE r = pbRgb[3 * t], g = pbRgb[3 * t + 1], b = pbRgb[3 * t + 2];
        pbQuad[4 * t + 3] = 0;
        pbQuad[4 * t + 2] = r;
        pbQuad[4 * t + 1] = g;
        pbQuad[4 * t] = b;
    }
    return S_OK;
}

void QuadsToRgb(const RGBQUAD* prgbq, BYTE* pbRgb, LONG c)
{
    LONG cEntries = c < 0 ? 0 : (c > 256 ? 256 : c);
    for (LONG t = 0; t < cEntries; t++) {
        pbRgb[3 * t] = prgbq[t].rgbRed;
        pbRgb[3 * t + 1] = prgbq[t].rgbGreen;
        pbRgb[3 * t + 2] = prgbq[t].rgbBlue;
    }
    for (LONG i = 3 * cEntries; i < 768; i++)
        pbRgb[i] = 0;
}
