// The GIF writer: one image, a 256-entry global table and LZW data of 8-bit pixels, as "87a".
#include "codecs/codecs.h"

#include <cstring>

namespace {

constexpr int kGifBlockBytes = 260;  // length byte, up to 255 bytes of codes, and room to spill
constexpr int kGifHashSlots = 5003;  // a prime about 1.3 times the codes assigned between clears
// Probes from one slot by steps 1, 3, 5, ... reach (5003 + 1) / 2 distinct slots, then repeat.
constexpr int kGifMaxProbes = (kGifHashSlots + 1) / 2;
constexpr UINT kGifClearCode = 256;
constexpr UINT kGifEndCode = 257;
constexpr UINT kGifFirstCode = 258;
constexpr UINT kGifFirstBits = 9;
constexpr UINT kGifMaxCodes = 4096;
constexpr WORD kGifMaxSide = 0xFFFF;  // the file's sizes are 16 bits

struct GifEncodeTables {
    BYTE abBlock[kGifBlockBytes];
    BYTE abRgb[768];
    WORD awCode[kGifHashSlots];  // 0: empty
    WORD awPrefix[kGifHashSlots];
    BYTE abSuffix[kGifHashSlots];
};

// The encoder's state for one frame.
struct GifEncoder {
    HMMIO hmmio;
    GifEncodeTables* pTables;
    UINT cBitsHeld;  // bits in abBlock after its length byte
    UINT uNext;
    UINT cBits;
    UINT uLimit;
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

// Frames of 8 and 24 bits whose sides fit the file's 16-bit fields; a short colour table is taken
// as far as it goes.
const WriterLimits g_gifLimits = {BitCountFlag(8) | BitCountFlag(24), kGifMaxSide, kGifMaxSide, false};

struct ReducedHeader {
    BITMAPINFOHEADER bmih;
    RGBQUAD argbq[256];
};

void PutWord(BYTE* pb, WORD w)
{
    pb[0] = BYTE(w);
    pb[1] = BYTE(w >> 8);
}

void ResetEncoder(GifEncoder* pe)
{
    memset(pe->pTables->awCode, 0, sizeof(pe->pTables->awCode));
    pe->uNext = kGifFirstCode;
    pe->cBits = kGifFirstBits;
    pe->uLimit = 1u << kGifFirstBits;
}

HRESULT PutCode(GifEncoder* pe, UINT uCode)
{
    return PutGifCode(pe->hmmio, pe->pTables->abBlock, &pe->cBitsHeld, uCode, pe->cBits);
}

// Writes ent, assigns the next code (to the pair in slot h, or to nothing when h is -1), and
// after code 4096, or when a pair found no slot, starts the table again behind a clear code.
HRESULT EmitPair(GifEncoder* pe, UINT uEnt, int h, BYTE bPixel)
{
    HRESULT hr = PutCode(pe, uEnt);
    if (hr != S_OK)
        return hr;
    GifEncodeTables* pt = pe->pTables;
    UINT uAssigned = pe->uNext++;
    if (h >= 0) {
        pt->awCode[h] = WORD(uAssigned);
        pt->awPrefix[h] = WORD(uEnt);
        pt->abSuffix[h] = bPixel;
    }
    if (uAssigned == pe->uLimit && pe->uLimit < kGifMaxCodes) {
        pe->cBits++;
        pe->uLimit *= 2;
    }
    if (h < 0 || uAssigned == kGifMaxCodes) {
        if ((hr = PutCode(pe, kGifClearCode)) != S_OK)
            return hr;
        ResetEncoder(pe);
    }
    return S_OK;
}

// The slot holding (ent, pixel), or the empty slot where it belongs; -1 when the probe sequence
// meets neither.
int FindSlot(const GifEncodeTables* pt, UINT uEnt, BYTE bPixel, bool* pfKnown)
{
    int h = int(((UINT(bPixel) << 5) ^ uEnt) % kGifHashSlots);
    int step = 1;
    for (int i = 0; i < kGifMaxProbes; i++) {
        if (pt->awCode[h] == 0) {
            *pfKnown = false;
            return h;
        }
        if (pt->awPrefix[h] == uEnt && pt->abSuffix[h] == bPixel) {
            *pfKnown = true;
            return h;
        }
        h = (h + step) % kGifHashSlots;
        step += 2;
    }
    *pfKnown = false;
    return -1;
}

// Rows from the top of the picture down; the string being matched runs on across row ends.
HRESULT EncodePixels(GifEncoder* pe, const GifFrame& f)
{
    bool fFirst = true;
    UINT uEnt = 0;
    for (LONG i = 0; i < f.cy; i++) {
        LONG y = f.fTopDown ? i : f.cy - 1 - i;
        const BYTE* pb = f.pbRows + f.cbStride * DWORD(y);
        for (LONG x = 0; x < f.cx; x++) {
            BYTE c = pb[x];
            if (fFirst) {
                uEnt = c;
                fFirst = false;
                continue;
            }
            bool fKnown;
            int h = FindSlot(pe->pTables, uEnt, c, &fKnown);
            if (fKnown) {
                uEnt = pe->pTables->awCode[h];
                continue;
            }
            HRESULT hr = EmitPair(pe, uEnt, h, c);
            if (hr != S_OK)
                return hr;
            uEnt = c;
        }
    }
    HRESULT hr = PutCode(pe, uEnt);
    return hr != S_OK ? hr : PutCode(pe, kGifEndCode);
}

// The last bytes of codes (up to 256 of them, as 255 + 1), the terminator and the trailer.
HRESULT FinishData(GifEncoder* pe)
{
    BYTE* pbBlock = pe->pTables->abBlock;
    UINT cb = (pe->cBitsHeld + 7) / 8;
    if (cb > 255) {
        pbBlock[0] = 255;
        if (!WriteExact(pe->hmmio, pbBlock, 256))
            return AVIERR_FILEWRITE;
        pbBlock += 255;
        cb -= 255;
    }
    if (cb > 0) {
        pbBlock[0] = BYTE(cb);
        if (!WriteExact(pe->hmmio, pbBlock, LONG(cb + 1)))
            return AVIERR_FILEWRITE;
    }
    static const BYTE abEnd[2] = {0x00, 0x3B};
    return WriteExact(pe->hmmio, abEnd, 1) && WriteExact(pe->hmmio, abEnd + 1, 1) ? S_OK : AVIERR_FILEWRITE;
}

HRESULT WriteHeaders(CImageSequence* ps, HMMIO hmmio, GifEncodeTables* pt, const GifFrame& f)
{
    BYTE abScreen[13] = {'G', 'I', 'F', '8', '7', 'a', 0, 0, 0, 0, 0xF7, 0, 0};
    PutWord(abScreen + 6, WORD(f.cx));
    PutWord(abScreen + 8, WORD(f.cy));
    BYTE abImage[10] = {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    PutWord(abImage + 5, WORD(f.cx));
    PutWord(abImage + 7, WORD(f.cy));
    static const BYTE bCodeSize = 8;
    QuadsToRgb(ps, f.prgbq, pt->abRgb, f.cColors);
    bool fOk = WriteExact(hmmio, abScreen, sizeof(abScreen)) && WriteExact(hmmio, pt->abRgb, sizeof(pt->abRgb)) &&
               WriteExact(hmmio, abImage, sizeof(abImage)) && WriteExact(hmmio, &bCodeSize, 1);
    return fOk ? S_OK : AVIERR_FILEWRITE;
}

// Checks the stored format and the buffer against each other and describes the frame. A 24-bit
// frame is reduced into the work block, so the host's pixels stay as they were.
HRESULT PrepareFrame(CImageSequence* ps, const BYTE* pbBits, LONG cbBits, ReducedHeader* prh,
                     CWorkBlock* pReduced, GifFrame* pf)
{
    WriterFrame out;
    HRESULT hr = CheckWriterFrame(ps, pbBits, cbBits, g_gifLimits, &out);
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

HRESULT WriteGif(CImageSequence* ps, HMMIO hmmio, const BYTE* pbBits, LONG cbBits)
{
    ReducedHeader rh;
    CWorkBlock reduced;
    GifFrame frame;
    HRESULT hr = PrepareFrame(ps, pbBits, cbBits, &rh, &reduced, &frame);
    if (hr != S_OK)
        return hr;
    CWorkBlock tables;
    if (!tables.Alloc(sizeof(GifEncodeTables), GMEM_FIXED))
        return AVIERR_MEMORY;
    GifEncoder encoder = {};
    encoder.hmmio = hmmio;
    encoder.pTables = reinterpret_cast<GifEncodeTables*>(tables.Bytes());
    if ((hr = WriteHeaders(ps, hmmio, encoder.pTables, frame)) != S_OK)
        return hr;
    ResetEncoder(&encoder);
    if ((hr = PutCode(&encoder, kGifClearCode)) != S_OK || (hr = EncodePixels(&encoder, frame)) != S_OK)
        return hr;
    return FinishData(&encoder);
}

}  // namespace

HRESULT PutGifCode(HMMIO hmmio, BYTE* pbBlock, UINT* pcBits, UINT uCode, UINT cBits)
{
    UINT cWhole = *pcBits / 8;
    UINT cOff = *pcBits % 8;
    if (cWhole >= 254) {
        pbBlock[0] = BYTE(cWhole);
        if (!WriteExact(hmmio, pbBlock, LONG(cWhole + 1)))
            return AVIERR_FILEWRITE;
        pbBlock[1] = pbBlock[cWhole + 1];
        *pcBits = cOff;
        cWhole = 0;
    }
    BYTE* pb = pbBlock + 1 + cWhole;
    if (cOff != 0) {
        DWORD dw = DWORD(uCode) << cOff;
        pb[0] = BYTE(pb[0] | dw);
        pb[1] = BYTE(dw >> 8);
        pb[2] = BYTE(dw >> 16);
    } else {
        pb[0] = BYTE(uCode);
        pb[1] = BYTE(uCode >> 8);
    }
    *pcBits += cBits;
    return S_OK;
}

HRESULT WriteGifFrame(CImageSequence* ps, HMMIO hmmio, const BYTE* pbBits, LONG cbBits)
{
    HRESULT hr = WriteGif(ps, hmmio, pbBits, cbBits);
    if (hr != S_OK)
        mmioClose(hmmio, 0);
    return hr;
}
