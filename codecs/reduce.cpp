// Colour reduction of 24-bit frames to the fixed 3-3-2 palette, with Floyd-Steinberg diffusion.
// The host's pixels are only read: the diffused rows live in two rows of scratch and the indices
// go to a separate buffer.
#include "codecs/codecs.h"

#include <cstring>

namespace {

constexpr BYTE g_abLevels8[8] = {0, 36, 73, 109, 146, 182, 219, 255};
constexpr BYTE g_abLevels4[4] = {0, 85, 170, 255};

// The shares of the error a channel value leaves (what its level cuts off), 1/16, 3/16, 5/16 and
// 7/16 of it truncated toward zero, blue first: lookups keep the palette entry and the
// arithmetic off the chain from one pixel to the next.
struct ErrorShares {
    signed char c1, c3, c5, c7;
};

constexpr ErrorShares SharesOf(int nError)
{
    return {static_cast<signed char>(nError / 16), static_cast<signed char>(3 * nError / 16),
            static_cast<signed char>(5 * nError / 16), static_cast<signed char>(7 * nError / 16)};
}

// The palette and the share tables are computed by the compiler: constant data, which any number
// of threads may read at once.
struct ReduceTables {
    RGBQUAD aPalette[256];
    ErrorShares aShares[3][256];
};

constexpr ReduceTables BuildReduceTables()
{
    ReduceTables t{};
    for (int i = 0; i < 256; i++)
        t.aPalette[i] = {g_abLevels4[i % 4], g_abLevels8[(i / 4) % 8], g_abLevels8[i / 32], 0};
    for (int v = 0; v < 256; v++) {
        t.aShares[0][v] = SharesOf(v - g_abLevels4[v / 85]);
        t.aShares[1][v] = SharesOf(v - g_abLevels8[v / 32]);
        t.aShares[2][v] = t.aShares[1][v];
    }
    return t;
}

constexpr ReduceTables s_reduceTables = BuildReduceTables();
constexpr const ErrorShares (&g_aShares)[3][256] = s_reduceTables.aShares;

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


// A row is diffused in runs of pixels, in two passes: the first carries the error along the run
// and maps each pixel, the second spreads the error of the run's pixels over the next row.
constexpr LONG kDitherRun = 256;

// The shares of the error of a run's pixels, by channel, from the pixel before the run (slot 0)
// to the one after it.
struct RunShares {
    signed char ac1[3 * (kDitherRun + 2)];
    signed char ac3[3 * (kDitherRun + 2)];
    signed char ac5[3 * (kDitherRun + 2)];
};

inline void PutShares(RunShares* prs, LONG iSlot, int i, const ErrorShares& e)
{
    prs->ac1[3 * iSlot + i] = e.c1;
    prs->ac3[3 * iSlot + i] = e.c3;
    prs->ac5[3 * iSlot + i] = e.c5;
}

// The shares of a pixel of the values uB, uG, uR, into slot iSlot.
inline void PutPixelShares(RunShares* prs, LONG iSlot, UINT uB, UINT uG, UINT uR)
{
    PutShares(prs, iSlot, 0, g_aShares[0][uB]);
    PutShares(prs, iSlot, 1, g_aShares[1][uG]);
    PutShares(prs, iSlot, 2, g_aShares[2][uR]);
}

// Pixels x0 to x0 + cRun - 1 of the row, from the value panCur holds for x0: each is mapped, its
// shares go to slot k + 1, and the next pixel takes 7/16 of its error. The pixel after the run
// fills the last slot and is left in panCur; at the end of the row it is 0, with no error.
void CarryRun(const BYTE* pbRow, LONG x0, LONG cRun, LONG cx, int* panCur, RunShares* prs, BYTE* pbIndex)
{
    UINT uB = UINT(panCur[0]), uG = UINT(panCur[1]), uR = UINT(panCur[2]);
    for (LONG k = 0; k < cRun; k++) {
        LONG x = x0 + k;
        const BYTE abCur[3] = {BYTE(uB), BYTE(uG), BYTE(uR)};
        pbIndex[x] = PaletteIndex(abCur);
        PutPixelShares(prs, k + 1, uB, uG, uR);
        if (x + 1 < cx) {
            const BYTE* pbRight = pbRow + 3 * (x + 1);
            uB = UINT(Clamp(pbRight[0] + g_aShares[0][uB].c7));
            uG = UINT(Clamp(pbRight[1] + g_aShares[1][uG].c7));
            uR = UINT(Clamp(pbRight[2] + g_aShares[2][uR].c7));
        } else {
            uB = uG = uR = 0;
        }
    }
    PutPixelShares(prs, cRun + 1, uB, uG, uR);
    panCur[0] = int(uB);
    panCur[1] = int(uG);
    panCur[2] = int(uR);
}

// Each of the next row's bytes along a run takes 1/16 of the error of the run's pixel one column
// to the left, 5/16 of the one in its column and 3/16 of the one to the right, in that order,
// each clamped: byte by byte, with no carry from one to the next.
void SpreadRun(const RunShares* prs, BYTE* pbNext, LONG cRun)
{
    for (LONG m = 0; m < 3 * cRun; m++) {
        int n = Clamp(pbNext[m] + prs->ac1[m]);
        n = Clamp(n + prs->ac5[m + 3]);
        pbNext[m] = BYTE(Clamp(n + prs->ac3[m + 6]));
    }
}

}  // namespace

const RGBQUAD (&g_aReducePalette)[256] = s_reduceTables.aPalette;

// The row is taken a run at a time; the shares of its pixels, with the pixels either side, wait
// in a small local buffer between the two passes.
void DitherRow(const BYTE* pbRow, BYTE* pbNext, BYTE* pbIndex, LONG cx)
{
    if (cx <= 0)
        return;
    RunShares rs;
    int anCur[3] = {pbRow[0], pbRow[1], pbRow[2]};
    PutPixelShares(&rs, 0, 0, 0, 0);  // no pixel before the row: value 0 leaves no error
    for (LONG x0 = 0; x0 < cx; x0 += kDitherRun) {
        LONG cRun = cx - x0 < kDitherRun ? cx - x0 : kDitherRun;
        CarryRun(pbRow, x0, cRun, cx, anCur, &rs, pbIndex);
        SpreadRun(&rs, pbNext + 3 * x0, cRun);
        for (int i = 0; i < 3; i++)  // the run's last pixel is the one before the next run
            PutShares(&rs, 0, i, {rs.ac1[3 * cRun + i], rs.ac3[3 * cRun + i], rs.ac5[3 * cRun + i], 0});
    }
}

HRESULT DitherImage(const BITMAPINFOHEADER* pbmih, const BYTE* pbSrc, BYTE* pbDst)
{
    ReduceGeometry g;
    if (!GetGeometry(pbmih, &g))
        return AVIERR_BADFORMAT;
    CWorkBlock scratch;
    if (!scratch.Alloc(SIZE_T(g.cbStride24) * 2))
        return E_OUTOFMEMORY;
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
