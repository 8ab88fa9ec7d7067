// Targa files. Read: colour-mapped, true-colour and greyscale images of 1, 8, 15, 16, 24 and 32
// bits per pixel, plain or run-length coded, in either row order and either pixel direction;
// greyscale pixels of 16 bits are grey and alpha, and become 8-bit grey as 32-bit pixels lose
// their fourth byte.
// Written: 8-bit frames with a 24-bit colour map, 16- and 24-bit frames, all plain and bottom-up.
// Beyond the rule of codecs.h: a file too short for the rows its header claims is AVIERR_FILEREAD
// before anything is allocated.
#include "codecs/byte_order.h"
#include "codecs/codecs.h"

#include <cstring>

namespace {

constexpr LONG kTgaHeaderBytes = 18;
constexpr BYTE kTgaTopDown = 0x20;      // image descriptor: the first row is the top row
constexpr BYTE kTgaRightToLeft = 0x10;  // image descriptor: pixels run right to left
constexpr BYTE kTgaRunPacket = 0x80;
constexpr LONG kTgaLongestPacket = 128;
constexpr LONG kTgaLargestField = 65535;

// What each pixel depth becomes. Run-length counts count pixels, except at depth 1, where they
// count bytes of packed pixels.
struct TgaDepth {
    BYTE bDepth;
    bool fGrey;  // the row is for greyscale images only
    WORD wBitCount;
    LONG cbFileUnit;  // bytes a counted unit takes in the file
    LONG cbRowUnit;   // bytes it takes in the row of the bits block
};

const TgaDepth g_aTgaDepths[] = {
    {1, false, 1, 1, 1},   {8, false, 8, 1, 1},   {15, false, 16, 2, 2}, {16, true, 8, 2, 1},
    {16, false, 16, 2, 2}, {24, false, 24, 3, 3}, {32, false, 24, 4, 3},
};

// What the header says, checked.
struct TgaFrame {
    BYTE bImageType;
    BYTE bDescriptor;
    LONG lWidth;
    LONG lHeight;
    const TgaDepth* pDepth;
    LONG cUnitsPerRow;  // bytes at depth 1, else pixels
    DWORD cbStride;
    DWORD cbImage;
    LONG cColors;
    LONG lFirstEntry;   // the colour map: where it goes in the table, its entries and their size
    LONG cEntries;
    LONG cbEntry;
    bool fUseMap;       // the map becomes the colour table; otherwise it is skipped
    LONG lMapStart;
    LONG lDataStart;
};

// The packet being decoded; it may carry on into the next row.
struct TgaPacket {
    LONG cLeft;
    bool fRun;
    BYTE abValue[4];
};

bool IsRunLengthType(BYTE bImageType) { return bImageType >= 9; }

// The first row for the depth that suits the image type (greyscale rows come first).
const TgaDepth* FindTgaDepth(BYTE bDepth, bool fGrey)
{
    for (const TgaDepth& depth : g_aTgaDepths) {
        if (depth.bDepth == bDepth && (fGrey || !depth.fGrey))
            return &depth;
    }
    return nullptr;
}

// The map is the colour table of colour-mapped images and of greyscale images that carry one;
// one-bit images are black and white, and 8-bit images without a map to use get the grey ramp.
bool UsesColorMap(const BYTE* pbHeader, const TgaDepth* pDepth)
{
    BYTE bImageType = pbHeader[2] & ~0x08;
    return pbHeader[1] != 0 && pDepth->wBitCount == 8 && (bImageType == 1 || bImageType == 3);
}

HRESULT ParseTgaMap(const BYTE* pbHeader, TgaFrame* pf)
{
    pf->lFirstEntry = GetLeWord(pbHeader + 3);
    pf->cEntries = pbHeader[1] != 0 ? GetLeWord(pbHeader + 5) : 0;
    pf->fUseMap = pf->cEntries > 0 && UsesColorMap(pbHeader, pf->pDepth);
    pf->cbEntry = (pbHeader[7] + 7) / 8;
    BYTE bEntryBits = pbHeader[7];
    if (pf->fUseMap && bEntryBits != 15 && bEntryBits != 16 && bEntryBits != 24)
        return AVIERR_BADFORMAT;
    pf->lMapStart = kTgaHeaderBytes + pbHeader[0];
    pf->lDataStart = pf->lMapStart + pf->cEntries * pf->cbEntry;
    return S_OK;
}

// The fewest bytes the image data can take: plain rows, or packets of at most 128 units that may
// run on across rows.
DWORD LeastTgaData(const TgaFrame& f)
{
    DWORD cUnits = DWORD(f.cUnitsPerRow) * DWORD(f.lHeight);  // within the image's bytes, checked
    if (!IsRunLengthType(f.bImageType))
        return cUnits * DWORD(f.pDepth->cbFileUnit);
    DWORD cPackets = (cUnits + kTgaLongestPacket - 1) / kTgaLongestPacket;
    return cPackets * DWORD(1 + f.pDepth->cbFileUnit);
}

// Checks the header against the format and the file's length before anything is allocated.
HRESULT ParseTgaHeader(const BYTE* pbHeader, LONG cbFile, TgaFrame* pf)
{
    pf->bImageType = pbHeader[2];
    pf->bDescriptor = pbHeader[17];
    pf->lWidth = GetLeWord(pbHeader + 12);
    pf->lHeight = GetLeWord(pbHeader + 14);
    BYTE bPlainType = pf->bImageType & ~0x08;
    pf->pDepth = FindTgaDepth(pbHeader[16], bPlainType == 3);
    if ((pf->bImageType & ~0x0B) != 0 || bPlainType < 1 || bPlainType > 3 || pf->pDepth == nullptr ||
        pf->lWidth == 0 || pf->lHeight == 0)
        return AVIERR_BADFORMAT;
    WORD wBitCount = pf->pDepth->wBitCount;
    pf->cUnitsPerRow = wBitCount == 1 ? (pf->lWidth + 7) / 8 : pf->lWidth;
    pf->cColors = wBitCount <= 8 ? 1 << wBitCount : 0;
    if (!DibRowBytes(pf->lWidth, wBitCount, &pf->cbStride) ||
        !DibImageBytes(pf->lWidth, pf->lHeight, wBitCount, &pf->cbImage))
        return AVIERR_MEMORY;
    HRESULT hr = ParseTgaMap(pbHeader, pf);
    if (hr != S_OK)
        return hr;
    if (pf->lDataStart > cbFile || LeastTgaData(*pf) > DWORD(cbFile - pf->lDataStart))
        return AVIERR_FILEREAD;
    return S_OK;
}

BYTE FiveBitsToByte(UINT v) { return BYTE((v & 0x1F) << 3 | (v & 0x1F) >> 2); }

RGBQUAD TgaMapEntry(const BYTE* pb, LONG cbEntry)
{
    RGBQUAD q = {};
    if (cbEntry == 3) {
        q.rgbBlue = pb[0];
        q.rgbGreen = pb[1];
        q.rgbRed = pb[2];
        return q;
    }
    // Five bits a channel, repeated downwards so that 31 is 255, as Pillow and ffmpeg read them.
    WORD w = GetLeWord(pb);
    q.rgbRed = FiveBitsToByte(w >> 10);
    q.rgbGreen = FiveBitsToByte(w >> 5);
    q.rgbBlue = FiveBitsToByte(w);
    return q;
}

// Map entry i belongs at table entry first + i; entries past the table's end are dropped.
HRESULT ReadTgaMap(HMMIO hmmio, const TgaFrame& f, RGBQUAD* prgbq)
{
    CWorkBlock map;
    LONG cbMap = f.cEntries * f.cbEntry;
    if (!map.Alloc(SIZE_T(cbMap), GPTR))
        return AVIERR_MEMORY;
    if (mmioSeek(hmmio, f.lMapStart, SEEK_SET) != f.lMapStart || !ReadExact(hmmio, map.Bytes(), cbMap))
        return AVIERR_FILEREAD;
    for (LONG i = 0; i < f.cEntries && f.lFirstEntry + i < f.cColors; i++)
        prgbq[f.lFirstEntry + i] = TgaMapEntry(map.Bytes() + i * f.cbEntry, f.cbEntry);
    return S_OK;
}

HRESULT SetTgaColors(HMMIO hmmio, const TgaFrame& f, RGBQUAD* prgbq)
{
    memset(prgbq, 0, sizeof(RGBQUAD) * size_t(f.cColors));
    if (f.fUseMap)
        return ReadTgaMap(hmmio, f, prgbq);
    for (LONG i = 0; i < f.cColors; i++) {
        BYTE b = f.cColors == 2 ? BYTE(i * 255) : BYTE(i);
        prgbq[i].rgbBlue = prgbq[i].rgbGreen = prgbq[i].rgbRed = b;
    }
    return S_OK;
}

// Reads c units as stored; 32-bit pixels lose their fourth byte.
HRESULT ReadTgaPixels(CByteSource* psrc, const TgaFrame& f, BYTE* pbOut, LONG c)
{
    if (f.pDepth->cbFileUnit == f.pDepth->cbRowUnit)
        return psrc->Bytes(pbOut, c * f.pDepth->cbRowUnit) ? S_OK : AVIERR_FILEREAD;
    for (LONG i = 0; i < c; i++) {
        BYTE abPixel[4];
        if (!psrc->Few(abPixel, f.pDepth->cbFileUnit))
            return AVIERR_FILEREAD;
        memcpy(pbOut + i * f.pDepth->cbRowUnit, abPixel, size_t(f.pDepth->cbRowUnit));
    }
    return S_OK;
}

// Repeats one unit of 1, 2 or 3 bytes c times. Each size is spelled out and the value held in
// locals: a call, or a reload of the value after each store, per pixel would cost more than it.
void FillTgaRun(BYTE* pb, const BYTE* pbValue, LONG cbUnit, LONG c)
{
    BYTE b0 = pbValue[0], b1 = pbValue[1], b2 = pbValue[2];
    if (cbUnit == 1) {
        memset(pb, b0, size_t(c));
    } else if (cbUnit == 2) {
        for (LONG i = 0; i < c; i++, pb += 2) {
            pb[0] = b0;
            pb[1] = b1;
        }
    } else {
        for (LONG i = 0; i < c; i++, pb += 3) {
            pb[0] = b0;
            pb[1] = b1;
            pb[2] = b2;
        }
    }
}

// ---- Packets decoded straight from the memory copy ----
// The inner loops of the run-length reader. Units are kIn bytes in the file and kOut in the rows.
// Most packets are short: while there is room in the span (and in the copy), one is stored as a
// fixed four chunks of 16 bytes that may reach past it into the span, later packets writing over
// that, which costs less than a loop whose length the processor cannot foresee. Near the span's
// end every byte is placed exactly. Nothing is read past the copy or written past the span.

constexpr LONG kChunk = 16;
constexpr LONG kFixedBytes = 4 * kChunk;

// A run of c units of the value at pbValue, where the span has cbRoom bytes from pb on.
template <int kOut>
void PutTgaRun(BYTE* pb, const BYTE* pbValue, LONG c, LONG cbRoom)
{
    // A chunk holds a whole number of units (5 of 3 bytes), and the chunks step by that.
    constexpr LONG kStep = kChunk / kOut * kOut;
    LONG cb = c * kOut;
    BYTE abChunk[kChunk];
    for (LONG i = 0; i < kChunk; i++)
        abChunk[i] = pbValue[i % kOut];
    if (cb <= 4 * kStep && cbRoom >= 3 * kStep + kChunk) {
        for (LONG i = 0; i < 4; i++)
            memcpy(pb + i * kStep, abChunk, kChunk);
    } else if (kOut == 1) {
        memset(pb, pbValue[0], size_t(cb));
    } else if (cbRoom - cb >= kChunk) {
        for (LONG i = 0; i < cb; i += kStep)
            memcpy(pb + i, abChunk, kChunk);
    } else {
        for (LONG i = 0; i < cb; i += kOut)
            memcpy(pb + i, pbValue, kOut);
    }
}

// Copies c units, read from pbIn (cbInLeft bytes left in the copy), to pb (cbRoom bytes left in the span).
template <int kIn, int kOut>
void PutTgaRaw(BYTE* pb, const BYTE* pbIn, LONG c, LONG cbRoom, LONG cbInLeft)
{
    if (kIn != kOut) {  // 32-bit pixels lose their fourth byte, grey and alpha its alpha
        for (LONG i = 0; i < c; i++)
            memcpy(pb + i * kOut, pbIn + i * kIn, kOut);
        return;
    }
    LONG cb = c * kOut;
    if (cb <= kFixedBytes && cbRoom >= kFixedBytes && cbInLeft >= kFixedBytes)
        memcpy(pb, pbIn, kFixedBytes);
    else
        memcpy(pb, pbIn, size_t(cb));
}

// Fills c units at pbOut from the packets at *ppbIn (pbEnd ends the copy), starting with what is
// left of the packet *pk; a packet that outlasts the units is kept in *pk for the next span.
template <int kIn, int kOut>
HRESULT DecodeTgaPackets(const BYTE** ppbIn, const BYTE* pbEnd, TgaPacket* pk, BYTE* pbOut, LONG c)
{
    const BYTE* pbIn = *ppbIn;
    BYTE* pbSpanEnd = pbOut + c * kOut;
    LONG cLeft = pk->cLeft;
    bool fRun = pk->fRun;
    BYTE abValue[4];
    memcpy(abValue, pk->abValue, sizeof abValue);
    while (pbOut != pbSpanEnd) {
        if (cLeft == 0) {
            if (pbIn == pbEnd)
                return AVIERR_FILEREAD;
            BYTE bHeader = *pbIn++;
            cLeft = (bHeader & ~kTgaRunPacket) + 1;
            fRun = (bHeader & kTgaRunPacket) != 0;
            if (fRun) {
                if (pbEnd - pbIn < kIn)
                    return AVIERR_FILEREAD;
                memcpy(abValue, pbIn, kOut);
                pbIn += kIn;
            }
        }
        LONG cbRoom = LONG(pbSpanEnd - pbOut);
        LONG cTake = cLeft < cbRoom / kOut ? cLeft : cbRoom / kOut;
        if (fRun) {
            PutTgaRun<kOut>(pbOut, abValue, cTake, cbRoom);
        } else {
            LONG cbInLeft = LONG(pbEnd - pbIn);
            if (cbInLeft / kIn < cTake)
                return AVIERR_FILEREAD;
            PutTgaRaw<kIn, kOut>(pbOut, pbIn, cTake, cbRoom, cbInLeft);
            pbIn += cTake * kIn;
        }
        pbOut += cTake * kOut;
        cLeft -= cTake;
    }
    *ppbIn = pbIn;
    pk->cLeft = cLeft;
    pk->fRun = fRun;
    memcpy(pk->abValue, abValue, sizeof abValue);
    return S_OK;
}

// The decoder for the depth's unit sizes, on the copy the source reads.
HRESULT DecodeTgaSpan(CByteSource* psrc, const TgaFrame& f, TgaPacket* pk, BYTE* pbOut, LONG c)
{
    const BYTE* pbIn = psrc->Next();
    HRESULT hr;
    switch (f.pDepth->cbFileUnit) {
    case 1:
        hr = DecodeTgaPackets<1, 1>(&pbIn, psrc->End(), pk, pbOut, c);
        break;
    case 2:
        hr = f.pDepth->cbRowUnit == 1 ? DecodeTgaPackets<2, 1>(&pbIn, psrc->End(), pk, pbOut, c)
                                      : DecodeTgaPackets<2, 2>(&pbIn, psrc->End(), pk, pbOut, c);
        break;
    case 3:
        hr = DecodeTgaPackets<3, 3>(&pbIn, psrc->End(), pk, pbOut, c);
        break;
    default:
        hr = DecodeTgaPackets<4, 3>(&pbIn, psrc->End(), pk, pbOut, c);
        break;
    }
    psrc->MoveTo(pbIn);
    return hr;
}

// Fills c units from packets; a packet that outlasts them is kept for the next row.
HRESULT ReadTgaPackets(CByteSource* psrc, const TgaFrame& f, TgaPacket* pk, BYTE* pbOut, LONG c)
{
    if (psrc->Next() != nullptr)
        return DecodeTgaSpan(psrc, f, pk, pbOut, c);
    LONG cbUnit = f.pDepth->cbRowUnit;
    while (c > 0) {
        if (pk->cLeft == 0) {
            BYTE bHeader;
            if (!psrc->Byte(&bHeader))
                return AVIERR_FILEREAD;
            pk->cLeft = (bHeader & ~kTgaRunPacket) + 1;
            pk->fRun = (bHeader & kTgaRunPacket) != 0;
            if (pk->fRun && !psrc->Few(pk->abValue, f.pDepth->cbFileUnit))
                return AVIERR_FILEREAD;
        }
        LONG cTake = pk->cLeft < c ? pk->cLeft : c;
        if (!pk->fRun && ReadTgaPixels(psrc, f, pbOut, cTake) != S_OK)
            return AVIERR_FILEREAD;
        if (pk->fRun)
            FillTgaRun(pbOut, pk->abValue, cbUnit, cTake);
        pbOut += cTake * cbUnit;
        pk->cLeft -= cTake;
        c -= cTake;
    }
    return S_OK;
}

HRESULT ReadTgaRow(CByteSource* psrc, const TgaFrame& f, TgaPacket* pk, BYTE* pbRow)
{
    DWORD cbPixels = DWORD(f.cUnitsPerRow * f.pDepth->cbRowUnit);
    memset(pbRow + cbPixels, 0, f.cbStride - cbPixels);
    if (IsRunLengthType(f.bImageType))
        return ReadTgaPackets(psrc, f, pk, pbRow, f.cUnitsPerRow);
    return ReadTgaPixels(psrc, f, pbRow, f.cUnitsPerRow);
}

void SwapTgaBits(BYTE* pbRow, LONG x, LONG y)
{
    BYTE bMaskX = BYTE(0x80 >> (x % 8));
    BYTE bMaskY = BYTE(0x80 >> (y % 8));
    bool fX = (pbRow[x / 8] & bMaskX) != 0;
    bool fY = (pbRow[y / 8] & bMaskY) != 0;
    pbRow[x / 8] = BYTE(fY ? pbRow[x / 8] | bMaskX : pbRow[x / 8] & ~bMaskX);
    pbRow[y / 8] = BYTE(fX ? pbRow[y / 8] | bMaskY : pbRow[y / 8] & ~bMaskY);
}

// Reverses the row's pixels in place: bits at depth 1, else whole pixels of the row.
void MirrorTgaRow(const TgaFrame& f, BYTE* pbRow)
{
    LONG cb = f.pDepth->cbRowUnit;
    for (LONG x = 0, y = f.lWidth - 1; x < y; x++, y--) {
        if (f.pDepth->wBitCount == 1) {
            SwapTgaBits(pbRow, x, y);
            continue;
        }
        BYTE abPixel[4];
        memcpy(abPixel, pbRow + x * cb, size_t(cb));
        memcpy(pbRow + x * cb, pbRow + y * cb, size_t(cb));
        memcpy(pbRow + y * cb, abPixel, size_t(cb));
    }
}

// Rows that lie bottom-up, left to right and without pad bytes are one span of the bits block.
bool IsOneSpan(const TgaFrame& f)
{
    return !(f.bDescriptor & (kTgaTopDown | kTgaRightToLeft)) &&
           f.cbStride == DWORD(f.cUnitsPerRow * f.pDepth->cbRowUnit);
}

HRESULT ReadTgaRows(CFrameCache* pfc, CByteSource* psrc, const TgaFrame& f)
{
    TgaPacket packet = {};
    if (IsRunLengthType(f.bImageType) && psrc->Next() != nullptr && IsOneSpan(f))
        return DecodeTgaSpan(psrc, f, &packet, pfc->m_lpBits, LONG(f.cbImage / DWORD(f.pDepth->cbRowUnit)));
    bool fTopDown = (f.bDescriptor & kTgaTopDown) != 0;
    for (LONG r = 0; r < f.lHeight; r++) {
        BYTE* pbRow = pfc->m_lpBits + DWORD(fTopDown ? f.lHeight - 1 - r : r) * f.cbStride;
        if (ReadTgaRow(psrc, f, &packet, pbRow) != S_OK)
            return AVIERR_FILEREAD;
        if (f.bDescriptor & kTgaRightToLeft)
            MirrorTgaRow(f, pbRow);
    }
    return S_OK;
}

// Plain rows stored as the bits block holds them need no memory copy: they are read from the
// file as they lie, in one read where they fill the block's rows, left to right. Bottom-up ones are
// then where they belong; top-down ones of 8 bits or more stay in file order for the copy out of
// the cache to turn over. Either kind may also stay in the file until the host asks for them.
bool IsStoredAsRows(const TgaFrame& f)
{
    return !IsRunLengthType(f.bImageType) && f.pDepth->cbFileUnit == f.pDepth->cbRowUnit;
}

HRESULT ReadStoredTgaRows(CFrameCache* pfc, CMmioHandle* pfile, const TgaFrame& f)
{
    bool fFill = f.cbStride == DWORD(f.cUnitsPerRow * f.pDepth->cbRowUnit);
    bool fTopDown = (f.bDescriptor & kTgaTopDown) != 0;
    bool fMirror = (f.bDescriptor & kTgaRightToLeft) != 0;
    bool fTurnOnCopy = fTopDown && !fMirror && f.pDepth->wBitCount >= 8;
    if (fFill && (fTurnOnCopy || !fTopDown)) {
        pfc->m_rowOrder = fTopDown ? kRowsTopDown : kRowsBottomUp;
        if (!fMirror && DeferFrameRows(pfc, pfile, f.lDataStart))
            return S_OK;
    }
    HMMIO hmmio = pfile->Get();
    if (mmioSeek(hmmio, f.lDataStart, SEEK_SET) != f.lDataStart)
        return AVIERR_FILEREAD;
    if (!fFill || (fTopDown && !fTurnOnCopy)) {
        CByteSource source(hmmio);
        return ReadTgaRows(pfc, &source, f);
    }
    if (!ReadExact(hmmio, pfc->m_lpBits, LONG(f.cbImage)))
        return AVIERR_FILEREAD;
    for (LONG r = 0; fMirror && r < f.lHeight; r++)  // bottom-up rows here
        MirrorTgaRow(f, pfc->m_lpBits + DWORD(r) * f.cbStride);
    return S_OK;
}

}  // namespace

// Frames of 8, 16 and 24 bits whose sides fit the header's 16-bit fields, with a whole colour map.
const WriterLimits g_tgaLimits = {BitCountFlag(8) | BitCountFlag(16) | BitCountFlag(24), kTgaLargestField,
                                  kTgaLargestField, true};

namespace {

void FillTgaFileHeader(const WriterFrame& o, BYTE* pbHeader)
{
    bool fMapped = o.pbih->biBitCount == 8;
    memset(pbHeader, 0, kTgaHeaderBytes);
    pbHeader[1] = fMapped ? 1 : 0;
    pbHeader[2] = fMapped ? 1 : 2;
    PutLeWord(pbHeader + 5, o.cColors);
    pbHeader[7] = fMapped ? 24 : 0;
    PutLeWord(pbHeader + 12, o.lWidth);
    PutLeWord(pbHeader + 14, o.cRows);
    pbHeader[16] = BYTE(o.pbih->biBitCount);
}

HRESULT WriteTgaMap(HMMIO hmmio, const WriterFrame& o)
{
    BYTE abMap[256 * 3];
    for (LONG i = 0; i < o.cColors; i++) {
        abMap[3 * i] = o.prgbq[i].rgbBlue;
        abMap[3 * i + 1] = o.prgbq[i].rgbGreen;
        abMap[3 * i + 2] = o.prgbq[i].rgbRed;
    }
    return WriteExact(hmmio, abMap, 3 * o.cColors) ? S_OK : AVIERR_FILEWRITE;
}

// The bottom row first, whichever way the buffer holds its rows; bottom-up rows without pad bytes
// go in one write, as they lie.
HRESULT WriteTgaRows(HMMIO hmmio, const WriterFrame& o, const BYTE* pbBits)
{
    LONG cbRow = o.lWidth * (o.pbih->biBitCount / 8);  // the pixels of a row, without the pad
    if (!o.fTopDown && DWORD(cbRow) == o.cbStride)
        return WriteExact(hmmio, pbBits, LONG(o.cbStride * DWORD(o.cRows))) ? S_OK : AVIERR_FILEWRITE;
    for (LONG b = 0; b < o.cRows; b++) {
        const BYTE* pbRow = pbBits + DWORD(o.fTopDown ? o.cRows - 1 - b : b) * o.cbStride;
        if (!WriteExact(hmmio, pbRow, cbRow))
            return AVIERR_FILEWRITE;
    }
    return S_OK;
}

}  // namespace

HRESULT ReadTgaFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    BYTE abHeader[kTgaHeaderBytes];
    if (!ReadExact(file.Get(), abHeader, kTgaHeaderBytes))
        return AVIERR_FILEREAD;
    LONG cbFile = mmioSeek(file.Get(), 0, SEEK_END);
    if (cbFile < kTgaHeaderBytes)
        return AVIERR_FILEREAD;
    TgaFrame frame;
    HRESULT hr = ParseTgaHeader(abHeader, cbFile, &frame);
    if (hr != S_OK)
        return hr;

    FrameShape shape = {frame.lWidth, frame.lHeight, frame.pDepth->wBitCount, frame.cbImage, DWORD(frame.cColors), 0};
    if (BeginFrame(pfc, shape) != S_OK)
        return AVIERR_MEMORY;
    hr = SetTgaColors(file.Get(), frame, FrameColors(pfc));
    if (hr != S_OK)
        return hr;

    if (IsStoredAsRows(frame))
        return ReadStoredTgaRows(pfc, &file, frame);
    CByteSource source(file.Get());  // without a copy the rows come from the file itself
    if (SwitchToMemoryCopy(pfc, file.Address(), frame.lDataStart, &source) == AVIERR_FILEREAD)
        return AVIERR_FILEREAD;
    return ReadTgaRows(pfc, &source, frame);
}

HRESULT WriteTgaFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    WriterFrame out;
    HRESULT hr = CheckWriterFrame(lpFormat, cbFormat, pbBits, cbBits, g_tgaLimits, &out);
    if (hr != S_OK)
        return hr;
    BYTE abHeader[kTgaHeaderBytes];
    FillTgaFileHeader(out, abHeader);
    if (!WriteExact(hmmio, abHeader, kTgaHeaderBytes))
        return AVIERR_FILEWRITE;
    if (out.cColors > 0 && WriteTgaMap(hmmio, out) != S_OK)
        return AVIERR_FILEWRITE;
    return WriteTgaRows(hmmio, out, pbBits);
}
