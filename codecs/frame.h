// The frame the codecs fill and drain: a packed DIB in two locked global blocks, the format block
// (header and colour table) and the bits block (the rows), with their sizes, capacities and the
// order the rows lie in; the helpers that grow, widen and copy it out. It knows nothing of COM.
//
// Reader contract. A reader gets a frame and an open HMMIO positioned where the image begins. On
// success the frame holds a complete packed DIB: the format block (header, colour table;
// m_cbFormat its size) and the bits block (biSizeImage bytes of bottom-up rows padded to 4 bytes;
// m_cbBits that size), both grown with the helpers below, which may keep a block of an earlier
// frame that is large enough. The rows may instead stay in the file's order where m_rowOrder says
// so; a reader that begins its frame with BeginFrame or GrowFrameBits has it bottom-up unless it
// says otherwise. The reader closes the HMMIO (or the memory stream that replaced it) on every path
// and frees every work block.
//
// Writer contract. A writer gets the HMMIO of a newly created empty file, the format block and its
// size (as SetFormat stored them), and the pixel buffer with its size. It reads nothing outside the
// format block and the pixel buffer, never changes the caller's pixels, and never closes the file:
// its caller flushes and closes it on every path. One exception is named where it is declared: the
// TIFF writer records 256 in a biClrUsed of 0.
#pragma once

#include "platform/platform.h"

// How the cached rows lie. A reader whose rows need only turning over (and red and blue exchanging)
// may leave them as the file has them, top row first: the copy out of the cache does the rest on the
// way, which saves a pass over the frame. Only frames of 8 bits or more (24 for red and blue) and of
// positive height whose rows fill the block's rows, pad bytes included, are left so.
enum CacheRowOrder {
    kRowsBottomUp,    // as the frame's header describes them
    kRowsTopDown,     // the rows in reverse order
    kRowsTopDownRgb,  // in reverse order, and each 3-byte pixel in red, green, blue order
};

struct CFrameCache {
    LPBITMAPINFOHEADER m_lpFormat;  // the format block; it also holds the format set for writing
    LONG m_cbFormat;
    LONG m_cbFormatAlloc;
    LPBYTE m_lpBits;  // the bits block
    DWORD m_cbBits;
    DWORD m_cbBitsAlloc;
    CacheRowOrder m_rowOrder;  // how the bits block holds the frame's rows
    // The copy block: where a reader that decodes from memory copies its file (SwitchToMemoryCopy)
    // or the codes it decodes (run-length bitmaps). It holds nothing between decodes and is kept
    // only so that the next frame reuses it, as the others are: a large block allocated and freed
    // at every frame is, under Wine, a fresh mapping whose pages fault in each time.
    LPBYTE m_lpCopy;
    DWORD m_cbCopyAlloc;
    // The most bytes the three blocks may take together (0: no limit), so that a frame decoded
    // ahead stays within the read-ahead's share: a block past it is refused with AVIERR_MEMORY.
    DWORD m_cbLimit;
    // Rows left in the file. When its owner allows it, a reader whose rows lie in the file as one
    // span of m_cbBits bytes, holding them as the bits block would in m_rowOrder, may stop once the
    // format block is filled (DeferFrameRows): the file, open at the span, is kept here instead of
    // closed, and the rows go from it straight to where they are wanted (ReadDeferredRows).
    BOOL m_fMayDeferRows;
    HMMIO m_hmmioRows;  // null unless the rows are left in the file
    // The name, in the table of formats, of the reader that filled the frame ("" when none did), and
    // the reader's own words for why it failed, where a code alone would not tell ("TIFF
    // compression 7 is not read"; empty otherwise). Both are set afresh by each decode.
    const char* m_pszFormat;
    char m_szReason[96];
};

// ---- Locked global blocks ----

// GlobalAlloc + GlobalLock; null when either fails (the handle is then freed).
LPVOID AllocLockedBlock(UINT uFlags, SIZE_T cb);
// GlobalUnlock + GlobalFree of a block from AllocLockedBlock, found again from its pointer; null is ignored.
void FreeLockedBlock(LPVOID pv);

// Makes the format block hold at least cb bytes: kept when its capacity (signed) is cb or more,
// otherwise released and reallocated with GMEM_MOVEABLE. AVIERR_MEMORY leaves no block; so does a
// block that would take the frame past its m_cbLimit.
HRESULT GrowFormatBlock(CFrameCache* pfc, LONG cb);
// The same for the bits block, its capacity compared as unsigned.
HRESULT GrowBitsBlock(CFrameCache* pfc, DWORD cb);
// The same for the copy block (GMEM_FIXED, not cleared; at least one byte is allocated).
HRESULT GrowCopyBlock(CFrameCache* pfc, DWORD cb);
// Release a block: pointer null, size and capacity 0.
void FreeFormatBlock(CFrameCache* pfc);
void FreeBitsBlock(CFrameCache* pfc);
void FreeCopyBlock(CFrameCache* pfc);
// Releases all three: what a frame that is gone, or failed, leaves.
void FreeFrameBlocks(CFrameCache* pfc);
// Whether the frame's blocks, at their capacities, take no more than cbLimit bytes together.
bool FrameBlocksWithin(const CFrameCache* pfc, DWORD cbLimit);

// ---- Beginning a frame ----

// The frame a reader has found in a file's header.
struct FrameShape {
    LONG lWidth;
    LONG lHeight;
    WORD wBitCount;
    DWORD cbImage;   // bytes of the rows: biSizeImage and m_cbBits
    DWORD cColors;   // colour entries after the header
    DWORD cClrUsed;  // what biClrUsed says
};

// Grows the bits block to cb bytes, records that as the rows' size and lays them bottom-up;
// AVIERR_MEMORY when no block can be had.
HRESULT GrowFrameBits(CFrameCache* pfc, DWORD cb);
// The start of a reader's frame: the format block grown to a header and cColors entries (its size
// recorded), the header a cleared BITMAPINFOHEADER of one plane of uncompressed rows (so nothing of
// an earlier frame survives in a reused block), then GrowFrameBits. The colour entries after the
// header are the reader's to fill. AVIERR_MEMORY when a block cannot be had.
HRESULT BeginFrame(CFrameCache* pfc, const FrameShape& shape);
// Where a frame of BeginFrame keeps its colour entries.
inline RGBQUAD* FrameColors(const CFrameCache* pfc) { return reinterpret_cast<RGBQUAD*>(pfc->m_lpFormat + 1); }

// ---- Using a frame ----

// Copies the frame's m_cbBits bytes to pbTo as the header describes them, putting rows that a
// reader left in file order in their places.
void CopyCachedBits(const CFrameCache* pfc, BYTE* pbTo);
// The widest 1-, 2- or 4-bit frame that can be widened: its 8-bit stride fits 16 bits.
constexpr LONG kMaxWidenWidth = 65532;
// Reads rows left in the file into pbTo, m_cbBits bytes laid as CopyCachedBits lays cached ones, and
// closes the file: AVIERR_FILEREAD when the file no longer holds them.
HRESULT ReadDeferredRows(CFrameCache* pfc, BYTE* pbTo);
// Closes the file of rows left there; nothing when there is none.
void DropDeferredRows(CFrameCache* pfc);
// Widening multiplies a frame's bytes by 8, 4 or 2, past the expansion its file was checked for:
// 1-bit rows that Deflate makes of 64 KiB take up to 64 MiB, 512 MiB widened. A widened frame may
// take kWidenedBytesAnyFile, or else kWidenedBytesPerFileByte for each byte of its file, which
// the expansion of no format reaches (LZW's, the greatest, makes about 2731 bytes of one).
constexpr DWORD kWidenedBytesAnyFile = DWORD(16) << 20;
constexpr DWORD kWidenedBytesPerFileByte = 4096;
// Whether a file of cbFile bytes may make a widened frame of cbWidened bytes.
bool MayWiden(DWORD cbWidened, LONG cbFile);
// Widens a 1-, 2- or 4-bit frame to 8 bits per pixel in place; AVIERR_MEMORY, with the frame as
// it was, past m_cbLimit or when a file of cbFile bytes may not make the widened frame (MayWiden).
HRESULT ExpandToEightBits(CFrameCache* pfc, LONG cbFile);

// ---- Colour tables ----

// R, G, B triples to RGBQUAD entries; the destination may start at the source (grows in place). S_OK.
HRESULT RgbToQuads(const BYTE* pbRgb, RGBQUAD* prgbq, LONG c);
// RGBQUAD entries to a 768-byte table of R, G, B triples, zero-filled past the count (clamped to 0..256).
void QuadsToRgb(const RGBQUAD* prgbq, BYTE* pbRgb, LONG c);

// The colour table of every 1-bit PCX and TIFF frame: black, then white with reserved byte 255.
extern const RGBQUAD g_aBilevelQuads[2];
