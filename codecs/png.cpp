// PNG files, through libspng. Read: the first image of every colour type and bit depth, plain or
// Adam7-interlaced, decoded row by row into the frame's own rows. Palette and grey images of up to
// 8 bits become 8-bit frames with their table (fewer bits widened as every reader widens them),
// RGB images 24-bit frames, and images with alpha (an alpha channel or a tRNS chunk) 32-bit
// BI_RGB frames with the alpha in each pixel's fourth byte; 16-bit samples keep their high byte.
// Gamma, colour profiles and the other ancillary chunks are read past. Written: 8-bit frames as
// palette images, 24-bit as RGB, 32-bit as RGBA (opaque when every fourth byte is 0), with the filter and zlib settings of
// kPngPaletteEncoding and kPngTrueColourEncoding, chosen to keep writing fast.
//
// Beyond the rule of codecs.h: a chunk whose CRC is wrong is AVIERR_BADFORMAT; an image that the
// rest of the file could not hold even at deflate's greatest expansion is AVIERR_FILEREAD before
// the frame is grown for it; metadata beyond the limits below is AVIERR_MEMORY.
#include "codecs/codecs.h"
#include "codecs/expand.h"

#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace {

// libspng keeps the ancillary chunks it parses; what it may keep follows the file's size, with
// some room for compressed text, and never passes a fixed bound.
constexpr size_t kPngMetadataRoom = size_t(256) << 10;
constexpr size_t kPngMostMetadata = size_t(64) << 20;
// How rows are filtered and deflated. Colour rows: the Paeth filter on every row and zlib's
// run-length strategy, which on 1280 × 720 frames takes about 40 % of the time of libspng's
// adaptive filters at zlib's default level, for files 5 % larger on photographs and 3 % on flat
// synthetic frames. Palette indices are not filtered (no filter helps them) and take zlib's
// ordinary matching at a fast level.
struct PngEncoding {
    int filter;
    int strategy;
    int level;
};
constexpr PngEncoding kPngTrueColourEncoding = {SPNG_FILTER_CHOICE_PAETH, Z_RLE, 1};
constexpr PngEncoding kPngPaletteEncoding = {SPNG_DISABLE_FILTERING, Z_DEFAULT_STRATEGY, 3};

// Adam7: where each pass's pixels start in a row, and their spacing (the last pass is every pixel).
constexpr BYTE kAdam7XStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr BYTE kAdam7XStep[7] = {8, 8, 4, 4, 2, 2, 1};

// ---- libspng's memory, in global blocks like every other work block ----

// Whether one of this thread's libspng allocations failed since the context was made: libspng
// reports some (zlib's window, met inside inflate) as broken data.
thread_local bool t_fPngAllocFailed;

void* NotePngAlloc(void* pv)
{
    if (pv == nullptr)
        t_fPngAllocFailed = true;
    return pv;
}

void* PngMalloc(size_t cb) { return NotePngAlloc(AllocLockedBlock(GMEM_FIXED, cb > 0 ? cb : 1)); }

void* PngCalloc(size_t c, size_t cb)
{
    if (cb != 0 && c > SIZE_MAX / cb)
        return NotePngAlloc(nullptr);
    return NotePngAlloc(AllocLockedBlock(GMEM_FIXED | GMEM_ZEROINIT, c * cb > 0 ? c * cb : 1));
}

void PngFree(void* pv) { FreeLockedBlock(pv); }

void* PngRealloc(void* pv, size_t cb)
{
    if (pv == nullptr)
        return PngMalloc(cb);
    void* pvNew = PngMalloc(cb);
    if (pvNew == nullptr)
        return nullptr;  // the old block stays the caller's
    SIZE_T cbOld = GlobalSize(GlobalHandle(pv));
    memcpy(pvNew, pv, cbOld < cb ? cbOld : cb);
    PngFree(pv);
    return pvNew;
}

// A libspng context that is freed on every way out.
class CPngContext {
public:
    explicit CPngContext(int flags)
    {
        t_fPngAllocFailed = false;
        spng_alloc alloc = {PngMalloc, PngRealloc, PngCalloc, PngFree};
        m_pctx = spng_ctx_new2(&alloc, flags);
    }
    ~CPngContext() { spng_ctx_free(m_pctx); }
    CPngContext(const CPngContext&) = delete;
    CPngContext& operator=(const CPngContext&) = delete;
    spng_ctx* Get() const { return m_pctx; }

private:
    spng_ctx* m_pctx;
};

// libspng's results as ours.
HRESULT PngResult(int err)
{
    if (err != SPNG_OK && t_fPngAllocFailed)
        return AVIERR_MEMORY;
    switch (err) {
    case SPNG_OK:
        return S_OK;
    case SPNG_IO_EOF:
    case SPNG_IO_ERROR:
    case SPNG_EOF:
    case SPNG_EIO:
        return AVIERR_FILEREAD;
    case SPNG_EMEM:
    case SPNG_EZLIB_INIT:  // zlib's state could not be allocated
    case SPNG_ECHUNK_LIMITS:
    case SPNG_EOVERFLOW:
        return AVIERR_MEMORY;
    default:  // broken headers, chunks, CRCs and image data
        return AVIERR_BADFORMAT;
    }
}

// ---- The file as libspng reads it: without the chunks no frame needs ----

// libspng keeps text, colour profiles, EXIF data and suggested palettes in blocks of its own, and
// one of its lists counts an entry it then fails to allocate (its free walks past the list's end).
// Those chunks are passed over here instead: their CRCs checked, their bytes read and dropped.
constexpr DWORD kPngSignatureBytes = 8;
constexpr LONG kPngChunkHeaderBytes = 8;
constexpr DWORD kPngCrcBytes = 4;
constexpr DWORD kPngLongestChunk = 0x7FFFFFFF;
constexpr LONG kPngSkipBytes = 4096;  // read at once from a chunk passed over
const char kPngPassedOver[][5] = {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "sPLT"};

struct PngStream {
    HMMIO hmmio;
    HRESULT hr;          // why a read failed: the file ended, or a chunk passed over is broken
    DWORD cbPassLeft;    // bytes of the signature or of the current chunk (its data and CRC) to hand on
    BYTE abHeader[kPngChunkHeaderBytes];  // the header of the current chunk, to hand on first
    LONG cbHeaderLeft;
    bool fFirstChunk;    // IHDR's place: never passed over, so that libspng sees what comes first
};

DWORD BigEndian32(const BYTE* pb) { return DWORD(pb[0]) << 24 | DWORD(pb[1]) << 16 | DWORD(pb[2]) << 8 | pb[3]; }

bool IsPassedOver(const BYTE* pbType)
{
    for (const char* pszType : kPngPassedOver)
        if (memcmp(pbType, pszType, 4) == 0)
            return true;
    return false;
}

// Reads a chunk's data and CRC, after its header, and checks them.
HRESULT PassOverChunk(HMMIO hmmio, const BYTE* pbHeader, DWORD cbData)
{
    BYTE ab[kPngSkipBytes];
    uLong crc = crc32(0, pbHeader + 4, 4);
    while (cbData > 0) {
        LONG cb = cbData < DWORD(kPngSkipBytes) ? LONG(cbData) : kPngSkipBytes;
        if (!ReadExact(hmmio, ab, cb))
            return AVIERR_FILEREAD;
        crc = crc32(crc, ab, uInt(cb));
        cbData -= DWORD(cb);
    }
    if (!ReadExact(hmmio, ab, kPngCrcBytes))
        return AVIERR_FILEREAD;
    return BigEndian32(ab) == crc ? S_OK : AVIERR_BADFORMAT;
}

// Hands on the signature, then chunk after chunk, leaving out those passed over.
HRESULT FillPngRead(PngStream* ps, BYTE* pb, size_t cb)
{
    while (cb > 0) {
        if (ps->cbHeaderLeft > 0) {
            LONG cbTake = cb < size_t(ps->cbHeaderLeft) ? LONG(cb) : ps->cbHeaderLeft;
            memcpy(pb, ps->abHeader + kPngChunkHeaderBytes - ps->cbHeaderLeft, size_t(cbTake));
            ps->cbHeaderLeft -= cbTake;
            pb += cbTake;
            cb -= size_t(cbTake);
        } else if (ps->cbPassLeft > 0) {
            DWORD cbTake = cb < ps->cbPassLeft ? DWORD(cb) : ps->cbPassLeft;
            if (!ReadExact(ps->hmmio, pb, LONG(cbTake)))
                return AVIERR_FILEREAD;
            ps->cbPassLeft -= cbTake;
            pb += cbTake;
            cb -= cbTake;
        } else {
            if (!ReadExact(ps->hmmio, ps->abHeader, kPngChunkHeaderBytes))
                return AVIERR_FILEREAD;
            DWORD cbData = BigEndian32(ps->abHeader);
            if (cbData > kPngLongestChunk)
                return AVIERR_BADFORMAT;
            bool fFirst = ps->fFirstChunk;
            ps->fFirstChunk = false;
            if (!fFirst && IsPassedOver(ps->abHeader + 4)) {
                HRESULT hr = PassOverChunk(ps->hmmio, ps->abHeader, cbData);
                if (hr != S_OK)
                    return hr;
                continue;
            }
            ps->cbHeaderLeft = kPngChunkHeaderBytes;
            ps->cbPassLeft = cbData + kPngCrcBytes;
        }
    }
    return S_OK;
}

int ReadPngBytes(spng_ctx*, void* user, void* pv, size_t cb)
{
    PngStream* ps = static_cast<PngStream*>(user);
    if (ps->hr == S_OK)
        ps->hr = FillPngRead(ps, static_cast<BYTE*>(pv), cb);
    return ps->hr == S_OK ? 0 : SPNG_IO_ERROR;
}

// ---- Reading ----

// How an image is delivered.
enum PngDelivery {
    kPngPacked,     // palette or grey of 1 to 8 bits: the samples themselves, widened to 8 bits after
    kPngGrey16,     // 16-bit grey: each row through a work row, keeping the high bytes
    kPngRgb,        // 24-bit: RGB rows left top-down for the copy out of the cache to turn over
    kPngRgba,       // 32-bit: RGBA rows bottom-up, red and blue exchanged
};

struct PngLayout {
    PngDelivery delivery;
    int fmt;          // libspng's output format
    int flags;        // and decode flags
    WORD wBitCount;   // of the frame as first filled (1, 2 or 4 are widened after)
    DWORD cColors;    // table entries
    UINT cbOutPixel;  // bytes a pixel takes in libspng's rows; 0: the file's own packing
    // Found by CheckPngSize:
    DWORD cbImage;    // the frame's rows as first filled
    DWORD cbPixels;   // the bytes of a frame row that hold pixels
    DWORD cbOutRow;   // bytes libspng writes for one row
};

void ChoosePngLayout(const spng_ihdr& ihdr, bool fTrns, PngLayout* pl)
{
    bool fAlpha = fTrns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    const int progressive = SPNG_DECODE_PROGRESSIVE;
    if (fAlpha)
        *pl = {kPngRgba, SPNG_FMT_RGBA8, progressive | SPNG_DECODE_TRNS, 32, 0, 4, 0, 0, 0};
    else if (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR)
        *pl = {kPngRgb, SPNG_FMT_RGB8, progressive, 24, 0, 3, 0, 0, 0};
    else if (ihdr.bit_depth == 16)
        *pl = {kPngGrey16, SPNG_FMT_RAW, progressive, 8, 256, 2, 0, 0, 0};
    else
        *pl = {kPngPacked, SPNG_FMT_PNG, progressive, WORD(ihdr.bit_depth), DWORD(1) << ihdr.bit_depth, 0, 0, 0, 0};
}

UINT PngChannels(BYTE colorType)
{
    switch (colorType) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
        return 3;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        return 4;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return 2;
    default:
        return 1;
    }
}

// The frame an image needs, checked against the largest frame and against the file before any
// block is grown: the samples must be within deflate's reach of the bytes that are left.
HRESULT CheckPngSize(const spng_ihdr& ihdr, LONG cbLeft, PngLayout* pl)
{
    LONG lWidth = LONG(ihdr.width), lHeight = LONG(ihdr.height);
    DWORD cbWidened = 0;
    if (lWidth <= 0 || lHeight <= 0 || !DibImageBytes(lWidth, lHeight, pl->wBitCount < 8 ? 8 : pl->wBitCount, &cbWidened) ||
        !DibImageBytes(lWidth, lHeight, pl->wBitCount, &pl->cbImage))
        return AVIERR_MEMORY;
    if (pl->wBitCount < 8 && lWidth > kMaxWidenWidth)
        return AVIERR_BADFORMAT;
    uint64_t cbFileRow = (uint64_t(ihdr.width) * PngChannels(ihdr.color_type) * ihdr.bit_depth + 7) / 8;
    if (cbFileRow * ihdr.height > uint64_t(cbLeft) * kDeflateMostRatio)
        return AVIERR_FILEREAD;
    if (pl->wBitCount < 8 && !MayWiden(cbWidened, cbLeft))
        return AVIERR_MEMORY;
    // Both fit: a frame row holds every pixel in at least a byte, and at most 2 bytes of a file
    // row (16-bit grey) go to one byte of it.
    pl->cbPixels = (DWORD(lWidth) * pl->wBitCount + 7) / 8;
    pl->cbOutRow = pl->cbOutPixel == 0 ? pl->cbPixels : DWORD(lWidth) * pl->cbOutPixel;
    return S_OK;
}

// The frame's table: the palette (entries it lacks black), or grey levels spread over 0..255.
HRESULT FillPngColors(spng_ctx* pctx, const spng_ihdr& ihdr, const PngLayout& l, RGBQUAD* prgbq)
{
    memset(prgbq, 0, sizeof(RGBQUAD) * l.cColors);
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte;
        int err = spng_get_plte(pctx, &plte);
        if (err != SPNG_OK)
            return PngResult(err == SPNG_ECHUNKAVAIL ? SPNG_ENOPLTE : err);
        for (DWORD i = 0; i < plte.n_entries && i < l.cColors; i++)
            prgbq[i] = {plte.entries[i].blue, plte.entries[i].green, plte.entries[i].red, 0};
        return S_OK;
    }
    for (DWORD i = 0; i < l.cColors; i++) {
        BYTE b = BYTE(i * 255 / (l.cColors - 1));
        prgbq[i] = {b, b, b, 0};
    }
    return S_OK;
}

// Where image row y (from the top) goes in the bits block.
BYTE* PngRow(const CFrameCache* pfc, DWORD cbStride, LONG lHeight, bool fTopDown, DWORD y)
{
    return pfc->m_lpBits + SIZE_T(cbStride) * (fTopDown ? y : DWORD(lHeight) - 1 - y);
}

// libspng's rows into the frame. Interlaced passes write their pixels into rows that earlier
// passes began, so every row stays where it is until the last pass; packed rows are or-ed into,
// so they start cleared.
HRESULT DecodePngRows(spng_ctx* pctx, CFrameCache* pfc, const spng_ihdr& ihdr, const PngLayout& l)
{
    const LONG lHeight = LONG(ihdr.height);
    const bool fTopDown = l.delivery == kPngRgb;
    DWORD cbStride = 0;
    DibRowBytes(LONG(ihdr.width), l.wBitCount, &cbStride);
    CWorkBlock row;
    if (l.delivery == kPngGrey16 && !row.Alloc(l.cbOutRow, GMEM_FIXED))
        return AVIERR_MEMORY;
    if (ihdr.interlace_method != 0 || l.delivery == kPngPacked)
        memset(pfc->m_lpBits, 0, pfc->m_cbBits);
    else
        for (DWORD y = 0; y < ihdr.height; y++)  // the pad bytes only: the pixels are written whole
            memset(PngRow(pfc, cbStride, lHeight, fTopDown, y) + l.cbPixels, 0, cbStride - l.cbPixels);

    for (;;) {
        spng_row_info info;
        int err = spng_get_row_info(pctx, &info);
        if (err == SPNG_EOI)
            break;  // an interlaced image whose last passes are empty ends after a short pass
        if (err != SPNG_OK)
            return PngResult(err);
        BYTE* pbRow = PngRow(pfc, cbStride, lHeight, fTopDown, info.row_num);
        BYTE* pbInto = l.delivery == kPngGrey16 ? row.Bytes() : pbRow;
        err = spng_decode_row(pctx, pbInto, l.cbOutRow);
        if (err != SPNG_OK && err != SPNG_EOI)
            return PngResult(err);
        if (l.delivery == kPngGrey16) {
            UINT iPass = ihdr.interlace_method != 0 ? UINT(info.pass) : 6;
            for (DWORD x = kAdam7XStart[iPass]; x < ihdr.width; x += kAdam7XStep[iPass])
                pbRow[x] = pbInto[2 * x];  // big-endian samples: the high byte first
        } else if (l.delivery == kPngRgba && ihdr.interlace_method == 0) {
            SwapRedBlue(pbRow, l.cbOutRow, 4);
        }
        if (err == SPNG_EOI)
            break;
    }
    // The rest of the file up to IEND: the CRC of the last image data, and the chunks after it.
    int err = spng_decode_chunks(pctx);
    if (err != SPNG_OK)
        return PngResult(err);
    if (l.delivery == kPngRgba && ihdr.interlace_method != 0)
        SwapRedBlue(pfc->m_lpBits, pfc->m_cbBits, 4);
    pfc->m_rowOrder = fTopDown ? kRowsTopDownRgb : kRowsBottomUp;
    return S_OK;
}

HRESULT DecodePng(spng_ctx* pctx, CFrameCache* pfc, LONG cbLeft)
{
    spng_ihdr ihdr;
    int err = spng_get_ihdr(pctx, &ihdr);
    if (err != SPNG_OK)
        return PngResult(err);
    spng_trns trns;
    err = spng_get_trns(pctx, &trns);  // reads the chunks up to the image data
    if (err != SPNG_OK && err != SPNG_ECHUNKAVAIL)
        return PngResult(err);
    PngLayout layout;
    ChoosePngLayout(ihdr, err == SPNG_OK, &layout);
    HRESULT hr = CheckPngSize(ihdr, cbLeft, &layout);
    if (hr != S_OK)
        return hr;
    err = spng_decode_image(pctx, nullptr, 0, layout.fmt, layout.flags);
    if (err != SPNG_OK)
        return PngResult(err);

    FrameShape shape = {LONG(ihdr.width), LONG(ihdr.height), layout.wBitCount, layout.cbImage, layout.cColors,
                        layout.cColors};
    if (BeginFrame(pfc, shape) != S_OK)
        return AVIERR_MEMORY;
    hr = FillPngColors(pctx, ihdr, layout, FrameColors(pfc));
    if (hr == S_OK)
        hr = DecodePngRows(pctx, pfc, ihdr, layout);
    if (hr == S_OK && layout.wBitCount < 8)
        hr = ExpandToEightBits(pfc, cbLeft);
    return hr;
}

// ---- Writing ----

struct PngSink {
    HMMIO hmmio;
    bool fFailed;
};

int WritePngBytes(spng_ctx*, void* user, void* pv, size_t cb)
{
    PngSink* psink = static_cast<PngSink*>(user);
    if (cb <= 0x7FFFFFFF && WriteExact(psink->hmmio, pv, LONG(cb)))
        return 0;
    psink->fFailed = true;
    return SPNG_IO_ERROR;
}

// The palette of an 8-bit frame: its colour entries, and black for any index past them that the
// pixels use, so that every pixel names an entry.
void FillPngPalette(const WriterFrame& f, const BYTE* pbBits, spng_plte* pplte)
{
    DWORD cEntries = DWORD(f.cColors);
    for (LONG y = 0; y < f.cRows && cEntries < 256; y++) {
        const BYTE* pbRow = pbBits + SIZE_T(f.cbStride) * DWORD(y);
        for (LONG x = 0; x < f.lWidth; x++)
            if (pbRow[x] >= cEntries)
                cEntries = DWORD(pbRow[x]) + 1;
    }
    pplte->n_entries = cEntries;
    for (DWORD i = 0; i < cEntries; i++) {
        RGBQUAD q = i < DWORD(f.cColors) ? f.prgbq[i] : RGBQUAD{0, 0, 0, 0};
        pplte->entries[i] = {q.rgbRed, q.rgbGreen, q.rgbBlue, 255};
    }
}

int SetPngEncoding(spng_ctx* pctx, const PngEncoding& e)
{
    int err = spng_set_option(pctx, SPNG_FILTER_CHOICE, e.filter);
    if (err == SPNG_OK)
        err = spng_set_option(pctx, SPNG_IMG_COMPRESSION_STRATEGY, e.strategy);
    if (err == SPNG_OK)
        err = spng_set_option(pctx, SPNG_IMG_COMPRESSION_LEVEL, e.level);
    return err;
}

// Whether every pixel's fourth byte of a 32-bit frame is 0: in a DIB that byte is mostly unused
// and left 0, so such a frame is written opaque, as image readers take an all-zero alpha channel.
bool HasOnlyZeroFourthBytes(const WriterFrame& f, const BYTE* pbBits)
{
    for (LONG y = 0; y < f.cRows; y++) {
        const BYTE* pbRow = pbBits + SIZE_T(f.cbStride) * DWORD(y);
        for (LONG x = 0; x < f.lWidth; x++)
            if (pbRow[4 * x + 3] != 0)
                return false;
    }
    return true;
}

HRESULT EncodePng(spng_ctx* pctx, const WriterFrame& f, const BYTE* pbBits)
{
    UINT cBits = f.pbih->biBitCount;
    spng_ihdr ihdr = {};
    ihdr.width = uint32_t(f.lWidth);
    ihdr.height = uint32_t(f.cRows);
    ihdr.bit_depth = 8;
    ihdr.color_type = cBits == 8    ? SPNG_COLOR_TYPE_INDEXED
                      : cBits == 24 ? SPNG_COLOR_TYPE_TRUECOLOR
                                    : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    int err = spng_set_ihdr(pctx, &ihdr);
    spng_plte plte;
    if (err == SPNG_OK && cBits == 8) {
        FillPngPalette(f, pbBits, &plte);
        err = spng_set_plte(pctx, &plte);
    }
    if (err == SPNG_OK)
        err = SetPngEncoding(pctx, cBits == 8 ? kPngPaletteEncoding : kPngTrueColourEncoding);
    if (err == SPNG_OK)
        err = spng_encode_image(pctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (err != SPNG_OK)
        return PngResult(err);

    DWORD cbPixels = DWORD(f.lWidth) * (cBits / 8);
    bool fOpaque = cBits == 32 && HasOnlyZeroFourthBytes(f, pbBits);
    CWorkBlock row;
    if (cBits != 8 && !row.Alloc(cbPixels, GMEM_FIXED))
        return AVIERR_MEMORY;
    for (LONG t = 0; t < f.cRows; t++) {
        const BYTE* pbRow = pbBits + SIZE_T(f.cbStride) * DWORD(f.fTopDown ? t : f.cRows - 1 - t);
        if (cBits == 24) {
            CopySwappingRedBlue(row.Bytes(), pbRow, cbPixels);
            pbRow = row.Bytes();
        } else if (cBits == 32) {
            memcpy(row.Bytes(), pbRow, cbPixels);
            SwapRedBlue(row.Bytes(), cbPixels, 4);
            for (DWORD i = 3; fOpaque && i < cbPixels; i += 4)
                row.Bytes()[i] = 255;
            pbRow = row.Bytes();
        }
        err = spng_encode_row(pctx, pbRow, cbPixels);
        if (err != SPNG_OK && err != SPNG_EOI)
            return PngResult(err);
    }
    return S_OK;
}

}  // namespace

const WriterLimits g_pngLimits = {BitCountFlag(8) | BitCountFlag(24) | BitCountFlag(32), kAnySide, kAnySide, true};

HRESULT ReadPngFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    LONG cbLeft = BytesLeftInFile(file.Get());
    if (cbLeft < 0)
        return AVIERR_FILEREAD;
    CPngContext png(SPNG_CTX_IGNORE_ADLER32);  // the chunks' CRCs cover the same bytes
    spng_ctx* pctx = png.Get();
    if (pctx == nullptr)
        return AVIERR_MEMORY;
    size_t cbMetadata = size_t(cbLeft) + kPngMetadataRoom;
    if (cbMetadata > kPngMostMetadata)
        cbMetadata = kPngMostMetadata;
    PngStream stream = {file.Get(), S_OK, kPngSignatureBytes, {}, 0, true};
    if (spng_set_chunk_limits(pctx, cbMetadata, cbMetadata) != SPNG_OK ||
        spng_set_crc_action(pctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR) != SPNG_OK ||
        spng_set_png_stream(pctx, ReadPngBytes, &stream) != SPNG_OK)
        return AVIERR_MEMORY;
    HRESULT hr = DecodePng(pctx, pfc, cbLeft);
    return hr != S_OK && stream.hr != S_OK ? stream.hr : hr;
}

HRESULT WritePngFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    WriterFrame f;
    HRESULT hr = CheckWriterFrame(lpFormat, cbFormat, pbBits, cbBits, g_pngLimits, &f);
    if (hr != S_OK)
        return hr;
    CPngContext png(SPNG_CTX_ENCODER);
    if (png.Get() == nullptr)
        return AVIERR_MEMORY;
    PngSink sink = {hmmio, false};
    if (spng_set_png_stream(png.Get(), WritePngBytes, &sink) != SPNG_OK)
        return AVIERR_MEMORY;
    hr = EncodePng(png.Get(), f, pbBits);
    return sink.fFailed ? AVIERR_FILEWRITE : hr;
}
