/*
 * Builds fixtures from bytes and runs frame readers and writers directly on a bare sequence
 * object, so that a test can check results without a host. Builders make BMP files or format
 * blocks; SetFormat puts a block in the frame cache, and the write helpers hand that header and
 * the caller's rows to a writer through an mmio handle. Readers go the other way, filling the
 * cache from a memory stream. Leak checks compare platform counters taken before a call with those
 * after it, so the snapshot has to come first.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

CTempDir::CTempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "imgseq-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp overwrites the six X's in place, hence the writable, null-terminated copy of the
    // template.
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    m_path = buf.data();
}

CTempDir::~CTempDir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void WriteFileBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives an empty result, the same as an empty file.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

uint64_t Fnv1a(const Bytes& b)
{
    // The product wraps modulo 2^64, as the hash requires; no bytes at all give this starting
    // value.
    uint64_t h = 14695981039346656037ull;
    for (uint8_t c : b)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

void PutWord(Bytes* pb, uint16_t w)
{
    // Low byte first: 0x1234 is stored as 34 12.
    pb->push_back(uint8_t(w));
    pb->push_back(uint8_t(w >> 8));
}

void PutDword(Bytes* pb, uint32_t dw)
{
    PutWord(pb, uint16_t(dw));
    PutWord(pb, uint16_t(dw >> 16));
}

std::u16string Widen(const std::string& s)
{
    std::u16string w(s.size() + 1, u'\0');
    // Length -1 makes the call convert the terminator too and count it in cw. For "abc" the buffer
    // has 4 units, cw is 4 and the result is cut to 3; a failed conversion returns 0 and gives an
    // empty string.
    int cw = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, reinterpret_cast<LPWSTR>(&w[0]), int(w.size()));
    w.resize(cw > 0 ? size_t(cw - 1) : 0);
    return w;
}

int RunCommand(const std::string& command)
{
    int status = system(command.c_str());
    // A shell ended by a signal has no exit status, so it yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CommandOutput(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t cb;
    // Appending by count keeps null bytes in the output.
    while ((cb = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, cb);
    pclose(p);
    return out;
}

// Frame numbers start at 0, so -1 matches no frame; a zero here would name the first one.
CTestSequence::CTestSequence() { m_seq.m_lCached = -1; }

CTestSequence::~CTestSequence()
{
    FreeFrameBlocks(&m_seq.m_frame);
    FreeFramePattern(&m_seq);
}

LONG CTestSequence::CacheBlocks() const
{
    const CFrameCache& f = m_seq.m_frame;
    return (f.m_lpFormat != nullptr ? 1 : 0) + (f.m_lpBits != nullptr ? 1 : 0) + (f.m_lpCopy != nullptr ? 1 : 0);
}

const RGBQUAD* CTestSequence::Colors() const
{
    // The table starts biSize bytes in, not sizeof(BITMAPINFOHEADER), so longer headers work too.
    // A format must already be cached.
    return reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(m_seq.m_frame.m_lpFormat) +
                                            m_seq.m_frame.m_lpFormat->biSize);
}

Bytes CTestSequence::Bits() const
{
    Bytes bits(m_seq.m_frame.m_cbBits);
    CopyCachedBits(&m_seq.m_frame, bits.data());
    return bits;
}

void CTestSequence::SetFormat(const Bytes& format)
{
    // The old block goes first, since the pointer to it is overwritten next.
    FreeFormatBlock(&m_seq.m_frame);
    m_seq.m_frame.m_lpFormat = static_cast<LPBITMAPINFOHEADER>(AllocLockedBlock(GMEM_MOVEABLE, format.size()));
    // On failure ASSERT_NE returns from this function only, before the copy; the caller carries
    // on.
    ASSERT_NE(m_seq.m_frame.m_lpFormat, nullptr);
    memcpy(m_seq.m_frame.m_lpFormat, format.data(), format.size());
    m_seq.m_frame.m_cbFormat = LONG(format.size());
    m_seq.m_frame.m_cbFormatAlloc = LONG(format.size());
}

void ForEachVectorLevel(const std::function<void()>& f)
{
    // A destructor lifts the limit on every way out: the early return, the end of the loop or an
    // exception from f.
    struct CLift {
        ~CLift() { LimitCodecVectorLevel(kVectorAvx2); }
    } lift;
    for (int level = kVectorBaseline; level <= kVectorAvx2; level++) {
        LimitCodecVectorLevel(VectorLevel(level));
        if (CodecVectorLevel() != level)
            return;  // the processor has no more
        SCOPED_TRACE(testing::Message() << "vector level " << level);
        f();
    }
}

HRESULT ReadFromBytes(CTestSequence* pseq, FrameReader reader, const Bytes& bytes)
{
    Bytes copy = bytes;  // a memory stream needs a block even for no bytes
    copy.push_back(0);
    MMIOINFO info = {};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = reinterpret_cast<HPSTR>(copy.data());
    // The extra byte is left out of the size, so the reader meets the end of the stream where the
    // real bytes end.
    info.cchBuffer = LONG(bytes.size());
    HMMIO hmmio = mmioOpenA(nullptr, &info, MMIO_READ);
    if (hmmio == nullptr)
        return AVIERR_FILEOPEN;
    // The reader must finish with the stream before returning, because copy, its memory, dies
    // here.
    return reader(pseq->Frame(), hmmio);
}

namespace {

HRESULT RunWriter(CTestSequence* pseq, FrameWriter writer, HMMIO hmmio, const Bytes& bits)
{
    const CFrameCache* pfc = pseq->Frame();
    return writer(hmmio, pfc->m_lpFormat, pfc->m_cbFormat, bits.data(), LONG(bits.size()));
}

}  // namespace

HRESULT WriteToFile(CTestSequence* pseq, FrameWriter writer, const std::string& path, const Bytes& bits)
{
    // mmioOpenA takes a non-const name, so the path is copied to a writable buffer.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    HMMIO hmmio = mmioOpenA(name.data(), nullptr, MMIO_CREATE | MMIO_EXCLUSIVE | MMIO_WRITE);
    if (hmmio == nullptr)
        return AVIERR_FILEOPEN;
    HRESULT hr = RunWriter(pseq, writer, hmmio, bits);
    // Buffered data may reach the file only at the flush, so a flush that fails turns S_OK into
    // AVIERR_FILEWRITE. A writer's own error is returned unchanged.
    bool fFlushed = hr == S_OK && mmioFlush(hmmio, 0) == 0;
    mmioClose(hmmio, 0);
    return hr != S_OK || fFlushed ? hr : AVIERR_FILEWRITE;
}

HRESULT WriteToUnwritableFile(CTestSequence* pseq, FrameWriter writer, const std::string& path, const Bytes& bits)
{
    // Opening for reading does not create a file, so an empty one is made first.
    WriteFileBytes(path, {});
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    HMMIO hmmio = mmioOpenA(name.data(), nullptr, MMIO_READ);
    if (hmmio == nullptr)
        return AVIERR_FILEOPEN;
    HRESULT hr = RunWriter(pseq, writer, hmmio, bits);
    mmioClose(hmmio, 0);
    return hr;
}

ResourceSnapshot TakeSnapshot() { return {PlatformOpenFileCount(), PlatformLiveBlockCount()}; }

void ExpectNoLeaks(const ResourceSnapshot& before, const CTestSequence& seq)
{
    EXPECT_EQ(PlatformOpenFileCount(), before.cFiles) << "a file or stream was left open";
    EXPECT_LE(PlatformLiveBlockCount(), before.cBlocks + seq.CacheBlocks()) << "a work block was not freed";
}

HRESULT WriteUnderFormat(FrameWriter writer, const Bytes& format, const Bytes& bits, const char* pszName)
{
    CTempDir dir;
    CTestSequence seq;
    seq.SetFormat(format);
    // Taken after SetFormat, so the format block already counts as live before the write.
    ResourceSnapshot before = TakeSnapshot();
    HRESULT hr = WriteToFile(&seq, writer, dir.File(pszName), bits);
    ExpectNoLeaks(before, seq);
    return hr;
}

void ExpectFailedWritesCleanUp(FrameWriter writer, const char* pszName)
{
    CTempDir dir;
    // The 8-bit case carries a 256-entry table and the 24-bit case none. Rows of 4 pixels take 4
    // and 12 bytes, so the two-row frames have 8 and 24.
    for (WORD wBitCount : {WORD(8), WORD(24)}) {
        SCOPED_TRACE(wBitCount);
        CTestSequence seq;
        seq.SetFormat(FrameFormat(4, 2, wBitCount, 0, wBitCount == 8 ? 256 : 0));
        ResourceSnapshot before = TakeSnapshot();
        Bytes bits(DibStride(4, wBitCount) * 2, 0);
        EXPECT_EQ(WriteToUnwritableFile(&seq, writer, dir.File(pszName), bits), AVIERR_FILEWRITE);
        ExpectNoLeaks(before, seq);
    }
}

Bytes BuildBmpFile(const BITMAPINFOHEADER& bih, const Bytes& colors, const Bytes& rows, uint32_t cbGap)
{
    uint32_t cbHeader = bih.biSize <= 4096 ? bih.biSize : uint32_t(sizeof bih);  // an absurd size: 40 bytes
    // With a 40-byte header, 256 colours and no gap this is 14 + 40 + 1024 = 1078.
    uint32_t cbOffBits = 14 + cbHeader + uint32_t(colors.size()) + cbGap;
    Bytes b = {'B', 'M'};
    PutDword(&b, cbOffBits + uint32_t(rows.size()));
    PutDword(&b, 0);
    PutDword(&b, cbOffBits);
    // Never smaller than the structure, so the memcpy fits; the resize then cuts it to the size
    // asked for. A biSize of 12 keeps the first 12 bytes.
    Bytes header(cbHeader > sizeof bih ? cbHeader : sizeof bih, 0);
    memcpy(header.data(), &bih, sizeof bih);  // little-endian host: the bytes as a file holds them
    header.resize(cbHeader);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), colors.begin(), colors.end());
    // Nonzero filler shows up in the pixels if a reader takes the rows from right after the table
    // instead of from the offset.
    b.insert(b.end(), cbGap, 0xEE);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

BITMAPINFOHEADER MakeInfoHeader(LONG width, LONG height, WORD bitCount)
{
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof bih;
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = bitCount;
    bih.biCompression = BI_RGB;
    return bih;
}

Bytes HeaderBytes(const BITMAPINFOHEADER& bih)
{
    return Bytes(reinterpret_cast<const uint8_t*>(&bih), reinterpret_cast<const uint8_t*>(&bih) + sizeof bih);
}

Bytes BuildFormatBlock(const BITMAPINFOHEADER& bih, int cEntries, RGBQUAD (*color)(int))
{
    // A 40-byte header with 256 entries takes 1064 bytes, and entry 1 starts at byte 44.
    Bytes b(std::max<size_t>(bih.biSize, sizeof bih) + 4 * size_t(cEntries), 0);
    memcpy(b.data(), &bih, sizeof bih);
    for (int i = 0; i < cEntries; i++) {
        RGBQUAD q = color(i);
        uint8_t* pb = b.data() + bih.biSize + 4 * size_t(i);
        pb[0] = q.rgbBlue;
        pb[1] = q.rgbGreen;
        pb[2] = q.rgbRed;
        pb[3] = q.rgbReserved;
    }
    return b;
}

// Blue alone makes entries 0 to 255 distinct. Red wraps at 256: entry 40 has blue 40, green 215
// and red 280 - 256 = 24.
RGBQUAD FrameColor(int i) { return {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0x77}; }

// cClrUsed and cEntries are independent, so a header can say 0 colours used while a full table
// follows it.
Bytes FrameFormat(LONG cx, LONG cy, WORD wBitCount, DWORD cClrUsed, int cEntries, DWORD dwCompression)
{
    BITMAPINFOHEADER bih = MakeInfoHeader(cx, cy, wBitCount);
    bih.biCompression = dwCompression;
    bih.biClrUsed = cClrUsed;
    return BuildFormatBlock(bih, cEntries, FrameColor);
}

// Rounds the row's bits up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, which makes 4
// units or 16 bytes.
size_t DibStride(LONG cx, WORD wBitCount) { return size_t((wBitCount * cx + 31) / 32 * 4); }

Bytes Flipped(const Bytes& rows, LONG cy)
{
    // The stride is derived from the total, so cy must be above zero and divide the size evenly.
    size_t cbStride = rows.size() / size_t(cy);
    Bytes out;
    // Testing before decrementing lets the unsigned counter stop after row 0: for 3 rows r is 2,
    // 1, 0.
    for (size_t r = size_t(cy); r-- > 0;)
        out.insert(out.end(), rows.begin() + long(r * cbStride), rows.begin() + long((r + 1) * cbStride));
    return out;
}

bool SameColor(const RGBQUAD& a, const RGBQUAD& b)
{
    return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed &&
           a.rgbReserved == b.rgbReserved;
}

void SetPattern(CTestSequence* pseq, const std::string& path)
{
    std::u16string w = Widen(path);
    // The pattern set here is released by FreeFramePattern in the CTestSequence destructor.
    SetFramePattern(pseq->Get(), reinterpret_cast<LPCWSTR>(w.c_str()));
}
