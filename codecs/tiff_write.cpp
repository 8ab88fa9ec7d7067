// The TIFF writer: one uncompressed little-endian strip, 8-bit frames as palette images with a
// full colour map, 24-bit frames as RGB. The directory follows the pixels, so the header is
// written twice: first with 0 in place of its offset, then with the offset.
#include "codecs/byte_order.h"
#include "codecs/codecs.h"
#include "codecs/tiff_tags.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr DWORD kHeaderBytes = 8;
constexpr DWORD kMapEntries = 256;
constexpr DWORD kMapBytes = 3 * kMapEntries * 2;
constexpr DWORD kBitsPerSampleBytes = 6;  // 8, 8, 8 for an RGB frame
constexpr DWORD kMaxTags = 11;

struct TiffTag {
    WORD wTag;
    WORD wType;
    DWORD dwCount;
    DWORD dwValue;
};

// The frame as checked: its rows in the pixel buffer and where each part goes in the file.
struct TiffFrame {
    const BITMAPINFOHEADER* pbi;
    DWORD dwWidth;
    DWORD dwHeight;
    bool fTopDown;
    DWORD cbStride;   // rows in the pixel buffer
    DWORD cbFileRow;  // rows in the file, no pad bytes
    DWORD dwPixels;   // file offset of the first row
    DWORD cbPixels;
    DWORD cColors;    // colour entries taken from the format (8-bit frames)
};

HRESULT WriteTiffBlock(HMMIO hmmio, const BYTE* pb, DWORD cb)
{
    return WriteExact(hmmio, pb, LONG(cb)) ? S_OK : AVIERR_FILEWRITE;
}

HRESULT WriteTiffEntry(HMMIO hmmio, WORD wTag, WORD wType, DWORD dwCount, DWORD dwValue)
{
    BYTE ab[12];
    PutLeWord(ab, wTag);
    PutLeWord(ab + 2, wType);
    PutLeDword(ab + 4, dwCount);
    PutLeDword(ab + 8, dwValue);  // a SHORT value sits in the first two bytes
    return WriteTiffBlock(hmmio, ab, sizeof ab);
}

HRESULT WriteTiffHeader(HMMIO hmmio, DWORD dwIfd)
{
    BYTE ab[kHeaderBytes] = {'I', 'I'};
    PutLeWord(ab + 2, 42);
    PutLeDword(ab + 4, dwIfd);
    return WriteTiffBlock(hmmio, ab, sizeof ab);
}

}  // namespace

// Frames of 8 and 24 bits with a whole colour map; the sides are bounded by the rows' bytes alone.
const WriterLimits g_tiffLimits = {BitCountFlag(8) | BitCountFlag(24), kAnySide, kAnySide, true};

namespace {

// Checks the frame against its format, the pixel buffer and the file's 32-bit offsets.
HRESULT CheckTiffFrame(const BITMAPINFOHEADER* pbih, LONG cbFormat, const BYTE* pbBits, LONG cbBits, TiffFrame* pf)
{
    WriterFrame out;
    HRESULT hr = CheckWriterFrame(pbih, cbFormat, pbBits, cbBits, g_tiffLimits, &out);
    if (hr != S_OK)
        return hr;
    pf->pbi = out.pbih;
    pf->fTopDown = out.fTopDown;
    pf->dwWidth = DWORD(out.lWidth);
    pf->dwHeight = DWORD(out.cRows);
    pf->cbStride = out.cbStride;
    pf->cColors = DWORD(out.cColors);
    pf->dwPixels = out.pbih->biBitCount == 8 ? kHeaderBytes + kMapBytes : kHeaderBytes + kBitsPerSampleBytes;
    DWORD dwIfd;
    if (!CheckedMultiply(pf->dwWidth, out.pbih->biBitCount / 8, &pf->cbFileRow) ||
        !CheckedMultiply(pf->cbFileRow, pf->dwHeight, &pf->cbPixels) || !CheckedAdd(pf->dwPixels, pf->cbPixels, &dwIfd))
        return AVIERR_BADFORMAT;
    return S_OK;
}

// Each channel holds the colour bytes scaled to 16 bits (v × 257, so that 255 is 65535, full
// intensity); unused entries are 0.
HRESULT WriteTiffColorMap(HMMIO hmmio, const TiffFrame& f)
{
    static const size_t s_aiChannel[3] = {offsetof(RGBQUAD, rgbRed), offsetof(RGBQUAD, rgbGreen),
                                          offsetof(RGBQUAD, rgbBlue)};
    const BYTE* pbQuads = reinterpret_cast<const BYTE*>(f.pbi) + f.pbi->biSize;
    for (size_t iChannel : s_aiChannel) {
        BYTE ab[kMapEntries * 2] = {};
        for (DWORD i = 0; i < f.cColors; i++)
            ab[2 * i] = ab[2 * i + 1] = pbQuads[i * sizeof(RGBQUAD) + iChannel];
        HRESULT hr = WriteTiffBlock(hmmio, ab, sizeof ab);
        if (hr != S_OK)
            return hr;
    }
    return S_OK;
}

// Row r of the file, counting from the top, in the pixel buffer.
const BYTE* TiffSourceRow(const BYTE* pbBits, const TiffFrame& f, DWORD r)
{
    return pbBits + SIZE_T(f.fTopDown ? r : f.dwHeight - 1 - r) * f.cbStride;
}

// 8-bit rows go out as they lie, without pad bytes, one write each: the file's buffer gathers them.
HRESULT WriteTiffIndexRows(HMMIO hmmio, const BYTE* pbBits, const TiffFrame& f)
{
    for (DWORD r = 0; r < f.dwHeight; r++) {
        HRESULT hr = WriteTiffBlock(hmmio, TiffSourceRow(pbBits, f, r), f.cbFileRow);
        if (hr != S_OK)
            return hr;
    }
    return S_OK;
}

// 24-bit pixels go out as red, green, blue, exchanged into a work block of whole pixels, small
// enough to stay in the cache, and written a full block at a time; rows may span blocks.
constexpr DWORD kRgbBlockBytes = 3 * 87381;

// Where a block's bytes start in the work block: at the file position's offset within 64 bytes,
// as the copy into the file is slow on some processors where those offsets lie a few bytes apart.
BYTE* RgbBlockStart(const CWorkBlock& block, DWORD dwPos)
{
    return block.Bytes() + ((dwPos - reinterpret_cast<uintptr_t>(block.Bytes())) & 63);
}

HRESULT WriteTiffRgbRows(HMMIO hmmio, const BYTE* pbBits, const TiffFrame& f)
{
    DWORD cbBlock = std::min(kRgbBlockBytes, f.cbPixels);
    CWorkBlock block;
    if (!block.Alloc(cbBlock + 63, GMEM_FIXED))
        return AVIERR_MEMORY;
    DWORD dwPos = f.dwPixels;  // of the block's first byte
    BYTE* pb = RgbBlockStart(block, dwPos);
    DWORD cbHeld = 0;
    for (DWORD r = 0; r < f.dwHeight; r++) {
        const BYTE* pbRow = TiffSourceRow(pbBits, f, r);
        for (DWORD i = 0; i < f.cbFileRow;) {
            DWORD cb = std::min(f.cbFileRow - i, cbBlock - cbHeld);
            CopySwappingRedBlue(pb + cbHeld, pbRow + i, cb);
            i += cb;
            cbHeld += cb;
            if (cbHeld < cbBlock && dwPos + cbHeld < f.dwPixels + f.cbPixels)
                continue;
            HRESULT hr = WriteTiffBlock(hmmio, pb, cbHeld);
            if (hr != S_OK)
                return hr;
            dwPos += cbHeld;
            pb = RgbBlockStart(block, dwPos);
            cbHeld = 0;
        }
    }
    return S_OK;
}

// Sizes above 65535 go out as LONG, which the format allows for them.
TiffTag SizeTag(WORD wTag, DWORD dw) { return {wTag, dw > 0xFFFF ? kTypeLong : kTypeShort, 1, dw}; }

// The directory's entries in ascending tag order. StripByteCounts is written for both layouts:
// the format requires it, and readers warn about its absence.
DWORD BuildTiffTags(const TiffFrame& f, TiffTag* pt)
{
    bool fPalette = f.pbi->biBitCount == 8;
    DWORD c = 0;
    pt[c++] = {kTagNewSubfileType, kTypeShort, 1, 0};
    pt[c++] = SizeTag(kTagImageWidth, f.dwWidth);
    pt[c++] = SizeTag(kTagImageLength, f.dwHeight);
    pt[c++] = fPalette ? TiffTag{kTagBitsPerSample, kTypeShort, 1, 8}
                       : TiffTag{kTagBitsPerSample, kTypeShort, 3, kHeaderBytes};
    pt[c++] = {kTagCompression, kTypeShort, 1, kCompressionNone};
    pt[c++] = {kTagPhotometric, kTypeShort, 1, fPalette ? kPhotometricPalette : kPhotometricRgb};
    pt[c++] = {kTagStripOffsets, kTypeLong, 1, f.dwPixels};
    if (!fPalette)
        pt[c++] = {kTagSamplesPerPixel, kTypeShort, 1, 3};
    pt[c++] = {kTagRowsPerStrip, kTypeLong, 1, f.dwHeight};
    pt[c++] = {kTagStripByteCounts, kTypeLong, 1, f.cbPixels};
    pt[c++] = {kTagPlanarConfiguration, kTypeShort, 1, kPlanarChunky};
    if (fPalette)
        pt[c++] = {kTagColorMap, kTypeShort, 3 * kMapEntries, kHeaderBytes};
    return c;
}

HRESULT WriteTiffDirectory(HMMIO hmmio, const TiffFrame& f)
{
    TiffTag aTags[kMaxTags];
    DWORD cTags = BuildTiffTags(f, aTags);
    BYTE ab[4];
    PutLeWord(ab, cTags);
    HRESULT hr = WriteTiffBlock(hmmio, ab, 2);
    for (DWORD i = 0; hr == S_OK && i < cTags; i++)
        hr = WriteTiffEntry(hmmio, aTags[i].wTag, aTags[i].wType, aTags[i].dwCount, aTags[i].dwValue);
    PutLeDword(ab, 0);  // no next directory
    return hr == S_OK ? WriteTiffBlock(hmmio, ab, 4) : hr;
}

}  // namespace

HRESULT WriteTiffFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    if (!HasWritableFormat(lpFormat, cbFormat, g_tiffLimits))
        return AVIERR_BADFORMAT;
    HRESULT hr = WriteTiffHeader(hmmio, 0);
    if (hr != S_OK)
        return hr;
    TiffFrame frame;
    hr = CheckTiffFrame(lpFormat, cbFormat, pbBits, cbBits, &frame);
    if (hr != S_OK)
        return hr;
    BITMAPINFOHEADER* pbi = lpFormat;
    if (pbi->biBitCount == 8) {
        if (pbi->biClrUsed == 0)
            pbi->biClrUsed = kMapEntries;
        hr = WriteTiffColorMap(hmmio, frame);
    } else {
        BYTE ab[kBitsPerSampleBytes] = {8, 0, 8, 0, 8, 0};
        hr = WriteTiffBlock(hmmio, ab, sizeof ab);
    }
    if (hr == S_OK)
        hr = pbi->biBitCount == 8 ? WriteTiffIndexRows(hmmio, pbBits, frame)
                                  : WriteTiffRgbRows(hmmio, pbBits, frame);
    LONG lIfd = hr == S_OK ? mmioSeek(hmmio, 0, SEEK_CUR) : 0;
    if (hr == S_OK && lIfd < 0)
        hr = AVIERR_FILEWRITE;
    if (hr == S_OK)
        hr = WriteTiffDirectory(hmmio, frame);
    if (hr == S_OK)
        hr = mmioSeek(hmmio, 0, SEEK_SET) == 0 ? WriteTiffHeader(hmmio, DWORD(lIfd)) : AVIERR_FILEWRITE;
    return hr;
}
