// The GIF reader: the first image of a file of either published version, as an 8-bit packed DIB.
#include "codecs/byte_order.h"
#include "codecs/codecs.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kGifHeaderBytes = 13;     // signature, version, logical screen descriptor
constexpr int kGifDescriptorBytes = 9;  // image descriptor after its separator
constexpr int kGifMaxEntries = 256;
constexpr int kGifMaxCodes = 4096;      // codes of 12 bits
// One more than the codes: the step that finds a full table defines entry 4096 before it refuses
// the data.
constexpr int kGifTableEntries = kGifMaxCodes + 1;
constexpr int kGifMinCodeSize = 2;
constexpr int kGifMaxCodeSize = 8;
// A code stands for at most one string of the table, and a string is never longer than the
// entries defined so far: one longer than 2^(n-1) pixels needs a table past 2^(n-1) entries, and so
// codes of n bits. The most pixels per bit of data, 2^n / n, is greatest for the widest codes:
// 4096 pixels per 12 bits, about 2731 per byte, the bound of a header against the file's length.
constexpr DWORD kGifMaxPixelsPerCode = kGifMaxCodes;
constexpr DWORD kGifMaxCodeBits = 12;

constexpr BYTE kGifExtension = 0x21;
constexpr BYTE kGifImageSeparator = 0x2C;

// The four passes of an interlaced image: its rows from the first, by the step.
struct GifPass {
    LONG lFirst;
    LONG lStep;
};
const GifPass g_aGifPass[4] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

// The input window: whole sub-blocks of image data, back to back, so that a code is taken with
// one load. Four spare bytes let that load start at the last byte.
constexpr UINT kGifWindowBytes = 4096;
constexpr UINT kGifWindowSpare = 4;
// Rows fill in the order interlaced images store them; one bit per row marks those put in place.
constexpr UINT kGifMaxRows = 65536;

// One code's string. Strings of up to a machine word of pixels (8, or 4 in a 32-bit build, where
// a wider word takes two registers) live in the entry itself, so that the short codes most data
// are made of are written with one store and never read back from the output, where a load of
// bytes stored a few codes before would wait for those stores; a longer one starts with its first
// word here, and the rest is copied from where the string was decoded before.
template <typename Head>
struct GifEntry {
    Head head;  // the first pixels, the first in the lowest byte; 0 past the string's end
    DWORD ib;   // where in the output the string was decoded, for strings past the head
    DWORD cb;   // 0 for a code that does not stand for a string (yet)
};
using GifWideHead = uintptr_t;
using GifNarrowHead = uint32_t;  // the 32-bit build's, which tests run natively too
std::atomic<bool> g_fGifNarrowHeads{false};

// The decoder's tables for one call; nothing in it is allocated per code.
struct GifDecodeTables {
    BYTE abRgb[3 * kGifMaxEntries];  // the colour table in effect, as read
    BYTE abWindow[kGifWindowBytes + kGifWindowSpare];
    union {
        GifEntry<GifWideHead> aWide[kGifTableEntries];
        GifEntry<GifNarrowHead> aNarrow[kGifTableEntries];
    };
    BYTE abPlaced[kGifMaxRows / 8];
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

// A header that claims more pixels than the rest of the file could encode ends here, before the
// cache blocks are grown for it.
bool FileCanHold(DWORD cbRest, DWORD cPixels)
{
    DWORD cCodes = DWORD(uint64_t(cbRest) * 8 / kGifMaxCodeBits) + 1;
    DWORD cMax;
    return !CheckedMultiply(cCodes, kGifMaxPixelsPerCode, &cMax) || cPixels <= cMax;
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
HRESULT FillCache(CFrameCache* pfc, GifDecodeTables* pTables, LONG cx, LONG cy, UINT cColors)
{
    DWORD cbImage;
    if (!DibImageBytes(cx, cy, 8, &cbImage))
        return AVIERR_MEMORY;
    HRESULT hr = BeginFrame(pfc, {cx, cy, 8, cbImage, cColors, cColors});
    return hr == S_OK ? RgbToQuads(pTables->abRgb, FrameColors(pfc), LONG(cColors)) : hr;
}

// ---- LZW ----

// Sub-blocks as they are needed. An error of the data is kept until a code needs the bits that
// are not there, so a file reads as it would a code at a time.
struct GifInput {
    CByteSource* pSource;
    BYTE* pbWindow;
    UINT cbWindow;  // bytes of whole sub-blocks in the window
    UINT uBit;      // next bit to take, from the window's start
    HRESULT hrEnd;  // S_OK until the sub-blocks have run out, then why
};

// Moves the unread bytes to the window's start and appends whole sub-blocks behind them.
void RefillInput(GifInput* pin)
{
    UINT ibKeep = pin->uBit / 8;
    UINT cbKeep = pin->cbWindow - ibKeep;
    memmove(pin->pbWindow, pin->pbWindow + ibKeep, cbKeep);
    pin->cbWindow = cbKeep;
    pin->uBit %= 8;
    while (pin->hrEnd == S_OK && pin->cbWindow + 255 <= kGifWindowBytes) {
        BYTE cb;
        if (!pin->pSource->Byte(&cb))
            pin->hrEnd = AVIERR_FILEREAD;
        else if (cb == 0)
            pin->hrEnd = AVIERR_BADFORMAT;  // the data end before the end code
        else if (!pin->pSource->Bytes(pin->pbWindow + pin->cbWindow, cb))
            pin->hrEnd = AVIERR_FILEREAD;
        else
            pin->cbWindow += cb;
    }
}

// The LZW state of one image, decoded into one run of cx * cy pixels.
struct GifDecoder {
    GifDecodeTables* pTables;
    GifInput input;
    LPBYTE pbOut;
    DWORD cbOut;  // the pixels of the image
    UINT cColors;
};

// The first pixel of a string, and a string with one more pixel put at its end. The pixel goes
// in by a mask rather than a branch: the lengths follow the data, and a branch on them would
// often be mispredicted.
template <typename Head>
inline BYTE FirstPixel(Head head)
{
    return BYTE(head);
}
template <typename Head>
inline Head AppendPixel(Head head, UINT cb, BYTE b)
{
    const Head keep = cb < sizeof(Head) ? ~Head(0) : 0;
    return head | ((Head(b) << (8 * (cb % sizeof(Head)))) & keep);
}

// Writes a string at pbTo a word at a time: its head from the entry, the rest from its earlier
// place pbFrom. That place ends before pbTo, or, for the entry being defined, one pixel after it:
// that string is the previous one of at least a word and one more pixel, so each word read lies
// in bytes already written. Up to a word less one byte past the string is overwritten, which later
// pixels overwrite again.
template <typename Head>
inline void PutWords(LPBYTE pbTo, Head head, UINT cb, const BYTE* pbFrom)
{
    for (UINT i = 0; i < sizeof(Head); i++)
        pbTo[i] = BYTE(head >> (8 * i));
    for (UINT i = sizeof(Head); i < cb; i += sizeof(Head))
        memcpy(pbTo + i, pbFrom + i, sizeof(Head));
}

// The same a byte at a time, writing nothing past the string: near the end of the output. Kept
// out of the decoding loop, whose registers it would otherwise take.
template <typename Head>
__attribute__((noinline)) void PutBytes(LPBYTE pbTo, Head head, UINT cb, const BYTE* pbFrom)
{
    for (UINT i = 0; i < cb; i++)
        pbTo[i] = i < sizeof(Head) ? BYTE(head >> (8 * i)) : pbFrom[i];
}

// Decodes codes up to the end code. The code width, the entry being defined and the checks are
// those of a decoder that builds each string from its prefix chain. The state lives in locals:
// the output is written through byte pointers, which the compiler must assume alias everything.
// Not inlined into the reader: there its locals would spill the loop's state to the stack.
template <typename Head>
__attribute__((noinline)) HRESULT DecodeCodes(GifDecoder* pd, UINT cbMin, GifEntry<Head>* const aEntry)
{
    GifInput* pin = &pd->input;
    const LPBYTE pbOut = pd->pbOut;
    const DWORD cbOut = pd->cbOut;
    const UINT uClear = 1u << cbMin;
    const UINT uEnd = uClear + 1;
    // Below this every string fits, spill-over included: no string is longer than the table.
    const DWORD ibFast = cbOut > kGifMaxCodes + 8 ? cbOut - (kGifMaxCodes + 8) : 0;
    // The pixel codes are entries of one pixel, those past the colour table none. They stand for
    // no string either until the first code, which must be a clear, makes them valid.
    for (UINT k = 0; k < uClear; k++)
        aEntry[k] = {k, 0, 0};
    bool fCleared = false;
    const BYTE* pbWindow = pin->pbWindow;
    UINT uBit = 0;
    UINT cWindowBits = 0;
    UINT uNext = uEnd;
    UINT cBits = cbMin + 1;
    UINT uLimit = 1u << cBits;
    DWORD ibOut = 0;
    GifEntry<Head> prev = {0, 0, 0};  // the previous code's string; none after a clear
    for (;;) {
        if (uBit + cBits > cWindowBits) {
            pin->uBit = uBit;
            RefillInput(pin);
            uBit = pin->uBit;
            cWindowBits = pin->cbWindow * 8;
            if (uBit + cBits > cWindowBits)
                return pin->hrEnd;
        }
        // No more than 7 + 12 bits from the code's first byte on; the window's spare bytes allow 4.
        UINT k = (GetLeDword(pbWindow + uBit / 8) >> (uBit % 8)) & (uLimit - 1);
        uBit += cBits;
        if (k - uClear <= 1) {  // clear or end
            if (k == uEnd)
                return ibOut == cbOut && fCleared ? S_OK : AVIERR_BADFORMAT;
            if (!fCleared) {
                for (UINT i = 0; i < pd->cColors; i++)
                    aEntry[i].cb = 1;
                fCleared = true;
            }
            uNext = uEnd;
            cBits = cbMin + 1;
            uLimit = 1u << cBits;
            prev = {0, 0, 0};
            continue;
        }
        if (k > uNext)
            return AVIERR_BADFORMAT;
        // The entry being defined is the previous string and this one's first pixel; when this
        // code is that entry, its first pixel is the previous string's, which the previous code
        // left in the entry's head. After a clear the entry is that of the end code, which no
        // code reads.
        BYTE bFirst = FirstPixel(aEntry[k].head);
        aEntry[uNext] = {AppendPixel(prev.head, prev.cb, bFirst), prev.ib, prev.cb + 1};
        if (++uNext >= uLimit) {
            if (uLimit < kGifMaxCodes) {
                uLimit *= 2;
                cBits++;
            } else if (uNext > uLimit) {
                return AVIERR_BADFORMAT;  // codes other than clear or end after a full table
            }
        }
        const GifEntry<Head> e = aEntry[k];
        if (e.cb == 0)
            return AVIERR_BADFORMAT;  // a pixel past the colour table, or data without a clear first
        LPBYTE pbTo = pbOut + ibOut;
        if (ibOut < ibFast) {
            PutWords(pbTo, e.head, e.cb, pbOut + e.ib);
        } else {
            if (e.cb > cbOut - ibOut)
                return AVIERR_BADFORMAT;  // more pixels than the image holds
            PutBytes(pbTo, e.head, e.cb, pbOut + e.ib);
        }
        prev = {e.head, ibOut, e.cb};
        ibOut += e.cb;
        aEntry[uNext].head = e.head;  // the next entry starts with this string
    }
}

// The image row that the n-th decoded row is, given the order of the rows in the file.
LONG ImageRow(LONG n, LONG cy, bool fInterlaced)
{
    if (!fInterlaced)
        return n;
    for (const GifPass& pass : g_aGifPass) {
        LONG cRows = pass.lFirst < cy ? (cy - pass.lFirst + pass.lStep - 1) / pass.lStep : 0;
        if (n < cRows)
            return pass.lFirst + n * pass.lStep;
        n -= cRows;
    }
    return n;  // not reached: the passes hold every row
}

// Turns the decoded run of rows into the bottom-up DIB: first each row to its stride, pad bytes
// cleared, then each row to its place by following the cycles of the order, in place.
void PlaceRows(GifDecodeTables* pt, LPBYTE pbBits, LONG cx, LONG cy, bool fInterlaced)
{
    const DWORD cbStride = (DWORD(cx) + 3) & ~DWORD(3);
    if (cbStride != DWORD(cx)) {
        for (LONG r = cy - 1; r >= 0; r--) {
            LPBYTE pbRow = pbBits + cbStride * DWORD(r);
            memmove(pbRow, pbBits + DWORD(cx) * DWORD(r), DWORD(cx));
            memset(pbRow + cx, 0, cbStride - DWORD(cx));
        }
    }
    // Slot n holds the n-th decoded row at first; it belongs in slot cy - 1 - (its image row).
    memset(pt->abPlaced, 0, (DWORD(cy) + 7) / 8);
    for (LONG lStart = 0; lStart < cy; lStart++) {
        if (pt->abPlaced[lStart / 8] & (1 << (lStart % 8)))
            continue;
        LPBYTE pbStart = pbBits + cbStride * DWORD(lStart);
        for (LONG l = cy - 1 - ImageRow(lStart, cy, fInterlaced); l != lStart;
             l = cy - 1 - ImageRow(l, cy, fInterlaced)) {
            ExchangeBytes(pbStart, pbBits + cbStride * DWORD(l), cbStride);
            pt->abPlaced[l / 8] |= BYTE(1 << (l % 8));
        }
        pt->abPlaced[lStart / 8] |= BYTE(1 << (lStart % 8));
    }
}

// Decodes the image data into the bits block and puts the rows in their places.
HRESULT DecodeImage(CFrameCache* pfc, CByteSource* pSource, GifDecodeTables* pt, UINT cColors, bool fInterlaced)
{
    BYTE cbMin;
    if (!pSource->Byte(&cbMin))
        return AVIERR_FILEREAD;
    if (cbMin < kGifMinCodeSize || cbMin > kGifMaxCodeSize)
        return AVIERR_BADFORMAT;
    const BITMAPINFOHEADER* pbmih = pfc->m_lpFormat;
    LONG cx = pbmih->biWidth;
    LONG cy = pbmih->biHeight;
    GifDecoder decoder = {};
    decoder.pTables = pt;
    decoder.input.pSource = pSource;
    decoder.input.pbWindow = pt->abWindow;
    decoder.pbOut = pfc->m_lpBits;
    decoder.cbOut = DWORD(cx) * DWORD(cy);  // checked: no more than the rows' bytes
    decoder.cColors = cColors;
    HRESULT hr = g_fGifNarrowHeads.load(std::memory_order_relaxed) ? DecodeCodes(&decoder, cbMin, pt->aNarrow)
                                                                    : DecodeCodes(&decoder, cbMin, pt->aWide);
    if (hr == S_OK)
        PlaceRows(pt, pfc->m_lpBits, cx, cy, fInterlaced);
    return hr;
}

// Everything up to the image data: header, tables, descriptor, cache blocks, memory copy.
HRESULT ReadGif(CFrameCache* pfc, HMMIO* phmmio, GifDecodeTables* pTables)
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
    LONG cx = GetLeWord(abImage + 4);
    LONG cy = GetLeWord(abImage + 6);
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
    if ((hr = FillCache(pfc, pTables, cx, cy, cEntries)) != S_OK)
        return hr;

    CByteSource source(*phmmio);  // without a copy the decoder reads the file itself
    if (SwitchToMemoryCopy(pfc, phmmio, lStart, &source) == AVIERR_FILEREAD)
        return AVIERR_FILEREAD;
    return DecodeImage(pfc, &source, pTables, cEntries, (bImageFlags & 0x40) != 0);
}

}  // namespace

void NarrowGifStringHeads(bool fNarrow) { g_fGifNarrowHeads.store(fNarrow, std::memory_order_relaxed); }

HRESULT ReadGifFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    CWorkBlock tables;
    if (!tables.Alloc(sizeof(GifDecodeTables)))
        return AVIERR_MEMORY;
    return ReadGif(pfc, file.Address(), reinterpret_cast<GifDecodeTables*>(tables.Bytes()));
}
