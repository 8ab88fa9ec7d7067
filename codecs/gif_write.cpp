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
    // Each slot holds its code above the pair it stands for (prefix, then pixel), so that one load
    // answers a probe; 0 is empty, as no assigned code is.
    DWORD adwSlot[kGifHashSlots];
};

constexpr DWORD kGifPairMask = 0xFFFFF;
constexpr UINT kGifCodeShift = 20;

// Codes packed least significant bit first: the bits short of a whole byte wait in dwHeld, whole
// bytes go into abBlock after its length byte, which goes out once 254 bytes or more are done
// before a code, the waiting bits carried over.
struct GifPacker {
    BYTE* pbBlock;
    UINT cWhole;
    DWORD dwHeld;
    UINT cHeld;
};

// The encoder's state for one frame.
struct GifEncoder {
    HMMIO hmmio;
    GifEncodeTables* pTables;
    GifPacker packer;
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

inline void ResetEncoder(GifEncoder* pe)
{
    memset(pe->pTables->adwSlot, 0, sizeof(pe->pTables->adwSlot));
    pe->uNext = kGifFirstCode;
    pe->cBits = kGifFirstBits;
    pe->uLimit = 1u << kGifFirstBits;
}

HRESULT WriteSubBlock(HMMIO hmmio, BYTE* pbBlock, UINT cb)
{
    pbBlock[0] = BYTE(cb);
    return WriteExact(hmmio, pbBlock, LONG(cb + 1)) ? S_OK : AVIERR_FILEWRITE;
}

// The waiting bits are stored with every code, so the byte after the whole ones is always current.
inline HRESULT PutCode(GifEncoder* pe, UINT uCode)
{
    GifPacker& k = pe->packer;
    if (k.cWhole >= 254) {
        if (WriteSubBlock(pe->hmmio, k.pbBlock, k.cWhole) != S_OK)
            return AVIERR_FILEWRITE;
        k.cWhole = 0;
    }
    k.dwHeld |= DWORD(uCode) << k.cHeld;
    k.cHeld += pe->cBits;
    BYTE* pb = k.pbBlock + 1 + k.cWhole;
    pb[0] = BYTE(k.dwHeld);
    pb[1] = BYTE(k.dwHeld >> 8);
    pb[2] = BYTE(k.dwHeld >> 16);
    k.cWhole += k.cHeld / 8;
    k.dwHeld >>= k.cHeld & ~7u;
    k.cHeld &= 7;
    return S_OK;
}

// Writes ent, assigns the next code (to the pair in slot h, or to nothing when h is -1), and
// after code 4096, or when a pair found no slot, starts the table again behind a clear code.
inline HRESULT EmitPair(GifEncoder* pe, UINT uEnt, int h, DWORD dwPair)
{
    HRESULT hr = PutCode(pe, uEnt);
    if (hr != S_OK)
        return hr;
    UINT uAssigned = pe->uNext++;
    if (h >= 0)
        pe->pTables->adwSlot[h] = (DWORD(uAssigned) << kGifCodeShift) | dwPair;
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

// The slot holding the pair (ent, pixel), or the empty slot where it belongs; -1 when the probe
// sequence meets neither. Both sums stay below twice the slot count, so one subtraction wraps them.
inline int FindSlot(const DWORD* pdwSlot, UINT uEnt, BYTE bPixel, bool* pfKnown)
{
    DWORD dwPair = (DWORD(uEnt) << 8) | bPixel;
    int h = int((UINT(bPixel) << 5) ^ uEnt);
    if (h >= kGifHashSlots)
        h -= kGifHashSlots;
    // Step 2i + 1 for probe i.
    for (int step = 1; step < 2 * kGifMaxProbes; step += 2) {
        DWORD dw = pdwSlot[h];
        if (dw == 0 || (dw & kGifPairMask) == dwPair) {
            *pfKnown = dw != 0;
            return h;
        }
        h += step;
        if (h >= kGifHashSlots)
            h -= kGifHashSlots;
    }
    *pfKnown = false;
    return -1;
}

const BYTE* PictureRow(const GifFrame& f, LONG i)
{
    LONG y = f.fTopDown ? i : f.cy - 1 - i;
    return f.pbRows + f.cbStride * DWORD(y);
}

// Rows from the top of the picture down; the string being matched runs on across row ends, and
// starts as the top left pixel (an empty frame sends code 0).
inline HRESULT EncodeRows(GifEncoder* pe, const GifFrame& f)
{
    UINT uEnt = f.cx > 0 && f.cy > 0 ? PictureRow(f, 0)[0] : 0;
    const DWORD* pdwSlot = pe->pTables->adwSlot;
    for (LONG i = 0; i < f.cy; i++) {
        const BYTE* pb = PictureRow(f, i);
        for (LONG x = i == 0 ? 1 : 0; x < f.cx; x++) {
            BYTE c = pb[x];
            bool fKnown;
            int h = FindSlot(pdwSlot, uEnt, c, &fKnown);
            if (fKnown) {
                uEnt = pdwSlot[h] >> kGifCodeShift;
                continue;
            }
            HRESULT hr = EmitPair(pe, uEnt, h, (DWORD(uEnt) << 8) | c);
            if (hr != S_OK)
                return hr;
            uEnt = c;
        }
    }
    HRESULT hr = PutCode(pe, uEnt);
    return hr != S_OK ? hr : PutCode(pe, kGifEndCode);
}

// On a copy of the state that nothing else can see, so that the compiler keeps it in registers.
HRESULT EncodePixels(GifEncoder* pe, const GifFrame& f)
{
    GifEncoder e = *pe;
    HRESULT hr = EncodeRows(&e, f);
    *pe = e;
    return hr;
}

// The last bytes of codes (up to 256 of them, as 255 + 1), the terminator and the trailer.
HRESULT FinishData(GifEncoder* pe)
{
    BYTE* pbBlock = pe->packer.pbBlock;
    UINT cb = pe->packer.cWhole + (pe->packer.cHeld != 0 ? 1 : 0);
    if (cb > 255) {
        if (WriteSubBlock(pe->hmmio, pbBlock, 255) != S_OK)
            return AVIERR_FILEWRITE;
        pbBlock += 255;
        cb -= 255;
    }
    if (cb > 0 && WriteSubBlock(pe->hmmio, pbBlock, cb) != S_OK)
        return AVIERR_FILEWRITE;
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
    encoder.packer.pbBlock = encoder.pTables->abBlock;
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
