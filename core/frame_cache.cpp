// The one-frame cache: its blocks and their growth rule, the choice of reader by a file's first
// bytes and of writer by its extension, the widening to 8 bits and the colour-table conversions.
#include "codecs/codecs.h"

const RGBQUAD g_aBilevelQuads[2] = {{0, 0, 0, 0}, {255, 255, 255, 255}};

LPVOID AllocLockedBlock(UINT uFlags, SIZE_T cb)
{
    HGLOBAL h = GlobalAlloc(uFlags, cb);
    if (h == nullptr)
        return nullptr;
    LPVOID pv = GlobalLock(h);
    if (pv == nullptr)
        GlobalFree(h);
    return pv;
}

void FreeLockedBlock(LPVOID pv)
{
    if (pv == nullptr)
        return;
    HGLOBAL h = GlobalHandle(pv);
    GlobalUnlock(h);
    GlobalFree(h);
}

void FreeFormatBlock(CImageSequence* ps)
{
    FreeLockedBlock(ps->m_lpFormat);
    ps->m_lpFormat = nullptr;
    ps->m_cbFormat = 0;
    ps->m_cbFormatAlloc = 0;
}

void FreeBitsBlock(CImageSequence* ps)
{
    FreeLockedBlock(ps->m_lpBits);
    ps->m_lpBits = nullptr;
    ps->m_cbBits = 0;
    ps->m_cbBitsAlloc = 0;
}

HRESULT GrowFormatBlock(CImageSequence* ps, LONG cb)
{
    if (ps->m_lpFormat != nullptr && ps->m_cbFormatAlloc >= cb)
        return S_OK;
    FreeFormatBlock(ps);
    if (cb <= 0)
        return AVIERR_MEMORY;
    ps->m_lpFormat = static_cast<LPBITMAPINFOHEADER>(AllocLockedBlock(GMEM_MOVEABLE, SIZE_T(cb)));
    if (ps->m_lpFormat == nullptr)
        return AVIERR_MEMORY;
    ps->m_cbFormatAlloc = cb;
    return S_OK;
}

HRESULT GrowBitsBlock(CImageSequence* ps, DWORD cb)
{
    if (ps->m_lpBits != nullptr && ps->m_cbBitsAlloc >= cb)
        return S_OK;
    FreeBitsBlock(ps);
    if (cb == 0)
        return AVIERR_MEMORY;
    ps->m_lpBits = static_cast<LPBYTE>(AllocLockedBlock(GMEM_MOVEABLE, cb));
    if (ps->m_lpBits == nullptr)
        return AVIERR_MEMORY;
    ps->m_cbBitsAlloc = cb;
    return S_OK;
}

// ---- Choosing the reader ----

namespace {

constexpr LONG kGifBehindHeader = 128;  // a GIF may follow a 128-byte header whose first byte is 0

bool IsBmp(const BYTE* pb, HMMIO) { return pb[0] == 'B' && pb[1] == 'M'; }
bool IsPcx(const BYTE* pb, HMMIO) { return pb[0] == 0x0A; }
bool IsTiffIntel(const BYTE* pb, HMMIO) { return pb[0] == 'I' && pb[1] == 'I'; }
bool IsTiffMotorola(const BYTE* pb, HMMIO) { return pb[0] == 'M' && pb[1] == 'M'; }
bool IsGif(const BYTE* pb, HMMIO) { return pb[0] == 'G' && pb[1] == 'I' && pb[2] == 'F'; }

// The weak Targa test: a colour-map flag below 2 and an image type the Targa reader knows.
bool IsTga(const BYTE* pb, HMMIO)
{
    signed char cMap = static_cast<signed char>(pb[1]);
    signed char cType = static_cast<signed char>(pb[2]);
    return cMap < 2 && (cType == 1 || cType == 2 || cType == 3 || cType == 9 || cType == 10 || cType == 11);
}

bool IsGifBehindHeader(const BYTE* pb, HMMIO hmmio)
{
    BYTE ab[3];
    return pb[0] == 0 && mmioSeek(hmmio, kGifBehindHeader, SEEK_SET) == kGifBehindHeader &&
           ReadExact(hmmio, ab, 3) && ab[0] == 'G' && ab[1] == 'I' && ab[2] == 'F';
}

struct ReaderRule {
    bool (*pfnTest)(const BYTE* pb, HMMIO hmmio);
    FrameReader pfnRead;
    LONG lStart;  // where the reader begins: the file is left at 0 unless this says otherwise
};

// Read top to bottom; the first rule that matches wins.
const ReaderRule s_aReaderRules[] = {
    {IsBmp, ReadBmpFrame, 0},
    {IsPcx, ReadPcxFrame, 0},
    {IsTiffIntel, ReadTiffFrame, 0},
    {IsTiffMotorola, ReadTiffFrame, 0},
    {IsGif, ReadGifFrame, 0},
    {IsTga, ReadTgaFrame, 0},
    {IsGifBehindHeader, ReadGifFrame, kGifBehindHeader},
};

}  // namespace

FrameReader ChooseFrameReader(const BYTE* pb, HMMIO hmmio, LONG* plStart)
{
    for (const ReaderRule& rule : s_aReaderRules)
        if (rule.pfnTest(pb, hmmio)) {
            *plStart = rule.lStart;
            return rule.pfnRead;
        }
    return nullptr;
}

namespace {

HMMIO OpenFrameForReading(LPSTR pszPath)
{
    UINT uOldMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    MMIOINFO info = {};
    HMMIO hmmio = mmioOpenA(pszPath, &info, MMIO_DENYWRITE);
    if (hmmio == nullptr)
        hmmio = mmioOpenA(pszPath, &info, MMIO_READ);
    SetErrorMode(uOldMode);
    return hmmio;
}

// Opens the frame file, picks its reader by the first bytes and runs it (which closes the file).
HRESULT DecodeFrameFile(CImageSequence* ps, LPSTR pszPath)
{
    CMmioHandle file(OpenFrameForReading(pszPath));
    if (file.Get() == nullptr)
        return AVIERR_FILEOPEN;
    BYTE ab[4];
    if (!ReadExact(file.Get(), ab, 4) || mmioSeek(file.Get(), 0, SEEK_SET) != 0)
        return AVIERR_FILEREAD;
    LONG lStart = 0;
    FrameReader pfnRead = ChooseFrameReader(ab, file.Get(), &lStart);
    if (pfnRead == nullptr)
        return AVIERR_BADFORMAT;
    if (lStart != 0 && mmioSeek(file.Get(), lStart, SEEK_SET) != lStart)
        return AVIERR_FILEREAD;
    return pfnRead(ps, file.Detach());
}

// Frame n lives in file number m_lFirst + n; the sum wraps rather than overflows.
LONG FrameNumber(const CImageSequence* ps, LONG n) { return LONG(DWORD(ps->m_lFirst) + DWORD(n)); }

}  // namespace

HRESULT LoadFrame(CImageSequence* ps, LONG n)
{
    if (ps->m_lCached != -1 && n == ps->m_lCached)
        return S_OK;
    ps->m_lCached = -1;
    char szPath[kFramePathBytes];
    if (!FormatFramePath(szPath, ps->m_szPattern, FrameNumber(ps, n)))
        return AVIERR_FILEOPEN;
    ps->m_rowOrder = kRowsBottomUp;  // unless the reader says otherwise
    HRESULT hr = DecodeFrameFile(ps, szPath);
    if (hr != S_OK)
        return hr;
    if (ps->m_lpFormat == nullptr || ps->m_cbFormat < LONG(sizeof(BITMAPINFOHEADER)) || ps->m_lpBits == nullptr)
        return AVIERR_BADFORMAT;
    if (ps->m_lpFormat->biBitCount < 8) {
        hr = ExpandToEightBits(ps);
        if (hr != S_OK)
            return hr;
    }
    ps->m_lCached = n;
    return S_OK;
}

void CopyCachedBits(const CImageSequence* ps, BYTE* pbTo)
{
    const BYTE* pbFrom = ps->m_lpBits;
    if (ps->m_rowOrder == kRowsBottomUp) {
        memcpy(pbTo, pbFrom, ps->m_cbBits);
        return;
    }
    // The reader has checked these sizes: the rows lie within m_cbBits.
    const BITMAPINFOHEADER& bih = *ps->m_lpFormat;
    DWORD cbRow = 0;
    DibRowBytes(bih.biWidth, bih.biBitCount, &cbRow);
    DWORD cRows = DWORD(bih.biHeight);
    DWORD cbPixels = ps->m_rowOrder == kRowsTopDownRgb ? DWORD(bih.biWidth) * 3 : 0;
    BYTE* pbRow = pbTo + cRows * cbRow;
    for (DWORD r = 0; r < cRows; r++, pbFrom += cbRow) {
        pbRow -= cbRow;
        CopySwappingRedBlue(pbRow, pbFrom, cbPixels);
        memcpy(pbRow + cbPixels, pbFrom + cbPixels, cbRow - cbPixels);
    }
    memcpy(pbTo + cRows * cbRow, pbFrom, ps->m_cbBits - cRows * cbRow);  // whatever follows the rows
}

// ---- Choosing the writer ----

namespace {

struct WriterRule {
    char szExt[4];  // the last three characters of the path, upper case
    FrameWriter pfnWrite;
};

const WriterRule s_aWriterRules[] = {
    {"BMP", WriteBmpFrame}, {"DIB", WriteBmpFrame}, {"PCX", WritePcxFrame},
    {"GIF", WriteGifFrame}, {"TIF", WriteTiffFrame}, {"TGA", WriteTgaFrame},
};

char UpperAscii(char ch) { return (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch; }

}  // namespace

FrameWriter ChooseFrameWriter(LPCSTR pszPath)
{
    int cch = 0;
    while (pszPath[cch] != 0)
        cch++;
    if (cch < 3)
        return nullptr;
    for (const WriterRule& rule : s_aWriterRules)
        if (UpperAscii(pszPath[cch - 3]) == rule.szExt[0] && UpperAscii(pszPath[cch - 2]) == rule.szExt[1] &&
            UpperAscii(pszPath[cch - 1]) == rule.szExt[2])
            return rule.pfnWrite;
    return nullptr;
}

namespace {

// The frame is written beside its file under this suffix and moved over it only when complete,
// so that a failed write never destroys the frame that was there.
const char s_szTempSuffix[] = ".tmp";

bool MakeTempPath(LPCSTR pszPath, char* pszTemp)
{
    int cch = 0;
    while (pszPath[cch] != 0)
        cch++;
    if (cch + int(sizeof s_szTempSuffix) > kFramePathBytes)
        return false;
    for (int i = 0; i < cch; i++)
        pszTemp[i] = pszPath[i];
    for (int i = 0; i < int(sizeof s_szTempSuffix); i++)
        pszTemp[cch + i] = s_szTempSuffix[i];
    return true;
}

// Runs the writer on the temporary file, then flushes and closes it; the file is closed on return.
HRESULT WriteTempFile(CImageSequence* ps, HMMIO hmmio, FrameWriter pfnWrite, const BYTE* pbBits, LONG cbBits)
{
    HRESULT hr = pfnWrite(ps, hmmio, pbBits, cbBits);
    if (hr != S_OK)
        return hr;  // the writer has closed the file
    bool fFlushed = mmioFlush(hmmio, 0) == 0;
    bool fClosed = mmioClose(hmmio, 0) == 0;
    return fFlushed && fClosed ? S_OK : AVIERR_FILEWRITE;
}

}  // namespace

HRESULT StoreFrame(CImageSequence* ps, LONG n, const BYTE* pbBits, LONG cbBits)
{
    if (n == ps->m_lCached)
        ps->m_lCached = -1;
    char szPath[kFramePathBytes];
    char szTemp[kFramePathBytes];
    if (!FormatFramePath(szPath, ps->m_szPattern, FrameNumber(ps, n)) || !MakeTempPath(szPath, szTemp))
        return AVIERR_FILEOPEN;
    HMMIO hmmio = mmioOpenA(szTemp, nullptr, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_WRITE);
    if (hmmio == nullptr)
        return AVIERR_FILEOPEN;
    HRESULT hr = AVIERR_BADFORMAT;
    FrameWriter pfnWrite = ChooseFrameWriter(szPath);
    if (pfnWrite == nullptr)
        mmioClose(hmmio, 0);
    else
        hr = WriteTempFile(ps, hmmio, pfnWrite, pbBits, cbBits);
    if (hr == S_OK && !MoveFileExA(szTemp, szPath, MOVEFILE_REPLACE_EXISTING))
        hr = AVIERR_FILEOPEN;  // the frame's file cannot be replaced, as if it could not be created
    if (hr != S_OK)
        DeleteFileA(szTemp);
    return hr;
}

// ---- Widening to 8 bits ----

namespace {

constexpr LONG kMaxWidenWidth = 65532;  // the widest image whose 8-bit stride fits 16 bits

}  // namespace

HRESULT ExpandToEightBits(CImageSequence* ps)
{
    if (ps->m_lpFormat == nullptr || ps->m_lpBits == nullptr)
        return AVIERR_BADFORMAT;
    BITMAPINFOHEADER* pbih = ps->m_lpFormat;
    UINT b = pbih->biBitCount;
    LONG w = pbih->biWidth;
    LONG h = pbih->biHeight;
    if ((b != 1 && b != 2 && b != 4) || w <= 0 || w > kMaxWidenWidth || h <= 0)
        return AVIERR_BADFORMAT;
    DWORD cbOldRow, cbOldImage, cbNewRow, cbNewImage;
    if (!DibRowBytes(w, b, &cbOldRow) || !CheckedMultiply(cbOldRow, DWORD(h), &cbOldImage))
        return AVIERR_BADFORMAT;
    if (cbOldImage > ps->m_cbBits)
        return AVIERR_BADFORMAT;  // the rows the header claims are not all there
    if (!DibRowBytes(w, 8, &cbNewRow) || !CheckedMultiply(cbNewRow, DWORD(h), &cbNewImage))
        return AVIERR_MEMORY;

    if (cbNewImage > ps->m_cbBitsAlloc) {  // a block is never shrunk: grow it only when too small
        HGLOBAL h = GlobalHandle(ps->m_lpBits);
        GlobalUnlock(h);
        HGLOBAL hNew = GlobalReAlloc(h, cbNewImage, GMEM_ZEROINIT);
        if (hNew != nullptr)
            h = hNew;
        ps->m_lpBits = static_cast<LPBYTE>(GlobalLock(h));  // the old block again when it could not grow
        if (ps->m_lpBits == nullptr) {
            GlobalFree(h);
            ps->m_cbBits = ps->m_cbBitsAlloc = 0;
            return AVIERR_MEMORY;
        }
        if (hNew == nullptr)
            return AVIERR_MEMORY;
        ps->m_cbBitsAlloc = cbNewImage;
    }

    if (pbih->biClrUsed == 0)
        pbih->biClrUsed = DWORD(1) << b;
    pbih->biClrImportant = 0;
    pbih->biBitCount = 8;
    pbih->biSizeImage = cbNewImage;
    ps->m_cbBits = cbNewImage;

    // Backwards, so that every old byte is read before a wider row can cover it.
    BYTE* pb = ps->m_lpBits;
    const UINT cPerByte = 8 / b;
    const DWORD cbScan = (DWORD(w) * b + 7) / 8;  // the old bytes that hold pixels
    const BYTE mask = b == 1 ? 0x80 : (b == 2 ? 0xC0 : 0xF0);
    for (LONG i = h - 1; i >= 0; i--) {
        const DWORD iOld = cbOldRow * DWORD(i);
        const DWORD iNew = cbNewRow * DWORD(i);
        for (DWORD j = cbScan; j-- > 0;) {
            BYTE m = pb[iOld + j];
            for (UINT k = 0; k < cPerByte && cPerByte * j + k < DWORD(w); k++) {
                pb[iNew + cPerByte * j + k] = BYTE((m & mask) >> (8 - b));
                m = BYTE(m << b);
            }
        }
        for (DWORD x = DWORD(w); x < cbNewRow; x++)
            pb[iNew + x] = 0;  // padding: no stale bytes from an earlier frame
    }
    return S_OK;
}

// ---- Colour tables ----

HRESULT RgbToQuads(CImageSequence*, const BYTE* pbRgb, RGBQUAD* prgbq, LONG c)
{
    // From the last entry to the first, each triple read whole before its quad is written, so
    // that a table growing in place never overwrites a byte it has still to read.
    BYTE* pbQuad = reinterpret_cast<BYTE*>(prgbq);
    for (LONG t = c - 1; t >= 0; t--) {
        BYTE r = pbRgb[3 * t], g = pbRgb[3 * t + 1], b = pbRgb[3 * t + 2];
        pbQuad[4 * t + 3] = 0;
        pbQuad[4 * t + 2] = r;
        pbQuad[4 * t + 1] = g;
        pbQuad[4 * t] = b;
    }
    return S_OK;
}

void QuadsToRgb(CImageSequence*, const RGBQUAD* prgbq, BYTE* pbRgb, LONG c)
{
    LONG cEntries = c < 0 ? 0 : (c > 256 ? 256 : c);
    for (LONG t = 0; t < cEntries; t++) {
        pbRgb[3 * t] = prgbq[t].rgbRed;
        pbRgb[3 * t + 1] = prgbq[t].rgbGreen;
        pbRgb[3 * t + 2] = prgbq[t].rgbBlue;
    }
    for (LONG i = 3 * cEntries; i < 768; i++)
        pbRgb[i] = 0;
}
