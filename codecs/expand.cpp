// PackBits, Deflate and BMP run-length expansion over byte blocks (see expand.h). zlib stays
// inside this unit: its codes become the handler's, and its memory comes from the handler's
// allocator.
#include "codecs/expand.h"

#include "codecs/frame.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace {

// Exact copies and fills of a few bytes without a call: fixed-size moves, the last of which
// overlaps the one before where n is not a multiple of their size.
constexpr DWORD kMove = 16;

inline void CopyFew(BYTE* pb, const BYTE* pbFrom, DWORD n)  // 1 <= n
{
    if (n >= kMove) {
        for (DWORD i = 0; i + kMove < n; i += kMove)
            memcpy(pb + i, pbFrom + i, kMove);
        memcpy(pb + n - kMove, pbFrom + n - kMove, kMove);
    } else if (n >= 8) {
        memcpy(pb, pbFrom, 8);
        memcpy(pb + n - 8, pbFrom + n - 8, 8);
    } else if (n >= 4) {
        memcpy(pb, pbFrom, 4);
        memcpy(pb + n - 4, pbFrom + n - 4, 4);
    } else {
        pb[0] = pbFrom[0];
        pb[n / 2] = pbFrom[n / 2];
        pb[n - 1] = pbFrom[n - 1];
    }
}

inline void FillFew(BYTE* pb, BYTE v, DWORD n)  // 1 <= n
{
    uint64_t qw = v * 0x0101010101010101ull;
    if (n >= kMove) {
        BYTE ab[kMove];
        memcpy(ab, &qw, 8);
        memcpy(ab + 8, &qw, 8);
        for (DWORD i = 0; i + kMove < n; i += kMove)
            memcpy(pb + i, ab, kMove);
        memcpy(pb + n - kMove, ab, kMove);
    } else if (n >= 8) {
        memcpy(pb, &qw, 8);
        memcpy(pb + n - 8, &qw, 8);
    } else if (n >= 4) {
        memcpy(pb, &qw, 4);
        memcpy(pb + n - 4, &qw, 4);
    } else {
        pb[0] = pb[n / 2] = pb[n - 1] = v;
    }
}

// The longest a PackBits run can be; with its header it takes at most one byte more of input.
constexpr DWORD kPackBitsLongest = 128;

// Takes the runs from pbIn on that lie whole within the input (up to pbInEnd) and the room (cbOut
// bytes at pbOut), and returns the bytes made; *ppbIn moves past them. Most runs are such: they
// need none of the state a run cut at either end keeps, and the loop keeps all it uses in registers.
DWORD ExpandWholeRuns(const BYTE** ppbIn, const BYTE* pbInEnd, BYTE* pbOut, DWORD cbOut)
{
    const BYTE* pbIn = *ppbIn;
    DWORD cbMade = 0;
    while (pbInEnd - pbIn > LONG(kPackBitsLongest)) {
        BYTE bHeader = *pbIn;
        DWORD n = bHeader < 128 ? bHeader + 1u : 257u - bHeader;  // 129 for 128, which makes nothing
        if (n > cbOut - cbMade)
            break;
        pbIn++;
        if (bHeader < 128) {
            CopyFew(pbOut + cbMade, pbIn, n);
            pbIn += n;
            cbMade += n;
        } else if (bHeader > 128) {
            FillFew(pbOut + cbMade, *pbIn++, n);
            cbMade += n;
        }
    }
    *ppbIn = pbIn;
    return cbMade;
}

}  // namespace

DWORD ExpandPackBits(PackBitsRun* pr, const BYTE** ppbIn, const BYTE* pbInEnd, BYTE* pbOut, DWORD cbOut)
{
    const BYTE* pbIn = *ppbIn;
    DWORD cbMade = 0;
    while (cbMade < cbOut) {
        if (pr->cLeft == 0) {
            cbMade += ExpandWholeRuns(&pbIn, pbInEnd, pbOut + cbMade, cbOut - cbMade);
            if (cbMade == cbOut)
                break;
        }
        if (pr->fNeedValue) {
            if (pbIn == pbInEnd)
                break;
            pr->bValue = *pbIn++;
            pr->fNeedValue = false;
        }
        if (pr->cLeft == 0) {
            if (pbIn == pbInEnd)
                break;
            BYTE bHeader = *pbIn++;
            if (bHeader == 128)
                continue;
            pr->fRepeat = bHeader > 128;
            pr->cLeft = pr->fRepeat ? 257u - bHeader : bHeader + 1u;
            pr->fNeedValue = pr->fRepeat;
            continue;
        }
        DWORD n = cbOut - cbMade < pr->cLeft ? cbOut - cbMade : pr->cLeft;
        if (pr->fRepeat) {
            memset(pbOut + cbMade, pr->bValue, n);
        } else {
            DWORD cbIn = DWORD(pbInEnd - pbIn);
            n = n < cbIn ? n : cbIn;
            if (n == 0)
                break;
            memcpy(pbOut + cbMade, pbIn, n);
            pbIn += n;
        }
        cbMade += n;
        pr->cLeft -= n;
    }
    *ppbIn = pbIn;
    return cbMade;
}

namespace {

voidpf AllocForZlib(voidpf, uInt cItems, uInt cbItem)
{
    if (cbItem != 0 && cItems > 0xFFFFFFFFu / cbItem)
        return Z_NULL;
    return AllocLockedBlock(GMEM_FIXED, SIZE_T(cItems) * cbItem);
}

void FreeForZlib(voidpf, voidpf pv) { FreeLockedBlock(pv); }

z_stream* Stream(void* pv) { return static_cast<z_stream*>(pv); }

HRESULT InflateCode(int rc) { return rc == Z_MEM_ERROR ? AVIERR_MEMORY : AVIERR_BADFORMAT; }

}  // namespace

HRESULT CInflater::Begin()
{
    m_fEnded = false;
    if (m_pStream != nullptr)
        return inflateReset(Stream(m_pStream)) == Z_OK ? S_OK : AVIERR_BADFORMAT;
    z_stream* pz = static_cast<z_stream*>(AllocLockedBlock(GMEM_ZEROINIT, sizeof(z_stream)));
    if (pz == nullptr)
        return AVIERR_MEMORY;
    pz->zalloc = AllocForZlib;
    pz->zfree = FreeForZlib;
    int rc = inflateInit(pz);
    if (rc != Z_OK) {
        FreeLockedBlock(pz);
        return InflateCode(rc);
    }
    m_pStream = pz;
    return S_OK;
}

HRESULT CInflater::Inflate(const BYTE** ppbIn, const BYTE* pbInEnd, BYTE* pbOut, DWORD cbOut, DWORD* pcbMade)
{
    z_stream* pz = Stream(m_pStream);
    DWORD cbMade = 0;
    HRESULT hr = S_OK;
    // zlib counts in uInt, which may be narrower than a block: both sides go a piece at a time.
    while (cbMade < cbOut) {
        if (m_fEnded) {
            hr = AVIERR_BADFORMAT;
            break;
        }
        DWORD cbIn = DWORD(pbInEnd - *ppbIn);
        if (cbIn == 0) {
            hr = S_FALSE;
            break;
        }
        pz->next_in = const_cast<Bytef*>(*ppbIn);
        pz->avail_in = uInt(cbIn < 0x40000000u ? cbIn : 0x40000000u);
        pz->next_out = pbOut + cbMade;
        pz->avail_out = uInt(cbOut - cbMade < 0x40000000u ? cbOut - cbMade : 0x40000000u);
        uInt cbOutBefore = pz->avail_out;
        int rc = inflate(pz, Z_NO_FLUSH);
        bool fMoved = pz->next_in != *ppbIn || pz->avail_out != cbOutBefore;
        *ppbIn = pz->next_in;
        cbMade += cbOutBefore - pz->avail_out;
        if (rc == Z_STREAM_END) {
            m_fEnded = true;
        } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || !fMoved) {
            hr = rc == Z_OK || rc == Z_BUF_ERROR ? AVIERR_BADFORMAT : InflateCode(rc);
            break;
        }
    }
    if (hr == S_OK && cbMade < cbOut)
        hr = AVIERR_BADFORMAT;
    *pcbMade = cbMade;
    return hr;
}

HRESULT CInflater::CheckEnd(const BYTE** ppbIn, const BYTE* pbInEnd)
{
    z_stream* pz = Stream(m_pStream);
    while (!m_fEnded) {
        if (*ppbIn == pbInEnd)
            return S_FALSE;
        BYTE b;
        pz->next_in = const_cast<Bytef*>(*ppbIn);
        pz->avail_in = uInt(pbInEnd - *ppbIn < 0x40000000 ? pbInEnd - *ppbIn : 0x40000000);
        pz->next_out = &b;
        pz->avail_out = 1;
        int rc = inflate(pz, Z_NO_FLUSH);
        *ppbIn = pz->next_in;
        if (pz->avail_out == 0)
            return AVIERR_BADFORMAT;  // a byte past the output the caller set
        if (rc == Z_STREAM_END)
            m_fEnded = true;
        else if (rc != Z_OK)
            return InflateCode(rc);
    }
    return S_OK;
}

void CInflater::End()
{
    if (m_pStream == nullptr)
        return;
    inflateEnd(Stream(m_pStream));
    FreeLockedBlock(m_pStream);
    m_pStream = nullptr;
}

// ---- BMP run-length data ----

namespace {

// Sets pixel x of a 4-bit row to the low nibble of v.
inline void PutNibble(BYTE* pbRow, DWORD x, BYTE v)
{
    BYTE& b = pbRow[x / 2];
    b = x % 2 == 0 ? BYTE((b & 0x0F) | (v & 0x0F) << 4) : BYTE((b & 0xF0) | (v & 0x0F));
}

// x moved n pixels right, held at the row's end (past which every pixel is dropped).
inline DWORD RleAdvance(DWORD x, DWORD n, DWORD cx) { return cx - x < n ? cx : x + n; }

// How the pixels of runs and absolute runs reach a row, at 8 and at 4 bits. Each Put places the
// n pixels from x on that fit before cx and returns the x after them.
//
// Run-length 8-bit frames of noisy pictures are mostly runs of a pixel or two, so a code must cost
// a few instructions. While 16 pixels of the row lie ahead, a run or absolute run of at most 16 is
// stored as a fixed 16 bytes, later codes writing over the excess; how far such stores reached is
// kept in xDirty, and when the codes leave that stretch unwritten (end of line, move, end of the
// bitmap, end of the data) it is cleared again, as no code reached it.
constexpr DWORD kRleChunk = 16;

struct Rle8Pixels {
    static DWORD PutRun(BYTE* pbRow, DWORD x, DWORD cx, DWORD n, BYTE v, DWORD* pxDirty)
    {
        if (n <= kRleChunk && cx - x >= kRleChunk) {
            uint64_t qw = v * 0x0101010101010101ull;
            memcpy(pbRow + x, &qw, 8);
            memcpy(pbRow + x + 8, &qw, 8);
            *pxDirty = x + kRleChunk;
            return x + n;
        }
        DWORD cFit = cx - x < n ? cx - x : n;
        memset(pbRow + x, v, cFit);
        return x + cFit;
    }
    // pb has cbIn bytes left in the data, at least the n pixels' own.
    static DWORD PutLiterals(BYTE* pbRow, DWORD x, DWORD cx, DWORD n, const BYTE* pb, DWORD cbIn, DWORD* pxDirty)
    {
        if (n <= kRleChunk && cx - x >= kRleChunk && cbIn >= kRleChunk) {
            memcpy(pbRow + x, pb, kRleChunk);
            *pxDirty = x + kRleChunk;
            return x + n;
        }
        DWORD cFit = cx - x < n ? cx - x : n;
        memcpy(pbRow + x, pb, cFit);
        return x + cFit;
    }
    static DWORD LiteralBytes(DWORD n) { return n; }
};

// Runs alternate the value's two nibbles, high first; absolute runs hold nibbles high first.
struct Rle4Pixels {
    static DWORD PutRun(BYTE* pbRow, DWORD x, DWORD cx, DWORD n, BYTE v, DWORD*)
    {
        DWORD cFit = cx - x < n ? cx - x : n;
        for (DWORD i = 0; i < cFit; i++)
            PutNibble(pbRow, x + i, BYTE(i % 2 == 0 ? v >> 4 : v));
        return x + cFit;
    }
    static DWORD PutLiterals(BYTE* pbRow, DWORD x, DWORD cx, DWORD n, const BYTE* pb, DWORD, DWORD*)
    {
        DWORD cFit = cx - x < n ? cx - x : n;
        for (DWORD i = 0; i < cFit; i++)
            PutNibble(pbRow, x + i, BYTE(i % 2 == 0 ? pb[i / 2] >> 4 : pb[i / 2]));
        return x + cFit;
    }
    static DWORD LiteralBytes(DWORD n) { return (n + 1) / 2; }
};

// Clears what fixed stores wrote past x in the row, and forgets it.
inline void ClearRleExcess(BYTE* pbRow, DWORD x, DWORD* pxDirty)
{
    if (*pxDirty > x)
        memset(pbRow + x, 0, *pxDirty - x);
    *pxDirty = 0;
}

template <class Pixels>
HRESULT DecodeRleRows(const BYTE* pbIn, const BYTE* pbEnd, DWORD cx, DWORD cy, DWORD cbStride, BYTE* pbRows)
{
    DWORD x = 0, y = 0, xDirty = 0;  // y counts rows from the bottom; x <= cx throughout
    BYTE* pbRow = pbRows;
    HRESULT hr = S_OK;
    while (y < cy) {
        if (pbEnd - pbIn < 2) {
            hr = AVIERR_FILEREAD;
            break;
        }
        BYTE n = pbIn[0], v = pbIn[1];
        pbIn += 2;
        if (n != 0) {
            x = Pixels::PutRun(pbRow, x, cx, n, v, &xDirty);
            continue;
        }
        ClearRleExcess(pbRow, x, &xDirty);
        if (v == kRleEndOfLine) {
            x = 0;
            y++;
            pbRow += cbStride;  // one row past the last when y reaches cy: not used then
        } else if (v == kRleEndOfBitmap) {
            break;
        } else if (v == kRleDelta) {
            if (pbEnd - pbIn < 2) {
                hr = AVIERR_FILEREAD;
                break;
            }
            x = RleAdvance(x, pbIn[0], cx);
            y += pbIn[1];  // y < cy < 2^31 before: no overflow
            pbRow = y < cy ? pbRows + y * cbStride : pbRow;
            pbIn += 2;
        } else {
            DWORD cb = Pixels::LiteralBytes(v);
            cb += cb % 2;  // absolute runs end on a 16-bit boundary
            DWORD cbIn = DWORD(pbEnd - pbIn);
            if (cbIn < cb) {
                hr = AVIERR_FILEREAD;
                break;
            }
            x = Pixels::PutLiterals(pbRow, x, cx, v, pbIn, cbIn, &xDirty);
            pbIn += cb;
        }
    }
    // A delta or end of line past the top row ends the image, as the rest lies outside it.
    if (y < cy)
        ClearRleExcess(pbRow, x, &xDirty);
    return hr;
}

}  // namespace

HRESULT DecodeBmpRle(const BYTE* pbIn, DWORD cbIn, UINT cBits, DWORD cx, DWORD cy, DWORD cbStride, BYTE* pbRows)
{
    if (cBits == 8)
        return DecodeRleRows<Rle8Pixels>(pbIn, pbIn + cbIn, cx, cy, cbStride, pbRows);
    return DecodeRleRows<Rle4Pixels>(pbIn, pbIn + cbIn, cx, cy, cbStride, pbRows);
}
