// The TIFF reader: the first image of a file in either byte order, chunky samples in strips,
// uncompressed, LZW, PackBits or Deflate (the last three with or without horizontal differencing),
// either fill order. What it decodes:
//   grey (WhiteIsZero or BlackIsZero)  1, 2, 4, 8 or 16 bits, alone or with one extra sample
//                                      (alpha) of 8 or 16 bits: a 1- to 8-bit frame
//   palette                            1, 2, 4 or 8 bits
//   transparency mask                  1 bit
//   RGB                                8 or 16 bits, with or without a fourth sample: 24 or 32 bits
// 16-bit samples become their high byte, once the file's byte order and any differencing are
// undone; an extra grey sample is dropped. WhiteIsZero samples are inverted, so that the ramp and
// the black-and-white table read the right way round; 32-bit pixels are red, green, blue and a
// fourth byte, and become blue, green, red with the fourth byte in the reserved place.
//
// Result codes beyond the rule of codecs.h: every other layout, compression, predictor or sample
// format (CMYK, YCbCr, JPEG, tiles, separate planes, signed or floating-point samples, ...) is
// AVIERR_BADFORMAT, found before any size is checked; a directory, strip array, colour map or image
// that cannot lie inside the file is AVIERR_FILEREAD before anything is allocated. A Deflate strip
// that would inflate past its rows, or ends before them, is AVIERR_BADFORMAT.
#include "codecs/byte_order.h"
#include "codecs/codecs.h"
#include "codecs/expand.h"
#include "codecs/tiff_tags.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The rare paths of the LZW loop, kept out of it so that its registers stay its own, and a branch
// the compiler should not make into work on both sides.
#if defined(__GNUC__)
#define LZW_COLD __attribute__((noinline, cold))
#define LZW_LIKELY(f) __builtin_expect(!!(f), 1)
#else
#define LZW_COLD
#define LZW_LIKELY(f) (f)
#endif

namespace {

constexpr DWORD kRowsPerStripAll = 0xFFFFFFFF;  // the format's default: one strip holds the image

constexpr DWORD kEntryBytes = 12;

// LZW codes and limits. A code never yields more bytes than the table has entries, and a string
// longer than 2^(n-1) - 256 bytes needs a table past 2^(n-1) entries, so codes of n bits: at most
// kLzwMaxCodeBytes bytes per 12-bit code (about 2731 per byte of data) bounds how much image a
// file of a given size can hold.
constexpr UINT kLzwClear = 256;
constexpr UINT kLzwEnd = 257;
constexpr UINT kLzwFirstFree = 257;  // the byte after a clear defines this entry, never looked up
constexpr UINT kLzwMinBits = 9;
constexpr UINT kLzwMaxBits = 12;
constexpr UINT kLzwMaxCode = 4095;
constexpr UINT kLzwTableSize = kLzwMaxCode + 2;  // room for the one entry that ends in a refusal
constexpr DWORD kLzwMaxCodeBytes = 4096;
constexpr LONG kLzwInputBytes = 32 * 1024;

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
    TiffEntry stripByteCounts;
    BOOL fStripByteCounts;
    DWORD dwRowsPerStrip;
    DWORD dwColorMap;
    BOOL fColorMap;
    DWORD dwSampleFormat;
};

// What the frame becomes, derived from the tags and checked.
struct TiffLayout {
    UINT cBitsPerPixel;  // of the frame
    DWORD cbStride;    // row pitch of the bits block
    DWORD cbFileRow;   // bytes of one row in a strip
    DWORD cbFrameRow;  // bytes of a row's pixels in the frame: cbFileRow unless fReduce
    DWORD cbImage;     // biSizeImage
    DWORD cColors;     // colour entries after the header
    DWORD cStrips;
    DWORD cRowsPerStrip;
    UINT cbPixelSwap;  // 3 or 4 when red and blue change places in each pixel, else 0
    UINT cbPredictor;  // distance of horizontal differencing in samples, 0 when none is undone
    BOOL fInvert;      // WhiteIsZero samples: every byte of a row is inverted
    BOOL fReverseBits; // strip bytes hold their first bit in the lowest place
    // Rows that change size on the way to the frame: 16-bit samples become their high byte, and
    // grey pixels lose their extra sample.
    BOOL fReduce;
    BOOL fBigEndian;   // of 16-bit samples
    UINT cbSample;     // 2 for 16-bit samples, else 1
    UINT cSamplesIn;   // in a file pixel
    UINT cSamplesOut;  // in a frame pixel, for rows that are reduced
};

WORD GetWord(const BYTE* pb, BOOL fBigEndian)
{
    return fBigEndian ? WORD(pb[0] << 8 | pb[1]) : GetLeWord(pb);
}

DWORD GetDword(const BYTE* pb, BOOL fBigEndian)
{
    return fBigEndian ? DWORD(pb[0]) << 24 | DWORD(pb[1]) << 16 | DWORD(pb[2]) << 8 | pb[3] : GetLeDword(pb);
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

HRESULT ReadTiffEntry(HMMIO hmmio, TiffEntry* pe, BOOL fBigEndian)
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

// The first of an entry's values (BitsPerSample, SampleFormat); the file position is kept for the
// next entry.
HRESULT ReadFirstValue(HMMIO hmmio, const TiffTags& tags, const TiffEntry& e, DWORD* pdw)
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
    case 0: return AVIERR_BADFORMAT;
    case kTagImageWidth: pt->dwWidth = e.dwValue; break;
    case kTagImageLength: pt->dwHeight = e.dwValue; break;
    case kTagBitsPerSample: return ReadFirstValue(hmmio, *pt, e, &pt->dwBitsPerSample);
    case kTagSampleFormat: return ReadFirstValue(hmmio, *pt, e, &pt->dwSampleFormat);
    case kTagCompression: pt->dwCompression = e.dwValue; break;
    case kTagPhotometric:
        pt->dwPhotometric = e.dwValue;
        pt->fPhotometric = TRUE;
        break;
    case kTagStripOffsets:
        pt->stripOffsets = e;
        pt->fStripOffsets = e.dwValue != 0;
        break;
    case kTagStripByteCounts:
        pt->stripByteCounts = e;
        pt->fStripByteCounts = TRUE;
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

HRESULT ReadTiffDirectory(HMMIO hmmio, TiffTags* pt)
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
    pt->dwSampleFormat = kSampleUnsigned;
    for (DWORD i = 0; i < cEntries; i++) {
        TiffEntry e;
        HRESULT hr = ReadTiffEntry(hmmio, &e, pt->fBigEndian);
        if (hr == S_OK)
            hr = TakeTiffEntry(hmmio, e, pt);
        if (hr != S_OK)
            return hr;
    }

    return pt->dwWidth == 0 || pt->dwHeight == 0 || !pt->fPhotometric || !pt->fStripOffsets ? AVIERR_BADFORMAT
                                                                                             : S_OK;
}

bool IsDeflate(const TiffTags& t)
{
    return t.dwCompression == kCompressionDeflate || t.dwCompression == kCompressionOldDeflate;
}

// PackBits and Deflate strips are read as far as their StripByteCounts say.
bool IsCompressedByCount(const TiffTags& t) { return t.dwCompression == kCompressionPackBits || IsDeflate(t); }

// The compressions the reader decodes.
bool IsReadCompression(const TiffTags& t)
{
    return t.dwCompression == kCompressionNone || t.dwCompression == kCompressionLzw || IsCompressedByCount(t);
}

// The layouts read, as a table: photometric interpretation, samples a pixel, a flag for each
// BitsPerSample taken (bit n − 1 for n bits), and the bits of the frame's pixel, 0 to keep
// samples × bits. Every other layout is refused.
struct TiffKind {
    DWORD dwPhotometric;
    DWORD cSamples;
    DWORD dwBitsFlags;
    UINT cFrameBits;
};

constexpr DWORD kBits1To8 = 0x8B;  // 1, 2, 4, 8
constexpr DWORD kBits8 = 0x80;
constexpr DWORD kBits16 = 0x8000;

const TiffKind g_aTiffKinds[] = {
    {kPhotometricWhiteIsZero, 1, kBits1To8, 0},
    {kPhotometricWhiteIsZero, 1, kBits16, 8},
    {kPhotometricWhiteIsZero, 2, kBits8 | kBits16, 8},
    {kPhotometricBlackIsZero, 1, kBits1To8, 0},
    {kPhotometricBlackIsZero, 1, kBits16, 8},
    {kPhotometricBlackIsZero, 2, kBits8 | kBits16, 8},
    {kPhotometricRgb, 3, kBits8 | kBits16, 24},
    {kPhotometricRgb, 4, kBits8 | kBits16, 32},
    {kPhotometricPalette, 1, kBits1To8, 0},
    {kPhotometricMask, 1, 0x1, 0},
};

// Settles what the samples become, or refuses the kind of file with AVIERR_BADFORMAT, before any
// size is looked at.
HRESULT ClassifyTiff(const TiffTags& t, TiffLayout* pl)
{
    const TiffKind* pKind = nullptr;
    DWORD dwBits = t.dwBitsPerSample;
    for (const TiffKind& k : g_aTiffKinds)
        if (k.dwPhotometric == t.dwPhotometric && k.cSamples == t.dwSamplesPerPixel && dwBits >= 1 && dwBits <= 32 &&
            (k.dwBitsFlags & (DWORD(1) << (dwBits - 1))) != 0)
            pKind = &k;
    if (pKind == nullptr || t.dwSampleFormat != kSampleUnsigned)
        return AVIERR_BADFORMAT;
    if (!IsReadCompression(t))
        return AVIERR_BADFORMAT;
    bool fCompressed = t.dwCompression != kCompressionNone;
    // Plain rows carry no differencing whatever the tag says. It is undone on 8- and 16-bit
    // samples only: on narrower ones its meaning is not settled.
    bool fPredictor = fCompressed && t.dwPredictor == kPredictorHorizontal;
    if (fCompressed && t.dwPredictor != kPredictorNone && (!fPredictor || (dwBits != 8 && dwBits != 16)))
        return AVIERR_BADFORMAT;
    UINT cSamplesBits = UINT(t.dwSamplesPerPixel * dwBits);
    pl->cBitsPerPixel = pKind->cFrameBits != 0 ? pKind->cFrameBits : cSamplesBits;
    pl->cbSample = dwBits == 16 ? 2 : 1;
    pl->cSamplesIn = UINT(t.dwSamplesPerPixel);
    pl->cSamplesOut = pl->cBitsPerPixel >= 8 ? pl->cBitsPerPixel / 8 : 1;
    pl->fReduce = pl->cBitsPerPixel != cSamplesBits;
    pl->fBigEndian = t.fBigEndian;
    pl->cbPredictor = fPredictor ? UINT(t.dwSamplesPerPixel) : 0;
    pl->cbPixelSwap = pl->cBitsPerPixel == 24 || pl->cBitsPerPixel == 32 ? pl->cBitsPerPixel / 8 : 0;
    pl->fInvert = t.dwPhotometric == kPhotometricWhiteIsZero && pl->cBitsPerPixel <= 8;
    pl->fReverseBits = t.dwFillOrder == kFillOrderLowBitFirst;
    return S_OK;
}

// Frames of 2 to 8 bits take their colours from a ColorMap when the file has one, and 1-bit
// frames when they are palette images; grey frames get a ramp and other 1-bit ones black and white.
bool UsesColorMap(const TiffTags& t, const TiffLayout& l)
{
    return t.fColorMap && !l.fReduce && l.cBitsPerPixel <= 8 &&
           (l.cBitsPerPixel >= 2 || t.dwPhotometric == kPhotometricPalette);
}

// The most image bytes one byte of a PackBits or Deflate strip can stand for; 1 for plain rows.
DWORD MostBytesPerStripByte(const TiffTags& t)
{
    return IsDeflate(t) ? kDeflateMostRatio : t.dwCompression == kCompressionPackBits ? kPackBitsMostRatio : 1;
}

// Derives the frame's sizes and checks every size and offset against the limits and the file.
HRESULT CheckTiffLayout(const TiffTags& t, TiffLayout* pl)
{
    if (t.dwWidth > 0x7FFFFFFF || t.dwHeight > 0x7FFFFFFF || t.stripOffsets.dwCount == 0)
        return AVIERR_BADFORMAT;
    UINT cBits = pl->cBitsPerPixel;
    DWORD cbRowBits, cbFrameRowBits;
    if (!DibRowBytes(LONG(t.dwWidth), cBits, &pl->cbStride) ||
        !DibImageBytes(LONG(t.dwWidth), LONG(t.dwHeight), cBits, &pl->cbImage) ||
        !CheckedMultiply(t.dwWidth, pl->cSamplesIn * t.dwBitsPerSample, &cbRowBits) ||
        !CheckedAdd(cbRowBits, 7, &cbRowBits) || !CheckedMultiply(t.dwWidth, cBits, &cbFrameRowBits) ||
        !CheckedAdd(cbFrameRowBits, 7, &cbFrameRowBits))
        return AVIERR_MEMORY;
    pl->cbFileRow = cbRowBits / 8;
    pl->cbFrameRow = cbFrameRowBits / 8;
    pl->cColors = cBits <= 8 ? DWORD(1) << cBits : 0;
    pl->cStrips = t.stripOffsets.dwCount;
    pl->cRowsPerStrip = t.dwRowsPerStrip == 0 || t.dwRowsPerStrip > t.dwHeight ? t.dwHeight : t.dwRowsPerStrip;

    // The strip array and the colour map must lie inside the file, and the file must be able to
    // hold the image: each strip lies inside it, and LZW expands each byte a bounded amount.
    DWORD cbArray, cbFileImage;
    if (!CheckedMultiply(pl->cStrips, TypeBytes(t.stripOffsets.wType), &cbArray) ||
        (cbArray > 4 && !InFile(t, t.stripOffsets.dwValue, cbArray)))
        return AVIERR_FILEREAD;
    bool fCounts = t.fStripByteCounts && IsCompressedByCount(t);
    if (fCounts && t.stripByteCounts.dwCount < pl->cStrips)
        return AVIERR_BADFORMAT;
    if (fCounts && (!CheckedMultiply(pl->cStrips, TypeBytes(t.stripByteCounts.wType), &cbArray) ||
                    (cbArray > 4 && !InFile(t, t.stripByteCounts.dwValue, cbArray))))
        return AVIERR_FILEREAD;
    if (UsesColorMap(t, *pl) && !InFile(t, t.dwColorMap, pl->cColors * 6))
        return AVIERR_FILEREAD;
    if (!CheckedMultiply(pl->cbFileRow, t.dwHeight, &cbFileImage))
        return AVIERR_MEMORY;
    // Plain strips may share their bytes, so the file need hold only one strip's share of the
    // rows; but strips that all name the same bytes would make an image of the file's size
    // squared, so sharing may make no more of the file than LZW could.
    DWORD cCodes = DWORD(uint64_t(t.cbFile) * 8 / kLzwMaxBits) + 1;
    bool fLzwReach = cbFileImage / kLzwMaxCodeBytes < cCodes;
    DWORD dwRatio = MostBytesPerStripByte(t);
    bool fHeld = t.dwCompression == kCompressionLzw ? fLzwReach
                 : dwRatio > 1                      ? cbFileImage / dwRatio <= t.cbFile
                                                    : cbFileImage / pl->cStrips <= t.cbFile && fLzwReach;
    if (!fHeld)
        return AVIERR_FILEREAD;
    DWORD cbWidened;  // a frame of fewer than 8 bits is widened after
    if (cBits < 8 && (!DibImageBytes(LONG(t.dwWidth), LONG(t.dwHeight), 8, &cbWidened) ||
                      !MayWiden(cbWidened, LONG(t.cbFile))))
        return AVIERR_MEMORY;
    return S_OK;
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
    bool fMap = UsesColorMap(t, l);
    if (l.cBitsPerPixel == 1 && !fMap) {
        memcpy(prgbq, g_aBilevelQuads, sizeof g_aBilevelQuads);
        return S_OK;
    }
    if (!fMap) {
        for (DWORD i = 0; i < l.cColors; i++) {  // the top level is white, as every peer shows it
            BYTE b = BYTE(i * 255 / (l.cColors - 1));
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

HRESULT BeginTiffFrame(CFrameCache* pfc, HMMIO hmmio, const TiffTags& t, const TiffLayout& l)
{
    HRESULT hr =
        BeginFrame(pfc, {LONG(t.dwWidth), LONG(t.dwHeight), WORD(l.cBitsPerPixel), l.cbImage, l.cColors, l.cColors});
    return hr == S_OK ? FillTiffColors(hmmio, t, l, FrameColors(pfc)) : hr;
}

BYTE ReverseBits(BYTE b)
{
    b = BYTE((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = BYTE((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return BYTE((b & 0xAA) >> 1 | (b & 0x55) << 1);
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

// The same for cSamples 16-bit samples in the given byte order, each added to the one cSkip before.
void UndoDifferencing16(BYTE* pb, DWORD cSamples, DWORD cSkip, bool fBigEndian)
{
    const UINT iHigh = fBigEndian ? 0 : 1;
    for (DWORD i = cSkip; i < cSamples; i++) {
        BYTE* pbThis = pb + 2 * i;
        const BYTE* pbBefore = pbThis - 2 * cSkip;
        UINT v = (UINT(pbThis[iHigh]) << 8 | pbThis[1 - iHigh]) + (UINT(pbBefore[iHigh]) << 8 | pbBefore[1 - iHigh]);
        pbThis[iHigh] = BYTE(v >> 8);
        pbThis[1 - iHigh] = BYTE(v);
    }
}

// Inverts WhiteIsZero samples and puts blue before red in cb bytes of frame pixels. The layout's
// fields are taken into locals first: stores through a byte pointer would otherwise reload them
// for every byte.
void FinishTiffRow(BYTE* pb, DWORD cb, const TiffLayout& l)
{
    if (l.fInvert) {
        for (DWORD i = 0; i < cb; i++)
            pb[i] = BYTE(~pb[i]);
    }
    if (l.cbPixelSwap != 0)
        SwapRedBlue(pb, cb, l.cbPixelSwap);
}

// Undoes differencing (compressed rows only) and finishes a row whose file pixels are the frame's.
void ConvertTiffRow(BYTE* pb, const TiffLayout& l, bool fPredictor)
{
    DWORD cb = l.cbFileRow;
    DWORD cbPredictor = l.cbPredictor;
    if (fPredictor && cbPredictor != 0)
        UndoDifferencing(pb, cb, cbPredictor);
    FinishTiffRow(pb, cb, l);
}

// A row of a reduced layout: differencing undone in the file row at pbFile (compressed rows only),
// then each pixel's first cSamplesOut samples (their high bytes at 16 bits) put in the frame's row
// at pbTo and finished there.
void ReduceTiffRow(BYTE* pbTo, BYTE* pbFile, const TiffLayout& l, bool fPredictor)
{
    const UINT cbSample = l.cbSample;
    if (fPredictor && l.cbPredictor != 0) {
        if (cbSample == 2)
            UndoDifferencing16(pbFile, l.cbFileRow / 2, l.cbPredictor, l.fBigEndian);
        else
            UndoDifferencing(pbFile, l.cbFileRow, l.cbPredictor);
    }
    const BYTE* pb = pbFile + (cbSample == 2 && !l.fBigEndian ? 1 : 0);
    const DWORD cbStep = l.cSamplesIn * cbSample;
    const UINT cOut = l.cSamplesOut;
    BYTE* pbOut = pbTo;
    for (DWORD x = l.cbFileRow / cbStep; x != 0; x--, pb += cbStep, pbOut += cOut)
        for (UINT i = 0; i < cOut; i++)
            pbOut[i] = pb[i * cbSample];
    FinishTiffRow(pbTo, l.cbFrameRow, l);
}

constexpr DWORD kSwapRowBytes = 16 * 1024;

// Reverses the bits of each byte of a row as read, then converts it as every uncompressed row is.
void ConvertReadRow(BYTE* pb, const TiffLayout& l)
{
    for (DWORD i = 0; l.fReverseBits && i < l.cbFileRow; i++)
        pb[i] = ReverseBits(pb[i]);
    ConvertTiffRow(pb, l, false);
}

// Copies a row read as it lies in the file to its place, converting it on the way.
void PlaceReadRow(BYTE* pbTo, const BYTE* pbFrom, const TiffLayout& l)
{
    if (l.cbPixelSwap == 3 && !l.fReverseBits) {
        CopySwappingRedBlue(pbTo, pbFrom, l.cbFileRow);
        return;
    }
    memcpy(pbTo, pbFrom, l.cbFileRow);
    ConvertReadRow(pbTo, l);
}

// cRows file rows read in file order into the frame at pb change ends, each converted on the way.
// Rows that need no conversion are exchanged in one pass; the others go through a row on the stack.
void OrderReadRows(BYTE* pb, DWORD cRows, const TiffLayout& l)
{
    BYTE* pbLow = pb;
    BYTE* pbHigh = pb + (cRows - 1) * l.cbStride;
    DWORD cb = l.cbFileRow;
    if (l.cbPixelSwap == 0 && !l.fInvert && !l.fReverseBits) {
        for (; pbLow < pbHigh; pbLow += l.cbStride, pbHigh -= l.cbStride)
            ExchangeBytes(pbLow, pbHigh, cb);
    } else {
        BYTE abRow[kSwapRowBytes];  // the caller keeps rows within it
        for (; pbLow < pbHigh; pbLow += l.cbStride, pbHigh -= l.cbStride) {
            memcpy(abRow, pbLow, cb);
            PlaceReadRow(pbLow, pbHigh, l);
            PlaceReadRow(pbHigh, abRow, l);
        }
    }
    if (pbLow == pbHigh)
        ConvertReadRow(pbLow, l);
}

// Plain rows reach their places in one of three ways. Rows that fill the frame's rows exactly are
// read straight into the frame, up to a strip at a time: each read is a call into the system, and
// fewer of them save more than the ordering pass loses once the rows have left the processor's
// cache. Where they need no more than turning over, they stay in file order and the copy out of
// the cache orders them; otherwise they are put in order there. Other rows (padded ones, or ones
// longer than the row on the stack) are read a run at a time into a work block that stays in the
// cache, and copied from there to their places; a row longer than the whole block is read alone
// in place.
constexpr DWORD kReadRowsBytes = 4 * 1024 * 1024;
constexpr DWORD kRowBlockBytes = 256 * 1024;

bool ReadsRowsInPlace(const TiffLayout& l)
{
    return !l.fReduce && l.cbFileRow == l.cbStride && l.cbFileRow <= kSwapRowBytes;
}

// Rows read in place that need only turning over, and red and blue exchanging, stay in file order
// in the cache (see CacheRowOrder). Plain rows carry no predictor.
CacheRowOrder PlainRowOrder(const TiffLayout& l)
{
    if (!ReadsRowsInPlace(l) || l.fInvert || l.fReverseBits)
        return kRowsBottomUp;
    return l.cBitsPerPixel == 8 ? kRowsTopDown : l.cbPixelSwap == 3 ? kRowsTopDownRgb : kRowsBottomUp;
}

// The work block, allocated when first needed, with room for cRows rows; none (cRows 0) for rows
// longer than it.
struct TiffRowBlock {
    CWorkBlock block;
    DWORD cRows;
};

BYTE* BitsRow(CFrameCache* pfc, const TiffTags& t, const TiffLayout& l, DWORD iRow)
{
    return pfc->m_lpBits + (t.dwHeight - 1 - iRow) * l.cbStride;  // within cbImage: iRow < height
}

// Reads n rows, from image row iRow on, into the work block and copies each to its place.
HRESULT ReadRowsThroughBlock(CFrameCache* pfc, HMMIO hmmio, const TiffTags& t, const TiffLayout& l,
                             TiffRowBlock* pr, DWORD iRow, DWORD n)
{
    if (pr->block.Bytes() == nullptr && !pr->block.Alloc(pr->cRows * l.cbFileRow, GMEM_FIXED))
        return AVIERR_MEMORY;  // within kRowBlockBytes
    BYTE* pbRows = pr->block.Bytes();
    if (!ReadExact(hmmio, pbRows, LONG(n * l.cbFileRow)))
        return AVIERR_FILEREAD;
    for (DWORD j = 0; j < n; j++) {
        BYTE* pbRow = pbRows + j * l.cbFileRow;
        if (!l.fReduce) {
            PlaceReadRow(BitsRow(pfc, t, l, iRow + j), pbRow, l);
            continue;
        }
        for (DWORD i = 0; l.fReverseBits && i < l.cbFileRow; i++)
            pbRow[i] = ReverseBits(pbRow[i]);
        ReduceTiffRow(BitsRow(pfc, t, l, iRow + j), pbRow, l, false);
    }
    return S_OK;
}

// Reads the rows of one strip, from image row iRow on, to their places.
HRESULT ReadTiffStripRows(CFrameCache* pfc, HMMIO hmmio, const TiffTags& t, const TiffLayout& l,
                          TiffRowBlock* pr, DWORD iRow, DWORD cRows)
{
    // Rows at once in place: 0 where they go through the block.
    DWORD cInPlace = ReadsRowsInPlace(l) ? kReadRowsBytes / l.cbFileRow : pr->cRows == 0 ? 1 : 0;
    const bool fFileOrder = pfc->m_rowOrder != kRowsBottomUp;
    while (cRows != 0) {
        DWORD n;
        if (cInPlace != 0) {
            n = cRows < cInPlace ? cRows : cInPlace;
            // n ≤ height − iRow
            BYTE* pb = fFileOrder ? pfc->m_lpBits + iRow * l.cbStride : BitsRow(pfc, t, l, iRow + n - 1);
            if (!ReadExact(hmmio, pb, LONG(n * l.cbFileRow)))
                return AVIERR_FILEREAD;
            if (!fFileOrder)
                OrderReadRows(pb, n, l);
        } else {
            n = cRows < pr->cRows ? cRows : pr->cRows;
            HRESULT hr = ReadRowsThroughBlock(pfc, hmmio, t, l, pr, iRow, n);
            if (hr != S_OK)
                return hr;
        }
        iRow += n;
        cRows -= n;
    }
    return S_OK;
}

// Clears the bytes after each row's pixels, which no strip fills.
void ClearTiffPads(BYTE* pbBits, const TiffLayout& l, DWORD cRows)
{
    DWORD cbPad = l.cbStride - l.cbFrameRow;
    for (DWORD i = 0; cbPad != 0 && i < cRows; i++)
        memset(pbBits + i * l.cbStride + l.cbFrameRow, 0, cbPad);
}

// The values of a strip array (offsets or byte counts), read a window of them at a time: strips
// are taken in order, so a window costs one seek and one read instead of a seek and a read for
// every strip. Each value is refused exactly where GetTiffValue would refuse it alone.
class CTiffStripValues {
public:
    CTiffStripValues(HMMIO hmmio, const TiffTags& t, const TiffEntry& e) : m_hmmio(hmmio), m_t(t), m_e(e) {}

    // Value i (below the count); the file position moves when a window is read.
    HRESULT Get(DWORD i, DWORD* pdw)
    {
        if (uint64_t(m_e.dwCount) * TypeBytes(m_e.wType) <= 4)  // the values lie in the entry's field
            return GetTiffValue(m_hmmio, m_t, m_e, i, pdw);
        HRESULT hr = i - m_iFirst < m_cHeld ? S_OK : ReadWindow(i);
        if (hr == S_OK)
            *pdw = m_adwHeld[i - m_iFirst];
        return hr;
    }

private:
    static constexpr DWORD kWindow = 1024;

    // Values i on, as many as the window holds of those that lie inside the file and within
    // kMaxFrameBytes of its start; i is below the count.
    HRESULT ReadWindow(DWORD i)
    {
        DWORD cbValue = TypeBytes(m_e.wType), dwAt;
        if (!CheckedMultiply(i, cbValue, &dwAt) || !CheckedAdd(dwAt, m_e.dwValue, &dwAt) || !InFile(m_t, dwAt, cbValue))
            return AVIERR_FILEREAD;
        DWORD c = m_e.dwCount - i < kWindow ? m_e.dwCount - i : kWindow;
        DWORD cInFile = (m_t.cbFile - dwAt) / cbValue, cInBound = (kMaxFrameBytes - dwAt) / cbValue + 1;
        c = c < cInFile ? c : cInFile;
        c = c < cInBound ? c : cInBound;
        BYTE ab[kWindow * 4];
        if (!SeekTo(m_hmmio, dwAt) || !ReadExact(m_hmmio, ab, LONG(c * cbValue)))
            return AVIERR_FILEREAD;
        for (DWORD j = 0; j < c; j++)
            m_adwHeld[j] = GetValue(ab + j * cbValue, cbValue, m_t.fBigEndian);
        m_iFirst = i;
        m_cHeld = c;
        return S_OK;
    }

    HMMIO m_hmmio;
    const TiffTags& m_t;
    const TiffEntry& m_e;
    DWORD m_iFirst = 0;
    DWORD m_cHeld = 0;
    DWORD m_adwHeld[kWindow];
};

// Finds strip i and seeks to it.
HRESULT SeekTiffStrip(HMMIO hmmio, const TiffTags& t, CTiffStripValues* po, DWORD i, DWORD* pdwOffset)
{
    HRESULT hr = po->Get(i, pdwOffset);
    if (hr == S_OK && (*pdwOffset >= t.cbFile || !SeekTo(hmmio, *pdwOffset)))
        hr = AVIERR_FILEREAD;
    return hr;
}

// Image row r goes to bits row height − 1 − r. Rows no strip reaches are cleared at the end;
// a frame that fails is never shown, so only a frame read whole needs them.
HRESULT ReadTiffStrips(CFrameCache* pfc, CMmioHandle* pfile, const TiffTags& t, const TiffLayout& l)
{
    HMMIO hmmio = pfile->Get();
    pfc->m_rowOrder = PlainRowOrder(l);
    TiffRowBlock rows;
    rows.cRows = l.cbFileRow > kRowBlockBytes ? 0 : kRowBlockBytes / l.cbFileRow;
    rows.cRows = rows.cRows < t.dwHeight ? rows.cRows : t.dwHeight;
    if (l.fReduce && rows.cRows == 0)
        rows.cRows = 1;  // rows longer than their place in the frame always go through the block
    CTiffStripValues offsets(hmmio, t, t.stripOffsets);
    DWORD cRowsPerStrip = l.cStrips == 1 ? t.dwHeight : l.cRowsPerStrip;
    DWORD iRow = 0;
    for (DWORD i = 0; i < l.cStrips && iRow < t.dwHeight;) {
        // A run of strips that lie end to end in the file, as the common writers lay them, is
        // read as one strip. An offset that cannot be had ends the run; it is met again as the
        // next run's start, after this run is read, as it would be strip by strip.
        DWORD dwStart, dwNext;
        HRESULT hr = offsets.Get(i++, &dwStart);
        if (hr == S_OK && dwStart >= t.cbFile)
            hr = AVIERR_FILEREAD;
        DWORD cRows = t.dwHeight - iRow < cRowsPerStrip ? t.dwHeight - iRow : cRowsPerStrip;
        // Each end lies below 2^32: the start inside the file, the rows within the image's bytes.
        while (hr == S_OK && i < l.cStrips && iRow + cRows < t.dwHeight && offsets.Get(i, &dwNext) == S_OK &&
               dwNext == dwStart + cRows * l.cbFileRow) {
            DWORD cLeft = t.dwHeight - iRow - cRows;
            cRows += cLeft < cRowsPerStrip ? cLeft : cRowsPerStrip;
            i++;
        }
        // Rows in one run that need no more than turning over may stay in the file until asked for.
        if (hr == S_OK && cRows == t.dwHeight && pfc->m_rowOrder != kRowsBottomUp &&
            DeferFrameRows(pfc, pfile, LONG(dwStart)))
            return S_OK;
        if (hr == S_OK && !SeekTo(hmmio, dwStart))
            hr = AVIERR_FILEREAD;
        if (hr == S_OK)
            hr = ReadTiffStripRows(pfc, hmmio, t, l, &rows, iRow, cRows);
        if (hr != S_OK)
            return hr;
        iRow += cRows;
    }
    BYTE* pbMissing = pfc->m_rowOrder == kRowsBottomUp ? pfc->m_lpBits : pfc->m_lpBits + iRow * l.cbStride;
    memset(pbMissing, 0, (t.dwHeight - iRow) * l.cbStride);  // within cbImage: iRow ≤ height
    return S_OK;
}

// Decoded RGB rows that fill the frame's rows stay in file order, red and blue where the file has
// them: the copy out of the cache turns them over and exchanges the two on the way (see
// CacheRowOrder), which saves a pass over each row.
bool KeepsRgbRowsInFileOrder(const TiffLayout& l)
{
    return !l.fReduce && l.cbFileRow == l.cbStride && l.cbPixelSwap == 3;
}

// ---- LZW ----
//
// Each code's string is copied from an earlier place in the strip where the same bytes were
// decoded, straight into the frame's rows. Rows keep their decoded bytes until no code can refer
// to them any more (after a clear code, or at the strip's end), and are converted then.

// The table. A string's head word holds its first kLzwHeadBytes bytes (the first one lowest, zero
// past the string) and its length in the top byte, so that a short string, as most are in an image
// that barely compresses, goes into the frame in one store: no load of frame bytes that were stored
// a moment before at other offsets, which would wait for those stores to reach the cache. The head
// words of the whole table take 32 KiB, which stays in the first-level cache. A longer string's top
// byte is kLzwLong, and it is copied from its place, where it was decoded.
constexpr DWORD kLzwHeadBytes = 7;
constexpr DWORD kLzwLong = kLzwHeadBytes + 1;
constexpr unsigned kLzwLengthShift = 8 * kLzwHeadBytes;
constexpr unsigned long long kLzwHeadMask = (1ull << kLzwLengthShift) - 1;
// Where the string of an entry lies in the frame, which may run on from the end of a row into the
// next file row (a stride below or above that row's start); and its length.
struct LzwPlace {
    const BYTE* pb;
    DWORD cbRowLeft;  // bytes from pb to the end of its row
    DWORD cb;
};

// Long strings of at most kLzwBlockStringMax bytes, far enough from both rows' ends, move a block
// of kLzwBlockBytes at a time.
constexpr DWORD kLzwBlockBytes = 16;
constexpr DWORD kLzwBlockStringMax = 256;

constexpr DWORD RoundUpToBlock(DWORD cb) { return (cb + kLzwBlockBytes - 1) / kLzwBlockBytes * kLzwBlockBytes; }

// The bit reader keeps the bytes of a code that a block ends inside (two at most) before the next
// block, and four zero bytes after it, so that four bytes can be loaded from any byte of it.
constexpr DWORD kLzwInputKept = 2;
constexpr DWORD kLzwLoadBytes = 4;

struct TiffLzwTables {
    unsigned long long aqwHeads[kLzwTableSize];
    LzwPlace aPlaces[kLzwTableSize];
    BYTE abInput[kLzwInputKept + kLzwInputBytes + kLzwLoadBytes];
};

// The bit reader of one strip: the next code begins ibBit bits into abInput.
struct LzwBits {
    DWORD ibBit;
    DWORD cBits;  // bits held in abInput
    LONG cbNextRead;
};

// Where the next decoded byte goes: small enough to stay in registers. The bytes the strip still
// holds are the row's and cRowsAfter rows more, never fewer than the row's, so a string that fits
// in the row fits in the strip.
struct LzwCursor {
    BYTE* pbOut;
    DWORD cbRowLeft;   // bytes to the end of pbOut's row; 0 only once the strip is complete
    DWORD cRowsAfter;  // rows of the strip after pbOut's
};

// The rows of the strip being decoded, which only the end of a row looks at.
struct LzwRows {
    DWORD cbRow;
    ptrdiff_t iStep;  // from the end of a row to the start of the next file row
    DWORD cRowsDone;  // rows completed and not yet converted
};

DWORD LoadBigEndian32(const BYTE* pb)
{
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    DWORD dw;
    memcpy(&dw, pb, 4);
    return __builtin_bswap32(dw);
#else
    return DWORD(pb[0]) << 24 | DWORD(pb[1]) << 16 | DWORD(pb[2]) << 8 | pb[3];
#endif
}

// Reads more of the file after the bytes from the next code's on, until they hold cNeed bits;
// fewer when the file ends first.
LzwBits RefillLzwBits(LzwBits b, UINT cNeed, TiffLzwTables* pz, HMMIO hmmio, bool fReverseBits)
{
    while (b.ibBit + cNeed > b.cBits) {
        DWORD ibFrom = b.ibBit / 8, cbKept = b.cBits / 8 - ibFrom;  // at most kLzwInputKept
        memmove(pz->abInput, pz->abInput + ibFrom, cbKept);
        BYTE* pbRead = pz->abInput + cbKept;
        LONG cb = mmioRead(hmmio, reinterpret_cast<HPSTR>(pbRead), b.cbNextRead);
        if (cb <= 0)
            return b;
        for (LONG i = 0; fReverseBits && i < cb; i++)
            pbRead[i] = ReverseBits(pbRead[i]);
        memset(pbRead + cb, 0, kLzwLoadBytes);
        b.ibBit %= 8;
        b.cBits = (cbKept + DWORD(cb)) * 8;
        b.cbNextRead = b.cbNextRead < kLzwInputBytes / 2 ? b.cbNextRead * 2 : kLzwInputBytes;
    }
    return b;
}

// Takes the next code of cCodeBits into *pk; false when the file ends first.
inline bool TakeLzwCode(LzwBits* pb, UINT cCodeBits, UINT* pk, TiffLzwTables* pz, HMMIO hmmio, bool fReverseBits)
{
    LzwBits& b = *pb;
    if (b.ibBit + cCodeBits > b.cBits) {
        b = RefillLzwBits(b, cCodeBits, pz, hmmio, fReverseBits);
        if (b.ibBit + cCodeBits > b.cBits)
            return false;
    }
    // The code's at most 7 + 12 bits lie in the four bytes from its first: ibBit < cBits, and
    // zero bytes follow the block.
    *pk = LoadBigEndian32(pz->abInput + b.ibBit / 8) << (b.ibBit % 8) >> (32 - cCodeBits);
    b.ibBit += cCodeBits;
    return true;
}

unsigned long long LzwStripLeft(const LzwCursor& c, const LzwRows& r)
{
    return c.cbRowLeft + static_cast<unsigned long long>(c.cRowsAfter) * r.cbRow;
}

void EndLzwRow(LzwCursor* pc, LzwRows* pr)
{
    pr->cRowsDone++;
    if (pc->cRowsAfter != 0) {
        pc->cRowsAfter--;
        pc->pbOut += pr->iStep;
        pc->cbRowLeft = pr->cbRow;
    }
}

// Places cb bytes (no more than the strip still holds) copied from pbFrom on, following the string
// and the output from row to row. The bytes copied lie before the output (or in other rows), so no
// copy overlaps its source.
LzwCursor PlaceLzwBytes(LzwCursor c, const BYTE* pbFrom, DWORD cbFromLeft, DWORD cb, LzwRows* pr)
{
    while (cb != 0) {
        DWORD n = cb < cbFromLeft ? cb : cbFromLeft;
        n = n < c.cbRowLeft ? n : c.cbRowLeft;
        memcpy(c.pbOut, pbFrom, n);
        c.pbOut += n;
        c.cbRowLeft -= n;
        pbFrom += n;
        cbFromLeft -= n;
        cb -= n;
        if (cbFromLeft == 0 && cb != 0) {
            pbFrom += pr->iStep;
            cbFromLeft = pr->cbRow;
        }
        if (c.cbRowLeft == 0)
            EndLzwRow(&c, pr);
    }
    return c;
}

// Stores the head word's eight bytes at pb, the first one first.
inline void StoreLzwHead(BYTE* pb, unsigned long long qwHead)
{
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(pb, &qwHead, 8);
#else
    for (DWORD i = 0; i < 8; i++)
        pb[i] = BYTE(qwHead >> (8 * i));
#endif
}

// The head word of a string with byte b after it.
inline unsigned long long AppendLzwHead(unsigned long long qwHead, BYTE b)
{
    DWORD cb = DWORD(qwHead >> kLzwLengthShift);
    if (LZW_LIKELY(cb < kLzwHeadBytes))
        return qwHead + (1ull << kLzwLengthShift) + (static_cast<unsigned long long>(b) << (8 * cb));
    return (qwHead & kLzwHeadMask) | static_cast<unsigned long long>(kLzwLong) << kLzwLengthShift;
}

// Places a string of cb bytes (no more than the strip still holds) that the one-move paths cannot:
// short near a row's end, or long and running on into the next row. A long string that ends with
// its own first byte (the code being defined) gets it last, as its place holds the rest.
LZW_COLD LzwCursor PlaceLzwString(LzwCursor c, unsigned long long qwHead, const LzwPlace& from, DWORD cb,
                                  bool fOwnFirst, LzwRows* pr)
{
    if (cb <= kLzwHeadBytes) {
        BYTE ab[8];
        StoreLzwHead(ab, qwHead);
        return PlaceLzwBytes(c, ab, kLzwHeadBytes, cb, pr);
    }
    c = PlaceLzwBytes(c, from.pb, from.cbRowLeft, fOwnFirst ? cb - 1 : cb, pr);
    if (fOwnFirst) {
        *c.pbOut++ = BYTE(qwHead);
        if (--c.cbRowLeft == 0)
            EndLzwRow(&c, pr);
    }
    return c;
}

// Converts the completed rows from the one at offset *pibNext on; they are no longer referred to.
void ConvertLzwRows(BYTE* pbBits, DWORD* pibNext, ptrdiff_t iStride, DWORD cRows, const TiffLayout& l)
{
    for (DWORD i = 0; i < cRows; i++, *pibNext += DWORD(iStride))
        ConvertTiffRow(pbBits + *pibNext, l, true);
}

// The state of one decoding, the hot parts of which DecodeLzwStrip keeps in locals.
struct TiffLzwDecoder {
    TiffLzwTables* pz;
    HMMIO hmmio;
    const TiffLayout* pLayout;
    BYTE* pbBits;
    DWORD cRowsLeft;    // image rows not yet decoded
    DWORD ibRow;        // offset of the next strip's first row
    DWORD ibConvert;    // offset of the next row to convert
    ptrdiff_t iStride;  // from the start of a file row to the next one's
    bool fConvert;
};

// Moves one block of a string. The block may read past the string within its row and writes past it
// within the output row, where later bytes come; it is loaded whole before it is stored, as the
// string may end where the output begins.
inline void MoveLzwBlock(BYTE* pbTo, const BYTE* pbFrom)
{
    BYTE ab[kLzwBlockBytes];
    memcpy(ab, pbFrom, kLzwBlockBytes);
    memcpy(pbTo, ab, kLzwBlockBytes);
}

inline void AdvanceLzwCursor(LzwCursor* pc, DWORD cb)
{
    pc->pbOut += cb;
    pc->cbRowLeft -= cb;
}

HRESULT DecodeLzwStrip(TiffLzwDecoder* pd, DWORD cRows)
{
    const TiffLayout& l = *pd->pLayout;
    TiffLzwTables* pz = pd->pz;
    const HMMIO hmmio = pd->hmmio;
    LzwRows r = {l.cbFileRow, pd->iStride - ptrdiff_t(l.cbFileRow), 0};
    const bool fReverseBits = l.fReverseBits;
    LzwBits b = {0, 0, 2048};
    LzwCursor c = {pd->pbBits + pd->ibRow, r.cbRow, cRows - 1};
    UINT k;
    if (!TakeLzwCode(&b, kLzwMinBits, &k, pz, hmmio, fReverseBits))
        return AVIERR_FILEREAD;
    if (k != kLzwClear)
        return AVIERR_BADFORMAT;
    for (;;) {
        // After a clear: the first code defines an entry that is never looked up.
        unsigned long long qwPrev = 1ull << kLzwLengthShift;
        UINT cCodeBits = kLzwMinBits;
        UINT uLimit = (1u << kLzwMinBits) - 1;
        UINT iNext = kLzwFirstFree;
        for (;;) {
            if (!TakeLzwCode(&b, cCodeBits, &k, pz, hmmio, fReverseBits))
                return AVIERR_FILEREAD;
            if (k == kLzwClear || k == kLzwEnd)
                break;
            if (k > iNext)
                return AVIERR_BADFORMAT;
            // The pending entry: the last string and the first byte of this one, which follows it
            // (the code being defined begins with the last string's first byte). Its place, which
            // only a long entry needs, was set by the last code. The code being defined is rare: a
            // branch, so that no code waits for the last one's head.
            const bool fOwnFirst = k == iNext;
            unsigned long long qw, qwNext;
            if (LZW_LIKELY(!fOwnFirst)) {
                qw = pz->aqwHeads[k];
                qwNext = AppendLzwHead(qwPrev, BYTE(qw));
            } else {
                qw = qwNext = AppendLzwHead(qwPrev, BYTE(qwPrev));
            }
            pz->aqwHeads[iNext] = qwNext;
            qwPrev = qw;
            if (++iNext >= uLimit) {
                if (iNext > uLimit)
                    return AVIERR_BADFORMAT;
                if (uLimit < kLzwMaxCode)
                    uLimit = (1u << ++cCodeBits) - 1;
            }
            DWORD cb = DWORD(qw >> kLzwLengthShift);
            if (cb >= kLzwHeadBytes) {
                // The entry that this string begins is long, and is copied from here (k < iNext now,
                // so entry k's place is not that entry's).
                if (cb == kLzwLong)
                    cb = pz->aPlaces[k].cb;
                pz->aPlaces[iNext] = {c.pbOut, c.cbRowLeft, cb + 1};
            }
            if (cb <= kLzwHeadBytes && c.cbRowLeft >= 8) {
                // The string ends before its row does, and the head word's bytes past it stay
                // inside the row, where later bytes come.
                StoreLzwHead(c.pbOut, qw);
                AdvanceLzwCursor(&c, cb);
            } else if (cb <= kLzwBlockStringMax && RoundUpToBlock(cb) < c.cbRowLeft &&
                       RoundUpToBlock(cb) <= pz->aPlaces[k].cbRowLeft) {
                // Long, as a short string this far from the row's end took the first path. The
                // string lies before the output, in its row or an earlier one, so no block stores
                // over a byte of it that a later block loads, but for the last byte of the code
                // being defined, which is its first.
                for (DWORD i = 0; i < cb; i += kLzwBlockBytes)
                    MoveLzwBlock(c.pbOut + i, pz->aPlaces[k].pb + i);
                if (fOwnFirst)
                    c.pbOut[cb - 1] = BYTE(qw);
                AdvanceLzwCursor(&c, cb);
            } else {
                if (cb > LzwStripLeft(c, r))
                    return AVIERR_BADFORMAT;
                c = PlaceLzwString(c, qw, pz->aPlaces[k], cb, fOwnFirst, &r);
            }
        }
        if (k == kLzwEnd && LzwStripLeft(c, r) != 0)
            return AVIERR_BADFORMAT;
        if (pd->fConvert)
            ConvertLzwRows(pd->pbBits, &pd->ibConvert, pd->iStride, r.cRowsDone, l);
        r.cRowsDone = 0;
        if (k == kLzwEnd)
            return S_OK;
    }
}

HRESULT DecodeTiffLzw(CFrameCache* pfc, HMMIO hmmio, const TiffTags& t, const TiffLayout& layout)
{
    CWorkBlock tables;
    if (!tables.Alloc(sizeof(TiffLzwTables), GMEM_FIXED))
        return AVIERR_MEMORY;
    TiffLzwTables* pz = reinterpret_cast<TiffLzwTables*>(tables.Bytes());
    for (UINT i = 0; i < 256; i++)
        pz->aqwHeads[i] = 1ull << kLzwLengthShift | i;
    TiffLayout l = layout;
    const bool fFileOrder = KeepsRgbRowsInFileOrder(l);
    if (fFileOrder) {
        pfc->m_rowOrder = kRowsTopDownRgb;
        l.cbPixelSwap = 0;
    }
    const DWORD ibFirst = fFileOrder ? 0 : l.cbImage - l.cbStride;
    const ptrdiff_t iStride = fFileOrder ? ptrdiff_t(l.cbStride) : -ptrdiff_t(l.cbStride);
    TiffLzwDecoder d = {pz, hmmio, &l, pfc->m_lpBits, t.dwHeight, ibFirst, ibFirst, iStride, false};
    d.fConvert = l.cbPredictor != 0 || l.fInvert || l.cbPixelSwap != 0;
    DWORD cRowsPerStrip = l.cStrips == 1 ? t.dwHeight : l.cRowsPerStrip;
    CTiffStripValues offsets(hmmio, t, t.stripOffsets);
    // Rows that are reduced are decoded a strip at a time into a block of file rows (within the
    // image's file rows, which the file's size bounds), and reduced from there.
    CWorkBlock strip;
    if (l.fReduce && !strip.Alloc(SIZE_T(cRowsPerStrip) * l.cbFileRow, GMEM_FIXED))
        return AVIERR_MEMORY;
    for (DWORD i = 0; i < l.cStrips; i++) {
        if (d.cRowsLeft == 0)
            return AVIERR_BADFORMAT;
        DWORD cRows = d.cRowsLeft < cRowsPerStrip ? d.cRowsLeft : cRowsPerStrip;
        DWORD dwOffset;
        HRESULT hr = SeekTiffStrip(hmmio, t, &offsets, i, &dwOffset);
        if (hr == S_OK && !l.fReduce)
            hr = DecodeLzwStrip(&d, cRows);
        if (hr == S_OK && l.fReduce) {
            TiffLzwDecoder ds = {pz, hmmio, &l, strip.Bytes(), cRows, (cRows - 1) * l.cbFileRow, 0,
                                 -ptrdiff_t(l.cbFileRow), false};
            hr = DecodeLzwStrip(&ds, cRows);
            DWORD iRow = t.dwHeight - d.cRowsLeft;
            for (DWORD j = 0; hr == S_OK && j < cRows; j++)  // the strip's first row lies last
                ReduceTiffRow(BitsRow(pfc, t, l, iRow + j), strip.Bytes() + (cRows - 1 - j) * l.cbFileRow, l, true);
        }
        if (hr != S_OK)
            return hr;
        d.cRowsLeft -= cRows;
        d.ibRow += cRows * DWORD(d.iStride);
    }
    return d.cRowsLeft == 0 ? S_OK : AVIERR_BADFORMAT;
}

// ---- PackBits and Deflate ----
//
// A strip is expanded a row at a time: straight into the row's place where the file's pixels are
// the frame's, else into a row of work from which the reduced pixels go to their place. Its bytes
// are read a block at a time, as far as its StripByteCounts entry says (to the end of the file
// without one), so that a stream never takes the next strip's bytes for its own.

constexpr DWORD kStripInputBytes = 32 * 1024;

struct TiffStripInput {
    CWorkBlock block;
    const BYTE* pbNext;
    const BYTE* pbEnd;
    DWORD cbLeft;  // bytes of the strip not yet read
};

struct TiffUnpacker {
    TiffUnpacker(HMMIO hmmio, const TiffTags& t)
        : offsets(hmmio, t, t.stripOffsets), counts(hmmio, t, t.stripByteCounts)
    {
    }
    CTiffStripValues offsets;
    CTiffStripValues counts;
    TiffStripInput in;
    CInflater inflater;
    PackBitsRun run;
    CWorkBlock row;  // one file row, for layouts that are reduced
    bool fDeflate;
};

// Finds strip i, seeks to it and sets how many bytes it holds.
HRESULT BeginStripInput(HMMIO hmmio, const TiffTags& t, TiffUnpacker* pu, DWORD i)
{
    TiffStripInput* pin = &pu->in;
    DWORD dwOffset = 0, cbStrip = 0xFFFFFFFF;
    HRESULT hr = pu->offsets.Get(i, &dwOffset);
    if (hr == S_OK && t.fStripByteCounts)
        hr = pu->counts.Get(i, &cbStrip);
    if (hr == S_OK && (dwOffset >= t.cbFile || !SeekTo(hmmio, dwOffset)))
        hr = AVIERR_FILEREAD;
    pin->pbNext = pin->pbEnd = pin->block.Bytes();
    pin->cbLeft = hr != S_OK ? 0 : cbStrip < t.cbFile - dwOffset ? cbStrip : t.cbFile - dwOffset;
    return hr;
}

// Reads the strip's next block; AVIERR_FILEREAD when it has no more bytes.
HRESULT RefillStripInput(HMMIO hmmio, const TiffLayout& l, TiffStripInput* pin)
{
    LONG cb = LONG(pin->cbLeft < kStripInputBytes ? pin->cbLeft : kStripInputBytes);
    BYTE* pb = pin->block.Bytes();
    LONG cbRead = cb == 0 ? 0 : mmioRead(hmmio, reinterpret_cast<HPSTR>(pb), cb);
    if (cbRead <= 0)
        return AVIERR_FILEREAD;
    for (LONG i = 0; l.fReverseBits && i < cbRead; i++)
        pb[i] = ReverseBits(pb[i]);
    pin->pbNext = pb;
    pin->pbEnd = pb + cbRead;
    pin->cbLeft -= DWORD(cbRead);
    return S_OK;
}

// Expands the strip's next file row into pbRow.
HRESULT ExpandTiffRow(TiffUnpacker* pu, HMMIO hmmio, const TiffLayout& l, BYTE* pbRow)
{
    TiffStripInput& in = pu->in;
    for (DWORD cbMade = 0; cbMade < l.cbFileRow;) {
        if (in.pbNext == in.pbEnd) {
            HRESULT hr = RefillStripInput(hmmio, l, &in);
            if (hr != S_OK)
                return hr;
        }
        if (!pu->fDeflate) {
            cbMade += ExpandPackBits(&pu->run, &in.pbNext, in.pbEnd, pbRow + cbMade, l.cbFileRow - cbMade);
            continue;
        }
        DWORD cb = 0;
        HRESULT hr = pu->inflater.Inflate(&in.pbNext, in.pbEnd, pbRow + cbMade, l.cbFileRow - cbMade, &cb);
        cbMade += cb;
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// After a Deflate strip's rows: the stream must make no more. One whose end lies past the strip's
// bytes has given all its rows, and is taken as it is.
HRESULT EndDeflateStrip(TiffUnpacker* pu, HMMIO hmmio, const TiffLayout& l)
{
    for (;;) {
        HRESULT hr = pu->inflater.CheckEnd(&pu->in.pbNext, pu->in.pbEnd);
        if (hr != S_FALSE)
            return hr;
        if (pu->in.cbLeft == 0)
            return S_OK;
        hr = RefillStripInput(hmmio, l, &pu->in);
        if (hr != S_OK)
            return hr;
    }
}

// Expands the strip's cRows rows, from image row iRow on, to their places.
HRESULT DecodeTiffStrip(CFrameCache* pfc, HMMIO hmmio, const TiffTags& t, const TiffLayout& l, TiffUnpacker* pu,
                        DWORD iStrip, DWORD iRow, DWORD cRows)
{
    HRESULT hr = BeginStripInput(hmmio, t, pu, iStrip);
    if (hr == S_OK && pu->fDeflate)
        hr = pu->inflater.Begin();
    pu->run = {};
    const bool fFileOrder = pfc->m_rowOrder != kRowsBottomUp;
    for (DWORD j = 0; hr == S_OK && j < cRows; j++) {
        BYTE* pbTo = fFileOrder ? pfc->m_lpBits + (iRow + j) * l.cbStride : BitsRow(pfc, t, l, iRow + j);
        BYTE* pbRow = l.fReduce ? pu->row.Bytes() : pbTo;
        hr = ExpandTiffRow(pu, hmmio, l, pbRow);
        if (hr == S_OK && l.fReduce)
            ReduceTiffRow(pbTo, pbRow, l, true);
        else if (hr == S_OK)
            ConvertTiffRow(pbRow, l, true);
    }
    if (hr == S_OK && pu->fDeflate)
        hr = EndDeflateStrip(pu, hmmio, l);
    return hr;
}

// As with LZW, strips must give the image's rows and no more.
HRESULT DecodeTiffUnpacked(CFrameCache* pfc, HMMIO hmmio, const TiffTags& t, const TiffLayout& layout)
{
    TiffLayout l = layout;
    if (KeepsRgbRowsInFileOrder(l)) {
        pfc->m_rowOrder = kRowsTopDownRgb;
        l.cbPixelSwap = 0;
    }
    TiffUnpacker u(hmmio, t);
    u.fDeflate = IsDeflate(t);
    if (!u.in.block.Alloc(kStripInputBytes, GMEM_FIXED) || (l.fReduce && !u.row.Alloc(l.cbFileRow, GMEM_FIXED)))
        return AVIERR_MEMORY;
    DWORD cRowsPerStrip = l.cStrips == 1 ? t.dwHeight : l.cRowsPerStrip;
    DWORD iRow = 0;
    for (DWORD i = 0; i < l.cStrips; i++) {
        if (iRow == t.dwHeight)
            return AVIERR_BADFORMAT;
        DWORD cRows = t.dwHeight - iRow < cRowsPerStrip ? t.dwHeight - iRow : cRowsPerStrip;
        HRESULT hr = DecodeTiffStrip(pfc, hmmio, t, l, &u, i, iRow, cRows);
        if (hr != S_OK)
            return hr;
        iRow += cRows;
    }
    return iRow == t.dwHeight ? S_OK : AVIERR_BADFORMAT;
}

}  // namespace

HRESULT ReadTiffFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    TiffTags tags = {};
    TiffLayout layout = {};
    HRESULT hr = ReadTiffDirectory(hmmio, &tags);
    if (hr == S_OK)
        hr = ClassifyTiff(tags, &layout);
    if (hr != S_OK && !IsReadCompression(tags))
        wsprintfA(pfc->m_szReason, "TIFF compression %lu is not read", static_cast<unsigned long>(tags.dwCompression));
    if (hr == S_OK)
        hr = CheckTiffLayout(tags, &layout);
    if (hr == S_OK)
        hr = BeginTiffFrame(pfc, hmmio, tags, layout);
    if (hr != S_OK)
        return hr;
    ClearTiffPads(pfc->m_lpBits, layout, tags.dwHeight);
    if (tags.dwCompression == kCompressionLzw)
        return DecodeTiffLzw(pfc, hmmio, tags, layout);
    if (IsCompressedByCount(tags))
        return DecodeTiffUnpacked(pfc, hmmio, tags, layout);
    return ReadTiffStrips(pfc, &file, tags, layout);
}
