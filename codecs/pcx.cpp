// PCX files. Read: single-plane images of 1, 2, 4 and 8 bits per pixel, planar one-bit images of
// two to four planes (as 4-bit frames), and 24-bit images stored as three 8-bit planes. Written:
// 8-bit frames with a 256-colour palette at the end of the file, and 24-bit frames as three planes.
// Beyond the rule of codecs.h: a file too short for the rows its header claims is AVIERR_FILEREAD
// before anything is allocated.
#include "codecs/byte_order.h"
#include "codecs/codecs.h"

#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#define PCX_VECTOR_BLOCKS 1  // built for every x86 target, used where the processor has the instructions
#include <immintrin.h>
#endif

namespace {

constexpr LONG kPcxHeaderBytes = 128;
constexpr LONG kPcxHeaderColors = 16;      // R, G, B triples at offset 16 of the header
constexpr LONG kPcxPaletteBytes = 768;     // 256 triples behind the marker at the end of the file
constexpr BYTE kPcxPaletteMarker = 0x0C;
constexpr BYTE kPcxRunFlag = 0xC0;         // a byte with both high bits set is a run count
constexpr LONG kPcxLongestRun = 63;
constexpr LONG kPcxLargestField = 32767;   // coordinates and bytes per line are signed 16-bit
constexpr LONG kPcxMostRows = kPcxLargestField + 1;  // Ymax = rows - 1

// The colours of version 3 and pre-version-2 files, which carry no palette of their own.
const BYTE g_aPcxDefaultPalette[kPcxHeaderColors * 3] = {
    0x00, 0x00, 0x0E, 0x00, 0x52, 0x07, 0x2C, 0x00, 0x0E, 0x00, 0x00, 0x00,
    0xF8, 0x01, 0x2C, 0x00, 0x85, 0x0F, 0x42, 0x00, 0x21, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x6A, 0x24, 0x9B, 0x49, 0xA1, 0x5E, 0x90, 0x5E, 0x18, 0x5E,
    0x84, 0x14, 0xD9, 0x95, 0xA0, 0x14, 0x12, 0x00, 0x06, 0x00, 0x68, 0x1F,
};

// The mask of pixel x within its byte (leftmost pixel in the high bit), and what plane p adds to a pixel.
const BYTE g_abBitMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
const BYTE g_abPlaneBit[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// The layouts read, and the depth of the frame each becomes. Planar one-bit images of fewer than
// four planes are widened to 4-bit pixels, so that the depth always matches the rows.
struct PcxLayout {
    BYTE bBitsPerPixel;
    BYTE cPlanes;
    WORD wBitCount;
};

const PcxLayout g_aPcxLayouts[] = {
    {1, 1, 1}, {1, 2, 4}, {1, 3, 4}, {1, 4, 4}, {2, 1, 2}, {4, 1, 4}, {8, 1, 8}, {8, 3, 24},
};

// What the header says, checked.
struct PcxFrame {
    LONG lWidth;
    LONG lHeight;
    const PcxLayout* pLayout;
    signed char chVersion;
    LONG cbPlane;      // bytes of one plane of one line
    LONG cbLine;       // bytes of one decoded line, all planes
    DWORD cbStride;
    DWORD cbImage;
    LONG cColors;
};

LONG PcxField(const BYTE* pb) { return LONG(SHORT(GetLeWord(pb))); }

const PcxLayout* FindPcxLayout(BYTE bBitsPerPixel, BYTE cPlanes)
{
    for (const PcxLayout& layout : g_aPcxLayouts) {
        if (layout.bBitsPerPixel == bBitsPerPixel && layout.cPlanes == cPlanes)
            return &layout;
    }
    return nullptr;
}

// Checks the header against the format and against the cbData bytes that follow it, before
// anything is allocated: a line of cbLine bytes takes at least one coded byte per longest run.
HRESULT ParsePcxHeader(const BYTE* pbHeader, LONG cbData, PcxFrame* pf)
{
    pf->lWidth = PcxField(pbHeader + 8) - PcxField(pbHeader + 4) + 1;
    pf->lHeight = PcxField(pbHeader + 10) - PcxField(pbHeader + 6) + 1;
    pf->cbPlane = PcxField(pbHeader + 66);
    pf->pLayout = FindPcxLayout(pbHeader[3], pbHeader[65]);
    pf->chVersion = static_cast<signed char>(pbHeader[1]);
    if (pf->lWidth <= 0 || pf->lHeight <= 0 || pf->cbPlane <= 0 || pf->pLayout == nullptr)
        return AVIERR_BADFORMAT;
    if (pf->cbPlane < (pf->lWidth * pf->pLayout->bBitsPerPixel + 7) / 8)
        return AVIERR_BADFORMAT;
    pf->cbLine = pf->cbPlane * pf->pLayout->cPlanes;
    WORD wBitCount = pf->pLayout->wBitCount;
    pf->cColors = wBitCount <= 8 ? 1 << wBitCount : 0;
    if (!DibRowBytes(pf->lWidth, wBitCount, &pf->cbStride) ||
        !DibImageBytes(pf->lWidth, pf->lHeight, wBitCount, &pf->cbImage))
        return AVIERR_MEMORY;
    // Runs stop at the end of a line, and a run of at most 63 bytes takes two bytes of the file
    // (a lone byte below 0xC0 takes one): the fewest bytes a line can be coded in.
    DWORD cbLeast;
    DWORD cbLeftOver = DWORD(pf->cbLine % kPcxLongestRun);
    DWORD cbLeastPerLine = 2 * DWORD(pf->cbLine / kPcxLongestRun) + (cbLeftOver < 2 ? cbLeftOver : 2);
    if (!CheckedMultiply(cbLeastPerLine, DWORD(pf->lHeight), &cbLeast) || cbLeast > DWORD(cbData))
        return AVIERR_FILEREAD;
    return S_OK;
}

// The 256-colour palette at the end of the file, if it is there: its marker must lie behind the
// header, or the byte found is image data.
HRESULT ReadPcxPalette(HMMIO hmmio, LONG cbFile, BYTE* pbRgb, bool* pfFound)
{
    *pfFound = false;
    LONG lMarker = cbFile - (kPcxPaletteBytes + 1);
    if (lMarker < kPcxHeaderBytes)
        return S_OK;
    BYTE bMarker;
    if (mmioSeek(hmmio, lMarker, SEEK_SET) != lMarker || !ReadExact(hmmio, &bMarker, 1))
        return AVIERR_FILEREAD;
    if (bMarker != kPcxPaletteMarker)
        return S_OK;
    if (!ReadExact(hmmio, pbRgb, kPcxPaletteBytes))
        return AVIERR_FILEREAD;
    *pfFound = true;
    return S_OK;
}

// One-bit frames are black and white; 8-bit files of version 5 and later carry 256 colours at the
// end; versions 3 and below 2 get the default colours; the rest the header's. Entries the file does
// not give are black, and no more than 16 header triples are ever taken.
HRESULT SetPcxColors(RGBQUAD* prgbq, HMMIO hmmio, LONG cbFile, const BYTE* pbHeader, const PcxFrame& f)
{
    memset(prgbq, 0, sizeof(RGBQUAD) * size_t(f.cColors));
    if (f.cColors == 0)
        return S_OK;
    if (f.pLayout->wBitCount == 1) {
        memcpy(prgbq, g_aBilevelQuads, sizeof g_aBilevelQuads);
        return S_OK;
    }
    const BYTE* pbRgb = pbHeader + 16;
    if (f.pLayout->wBitCount == 8 && f.chVersion >= 5) {
        BYTE abPalette[kPcxPaletteBytes];
        bool fFound;
        HRESULT hr = ReadPcxPalette(hmmio, cbFile, abPalette, &fFound);
        if (hr != S_OK)
            return hr;
        if (fFound)
            return RgbToQuads(abPalette, prgbq, 256);
    } else if (f.chVersion == 3 || f.chVersion < 2) {
        pbRgb = g_aPcxDefaultPalette;
    }
    return RgbToQuads(pbRgb, prgbq, f.cColors < kPcxHeaderColors ? f.cColors : kPcxHeaderColors);
}

// The coders look at eight bytes at once: a word holds them in memory order (low byte first, as
// on every machine the handler is built for). Pixels go between planes and rows four at a time.
constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr LONG kWordBytes = 8;

uint64_t LoadWord(const BYTE* pb)
{
    uint64_t u;
    memcpy(&u, pb, sizeof u);
    return u;
}

// The high bit of each byte of u that is zero, and of no other (no carry crosses bytes).
uint64_t ZeroBytes(uint64_t u) { return ~(((u & kLowBits) + kLowBits) | u | kLowBits); }
// The high bit of each byte of u that would read as a run count.
uint64_t CountBytes(uint64_t u) { return u & (u << 1) & kHighBits; }
// The index of the first byte marked in a non-zero mask of high bits.
LONG FirstMarked(uint64_t uMask) { return LONG(__builtin_ctzll(uMask)) / 8; }

uint32_t LoadQuad(const BYTE* pb)
{
    uint32_t u;
    memcpy(&u, pb, sizeof u);
    return u;
}

void StoreQuad(BYTE* pb, uint32_t u) { memcpy(pb, &u, sizeof u); }

// Decodes exactly cb bytes of one line, taking each coded byte with take(&b); a run may cross
// from one plane into the next, never past the end of the line.
template <typename TakeByte>
HRESULT DecodePcxLine(TakeByte&& take, BYTE* pbLine, LONG cb)
{
    LONG i = 0;
    while (i < cb) {
        BYTE b;
        if (!take(&b))
            return AVIERR_FILEREAD;
        if (b < kPcxRunFlag) {
            pbLine[i++] = b;
            continue;
        }
        LONG cRun = b & kPcxLongestRun;
        BYTE bValue;
        if (i + cRun > cb || !take(&bValue))
            return AVIERR_FILEREAD;
        memset(pbLine + i, bValue, size_t(cRun));
        i += cRun;
    }
    return S_OK;
}

// After a word that held a count, this many codes go singly: where counts are dense, words mostly
// end early and cost more than they save.
constexpr LONG kPcxCodesBetweenWords = 4;

#if defined(PCX_VECTOR_BLOCKS)
// Which of 32 bytes of code, the first of them a code's first byte, are run counts. The bytes with
// both high bits set come in chains, and within a chain count and value take turns from its first
// byte on. Adding a chain's first bit to it clears the chain (the carry runs through it): that
// picks out the chains that start on an even byte, and there the even bytes are the counts.
uint32_t PcxCountBits(uint32_t uFlagged)
{
    const uint32_t kEvenBytes = 0x55555555;
    uint32_t uStarts = uFlagged & ~(uFlagged << 1);
    uint32_t uFromEven = uFlagged & ~(uFlagged + (uStarts & kEvenBytes));
    return uFlagged & ~(uFromEven ^ kEvenBytes);
}

// For each mask of 8 bytes, the indices of the bytes it keeps, lowest first, and how many.
struct PcxKeepTable {
    BYTE abShuffle[256][8];
    BYTE acKept[256];
};

constexpr PcxKeepTable MakePcxKeepTable()
{
    PcxKeepTable t{};
    for (int m = 0; m < 256; m++) {
        int n = 0;
        for (int k = 0; k < 8; k++) {
            if ((m >> k) & 1)
                t.abShuffle[m][n++] = BYTE(k);
        }
        t.acKept[m] = BYTE(n);
    }
    return t;
}

constexpr PcxKeepTable g_pcxKeep = MakePcxKeepTable();

// Marks of a window of code from a code's first byte: bit k of the counts says that byte k is a
// run count, of the stops that it counts a run other than of one. The words hold 16 bytes each,
// and two more words let any 32 marks be read with one 64-bit load.
constexpr LONG kPcxMarkedBytes = 1024;
constexpr LONG kPcxMarkPieceBytes = 32;

struct PcxCodeMarks {
    uint16_t awCounts[kPcxMarkedBytes / 16 + 2];
    uint16_t awStops[kPcxMarkedBytes / 16 + 2];
};

// Marks the whole pieces of 32 bytes in [pb, pb + cbMost), pb a code's first byte, and returns
// how many bytes it marked. Each piece carries on from the one before: a count at its end makes
// the next piece's first byte a value.
__attribute__((target("ssse3"), always_inline)) inline LONG MarkPcxCode(const BYTE* pb, LONG cbMost,
                                                                        PcxCodeMarks* pm)
{
    const __m128i vFlag = _mm_set1_epi8(char(kPcxRunFlag));
    const __m128i vSingle = _mm_set1_epi8(char(kPcxRunFlag | 1));
    LONG cbMarked = cbMost / kPcxMarkPieceBytes * kPcxMarkPieceBytes;
    uint32_t uValueFirst = 0;
    for (LONG k = 0; k < cbMarked; k += kPcxMarkPieceBytes) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + k));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + k + 16));
        uint32_t uFlagged = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v0, vFlag), vFlag))) |
                            uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v1, vFlag), vFlag))) << 16;
        uint32_t uSingles = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, vSingle))) |
                            uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v1, vSingle))) << 16;
        uint32_t uCounts = PcxCountBits(uFlagged & ~uValueFirst);
        uint32_t uStops = uCounts & ~uSingles;
        uValueFirst = uCounts >> 31;
        memcpy(&pm->awCounts[k / 16], &uCounts, sizeof uCounts);
        memcpy(&pm->awStops[k / 16], &uStops, sizeof uStops);
    }
    memset(&pm->awCounts[cbMarked / 16], 0, 2 * sizeof(uint16_t));
    memset(&pm->awStops[cbMarked / 16], 0, 2 * sizeof(uint16_t));
    return cbMarked;
}

// The marks of the bytes from offset off on, 32 of them, of which the first 31 lie within the
// marked bytes (as a step asks); the last is whatever follows.
uint32_t PcxMarksAt(const uint16_t* pw, uint32_t off)
{
    uint64_t u;
    memcpy(&u, pw + off / 16, sizeof u);
    return uint32_t(u >> (off % 16));
}

// A step takes a block of at most 31 bytes, so that the block's marks and the bit after them fit
// a word, then at most one run; runs of up to 16 bytes are one store.
constexpr LONG kPcxBlockBytes = 31;
constexpr LONG kPcxShortRun = 16;
// A step reads 33 bytes of code at most (a block, and a run's count and value at most one byte
// past it; marking wants a whole piece left). It writes 47 bytes of the line at most: four stores
// of 8 bytes, of which 31 at most are kept, and a store of 16 after them, of the run or (when the
// block holds none) of nothing.
constexpr LONG kPcxStepCodeBytes = kPcxMarkPieceBytes + 2;
constexpr LONG kPcxStepLineBytes = kPcxBlockBytes + kPcxShortRun;

// Decodes from *ppbNext while a step's bytes are left in the code and in the line, and returns
// how many bytes of the line it did; the rest is the plain loop's. Each step takes a block of 31
// bytes up to its first run other than of one byte: plain bytes and the values of runs of one are
// kept, their counts dropped (each quarter of the block by a shuffle from a table), then that run
// goes as one store. The marks of the code come from a pass over a window of it ahead of the
// steps, so that a step waits on no load of the code to find the next. Every code a step takes
// starts before the line ends, since the step never writes past it; a longer run than the line
// holds is left to the plain loop, which refuses it. The bytes a store writes past what it keeps
// lie within the next store, or are written again by the next step or the plain loop.
__attribute__((target("ssse3"))) LONG DecodePcxBlocksSsse3(const BYTE** ppbNext, const BYTE* pbEnd, BYTE* pbLine,
                                                           LONG cb)
{
    const BYTE* pb = *ppbNext;
    LONG i = 0;
    PcxCodeMarks marks;
    const BYTE* pbMarked = pb;  // where the marks start
    LONG cbMarked = 0;
    const __m128i vUpperHalf = _mm_set1_epi8(8);
    while (cb - i >= kPcxStepLineBytes && pbEnd - pb >= kPcxStepCodeBytes) {
        uint32_t off = uint32_t(pb - pbMarked);
        if (off + kPcxBlockBytes > uint32_t(cbMarked)) {
            pbMarked = pb;
            off = 0;
            cbMarked = MarkPcxCode(pb, pbEnd - pb < kPcxMarkedBytes ? LONG(pbEnd - pb) : kPcxMarkedBytes, &marks);
        }
        uint32_t uCounts = PcxMarksAt(marks.awCounts, off);
        // The block ends at a longer run, or at a run whose value lies past it, or after its last byte.
        const uint32_t kLastByte = 1u << (kPcxBlockBytes - 1);
        uint32_t uStops = PcxMarksAt(marks.awStops, off) | (uCounts & kLastByte) | (kLastByte << 1);
        LONG cTaken = LONG(__builtin_ctz(uStops));
        uint32_t uKeep = ~uCounts & ((1u << cTaken) - 1);
        BYTE* pbOut = pbLine + i;
        for (int q = 0; q < 4; q++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 16 * (q / 2)));
            uint32_t uQuarter = (uKeep >> (8 * q)) & 0xFF;
            __m128i vIndex = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g_pcxKeep.abShuffle[uQuarter]));
            if (q % 2)
                vIndex = _mm_add_epi8(vIndex, vUpperHalf);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pbOut), _mm_shuffle_epi8(v, vIndex));
            pbOut += g_pcxKeep.acKept[uQuarter];
        }
        i = LONG(pbOut - pbLine);
        pb += cTaken;
        // The run the block stopped at, if any (none when all 31 bytes were taken).
        LONG fRun = cTaken < kPcxBlockBytes;
        LONG cRun = pb[0] & kPcxLongestRun & -fRun;  // a mask, not a branch: blocks stop at random
        __m128i vRun = _mm_set1_epi8(char(pb[1]));
        if (cRun > kPcxShortRun) {
            // Stores of 16 from the run's first byte on, and one that ends with its last.
            if (cRun > cb - i)
                break;
            for (LONG k = 0; k < cRun - kPcxShortRun; k += kPcxShortRun)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(pbLine + i + k), vRun);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pbLine + i + cRun - kPcxShortRun), vRun);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pbLine + i), vRun);
        }
        i += cRun;
        pb += 2 * fRun;
    }
    *ppbNext = pb;
    return i;
}

LONG DecodePcxBlocks(const BYTE** ppbNext, const BYTE* pbEnd, BYTE* pbLine, LONG cb)
{
    return CodecVectorLevel() >= kVectorSsse3 ? DecodePcxBlocksSsse3(ppbNext, pbEnd, pbLine, cb) : 0;
}
#else
LONG DecodePcxBlocks(const BYTE**, const BYTE*, BYTE*, LONG) { return 0; }
#endif

// Decodes one line from the memory copy [*ppbNext, pbEnd), as DecodePcxLine does, with its bytes
// in local pointers: blocks of code go by the vector path where the processor has one; then
// plain bytes go eight at a time while the line and the code hold that many, and short runs are
// stored as a word; the other codes go a byte or a run at a time.
HRESULT DecodePcxCopy(const BYTE** ppbNext, const BYTE* pbEnd, BYTE* pbLine, LONG cb)
{
    const BYTE* pbNext = *ppbNext;
    LONG i = DecodePcxBlocks(&pbNext, pbEnd, pbLine, cb);
    HRESULT hr = S_OK;
    LONG cUntilWord = 0;  // codes to take singly before the next word
    while (i < cb) {
        if (cUntilWord-- <= 0 && cb - i >= kWordBytes && pbEnd - pbNext >= kWordBytes) {
            uint64_t u = LoadWord(pbNext);
            uint64_t uCounts = CountBytes(u);
            LONG cPlain = uCounts == 0 ? kWordBytes : FirstMarked(uCounts);
            memcpy(pbLine + i, &u, sizeof u);
            i += cPlain;
            pbNext += cPlain;
            if (cPlain == kWordBytes)
                continue;
            cUntilWord = kPcxCodesBetweenWords;
        }
        if (pbNext == pbEnd) {
            hr = AVIERR_FILEREAD;
            break;
        }
        BYTE b = *pbNext++;
        if (b < kPcxRunFlag) {
            pbLine[i++] = b;
            continue;
        }
        LONG cRun = b & kPcxLongestRun;
        if (i + cRun > cb || pbNext == pbEnd) {
            hr = AVIERR_FILEREAD;
            break;
        }
        BYTE bValue = *pbNext++;
        if (cRun <= kWordBytes && cb - i >= kWordBytes) {
            uint64_t uRun = bValue * 0x0101010101010101ull;
            memcpy(pbLine + i, &uRun, sizeof uRun);
        } else {
            memset(pbLine + i, bValue, size_t(cRun));
        }
        i += cRun;
    }
    *ppbNext = pbNext;
    return hr;
}

HRESULT ReadPcxLine(CByteSource* psrc, BYTE* pbLine, LONG cb)
{
    if (psrc->Next() == nullptr)
        return DecodePcxLine([psrc](BYTE* pb) { return psrc->Byte(pb); }, pbLine, cb);
    const BYTE* pbNext = psrc->Next();
    HRESULT hr = DecodePcxCopy(&pbNext, psrc->End(), pbLine, cb);
    psrc->MoveTo(pbNext);
    return hr;
}

// Planar one-bit lines to 4-bit pixels, two a byte, the left one in the high half.
void MergePcxPlanes(const PcxFrame& f, const BYTE* pbLine, BYTE* pbRow)
{
    for (LONG x = 0; x < f.lWidth; x++) {
        BYTE bPixel = 0;
        for (LONG p = 0; p < f.pLayout->cPlanes; p++) {
            if (pbLine[p * f.cbPlane + x / 8] & g_abBitMask[x % 8])
                bPixel |= g_abPlaneBit[p];
        }
        pbRow[x / 2] |= (x % 2 == 0) ? BYTE(bPixel << 4) : bPixel;
    }
}

#if defined(PCX_VECTOR_BLOCKS)
// Sixteen pixels make three vectors of triples; byte j of vector k is a byte of pixel (16k + j) / 3
// from plane (16k + j) % 3 (blue, green, red), so each vector is a shuffle of every plane.
struct PcxTripleShuffles {
    alignas(16) signed char ab[3][3][16];  // [vector][plane: blue, green, red][byte]
};

constexpr PcxTripleShuffles MakePcxTripleShuffles()
{
    PcxTripleShuffles t{};
    for (int k = 0; k < 3; k++) {
        for (int p = 0; p < 3; p++) {
            for (int j = 0; j < 16; j++)
                t.ab[k][p][j] = (16 * k + j) % 3 == p ? static_cast<signed char>((16 * k + j) / 3) : -1;
        }
    }
    return t;
}

alignas(16) constexpr PcxTripleShuffles g_pcxTriples = MakePcxTripleShuffles();

// Interleaves whole blocks of 16 pixels and returns how many pixels it did.
__attribute__((target("ssse3"))) LONG InterleavePcxBlocksSsse3(const BYTE* const apbPlanes[3], LONG cx, BYTE* pbRow)
{
    LONG x = 0;
    for (; x + 16 <= cx; x += 16, pbRow += 48) {
        __m128i av[3];
        for (int p = 0; p < 3; p++)
            av[p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(apbPlanes[p] + x));
        for (int k = 0; k < 3; k++) {
            const __m128i* pvMask = reinterpret_cast<const __m128i*>(g_pcxTriples.ab[k]);
            __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(av[0], _mm_load_si128(pvMask)),
                                                  _mm_shuffle_epi8(av[1], _mm_load_si128(pvMask + 1))),
                                     _mm_shuffle_epi8(av[2], _mm_load_si128(pvMask + 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pbRow + 16 * k), v);
        }
    }
    return x;
}

LONG InterleavePcxBlocks(const BYTE* const apbPlanes[3], LONG cx, BYTE* pbRow)
{
    return CodecVectorLevel() >= kVectorSsse3 ? InterleavePcxBlocksSsse3(apbPlanes, cx, pbRow) : 0;
}
#else
LONG InterleavePcxBlocks(const BYTE* const*, LONG, BYTE*) { return 0; }
#endif

// Red, green and blue planes to blue, green, red triples: blocks by the vector path where the
// processor has one, then four pixels at a time as three words, then the rest by bytes; the
// row's pad bytes are cleared.
void InterleavePcxPlanes(const PcxFrame& f, const BYTE* pbLine, BYTE* pbRow)
{
    const BYTE* pbRed = pbLine;
    const BYTE* pbGreen = pbLine + f.cbPlane;
    const BYTE* pbBlue = pbLine + 2 * f.cbPlane;
    LONG cx = f.lWidth;
    memset(pbRow + 3 * cx, 0, f.cbStride - 3 * DWORD(cx));
    const BYTE* const apbPlanes[3] = {pbBlue, pbGreen, pbRed};
    LONG x = InterleavePcxBlocks(apbPlanes, cx, pbRow);
    pbRow += 3 * x;
    for (; x + 4 <= cx; x += 4, pbRow += 12) {
        uint32_t r = LoadQuad(pbRed + x);
        uint32_t g = LoadQuad(pbGreen + x);
        uint32_t b = LoadQuad(pbBlue + x);
        StoreQuad(pbRow, (b & 0xFF) | ((g & 0xFF) << 8) | ((r & 0xFF) << 16) | ((b & 0xFF00) << 16));
        StoreQuad(pbRow + 4, ((g >> 8) & 0xFF) | (r & 0xFF00) | (b & 0xFF0000) | ((g << 8) & 0xFF000000));
        StoreQuad(pbRow + 8, ((r >> 16) & 0xFF) | ((b >> 16) & 0xFF00) | ((g >> 8) & 0xFF0000) | (r & 0xFF000000));
    }
    for (; x < cx; x++, pbRow += 3) {
        pbRow[0] = pbBlue[x];
        pbRow[1] = pbGreen[x];
        pbRow[2] = pbRed[x];
    }
}

// One decoded line to one row of the bits block; pad bytes end up zero.
void StorePcxLine(const PcxFrame& f, const BYTE* pbLine, BYTE* pbRow)
{
    if (f.pLayout->wBitCount == 24) {
        InterleavePcxPlanes(f, pbLine, pbRow);
        return;
    }
    if (f.pLayout->cPlanes > 1) {
        memset(pbRow, 0, f.cbStride);
        MergePcxPlanes(f, pbLine, pbRow);
        return;
    }
    size_t cbUsed = size_t(f.lWidth * f.pLayout->bBitsPerPixel + 7) / 8;
    memcpy(pbRow, pbLine, cbUsed);
    memset(pbRow + cbUsed, 0, f.cbStride - cbUsed);
}

HRESULT ReadPcxRows(CFrameCache* pfc, CByteSource* psrc, const PcxFrame& f, BYTE* pbLine)
{
    for (LONG r = 0; r < f.lHeight; r++) {
        if (ReadPcxLine(psrc, pbLine, f.cbLine) != S_OK)
            return AVIERR_FILEREAD;
        StorePcxLine(f, pbLine, pfc->m_lpBits + DWORD(f.lHeight - 1 - r) * f.cbStride);
    }
    return S_OK;
}

// The bytes equal to pb[0] from pb[0] on, at most cMost (cMost >= 1, all within the line).
LONG RunLength(const BYTE* pb, LONG cMost)
{
    uint64_t uValue = pb[0] * 0x0101010101010101ull;
    LONG n = 1;
    for (; n + kWordBytes <= cMost; n += kWordBytes) {
        uint64_t uDiff = LoadWord(pb + n) ^ uValue;
        if (uDiff != 0)
            return n + LONG(__builtin_ctzll(uDiff)) / 8;
    }
    while (n < cMost && pb[n] == pb[0])
        n++;
    return n;
}

// Codes the first cb (0 to 8) bytes of u, none of them equal to the next: each is itself, or a
// run of one where it would read as a count. May store up to 8 bytes past the code.
BYTE* PutSingles(uint64_t u, LONG cb, BYTE* pbOut)
{
    uint64_t uCounts = CountBytes(u);
    if (cb < kWordBytes)
        uCounts &= (uint64_t(1) << (8 * cb)) - 1;
    if (uCounts == 0) {
        memcpy(pbOut, &u, sizeof u);
        return pbOut + cb;
    }
    for (LONG k = 0; k < cb; k++, u >>= 8) {
        BYTE b = BYTE(u);
        LONG fCount = b >= kPcxRunFlag;
        pbOut[0] = BYTE(kPcxRunFlag | 1);
        pbOut[fCount] = b;
        pbOut += 1 + fCount;
    }
    return pbOut;
}

// Codes one line of cb bytes into pbOut, which has room for twice the line and a word more; runs
// are taken greedily, at most 63 bytes long, and never cross the end of the line. Returns the end
// of the code. Each step codes the bytes of a word up to the next run, and that run too when it
// ends within the word; a longer run, and the last word of the line, go by RunLength.
BYTE* CodePcxLine(const BYTE* pbLine, LONG cb, BYTE* pbOut)
{
    LONG i = 0;
    while (i < cb) {
        if (cb - i > kWordBytes) {  // the word and the byte after it lie within the line
            uint64_t u = LoadWord(pbLine + i);
            uint64_t uSame = ZeroBytes(u ^ LoadWord(pbLine + i + 1));
            if (uSame == 0) {
                pbOut = PutSingles(u, kWordBytes, pbOut);
                i += kWordBytes;
                continue;
            }
            LONG cSingles = FirstMarked(uSame);
            pbOut = PutSingles(u, cSingles, pbOut);
            uint64_t uEnds = (uSame ^ kHighBits) & (~uint64_t(0) << (8 * cSingles));  // bytes unlike the next
            if (uEnds != 0) {
                LONG cRun = FirstMarked(uEnds) - cSingles + 1;
                pbOut[0] = BYTE(kPcxRunFlag | cRun);
                pbOut[1] = BYTE(u >> (8 * cSingles));
                pbOut += 2;
                i += cSingles + cRun;
                continue;
            }
            i += cSingles;
        }
        BYTE b = pbLine[i];
        LONG cRun = RunLength(pbLine + i, cb - i < kPcxLongestRun ? cb - i : kPcxLongestRun);
        if (cRun > 1 || b >= kPcxRunFlag)
            *pbOut++ = BYTE(kPcxRunFlag | cRun);
        *pbOut++ = b;
        i += cRun;
    }
    return pbOut;
}

}  // namespace

// Frames of 8 and 24 bits whose sides fit the header's signed 16-bit fields, with a whole palette.
const WriterLimits g_pcxLimits = {BitCountFlag(8) | BitCountFlag(24), kPcxLargestField, kPcxMostRows, true};

namespace {

void FillPcxFileHeader(const WriterFrame& o, BYTE* pbHeader)
{
    bool fPalette = o.pbih->biBitCount == 8;
    memset(pbHeader, 0, kPcxHeaderBytes);
    pbHeader[0] = 0x0A;
    pbHeader[1] = 5;
    pbHeader[2] = 1;
    pbHeader[3] = 8;
    PutLeWord(pbHeader + 8, o.lWidth - 1);
    PutLeWord(pbHeader + 10, o.cRows - 1);
    pbHeader[65] = fPalette ? 1 : 3;
    PutLeWord(pbHeader + 66, o.lWidth);
    PutLeWord(pbHeader + 68, fPalette ? 1 : 0);
}

// Code gathers in the work block and goes to the file in pieces of at least this many bytes.
constexpr LONG kPcxFlushBytes = 64 * 1024;

// Blue, green and red triples to red, green and blue planes, in one pass: four pixels at a time
// as three words (b0 g0 r0 b1, g1 r1 b2 g2, r2 b3 g3 r3, low byte first), then the rest by bytes.
void SplitPcxPlanes(const BYTE* pbRow, LONG cx, BYTE* pbPlanes)
{
    BYTE* pbRed = pbPlanes;
    BYTE* pbGreen = pbPlanes + cx;
    BYTE* pbBlue = pbPlanes + 2 * cx;
    LONG x = 0;
    for (; x + 4 <= cx; x += 4, pbRow += 12) {
        uint32_t u0 = LoadQuad(pbRow);
        uint32_t u1 = LoadQuad(pbRow + 4);
        uint32_t u2 = LoadQuad(pbRow + 8);
        StoreQuad(pbBlue + x, (u0 & 0xFF) | ((u0 >> 16) & 0xFF00) | (u1 & 0xFF0000) | ((u2 << 16) & 0xFF000000));
        StoreQuad(pbGreen + x,
                  ((u0 >> 8) & 0xFF) | ((u1 << 8) & 0xFF00) | ((u1 >> 8) & 0xFF0000) | ((u2 << 8) & 0xFF000000));
        StoreQuad(pbRed + x, ((u0 >> 16) & 0xFF) | (u1 & 0xFF00) | ((u2 << 16) & 0xFF0000) | (u2 & 0xFF000000));
    }
    for (; x < cx; x++, pbRow += 3) {
        pbBlue[x] = pbRow[0];
        pbGreen[x] = pbRow[1];
        pbRed[x] = pbRow[2];
    }
}

// Each row is one coded line (8 bits) or three, red, green and blue (24 bits); the top row first.
// The code follows the *pcbCoded bytes already in pbCoded (the header); what is left of it when
// the rows are done stays there for the caller, *pcbCoded bytes, fewer than kPcxFlushBytes.
HRESULT WritePcxRows(HMMIO hmmio, const WriterFrame& o, const BYTE* pbBits, BYTE* pbPlanes, BYTE* pbCoded,
                     LONG* pcbCoded)
{
    BYTE* pbNext = pbCoded + *pcbCoded;
    for (LONG t = 0; t < o.cRows; t++) {
        const BYTE* pbRow = pbBits + DWORD(o.fTopDown ? t : o.cRows - 1 - t) * o.cbStride;
        if (o.pbih->biBitCount == 8) {
            pbNext = CodePcxLine(pbRow, o.lWidth, pbNext);
        } else {
            SplitPcxPlanes(pbRow, o.lWidth, pbPlanes);
            for (LONG iPlane = 0; iPlane < 3; iPlane++)
                pbNext = CodePcxLine(pbPlanes + iPlane * o.lWidth, o.lWidth, pbNext);
        }
        if (pbNext - pbCoded >= kPcxFlushBytes) {
            if (!WriteExact(hmmio, pbCoded, LONG(pbNext - pbCoded)))
                return AVIERR_FILEWRITE;
            pbNext = pbCoded;
        }
    }
    *pcbCoded = LONG(pbNext - pbCoded);
    return S_OK;
}

// The palette behind the image, after the cbCoded bytes in pbCoded.
LONG PutPcxPalette(const WriterFrame& o, BYTE* pbCoded, LONG cbCoded)
{
    pbCoded[cbCoded] = kPcxPaletteMarker;
    QuadsToRgb(o.prgbq, pbCoded + cbCoded + 1, o.cColors);
    return cbCoded + kPcxPaletteBytes + 1;
}

// One block for the planes of a 24-bit row and the code: fewer than kPcxFlushBytes bytes held
// over, a row's worst code (twice its bytes, a word more) and the header or the palette.
bool AllocPcxWork(const WriterFrame& o, CWorkBlock* pWork, BYTE** ppbPlanes, BYTE** ppbCoded)
{
    DWORD cbPlanes = o.pbih->biBitCount == 24 ? o.cbStride : 0;
    DWORD cbWorstRow, cbCoded, cbWork;
    if (!CheckedMultiply(o.cbStride, 2, &cbWorstRow) ||
        !CheckedAdd(cbWorstRow, kPcxFlushBytes + kWordBytes + kPcxPaletteBytes + 1, &cbCoded) ||
        !CheckedAdd(cbPlanes, cbCoded, &cbWork) || !pWork->Alloc(cbWork, GMEM_FIXED))
        return false;
    *ppbPlanes = pWork->Bytes();
    *ppbCoded = pWork->Bytes() + cbPlanes;
    return true;
}

}  // namespace

HRESULT ReadPcxFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    BYTE abHeader[kPcxHeaderBytes];
    if (!ReadExact(file.Get(), abHeader, kPcxHeaderBytes))
        return AVIERR_FILEREAD;
    LONG cbFile = mmioSeek(file.Get(), 0, SEEK_END);
    if (cbFile < kPcxHeaderBytes)
        return AVIERR_FILEREAD;
    PcxFrame frame;
    HRESULT hr = ParsePcxHeader(abHeader, cbFile - kPcxHeaderBytes, &frame);
    if (hr != S_OK)
        return hr;

    FrameShape shape = {frame.lWidth, frame.lHeight, frame.pLayout->wBitCount, frame.cbImage, DWORD(frame.cColors),
                        DWORD(frame.cColors)};
    if (BeginFrame(pfc, shape) != S_OK)
        return AVIERR_MEMORY;
    hr = SetPcxColors(FrameColors(pfc), file.Get(), cbFile, abHeader, frame);
    if (hr != S_OK)
        return hr;

    CWorkBlock line;
    if (!line.Alloc(SIZE_T(frame.cbLine)))
        return AVIERR_MEMORY;
    CByteSource source(file.Get());  // without a copy the lines come from the file itself
    if (SwitchToMemoryCopy(pfc, file.Address(), kPcxHeaderBytes, &source) == AVIERR_FILEREAD)
        return AVIERR_FILEREAD;
    return ReadPcxRows(pfc, &source, frame, line.Bytes());
}

HRESULT WritePcxFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    WriterFrame out;
    HRESULT hr = CheckWriterFrame(lpFormat, cbFormat, pbBits, cbBits, g_pcxLimits, &out);
    if (hr != S_OK)
        return hr;
    CWorkBlock work;
    BYTE* pbPlanes;
    BYTE* pbCoded;
    if (!AllocPcxWork(out, &work, &pbPlanes, &pbCoded))
        return AVIERR_MEMORY;

    FillPcxFileHeader(out, pbCoded);
    LONG cbCoded = kPcxHeaderBytes;
    hr = WritePcxRows(hmmio, out, pbBits, pbPlanes, pbCoded, &cbCoded);
    if (hr != S_OK)
        return hr;
    if (out.pbih->biBitCount == 8)
        cbCoded = PutPcxPalette(out, pbCoded, cbCoded);
    return WriteExact(hmmio, pbCoded, cbCoded) ? S_OK : AVIERR_FILEWRITE;
}
