// The units of the codecs: one reader and one writer per format (their contracts are in
// codecs/frame.h, their rows in codecs/formats.cpp), and the plumbing they share.
//
// Result codes, as a rule for every codec:
//   AVIERR_FILEREAD   a short read, a failed seek, or data that end before the image does
//   AVIERR_BADFORMAT  data or a format the codec does not accept
//   AVIERR_MEMORY     an allocation failed, or a size no block could hold
//   AVIERR_FILEWRITE  a short write
//   AVIERR_BADPARAM   a writer's pixel buffer that is null or shorter than the frame's rows
// Each codec's unit names its exceptions to this rule where it declares them.
#pragma once

#include "codecs/formats.h"

#include <cstring>

// ---- Readers and writers ----

HRESULT ReadBmpFrame(CFrameCache* pfc, HMMIO hmmio);
HRESULT WriteBmpFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_bmpLimits;

HRESULT ReadPcxFrame(CFrameCache* pfc, HMMIO hmmio);
HRESULT WritePcxFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_pcxLimits;

// The first image of a GIF file as an 8-bit frame. Exceptions: LZW data whose sub-blocks end
// (length byte 0) before the end code are AVIERR_BADFORMAT; an image larger than the rest of the
// file could encode is AVIERR_FILEREAD before the cache is grown for it.
HRESULT ReadGifFrame(CFrameCache* pfc, HMMIO hmmio);
// The GIF reader keeps strings of up to a machine word of pixels in its table (8 bytes, 4 in a
// 32-bit build). Tests narrow that to 4 bytes, to run the 32-bit build's path natively too.
void NarrowGifStringHeads(bool fNarrow);
// An 8- or 24-bit BI_RGB frame, bottom-up or top-down, as a GIF. 24-bit frames are reduced into a
// work block.
HRESULT WriteGifFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_gifLimits;

HRESULT ReadTiffFrame(CFrameCache* pfc, HMMIO hmmio);
// An 8-bit frame whose biClrUsed is 0 gets 256 there: the one writer that changes its format block.
HRESULT WriteTiffFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_tiffLimits;

HRESULT ReadTgaFrame(CFrameCache* pfc, HMMIO hmmio);
HRESULT WriteTgaFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_tgaLimits;

// The first image of a PNG file (png.cpp says what each kind becomes); 8-, 24- and 32-bit frames
// written as palette, RGB and RGBA images.
HRESULT ReadPngFrame(CFrameCache* pfc, HMMIO hmmio);
HRESULT WritePngFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_pngLimits;

// Baseline and progressive JPEG files as 8-bit grey or 24-bit frames (jpeg.cpp); 8- and 24-bit
// frames written.
HRESULT ReadJpegFrame(CFrameCache* pfc, HMMIO hmmio);
HRESULT WriteJpegFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits);
extern const WriterLimits g_jpegLimits;

// ---- Colour reduction to the fixed 3-3-2 palette (reduce.cpp), for the GIF writer ----

// The 256 entries: red in the top three bits of the index, green in the next three, blue in the
// last two. Constant, so any number of threads may reduce frames at once.
extern const RGBQUAD (&g_aReducePalette)[256];
// Maps a 24-bit BI_RGB frame to indices of the palette with error diffusion. pbmih is a private
// header with room for 256 entries after its 40 bytes; it becomes an 8-bit frame (biSize 40,
// biClrUsed 256, the palette after it). pbSrc holds abs(biHeight) rows at the 24-bit stride and
// is not changed; pbDst receives them at the 8-bit stride, pad bytes 0. S_OK, or AVIERR_BADFORMAT
// for a header that is not such a frame.
HRESULT ReduceTo8Bits(LPBITMAPINFOHEADER pbmih, const BYTE* pbSrc, BYTE* pbDst);
// The diffusion and mapping of ReduceTo8Bits; E_OUTOFMEMORY, with pbDst untouched, when its two
// rows of scratch cannot be had.
HRESULT DitherImage(const BITMAPINFOHEADER* pbmih, const BYTE* pbSrc, BYTE* pbDst);
// Maps a row (24-bit, cx pixels) to indices, spreading each pixel's error over the rest of the row
// and the next row; pbRow itself is only read.
void DitherRow(const BYTE* pbRow, BYTE* pbNext, BYTE* pbIndex, LONG cx);

// ---- Shared plumbing (codec_support.cpp) ----

// The largest frame any reader decodes or writer encodes, in bytes of packed DIB rows. Larger
// claims end in AVIERR_MEMORY before anything is allocated.
constexpr DWORD kMaxFrameBytes = 0x40000000;

// a × b, false when it passes kMaxFrameBytes.
bool CheckedMultiply(DWORD a, DWORD b, DWORD* pcb);
// a + b, false when it passes kMaxFrameBytes.
bool CheckedAdd(DWORD a, DWORD b, DWORD* pcb);
// Bytes of one DIB row: ((bitCount × width + 31) / 32) × 4. False for width ≤ 0, bitCount 0 or
// a row past kMaxFrameBytes.
bool DibRowBytes(LONG width, UINT bitCount, DWORD* pcb);
// Row bytes × height. False for height ≤ 0 or an image past kMaxFrameBytes.
bool DibImageBytes(LONG width, LONG height, UINT bitCount, DWORD* pcb);

// The frame a writer is handed, as CheckWriterFrame found it.
struct WriterFrame {
    const BITMAPINFOHEADER* pbih;
    LONG lWidth;
    LONG cRows;
    bool fTopDown;         // a negative biHeight: the buffer holds the top row first
    DWORD cbStride;        // one row in the pixel buffer, pad bytes included
    const RGBQUAD* prgbq;  // the colour entries, biSize bytes into the format
    // Entries a frame of up to 8 bits uses: biClrUsed, or 1 << biBitCount when biClrUsed is 0 or
    // more than that; with a partial table, no more than the block holds. 0 above 8 bits.
    LONG cColors;
};

// True when the format block is there, holds at least a BITMAPINFOHEADER, has a biSize of at
// least that (within cbFormat where lim asks for the whole table), and is BI_RGB.
bool HasWritableFormat(const BITMAPINFOHEADER* pbih, LONG cbFormat, const WriterLimits& lim);
// Checks the format block and the pixel buffer against each other and against lim, before a
// writer writes any of the frame. Rows are sized with DibRowBytes / DibImageBytes; top-down rows count by
// the magnitude of biHeight.
//   AVIERR_BADFORMAT  HasWritableFormat fails; a bit count, width or height outside lim; no rows or
//                     rows past kMaxFrameBytes; fewer colour entries than cColors where lim asks
//                     for the whole table
//   AVIERR_BADPARAM   pbBits null, or cbBits short of the rows (checked last)
HRESULT CheckWriterFrame(const BITMAPINFOHEADER* pbih, LONG cbFormat, const BYTE* pbBits, LONG cbBits,
                         const WriterLimits& lim, WriterFrame* pf);

// The vector paths the codecs take (pixel_rows.cpp): the widest the processor has, each level with
// the instructions of those below it. Tests limit them, to run every path beside the baseline one
// (what the build itself targets: SSE2 on x86-64, no vectors on i686).
enum VectorLevel { kVectorBaseline, kVectorSsse3, kVectorAvx2 };
VectorLevel CodecVectorLevel();
void LimitCodecVectorLevel(VectorLevel level);  // kVectorAvx2 lifts the limit

// Row operations (pixel_rows.cpp). Blocks never overlap; cb counts bytes, and a tail of fewer
// than three bytes is left as it is by the red/blue ones.
// Exchanges the first and third byte of each cbStep-byte pixel, in place.
void SwapRedBlue(BYTE* pb, DWORD cb, DWORD cbStep);
// Copies a row of 3-byte pixels with red and blue exchanged.
void CopySwappingRedBlue(BYTE* pbTo, const BYTE* pbFrom, DWORD cb);
// Exchanges the contents of two blocks.
void ExchangeBytes(BYTE* pbA, BYTE* pbB, DWORD cb);
// Exchanges two rows of 3-byte pixels, red and blue exchanged in each on the way.
void ExchangeSwappingRedBlue(BYTE* pbA, BYTE* pbB, DWORD cb);

// A locked global work block that frees itself on every way out of a function.
class CWorkBlock {
public:
    CWorkBlock() = default;
    ~CWorkBlock() { Free(); }
    CWorkBlock(const CWorkBlock&) = delete;
    CWorkBlock& operator=(const CWorkBlock&) = delete;

    // Allocates cb bytes (at least one, so a moveable block of 0 bytes is never asked for).
    bool Alloc(SIZE_T cb, UINT uFlags = GMEM_ZEROINIT);
    void Free();
    BYTE* Bytes() const { return static_cast<BYTE*>(m_pv); }
    SIZE_T Size() const { return m_cb; }

private:
    LPVOID m_pv = nullptr;
    SIZE_T m_cb = 0;
};

// An open HMMIO that is closed when it goes out of scope, unless it was handed on with Detach.
class CMmioHandle {
public:
    explicit CMmioHandle(HMMIO hmmio) : m_hmmio(hmmio) {}
    ~CMmioHandle() { Close(); }
    CMmioHandle(const CMmioHandle&) = delete;
    CMmioHandle& operator=(const CMmioHandle&) = delete;

    HMMIO Get() const { return m_hmmio; }
    HMMIO* Address() { return &m_hmmio; }
    HMMIO Detach()
    {
        HMMIO h = m_hmmio;
        m_hmmio = nullptr;
        return h;
    }
    void Close()
    {
        if (m_hmmio != nullptr)
            mmioClose(m_hmmio, 0);
        m_hmmio = nullptr;
    }

private:
    HMMIO m_hmmio;
};

// The bytes from the file's position to its end, the position left where it was; -1 when a seek fails.
LONG BytesLeftInFile(HMMIO hmmio);
// Reads exactly cb bytes; false on a short read.
bool ReadExact(HMMIO hmmio, void* pv, LONG cb);
// Writes exactly cb bytes; false on a short write.
bool WriteExact(HMMIO hmmio, const void* pv, LONG cb);

// Leaves a frame's rows in its file when the frame allows it (see CFrameCache::m_hmmioRows): a
// reader calls it once the format block is filled, m_cbBits and m_rowOrder are set and the rows
// are known to lie inside the file from lOffset on. True when the file went to the frame, which
// then needs no bits block; false, with the file still the reader's, otherwise.
bool DeferFrameRows(CFrameCache* pfc, CMmioHandle* pfile, LONG lOffset);

// The bytes a decoder takes one or a few at a time: straight from the copy that SwitchToMemoryCopy
// made, without a call per byte, or through mmioRead when there is no copy. Either way a read that
// runs past the end fails after taking the bytes that were left, as a short mmioRead does.
class CByteSource {
public:
    explicit CByteSource(HMMIO hmmio) : m_hmmio(hmmio) {}
    // Reads the cb bytes of a copy from its start (where the memory stream stands right after the
    // switch) on; the stream's own position is not moved.
    void UseCopy(const BYTE* pb, LONG cb)
    {
        m_pbNext = pb;
        m_pbEnd = pb + cb;
    }
    bool Byte(BYTE* pb)
    {
        if (m_pbNext != m_pbEnd) {
            *pb = *m_pbNext++;
            return true;
        }
        return m_pbNext == nullptr && ReadExact(m_hmmio, pb, 1);
    }
    bool Bytes(void* pv, LONG cb)
    {
        if (m_pbNext == nullptr)
            return ReadExact(m_hmmio, pv, cb);
        if (cb < 0)
            return false;
        LONG cbTake = cb < m_pbEnd - m_pbNext ? cb : LONG(m_pbEnd - m_pbNext);
        memcpy(pv, m_pbNext, size_t(cbTake));
        m_pbNext += cbTake;
        return cbTake == cb;
    }
    // The same for a pixel value of a few bytes, copied without a call.
    bool Few(BYTE* pb, LONG cb)
    {
        if (m_pbNext == nullptr)
            return ReadExact(m_hmmio, pb, cb);
        LONG i = 0;
        for (; i < cb && m_pbNext != m_pbEnd; i++)
            pb[i] = *m_pbNext++;
        return i == cb;
    }

    // A decoder's inner loop may take bytes from the copy itself, in local pointers: the unread
    // bytes are [Next(), End()), and MoveTo passes over those taken. Both are null without a copy.
    const BYTE* Next() const { return m_pbNext; }
    const BYTE* End() const { return m_pbEnd; }
    void MoveTo(const BYTE* pb) { m_pbNext = pb; }

private:
    HMMIO m_hmmio;
    const BYTE* m_pbNext = nullptr;  // both null while reading through mmioRead
    const BYTE* m_pbEnd = nullptr;
};

// Copies the bytes of the open file *phmmio from lStart to its end into the frame's copy block
// (grown to hold them), closes the file and puts a read-only memory stream over the copy in its
// place, so that small reads stay in memory.
//   S_OK              *phmmio is the memory stream and *psrc reads the copy; the copy block stays
//                     as it is until the stream is closed.
//   AVIERR_MEMORY     no block could be had: *phmmio is still the file, positioned at lStart, and
//                     *psrc as it was.
//   AVIERR_FILEREAD   a seek or read failed, or the stream could not be opened: *phmmio is closed
//                     (null).
HRESULT SwitchToMemoryCopy(CFrameCache* pfc, HMMIO* phmmio, LONG lStart, CByteSource* psrc);
