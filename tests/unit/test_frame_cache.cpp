// The frame cache: choosing a reader by content and a writer by extension, decoding a frame once,
// replacing frame files without ever losing the old one, widening to 8 bits and colour tables.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A 24-bit BMP file w × 1 whose pixel bytes all hold v.
Bytes SmallBmp(LONG w, uint8_t v)
{
    // Rows are padded to a multiple of 4 bytes: for w = 3, (72 + 31) / 32 * 4 gives 12 bytes for 9
    // bytes of pixels. The padding holds v as well.
    DWORD cbRow = DWORD((24 * w + 31) / 32 * 4);
    return BuildBmpFile(MakeInfoHeader(w, 1, 24), {}, Bytes(cbRow, v));
}

// A 24-bit run-length Targa file w × h (w up to 128), each row one run of a colour of its own.
Bytes RunLengthTga(LONG w, LONG h)
{
    // The first 12 of the 18 header bytes: no identification field, no colour map, type 10 for
    // run-length true colour, then zero map fields and origin. Width and height follow, then 24
    // bits a pixel and a descriptor of 0, which stores the rows bottom-up.
    Bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutWord(&b, WORD(w));
    PutWord(&b, WORD(h));
    b.insert(b.end(), {24, 0});
    // The top bit marks a run and the low seven bits hold its length less one, so w = 6 gives
    // 0x85. That is why w stops at 128: 129 would spill into the top bit and encode a run of 1.
    // The colour bytes depend on y, so swapped or repeated rows show up.
    for (LONG y = 0; y < h; y++)
        b.insert(b.end(), {uint8_t(0x80 | (w - 1)), uint8_t(y), uint8_t(40 + y), uint8_t(w)});
    return b;
}

// An 8-bit run-length BMP file w × h (w up to 255) of two colours, each row one run.
Bytes RunLengthBmp(LONG w, LONG h)
{
    Bytes codes;
    // A pair of run length and colour index, then 0, 0 to end the line. The index alternates
    // between the two colours of the table.
    for (LONG y = 0; y < h; y++)
        codes.insert(codes.end(), {uint8_t(w), uint8_t(y & 1), 0, 0});
    // 0, 1 ends the bitmap. With biSizeImage taken after it, the size covers the end code too: 6 ×
    // 4 gives 4 * 4 + 2 = 18 bytes.
    codes.insert(codes.end(), {0, 1});
    BITMAPINFOHEADER bih = MakeInfoHeader(w, h, 8);
    bih.biCompression = BI_RLE8;
    bih.biSizeImage = DWORD(codes.size());
    // Has to match the two four-byte colours passed below, since the pixel codes start right
    // behind the table.
    bih.biClrUsed = 2;
    return BuildBmpFile(bih, {0, 0, 0, 0, 255, 255, 255, 0}, codes);
}

// A w × h 24-bit frame written by the writer of the table's row pszFormat.
Bytes WrittenFile(const char* pszFormat, LONG w, LONG h)
{
    const ImageFormat* pFormat = nullptr;
    // pszFormat must name a row that has a writer, because the pointer found here is used below
    // without a test.
    for (int i = 0; i < g_cImageFormats; i++)
        if (strcmp(g_aImageFormats[i].pszName, pszFormat) == 0)
            pFormat = &g_aImageFormats[i];
    CTempDir dir;
    CTestSequence seq;
    seq.SetFormat(HeaderBytes(MakeInfoHeader(w, h, 24)));
    Bytes bits(DibStride(w, 24) * size_t(h));
    // Bytes that climb unevenly (0, 1, 2, 4, 5, 7, ...) and wrap at 256, so neighbouring pixels
    // differ and misplaced rows would not compare equal. Row padding is filled too.
    for (size_t i = 0; i < bits.size(); i++)
        bits[i] = uint8_t(i * 7 / 5);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(WriteToFile(&seq, pFormat->pfnWrite, dir.File("frame"), bits), S_OK);
    return ReadFileBytes(dir.File("frame"));
}

// Puts a frame straight into the cache, each block exactly as large as its contents.
void PutFrame(CTestSequence* pseq, const BITMAPINFOHEADER& bih, const Bytes& colors, const Bytes& bits)
{
    // The format block is the header with the colour table directly behind it, so m_cbFormat
    // counts both: a 40-byte header and two colours make 48.
    Bytes format = HeaderBytes(bih);
    format.insert(format.end(), colors.begin(), colors.end());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(GrowFormatBlock(&(*pseq)->m_frame, LONG(format.size())), S_OK);
    memcpy((*pseq)->m_frame.m_lpFormat, format.data(), format.size());
    (*pseq)->m_frame.m_cbFormat = LONG(format.size());
    // Dropping the old bits first means the block is allocated for this frame alone. The expansion
    // tests rely on that when they compare m_cbBitsAlloc with an exact size.
    FreeBitsBlock(&(*pseq)->m_frame);
    ASSERT_EQ(GrowBitsBlock(&(*pseq)->m_frame, DWORD(bits.size())), S_OK);
    memcpy((*pseq)->m_frame.m_lpBits, bits.data(), bits.size());
    (*pseq)->m_frame.m_cbBits = DWORD(bits.size());
}

}  // namespace

// Several cases satisfy two formats at once and so fix the order of the tests. 0x0A, 0, 1 also
// reads as Targa with map flag 0 and type 1, yet PCX wins; 0, 1, 9 is a valid Targa start even
// with a GIF at 128. Only when the leading bytes match nothing and the first byte is 0 does the
// content at offset 128 count.
TEST(FrameDispatch, FirstBytesChooseTheReader)
{
    // Pads the head with zeros to 128 bytes and appends the tail without its terminating null, so
    // the "GIF89a" case is 134 bytes long.
    auto At128 = [](Bytes head, const char* tail) {
        head.resize(128, 0);
        head.insert(head.end(), tail, tail + strlen(tail));
        return head;
    };
    const struct {
        const char* name;
        Bytes file;
        FrameReader expected;
        // Where the frame's data begins in the file: 0, or 128 when a header has to be skipped.
        LONG lStart;
    } aCases[] = {
        {"BMP", {'B', 'M', 0}, ReadBmpFrame, 0},
        {"PCX before Targa", {0x0A, 0x00, 0x01}, ReadPcxFrame, 0},
        {"TIFF Intel", {'I', 'I', 42}, ReadTiffFrame, 0},
        {"TIFF Motorola", {'M', 'M', 0}, ReadTiffFrame, 0},
        {"GIF", {'G', 'I', 'F'}, ReadGifFrame, 0},
        {"Targa, true colour", {0, 0, 2}, ReadTgaFrame, 0},
        {"Targa, map flag read signed", {0x10, 0xFF, 0x0A}, ReadTgaFrame, 0},
        {"Targa before a GIF at 128", At128({0, 1, 9}, "GIF"), ReadTgaFrame, 0},
        {"GIF behind a 128-byte header", At128({0, 0, 4}, "GIF89a"), ReadGifFrame, 128},
        {"something else at 128", At128({0, 0, 4}, "GIX"), nullptr, 0},
        {"GIF at 128 needs a first byte 0", At128({1, 0, 4}, "GIF"), nullptr, 0},
        {"Targa type unknown", {0, 0, 4}, nullptr, 0},
        {"Targa map flag 2", {5, 2, 2}, nullptr, 0},
        {"B without M", {'B', 'A', 2}, nullptr, 0},
    };
    for (const auto& c : aCases) {
        // The memory file needs a writable pointer and the cases are const. The copy also has to
        // outlive hmmio, which reads straight from this buffer until it is closed.
        Bytes copy = c.file;
        MMIOINFO info = {};
        // FOURCC_MEM with a null file name opens the buffer itself as the file, so no case touches
        // the disk.
        info.fccIOProc = FOURCC_MEM;
        info.pchBuffer = reinterpret_cast<HPSTR>(copy.data());
        info.cchBuffer = LONG(copy.size());
        HMMIO hmmio = mmioOpenA(nullptr, &info, MMIO_READ);
        ASSERT_NE(hmmio, nullptr);
        // A value no case expects, so a reader chosen without setting the offset fails the check
        // below. The offset is not checked when no reader is chosen.
        LONG lStart = -1;
        EXPECT_EQ(ChooseFrameReader(copy.data(), hmmio, &lStart), c.expected) << c.name;
        if (c.expected != nullptr) {
            EXPECT_EQ(lStart, c.lStart) << c.name;
        }
        mmioClose(hmmio, 0);
    }
}

// What a new row must keep for the choices above to stay unambiguous.
TEST(FrameDispatch, TheTableOfFormatsIsConsistent)
{
    std::vector<std::string> names, extensions;
    for (int i = 0; i < g_cImageFormats; i++) {
        const ImageFormat& format = g_aImageFormats[i];
        SCOPED_TRACE(format.pszName);
        EXPECT_NE(format.pfnRead, nullptr);
        // A row has both a writer and its limits or neither, so code that finds a writer can read
        // the limits without a further test.
        EXPECT_EQ(format.pfnWrite != nullptr, format.pWriterLimits != nullptr);
        names.push_back(format.pszName);
        // Unused signature slots have a length of 0 and no test function. A row with nothing but
        // such slots could never be chosen for reading, so at least one slot must be filled.
        bool fSignature = false;
        for (const FrameSignature& sig : format.aSignatures) {
            EXPECT_LE(sig.cb, kSignatureBytes);
            fSignature = fSignature || sig.cb != 0 || sig.pfnTest != nullptr;
        }
        EXPECT_TRUE(fSignature);
        for (const char* pszExt : format.apszExtensions)
            if (pszExt != nullptr) {
                // Extensions are listed in lower case and without a dot. Paths in other cases,
                // such as "a.DiB", must still find their writer.
                for (const char* pch = pszExt; *pch != 0; pch++)
                    EXPECT_TRUE((*pch >= 'a' && *pch <= 'z') || (*pch >= '0' && *pch <= '9')) << pszExt;
                extensions.push_back(pszExt);
            }
        if (format.pWriterLimits != nullptr) {
            // A kept bit count is one the writer takes.
            EXPECT_EQ(format.dwBitCountsKept & ~format.pWriterLimits->dwBitCounts, 0u);
        }
    }
    for (size_t i = 0; i < names.size(); i++)
        for (size_t j = i + 1; j < names.size(); j++)
            EXPECT_NE(names[i], names[j]);
    // A path names one writer only when no extension ends another.
    for (const std::string& a : extensions)
        for (const std::string& b : extensions)
            if (&a != &b) {
                // An extension "mp" would end "bmp" and make the choice depend on the order of
                // rows, while "tif" does not end "tiff". The pairs are told apart by address, not
                // by text, so an extension listed twice is still compared with its double and
                // fails.
                bool fEnds = b.size() >= a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0;
                EXPECT_FALSE(fEnds) << a << " ends " << b;
            }
}

// The end of the path is compared without regard to case, and no dot is required, so "abmp" counts
// as a bitmap. "mp" and the empty path are shorter than the extension they would have to end with,
// and must give null rather than read before their start.
TEST(FrameDispatch, ExtensionChoosesTheWriter)
{
    const struct {
        const char* path;
        FrameWriter expected;
    } aCases[] = {
        {"a.bmp", WriteBmpFrame}, {"a.DiB", WriteBmpFrame}, {"a.pcx", WritePcxFrame}, {"a.GIF", WriteGifFrame},
        {"a.tif", WriteTiffFrame}, {"a.tga", WriteTgaFrame}, {"abmp", WriteBmpFrame},  // no dot needed
        {"a.png", WritePngFrame}, {"a.JPG", WriteJpegFrame}, {"a.jpeg", WriteJpegFrame},
        {"a.tiff", WriteTiffFrame}, {"b.TIFF", WriteTiffFrame}, {"a.webp", nullptr}, {"mp", nullptr}, {"", nullptr},
    };
    for (const auto& c : aCases) {
        // The writer is chosen from a path of 16-bit characters. The widened string is a named
        // variable so that its pointer stays valid during the call.
        std::u16string w = Widen(c.path);
        EXPECT_EQ(ChooseFrameWriter(reinterpret_cast<LPCWSTR>(w.c_str())), c.expected) << c.path;
    }
}

TEST(LoadFrame, DecodesByContentAndReportsEveryFailure)
{
    CTempDir dir;
    WriteFileBytes(dir.File("a1.pcx"), SmallBmp(3, 7));  // a BMP whatever its name says
    WriteFileBytes(dir.File("b1.bmp"), {'B', 'M', 0});   // 3 bytes
    WriteFileBytes(dir.File("c1.bmp"), {0x55, 0x55, 0x55, 0x55, 0x55});
    WriteFileBytes(dir.File("d1.bmp"), {'B', 'M', 0, 0, 0, 0, 0, 0});  // a BMP reader failure
    ASSERT_EQ(mkdir(dir.File("e1.bmp").c_str(), 0700), 0);              // a directory named like a frame
    // f1.bmp is never created, so it stands for a missing file. It must give the same error as the
    // directory e1.bmp, while a file that opens but cannot be decoded gives a read or format
    // error.
    const struct {
        const char* name;
        HRESULT hr;
    } aCases[] = {
        {"a1.pcx", S_OK},           {"b1.bmp", AVIERR_FILEREAD}, {"c1.bmp", AVIERR_BADFORMAT},
        {"d1.bmp", AVIERR_FILEREAD}, {"e1.bmp", AVIERR_FILEOPEN}, {"f1.bmp", AVIERR_FILEOPEN},
    };
    for (const auto& c : aCases) {
        CTestSequence seq;
        // The number in the name makes that very file frame 0 of the pattern.
        SetPattern(&seq, dir.File(c.name));
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(LoadFrame(seq.Get(), 0, TRUE), c.hr) << c.name;
        ExpectNoLeaks(before, seq);
        // m_lCached is the number of the frame held, or -1 for none. After a failure it must be
        // -1, or the next request would be served from a frame that was never decoded.
        EXPECT_EQ(seq->m_lCached, c.hr == S_OK ? 0 : -1) << c.name;
    }
    CTestSequence refused;  // a pattern that could not be built opens nothing
    // The file name alone is 256 + 5 = 261 characters. A long path made of shorter names is
    // accepted, as the last StoreFrame test shows.
    SetPattern(&refused, dir.File(std::string(256, 'x') + "1.bmp"));
    EXPECT_EQ(LoadFrame(refused.Get(), 0, TRUE), AVIERR_FILEOPEN);
}

TEST(LoadFrame, DecodesAFrameOnceUntilItsFileIsReplaced)
{
    CTempDir dir;
    // Each file gets a width of its own, so biWidth tells which file, and which version of it, was
    // decoded.
    WriteFileBytes(dir.File("f0007.bmp"), SmallBmp(2, 1));
    WriteFileBytes(dir.File("f0008.bmp"), SmallBmp(3, 2));
    CTestSequence seq;
    SetPattern(&seq, dir.File("f0007.bmp"));
    ASSERT_EQ(LoadFrame(seq.Get(), 1, TRUE), S_OK);  // frame 1 is file 8
    EXPECT_EQ(seq.Header().biWidth, 3);

    // The file changes behind the cache's back, without StoreFrame, so nothing tells the cache
    // that its frame is out of date.
    WriteFileBytes(dir.File("f0008.bmp"), SmallBmp(5, 3));
    ASSERT_EQ(LoadFrame(seq.Get(), 1, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biWidth, 3) << "the cached frame is served without opening its file";

    // The cache holds one frame. Loading frame 0 pushes frame 1 out, and the next request for
    // frame 1 has to open the file again and finds width 5.
    ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biWidth, 2);
    ASSERT_EQ(LoadFrame(seq.Get(), 1, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biWidth, 5);

    // Storing the cached frame replaces its file: the next read decodes the new one.
    BITMAPINFOHEADER bih = MakeInfoHeader(1, 2, 24);
    seq.SetFormat(HeaderBytes(bih));
    // Two rows of one pixel, each with 3 colour bytes and 1 of padding.
    Bytes rows = {9, 9, 9, 0, 8, 8, 8, 0};
    ASSERT_EQ(StoreFrame(seq.Get(), 1, rows.data(), LONG(rows.size())), S_OK);
    // The stored frame is not kept as the cached one; forgetting the number is what forces the
    // next load to read the file.
    EXPECT_EQ(seq->m_lCached, -1);
    ASSERT_EQ(LoadFrame(seq.Get(), 1, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biHeight, 2);
    EXPECT_EQ(seq.Bits(), rows);
}

TEST(LoadFrame, WidensFramesBelowEightBits)
{
    CTempDir dir;
    BITMAPINFOHEADER bih = MakeInfoHeader(10, 2, 1);
    Bytes colors = {0, 0, 0, 0, 255, 255, 255, 0};
    // Ten 1-bit pixels take 2 bytes, padded to 4. 0xB3 is 10110011 and the top two bits of 0x40
    // are 01, which gives the first row expected below; 0xFF and 0xC0 give ten ones.
    WriteFileBytes(dir.File("w1.bmp"), BuildBmpFile(bih, colors, {0xB3, 0x40, 0, 0, 0xFF, 0xC0, 0, 0}));
    CTestSequence seq;
    SetPattern(&seq, dir.File("w1.bmp"));
    ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biBitCount, 8);
    EXPECT_EQ(seq.Header().biClrUsed, 2u);
    // Ten 8-bit pixels are padded to 12 bytes a row, so two rows take 24. The format block stays
    // at 40 + 2 * 4 = 48.
    EXPECT_EQ(seq.Header().biSizeImage, 24u);
    EXPECT_EQ(seq->m_frame.m_cbFormat, 48);
    Bytes expected = {1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0};
    EXPECT_EQ(seq.Bits(), expected);
}

// The readers that decode from a copy of their file (or of its codes) keep its block with the frame, as they keep the
// others: a frame no larger reuses it, a larger one grows it, and a failed decode frees it with the
// rest. Each frame decodes as it does in a frame of its own. The copy counts within the frame's
// limit: where the limit leaves no room for it, a reader reads the file itself, or (the bitmap's
// codes, which it decodes only from memory) fails as for any block it cannot have.
TEST(LoadFrame, KeepsTheCopyOfTheFileFromFrameToFrame)
{
    const struct {
        const char* ext;
        Bytes large, small, larger;
        // The result when the limit leaves no room for the copy: S_OK for a reader that can fall
        // back to the file.
        HRESULT hrWithoutCopy;
    } aCases[] = {
        {"tga", RunLengthTga(6, 4), RunLengthTga(3, 2), RunLengthTga(9, 7), S_OK},
        {"bmp", RunLengthBmp(6, 4), RunLengthBmp(3, 2), RunLengthBmp(9, 7), AVIERR_MEMORY},
        {"pcx", WrittenFile("pcx", 6, 4), WrittenFile("pcx", 3, 2), WrittenFile("pcx", 9, 7), S_OK},
        {"gif", WrittenFile("gif", 6, 4), WrittenFile("gif", 3, 2), WrittenFile("gif", 9, 7), S_OK},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.ext);
        CTempDir dir;
        // Three missing bytes make the decode fail after it has begun. In the Targa file they are
        // the whole colour of the last run.
        Bytes cut(c.large.begin(), c.large.end() - 3);
        // The order matters: frame 0 sets the size of the copy, frame 1 must fit into it, frame 2
        // fails and empties the cache, and frame 3 needs more than frame 0 did.
        const Bytes* apFiles[] = {&c.large, &c.small, &cut, &c.larger};
        for (int i = 0; i < 4; i++)
            WriteFileBytes(dir.File("f" + std::to_string(i + 1) + "." + c.ext), *apFiles[i]);
        // Decodes frame n in a fresh sequence, as the reference for pixels decoded into reused
        // blocks. Bytes left over from an earlier, larger frame would make the two differ.
        auto Alone = [&](LONG n) {
            CTestSequence alone;
            SetPattern(&alone, dir.File(std::string("f1.") + c.ext));
            EXPECT_EQ(LoadFrame(alone.Get(), n, TRUE), S_OK);
            return alone.Bits();
        };
        CTestSequence seq;
        SetPattern(&seq, dir.File(std::string("f1.") + c.ext));
        // A reference, so the checks below see the cache as it is after each load. cbCopy, by
        // contrast, keeps the size from frame 0.
        const CFrameCache& f = seq->m_frame;
        ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
        ASSERT_NE(f.m_lpCopy, nullptr);
        DWORD cbCopy = f.m_cbCopyAlloc;
        CTestSequence tight;
        SetPattern(&tight, dir.File(std::string("f1.") + c.ext));
        // Exactly what the format and the pixels took in the first sequence, which leaves nothing
        // for a copy.
        tight->m_frame.m_cbLimit = DWORD(f.m_cbFormatAlloc) + f.m_cbBitsAlloc;
        ASSERT_EQ(LoadFrame(tight.Get(), 0, TRUE), c.hrWithoutCopy);
        EXPECT_EQ(tight->m_frame.m_lpCopy, nullptr);
        if (c.hrWithoutCopy == S_OK) {
            EXPECT_EQ(tight.Bits(), seq.Bits());
        }
        // Counted after the tight sequence has loaded. Its blocks stay alive through the rest of
        // the pass, so they appear on both sides of the comparisons and cancel out.
        LONG cBlocks = PlatformLiveBlockCount();
        ASSERT_EQ(LoadFrame(seq.Get(), 1, TRUE), S_OK);
        EXPECT_EQ(f.m_cbCopyAlloc, cbCopy) << "the smaller frame took a block of its own";
        EXPECT_EQ(PlatformLiveBlockCount(), cBlocks);
        EXPECT_EQ(seq.Bits(), Alone(1));

        ResourceSnapshot before = TakeSnapshot();
        EXPECT_NE(LoadFrame(seq.Get(), 2, TRUE), S_OK);
        EXPECT_EQ(seq.CacheBlocks(), 0);
        // The three blocks are the format, the bits and the copy. A failed load must release all
        // of them, not just those the reader was filling.
        EXPECT_EQ(PlatformLiveBlockCount(), before.cBlocks - 3);
        EXPECT_EQ(PlatformOpenFileCount(), before.cFiles);

        ASSERT_EQ(LoadFrame(seq.Get(), 3, TRUE), S_OK);
        EXPECT_GT(f.m_cbCopyAlloc, cbCopy);
        EXPECT_EQ(seq.Bits(), Alone(3));
    }
}

TEST(ExpandToEightBits, WidensEachDepthInPlace)
{
    // Sixteen colours of 4 bytes with differing values, to show that widening leaves the table
    // alone.
    Bytes colors16(64);
    for (size_t i = 0; i < colors16.size(); i++)
        colors16[i] = uint8_t(i * 3);
    // A colour count of 0 means the full table of the depth, so it comes out as 4 for 2 bits and
    // 16 for 4 bits. Pixels are taken from the high bits down: 0x1B is 00 01 10 11 and becomes 0,
    // 1, 2, 3. The bytes 0x12 and 0x34 in the 1-bit case are row padding and must come out as
    // zeros, not as pixels.
    const struct {
        const char* name;
        WORD b;
        LONG w, h;
        DWORD cColors;
        Bytes colors;
        DWORD cColorsAfter;
        Bytes bits;
        Bytes expected;
    } aCases[] = {
        {"1-bit 10x2", 1, 10, 2, 2, Bytes(8, 0), 2, {0xB3, 0x40, 0, 0, 0xFF, 0xC0, 0x12, 0x34},
         {1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
        {"2-bit 10x2, no count", 2, 10, 2, 0, {}, 4, {0x1B, 0xE4, 0x80, 0, 0xFF, 0x00, 0x40, 0},
         {0, 1, 2, 3, 3, 2, 1, 0, 2, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"4-bit 3x2, no count", 4, 3, 2, 0, colors16, 16, {0x12, 0x30, 0, 0, 0xAB, 0xC0, 0, 0},
         {1, 2, 3, 0, 10, 11, 12, 0}},
    };
    for (const auto& c : aCases) {
        CTestSequence seq;
        BITMAPINFOHEADER bih = MakeInfoHeader(c.w, c.h, c.b);
        bih.biClrUsed = c.cColors;
        // Set to a nonzero value so that the check for 0 below proves it is cleared.
        bih.biClrImportant = 1;
        PutFrame(&seq, bih, c.colors, c.bits);
        ASSERT_EQ(ExpandToEightBits(&seq->m_frame, LONG(c.bits.size())), S_OK) << c.name;
        EXPECT_EQ(seq.Header().biBitCount, 8) << c.name;
        EXPECT_EQ(seq.Header().biClrUsed, c.cColorsAfter) << c.name;
        EXPECT_EQ(seq.Header().biClrImportant, 0u) << c.name;
        EXPECT_EQ(seq.Header().biSizeImage, c.expected.size()) << c.name;
        // The 1-bit case grows from 8 bytes to 24, while the 4-bit case needs 8 before and after.
        EXPECT_EQ(seq->m_frame.m_cbBitsAlloc, c.expected.size()) << c.name;
        // The format block does not grow with the count: the 2-bit case has no colours stored and
        // stays at 40 bytes although biClrUsed becomes 4.
        EXPECT_EQ(seq->m_frame.m_cbFormat, LONG(40 + c.colors.size())) << c.name;
        EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(seq.Colors()),
                        reinterpret_cast<const uint8_t*>(seq.Colors()) + c.colors.size()),
                  c.colors)
            << c.name;
        EXPECT_EQ(seq.Bits(), c.expected) << c.name;
    }
}

TEST(ExpandToEightBits, RefusesWhatItCannotWiden)
{
    // Width 65532 is the last whose 8-bit row fits in 16 bits; 65533 is padded to 65536. The 4-bit
    // case needs 3 rows of 4 bytes and has 11. Above 16 MiB the file's size counts: 8192 * 2049 is
    // 4098 * 4096 bytes, for which a file of 4099 bytes is enough and one of 4098 is not.
    const struct {
        const char* name;
        WORD b;
        LONG w, h;
        DWORD cbBits;
        LONG cbFile;
        HRESULT hr;
    } aCases[] = {
        {"widest", 1, 65532, 1, 8192, 0, S_OK},
        {"past the 16-bit strides", 1, 65533, 1, 8192, 0, AVIERR_BADFORMAT},
        {"3 bits", 3, 8, 1, 4, 0, AVIERR_BADFORMAT},
        {"0 bits", 0, 8, 1, 4, 0, AVIERR_BADFORMAT},
        {"no width", 1, 0, 1, 4, 0, AVIERR_BADFORMAT},
        {"no rows", 1, 8, 0, 4, 0, AVIERR_BADFORMAT},
        {"top-down", 1, 8, -2, 8, 0, AVIERR_BADFORMAT},
        {"rows missing from the block", 4, 8, 3, 11, 0, AVIERR_BADFORMAT},
        // 16 MiB widened from any file; above it, 4096 bytes a byte of the file.
        {"16 MiB from an empty file", 1, 8192, 2048, 1 << 21, 0, S_OK},
        {"past 16 MiB, 4096 bytes a file byte", 1, 8192, 2049, 2049 << 10, 4099, S_OK},
        {"past 16 MiB, more than 4096 bytes a file byte", 1, 8192, 2049, 2049 << 10, 4098, AVIERR_MEMORY},
    };
    for (const auto& c : aCases) {
        CTestSequence seq;
        PutFrame(&seq, MakeInfoHeader(c.w, c.h, c.b), {}, Bytes(c.cbBits, 0x5A));
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(ExpandToEightBits(&seq->m_frame, c.cbFile), c.hr) << c.name;
        ExpectNoLeaks(before, seq);
        // A refusal must come before anything is changed, because the caller still owns a frame
        // whose header and bits describe each other.
        if (c.hr != S_OK) {
            EXPECT_EQ(seq.Header().biBitCount, c.b) << c.name << ": the header is left as it was";
            EXPECT_EQ(seq.Bits(), Bytes(c.cbBits, 0x5A)) << c.name;
        }
    }
}

TEST(ExpandToEightBits, KeepsTheOldBlockWhenItCannotGrow)
{
    CTestSequence seq;
    Bytes bits = {0xB3, 0x40, 0, 0};
    PutFrame(&seq, MakeInfoHeader(10, 1, 1), {}, bits);
    // Makes the next allocation fail. The 10-pixel row needs 12 bytes and the block has 4, so the
    // expansion cannot avoid asking for memory.
    PlatformFailAllocationsAfter(0);
    HRESULT hr = ExpandToEightBits(&seq->m_frame, LONG(bits.size()));
    // Allocations work again before the checks run, which is why the result is held in hr instead
    // of being tested on the spot.
    PlatformFailAllocationsAfter(-1);
    EXPECT_EQ(hr, AVIERR_MEMORY);
    EXPECT_EQ(seq.Header().biBitCount, 1);
    EXPECT_EQ(seq->m_frame.m_cbBitsAlloc, 4u);
    EXPECT_EQ(seq.Bits(), bits);
}

TEST(StoreFrame, ReplacesAFrameOnlyWhenTheNewOneIsComplete)
{
    BITMAPINFOHEADER good = MakeInfoHeader(3, 2, 24);
    // Three 24-bit pixels take 9 bytes, padded to 12, so two rows make 24. The header is compared
    // byte for byte with the file, so this field matters.
    good.biSizeImage = 24;
    BITMAPINFOHEADER rle = MakeInfoHeader(3, 2, 8);
    // Compression 1 is BI_RLE8, which the bitmap writer does not take.
    rle.biCompression = 1;
    Bytes rows(24);
    for (size_t i = 0; i < rows.size(); i++)
        rows[i] = uint8_t(i + 1);
    // The 14-byte file header, low bytes first: the file is 14 + 40 + 24 = 78 bytes long and its
    // pixels start at 14 + 40 = 54.
    Bytes written = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    Bytes header = HeaderBytes(good);
    written.insert(written.end(), header.begin(), header.end());
    written.insert(written.end(), rows.begin(), rows.end());
    // Not a valid image on purpose: storing must not depend on what the old file contains, and any
    // change to it is easy to see.
    const Bytes old = {'o', 'l', 'd', ' ', 'f', 'r', 'a', 'm', 'e'};

    const struct {
        const char* name;     // the frame file, numbered 1
        bool fOld;            // a frame file is there already
        const BITMAPINFOHEADER* pbih;
        HRESULT hr;
        const Bytes* pAfter;  // the frame file afterwards; null for none
    } aCases[] = {
        {"new1.bmp", false, &good, S_OK, &written},
        {"over1.bmp", true, &good, S_OK, &written},
        {"case1.DiB", true, &good, S_OK, &written},
        {"plain1.webp", false, &good, AVIERR_BADFORMAT, nullptr},  // no empty file left behind
        {"photo1.webp", true, &good, AVIERR_BADFORMAT, &old},
        {"scan1.heic", true, &good, AVIERR_BADFORMAT, &old},
        {"rle1.bmp", true, &rle, AVIERR_BADFORMAT, &old},  // the writer refuses the format
        {"gone/f1.bmp", false, &good, AVIERR_FILEOPEN, nullptr},
    };
    for (const auto& c : aCases) {
        // A new folder for each case, so that the count of entries below sees only what this one
        // call left.
        CTempDir dir;
        std::string path = dir.File(c.name);
        if (c.fOld)
            WriteFileBytes(path, old);
        CTestSequence seq;
        SetPattern(&seq, path);
        seq.SetFormat(HeaderBytes(*c.pbih));
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(StoreFrame(seq.Get(), 0, rows.data(), LONG(rows.size())), c.hr) << c.name;
        ExpectNoLeaks(before, seq);
        EXPECT_EQ(FileExists(path), c.pAfter != nullptr) << c.name;
        if (c.pAfter != nullptr) {
            EXPECT_EQ(ReadFileBytes(path), *c.pAfter) << c.name;
        }
        // One entry means the frame file alone, either new or old; none means that a failed store
        // into an empty folder created nothing. A leftover temporary file would raise the count.
        size_t cEntries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            (void)entry;
            cEntries++;
        }
        EXPECT_EQ(cEntries, c.pAfter != nullptr ? 1u : 0u) << c.name << ": no temporary file remains";
    }
}

TEST(StoreFrame, RefusesWhatCannotBeReplacedAndTakesLongPaths)
{
    CTempDir dir;
    CTestSequence seq;
    seq.SetFormat(HeaderBytes(MakeInfoHeader(1, 1, 24)));
    Bytes rows = {1, 2, 3, 0};

    // The frame's name is a directory: the finished frame cannot be moved over it.
    ASSERT_EQ(mkdir(dir.File("d1.bmp").c_str(), 0700), 0);
    SetPattern(&seq, dir.File("d1.bmp"));
    EXPECT_EQ(StoreFrame(seq.Get(), 0, rows.data(), LONG(rows.size())), AVIERR_FILEOPEN);
    // The new frame is written beside its target under the name with ".tmp" added. When the final
    // move fails, that file has to be removed again.
    EXPECT_FALSE(FileExists(dir.File("d1.bmp.tmp")));

    // A path far past MAX_PATH, in folders of ordinary names, is written like any other.
    std::string folder = dir.Path();
    // Three nested folders of 150 characters each add 453 characters with their slashes, though no
    // single name is unusually long.
    for (int i = 0; i < 3; i++) {
        folder += "/" + std::string(150, char('a' + i));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    SetPattern(&seq, folder + "/long1.bmp");
    EXPECT_EQ(StoreFrame(seq.Get(), 0, rows.data(), LONG(rows.size())), S_OK);
    EXPECT_TRUE(FileExists(folder + "/long1.bmp"));
    EXPECT_FALSE(FileExists(folder + "/long1.bmp.tmp"));
}

// Quads are wider than triples, so a conversion in place has to run from the last colour to the
// first. From the front, the first quad's fourth byte would overwrite byte 3, the red of the
// second triple, before it was read.
TEST(ColourTables, RgbToQuadsGrowsInPlace)
{
    for (LONG c : {1, 2, 3, 256}) {
        Bytes table(size_t(c) * 4, 0xCC);
        for (size_t i = 0; i < size_t(c) * 3; i++)
            table[i] = uint8_t(i * 7 + 1);
        // Worked out before either call, because the conversion in place destroys the triples.
        // Red, green, blue becomes blue, green, red and a zero.
        Bytes expected(size_t(c) * 4);
        for (size_t t = 0; t < size_t(c); t++) {
            expected[4 * t] = table[3 * t + 2];
            expected[4 * t + 1] = table[3 * t + 1];
            expected[4 * t + 2] = table[3 * t];
            expected[4 * t + 3] = 0;
        }
        // This call comes first while the table is still intact; the second one writes over its
        // own source.
        Bytes separate(size_t(c) * 4, 0xCC);
        EXPECT_EQ(RgbToQuads(table.data(), reinterpret_cast<RGBQUAD*>(separate.data()), c), S_OK);
        EXPECT_EQ(separate, expected) << c;
        EXPECT_EQ(RgbToQuads(table.data(), reinterpret_cast<RGBQUAD*>(table.data()), c), S_OK);
        EXPECT_EQ(table, expected) << c << " in place";
    }
}

TEST(ColourTables, QuadsToRgbFillsAllOf768Bytes)
{
    // More than 256 colours, so that the case of 300 has real entries past the limit. The fourth
    // byte, 0x77, must not reach the output.
    std::vector<RGBQUAD> quads(300);
    for (size_t i = 0; i < quads.size(); i++)
        quads[i] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 0x77};
    // The count is held between 0 and 256: -5 writes no colours and 300 writes 256, which fills
    // the 768 bytes exactly.
    const struct {
        LONG c;
        size_t cTriples;
    } aCases[] = {{16, 16}, {0, 0}, {-5, 0}, {256, 256}, {300, 256}};
    for (const auto& c : aCases) {
        // Filled with 0xCC so that untouched bytes show. With 16 colours the first 48 bytes are
        // triples and the other 720 must be set to zero.
        Bytes rgb(768, 0xCC);
        QuadsToRgb(quads.data(), rgb.data(), c.c);
        Bytes expected(768, 0);
        for (size_t t = 0; t < c.cTriples; t++) {
            expected[3 * t] = quads[t].rgbRed;
            expected[3 * t + 1] = quads[t].rgbGreen;
            expected[3 * t + 2] = quads[t].rgbBlue;
        }
        EXPECT_EQ(rgb, expected) << c.c;
    }
}
