// The TIFF reader: the first image of a file in either byte order, chunky samples in strips,
// uncompressed or LZW (with or without horizontal differencing), either fill order.
// WhiteIsZero samples of 8 bits or fewer are inverted, so that the ramp and the black-and-white
// table read the right way round; 32-bit pixels are red, green, blue and a fourth byte, and become
// blue, green, red with the fourth byte in the reserved place.
//
// Result codes beyond the rule of codecs.h: an entry with tag 0, and a compression or predictor
// that is not read, are AVIERR_FILEREAD; a directory, strip array, colour map or image that cannot
// lie inside the file is AVIERR_FILEREAD before anything is allocated.
#include "codecs/codecs.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum : WORD {
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagFillOrder = 266,
    kTagStripOffsets = 273,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagPlanarConfiguration = 284,
    kTagPredictor = 317,
    kTagColorMap = 320,
};

enum : WORD { kTypeByte = 1, kTypeShort = 3 };

constexpr DWORD kCompressionNone = 1;
constexpr DWORD kCompressionLzw = 5;
constexpr DWORD kPredictorNone = 1;
constexpr DWORD kPredictorHorizontal = 2;
constexpr DWORD kPlanarSeparate = 2;
constexpr DWORD kPhotometricWhiteIsZero = 0;
constexpr DWORD kFillOrderLowBitFirst = 2;
constexpr DWORD kRowsPerStripAll = 0xFFFFFFFF;  // the format's default: one strip holds the image

constexpr DWORD kEntryBytes = 12;
constexpr UINT kMaxBitsPerPixel = 32;

// LZW codes and limits. A code of at least 9 bits never yields more than kLzwMaxCodeBytes bytes,
// which bounds how much image a file of a given size can hold.
constexpr UINT kLzwClear = 256;
constexpr UINT kLzwEnd = 257;
constexpr UINT kLzwFirstFree = 257;  // the byte after a clear defines this entry, never looked up
constexpr UINT kLzwMinBits = 9;
constexpr UINT kLzwMaxCode = 4095;
constexpr UINT kLzwTableSize = kLzwMaxCode + 2;  // room for the one entry that ends in a refusal
constexpr DWORD kLzwMaxCodeBytes = 4096;
constexpr LONG kLzwInputBytes = 512;

struct TiffEntry {
    WORD wTag;
    WORD wType;
    DWORD dwCount;
    DWORD dwValue;  // the value when one BYTE, SHORT or LONG, else the field as a 32-bit number
    BYTE abField[4];
};

// The directory's values, with the defaults where a tag is absent.
struct TiffTags {
    BOOL fBigEndian;
    DWORD cbFile;
    DWORD dwWidth;  // 0 when absent
    DWORD dwHeight;
    DWORD dwBitsPerSample;
    DWORD dwSamplesPerPixel;
    DWORD dwCompression;
    DWORD dwPredictor;
    DWORD dwPhotometric;
    BOOL fPhotometric;
    DWORD dwFillOrder;
    TiffEntry stripOffsets;
    BOOL fStripOffsets;
    DWORD dwRowsPerStrip;
    DWORD dwColorMap;
    BOOL fColorMap;
};

// What the frame becomes, derived from the tags and checked.
struct TiffLayout {
    UINT cBitsPerPixel;
    DWORD cbStride;    // row pitch of the bits block
    DWORD cbFileRow;   // bytes of one row in a strip
    DWORD cbImage;     // biSizeImage
    DWORD cColors;     // colour entries after the header
    DWORD cStrips;
    DWORD cRowsPerStrip;
    UINT cbPixelSwap;  // 3 or 4 when red and blue change places in each pixel, else 0
    UINT cbPredictor;  // distance of horizontal differencing in bytes, 0 when none is undone
    BOOL fInvert;      // WhiteIsZero samples: every byte of a row is inverted
    BOOL fReverseBits; // strip bytes hold their first bit in the lowest place
};

WORD GetWord(const BYTE* pb, BOOL fBigEndian)
{
    return fBigEndian ? WORD(pb[0] << 8 | pb[1]) : WORD(pb[1] << 8 | pb[0]);
}

DWORD GetDword(const BYTE* pb, BOOL fBigEndian)
{
    return fBigEndian ? DWORD(pb[0]) << 24 | DWORD(pb[1]) << 16 | DWORD(pb[2]) << 8 | pb[3]
                      : DWORD(pb[3]) << 24 | DWORD(pb[2]) << 16 | DWORD(pb[1]) << 8 | pb[0];
}

DWORD TypeBytes(WORD wType) { return wType == kTypeByte ? 1 : wType == kTypeShort ? 2 : 4; }

DWORD GetValue(const BYTE* pb, DWORD cb, BOOL fBigEndian)
{
    return cb == 1 ? pb[0] : cb == 2 ? GetWord(pb, fBigEndian) : GetDword(pb, fBigEndian);
}

bool SeekTo(HMMIO hmmio, DWORD dwOffset)
{
    return dwOffset <= 0x7FFFFFFF && mmioSeek(hmmio, LONG(dwOffset), SEEK_SET) == LONG(dwOffset);
}

// True when cb bytes from dwOffset lie inside the file.
bool InFile(const TiffTags& tags, DWORD dwOffset, DWORD cb)
{
    return dwOffset <= tags.cbFile && cb <= tags.cbFile - dwOffset;
}

HRESULT ReadTiffEntry(CImageSequence*, HMMIO hmmio, TiffEntry* pe, BOOL fBigEndian)
{
    BYTE ab[kEntryBytes];
    if (!ReadExact(hmmio, ab, kEntryBytes))
        return AVIERR_FILEREAD;
    pe->wTag = GetWord(ab, fBigEndian);
    pe->wType = GetWord(ab + 2, fBigEndian);
    pe->dwCount = GetDword(ab + 4, fBigEndian);
    memcpy(pe->abField, ab + 8, 4);
    if (pe->dwCount == 1 && (pe->wType == kTypeByte || pe->wType == kTypeShort))
        pe->dwValue = GetValue(pe->abField, TypeBytes(pe->wType), fBigEndian);
    else
        pe->dwValue = GetDword(pe->abField, fBigEndian);
    return S_OK;
}

// Value i of an entry: from the value field when all the values fit there, else from the array
// the field points at (which moves the file position). The caller keeps i below the count.
HRESULT GetTiffValue(HMMIO hmmio, const TiffTags& tags, const TiffEntry& e, DWORD i, DWORD* pdw)
{
    DWORD cbValue = TypeBytes(e.wType);
    DWORD cbAll;
    if (CheckedMultiply(e.dwCount, cbValue, &cbAll) && cbAll <= 4) {
        *pdw = GetValue(e.abField + i * cbValue, cbValue, tags.fBigEndian);
        return S_OK;
    }
    BYTE ab[4];
    DWORD dwAt;
    if (!CheckedMultiply(i, cbValue, &dwAt) || !CheckedAdd(dwAt, e.dwValue, &dwAt) ||
        !InFile(tags, dwAt, cbValue) || !SeekTo(hmmio, dwAt) || !ReadExact(hmmio, ab, LONG(cbValue)))
        return AVIERR_FILEREAD;
    *pdw = GetValue(ab, cbValue, tags.fBigEndian);
    return S_OK;
}

// The first BitsPerSample value; the file position is kept for the next entry.
HRESULT ReadBitsPerSample(HMMIO hmmio, const TiffTags& tags, const TiffEntry& e, DWORD* pdw)
{
    if (e.dwCount <= 1) {
        *pdw = e.dwValue;
        return S_OK;
    }
    LONG lHere = mmioSeek(hmmio, 0, SEEK_CUR);
    if (lHere < 0)
        return AVIERR_FILEREAD;
    HRESULT hr = GetTiffValue(hmmio, tags, e, 0, pdw);
    if (hr == S_OK && mmioSeek(hmmio, lHere, SEEK_SET) != lHere)
        hr = AVIERR_FILEREAD;
    return hr;
}

// Takes one entry into the tags; an error ends the directory at once.
HRESULT TakeTiffEntry(HMMIO hmmio, const TiffEntry& e, TiffTags* pt)
{
    switch (e.wTag) {
    case 0: return AVIERR_FILEREAD;
    case kTagImageWidth: pt->dwWidth = e.dwValue; break;
    case kTagImageLength: pt->dwHeight = e.dwValue; break;
    case kTagBitsPerSample: return ReadBitsPerSample(hmmio, *pt, e, &pt->dwBitsPerSample);
    case kTagCompression: pt->dwCompression = e.dwValue; break;
    case kTagPhotometric:
        pt->dwPhotometric = e.dwValue;
        pt->fPhotometric = TRUE;
        break;
    case kTagStripOffsets:
        pt->stripOffsets = e;
        pt->fStripOffsets = e.dwValue != 0;
        break;
    case kTagFillOrder: pt->dwFillOrder = e.dwValue; break;
    case kTagSamplesPerPixel: pt->dwSamplesPerPixel = e.dwValue; break;
    case kTagRowsPerStrip: pt->dwRowsPerStrip = e.dwValue; break;
    case kTagPlanarConfiguration:
        if (e.dwValue == kPlanarSeparate)
            return AVIERR_BADFORMAT;
        break;
    case kTagPredictor: pt->dwPredictor = e.dwValue; break;
    case kTagColorMap:
        pt->dwColorMap = e.dwValue;
        pt->fColorMap = TRUE;
        break;
    default: break;
    }
    return S_OK;
}

HRESULT ReadTiffDirectory(CImageSequence* ps, HMMIO hmmio, TiffTags* pt)
{
    BYTE abHeader[8];
    LONG lEnd = mmioSeek(hmmio, 0, SEEK_END);
    if (lEnd < 0 || mmioSeek(hmmio, 0, SEEK_SET) != 0 || !ReadExact(hmmio, abHeader, 8))
        return AVIERR_FILEREAD;
    pt->cbFile = DWORD(lEnd);
    pt->fBigEndian = abHeader[0] == 'M' && abHeader[1] == 'M';
    DWORD dwIfd = GetDword(abHeader + 4, pt->fBigEndian);
    BYTE abCount[2];
    if (!InFile(*pt, dwIfd, 2) || !SeekTo(hmmio, dwIfd) || !ReadExact(hmmio, abCount, 2))
        return AVIERR_FILEREAD;
    DWORD cEntries = GetWord(abCount, pt->fBigEndian);
    if (!InFile(*pt, dwIfd + 2, cEntries * kEntryBytes))  // at most 65535 × 12: no overflow
        return AVIERR_FILEREAD;

    pt->dwBitsPerSample = 1;
    pt->dwSamplesPerPixel = 1;
    pt->dwCompression = kCompressionNone;
    pt->dwPredictor = kPredictorNone;
    pt->dwRowsPerStrip = kRowsPerStripAll;
    pt->dwFillOrder = 1;
    for (DWORD i = 0; i < cEntries; i++) {
        TiffEntry e;
        HRESULT hr = ReadTiffEntry(ps, hmmio, &e, pt->fBigEndian);
        if (hr == S_OK)
            hr = TakeTiffEntry(hmmio, e, pt);
        if (hr != S_OK)
            return hr;
    }

    if (pt->dwWidth == 0 || pt->dwHeight == 0 || !pt->fPhotometric || !pt->fStripOffsets)
        return AVIERR_BADFORMAT;
    bool fNone = pt->dwCompression == kCompressionNone;
    bool fLzw = pt->dwCompression == kCompressionLzw &&
                (pt->dwPredictor == kPredictorNone || pt->dwPredictor == kPredictorHorizontal);
    // Differencing is undone on 8-bit samples only: on narrower ones its meaning is not settled.
    if (fLzw && pt->dwPredictor == kPredictorHorizontal && pt->dwBitsPerSample != 8)
        fLzw = false;
    return fNone || fLzw ? S_OK : AVIERR_FILEREAD;
}

// Derives the frame's layout and checks every size and offset against the limits and the file.
HRESULT CheckTiffLayout(const TiffTags& t, TiffLayout* pl)
{
    DWORD cBits;
    if (t.dwWidth > 0x7FFFFFFF || t.dwHeight > 0x7FFFFFFF || t.stripOffsets.dwCount == 0 ||
        !CheckedMultiply(t.dwSamplesPerPixel, t.dwBitsPerSample, &cBits) || cBits == 0 || cBits > kMaxBitsPerPixel)
        return AVIERR_BADFORMAT;
    pl->cBitsPerPixel = UINT(cBits);
    DWORD cbRowBits;
    if (!DibRowBytes(LONG(t.dwWidth), cBits, &pl->cbStride) ||
        !DibImageBytes(LONG(t.dwWidth), LONG(t.dwHeight), cBits, &pl->cbImage) ||
        !CheckedMultiply(t.dwWidth, cBits, &cbRowBits) || !CheckedAdd(cbRowBits, 7, &cbRowBits))
        return AVIERR_MEMORY;
    pl->cbFileRow = cbRowBits / 8;
    pl->cColors = cBits <= 8 ? DWORD(1) << t.dwBitsPerSample : 0;  // BitsPerSample ≤ 8 here
    pl->cStrips = t.stripOffsets.dwCount;
    pl->cRowsPerStrip = t.dwRowsPerStrip == 0 || t.dwRowsPerStrip > t.dwHeight ? t.dwHeight : t.dwRowsPerStrip;
    pl->cbPixelSwap = cBits == 24 || cBits == 32 ? cBits / 8 : 0;
    pl->cbPredictor = t.dwPredictor == kPredictorHorizontal && t.dwCompression == kCompressionLzw
                          ? UINT(t.dwSamplesPerPixel) : 0;
    pl->fInvert = t.dwPhotometric == kPhotometricWhiteIsZero && cBits <= 8;
    pl->fReverseBits = t.dwFillOrder == kFillOrderLowBitFirst;

    // The strip array and the colour map must lie inside the file, and the file must be able to
    // hold the image: each strip lies inside it, and LZW expands each byte a bounded amount.
    DWORD cbArray, cbFileImage;
    if (!CheckedMultiply(pl->cStrips, TypeBytes(t.stripOffsets.wType), &cbArray) ||
        (cbArray > 4 && !InFile(t, t.stripOffsets.dwValue, cbArray)))
        return AVIERR_FILEREAD;
    if (t.fColorMap && cBits >= 2 && cBits <= 8 && !InFile(t, t.dwColorMap, pl->cColors * 6))
        return AVIERR_FILEREAD;
    if (!CheckedMultiply(pl->cbFileRow, t.dwHeight, &cbFileImage))
        return AVIERR_MEMORY;
    DWORD cbMost = t.dwCompression == kCompressionLzw ? cbFileImage / kLzwMaxCodeBytes : cbFileImage / pl->cStrips;
    return cbMost <= t.cbFile ? S_OK : AVIERR_FILEREAD;
}

// Reads one colour-map channel into the byte at iChannel of each entry: the values' high bytes.
HRESULT ReadTiffMapChannel(HMMIO hmmio, const TiffTags& t, DWORD cColors, RGBQUAD* prgbq, size_t iChannel)
{
    BYTE ab[512];
    if (!ReadExact(hmmio, ab, LONG(cColors * 2)))
        return AVIERR_FILEREAD;
    for (DWORD i = 0; i < cColors; i++)
        reinterpret_cast<BYTE*>(&prgbq[i])[iChannel] = BYTE(GetWord(ab + 2 * i, t.fBigEndian) >> 8);
    return S_OK;
}

HRESULT FillTiffColors(HMMIO hmmio, const TiffTags& t, const TiffLayout& l, RGBQUAD* prgbq)
{
    memset(prgbq, 0, l.cColors * sizeof(RGBQUAD));
    if (l.cBitsPerPixel == 1) {
        memcpy(prgbq, g_aBilevelQuads, sizeof g_aBilevelQuads);
        return S_OK;
    }
    if (!t.fColorMap) {
        for (DWORD i = 0; i < l.cColors; i++) {
            BYTE b = BYTE(i * 256 / l.cColors);
            prgbq[i].rgbBlue = prgbq[i].rgbGreen = prgbq[i].rgbRed = b;
        }
        return S_OK;
    }
    HRESULT hr = SeekTo(hmmio, t.dwColorMap) ? S_OK : AVIERR_FILEREAD;
    if (hr == S_OK)
        hr = ReadTiffMapChannel(hmmio, t, l.cColors, prgbq, offsetof(RGBQUAD, rgbRed));
    if (hr == S_OK)
        hr = ReadTiffMapChannel(hmmio, t, l.cColors, prgbq, offsetof(RGBQUAD, rgbGreen));
    if (hr == S_OK)
        hr = ReadTiffMapChannel(hmmio, t, l.cColors, prgbq, offsetof(RGBQUAD, rgbBlue));
    return hr;
}

HRESULT BuildTiffFormat(CImageSequence* ps, HMMIO hmmio, const TiffTags& t, const TiffLayout& l)
{
    HRESULT hr = GrowFrameFormat(ps, l.cColors);
    if (hr != S_OK)
        return hr;
    BITMAPINFOHEADER* pbi = ps->m_lpFormat;
    FillFrameHeader(pbi, LONG(t.dwWidth), LONG(t.dwHeight), WORD(l.cBitsPerPixel), l.cbImage, l.cColors);
    return FillTiffColors(hmmio, t, l, reinterpret_cast<RGBQUAD*>(pbi + 1));
}

BYTE ReverseBits(BYTE b)
{
    b = BYTE((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = BYTE((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return BYTE((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

#if defined(__SSE2__)
// Exchanges red and blue of the five pixels in the first 15 bytes of v; byte 15 stays.
__m128i SwapFivePixels(__m128i v)
{
    const __m128i mRed = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
    const __m128i mKeep = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, -1);
    __m128i vBlue = _mm_and_si128(_mm_slli_si128(v, 2), _mm_slli_si128(mRed, 2));
    __m128i vRed = _mm_and_si128(_mm_srli_si128(v, 2), mRed);
    return _mm_or_si128(_mm_and_si128(v, mKeep), _mm_or_si128(vBlue, vRed));
}

// Swaps 3-byte pixels five at a time and returns how many bytes it did. Each block is loaded
// before the previous one is stored: loading across a store just made would stall.
DWORD SwapRedBlueBlocks(BYTE* pb, DWORD cb)
{
    if (cb < 16)
        return 0;
    DWORD i = 0;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb));
    for (; i + 31 <= cb; i += 15) {
        __m128i vNext = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i + 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pb + i), SwapFivePixels(v));
        v = vNext;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pb + i), SwapFivePixels(v));
    return i + 15;
}

// The same from one row to another, which needs no care about the order of loads and stores.
DWORD SwapRedBlueBlocksTo(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    DWORD i = 0;
    for (; i + 16 <= cb; i += 15) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pbFrom + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pbTo + i), SwapFivePixels(v));
    }
    return i;
}
#else
DWORD SwapRedBlueBlocks(BYTE*, DWORD) { return 0; }
DWORD SwapRedBlueBlocksTo(BYTE*, const BYTE*, DWORD) { return 0; }
#endif

// Copies a row of 3-byte pixels with red and blue exchanged.
void CopySwappingRedBlue(BYTE* pbTo, const BYTE* pbFrom, DWORD cb)
{
    for (DWORD i = SwapRedBlueBlocksTo(pbTo, pbFrom, cb); i + 2 < cb; i += 3) {
        pbTo[i] = pbFrom[i + 2];
        pbTo[i + 1] = pbFrom[i + 1];
        pbTo[i + 2] = pbFrom[i];
    }
}

// Exchanges the first and third byte of each step-byte pixel. Three-byte pixels, the common
// case, go in blocks where the processor allows and get a loop of their own with the step known.
void SwapRedBlue(BYTE* pb, DWORD cb, DWORD step)
{
    if (step == 3) {
        for (DWORD i = SwapRedBlueBlocks(pb, cb); i + 2 < cb; i += 3) {
            BYTE b = pb[i];
            pb[i] = pb[i + 2];
            pb[i + 2] = b;
        }
        return;
    }
    for (DWORD i = 0; i + 2 < cb; i += step) {
        BYTE b = pb[i];
        pb[i] = pb[i + 2];
        pb[i + 2] = b;
    }
}

// Adds each byte to the one cbPredictor before it. One and three bytes, the common distances,
// keep the running sums in registers rather than reloading each byte just stored.
void UndoDifferencing(BYTE* pb, DWORD cb, DWORD cbPredictor)
{
    DWORD i = cbPredictor;
    if (cbPredictor == 1) {
        for (BYTE b = pb[0]; i < cb; i++)
            pb[i] = b = BYTE(b + pb[i]);
    } else if (cbPredictor == 3 && cb >= 3) {
        BYTE b0 = pb[0], b1 = pb[1], b2 = pb[2];
        for (; i + 2 < cb; i += 3) {
            pb[i] = b0 = BYTE(b0 + pb[i]);
            pb[i + 1] = b1 = BYTE(b1 + pb[i + 1]);
            pb[i + 2] = b2 = BYTE(b2 + pb[i + 2]);
        }
    }
    for (; i < cb; i++)
        pb[i] = BYTE(pb[i] + pb[i - cbPredictor]);
}

// Undoes differencing (LZW rows only), inverts WhiteIsZero samples and puts blue before red. The
// layout's fields are taken into locals first: stores through a byte pointer would otherwise
// reload them for every byte.
void ConvertTiffRow(BYTE* pb, const TiffLayout& l, bool fPredictor)
{
    DWORD cb = l.cbFileRow;
    DWORD cbPredictor = l.cbPredictor;
    if (fPredictor && cbPredictor != 0)
        UndoDifferencing(pb, cb, cbPredictor);
    if (l.fInvert) {
        for (DWORD i = 0; i < cb; i++)
            pb[i] = BYTE(~pb[i]);
    }
    if (l.cbPixelSwap != 0)
        SwapRedBlue(pb, cb, l.cbPixelSwap);
}

constexpr DWORD kSwapRowBytes = 16 * 1024;

HRESULT ReadTiffRow(CImageSequence*, HMMIO hmmio, BYTE* pbRow, const TiffLayout& l)
{
    // Plain 3-byte rows come through a row on the stack, so that the exchange is done as they
    // are copied into place instead of in a pass of its own.
    if (l.cbPixelSwap == 3 && !l.fReverseBits && l.cbFileRow <= kSwapRowBytes) {
        BYTE abRow[kSwapRowBytes];
        if (!ReadExact(hmmio, abRow, LONG(l.cbFileRow)))
            return AVIERR_FILEREAD;
        CopySwappingRedBlue(pbRow, abRow, l.cbFileRow);
        return S_OK;
    }
    if (!ReadExact(hmmio, pbRow, LONG(l.cbFileRow)))
        return AVIERR_FILEREAD;
    for (DWORD i = 0; l.fReverseBits && i < l.cbFileRow; i++)
        pbRow[i] = ReverseBits(pbRow[i]);
    ConvertTiffRow(pbRow, l, false);
    return S_OK;
}

// Clears the bytes after each row's pixels, which no strip fills.
void ClearTiffPads(BYTE* pbBits, const TiffLayout& l, DWORD cRows)
{
    DWORD cbPad = l.cbStride - l.cbFileRow;
    for (DWORD i = 0; cbPad != 0 && i < cRows; i++)
        memset(pbBits + i * l.cbStride + l.cbFileRow, 0, cbPad);
}

// Finds strip i and seeks to it.
HRESULT SeekTiffStrip(HMMIO hmmio, const TiffTags& t, DWORD i)
{
    DWORD dwOffset;
    HRESULT hr = GetTiffValue(hmmio, t, t.stripOffsets, i, &dwOffset);
    if (hr == S_OK && (dwOffset >= t.cbFile || !SeekTo(hmmio, dwOffset)))
        hr = AVIERR_FILEREAD;
    return hr;
}

// Image row r goes to bits row height − 1 − r. Rows no strip reaches are cleared at the end;
// a frame that fails is never shown, so only a frame read whole needs them.
HRESULT ReadTiffStrips(CImageSequence* ps, HMMIO hmmio, const TiffTags& t, const TiffLayout& l)
{
    DWORD cRowsPerStrip = l.cStrips == 1 ? t.dwHeight : l.cRowsPerStrip;
    DWORD iRow = 0;
    for (DWORD i = 0; i < l.cStrips && iRow < t.dwHeight; i++) {
        HRESULT hr = SeekTiffStrip(hmmio, t, i);
        for (DWORD j = 0; hr == S_OK && j < cRowsPerStrip && iRow < t.dwHeight; j++, iRow++)
            hr = ReadTiffRow(ps, hmmio, ps->m_lpBits + (t.dwHeight - 1 - iRow) * l.cbStride, l);
        if (hr != S_OK)
            return hr;
    }
    memset(ps->m_lpBits, 0, (t.dwHeight - iRow) * l.cbStride);  // within cbImage: iRow ≤ height
    return S_OK;
}

// ---- LZW ----

// The bit reader and code width of one strip. It lives on the stack, apart from the tables, so
// that the compiler keeps it in registers across the byte stores.
struct TiffLzwCoder {
    LONG cbInput;
    LONG iInput;
    DWORD dwBits;  // bits not yet taken, in the low cBits bits
    UINT cBits;
    UINT cCodeBits;
    UINT uLimit;  // the largest code of the current width, and its mask
    UINT iNext;   // the entry whose suffix the next code supplies
    bool fReverseBits;
};

// The tables of one LZW decoding, its input and the place of the next byte.
struct TiffLzwTables {
    WORD awPrefix[kLzwTableSize];
    BYTE abSuffix[kLzwTableSize];
    BYTE abStack[kLzwTableSize];
    BYTE abInput[kLzwInputBytes];

    HMMIO hmmio;
    const TiffLayout* pLayout;
    BYTE* pbRow;   // the working row: bits row 0
    BYTE* pbDest;  // where the last completed row went
    DWORD ibRow;
    DWORD cStripRows;
    DWORD cRowsPerStrip;
    bool fStripDone;
    bool fImageDone;
};

HRESULT ReadLzwCode(TiffLzwTables* pz, TiffLzwCoder* pc, UINT* pk)
{
    while (pc->cBits < pc->cCodeBits) {
        if (pc->iInput == pc->cbInput) {
            pc->cbInput = mmioRead(pz->hmmio, reinterpret_cast<HPSTR>(pz->abInput), kLzwInputBytes);
            pc->iInput = 0;
            if (pc->cbInput <= 0) {
                pc->cbInput = 0;
                return AVIERR_FILEREAD;
            }
        }
        BYTE b = pz->abInput[pc->iInput++];
        pc->dwBits = pc->dwBits << 8 | (pc->fReverseBits ? ReverseBits(b) : b);
        pc->cBits += 8;
    }
    pc->cBits -= pc->cCodeBits;
    *pk = (pc->dwBits >> pc->cBits) & pc->uLimit;
    return S_OK;
}

// The working row is complete: it goes to its place, or is the last row of the image itself.
void PlaceLzwRow(TiffLzwTables* pz)
{
    const TiffLayout& l = *pz->pLayout;
    ConvertTiffRow(pz->pbRow, l, true);
    pz->pbDest -= l.cbStride;
    if (pz->pbDest == pz->pbRow) {
        pz->fImageDone = true;
        return;
    }
    memcpy(pz->pbDest, pz->pbRow, l.cbFileRow);
    pz->fStripDone = ++pz->cStripRows == pz->cRowsPerStrip;
}

// Places a string's bytes, a row's worth at a time; a byte beyond the strip or image is refused.
HRESULT PlaceLzwBytes(TiffLzwTables* pz, const BYTE* pb, UINT cb)
{
    const DWORD cbRow = pz->pLayout->cbFileRow;
    BYTE* pbRow = pz->pbRow;
    DWORD ibRow = pz->ibRow;
    while (cb != 0) {
        if (pz->fStripDone || pz->fImageDone)
            return AVIERR_BADFORMAT;
        DWORD cbTake = cbRow - ibRow < cb ? cbRow - ibRow : cb;
        for (DWORD i = 0; i < cbTake; i++)
            pbRow[ibRow + i] = pb[i];
        ibRow += cbTake;
        pb += cbTake;
        cb -= UINT(cbTake);
        if (ibRow == cbRow) {
            ibRow = 0;
            PlaceLzwRow(pz);
        }
    }
    pz->ibRow = ibRow;
    return S_OK;
}

// Handles one table code or byte value: builds its string on the stack, defines the pending
// entry with the string's first byte and places the string.
HRESULT ExpandLzwCode(TiffLzwTables* pz, TiffLzwCoder* pc, UINT k)
{
    UINT iTop = kLzwTableSize;
    UINT j = k;
    if (k > kLzwEnd) {
        if (k > pc->iNext)
            return AVIERR_BADFORMAT;
        --iTop;  // the last byte, suffix[k], is known only once the pending entry is defined
        for (j = pz->awPrefix[k]; j > kLzwEnd; j = pz->awPrefix[j]) {
            if (iTop == 1)
                return AVIERR_BADFORMAT;
            pz->abStack[--iTop] = pz->abSuffix[j];
        }
    }
    pz->abStack[--iTop] = BYTE(j);
    pz->abSuffix[pc->iNext++] = BYTE(j);
    if (k > kLzwEnd)
        pz->abStack[kLzwTableSize - 1] = pz->abSuffix[k];
    HRESULT hr = PlaceLzwBytes(pz, pz->abStack + iTop, kLzwTableSize - iTop);
    if (hr != S_OK)
        return hr;

    pz->awPrefix[pc->iNext] = WORD(k);
    if (pc->iNext > pc->uLimit)
        return AVIERR_BADFORMAT;
    if (pc->iNext == pc->uLimit && pc->uLimit < kLzwMaxCode) {
        pc->cCodeBits++;
        pc->uLimit = (1u << pc->cCodeBits) - 1;
    }
    return S_OK;
}

HRESULT DecodeLzwStrip(TiffLzwTables* pz)
{
    TiffLzwCoder coder = {};
    coder.cCodeBits = kLzwMinBits;
    coder.uLimit = (1u << kLzwMinBits) - 1;
    coder.fReverseBits = pz->pLayout->fReverseBits;
    TiffLzwCoder* pc = &coder;
    pz->fStripDone = false;
    pz->cStripRows = 0;
    pz->ibRow = 0;
    for (bool fFirst = true;; fFirst = false) {
        UINT k;
        HRESULT hr = ReadLzwCode(pz, pc, &k);
        if (hr != S_OK)
            return hr;
        if (fFirst && k != kLzwClear)
            return AVIERR_BADFORMAT;
        if (k == kLzwClear) {
            pc->iNext = kLzwFirstFree;
            pc->cCodeBits = kLzwMinBits;
            pc->uLimit = (1u << kLzwMinBits) - 1;
        } else if (k == kLzwEnd) {
            return pz->fStripDone || pz->fImageDone ? S_OK : AVIERR_BADFORMAT;
        } else if ((hr = ExpandLzwCode(pz, pc, k)) != S_OK) {
            return hr;
        }
    }
}

HRESULT DecodeTiffLzw(CImageSequence* ps, HMMIO hmmio, const TiffTags& t, const TiffLayout& l)
{
    CWorkBlock tables;
    if (!tables.Alloc(sizeof(TiffLzwTables), GMEM_FIXED | GMEM_ZEROINIT))
        return AVIERR_MEMORY;
    TiffLzwTables* pz = reinterpret_cast<TiffLzwTables*>(tables.Bytes());
    pz->hmmio = hmmio;
    pz->pLayout = &l;
    pz->pbRow = ps->m_lpBits;
    pz->pbDest = ps->m_lpBits + l.cbImage;
    pz->cRowsPerStrip = l.cStrips == 1 ? t.dwHeight : l.cRowsPerStrip;
    for (DWORD i = 0; i < l.cStrips; i++) {
        if (pz->fImageDone)
            return AVIERR_BADFORMAT;
        HRESULT hr = SeekTiffStrip(hmmio, t, i);
        if (hr == S_OK)
            hr = DecodeLzwStrip(pz);
        if (hr != S_OK)
            return hr;
    }
    return pz->fImageDone ? S_OK : AVIERR_BADFORMAT;
}

}  // namespace

HRESULT ReadTiffFrame(CImageSequence* ps, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    TiffTags tags = {};
    TiffLayout layout = {};
    HRESULT hr = ReadTiffDirectory(ps, hmmio, &tags);
    if (hr == S_OK)
        hr = CheckTiffLayout(tags, &layout);
    if (hr == S_OK)
        hr = BuildTiffFormat(ps, hmmio, tags, layout);
    if (hr == S_OK)
        hr = GrowBitsBlock(ps, layout.cbImage);
    if (hr != S_OK)
        return hr;
    ps->m_cbBits = layout.cbImage;
    ClearTiffPads(ps->m_lpBits, layout, tags.dwHeight);
    if (tags.dwCompression == kCompressionLzw)
        return DecodeTiffLzw(ps, hmmio, tags, layout);
    return ReadTiffStrips(ps, hmmio, tags, layout);
}
