// The GIF reader: the first image of a file of either published version, as an 8-bit packed DIB.
#include "codecs/codecs.h"

#include <cstring>

namespace {

constexpr int kGifHeaderBytes = 13;     // signature, version, logical screen descriptor
constexpr int kGifDescriptorBytes = 9;  // image descriptor after its separator
constexpr int kGifMaxEntries = 256;
constexpr int kGifMaxCodes = 4096;      // codes of 12 bits
// One more than the codes, twice: the step that finds a full table writes suffix 4096 and prefix
// 4097 before it refuses the data.
constexpr int kGifTableEntries = kGifMaxCodes + 2;
// Two carried-over bytes, a sub-block of 255, and one spare so a three-byte read at the last byte
// stays inside.
constexpr int kGifInputBytes = 260;
constexpr int kGifMinCodeSize = 2;
constexpr int kGifMaxCodeSize = 8;
// Every code has at least 3 bits and no string is longer than the table: the most pixels a byte
// of image data can stand for, for the check of a header against the file's length.
constexpr DWORD kGifMaxPixelsPerCode = kGifMaxCodes;

constexpr BYTE kGifExtension = 0x21;
constexpr BYTE kGifImageSeparator = 0x2C;

// The order of image rows: (first row, step) for plain images, then the four interlace passes.
struct GifPass {
    LONG lFirst;
    LONG lStep;
};
const GifPass g_aGifPass[5] = {{0, 1}, {0, 8}, {4, 8}, {2, 4}, {1, 2}};

// The decoder's tables for one call; nothing in it is allocated per code.
struct GifDecodeTables {
    BYTE abRgb[3 * kGifMaxEntries];  // the colour table in effect, as read
    BYTE abInput[kGifInputBytes];
    WORD awPrefix[kGifTableEntries];
    BYTE abSuffix[kGifTableEntries];
    BYTE abStack[kGifTableEntries];
};

// Where decoded pixels go: one working row of the bits block, copied to each row's place.
struct GifRows {
    LPBYTE pbBits;
    LONG cx;
    LONG cy;
    DWORD cbStride;
    LONG iPass;    // index into g_aGifPass
    LONG lRow;     // image row being filled, numbered top-down
    LONG lWorkRow; // bottom-up row that receives the last row in decoding order
    LONG x;
    bool fComplete;
};

// The LZW state of one image.
struct GifDecoder {
    HMMIO hmmio;
    GifDecodeTables* pTables;
    GifRows rows;
    UINT cColors;
    UINT uClear;
    UINT uEnd;
    UINT uNext;
    UINT uLimit;
    UINT cBits;  // current code width
    UINT cbInput;
    UINT ibInput;
    UINT cBitOffset;  // 0-7 within abInput[ibInput]
};

// ---- Header and blocks before the image ----

HRESULT ReadColorTable(HMMIO hmmio, BYTE* pbRgb, UINT cEntries)
{
    return ReadExact(hmmio, pbRgb, LONG(3 * cEntries)) ? S_OK : AVIERR_FILEREAD;
}

// Skips the sub-blocks of one extension, up to and including its terminator.
HRESULT SkipExtension(HMMIO hmmio)
{
    BYTE bLabel;
    if (!ReadExact(hmmio, &bLabel, 1))
        return AVIERR_FILEREAD;
    for (;;) {
        BYTE cb;
        if (!ReadExact(hmmio, &cb, 1))
            return AVIERR_FILEREAD;
        if (cb == 0)
            return S_OK;
        if (mmioSeek(hmmio, cb, SEEK_CUR) == -1)
            return AVIERR_FILEREAD;
    }
}

// Reads on to the first image descriptor and leaves its 9 bytes in pbDescriptor.
HRESULT FindImage(HMMIO hmmio, BYTE* pbDescriptor)
{
    for (;;) {
        BYTE b;
        if (!ReadExact(hmmio, &b, 1))
            return AVIERR_FILEREAD;
        if (b == kGifImageSeparator)
            return ReadExact(hmmio, pbDescriptor, kGifDescriptorBytes) ? S_OK : AVIERR_FILEREAD;
        if (b == kGifExtension) {
            HRESULT hr = SkipExtension(hmmio);
            if (hr != S_OK)
                return hr;
        }
        // any other byte, the trailer included, is passed over
    }
}

WORD GetWord(const BYTE* pb) { return WORD(pb[0] | (pb[1] << 8)); }

// A header that claims more pixels than the rest of the file could encode ends here, before the
// cache blocks are grown for it.
bool FileCanHold(DWORD cbRest, DWORD cPixels)
{
    DWORD cMax;
    return !CheckedMultiply(cbRest / 3 + 1, 8 * kGifMaxPixelsPerCode, &cMax) || cPixels <= cMax;
}

// The length of the file from the current position on, which is left as it was.
HRESULT MeasureRest(HMMIO hmmio, LONG* plStart, DWORD* pcbRest)
{
    LONG lStart = mmioSeek(hmmio, 0, SEEK_CUR);
    LONG lEnd = lStart < 0 ? -1 : mmioSeek(hmmio, 0, SEEK_END);
    if (lEnd < lStart || mmioSeek(hmmio, lStart, SEEK_SET) != lStart)
        return AVIERR_FILEREAD;
    *plStart = lStart;
    *pcbRest = DWORD(lEnd - lStart);
    return S_OK;
}

// Header and colour table into the format block, room for the rows in the bits block.
HRESULT FillCache(CImageSequence* ps, GifDecodeTables* pTables, LONG cx, LONG cy, UINT cColors)
{
    DWORD cbImage;
    if (!DibImageBytes(cx, cy, 8, &cbImage))
        return AVIERR_MEMORY;
    HRESULT hr = GrowFrameFormat(ps, cColors);
    if (hr != S_OK)
        return hr;
    BITMAPINFOHEADER* pbmih = ps->m_lpFormat;
    FillFrameHeader(pbmih, cx, cy, 8, cbImage, cColors);
    RgbToQuads(ps, pTables->abRgb, reinterpret_cast<RGBQUAD*>(pbmih + 1), LONG(cColors));
    hr = GrowBitsBlock(ps, cbImage);
    if (hr != S_OK)
        return hr;
    ps->m_cbBits = cbImage;
    return S_OK;
}

// ---- Rows ----

void StartRows(GifRows* pRows, LPBYTE pbBits, LONG cx, LONG cy, bool fInterlaced)
{
    pRows->pbBits = pbBits;
    pRows->cx = cx;
    pRows->cy = cy;
    pRows->cbStride = (DWORD(cx) + 3) & ~DWORD(3);
    pRows->iPass = fInterlaced ? 1 : 0;
    pRows->lRow = 0;
    pRows->lWorkRow = fInterlaced && cy > 1 && (cy & 1) ? 1 : 0;
    pRows->x = 0;
    pRows->fComplete = false;
    // The pad bytes stay 0 in every row copied from here.
    memset(pbBits + pRows->cbStride * DWORD(pRows->lWorkRow), 0, pRows->cbStride);
}

LPBYTE RowAt(const GifRows* pRows, LONG lBottomUp)
{
    return pRows->pbBits + pRows->cbStride * DWORD(lBottomUp);
}

void NextRow(GifRows* pRows)
{
    pRows->lRow += g_aGifPass[pRows->iPass].lStep;
    while (pRows->lRow >= pRows->cy && pRows->iPass > 0 && pRows->iPass < 4) {
        pRows->iPass++;
        pRows->lRow = g_aGifPass[pRows->iPass].lFirst;
    }
}

// Puts cb pixels, given last first, into the image. False when the image is already complete.
bool PutPixels(GifRows* pRows, const BYTE* pbLastFirst, UINT cb)
{
    LPBYTE pbWork = RowAt(pRows, pRows->lWorkRow);
    while (cb > 0) {
        if (pRows->fComplete)
            return false;
        // As much of the string as the row has room for, in a loop of its own.
        UINT cRun = UINT(pRows->cx - pRows->x) < cb ? UINT(pRows->cx - pRows->x) : cb;
        BYTE* pb = pbWork + pRows->x;
        for (UINT i = 0; i < cRun; i++)
            pb[i] = pbLastFirst[cb - 1 - i];
        cb -= cRun;
        pRows->x += LONG(cRun);
        if (pRows->x < pRows->cx)
            continue;
        LONG lPlace = pRows->cy - 1 - pRows->lRow;
        if (lPlace == pRows->lWorkRow) {
            pRows->fComplete = true;
            continue;
        }
        memcpy(RowAt(pRows, lPlace), pbWork, pRows->cbStride);
        pRows->x = 0;
        NextRow(pRows);
    }
    return true;
}

// ---- LZW ----

void ResetCodes(GifDecoder* pd, UINT cbMin)
{
    pd->uNext = pd->uEnd;
    pd->cBits = cbMin + 1;
    pd->uLimit = 1u << pd->cBits;
}

// Appends sub-blocks behind the unread bits until a whole code is there.
HRESULT FillInput(GifDecoder* pd)
{
    BYTE* pbIn = pd->pTables->abInput;
    UINT cbKeep = pd->cbInput - pd->ibInput;  // 0 to 2 bytes still hold unread bits
    memmove(pbIn, pbIn + pd->ibInput, cbKeep);
    pd->cbInput = cbKeep;
    pd->ibInput = 0;
    while (pd->cbInput * 8 - pd->cBitOffset < pd->cBits) {
        BYTE cb;
        if (!ReadExact(pd->hmmio, &cb, 1))
            return AVIERR_FILEREAD;
        if (cb == 0)
            return AVIERR_BADFORMAT;  // the data end before the end code
        if (pd->cbInput + cb > kGifInputBytes - 2)
            return AVIERR_BADFORMAT;  // cannot happen: a code never needs a third sub-block
        if (!ReadExact(pd->hmmio, pbIn + pd->cbInput, cb))
            return AVIERR_FILEREAD;
        pd->cbInput += cb;
    }
    return S_OK;
}

inline HRESULT ReadCode(GifDecoder* pd, UINT* puCode)
{
    if ((pd->cbInput - pd->ibInput) * 8 - pd->cBitOffset < pd->cBits) {
        HRESULT hr = FillInput(pd);
        if (hr != S_OK)
            return hr;
    }
    const BYTE* pb = pd->pTables->abInput + pd->ibInput;
    DWORD dw = DWORD(pb[0]) | (DWORD(pb[1]) << 8) | (DWORD(pb[2]) << 16);
    *puCode = (dw >> pd->cBitOffset) & ((1u << pd->cBits) - 1);
    UINT uBit = pd->cBitOffset + pd->cBits;
    pd->ibInput += uBit / 8;
    pd->cBitOffset = uBit % 8;
    return S_OK;
}

// Builds the string of table code k on the stack, last pixel first, and defines the pending
// entry with its first pixel. The count of pixels, or 0 when the chain is broken.
UINT ExpandCode(GifDecoder* pd, UINT k)
{
    GifDecodeTables* pt = pd->pTables;
    UINT cb = 1;  // place 0 is kept for the last pixel
    UINT j = pt->awPrefix[k];
    while (j > pd->uClear) {
        if (cb >= kGifTableEntries - 1)
            return 0;
        pt->abStack[cb++] = pt->abSuffix[j];
        j = pt->awPrefix[j];
    }
    pt->abStack[cb++] = BYTE(j);
    pt->abSuffix[pd->uNext++] = BYTE(j);
    // Only now: when k is the entry just defined, its last pixel is its own first.
    pt->abStack[0] = pt->abSuffix[k];
    return cb;
}

HRESULT DecodeCode(GifDecoder* pd, UINT k)
{
    GifDecodeTables* pt = pd->pTables;
    UINT cb;
    if (k < pd->uClear) {
        if (k >= pd->cColors)
            return AVIERR_BADFORMAT;
        pt->abStack[0] = BYTE(k);
        pt->abSuffix[pd->uNext++] = BYTE(k);
        cb = 1;
    } else {
        if (k > pd->uNext)
            return AVIERR_BADFORMAT;
        cb = ExpandCode(pd, k);
        if (cb == 0)
            return AVIERR_BADFORMAT;
    }
    pt->awPrefix[pd->uNext] = WORD(k);
    if (pd->uNext == pd->uLimit && pd->uLimit < kGifMaxCodes) {
        pd->uLimit *= 2;
        pd->cBits++;
    } else if (pd->uNext > pd->uLimit) {
        return AVIERR_BADFORMAT;  // codes other than clear or end after a full table
    }
    return PutPixels(&pd->rows, pt->abStack, cb) ? S_OK : AVIERR_BADFORMAT;
}

HRESULT DecodeImage(GifDecoder* pd)
{
    BYTE cbMin;
    if (!ReadExact(pd->hmmio, &cbMin, 1))
        return AVIERR_FILEREAD;
    if (cbMin < kGifMinCodeSize || cbMin > kGifMaxCodeSize)
        return AVIERR_BADFORMAT;
    pd->uClear = 1u << cbMin;
    pd->uEnd = pd->uClear + 1;
    ResetCodes(pd, cbMin);
    pd->cbInput = pd->ibInput = pd->cBitOffset = 0;

    UINT k;
    HRESULT hr = ReadCode(pd, &k);
    if (hr != S_OK)
        return hr;
    if (k != pd->uClear)
        return AVIERR_BADFORMAT;
    for (;;) {
        hr = ReadCode(pd, &k);
        if (hr != S_OK)
            return hr;
        if (k == pd->uClear)
            ResetCodes(pd, cbMin);
        else if (k == pd->uEnd)
            return pd->rows.fComplete ? S_OK : AVIERR_BADFORMAT;
        else if ((hr = DecodeCode(pd, k)) != S_OK)
            return hr;
    }
}

// Everything up to the image data: header, tables, descriptor, cache blocks, memory copy.
HRESULT ReadGif(CImageSequence* ps, HMMIO* phmmio, GifDecodeTables* pTables, CWorkBlock* pCopy)
{
    BYTE abHeader[kGifHeaderBytes];
    if (!ReadExact(*phmmio, abHeader, kGifHeaderBytes))
        return AVIERR_FILEREAD;
    BYTE bScreenFlags = abHeader[10];
    UINT cEntries = 2u << (bScreenFlags & 7);
    bool fTable = (bScreenFlags & 0x80) != 0;
    if (fTable && ReadColorTable(*phmmio, pTables->abRgb, cEntries) != S_OK)
        return AVIERR_FILEREAD;

    BYTE abImage[kGifDescriptorBytes];
    HRESULT hr = FindImage(*phmmio, abImage);
    if (hr != S_OK)
        return hr;
    LONG cx = GetWord(abImage + 4);
    LONG cy = GetWord(abImage + 6);
    BYTE bImageFlags = abImage[8];
    if (cx == 0 || cy == 0)
        return AVIERR_BADFORMAT;
    if (bImageFlags & 0x80) {
        cEntries = 2u << (bImageFlags & 7);
        fTable = true;
        if (ReadColorTable(*phmmio, pTables->abRgb, cEntries) != S_OK)
            return AVIERR_FILEREAD;
    }
    if (!fTable) {
        if (cEntries > 16)
            return AVIERR_BADFORMAT;
        static const BYTE abBlackWhite[6] = {0, 0, 0, 255, 255, 255};
        memcpy(pTables->abRgb, abBlackWhite, sizeof(abBlackWhite));
        cEntries = 2;
    }

    LONG lStart;
    DWORD cbRest;
    if ((hr = MeasureRest(*phmmio, &lStart, &cbRest)) != S_OK)
        return hr;
    DWORD cPixels;
    if (!CheckedMultiply(DWORD(cx), DWORD(cy), &cPixels))
        return AVIERR_MEMORY;
    if (!FileCanHold(cbRest, cPixels))
        return AVIERR_FILEREAD;
    if ((hr = FillCache(ps, pTables, cx, cy, cEntries)) != S_OK)
        return hr;

    // Without a copy the decoder reads the file itself.
    hr = SwitchToMemoryCopy(phmmio, lStart, pCopy);
    if (hr != S_OK && hr != AVIERR_MEMORY)
        return hr;

    GifDecoder decoder = {};
    decoder.hmmio = *phmmio;
    decoder.pTables = pTables;
    decoder.cColors = cEntries;
    StartRows(&decoder.rows, ps->m_lpBits, cx, cy, (bImageFlags & 0x40) != 0);
    return DecodeImage(&decoder);
}

}  // namespace

HRESULT ReadGifFrame(CImageSequence* ps, HMMIO hmmio)
{
    // Declared so that the work block goes first, then the stream, then the copy under it.
    CWorkBlock copy;
    CMmioHandle file(hmmio);
    CWorkBlock tables;
    if (!tables.Alloc(sizeof(GifDecodeTables)))
        return AVIERR_MEMORY;
    return ReadGif(ps, file.Address(), reinterpret_cast<GifDecodeTables*>(tables.Bytes()), &copy);
}
