#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kFramePath[] = "/fuzz/frame0.img";

// A handler object as Load leaves it for a sequence whose frame 0 is kFramePath.
struct CFuzzSequence {
    CImageSequence seq{};

    CFuzzSequence()
    {
        WCHAR szPath[64];
        int i = 0;
        for (; kFramePath[i] != '\0'; i++)
            szPath[i] = WCHAR(kFramePath[i]);
        szPath[i] = 0;
        seq.m_lFirst = BuildFramePattern(szPath, seq.m_szPattern, &seq.m_lLimit);
        seq.m_lCached = -1;
    }
    ~CFuzzSequence()
    {
        FreeFormatBlock(&seq);
        FreeBitsBlock(&seq);
    }
    LONG CacheBlocks() const { return (seq.m_lpFormat != nullptr ? 1 : 0) + (seq.m_lpBits != nullptr ? 1 : 0); }
};

// Reads every byte of a block so that the sanitizer sees a block shorter than claimed.
uint8_t TouchBytes(const void* pv, size_t cb)
{
    const volatile uint8_t* pb = static_cast<const volatile uint8_t*>(pv);
    uint8_t b = 0;
    for (size_t i = 0; i < cb; i++)
        b ^= pb[i];
    return b;
}

// Rows of the frame: a top-down frame (negative height) has as many as its magnitude.
LONG FrameRows(const BITMAPINFOHEADER& bih)
{
    FUZZ_CHECK(bih.biHeight != LONG(0x80000000));
    return bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
}

// The rules of the cache that hold after every call, whatever it returned.
void CheckCacheRules(const CImageSequence& s)
{
    FUZZ_CHECK((s.m_lpFormat == nullptr) == (s.m_cbFormatAlloc == 0));
    FUZZ_CHECK((s.m_lpBits == nullptr) == (s.m_cbBitsAlloc == 0));
    if (s.m_lpFormat != nullptr)
        FUZZ_CHECK(GlobalSize(GlobalHandle(s.m_lpFormat)) >= SIZE_T(s.m_cbFormatAlloc));
    if (s.m_lpBits != nullptr)
        FUZZ_CHECK(GlobalSize(GlobalHandle(s.m_lpBits)) >= SIZE_T(s.m_cbBitsAlloc));
}

// A complete packed DIB: a header and its colour table, and biSizeImage bytes of padded rows, no
// fewer than its width, height and depth need.
void CheckFrame(const CImageSequence& s)
{
    FUZZ_CHECK(s.m_lCached == 0);
    FUZZ_CHECK(s.m_lpFormat != nullptr && s.m_lpBits != nullptr);
    FUZZ_CHECK(s.m_cbFormat >= LONG(sizeof(BITMAPINFOHEADER)) && s.m_cbFormat <= s.m_cbFormatAlloc);
    const BITMAPINFOHEADER& bih = *s.m_lpFormat;
    FUZZ_CHECK(bih.biSize >= sizeof(BITMAPINFOHEADER));
    FUZZ_CHECK(uint64_t(bih.biSize) + 4 * uint64_t(bih.biClrUsed) == uint64_t(s.m_cbFormat));
    FUZZ_CHECK(bih.biBitCount >= 8);
    FUZZ_CHECK(bih.biBitCount > 8 || (bih.biClrUsed >= 1 && bih.biClrUsed <= 256));
    FUZZ_CHECK(bih.biCompression == BI_RGB);
    DWORD cbImage = 0;
    FUZZ_CHECK(DibImageBytes(bih.biWidth, FrameRows(bih), bih.biBitCount, &cbImage));
    FUZZ_CHECK(bih.biSizeImage == s.m_cbBits && s.m_cbBits >= cbImage && s.m_cbBits <= s.m_cbBitsAlloc);
    TouchBytes(s.m_lpFormat, size_t(s.m_cbFormat));
    TouchBytes(s.m_lpBits, s.m_cbBits);
}

// The pixel bytes of every row (the padding after the last pixel may be left unwritten).
std::vector<uint8_t> PixelBytes(const CImageSequence& s)
{
    const BITMAPINFOHEADER& bih = *s.m_lpFormat;
    DWORD cbRow = 0;
    DibRowBytes(bih.biWidth, bih.biBitCount, &cbRow);
    size_t cbPixels = (size_t(bih.biWidth) * bih.biBitCount + 7) / 8;
    std::vector<uint8_t> out;
    LONG cRows = FrameRows(bih);
    out.reserve(cbPixels * size_t(cRows));
    for (LONG y = 0; y < cRows; y++)
        out.insert(out.end(), s.m_lpBits + size_t(y) * cbRow, s.m_lpBits + size_t(y) * cbRow + cbPixels);
    return out;
}

}  // namespace

void FuzzFail(const char* pszWhat, const char* pszFile, int iLine)
{
    fprintf(stderr, "broken promise: %s (%s:%d)\n", pszWhat, pszFile, iLine);
    abort();
}

void FuzzLoadFrame(const uint8_t* pb, size_t cb)
{
    if (cb > size_t(INT32_MAX))
        return;
    PlatformAddMemoryFile(kFramePath, pb, LONG(cb));
    LONG cFiles = PlatformOpenFileCount();
    LONG cBlocks = PlatformLiveBlockCount();
    {
        CFuzzSequence fs;
        HRESULT hr = LoadFrame(&fs.seq, 0);
        FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
        FUZZ_CHECK(PlatformLiveBlockCount() <= cBlocks + fs.CacheBlocks());
        CheckCacheRules(fs.seq);
        if (hr != S_OK) {
            FUZZ_CHECK(FAILED(hr) && fs.seq.m_lCached == -1);
        } else {
            CheckFrame(fs.seq);
            std::vector<uint8_t> format(reinterpret_cast<const uint8_t*>(fs.seq.m_lpFormat),
                                        reinterpret_cast<const uint8_t*>(fs.seq.m_lpFormat) + fs.seq.m_cbFormat);
            std::vector<uint8_t> pixels = PixelBytes(fs.seq);
            // Again into the grown blocks, filled with a pattern: a byte the reader does not write
            // would now come out different.
            memset(fs.seq.m_lpBits, 0x5A, fs.seq.m_cbBitsAlloc);
            fs.seq.m_lCached = -1;
            FUZZ_CHECK(LoadFrame(&fs.seq, 0) == S_OK);
            CheckFrame(fs.seq);
            FUZZ_CHECK(fs.seq.m_cbFormat == LONG(format.size()) &&
                       memcmp(fs.seq.m_lpFormat, format.data(), format.size()) == 0);
            FUZZ_CHECK(PixelBytes(fs.seq) == pixels);
            FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
        }
    }
    FUZZ_CHECK(PlatformLiveBlockCount() == cBlocks);
    PlatformRemoveMemoryFiles(kFramePath);
}
