// BMP and DIB files with a 40-byte (or longer) info header or a 12-byte core header. The reader
// takes uncompressed rows (BI_RGB) of any bit count, BI_RLE8 and BI_RLE4 data, and BI_BITFIELDS
// pixels of 16 and 32 bits (masks after a 40-byte header, or in a V4 or V5 header), bottom-up or
// top-down, and always delivers bottom-up rows. Uncompressed rows and their colour table come as
// the file has them, the header kept whole; run-length frames become 8- and 4-bit frames with the
// file's colour table, bit-field frames 24-bit (16-bit pixels) or 32-bit frames (blue, green, red,
// and the alpha field or 0), each under a plain 40-byte header. The rows start at bfOffBits when it
// lies at or past the end of the header and colour table (writers leave masks, a profile or padding
// there) and right after the table when it is 0 or inside them; a bfOffBits past the end of the
// file is AVIERR_FILEREAD. The writer stores the format block as it is.
//
// Beyond the general rule of codecs.h, ReadBmpFrame refuses with AVIERR_BADFORMAT any other
// compression or a compression of another bit count, masks that are not runs of bits inside the
// pixel, top-down run-length data, a bit count other than 1, 2, 4, 8, 16, 24 and 32, and an image
// with an explicit biSizeImage but no rows; a biSizeImage smaller than the rows the header describes is raised to
// their size, so the cached header never claims rows the bits block does not hold. Run-length data
// too short for the frame at 255 pixels a two-byte code are AVIERR_FILEREAD before the frame is
// allocated, as are data that end before the end of the bitmap.
#include "codecs/bit_fields.h"
#include "codecs/byte_order.h"
#include "codecs/codecs.h"
#include "codecs/expand.h"

#include <cstring>

namespace {

constexpr LONG kFileHeaderBytes = 14;
constexpr DWORD kInfoHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr DWORD kCoreHeaderBytes = 12;
constexpr DWORD kMaskBytes = 12;       // red, green, blue masks after a 40-byte header
constexpr DWORD kV4MasksEnd = 56;      // a longer header holds red, green, blue, alpha from 40 on
constexpr DWORD kRunRowsBytes = 256 * 1024;  // bit-field rows converted a run at a time
constexpr DWORD kMaxHeaderBytes = 0x7FFF0000;  // a header longer than this lies past a file's end

enum : DWORD { kBiRle8 = 1, kBiRle4 = 2, kBiBitFields = 3 };

}  // namespace

// Any bit count a row can hold, any side; the format block goes out as it is, colour table and all.
const WriterLimits g_bmpLimits = {kAnyBitCount, kAnySide, kAnySide, false};

namespace {

// The 40 bytes of an info header, little-endian.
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

// What the headers say, read and classified.
struct BmpHeader {
    BITMAPINFOHEADER bih;  // biSize 40 for a core header; biHeight as the file has it
    bool fCore;
    bool fTopDown;
    LONG cRows;
    DWORD dwOffBits;       // bfOffBits as the file has it
    DWORD adwMask[4];      // of bit fields: red, green, blue, alpha
};

// The compressions read, with the bit count each takes (0: any).
struct BmpCompression {
    DWORD dwCompression;
    WORD wBitCount;
    WORD wOtherBitCount;
};

const BmpCompression g_aBmpCompressions[] = {
    {BI_RGB, 0, 0}, {kBiRle8, 8, 8}, {kBiRle4, 4, 4}, {kBiBitFields, 16, 32},
};

bool IsReadCompression(const BITMAPINFOHEADER& bih)
{
    for (const BmpCompression& c : g_aBmpCompressions)
        if (c.dwCompression == bih.biCompression)
            return c.wBitCount == 0 || bih.biBitCount == c.wBitCount || bih.biBitCount == c.wOtherBitCount;
    return false;
}

// The bit counts a DIB's rows are laid out in: a frame of any other (3 or 12 bits, say) is one no
// host can show.
bool IsDibBitCount(WORD wBitCount)
{
    return wBitCount >= 1 && wBitCount <= 32 && ((kDibBitCounts | BitCountFlag(2)) & BitCountFlag(wBitCount)) != 0;
}

// Reads the file header and the info or core header, and the masks of bit fields; the file is
// left at the colour table. Only the bytes a header form needs are read before it is known.
HRESULT ReadBmpHeader(HMMIO hmmio, BmpHeader* ph)
{
    BYTE ab[kFileHeaderBytes + kV4MasksEnd];
    BYTE* pbInfo = ab + kFileHeaderBytes;
    if (!ReadExact(hmmio, ab, kFileHeaderBytes + 4))
        return AVIERR_FILEREAD;
    DWORD cbHeader = GetLeDword(pbInfo);
    ph->fCore = cbHeader == kCoreHeaderBytes;
    if (cbHeader < kInfoHeaderBytes && !ph->fCore)
        return AVIERR_BADFORMAT;
    if (!ReadExact(hmmio, pbInfo + 4, LONG((ph->fCore ? kCoreHeaderBytes : kInfoHeaderBytes) - 4)))
        return AVIERR_FILEREAD;
    ph->dwOffBits = GetLeDword(ab + 10);
    ph->bih = ph->fCore ? ParseCoreHeader(pbInfo) : ParseInfoHeader(pbInfo);
    const BITMAPINFOHEADER& bih = ph->bih;
    if (!IsReadCompression(bih) || !IsDibBitCount(bih.biBitCount))
        return AVIERR_BADFORMAT;
    memset(ph->adwMask, 0, sizeof ph->adwMask);
    if (bih.biCompression == kBiBitFields) {
        // The masks follow a 40-byte header, or lie in a longer one (alpha from a V4 header on).
        DWORD cbIn = bih.biSize > kInfoHeaderBytes ? bih.biSize - kInfoHeaderBytes : kMaskBytes;
        cbIn = cbIn < kV4MasksEnd - kInfoHeaderBytes ? cbIn : kV4MasksEnd - kInfoHeaderBytes;
        if (cbIn < kMaskBytes)
            return AVIERR_BADFORMAT;  // a header that ends among the masks
        if (!ReadExact(hmmio, pbInfo + kInfoHeaderBytes, LONG(cbIn)))
            return AVIERR_FILEREAD;
        for (DWORD i = 0; i < cbIn / 4; i++)
            ph->adwMask[i] = GetLeDword(pbInfo + kInfoHeaderBytes + 4 * i);
        if (bih.biSize > kMaxHeaderBytes)
            return AVIERR_FILEREAD;  // past any file the handler reads
        LONG lAfter = kFileHeaderBytes + LONG(bih.biSize > kInfoHeaderBytes ? bih.biSize : kInfoHeaderBytes + kMaskBytes);
        if (mmioSeek(hmmio, lAfter, SEEK_SET) != lAfter)
            return AVIERR_FILEREAD;
    }
    if (bih.biHeight < 0 && bih.biCompression != BI_RGB && bih.biCompression != kBiBitFields)
        return AVIERR_BADFORMAT;  // run-length data go from the bottom row up
    ph->fTopDown = bih.biHeight < 0;
    ph->cRows = bih.biHeight == LONG(0x80000000) ? 0 : ph->fTopDown ? -bih.biHeight : bih.biHeight;
    return S_OK;
}

// Settles biSizeImage against the rows the header describes (see the top of this file). For
// run-length data biSizeImage is the data's size and is left as it is.
HRESULT SettleImageSize(BITMAPINFOHEADER* pbih, LONG cRows)
{
    DWORD cbRows;
    bool fRle = pbih->biCompression == kBiRle8 || pbih->biCompression == kBiRle4;
    if (pbih->biSizeImage == 0 || fRle) {
        if (!DibImageBytes(pbih->biWidth, cRows, pbih->biBitCount, &cbRows))
            return AVIERR_MEMORY;  // no block holds a negative or absurd size
        if (!fRle)
            pbih->biSizeImage = cbRows;
        return S_OK;
    }
    if (pbih->biWidth <= 0 || cRows <= 0)
        return AVIERR_BADFORMAT;
    if (!DibImageBytes(pbih->biWidth, cRows, pbih->biBitCount, &cbRows) || pbih->biSizeImage > kMaxFrameBytes)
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

// Where the rows start for a file whose header and colour table end at lTableEnd: bfOffBits when
// it lies at or past that end, else lTableEnd; false when bfOffBits lies past the end of the file.
bool FindRows(HMMIO hmmio, const BmpHeader& h, LONG lTableEnd, LONG* plRows)
{
    *plRows = lTableEnd;
    if (h.dwOffBits <= DWORD(lTableEnd))
        return true;
    LONG lPos = mmioSeek(hmmio, 0, SEEK_CUR);
    LONG lEnd = mmioSeek(hmmio, 0, SEEK_END);
    if (lPos < 0 || lEnd < 0 || mmioSeek(hmmio, lPos, SEEK_SET) != lPos || h.dwOffBits > DWORD(lEnd))
        return false;
    *plRows = LONG(h.dwOffBits);
    return true;
}

// Moves from the end of the colour table to the rows and checks that cbRows bytes follow them.
HRESULT SeekRows(HMMIO hmmio, const BmpHeader& h, DWORD cbRows)
{
    LONG lTableEnd = mmioSeek(hmmio, 0, SEEK_CUR), lRows;
    DWORD cbLeft;
    if (lTableEnd < 0 || !FindRows(hmmio, h, lTableEnd, &lRows) || mmioSeek(hmmio, lRows, SEEK_SET) != lRows ||
        !BytesLeft(hmmio, &cbLeft) || cbLeft < cbRows)
        return AVIERR_FILEREAD;
    return S_OK;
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

// Turns cRows rows of cbStride bytes over in place.
void TurnRowsOver(BYTE* pb, LONG cRows, DWORD cbStride)
{
    BYTE* pbLow = pb;
    BYTE* pbHigh = pb + DWORD(cRows - 1) * cbStride;
    for (; pbLow < pbHigh; pbLow += cbStride, pbHigh -= cbStride)
        ExchangeBytes(pbLow, pbHigh, cbStride);
}

// Uncompressed rows: the header (of biSize bytes) and the colour table as the file has them, then
// the rows, turned over when the file holds the top row first.
HRESULT ReadPlainBmp(CFrameCache* pfc, CMmioHandle* pfile, BmpHeader* ph)
{
    HMMIO hmmio = pfile->Get();
    BITMAPINFOHEADER& bih = ph->bih;
    HRESULT hr = SettleImageSize(&bih, ph->cRows);
    if (hr != S_OK)
        return hr;
    if (bih.biClrUsed == 0 && bih.biBitCount <= 8)
        bih.biClrUsed = DWORD(1) << bih.biBitCount;
    bool fCore = ph->fCore;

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
    bih.biHeight = ph->cRows;
    memcpy(pfc->m_lpFormat, &bih, kInfoHeaderBytes);
    BYTE* pbFormat = reinterpret_cast<BYTE*>(pfc->m_lpFormat);
    if (fCore)
        hr = ReadCoreColors(hmmio, reinterpret_cast<RGBQUAD*>(pbFormat + kInfoHeaderBytes), bih.biClrUsed);
    else if (!ReadExact(hmmio, pbFormat + kInfoHeaderBytes, LONG(cbFormat - kInfoHeaderBytes)))
        hr = AVIERR_FILEREAD;
    if (hr == S_OK)
        hr = SeekRows(hmmio, *ph, bih.biSizeImage);
    if (hr != S_OK)
        return hr;

    // The rows follow as the bits block holds them, or top row first for the copy out to turn
    // over: they may stay in the file until asked for.
    pfc->m_cbBits = bih.biSizeImage;
    pfc->m_rowOrder = ph->fTopDown ? kRowsTopDown : kRowsBottomUp;
    LONG lRows = mmioSeek(hmmio, 0, SEEK_CUR);
    if (lRows >= 0 && DeferFrameRows(pfc, pfile, lRows))
        return S_OK;
    if (GrowFrameBits(pfc, bih.biSizeImage) != S_OK)
        return AVIERR_MEMORY;
    if (!ReadExact(hmmio, pfc->m_lpBits, LONG(bih.biSizeImage)))
        return AVIERR_FILEREAD;
    if (ph->fTopDown) {
        DWORD cbStride;
        DibRowBytes(bih.biWidth, bih.biBitCount, &cbStride);  // checked by SettleImageSize
        TurnRowsOver(pfc->m_lpBits, ph->cRows, cbStride);
    }
    return S_OK;
}

// Run-length data: the colour table (entries of 4 bytes), then biSizeImage bytes of codes (the
// rest of the file when 0), decoded from the frame's copy block into rows cleared first.
HRESULT ReadRleBmp(CFrameCache* pfc, HMMIO hmmio, BmpHeader* ph)
{
    BITMAPINFOHEADER& bih = ph->bih;
    HRESULT hr = SettleImageSize(&bih, ph->cRows);
    if (hr != S_OK)
        return hr;
    DWORD cColors = bih.biClrUsed == 0 || bih.biClrUsed > (DWORD(1) << bih.biBitCount) ? DWORD(1) << bih.biBitCount
                                                                                       : bih.biClrUsed;
    DWORD cbTable = bih.biClrUsed == 0 ? cColors * 4 : 0, cbRows, cbLeft, cbData;
    if (bih.biClrUsed != 0 && !CheckedMultiply(bih.biClrUsed, 4, &cbTable))
        return AVIERR_MEMORY;
    DibImageBytes(bih.biWidth, ph->cRows, bih.biBitCount, &cbRows);  // checked by SettleImageSize
    if (bih.biSize > kMaxHeaderBytes)
        return AVIERR_FILEREAD;  // past any file the handler reads
    LONG lHeaderEnd = kFileHeaderBytes + LONG(bih.biSize), lData;
    if (mmioSeek(hmmio, lHeaderEnd, SEEK_SET) != lHeaderEnd || !BytesLeft(hmmio, &cbLeft) || cbLeft < cbTable ||
        !FindRows(hmmio, *ph, lHeaderEnd + LONG(cbTable), &lData))
        return AVIERR_FILEREAD;
    DWORD cbDataLeft = cbLeft - DWORD(lData - lHeaderEnd);  // FindRows keeps lData within the file
    cbData = bih.biSizeImage != 0 ? bih.biSizeImage : cbDataLeft;
    // Each two-byte code fills at most 255 pixels (moves and the end of the bitmap skip pixels,
    // but a frame the data cannot fill is not allocated for them).
    unsigned long long cPixels = static_cast<unsigned long long>(bih.biWidth) * DWORD(ph->cRows);
    if (cbData > cbDataLeft || cPixels > (cbData / 2 + 1) * 255ULL)
        return AVIERR_FILEREAD;

    FrameShape shape = {bih.biWidth, ph->cRows, bih.biBitCount, cbRows, cColors, cColors};
    hr = BeginFrame(pfc, shape);
    if (hr != S_OK)
        return hr;
    RGBQUAD* prgbq = FrameColors(pfc);
    if (!ReadExact(hmmio, prgbq, LONG(cColors * 4)) || mmioSeek(hmmio, lData, SEEK_SET) != lData)
        return AVIERR_FILEREAD;
    if (GrowCopyBlock(pfc, cbData) != S_OK)
        return AVIERR_MEMORY;
    if (!ReadExact(hmmio, pfc->m_lpCopy, LONG(cbData)))
        return AVIERR_FILEREAD;
    memset(pfc->m_lpBits, 0, cbRows);
    return DecodeBmpRle(pfc->m_lpCopy, cbData, bih.biBitCount, DWORD(bih.biWidth), DWORD(ph->cRows), cbRows / DWORD(ph->cRows),
                        pfc->m_lpBits);
}

// Bit-field pixels: any colour table is passed over; the rows are read a run at a time into a
// work block and converted to their places.
HRESULT ReadBitFieldsBmp(CFrameCache* pfc, HMMIO hmmio, BmpHeader* ph)
{
    BITMAPINFOHEADER& bih = ph->bih;
    BitFields fields;
    HRESULT hr = DescribeBitFields(ph->adwMask, bih.biBitCount, &fields);
    if (hr != S_OK)
        return hr;
    UINT cbTo = bih.biBitCount == 16 ? 3 : 4;
    DWORD cbInStride, cbOutStride, cbOut, cbIn, cbTable, cbNeeded, cbLeft;
    if (bih.biWidth <= 0 || ph->cRows <= 0 || !DibRowBytes(bih.biWidth, bih.biBitCount, &cbInStride) ||
        !DibImageBytes(bih.biWidth, ph->cRows, bih.biBitCount, &cbIn) ||
        !DibImageBytes(bih.biWidth, ph->cRows, cbTo * 8, &cbOut) || !CheckedMultiply(bih.biClrUsed, 4, &cbTable) ||
        !CheckedAdd(cbTable, cbIn, &cbNeeded))
        return AVIERR_MEMORY;
    DibRowBytes(bih.biWidth, cbTo * 8, &cbOutStride);
    if (!BytesLeft(hmmio, &cbLeft) || cbLeft < cbNeeded || mmioSeek(hmmio, LONG(cbTable), SEEK_CUR) < 0)
        return AVIERR_FILEREAD;
    hr = SeekRows(hmmio, *ph, cbIn);
    if (hr != S_OK)
        return hr;

    hr = BeginFrame(pfc, {bih.biWidth, ph->cRows, WORD(cbTo * 8), cbOut, 0, 0});
    if (hr != S_OK)
        return hr;
    DWORD cRun = kRunRowsBytes / cbInStride != 0 ? kRunRowsBytes / cbInStride : 1;
    cRun = cRun < DWORD(ph->cRows) ? cRun : DWORD(ph->cRows);
    CWorkBlock rows;
    if (!rows.Alloc(SIZE_T(cRun) * cbInStride, GMEM_FIXED))
        return AVIERR_MEMORY;
    for (DWORD iRow = 0; iRow < DWORD(ph->cRows); iRow += cRun) {
        DWORD n = DWORD(ph->cRows) - iRow < cRun ? DWORD(ph->cRows) - iRow : cRun;
        if (!ReadExact(hmmio, rows.Bytes(), LONG(n * cbInStride)))
            return AVIERR_FILEREAD;
        for (DWORD j = 0; j < n; j++) {
            DWORD iFileRow = iRow + j;  // bits row iFileRow, or counted from the top when top-down
            DWORD iTo = ph->fTopDown ? DWORD(ph->cRows) - 1 - iFileRow : iFileRow;
            BYTE* pbTo = pfc->m_lpBits + iTo * cbOutStride;
            ConvertBitFieldsRow(fields, rows.Bytes() + j * cbInStride, pbTo, DWORD(bih.biWidth), cbTo);
            memset(pbTo + DWORD(bih.biWidth) * cbTo, 0, cbOutStride - DWORD(bih.biWidth) * cbTo);
        }
    }
    return S_OK;
}

// The reader's work on an open file; the caller closes it, unless the rows stay in it.
HRESULT ReadBmp(CFrameCache* pfc, CMmioHandle* pfile)
{
    HMMIO hmmio = pfile->Get();
    BmpHeader h;
    HRESULT hr = ReadBmpHeader(hmmio, &h);
    if (hr != S_OK)
        return hr;
    switch (h.bih.biCompression) {
    case kBiRle8:
    case kBiRle4: return ReadRleBmp(pfc, hmmio, &h);
    case kBiBitFields: return ReadBitFieldsBmp(pfc, hmmio, &h);
    default: return ReadPlainBmp(pfc, pfile, &h);
    }
}

}  // namespace

HRESULT ReadBmpFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    return ReadBmp(pfc, &file);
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
