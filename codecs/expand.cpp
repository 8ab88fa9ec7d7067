// PackBits, Deflate and BMP run-length expansion over byte blocks (see expand.h). zlib stays
// inside this unit: its codes become the handler's, and its memory comes from the handler's
// allocator.
#include "codecs/expand.h"

#include "codecs/frame.h"

#include <zlib.h>

#include <cstring>

DWORD ExpandPackBits(PackBitsRun* pr, const BYTE** ppbIn, const BYTE* pbInEnd, BYTE* pbOut, DWORD cbOut)
{
    const BYTE* pbIn = *ppbIn;
    DWORD cbMade = 0;
    while (cbMade < cbOut) {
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

// Sets pixel x of a row of cBits (4 or 8) bits to v.
inline void PutRlePixel(BYTE* pbRow, DWORD x, UINT cBits, BYTE v)
{
    if (cBits == 8) {
        pbRow[x] = v;
        return;
    }
    BYTE& b = pbRow[x / 2];
    b = x % 2 == 0 ? BYTE((b & 0x0F) | (v & 0x0F) << 4) : BYTE((b & 0xF0) | (v & 0x0F));
}

// The n pixels of an encoded run: v itself at 8 bits, its two nibbles in turn at 4, those past
// the row's end dropped.
void PutRleRun(BYTE* pbRow, DWORD x, DWORD cx, UINT cBits, DWORD n, BYTE v)
{
    DWORD cFit = x >= cx ? 0 : cx - x < n ? cx - x : n;
    if (cBits == 8) {
        memset(pbRow + x, v, cFit);
        return;
    }
    for (DWORD i = 0; i < cFit; i++)
        PutRlePixel(pbRow, x + i, 4, BYTE(i % 2 == 0 ? v >> 4 : v));
}

// The n pixels of an absolute run, from pb (bytes at 8 bits, nibbles high first at 4).
void PutRleLiterals(BYTE* pbRow, DWORD x, DWORD cx, UINT cBits, DWORD n, const BYTE* pb)
{
    DWORD cFit = x >= cx ? 0 : cx - x < n ? cx - x : n;
    if (cBits == 8) {
        memcpy(pbRow + x, pb, cFit);
        return;
    }
    for (DWORD i = 0; i < cFit; i++)
        PutRlePixel(pbRow, x + i, 4, BYTE(i % 2 == 0 ? pb[i / 2] >> 4 : pb[i / 2]));
}

// x moved n pixels right, held at the row's end (past which every pixel is dropped).
inline DWORD RleAdvance(DWORD x, DWORD n, DWORD cx) { return cx - x < n ? cx : x + n; }

}  // namespace

HRESULT DecodeBmpRle(const BYTE* pbIn, DWORD cbIn, UINT cBits, DWORD cx, DWORD cy, DWORD cbStride, BYTE* pbRows)
{
    const BYTE* pbEnd = pbIn + cbIn;
    DWORD x = 0, y = 0;  // y counts rows from the bottom
    while (y < cy) {
        if (pbEnd - pbIn < 2)
            return AVIERR_FILEREAD;
        BYTE n = pbIn[0], v = pbIn[1];
        pbIn += 2;
        BYTE* pbRow = pbRows + y * cbStride;  // y < cy
        if (n != 0) {
            PutRleRun(pbRow, x, cx, cBits, n, v);
            x = RleAdvance(x, n, cx);
            continue;
        }
        if (v == kRleEndOfLine) {
            x = 0;
            y++;
        } else if (v == kRleEndOfBitmap) {
            return S_OK;
        } else if (v == kRleDelta) {
            if (pbEnd - pbIn < 2)
                return AVIERR_FILEREAD;
            x = RleAdvance(x, pbIn[0], cx);
            y += pbIn[1];  // y < cy < 2^31 before: no overflow
            pbIn += 2;
        } else {
            DWORD cb = cBits == 8 ? v : (v + 1u) / 2;
            cb += cb % 2;  // absolute runs end on a 16-bit boundary
            if (DWORD(pbEnd - pbIn) < cb)
                return AVIERR_FILEREAD;
            PutRleLiterals(pbRow, x, cx, cBits, v, pbIn);
            x = RleAdvance(x, v, cx);
            pbIn += cb;
        }
    }
    return S_OK;  // a delta or end of line past the top row: the rest lies outside the image
}
