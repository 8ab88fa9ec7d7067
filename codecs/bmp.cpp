// BMP and DIB files: uncompressed bitmaps with a 40-byte (or longer) info header or a 12-byte core
// header. The reader takes the rows right after the colour table; the writer stores the format
// block as it is.
//
// Beyond the general rule of codecs.h, ReadBmpFrame refuses with AVIERR_BADFORMAT a bit count of 0
// or above 32, and an image with an explicit biSizeImage but no rows or a negative (top-down)
// height; a biSizeImage smaller than the rows the header describes is raised to their size, so
// the cached header never claims rows the bits block does not hold.
#include "codecs/byte_order.h"
#include "codecs/codecs.h"

#include <cstring>

namespace {

constexpr LONG kFileHeaderBytes = 14;
constexpr DWORD kInfoHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr DWORD kCoreHeaderBytes = 12;

}  // namespace

// Any bit count a row can hold, any side; the format block goes out as it is, colour table and all.
const WriterLimits g_bmpLimits = {kAnyBitCount, kAnySide, kAnySide, false};

namespace {

// The 40 bytes read after the file header, as a little-endian info header.
BITMAPINFOHEADER ParseInfoHeader(const BYTE* pb)
{
    BITMAPINFOHEADER bih;
    bih.biSize = GetLeDword(pb);
    bih.biWidth = LONG(GetLeDword(pb + 4));
    bih.biHeight = LONG(GetLeDword(pb + 8));
    bih.biPlanes = GetLeWord(pb + 12);
    bih.biBitCount = GetLeWord(pb + 14);
    bih.biCompression = GetLeDword(pb + 16);
    bih.biSizeImage = GetLeDword(pb + 20);
    bih.biXPelsPerMeter = LONG(GetLeDword(pb + 24));
    bih.biYPelsPerMeter = LONG(GetLeDword(pb + 28));
    bih.biClrUsed = GetLeDword(pb + 32);
    bih.biClrImportant = GetLeDword(pb + 36);
    return bih;
}

// An info header made from the 12-byte core header at the start of pb.
BITMAPINFOHEADER ParseCoreHeader(const BYTE* pb)
{
    BITMAPINFOHEADER bih = {};
    bih.biSize = kInfoHeaderBytes;
    bih.biWidth = LONG(GetLeWord(pb + 4));
    bih.biHeight = LONG(GetLeWord(pb + 6));
    bih.biPlanes = 1;
    bih.biBitCount = GetLeWord(pb + 10);
    return bih;
}

// Settles biSizeImage against the rows the header describes (see the top of this file).
HRESULT SettleImageSize(BITMAPINFOHEADER* pbih)
{
    DWORD cbRows;
    if (pbih->biSizeImage == 0) {
        if (!DibImageBytes(pbih->biWidth, pbih->biHeight, pbih->biBitCount, &cbRows))
            return AVIERR_MEMORY;  // no block holds a negative or absurd size
        pbih->biSizeImage = cbRows;
        return S_OK;
    }
    if (pbih->biWidth <= 0 || pbih->biHeight <= 0)
        return AVIERR_BADFORMAT;
    if (!DibImageBytes(pbih->biWidth, pbih->biHeight, pbih->biBitCount, &cbRows) || pbih->biSizeImage > kMaxFrameBytes)
        return AVIERR_MEMORY;
    if (pbih->biSizeImage < cbRows)
        pbih->biSizeImage = cbRows;
    return S_OK;
}

// Bytes from the current position to the end of the file, the position kept; false on a failed seek.
bool BytesLeft(HMMIO hmmio, DWORD* pcb)
{
    LONG lPos = mmioSeek(hmmio, 0, SEEK_CUR);
    LONG lEnd = mmioSeek(hmmio, 0, SEEK_END);
    if (lPos < 0 || lEnd < lPos || mmioSeek(hmmio, lPos, SEEK_SET) != lPos)
        return false;
    *pcb = DWORD(lEnd - lPos);
    return true;
}

// Reads a core header's 3-byte (blue, green, red) entries into RGBQUAD entries.
HRESULT ReadCoreColors(HMMIO hmmio, RGBQUAD* prgbq, DWORD cEntries)
{
    CWorkBlock table;
    if (!table.Alloc(SIZE_T(cEntries) * 3))
        return AVIERR_MEMORY;
    if (!ReadExact(hmmio, table.Bytes(), LONG(cEntries * 3)))
        return AVIERR_FILEREAD;
    const BYTE* pb = table.Bytes();
    for (DWORD i = 0; i < cEntries; i++, pb += 3) {
        prgbq[i].rgbBlue = pb[0];
        prgbq[i].rgbGreen = pb[1];
        prgbq[i].rgbRed = pb[2];
        prgbq[i].rgbReserved = 0;
    }
    return S_OK;
}

// The reader's work on an open file; the caller closes it.
HRESULT ReadBmp(CFrameCache* pfc, HMMIO hmmio)
{
    BYTE abFile[kFileHeaderBytes];
    BYTE abInfo[kInfoHeaderBytes];
    if (!ReadExact(hmmio, abFile, kFileHeaderBytes) || !ReadExact(hmmio, abInfo, LONG(kInfoHeaderBytes)))
        return AVIERR_FILEREAD;
    BITMAPINFOHEADER bih = ParseInfoHeader(abInfo);
    bool fCore = bih.biSize == kCoreHeaderBytes;
    if (bih.biSize < kInfoHeaderBytes && !fCore)
        return AVIERR_BADFORMAT;
    if (fCore) {
        LONG lAfterCore = kFileHeaderBytes + LONG(kCoreHeaderBytes);
        if (mmioSeek(hmmio, -LONG(kInfoHeaderBytes - kCoreHeaderBytes), SEEK_CUR) != lAfterCore)
            return AVIERR_FILEREAD;
        bih = ParseCoreHeader(abInfo);
    }
    if (bih.biCompression != BI_RGB || bih.biBitCount == 0 || bih.biBitCount > 32)
        return AVIERR_BADFORMAT;
    HRESULT hr = SettleImageSize(&bih);
    if (hr != S_OK)
        return hr;
    if (bih.biClrUsed == 0 && bih.biBitCount <= 8)
        bih.biClrUsed = DWORD(1) << bih.biBitCount;

    // Every size is checked, and checked against the file, before the first allocation.
    DWORD cbTable, cbFormat, cbTableInFile, cbNeeded, cbLeft;
    if (!CheckedMultiply(bih.biClrUsed, 4, &cbTable) || !CheckedAdd(bih.biSize, cbTable, &cbFormat) ||
        !CheckedMultiply(bih.biClrUsed, fCore ? 3 : 4, &cbTableInFile) ||
        !CheckedAdd(fCore ? cbTableInFile : cbFormat - kInfoHeaderBytes, bih.biSizeImage, &cbNeeded))
        return AVIERR_MEMORY;
    if (!BytesLeft(hmmio, &cbLeft) || cbLeft < cbNeeded)
        return AVIERR_FILEREAD;

    if (GrowFormatBlock(pfc, LONG(cbFormat)) != S_OK)
        return AVIERR_MEMORY;
    pfc->m_cbFormat = LONG(cbFormat);
    memcpy(pfc->m_lpFormat, &bih, kInfoHeaderBytes);
    BYTE* pbFormat = reinterpret_cast<BYTE*>(pfc->m_lpFormat);
    if (fCore)
        hr = ReadCoreColors(hmmio, reinterpret_cast<RGBQUAD*>(pbFormat + kInfoHeaderBytes), bih.biClrUsed);
    else if (!ReadExact(hmmio, pbFormat + kInfoHeaderBytes, LONG(cbFormat - kInfoHeaderBytes)))
        hr = AVIERR_FILEREAD;
    if (hr != S_OK)
        return hr;

    if (GrowFrameBits(pfc, bih.biSizeImage) != S_OK)
        return AVIERR_MEMORY;
    return ReadExact(hmmio, pfc->m_lpBits, LONG(bih.biSizeImage)) ? S_OK : AVIERR_FILEREAD;
}

}  // namespace

HRESULT ReadBmpFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    return ReadBmp(pfc, file.Get());
}

HRESULT WriteBmpFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    WriterFrame frame;
    HRESULT hr = CheckWriterFrame(lpFormat, cbFormat, pbBits, cbBits, g_bmpLimits, &frame);
    if (hr != S_OK)
        return hr;
    DWORD cbOffBits = DWORD(kFileHeaderBytes) + DWORD(cbFormat);
    BYTE abFile[kFileHeaderBytes] = {'B', 'M'};
    PutLeDword(abFile + 2, cbOffBits + DWORD(cbBits));  // bfSize; both reserved words stay 0
    PutLeDword(abFile + 10, cbOffBits);                 // bfOffBits
    if (!WriteExact(hmmio, abFile, kFileHeaderBytes) || !WriteExact(hmmio, frame.pbih, cbFormat) ||
        !WriteExact(hmmio, pbBits, cbBits))
        return AVIERR_FILEWRITE;
    return S_OK;
}
