// The GIF writer: one image, a 256-entry global table and LZW data of 8-bit pixels, as "87a".
#include "codecs/byte_order.h"
#include "codecs/codecs.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kGifBlockBytes = 260;  // length byte, up to 255 bytes of codes, and room to spill
constexpr int kGifHashSlots = 5003;  // a prime about 1.3 times the codes assigned between clears
// Probes from one slot by steps 1, 3, 5, ... reach (5003 + 1) / 2 distinct slots, then repeat.
constexpr int kGifMaxProbes = (kGifHashSlots + 1) / 2;
// The first slots come again after the last: the first probe takes (c << 5) ^ ent as it is, up to
// 8191, the second the slot after it, and the j-th probe from slot h, h + j * j, needs no wrap up
// to j = 56.
constexpr UINT kGifRepeatedSlots = 8193 - kGifHashSlots;
constexpr UINT kGifClearCode = 256;
constexpr UINT kGifEndCode = 257;
constexpr UINT kGifFirstCode = 258;
constexpr UINT kGifMaxCodes = 4096;
constexpr UINT kGifCycleCodes = kGifMaxCodes - kGifFirstCode + 1;  // codes 258 to 4096
constexpr WORD kGifMaxSide = 0xFFFF;  // the file's sizes are 16 bits

// Each slot holds its code above the pair it stands for (prefix, then pixel), so that one load
// answers a probe; 0 is empty, as no assigned code is.
constexpr DWORD kGifPairMask = 0xFFFFF;
constexpr UINT kGifCodeShift = 20;

struct GifEncodeTables {
    BYTE abBlock[kGifBlockBytes];
    BYTE abRgb[768];
    DWORD adwSlot[kGifHashSlots + kGifRepeatedSlots];
    WORD awCode[kGifCycleCodes];  // the codes written since the last clear
};

// Codes packed least significant bit first: the bits short of a whole byte wait in dwHeld, whole
// bytes go into abBlock after its length byte, which goes out once 254 bytes or more are done
// before a code, the waiting bits carried over.
struct GifPacker {
    HMMIO hmmio;
    BYTE* pbBlock;
    UINT cWhole;
    DWORD dwHeld;
    UINT cHeld;
};

// Where the encoder is in the picture: the next pixel, and the code of the string matched so far.
struct GifCursor {
    LONG iRow;
    LONG x;
    UINT uEnt;
};

// The frame to encode: 8-bit rows and their colours, whatever the format was.
struct GifFrame {
    LONG cx;
    LONG cy;
    bool fTopDown;
    DWORD cbStride;
    const BYTE* pbRows;
    const RGBQUAD* prgbq;
    LONG cColors;
};

}  // namespace

// Frames of 8 and 24 bits whose sides fit the file's 16-bit fields; a short colour table is taken
// as far as it goes.
const WriterLimits g_gifLimits = {BitCountFlag(8) | BitCountFlag(24), kGifMaxSide, kGifMaxSide, false};

namespace {

struct ReducedHeader {
    BITMAPINFOHEADER bmih;
    RGBQUAD argbq[256];
};

HRESULT WriteSubBlock(HMMIO hmmio, BYTE* pbBlock, UINT cb)
{
    pbBlock[0] = BYTE(cb);
    return WriteExact(hmmio, pbBlock, LONG(cb + 1)) ? S_OK : AVIERR_FILEWRITE;
}

// The waiting bits are stored with every code, so the byte after the whole ones is always current.
inline HRESULT PutCode(GifPacker* pk, UINT uCode, UINT cBits)
{
    if (pk->cWhole >= 254) {
        if (WriteSubBlock(pk->hmmio, pk->pbBlock, pk->cWhole) != S_OK)
            return AVIERR_FILEWRITE;
        pk->cWhole = 0;
    }
    pk->dwHeld |= DWORD(uCode) << pk->cHeld;
    pk->cHeld += cBits;
    BYTE* pb = pk->pbBlock + 1 + pk->cWhole;
    pb[0] = BYTE(pk->dwHeld);
    pb[1] = BYTE(pk->dwHeld >> 8);
    pb[2] = BYTE(pk->dwHeld >> 16);
    pk->cWhole += pk->cHeld / 8;
    pk->dwHeld >>= pk->cHeld & ~7u;
    pk->cHeld &= 7;
    return S_OK;
}

// The width of the code written while code u is the next to assign: 9 bits up to 512, one more
// after each power of two, 12 at most.
inline UINT CodeBits(UINT u) { return u <= 512 ? 9 : u <= 1024 ? 10 : u <= 2048 ? 11 : 12; }

// Codes of one width, four to a step while none of the four can end the sub-block: the four make
// at most 48 bits, with the waiting ones 55, and are stored as 8 bytes at once. Near a sub-block's
// end they go one by one, so the sub-blocks end where PutCode ends them.
HRESULT PutSameWidth(GifPacker* pk, const WORD* pwCode, UINT cCodes, UINT cBits)
{
    // Before the last of the four at most 5 more bytes are whole, so it still finds fewer than 254.
    constexpr UINT kStepRoom = 254 - 6;
    static_assert(1 + kStepRoom + 8 <= UINT(kGifBlockBytes), "a step stores inside the block");
    GifPacker k = *pk;
    UINT i = 0;
    while (i < cCodes) {
        for (; i + 4 <= cCodes && k.cWhole <= kStepRoom; i += 4) {
            uint64_t qw = pwCode[i] | uint64_t(pwCode[i + 1]) << cBits | uint64_t(pwCode[i + 2]) << (2 * cBits) |
                          uint64_t(pwCode[i + 3]) << (3 * cBits);
            qw = qw << k.cHeld | k.dwHeld;
            BYTE* pb = k.pbBlock + 1 + k.cWhole;
            for (int b = 0; b < 8; b++)
                pb[b] = BYTE(qw >> (8 * b));
            UINT cAll = k.cHeld + 4 * cBits;
            k.cWhole += cAll / 8;
            k.dwHeld = DWORD(qw >> (cAll & ~7u));
            k.cHeld = cAll & 7;
        }
        if (i < cCodes && PutCode(&k, pwCode[i++], cBits) != S_OK)
            return AVIERR_FILEWRITE;
    }
    *pk = k;
    return S_OK;
}

// The codes of one run between clears, the k-th written while code 258 + k was the next.
HRESULT PutCodes(GifPacker* pk, const WORD* pwCode, UINT cCodes)
{
    static const UINT auEnd[4] = {512 - kGifFirstCode + 1, 1024 - kGifFirstCode + 1, 2048 - kGifFirstCode + 1,
                                  kGifCycleCodes};
    UINT i = 0;
    for (UINT s = 0; s < 4 && i < cCodes; s++) {
        UINT iEnd = auEnd[s] < cCodes ? auEnd[s] : cCodes;
        if (PutSameWidth(pk, pwCode + i, iEnd - i, 9 + s) != S_OK)
            return AVIERR_FILEWRITE;
        i = iEnd;
    }
    return S_OK;
}

const BYTE* PictureRow(const GifFrame& f, LONG i)
{
    LONG y = f.fTopDown ? i : f.cy - 1 - i;
    return f.pbRows + f.cbStride * DWORD(y);
}

// All ones when f holds, else 0, kept a value: the optimiser would branch on f, and a branch on
// where a pair landed is mispredicted too often.
inline UINT MaskIf(bool f)
{
    UINT u = 0u - UINT(f);
    __asm__("" : "+r"(u));
    return u;
}

// A new pair into slot h, and into its repetition after the last slot if it has one; without one
// the second store goes to h again.
inline void TakeSlot(DWORD* pdwSlot, UINT h, DWORD dw)
{
    pdwSlot[h] = dw;
    pdwSlot[h + (MaskIf(h < kGifRepeatedSlots) & kGifHashSlots)] = dw;
}

// The rest of a lookup whose first probe, slot h, met another pair: probes 1 to 2501, the first
// of them read already. True with *puCode for a known pair, else the free slot in *ph, or -1 when
// the probes meet none. The probes past the repeated slots wrap by one subtraction, as both sums
// stay below twice the slot count.
bool FindOnward(const DWORD* pdwSlot, UINT h, DWORD dwPair, DWORD dwSecond, UINT* puCode, int* ph)
{
    UINT uOff = 1, uStep = 3;  // j * j and 2j + 1, from j = 1
    for (DWORD dw = dwSecond;;) {
        if (dw == 0 || (dw & kGifPairMask) == dwPair) {
            UINT hAt = h + uOff;
            *ph = int(hAt - (MaskIf(hAt >= UINT(kGifHashSlots)) & kGifHashSlots));
            *puCode = dw >> kGifCodeShift;
            return dw != 0;
        }
        uOff += uStep;
        uStep += 2;
        if (uOff >= kGifRepeatedSlots)
            break;
        dw = pdwSlot[h + uOff];
    }
    for (UINT hAt = h + uOff;; hAt += uStep, uStep += 2) {
        hAt = hAt >= UINT(kGifHashSlots) ? hAt - kGifHashSlots : hAt;
        DWORD dw = pdwSlot[hAt];
        if (dw == 0 || (dw & kGifPairMask) == dwPair) {
            *ph = int(hAt);
            *puCode = dw >> kGifCodeShift;
            return dw != 0;
        }
        if (uStep >= 2 * kGifMaxProbes - 1)  // j = 2501 was the last
            break;
    }
    *ph = -1;
    return false;
}

// Matches strings from the cursor on, writing codes to awCode and entering each new pair in the
// first free slot of its probes, until code 4096 is assigned, a pair finds no slot or the picture
// ends; the number of codes written, *pfClear when the table must start again. The first probe
// settles most lookups, the rest go on out of the way, their second probe read beside the first
// so that it is there when they branch off. The codes are packed afterwards, their widths
// following from their places in the run.
UINT MatchRun(GifEncodeTables* pt, const GifFrame& f, GifCursor* pcur, bool* pfClear)
{
    DWORD* const pdwSlot = pt->adwSlot;
    WORD* const pwCode = pt->awCode;
    const LONG cx = f.cx, cy = f.cy;
    UINT uEnt = pcur->uEnt, k = 0;
    LONG x = pcur->x;
    *pfClear = false;
    for (LONG i = pcur->iRow; i < cy; i++, x = 0) {
        const BYTE* const pbRow = PictureRow(f, i);
        const BYTE* pb = pbRow + x;
        const BYTE* const pbEnd = pbRow + cx;
        while (pb < pbEnd) {
            // k grows by one a pixel at most, so only the last pixel of this stretch can reach the limit.
            const BYTE* const pbStop = pbEnd - pb > LONG(kGifCycleCodes - k) ? pb + (kGifCycleCodes - k) : pbEnd;
            bool fSlot = true;
            while (pb < pbStop && fSlot) {
                UINT c = *pb++;
                DWORD dwPair = (uEnt << 8) | c;
                DWORD dwNew = (DWORD(kGifFirstCode + k) << kGifCodeShift) | dwPair;
                UINT h = (c << 5) ^ uEnt;
                DWORD dw = pdwSlot[h], dwSecond = pdwSlot[h + 1];
                h = h >= UINT(kGifHashSlots) ? h - kGifHashSlots : h;
                bool fKnown = false;
                UINT uCode = 0;
                if (dw != 0) {
                    if ((dw & kGifPairMask) == dwPair) {
                        fKnown = true;
                        uCode = dw >> kGifCodeShift;
                    } else {
                        int hFree = 0;
                        fKnown = FindOnward(pdwSlot, h, dwPair, dwSecond, &uCode, &hFree);
                        fSlot = fKnown || hFree >= 0;
                        h = UINT(hFree);
                    }
                }
                if (!fKnown && fSlot)
                    TakeSlot(pdwSlot, h, dwNew);
                pwCode[k] = WORD(uEnt);
                k += !fKnown;
                uEnt = fKnown ? uCode : c;
            }
            if (k == kGifCycleCodes || !fSlot) {
                LONG xNext = LONG(pb - pbRow);
                *pcur = {xNext < cx ? i : i + 1, xNext < cx ? xNext : 0, uEnt};
                *pfClear = true;
                return k;
            }
        }
    }
    *pcur = {cy, 0, uEnt};
    return k;
}

// Rows from the top of the picture down; the string being matched runs on across row ends, and
// starts as the top left pixel (an empty frame sends code 0). After code 4096, or a pair that
// found no slot, the table starts again behind a clear code.
HRESULT EncodeRows(GifPacker* pk, GifEncodeTables* pt, const GifFrame& f)
{
    GifCursor cur = {0, 1, f.cx > 0 && f.cy > 0 ? PictureRow(f, 0)[0] : 0u};
    for (;;) {
        bool fClear;
        UINT cCodes = MatchRun(pt, f, &cur, &fClear);
        HRESULT hr = PutCodes(pk, pt->awCode, cCodes);
        if (hr != S_OK)
            return hr;
        UINT cBits = CodeBits(kGifFirstCode + cCodes);
        if (!fClear) {
            hr = PutCode(pk, cur.uEnt, cBits);
            return hr != S_OK ? hr : PutCode(pk, kGifEndCode, cBits);
        }
        if ((hr = PutCode(pk, kGifClearCode, cBits)) != S_OK)
            return hr;
        memset(pt->adwSlot, 0, sizeof(pt->adwSlot));
    }
}

// The last bytes of codes (up to 256 of them, as 255 + 1), the terminator and the trailer.
HRESULT FinishData(GifPacker* pk)
{
    BYTE* pbBlock = pk->pbBlock;
    UINT cb = pk->cWhole + (pk->cHeld != 0 ? 1 : 0);
    if (cb > 255) {
        if (WriteSubBlock(pk->hmmio, pbBlock, 255) != S_OK)
            return AVIERR_FILEWRITE;
        pbBlock += 255;
        cb -= 255;
    }
    if (cb > 0 && WriteSubBlock(pk->hmmio, pbBlock, cb) != S_OK)
        return AVIERR_FILEWRITE;
    static const BYTE abEnd[2] = {0x00, 0x3B};
    return WriteExact(pk->hmmio, abEnd, 1) && WriteExact(pk->hmmio, abEnd + 1, 1) ? S_OK : AVIERR_FILEWRITE;
}

HRESULT WriteHeaders(HMMIO hmmio, GifEncodeTables* pt, const GifFrame& f)
{
    BYTE abScreen[13] = {'G', 'I', 'F', '8', '7', 'a', 0, 0, 0, 0, 0xF7, 0, 0};
    PutLeWord(abScreen + 6, WORD(f.cx));
    PutLeWord(abScreen + 8, WORD(f.cy));
    BYTE abImage[10] = {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    PutLeWord(abImage + 5, WORD(f.cx));
    PutLeWord(abImage + 7, WORD(f.cy));
    static const BYTE bCodeSize = 8;
    QuadsToRgb(f.prgbq, pt->abRgb, f.cColors);
    bool fOk = WriteExact(hmmio, abScreen, sizeof(abScreen)) && WriteExact(hmmio, pt->abRgb, sizeof(pt->abRgb)) &&
               WriteExact(hmmio, abImage, sizeof(abImage)) && WriteExact(hmmio, &bCodeSize, 1);
    return fOk ? S_OK : AVIERR_FILEWRITE;
}

// Checks the stored format and the buffer against each other and describes the frame. A 24-bit
// frame is reduced into the work block, so the host's pixels stay as they were.
HRESULT PrepareFrame(const BITMAPINFOHEADER* pbih, LONG cbFormat, const BYTE* pbBits, LONG cbBits,
                     ReducedHeader* prh, CWorkBlock* pReduced, GifFrame* pf)
{
    WriterFrame out;
    HRESULT hr = CheckWriterFrame(pbih, cbFormat, pbBits, cbBits, g_gifLimits, &out);
    if (hr != S_OK)
        return hr;
    const BITMAPINFOHEADER* pbmih = out.pbih;
    pf->cx = out.lWidth;
    pf->cy = out.cRows;
    pf->fTopDown = out.fTopDown;
    if (pbmih->biBitCount == 8) {
        // Only the entries the format block holds; the rest of the table stays black.
        pf->cColors = out.cColors;
        pf->prgbq = out.prgbq;
        pf->pbRows = pbBits;
        pf->cbStride = out.cbStride;
        return S_OK;
    }
    prh->bmih = *pbmih;
    DWORD cbReduced;
    if (!DibImageBytes(pf->cx, pf->cy, 8, &cbReduced) || !pReduced->Alloc(cbReduced, GMEM_FIXED))
        return AVIERR_MEMORY;
    hr = ReduceTo8Bits(&prh->bmih, pbBits, pReduced->Bytes());
    if (FAILED(hr))
        return hr;
    pf->cColors = LONG(prh->bmih.biClrUsed);
    pf->prgbq = prh->argbq;
    pf->pbRows = pReduced->Bytes();
    DibRowBytes(pf->cx, 8, &pf->cbStride);
    return S_OK;
}

}  // namespace

HRESULT WriteGifFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    ReducedHeader rh;
    CWorkBlock reduced;
    GifFrame frame;
    HRESULT hr = PrepareFrame(lpFormat, cbFormat, pbBits, cbBits, &rh, &reduced, &frame);
    if (hr != S_OK)
        return hr;
    CWorkBlock tables;
    if (!tables.Alloc(sizeof(GifEncodeTables)))  // zeroed: no pair is known, no slot taken
        return AVIERR_MEMORY;
    GifEncodeTables* pt = reinterpret_cast<GifEncodeTables*>(tables.Bytes());
    if ((hr = WriteHeaders(hmmio, pt, frame)) != S_OK)
        return hr;
    GifPacker packer = {hmmio, pt->abBlock, 0, 0, 0};
    if ((hr = PutCode(&packer, kGifClearCode, 9)) != S_OK || (hr = EncodeRows(&packer, pt, frame)) != S_OK)
        return hr;
    return FinishData(&packer);
}
