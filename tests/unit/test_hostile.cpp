// Hostile files and hosts: whatever a file holds or a host does, the handler answers with a result
// code, closes every file and frees every block. Every committed seed and regression file goes
// through the fuzz harnesses; every reader meets every prefix of valid files and a failed allocation
// at each of its allocations; every writer meets a disk that fills at each byte; and headers that
// claim huge frames in tiny files fail without a large allocation.
#include "fuzz/fuzz_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";
const char kFolder[] = "/hostile/";
const char kFramePath[] = "/hostile/frame0.img";

// The most a reader may ask for at once while it finds out that a tiny file is not what its header
// claims: its work tables, never the claimed frame.
constexpr SIZE_T kSmallFileBudget = SIZE_T(1) << 20;

std::vector<fs::path> FilesIn(const fs::path& dir)
{
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (const fs::directory_entry& e : fs::directory_iterator(dir))
            if (e.is_regular_file())
                files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The seed files a reader must accept (those named refused-* it turns down by design).
std::vector<fs::path> ValidSeeds()
{
    std::vector<fs::path> files;
    for (int i = 0; i < g_cImageFormats; i++)
        for (const fs::path& f : FilesIn(kFuzzDir / "corpus" / (std::string("read_") + g_aImageFormats[i].pszName)))
            if (f.filename().string().rfind("refused-", 0) != 0)
                files.push_back(f);
    return files;
}

void UsePattern(CTestSequence* pseq, const char* pszPath)
{
    std::u16string path = Widen(pszPath);
    SetFramePattern(pseq->Get(), reinterpret_cast<LPCWSTR>(path.c_str()));
}

// A decoded frame, by its format block and the pixel bytes of its rows (not the row padding).
struct Frame {
    HRESULT hr;
    Bytes format;
    Bytes pixels;
};

bool operator==(const Frame& a, const Frame& b) { return a.hr == b.hr && a.format == b.format && a.pixels == b.pixels; }

bool SameGeometry(const Frame& a, const Frame& b)
{
    auto pa = reinterpret_cast<const BITMAPINFOHEADER*>(a.format.data());
    auto pb = reinterpret_cast<const BITMAPINFOHEADER*>(b.format.data());
    return a.hr == b.hr && a.pixels.size() == b.pixels.size() && pa->biWidth == pb->biWidth &&
           pa->biHeight == pb->biHeight && pa->biBitCount == pb->biBitCount;
}

// LoadFrame of a frame file served from memory, with the allocations after the first cFailAfter
// failing (-1: none); fails the test when a file or a work block outlives the call.
Frame LoadFromBytes(const Bytes& file, LONG cFailAfter = -1)
{
    PlatformAddMemoryFolder(kFolder);
    PlatformAddMemoryFile(kFramePath, file.data(), LONG(file.size()));
    CTestSequence seq;
    UsePattern(&seq, kFramePath);
    ResourceSnapshot before = TakeSnapshot();
    PlatformFailAllocationsAfter(cFailAfter);
    Frame frame = {LoadFrame(seq.Get(), 0, TRUE), {}, {}};
    PlatformFailAllocationsAfter(-1);
    ExpectNoLeaks(before, seq);
    PlatformClearMemoryFiles();
    if (frame.hr != S_OK)
        return frame;
    const BITMAPINFOHEADER& bih = seq.Header();
    const BYTE* pbFormat = reinterpret_cast<const BYTE*>(seq->m_frame.m_lpFormat);
    frame.format.assign(pbFormat, pbFormat + seq->m_frame.m_cbFormat);
    DWORD cbRow = 0;
    LONG cRows = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
    if (!DibRowBytes(bih.biWidth, bih.biBitCount, &cbRow) ||
        uint64_t(cbRow) * uint64_t(cRows) > seq->m_frame.m_cbBits) {
        ADD_FAILURE() << "the rows do not fit the bits block";
        return frame;
    }
    size_t cbPixels = (size_t(bih.biWidth) * bih.biBitCount + 7) / 8;
    Bytes bits = seq.Bits();
    for (LONG y = 0; y < cRows; y++)
        frame.pixels.insert(frame.pixels.end(), bits.begin() + ptrdiff_t(size_t(y) * cbRow),
                            bits.begin() + ptrdiff_t(size_t(y) * cbRow + cbPixels));
    return frame;
}

TEST(Hostile, SeedAndRegressionFilesKeepEveryPromise)
{
    // A broken promise aborts inside the harness, naming it; the trace names the file.
    for (const FuzzTarget& target : FuzzTargets()) {
        for (const char* pszFolder : {"corpus", "regressions"}) {
            for (const fs::path& f : FilesIn(kFuzzDir / pszFolder / target.name)) {
                SCOPED_TRACE(f.string());
                Bytes bytes = ReadFileBytes(f.string());
                target.pfnRun(bytes.data(), bytes.size());
            }
        }
    }
}

TEST(Hostile, EveryPrefixOfAValidFileFailsCleanly)
{
    for (const fs::path& f : ValidSeeds()) {
        SCOPED_TRACE(f.string());
        Bytes file = ReadFileBytes(f.string());
        Frame whole = LoadFromBytes(file);
        ASSERT_EQ(whole.hr, S_OK);
        for (size_t cb = 0; cb < file.size(); cb++) {
            SCOPED_TRACE(cb);
            Frame part = LoadFromBytes(Bytes(file.begin(), file.begin() + long(cb)));
            // A prefix that still holds every row (a missing trailer, say) gives a frame of the same
            // size; a PCX file cut inside its palette at the end takes colours from its last bytes.
            if (part.hr == S_OK)
                EXPECT_TRUE(SameGeometry(part, whole));
            else
                EXPECT_TRUE(part.hr == AVIERR_FILEREAD || part.hr == AVIERR_BADFORMAT) << std::hex << part.hr;
        }
    }
}

TEST(Hostile, EveryFailedAllocationOfAReaderIsReported)
{
    for (const fs::path& f : ValidSeeds()) {
        SCOPED_TRACE(f.string());
        Bytes file = ReadFileBytes(f.string());
        Frame whole = LoadFromBytes(file);
        ASSERT_EQ(whole.hr, S_OK);
        // Fail the first allocation, then the second, ... until the reader needs no more; a reader
        // that can do without a block (reading the file instead of a copy) gives the same frame.
        LONG cFailAfter = 0;
        for (; cFailAfter < 64; cFailAfter++) {
            SCOPED_TRACE(cFailAfter);
            Frame frame = LoadFromBytes(file, cFailAfter);
            if (frame.hr == S_OK && frame == whole)
                break;
            EXPECT_EQ(frame.hr, AVIERR_MEMORY);
        }
        EXPECT_LT(cFailAfter, 64);
    }
}

// ---- Writers ----

struct WriteCase {
    const char* pszExt;
    WORD wBitCount;
};

// Every writer of the table of formats, under its first extension, at each depth of a host's
// frames that it takes.
std::vector<WriteCase> WriteCases()
{
    std::vector<WriteCase> cases;
    for (int i = 0; i < g_cImageFormats; i++) {
        const ImageFormat& format = g_aImageFormats[i];
        if (format.pfnWrite == nullptr)
            continue;
        for (WORD wBitCount = 1; wBitCount <= 32; wBitCount++)
            if (kDibBitCounts & format.pWriterLimits->dwBitCounts & BitCountFlag(wBitCount))
                cases.push_back({format.apszExtensions[0], wBitCount});
    }
    return cases;
}

// A 13 × 7 frame (rows padded) at the given depth, with a full palette at 8 bits.
Bytes FrameFormat(WORD wBitCount)
{
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof bih;
    bih.biWidth = 13;
    bih.biHeight = 7;
    bih.biPlanes = 1;
    bih.biBitCount = wBitCount;
    DWORD cbImage = 0;
    DibImageBytes(13, 7, wBitCount, &cbImage);
    bih.biSizeImage = cbImage;
    bih.biClrUsed = wBitCount == 8 ? 256 : 0;
    Bytes format(reinterpret_cast<const BYTE*>(&bih), reinterpret_cast<const BYTE*>(&bih) + sizeof bih);
    for (DWORD i = 0; i < bih.biClrUsed; i++) {
        RGBQUAD q = {BYTE(i), BYTE(255 - i), BYTE(i * 7), 0};
        format.insert(format.end(), reinterpret_cast<const BYTE*>(&q), reinterpret_cast<const BYTE*>(&q) + 4);
    }
    return format;
}

Bytes FramePixels(WORD wBitCount)
{
    DWORD cbImage = 0;
    DibImageBytes(13, 7, wBitCount, &cbImage);
    Bytes pixels(cbImage);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = uint8_t(i * 37 + (i >> 3));
    return pixels;
}

// StoreFrame of frame 0 into a file served from memory that takes at most cbRoom bytes (-1: any
// number), with the allocations after the first cFailAfter failing; fails the test when a file or
// a work block outlives the call. The file's bytes come back in *pFile.
HRESULT StoreToMemory(const WriteCase& c, LONG cbRoom, LONG cFailAfter, Bytes* pFile)
{
    std::string path = std::string(kFolder) + "out0." + c.pszExt;
    PlatformAddMemoryFolder(kFolder, cbRoom);
    CTestSequence seq;
    UsePattern(&seq, path.c_str());
    seq.SetFormat(FrameFormat(c.wBitCount));
    Bytes pixels = FramePixels(c.wBitCount);
    ResourceSnapshot before = TakeSnapshot();
    PlatformFailAllocationsAfter(cFailAfter);
    HRESULT hr = StoreFrame(seq.Get(), 0, pixels.data(), LONG(pixels.size()));
    PlatformFailAllocationsAfter(-1);
    ExpectNoLeaks(before, seq);
    LONG cb = 0;
    const BYTE* pb = PlatformMemoryFileBytes(path.c_str(), &cb);
    pFile->assign(pb, pb + cb);
    PlatformClearMemoryFiles();
    return hr;
}

TEST(Hostile, WritersReportADiskThatFillsAtEveryByte)
{
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(std::string(c.pszExt) + " " + std::to_string(c.wBitCount));
        Bytes whole;
        ASSERT_EQ(StoreToMemory(c, -1, -1, &whole), S_OK);
        ASSERT_FALSE(whole.empty());
        for (LONG cbRoom = 0; cbRoom < LONG(whole.size()); cbRoom++) {
            SCOPED_TRACE(cbRoom);
            Bytes part;
            EXPECT_EQ(StoreToMemory(c, cbRoom, -1, &part), AVIERR_FILEWRITE);
        }
    }
}

TEST(Hostile, EveryWriterReportsWritesThatFail)
{
    // Straight to the writer, on a file that takes no write: its own result, before any flush.
    for (int i = 0; i < g_cImageFormats; i++) {
        const ImageFormat& format = g_aImageFormats[i];
        if (format.pfnWrite == nullptr)
            continue;
        SCOPED_TRACE(format.pszName);
        ExpectFailedWritesCleanUp(format.pfnWrite, (std::string("a.") + format.apszExtensions[0]).c_str());
    }
}

TEST(Hostile, EveryFailedAllocationOfAWriterIsReported)
{
    for (const WriteCase& c : WriteCases()) {
        SCOPED_TRACE(std::string(c.pszExt) + " " + std::to_string(c.wBitCount));
        Bytes whole;
        ASSERT_EQ(StoreToMemory(c, -1, -1, &whole), S_OK);
        LONG cFailAfter = 0;
        for (; cFailAfter < 64; cFailAfter++) {
            SCOPED_TRACE(cFailAfter);
            Bytes file;
            HRESULT hr = StoreToMemory(c, -1, cFailAfter, &file);
            // The reduction to 256 colours may do without its scratch block and still succeed.
            if (hr == S_OK && (file == whole || std::string(c.pszExt) == "gif"))
                break;
            EXPECT_EQ(hr, AVIERR_MEMORY);
        }
        EXPECT_LT(cFailAfter, 64);
    }
}

// ---- Header claims ----

Bytes Padded(Bytes b, size_t cb)
{
    b.resize(std::max(b.size(), cb), 0);
    return b;
}

Bytes BmpClaim(LONG w, LONG h, WORD wBitCount, DWORD cbImage, DWORD dwCompression = 0)
{
    Bytes b = {'B', 'M'};
    PutDword(&b, 100);
    PutDword(&b, 0);
    PutDword(&b, 54);
    for (DWORD dw : {DWORD(40), DWORD(w), DWORD(h)})
        PutDword(&b, dw);
    PutWord(&b, 1);
    PutWord(&b, wBitCount);
    for (DWORD dw : {dwCompression, cbImage, DWORD(0), DWORD(0), DWORD(0), DWORD(0)})
        PutDword(&b, dw);
    return Padded(b, 100);
}

Bytes PcxClaim(WORD w, WORD h, BYTE bBits, BYTE cPlanes)
{
    Bytes b = {0x0A, 5, 1, bBits};
    for (WORD v : {WORD(0), WORD(0), WORD(w - 1), WORD(h - 1), WORD(72), WORD(72)})
        PutWord(&b, v);
    b = Padded(b, 65);
    b.push_back(cPlanes);
    PutWord(&b, w);
    PutWord(&b, 1);
    return Padded(Padded(b, 128), 140);
}

Bytes GifClaim(WORD w, WORD h)
{
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    PutWord(&b, w);
    PutWord(&b, h);
    for (BYTE x : {0x80, 0, 0, 0, 0, 0, 255, 255, 255})  // a global table of 2 entries
        b.push_back(x);
    b.push_back(',');
    for (WORD v : {WORD(0), WORD(0), w, h})
        PutWord(&b, v);
    for (BYTE x : {0, 2, 2, 0x4C, 0x01})  // no local table, code size 2, a clear code and one pixel
        b.push_back(x);
    return b;
}

Bytes TiffClaim(DWORD w, DWORD h, WORD wCompression = 1, WORD wBits = 8)
{
    Bytes b = {'I', 'I', 42, 0};
    PutDword(&b, 8);
    struct {
        WORD wTag, wType;
        DWORD dwValue;
    } const aEntries[] = {{256, 4, w}, {257, 4, h}, {258, 3, wBits}, {259, 3, wCompression},  {262, 3, 1},
                          {273, 4, 200}, {277, 3, 1}, {278, 4, h}, {279, 4, 8}};
    PutWord(&b, WORD(sizeof aEntries / sizeof aEntries[0]));
    for (const auto& e : aEntries) {
        PutWord(&b, e.wTag);
        PutWord(&b, e.wType);
        PutDword(&b, 1);
        if (e.wType == 3) {
            PutWord(&b, WORD(e.dwValue));
            PutWord(&b, 0);
        } else {
            PutDword(&b, e.dwValue);
        }
    }
    PutDword(&b, 0);
    return Padded(b, 208);
}

Bytes TgaClaim(WORD w, WORD h, BYTE bDepth, BYTE bImageType = 2)
{
    Bytes b = {0, 0, bImageType, 0, 0, 0, 0, 0};
    for (WORD v : {WORD(0), WORD(0), w, h})
        PutWord(&b, v);
    b.push_back(bDepth);
    b.push_back(0);
    return Padded(b, 100);
}

void PutBigEndian(Bytes* pb, uint32_t dw)
{
    pb->insert(pb->end(), {BYTE(dw >> 24), BYTE(dw >> 16), BYTE(dw >> 8), BYTE(dw)});
}

void PutPngChunk(Bytes* pb, const char* pszType, const Bytes& data)
{
    PutBigEndian(pb, DWORD(data.size()));
    Bytes body(pszType, pszType + 4);
    body.insert(body.end(), data.begin(), data.end());
    pb->insert(pb->end(), body.begin(), body.end());
    PutBigEndian(pb, DWORD(crc32(0, body.data(), uInt(body.size()))));
}

// A PNG header and a few bytes of image data (a zlib stream of eight zero bytes).
Bytes PngClaim(DWORD w, DWORD h, BYTE bDepth, BYTE bColorType, BYTE bInterlace = 0)
{
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
    PutBigEndian(&ihdr, w);
    PutBigEndian(&ihdr, h);
    ihdr.insert(ihdr.end(), {bDepth, bColorType, 0, 0, bInterlace});
    PutPngChunk(&b, "IHDR", ihdr);
    PutPngChunk(&b, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x80, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01});
    PutPngChunk(&b, "IEND", {});
    return b;
}

// A JPEG seed of the corpus with its frame header's sides replaced.
Bytes JpegClaim(const char* pszSeed, WORD w, WORD h)
{
    Bytes b = ReadFileBytes((kFuzzDir / "corpus" / "read_jpeg" / pszSeed).string());
    for (size_t i = 2; i + 8 < b.size(); i++)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
            b[i + 5] = BYTE(h >> 8);
            b[i + 6] = BYTE(h);
            b[i + 7] = BYTE(w >> 8);
            b[i + 8] = BYTE(w);
            break;
        }
    return b;
}

TEST(Hostile, HugeClaimsInTinyFilesFailWithoutALargeAllocation)
{
    // Frames past the largest accepted (1 GiB of rows) are refused as allocation failures before
    // anything is allocated; smaller claims fail once the file turns out too short for them.
    const struct {
        const char* pszName;
        Bytes file;
        HRESULT hrExpected;  // S_OK: any failure
    } aCases[] = {
        {"bmp 65535 x 65535 x 32", BmpClaim(65535, 65535, 32, 0), AVIERR_MEMORY},
        {"bmp 16384 x 16383 x 32", BmpClaim(16384, 16383, 32, 0), S_OK},
        {"bmp 13 x 7 x 24 claiming 1 GiB of rows", BmpClaim(13, 7, 24, 0x3FFFFFF0), S_OK},
        {"bmp 65535 x 65535 x 1", BmpClaim(65535, 65535, 1, 0), S_OK},
        {"bmp RLE8 16384 x 16384", BmpClaim(16384, 16384, 8, 0, 1), AVIERR_FILEREAD},
        {"bmp RLE4 65535 x 65535", BmpClaim(65535, 65535, 4, 0, 2), AVIERR_MEMORY},
        {"bmp RLE8 claiming 1 GiB of codes", BmpClaim(13, 7, 8, 0x3FFFFFF0, 1), AVIERR_FILEREAD},
        {"bmp bit fields 16384 x 16383 x 32", BmpClaim(16384, 16383, 32, 0, 3), S_OK},
        {"bmp bit fields 32768 x 32768 x 16", BmpClaim(32768, 32768, 16, 0, 3), AVIERR_MEMORY},
        {"pcx 32767 x 32767 x 24", PcxClaim(32767, 32767, 8, 3), AVIERR_MEMORY},
        {"pcx 16384 x 16384 x 8", PcxClaim(16384, 16384, 8, 1), S_OK},
        {"gif 65535 x 65535", GifClaim(65535, 65535), AVIERR_MEMORY},
        {"gif 16384 x 16384", GifClaim(16384, 16384), S_OK},
        {"tiff 65535 x 65535 x 8", TiffClaim(65535, 65535), AVIERR_MEMORY},
        {"tiff 16384 x 16384 x 8", TiffClaim(16384, 16384), S_OK},
        {"tiff 4294967295 x 1 x 8", TiffClaim(0xFFFFFFFF, 1), S_OK},
        {"tiff PackBits 16384 x 16384 x 8", TiffClaim(16384, 16384, 32773), S_OK},
        {"tiff Deflate 16384 x 16384 x 8", TiffClaim(16384, 16384, 8), S_OK},
        {"tiff Deflate 16384 x 16384 x 16", TiffClaim(16384, 16384, 8, 16), S_OK},
        {"tiff LZW 16384 x 16384 x 16", TiffClaim(16384, 16384, 5, 16), S_OK},
        {"tga 65535 x 65535 x 32", TgaClaim(65535, 65535, 32), AVIERR_MEMORY},
        {"tga 16384 x 16383 x 32", TgaClaim(16384, 16383, 32), S_OK},
        {"tga grey 16384 x 16384 x 16", TgaClaim(16384, 16384, 16, 3), S_OK},
        {"png 16385 x 16384 RGBA", PngClaim(16385, 16384, 8, 6), AVIERR_MEMORY},
        {"png 16384 x 16384 RGBA", PngClaim(16384, 16384, 8, 6), AVIERR_FILEREAD},
        {"png 2147483647 x 2147483647 RGBA 16", PngClaim(0x7FFFFFFF, 0x7FFFFFFF, 16, 6), AVIERR_MEMORY},
        {"png 32768 x 32768 grey 1, Adam7", PngClaim(32768, 32768, 1, 0, 1), AVIERR_FILEREAD},
        {"png 65536 x 1 palette 1", PngClaim(65536, 1, 1, 3), AVIERR_BADFORMAT},
        {"jpeg 65500 x 65500", JpegClaim("cj-420.jpg", 65500, 65500), AVIERR_MEMORY},
        {"jpeg 16384 x 16384 progressive", JpegClaim("cj-prog-444.jpg", 16384, 16384), AVIERR_FILEREAD},
        {"jpeg 32768 x 32768 grey", JpegClaim("cj-gray-restart.jpg", 32768, 32768), AVIERR_FILEREAD},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        PlatformLargestBlockRequest(true);
        Frame frame = LoadFromBytes(c.file);
        EXPECT_TRUE(FAILED(frame.hr));
        if (c.hrExpected != S_OK) {
            EXPECT_EQ(frame.hr, c.hrExpected) << std::hex << frame.hr;
        }
        EXPECT_LE(PlatformLargestBlockRequest(false), kSmallFileBudget);
    }
}

// Claims that only the format's greatest expansion could back: LZW gives at most 4096 pixels (or
// bytes) per 12-bit code, PCX at most 63 bytes per two, Deflate 1032 bytes per one, JPEG 64 pixels
// of a component per bit. Each file holds a little less data than
// its frame needs even so, and must fail before its frame is allocated; the GIF claims once got
// 268 MB and more.
TEST(Hostile, ClaimsPastTheGreatestExpansionFailBeforeTheFrameIsAllocated)
{
    const struct {
        const char* pszName;
        Bytes file;
    } aCases[] = {
        {"gif 16384 x 16384 in 29 KB", Padded(GifClaim(16384, 16384), 29 * 1024)},
        {"gif 16384 x 16384 in 58 KB", Padded(GifClaim(16384, 16384), 58 * 1024)},
        {"gif 16384 x 16384 in 95 KB", Padded(GifClaim(16384, 16384), 95 * 1024)},
        {"gif 8192 x 8192 in 24 KB", Padded(GifClaim(8192, 8192), 24 * 1024)},
        {"lzw tiff 16384 x 16384 in 95 KB", Padded(TiffClaim(16384, 16384, 5), 95 * 1024)},
        {"pcx 4096 x 4096 in 300 KB", Padded(PcxClaim(4096, 4096, 8, 1), 300 * 1024)},
        // Deflate makes at most 1032 bytes of one; a JPEG needs a bit for each 8 x 8 block.
        {"png 16384 x 16384 grey in 250 KB", Padded(PngClaim(16384, 16384, 8, 0), 250 * 1024)},
        {"jpeg 16000 x 16000 grey in 480 KB", Padded(JpegClaim("cj-gray-restart.jpg", 16000, 16000), 480 * 1024)},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        PlatformLargestBlockRequest(true);
        Frame frame = LoadFromBytes(c.file);
        EXPECT_EQ(frame.hr, AVIERR_FILEREAD) << std::hex << frame.hr;
        EXPECT_LE(PlatformLargestBlockRequest(false), kSmallFileBudget);
    }
}

// Files that hold what they claim, but at a cost in memory no file of their size may make: plain
// TIFF strips that all name one row (the frame the file's size squared), and a 1-bit image that
// Deflate packs at its greatest expansion, widened to 8 bits. Each once got over 256 MB.
TEST(Hostile, AmplifiedFramesFailBeforeTheFrameIsAllocated)
{
    const struct {
        const char* pszName;
        const char* pszFile;
        HRESULT hr;
    } aCases[] = {
        {"plain tiff, 11600 strips naming one row", "read_tiff/crash-alloc-shared-strips-23200x11600-in-46k.tif",
         AVIERR_FILEREAD},
        {"1-bit png, 324 MB widened", "read_png/crash-alloc-1bit-18000x18000-in-39k.png", AVIERR_MEMORY},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        PlatformLargestBlockRequest(true);
        Frame frame = LoadFromBytes(ReadFileBytes((kFuzzDir / "regressions" / c.pszFile).string()));
        EXPECT_EQ(frame.hr, c.hr) << std::hex << frame.hr;
        EXPECT_LE(PlatformLargestBlockRequest(false), kSmallFileBudget);
    }
}

}  // namespace
