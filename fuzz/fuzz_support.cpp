// The harnesses behind the fuzz targets and the regression tests.
#include "fuzz/fuzz_support.h"

#include "codecs/codecs.h"
#include "core/image_sequence.h"
#include "platform/posix/instrument.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

[[noreturn]] void Fail(const char* pszWhat, const char* pszFile, int iLine)
{
    fprintf(stderr, "broken promise: %s (%s:%d)\n", pszWhat, pszFile, iLine);
    abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : Fail(#cond, __FILE__, __LINE__))

const char kFolder[] = "/fuzz/";
const char kFramePath[] = "/fuzz/frame0.img";

void Widen(const char* psz, WCHAR* pszOut)
{
    while ((*pszOut++ = WCHAR(*psz++)) != 0) {
    }
}

// ---- Reading ----

// A handler object as Load leaves it for a sequence whose frame 0 is kFramePath.
struct CFuzzSequence {
    CImageSequence seq{};

    CFuzzSequence()
    {
        WCHAR szPath[64];
        Widen(kFramePath, szPath);
        SetFramePattern(&seq, szPath);
        seq.m_lCached = -1;
    }
    ~CFuzzSequence()
    {
        FreeFrameBlocks(&seq.m_frame);
        FreeFramePattern(&seq);
    }
    LONG CacheBlocks() const
    {
        const CFrameCache& f = seq.m_frame;
        return (f.m_lpFormat != nullptr ? 1 : 0) + (f.m_lpBits != nullptr ? 1 : 0) + (f.m_lpCopy != nullptr ? 1 : 0);
    }
};

// Reads every byte of a block so that the sanitizer sees a block shorter than claimed.
void TouchBytes(const void* pv, size_t cb)
{
    const volatile uint8_t* pb = static_cast<const volatile uint8_t*>(pv);
    uint8_t b = 0;
    for (size_t i = 0; i < cb; i++)
        b ^= pb[i];
    (void)b;
}

// Rows of the frame: a top-down frame (negative height) has as many as its magnitude.
LONG FrameRows(const BITMAPINFOHEADER& bih)
{
    FUZZ_CHECK(bih.biHeight != LONG(0x80000000));
    return bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
}

// The rules of the cache that hold after every call, whatever it returned.
void CheckCacheRules(const CFrameCache& f)
{
    FUZZ_CHECK((f.m_lpFormat == nullptr) == (f.m_cbFormatAlloc == 0));
    FUZZ_CHECK((f.m_lpBits == nullptr) == (f.m_cbBitsAlloc == 0));
    FUZZ_CHECK((f.m_lpCopy == nullptr) == (f.m_cbCopyAlloc == 0));
    if (f.m_lpFormat != nullptr)
        FUZZ_CHECK(GlobalSize(GlobalHandle(f.m_lpFormat)) >= SIZE_T(f.m_cbFormatAlloc));
    if (f.m_lpBits != nullptr)
        FUZZ_CHECK(GlobalSize(GlobalHandle(f.m_lpBits)) >= SIZE_T(f.m_cbBitsAlloc));
    if (f.m_lpCopy != nullptr)
        FUZZ_CHECK(GlobalSize(GlobalHandle(f.m_lpCopy)) >= SIZE_T(f.m_cbCopyAlloc));
}

// A complete packed DIB: a header and its colour table, and biSizeImage bytes of padded rows, no
// fewer than its width, height and depth need.
void CheckFrame(const CFrameCache& f)
{
    FUZZ_CHECK(f.m_lpFormat != nullptr && f.m_lpBits != nullptr);
    FUZZ_CHECK(f.m_cbFormat >= LONG(sizeof(BITMAPINFOHEADER)) && f.m_cbFormat <= f.m_cbFormatAlloc);
    const BITMAPINFOHEADER& bih = *f.m_lpFormat;
    FUZZ_CHECK(bih.biSize >= sizeof(BITMAPINFOHEADER));
    // No entries counted means all that the depth indexes; a bitmap may carry more than that.
    uint64_t cEntries = bih.biClrUsed != 0 ? bih.biClrUsed : bih.biBitCount <= 8 ? uint64_t(1) << bih.biBitCount : 0;
    FUZZ_CHECK(uint64_t(bih.biSize) + 4 * cEntries == uint64_t(f.m_cbFormat));
    FUZZ_CHECK(bih.biBitCount >= 8);
    FUZZ_CHECK(bih.biCompression == BI_RGB);
    DWORD cbImage = 0;
    FUZZ_CHECK(DibImageBytes(bih.biWidth, FrameRows(bih), bih.biBitCount, &cbImage));
    FUZZ_CHECK(bih.biSizeImage == f.m_cbBits && f.m_cbBits >= cbImage && f.m_cbBits <= f.m_cbBitsAlloc);
    TouchBytes(f.m_lpFormat, size_t(f.m_cbFormat));
    TouchBytes(f.m_lpBits, f.m_cbBits);
    if (f.m_rowOrder != kRowsBottomUp) {  // what the copy out of the cache relies on
        // Rows of any depth may be left top row first; only 3-byte pixels may also need red and blue
        // exchanged on the way.
        FUZZ_CHECK(f.m_rowOrder == kRowsTopDown || (f.m_rowOrder == kRowsTopDownRgb && bih.biBitCount == 24));
        FUZZ_CHECK(bih.biHeight > 0);
    }
}

// The pixel bytes of every row of rows laid as the host takes them (the padding after the last
// pixel may be left unwritten).
Bytes PixelBytesOf(const BITMAPINFOHEADER& bih, const Bytes& bits)
{
    DWORD cbRow = 0;
    DibRowBytes(bih.biWidth, bih.biBitCount, &cbRow);
    size_t cbPixels = (size_t(bih.biWidth) * bih.biBitCount + 7) / 8;
    LONG cRows = FrameRows(bih);
    Bytes out;
    out.reserve(cbPixels * size_t(cRows));
    for (LONG y = 0; y < cRows; y++)
        out.insert(out.end(), bits.begin() + ptrdiff_t(size_t(y) * cbRow),
                   bits.begin() + ptrdiff_t(size_t(y) * cbRow + cbPixels));
    return out;
}

Bytes PixelBytes(const CFrameCache& f)
{
    Bytes bits(f.m_cbBits);
    CopyCachedBits(&f, bits.data());
    return PixelBytesOf(*f.m_lpFormat, bits);
}

// The reader targets' harness: the input read as a frame file. The targets differ only in their
// seeds, whose first bytes choose the reader; mutations keep them for all but a few inputs.
void FuzzReader(const uint8_t* pb, size_t cb) { FuzzLoadFrame(pb, cb); }

// ---- Writing ----

// The extensions StoreFrame knows, in the order of the table of formats, and one it does not.
std::vector<const char*> WriterExtensions()
{
    std::vector<const char*> extensions;
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* pszExt : g_aImageFormats[i].apszExtensions)
            if (pszExt != nullptr && g_aImageFormats[i].pfnWrite != nullptr)
                extensions.push_back(pszExt);
    extensions.push_back("txt");
    return extensions;
}

// Exactly cb bytes on the heap, so that the sanitizer sees a read past them.
std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* pb, size_t cb)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[cb > 0 ? cb : 1]);
    if (cb > 0)
        memcpy(p.get(), pb, cb);
    return p;
}

template <class T>
void ReleaseInterface(T*& p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// A buffer size a host might offer for an answer of cb bytes: all of it, one byte short, half, or none.
LONG OfferedSize(LONG cb, unsigned iChoice)
{
    static const LONG s_aNumerator[] = {2, 2, 1, 0};
    return iChoice == 1 ? cb - 1 : cb * s_aNumerator[iChoice & 3] / 2;
}

// Opens the sequence that starts at pszPath for reading, as a host does, and asks for frame 0's
// format and pixels into buffers of the offered sizes (exactly that big, so that the sanitizer
// sees a copy past them).
void ReadAsHost(const WCHAR* pszPath, unsigned iChoice)
{
    IPersistFile* pPersist = nullptr;
    IAVIFile* pFile = nullptr;
    IAVIStream* pStream = nullptr;
    if (SUCCEEDED(CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist))) &&
        SUCCEEDED(pPersist->Load(pszPath, OF_READ)) &&
        SUCCEEDED(pPersist->QueryInterface(IID_IAVIFile, reinterpret_cast<void**>(&pFile))) &&
        SUCCEEDED(pFile->GetStream(&pStream, streamtypeVIDEO, 0))) {
        LONG cbFormat = 0;
        if (SUCCEEDED(pStream->ReadFormat(0, nullptr, &cbFormat)) && cbFormat > 0) {
            LONG cbOffered = OfferedSize(cbFormat, iChoice);
            std::unique_ptr<uint8_t[]> pFormat(new uint8_t[cbOffered > 0 ? cbOffered : 1]);
            LONG cb = cbOffered;
            FUZZ_CHECK(pStream->ReadFormat(0, pFormat.get(), &cb) == S_OK && cb == cbFormat);
        }
        LONG cbBits = 0, cSamples = 0;
        if (SUCCEEDED(pStream->Read(0, 1, nullptr, 0, &cbBits, &cSamples)) && cbBits > 0) {
            LONG cbOffered = OfferedSize(cbBits, iChoice >> 1);
            std::unique_ptr<uint8_t[]> pBits(new uint8_t[cbOffered > 0 ? cbOffered : 1]);
            HRESULT hr = pStream->Read(0, 1, cbOffered > 0 ? pBits.get() : nullptr, cbOffered, &cbBits, &cSamples);
            FUZZ_CHECK(cbOffered == 0 || cbOffered >= cbBits ? hr == S_OK : hr == AVIERR_BUFFERTOOSMALL);
        }
    }
    ReleaseInterface(pStream);
    ReleaseInterface(pFile);
    ReleaseInterface(pPersist);
}

// Input: the format block, then the pixels, then two bytes giving the format's size (modulo what
// is there) and one byte of options: the extension (low four bits), whether a second frame follows
// (0x10), and the buffer sizes a host offers when it reads the frame back (the top three bits).
void FuzzWrite(const uint8_t* pb, size_t cb)
{
    if (cb < 3)
        return;
    size_t cbBody = cb - 3;
    size_t cbFormat = (size_t(pb[cbBody]) | size_t(pb[cbBody + 1]) << 8) % (cbBody + 1);
    uint8_t bOptions = pb[cb - 1];
    static const std::vector<const char*> s_extensions = WriterExtensions();
    const char* pszExt = s_extensions[(bOptions & 0x0F) % s_extensions.size()];
    bool fTwice = (bOptions & 0x10) != 0;
    std::unique_ptr<uint8_t[]> pFormat = ExactCopy(pb, cbFormat);
    std::unique_ptr<uint8_t[]> pPixels = ExactCopy(pb + cbFormat, cbBody - cbFormat);
    LONG cbPixels = LONG(cbBody - cbFormat);

    PlatformClearMemoryFiles();
    PlatformAddMemoryFolder(kFolder);
    char szFrame[32];
    snprintf(szFrame, sizeof szFrame, "%sout0.%s", kFolder, pszExt);
    LONG cFiles = PlatformOpenFileCount();
    LONG cBlocks = PlatformLiveBlockCount();
    HRESULT hrWrite = E_FAIL;
    {
        IPersistFile* pPersist = nullptr;
        IAVIFile* pFile = nullptr;
        IAVIStream* pStream = nullptr;
        WCHAR szPath[32];
        Widen(szFrame, szPath);
        if (SUCCEEDED(CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist))) &&
            SUCCEEDED(pPersist->Load(szPath, OF_CREATE | OF_WRITE)) &&
            SUCCEEDED(pPersist->QueryInterface(IID_IAVIFile, reinterpret_cast<void**>(&pFile)))) {
            AVISTREAMINFOW si = {};
            si.fccType = streamtypeVIDEO;
            si.dwScale = 1;
            si.dwRate = 30;
            if (SUCCEEDED(pFile->CreateStream(&pStream, &si)) &&
                SUCCEEDED(pStream->SetFormat(0, pFormat.get(), LONG(cbFormat)))) {
                for (int i = 0; i < (fTwice ? 2 : 1); i++) {
                    hrWrite = pStream->Write(-1, 1, pPixels.get(), cbPixels, AVIIF_KEYFRAME, nullptr, nullptr);
                    FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
                    // The caller's pixels are the caller's.
                    FUZZ_CHECK(memcmp(pPixels.get(), pb + cbFormat, size_t(cbPixels)) == 0);
                }
            }
        }
        ReleaseInterface(pStream);
        ReleaseInterface(pFile);
        ReleaseInterface(pPersist);
    }
    if (hrWrite == S_OK) {
        WCHAR szPath[32];
        Widen(szFrame, szPath);
        ReadAsHost(szPath, bOptions >> 5);
    }
    FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
    FUZZ_CHECK(PlatformLiveBlockCount() == cBlocks);
    // Whatever was written is a hostile file for the readers too.
    LONG cbOut = 0;
    const BYTE* pbOut = PlatformMemoryFileBytes(szFrame, &cbOut);
    Bytes written(pbOut, pbOut + cbOut);
    if (hrWrite == S_OK && !written.empty())
        FuzzLoadFrame(written.data(), written.size());
    PlatformClearMemoryFiles();
}

}  // namespace

const std::vector<FuzzTarget>& FuzzTargets()
{
    static const std::vector<FuzzTarget> s_targets = [] {
        std::vector<FuzzTarget> targets;
        for (int i = 0; i < g_cImageFormats; i++)
            targets.push_back({std::string("read_") + g_aImageFormats[i].pszName, FuzzReader});
        targets.push_back({"write", FuzzWrite});
        return targets;
    }();
    return s_targets;
}

bool FuzzOneInput(const char* pszTarget, const uint8_t* pb, size_t cb)
{
    if (strcmp(pszTarget, "read") == 0) {
        FuzzReader(pb, cb);
        return true;
    }
    for (const FuzzTarget& t : FuzzTargets()) {
        if (t.name == pszTarget) {
            t.pfnRun(pb, cb);
            return true;
        }
    }
    return false;
}

void FuzzLoadFrame(const uint8_t* pb, size_t cb)
{
    if (cb > size_t(INT32_MAX))
        return;
    PlatformAddMemoryFolder(kFolder);
    PlatformAddMemoryFile(kFramePath, pb, LONG(cb));
    LONG cFiles = PlatformOpenFileCount();
    LONG cBlocks = PlatformLiveBlockCount();
    {
        CFuzzSequence fs;
        HRESULT hr = LoadFrame(&fs.seq, 0, TRUE);
        FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
        FUZZ_CHECK(PlatformLiveBlockCount() <= cBlocks + fs.CacheBlocks());
        CheckCacheRules(fs.seq.m_frame);
        if (hr != S_OK) {
            FUZZ_CHECK(FAILED(hr) && fs.seq.m_lCached == -1);
            // As ReadFormat loads it, the frame may seem whole while its rows stay in the file:
            // they must fail once a host takes them, and leave the file closed.
            if (LoadFrame(&fs.seq, 0, FALSE) == S_OK) {
                Bytes host(fs.seq.m_frame.m_cbBits);
                FUZZ_CHECK(FAILED(DeliverFrameRows(&fs.seq, 0, host.data())));
            }
            FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
        } else {
            const CFrameCache& f = fs.seq.m_frame;
            FUZZ_CHECK(fs.seq.m_lCached == 0);
            CheckFrame(f);
            Bytes format(reinterpret_cast<const uint8_t*>(f.m_lpFormat),
                         reinterpret_cast<const uint8_t*>(f.m_lpFormat) + f.m_cbFormat);
            Bytes pixels = PixelBytes(f);
            // Again into the grown blocks, filled with a pattern: a colour entry or a pixel the
            // reader does not write would now come out different.
            memset(f.m_lpFormat, 0xA5, size_t(f.m_cbFormatAlloc));
            memset(f.m_lpBits, 0x5A, f.m_cbBitsAlloc);
            fs.seq.m_lCached = -1;
            FUZZ_CHECK(LoadFrame(&fs.seq, 0, TRUE) == S_OK);
            FUZZ_CHECK(fs.seq.m_lCached == 0);
            CheckFrame(f);
            FUZZ_CHECK(f.m_cbFormat == LONG(format.size()) && memcmp(f.m_lpFormat, format.data(), format.size()) == 0);
            FUZZ_CHECK(PixelBytes(f) == pixels);
            FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
            // Once more with the rows allowed to stay in the file, as ReadFormat loads a frame: the
            // same format, and the same rows once they go from there to a host's buffer.
            fs.seq.m_lCached = -1;
            FUZZ_CHECK(LoadFrame(&fs.seq, 0, FALSE) == S_OK);
            FUZZ_CHECK(f.m_cbFormat == LONG(format.size()) && memcmp(f.m_lpFormat, format.data(), format.size()) == 0);
            Bytes host(f.m_cbBits);
            FUZZ_CHECK(DeliverFrameRows(&fs.seq, 0, host.data()) == S_OK);
            FUZZ_CHECK(PixelBytesOf(*f.m_lpFormat, host) == pixels);
            FUZZ_CHECK(PlatformOpenFileCount() == cFiles);
        }
    }
    FUZZ_CHECK(PlatformLiveBlockCount() == cBlocks);
}
