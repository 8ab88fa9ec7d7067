// Colour reduction of 24-bit frames to the fixed 3-3-2 palette, with Floyd-Steinberg diffusion.
// The host's pixels are only read: the diffused rows live in two rows of scratch and the indices
// go to a separate buffer.
#include "codecs/codecs.h"

#include <cstring>

RGBQUAD g_aReducePalette[256];
BOOL g_fReducePaletteReady = FALSE;

namespace {

const BYTE g_abLevels8[8] = {0, 36, 73, 109, 146, 182, 219, 255};
const BYTE g_abLevels4[4] = {0, 85, 170, 255};

// The shares of the error a channel value leaves (what its level cuts off), 1/16, 3/16, 5/16 and
// 7/16 of it truncated toward zero, blue first: lookups keep the palette entry and the
// arithmetic off the chain from one pixel to the next.
struct ErrorShares {
    signed char c1, c3, c5, c7;
};
ErrorShares g_aShares[3][256];

ErrorShares SharesOf(int nError)
{
    return {static_cast<signed char>(nError / 16), static_cast<signed char>(3 * nError / 16),
            static_cast<signed char>(5 * nError / 16), static_cast<signed char>(7 * nError / 16)};
}

void BuildShareTables()
{
    for (int v = 0; v < 256; v++) {
        g_aShares[0][v] = SharesOf(v - g_abLevels4[v / 85]);
        g_aShares[1][v] = SharesOf(v - g_abLevels8[v / 32]);
        g_aShares[2][v] = g_aShares[1][v];
    }
}

// Each channel is cut down to its level, not rounded; the diffusion makes up for the cut.
BYTE PaletteIndex(const BYTE* pbBgr)
{
    return BYTE((pbBgr[2] / 32) * 32 + (pbBgr[1] / 32) * 4 + pbBgr[0] / 85);
}

// Each share of the error is truncated toward zero and clamped at once.
int Clamp(int n) { return n < 0 ? 0 : n > 255 ? 255 : n; }

void MapRow(const BYTE* pbBgr, BYTE* pbIndex, LONG cx)
{
    for (LONG x = 0; x < cx; x++)
        pbIndex[x] = PaletteIndex(pbBgr + 3 * x);
}

struct ReduceGeometry {
    LONG cx;
    LONG cy;
    bool fTopDown;
    DWORD cbStride24;
    DWORD cbStride8;
};

// The row in memory that is the y-th from the bottom of the picture.
DWORD MemoryRow(const ReduceGeometry& g, LONG y) { return DWORD(g.fTopDown ? g.cy - 1 - y : y); }

bool GetGeometry(const BITMAPINFOHEADER* pbmih, ReduceGeometry* pg)
{
    if (pbmih->biBitCount != 24 || pbmih->biCompression != BI_RGB || pbmih->biHeight == 0 ||
        pbmih->biHeight == LONG(0x80000000))
        return false;
    pg->cx = pbmih->biWidth;
    pg->fTopDown = pbmih->biHeight < 0;
    pg->cy = pg->fTopDown ? -pbmih->biHeight : pbmih->biHeight;
    DWORD cb;
    return DibRowBytes(pg->cx, 24, &pg->cbStride24) && DibRowBytes(pg->cx, 8, &pg->cbStride8) &&
           DibImageBytes(pg->cx, pg->cy, 24, &cb);
}

}  // namespace

void BuildReducePalette()
{
    if (g_fReducePaletteReady)
        return;
    for (int r = 0; r < 8; r++) {
        for (int g = 0; g < 8; g++) {
            for (int b = 0; b < 4; b++) {
                RGBQUAD& q = g_aReducePalette[r * 32 + g * 4 + b];
                q.rgbRed = g_abLevels8[r];
                q.rgbGreen = g_abLevels8[g];
                q.rgbBlue = g_abLevels4[b];
                q.rgbReserved = 0;
            }
        }
    }
    BuildShareTables();
    g_fReducePaletteReady = TRUE;
}

// The row being diffused is carried in locals: the pixel at x, which has its share from x - 1, and
// the next row's pixels at x - 1 and x, which wait for the shares still to come. Each share is
// clamped in the order the diffusion gives it.
void DitherRow(const BYTE* pbRow, BYTE* pbNext, BYTE* pbIndex, LONG cx)
{
    if (cx <= 0)
        return;
    int anCur[3] = {pbRow[0], pbRow[1], pbRow[2]};
    int anBefore[3] = {0, 0, 0};
    int anBelow[3] = {pbNext[0], pbNext[1], pbNext[2]};
    for (LONG x = 0; x < cx; x++) {
        BYTE abCur[3] = {BYTE(anCur[0]), BYTE(anCur[1]), BYTE(anCur[2])};
        pbIndex[x] = PaletteIndex(abCur);
        bool fRight = x < cx - 1;
        for (int i = 0; i < 3; i++) {
            const ErrorShares& e = g_aShares[i][abCur[i]];
            if (x > 0)
                pbNext[3 * (x - 1) + i] = BYTE(Clamp(anBefore[i] + e.c3));
            anBefore[i] = Clamp(anBelow[i] + e.c5);
            if (fRight) {
                anCur[i] = Clamp(pbRow[3 * (x + 1) + i] + e.c7);
                anBelow[i] = Clamp(pbNext[3 * (x + 1) + i] + e.c1);
            }
        }
    }
    for (int i = 0; i < 3; i++)
        pbNext[3 * (cx - 1) + i] = BYTE(anBefore[i]);
}

HRESULT DitherImage(const BITMAPINFOHEADER* pbmih, const BYTE* pbSrc, BYTE* pbDst)
{
    ReduceGeometry g;
    if (!GetGeometry(pbmih, &g))
        return AVIERR_BADFORMAT;
    CWorkBlock scratch;
    if (!scratch.Alloc(SIZE_T(g.cbStride24) * 2))
        return E_OUTOFMEMORY;
    BuildReducePalette();
    // Each row is diffused in scratch, carrying the error it got from the row below it in the
    // picture (whichever way the rows lie in memory), while the row above waits in the other half;
    // the top row's next row is dropped.
    BYTE* pbRow = scratch.Bytes();
    BYTE* pbNext = pbRow + g.cbStride24;
    memcpy(pbRow, pbSrc + g.cbStride24 * MemoryRow(g, 0), g.cbStride24);
    for (LONG y = 0; y < g.cy; y++) {
        if (y + 1 < g.cy)
            memcpy(pbNext, pbSrc + g.cbStride24 * MemoryRow(g, y + 1), g.cbStride24);
        else
            memset(pbNext, 0, g.cbStride24);
        DitherRow(pbRow, pbNext, pbDst + g.cbStride8 * MemoryRow(g, y), g.cx);
        BYTE* pb = pbRow;
        pbRow = pbNext;
        pbNext = pb;
    }
    return S_OK;
}

HRESULT ReduceTo8Bits(LPBITMAPINFOHEADER pbmih, const BYTE* pbSrc, BYTE* pbDst)
{
    ReduceGeometry g;
    if (!GetGeometry(pbmih, &g))
        return AVIERR_BADFORMAT;
    BuildReducePalette();
    // Without scratch the frame is mapped as it is.
    if (DitherImage(pbmih, pbSrc, pbDst) != S_OK) {
        for (LONG y = 0; y < g.cy; y++)
            MapRow(pbSrc + g.cbStride24 * DWORD(y), pbDst + g.cbStride8 * DWORD(y), g.cx);
    }
    for (LONG y = 0; y < g.cy; y++) {
        BYTE* pbRow = pbDst + g.cbStride8 * DWORD(y);
        memset(pbRow + g.cx, 0, g.cbStride8 - DWORD(g.cx));
    }
    pbmih->biSize = sizeof(BITMAPINFOHEADER);
    pbmih->biBitCount = 8;
    pbmih->biClrUsed = 256;
    pbmih->biSizeImage = g.cbStride8 * DWORD(g.cy);
    memcpy(pbmih + 1, g_aReducePalette, sizeof(g_aReducePalette));
    return S_OK;
}
