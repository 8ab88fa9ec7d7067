// The GIF writer: fixed layout, pixel order, the colour table, the LZW stream and its sub-blocks.
#include "tests/support/test_support.h"
#include "tests/unit/gif_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Builds bitmap frames, has the GIF writer put them into a temporary file, and checks the file's
// bytes, its LZW codes or the pixels that the reader gets back. Write sets the format on the
// fixture's sequence before it runs the writer; ParseSubBlocks then strips the file to its code
// stream for ClearPoints, while Decode turns the whole file back into top-down rows to compare
// with TopDown. NextRandom draws from one global seed that the tests share, so its pixels depend
// on what ran before; MixedRows carries its own seed because hashes are pinned on its output. The
// offset is 13 header bytes + 768 of table + 10 of image descriptor + 1 of code size.
constexpr size_t kDataOffset = 792;  // first sub-block: the table always has 256 entries

// Entry i of the tables handed to the writer; the reserved byte is dropped.
RGBQUAD EntryColor(int i) { return {BYTE(i * 3), BYTE(i * 5 + 1), BYTE(255 - i), 0x77}; }

// clrUsed is what the header claims and cEntries is how many entries really follow it, so that the
// two can disagree; cbHeader likewise sets biSize apart from the usual 40.
Bytes Format(LONG cx, LONG cy, WORD bitCount, DWORD clrUsed, LONG cEntries, DWORD compression = BI_RGB,
             DWORD cbHeader = 40)
{
    BITMAPINFOHEADER h = MakeInfoHeader(cx, cy, bitCount);
    h.biSize = cbHeader;
    h.biCompression = compression;
    h.biClrUsed = clrUsed;
    return BuildFormatBlock(h, int(cEntries), EntryColor);
}

// Room for a palette directly behind a 40-byte header, which is where ReduceTo8Bits puts the one
// it makes.
struct Header24 {
    BITMAPINFOHEADER h;
    RGBQUAD q[256];
};

// Cuts the block to cb bytes, which leaves biSize claiming more than the block holds; a cb past
// the end would add zeros instead.
Bytes Prefix(Bytes b, size_t cb)
{
    b.resize(cb);
    return b;
}

// The generator's state lives on between tests, so tests that use it must work out what they
// expect from the pixels drawn and not from fixed numbers.
uint32_t g_seed = 12345;
BYTE NextRandom()
{
    g_seed = g_seed * 1103515245 + 12345;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after very short periods.
    return BYTE(g_seed >> 16);
}

// Bottom-up rows of an 8-bit frame whose pads hold 0xEE, so that a pad that is encoded shows.
Bytes NoisyRows(LONG cx, LONG cy, int cColors)
{
    // Rounds up to a multiple of four: a width of 5 gives rows of 8 bytes, three of them pads.
    LONG stride = (cx + 3) & ~3;
    Bytes b(size_t(stride * cy), 0xEE);
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            b[size_t(y * stride + x)] = BYTE(NextRandom() % cColors);
    return b;
}

struct SubBlocks {
    std::vector<size_t> sizes;
    Bytes data;
    size_t end;  // offset after the block terminator
};

// Joins the data of the sub-blocks and keeps their sizes. For a 2 x 2 frame the length 7 stands at
// 792, the terminator at 800, and end becomes 801. A file that stops before its terminator gives
// an end past the file's size, so a comparison with the size fails.
SubBlocks ParseSubBlocks(const Bytes& file)
{
    SubBlocks s = {};
    size_t i = kDataOffset;
    while (i < file.size() && file[i] != 0) {
        size_t cb = file[i];
        EXPECT_LE(i + 1 + cb, file.size());
        // EXPECT_LE only records the failure, so the loop has to stop by itself before the insert
        // would read past the file.
        if (i + 1 + cb > file.size())
            break;
        s.sizes.push_back(cb);
        s.data.insert(s.data.end(), file.begin() + long(i + 1), file.begin() + long(i + 1 + cb));
        i += 1 + cb;
    }
    s.end = i + 1;
    return s;
}

// Reads 8-bit LZW codes as a decoder does, its code width growing once entry 2^width - 1 is defined.
// For each clear after the first, the number of the pending entry when it came.
std::vector<UINT> ClearPoints(const Bytes& data, std::vector<UINT>* pcodes)
{
    std::vector<UINT> points;
    // 256 is the clear code and 257 the end code. The first code after a clear defines nothing and
    // only moves next to 258, the first entry then pending.
    UINT next = 257, bits = 9, limit = 512;
    size_t bit = 0;
    bool fFirst = true;
    while (bit + bits <= data.size() * 8) {
        UINT code = 0;
        // Bits come lowest first, both within a byte and within a code, so a code may straddle two
        // or three bytes.
        for (UINT k = 0; k < bits; k++, bit++)
            code |= UINT((data[bit / 8] >> (bit % 8)) & 1) << k;
        pcodes->push_back(code);
        if (code == 257)
            break;
        if (code == 256) {
            if (!fFirst)
                points.push_back(next);
            fFirst = false;
            // Width and limit must go back together with the number, as the codes after a clear
            // are 9 bits wide again.
            next = 257, bits = 9, limit = 512;
        } else if (++next == limit && limit < 4096) {
            // The width goes from 9 to 12 bits as next reaches 512, 1024 and 2048; at 4096 it
            // stays at 12, the widest code GIF allows, and next stands still only if a clear
            // comes.
            limit *= 2;
            bits++;
        }
    }
    return points;
}

class GifWrite : public ::testing::Test {
protected:
    // The snapshot is taken after SetFormat, so that the sequence's own format block does not
    // count as a leak. The file is read back whatever the result, which lets a test look at what a
    // refused frame left behind.
    HRESULT Write(const Bytes& format, const Bytes& bits, Bytes* pfile)
    {
        m_seq.SetFormat(format);
        std::string path = m_dir.File("frame.gif");
        ResourceSnapshot before = TakeSnapshot();
        HRESULT hr = WriteToFile(&m_seq, WriteGifFrame, path, bits);
        ExpectNoLeaks(before, m_seq);
        *pfile = ReadFileBytes(path);
        return hr;
    }
    // Decodes with our reader: the frame's top-down pixels.
    Bytes Decode(const Bytes& file, LONG* pcx = nullptr, LONG* pcy = nullptr)
    {
        // A sequence of its own, so that nothing of the writer's format or frame can reach the
        // decoded picture.
        CTestSequence seq;
        EXPECT_EQ(ReadFromBytes(&seq, ReadGifFrame, file), S_OK);
        if (seq->m_frame.m_lpBits == nullptr)
            return {};
        const BITMAPINFOHEADER& h = seq.Header();
        if (pcx)
            *pcx = h.biWidth;
        if (pcy)
            *pcy = h.biHeight;
        LONG stride = (h.biWidth + 3) & ~3;
        Bytes bits = seq.Bits(), out;
        // The reader's frame is bottom-up, so its last row in memory is the top one; copying
        // biWidth bytes leaves the pads out.
        for (LONG y = h.biHeight - 1; y >= 0; y--)
            out.insert(out.end(), bits.begin() + stride * y, bits.begin() + stride * y + h.biWidth);
        return out;
    }

    CTempDir m_dir;
    CTestSequence m_seq;
};

// The picture that Decode should give for bottom-up 8-bit rows: last row first, without pads.
Bytes TopDown(const Bytes& rows, LONG cx, LONG cy)
{
    LONG stride = (cx + 3) & ~3;
    Bytes out;
    for (LONG y = cy - 1; y >= 0; y--)
        out.insert(out.end(), rows.begin() + stride * y, rows.begin() + stride * y + cx);
    return out;
}

}  // namespace

TEST_F(GifWrite, TwoByTwoFrameIsWrittenTopRowFirst)
{
    Bytes file;
    ASSERT_EQ(Write(Format(2, 2, 8, 16, 16), {1, 2, 0xEE, 0xEE, 3, 4, 0xEE, 0xEE}, &file), S_OK);
    const Bytes head = {'G', 'I', 'F', '8', '7', 'a', 2, 0, 2, 0, 0xF7, 0, 0};
    // One length byte and 7 data bytes, then the block terminator and the trailer.
    ASSERT_EQ(file.size(), kDataOffset + 8 + 2);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), head);
    for (int i = 0; i < 256; i++) {
        Bytes rgb(file.begin() + 13 + 3 * i, file.begin() + 16 + 3 * i);
        // The file holds red, green, blue where RGBQUAD holds blue, green, red. The parentheses
        // keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(rgb, i < 16 ? (Bytes{BYTE(255 - i), BYTE(i * 5 + 1), BYTE(i * 3)}) : (Bytes{0, 0, 0})) << i;
    }
    // The image covers the whole screen from 0, 0. The top bit of 0x07 is clear, so no local
    // colour table comes between the descriptor and the code size of 8.
    EXPECT_EQ(Bytes(file.begin() + 781, file.begin() + kDataOffset), (Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x07, 8}));
    // clear, 3, 4, 1, 2, end: six 9-bit codes, least significant bit first, in one sub-block.
    uint64_t packed = 0;
    const UINT codes[] = {256, 3, 4, 1, 2, 257};
    // Six codes of 9 bits make 54 bits, which fill six bytes and six bits of a seventh.
    for (int i = 0; i < 6; i++)
        packed |= uint64_t(codes[i]) << (9 * i);
    Bytes tail = {7};
    for (int i = 0; i < 7; i++)
        tail.push_back(BYTE(packed >> (8 * i)));
    tail.push_back(0x00);
    tail.push_back(0x3B);
    EXPECT_EQ(Bytes(file.begin() + kDataOffset, file.end()), tail);
}

// The entries taken are the least of 256, the count claimed and the count present: 200 claimed
// with 10 present gives 10. The rest of the table is zero, and a block with no entries at all is
// still written.
TEST_F(GifWrite, ColourTableComesFromTheEntriesPresent)
{
    struct Case {
        const char* name;
        Bytes format;
        int cFromFormat;
    } cases[] = {
        {"biClrUsed 0 takes 256", Format(1, 1, 8, 0, 256), 256},
        {"biClrUsed above 256 keeps 256", Format(1, 1, 8, 300, 300), 256},
        {"fewer entries present than biClrUsed", Format(1, 1, 8, 200, 10), 10},
        {"a longer header places the entries after it", Format(1, 1, 8, 20, 20, BI_RGB, 124), 20},
        {"a header longer than the format block", Prefix(Format(1, 1, 8, 20, 0, BI_RGB, 200), 40), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        ASSERT_EQ(Write(c.format, {0, 0, 0, 0}, &file), S_OK);
        ASSERT_GE(file.size(), kDataOffset);
        for (int i = 0; i < 256; i++) {
            Bytes rgb(file.begin() + 13 + 3 * i, file.begin() + 16 + 3 * i);
            EXPECT_EQ(rgb, i < c.cFromFormat ? (Bytes{BYTE(255 - i), BYTE(i * 5 + 1), BYTE(i * 3)}) : (Bytes{0, 0, 0}))
                << i;
        }
    }
}

// In the cases refused for their pixel format or sides, the buffer is as large as the frame would
// need, so its size cannot be the cause. The short buffers miss by one byte: 5 x 3 at 8 bits needs
// 3 rows of 8, that is 24, and at 24 bits 3 rows of 16, that is 48.
TEST_F(GifWrite, RefusedFramesLeaveTheFileEmpty)
{
    struct Case {
        const char* name;
        Bytes format;
        size_t cbBits;
        HRESULT hr;
    } cases[] = {
        {"4 bits", Format(4, 2, 4, 16, 16), 8, AVIERR_BADFORMAT},
        {"16 bits", Format(4, 2, 16, 0, 0), 16, AVIERR_BADFORMAT},
        {"32 bits", Format(4, 2, 32, 0, 0), 32, AVIERR_BADFORMAT},
        {"run lengths", Format(4, 2, 8, 0, 256, 1), 8, AVIERR_BADFORMAT},
        {"width 0", Format(0, 2, 8, 0, 256), 8, AVIERR_BADFORMAT},
        {"height 0", Format(4, 0, 8, 0, 256), 8, AVIERR_BADFORMAT},
        {"width above 65535", Format(65536, 1, 8, 0, 256), 65536, AVIERR_BADFORMAT},
        {"a short header", Format(4, 2, 8, 0, 0, BI_RGB, 12), 8, AVIERR_BADFORMAT},
        {"a format block shorter than a header", Bytes(20, 0), 8, AVIERR_BADFORMAT},
        {"a buffer one byte short", Format(5, 3, 8, 0, 256), 23, AVIERR_BADPARAM},
        {"a 24-bit buffer one byte short", Format(5, 3, 24, 0, 0), 47, AVIERR_BADPARAM},
        {"a top-down buffer one byte short", Format(5, -3, 8, 0, 256), 23, AVIERR_BADPARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        EXPECT_EQ(Write(c.format, Bytes(c.cbBits, 1), &file), c.hr);
        EXPECT_TRUE(file.empty());
    }
}

TEST_F(GifWrite, LongFramesClearAfterCode4096AndKeepTheirSubBlocks)
{
    // Noise in 256 colours makes few long strings, so the 45150 pixels fill the table several
    // times over. Rows of 301 pixels have three pads each, which would shift the decoded picture
    // if they were encoded.
    const LONG cx = 301, cy = 150;
    Bytes rows = NoisyRows(cx, cy, 256), file;
    ASSERT_EQ(Write(Format(cx, cy, 8, 0, 256), rows, &file), S_OK);
    SubBlocks s = ParseSubBlocks(file);
    ASSERT_FALSE(s.sizes.empty());
    // The last sub-block holds what is left and may have any size. Writing the bound as i + 1
    // avoids taking 1 from an unsigned size.
    for (size_t i = 0; i + 1 < s.sizes.size(); i++)
        EXPECT_TRUE(s.sizes[i] == 254 || s.sizes[i] == 255) << "sub-block " << i << ": " << s.sizes[i];
    // Only the trailer may follow the block terminator.
    EXPECT_EQ(s.end + 1, file.size());
    EXPECT_EQ(file.back(), 0x3B);
    std::vector<UINT> codes;
    std::vector<UINT> points = ClearPoints(s.data, &codes);
    EXPECT_GE(points.size(), 3u);
    for (UINT p : points)
        EXPECT_EQ(p, 4096u) << "a clear before the table was full";
    EXPECT_EQ(codes.front(), 256u);
    EXPECT_EQ(codes.back(), 257u);
    EXPECT_EQ(Decode(file), TopDown(rows, cx, cy));
}

TEST_F(GifWrite, FullLastSubBlockIsSplit255And1)
{
    // Look for a frame length whose codes end with 256 bytes to flush; it needs codes of 10 bits or more.
    Bytes pixels;
    // The noise is drawn once, so that each length tried is a longer piece of the same row and the
    // end of the code stream moves on by small steps.
    for (int i = 0; i < 6000; i++)
        pixels.push_back(NextRandom());
    bool fFound = false;
    for (LONG cx = 1500; cx < 6000 && !fFound; cx++) {
        Bytes rows(pixels.begin(), pixels.begin() + cx);
        rows.resize(size_t((cx + 3) & ~3), 0);
        Bytes file;
        ASSERT_EQ(Write(Format(cx, 1, 8, 0, 256), rows, &file), S_OK);
        SubBlocks s = ParseSubBlocks(file);
        ASSERT_GE(s.sizes.size(), 2u);
        // A remainder of 256 bytes is one more than a length byte can state, hence sub-blocks of
        // 255 and 1.
        if (s.sizes.back() != 1 || s.sizes[s.sizes.size() - 2] != 255)
            continue;
        fFound = true;
        // The single data byte is compared with itself, as its value depends on the noise;
        // decoding the file is what checks it.
        EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{1, file[file.size() - 3], 0x00, 0x3B}));
        EXPECT_EQ(Decode(file), Bytes(rows.begin(), rows.begin() + cx));
    }
    // Without this the test would pass when no length met the case.
    EXPECT_TRUE(fFound);
}

TEST_F(GifWrite, PairWithoutAFreeSlotStartsTheTableAgain)
{
    Bytes pixels = ProbeExhaustingPixels();
    // After a clear the pending entry is 257 plus the codes read, and a code stands for at least
    // one pixel. Fewer than 3839 pixels therefore cannot reach 4096, so a clear in this frame can
    // only come from the missing slot.
    ASSERT_LT(pixels.size(), 3839u);  // the table is not full yet
    LONG cx = LONG(pixels.size());
    Bytes rows = pixels, file;
    rows.resize(size_t((cx + 3) & ~3), 0);
    ASSERT_EQ(Write(Format(cx, 1, 8, 0, 256), rows, &file), S_OK);
    std::vector<UINT> codes;
    std::vector<UINT> points = ClearPoints(ParseSubBlocks(file).data, &codes);
    // One clear besides the one that opens the stream, which ClearPoints leaves out.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_LT(points[0], 4096u);
    EXPECT_EQ(Decode(file), pixels);
}

// The single colour makes the strings grow by one pixel at a time and use codes the decoder has
// not completed yet: after 0 comes 258, which is still pending there. The single column has three
// pads after every pixel.
TEST_F(GifWrite, FramesOfEveryShapeDecodeToTheirPixels)
{
    struct Case {
        const char* name;
        LONG cx;
        LONG cy;
        int cColors;
    } cases[] = {
        {"one pixel", 1, 1, 256},  {"width 5", 5, 7, 256},     {"one column", 1, 300, 4},
        {"one colour", 64, 64, 1}, {"two colours", 37, 41, 2}, {"wide", 2000, 3, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rows = NoisyRows(c.cx, c.cy, c.cColors), file;
        ASSERT_EQ(Write(Format(c.cx, c.cy, 8, 0, 256), rows, &file), S_OK);
        LONG cx = 0, cy = 0;
        EXPECT_EQ(Decode(file, &cx, &cy), TopDown(rows, c.cx, c.cy));
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(cy, c.cy);
    }
}

TEST_F(GifWrite, TopDownFrameIsTheSameFileAsItsBottomUpTwin)
{
    // A 24-bit frame's error runs up the picture whichever way its rows lie in memory.
    const LONG cx = 13, cy = 9;
    for (WORD bitCount : {8, 24}) {
        SCOPED_TRACE(bitCount);
        const LONG stride = LONG(DibStride(cx, bitCount));
        Bytes rows(size_t(stride * cy)), flipped;
        for (BYTE& b : rows)
            b = NextRandom();
        // Copies whole rows, pads included, from the last in memory to the first, which gives the
        // same picture for a negative height.
        for (LONG y = cy - 1; y >= 0; y--)
            flipped.insert(flipped.end(), rows.begin() + stride * y, rows.begin() + stride * (y + 1));
        Bytes bottomUp, topDown;
        ASSERT_EQ(Write(Format(cx, cy, bitCount, 0, bitCount == 8 ? 256 : 0), rows, &bottomUp), S_OK);
        ASSERT_EQ(Write(Format(cx, -cy, bitCount, 0, bitCount == 8 ? 256 : 0), flipped, &topDown), S_OK);
        EXPECT_EQ(topDown, bottomUp);
    }
}

TEST_F(GifWrite, TwentyFourBitFramesAreReducedWithoutTouchingTheHostsPixels)
{
    const LONG cx = 7, cy = 5, stride = 24;
    Bytes rows(size_t(stride * cy));
    for (BYTE& b : rows)
        b = NextRandom();
    const Bytes original = rows;

    // What the reduction gives for the frame.
    Header24 header = {};
    // The expected indices come from calling the reduction directly on the same rows, so this test
    // checks that the writer uses it faithfully, not how good its colours are.
    Bytes fmt = Format(cx, cy, 24, 0, 0);
    memcpy(&header.h, fmt.data(), 40);
    Bytes indices(size_t(8 * cy));
    ASSERT_EQ(ReduceTo8Bits(&header.h, rows.data(), indices.data()), S_OK);

    struct Case {
        const char* name;
        Bytes format;
    } cases[] = {
        {"40-byte header", Format(cx, cy, 24, 0, 0)},
        {"124-byte header", Format(cx, cy, 24, 0, 0, BI_RGB, 124)},
        {"entries after the header are not used", Format(cx, cy, 24, 16, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        ASSERT_EQ(Write(c.format, rows, &file), S_OK);
        // The rows belong to the host and are passed again for the next case, so a writer that
        // reduced them in place would also spoil the cases after it.
        EXPECT_EQ(rows, original);
        EXPECT_EQ(Decode(file), TopDown(indices, cx, cy));
        for (int i = 0; i < 256; i++) {
            // The table must be the reduction's fixed palette even in the case whose format brings
            // 16 entries of its own.
            const RGBQUAD& q = g_aReducePalette[i];
            EXPECT_EQ(Bytes(file.begin() + 13 + 3 * i, file.begin() + 16 + 3 * i),
                      (Bytes{q.rgbRed, q.rgbGreen, q.rgbBlue}));
        }
    }
    // A top-down frame reads only its own rows.
    Bytes file;
    ASSERT_EQ(Write(Format(cx, -cy, 24, 0, 0), rows, &file), S_OK);
    LONG cxOut = 0, cyOut = 0;
    // Checks the sides and the pixel count alone; the reader gives a positive height although the
    // frame was written with a negative one.
    EXPECT_EQ(Decode(file, &cxOut, &cyOut).size(), size_t(cx * cy));
    EXPECT_EQ(cyOut, cy);
}

TEST_F(GifWrite, StoredFrameLoadsBackAsTheReducedFrame)
{
    const LONG cx = 6, cy = 4, stride = 20;
    Bytes rows(size_t(stride * cy));
    for (BYTE& b : rows)
        b = NextRandom();
    Header24 reduced = {};
    Bytes fmt = Format(cx, cy, 24, 0, 0);
    memcpy(&reduced.h, fmt.data(), 40);
    Bytes indices(size_t(8 * cy));
    ASSERT_EQ(ReduceTo8Bits(&reduced.h, rows.data(), indices.data()), S_OK);

    std::u16string path = Widen(m_dir.File("clip0001.gif"));
    // Storing and loading go through the sequence's frame pattern here, so frame 0 must lead both
    // calls to the same file.
    SetFramePattern(m_seq.Get(), reinterpret_cast<LPCWSTR>(path.c_str()));
    m_seq.SetFormat(fmt);
    ResourceSnapshot before = TakeSnapshot();
    ASSERT_EQ(StoreFrame(m_seq.Get(), 0, rows.data(), LONG(rows.size())), S_OK);
    ASSERT_EQ(LoadFrame(m_seq.Get(), 0, TRUE), S_OK);
    ExpectNoLeaks(before, m_seq);
    // Loading replaces the sequence's 24-bit format with the 8-bit one of the file.
    EXPECT_EQ(m_seq.Header().biBitCount, 8);
    EXPECT_EQ(m_seq.Header().biClrUsed, 256u);
    EXPECT_EQ(memcmp(m_seq.Colors(), reduced.q, sizeof(reduced.q)), 0);
    // Compares whole rows of 8 bytes, so the two pads after each 6 pixels must agree too.
    EXPECT_EQ(m_seq.Bits(), indices);
}

namespace {

// Rows of a frame with flat runs, gradients and noise, from a fixed seed, pads included.
Bytes MixedRows(LONG cx, LONG cy, WORD bitCount, uint32_t seed)
{
    LONG stride = ((cx * bitCount / 8) + 3) & ~3;
    Bytes b(size_t(stride * cy));
    for (LONG y = 0; y < cy; y++) {
        for (LONG i = 0; i < stride; i++) {
            // The seed moves on for flat bytes as well; stepping it only where noise is used would
            // change the frames and with them the pinned hashes.
            seed = seed * 1103515245 + 12345;
            BYTE noise = BYTE(seed >> 16);
            BYTE v = (y / 8 + i / 16) % 3 == 0 ? BYTE(40) : (y % 5 == 0 ? noise : BYTE(i + y + noise % 4));
            b[size_t(y * stride + i)] = v;
        }
    }
    return b;
}

}  // namespace

// The whole files, pinned: the encoder's and the reduction's speed work must leave every byte
// as it was.
TEST_F(GifWrite, VariedFramesKeepTheirExactBytes)
{
    // A size can be checked by hand for one pixel: clear, pixel and end are 27 bits, so 4 bytes,
    // and 792 + 1 + 4 + 2 = 799. The hash also catches a different but valid encoding, such as a
    // clear that comes at another code.
    struct Case {
        LONG cx, cy;
        WORD bitCount;
        uint32_t seed;
        size_t cbFile;
        uint64_t hash;
    } cases[] = {
        {1, 1, 8, 1, 799, 0xc6631a0b308f8307ull},
        {13, 7, 8, 2, 812, 0xf233fe77413c4c80ull},
        {301, 203, 8, 3, 43737, 0x64f37a996844100eull},
        {640, 96, 8, 4, 44258, 0xb62e242acf2a6f9aull},
        {1, 1, 24, 5, 799, 0x7454615b3bab0e9full},
        {37, 11, 24, 6, 1042, 0x471d06c570d7d5e9ull},
        {320, 150, 24, 7, 29709, 0xb37fdf977565014aull},
        {1024, 3, 24, 8, 2892, 0xc91372e66ce54433ull},
        // Top-down frames, odd widths whose rows end in pads, frames long enough for many clears.
        {299, -117, 8, 9, 25468, 0xa069549d805a1328ull},
        {333, -45, 24, 10, 9926, 0x92d3a36773bf50d1ull},
        {3, 200, 24, 11, 1163, 0x6c88b42f51f30eb7ull},
        {1001, 61, 24, 12, 37317, 0x6bc6f2e4a488fe83ull},
        {515, 400, 8, 13, 146402, 0x5914795ceb81731cull},
        {257, 129, 24, 14, 20884, 0xddceea96f42358caull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << "x" << c.bitCount);
        Bytes file;
        // The sign of the height goes into the format only; MixedRows needs the number of rows.
        ASSERT_EQ(Write(Format(c.cx, c.cy, c.bitCount, 0, c.bitCount == 8 ? 256 : 0),
                        MixedRows(c.cx, c.cy < 0 ? -c.cy : c.cy, c.bitCount, c.seed), &file),
                  S_OK);
        EXPECT_EQ(file.size(), c.cbFile);
        EXPECT_EQ(Fnv1a(file), c.hash);
    }
}

// The clear for a pair that finds no free slot, pinned with what follows it. The run of pixels
// is laid three times behind each other, each run meeting a fresh table and the same dead end, so
// codes left over from before a clear would show; cut into rows, the strings run across the ends.
TEST_F(GifWrite, FramesThatExhaustTheProbesKeepTheirExactBytes)
{
    const Bytes run = ProbeExhaustingPixels(2);
    Bytes stream(run.begin(), run.end() - 1);  // up to the pair that finds no slot
    // The later copies drop the run's first pixel, as the last one already laid stands in its
    // place, and the run's last pixel comes once, at the very end. A run of n pixels thus gives 3n
    // - 4.
    for (int i = 0; i < 2; i++)
        stream.insert(stream.end(), run.begin() + 1, run.end() - 1);
    stream.push_back(run.back());
    struct Case {
        LONG cx, cy;
        size_t cbFile;
        uint64_t hash;
    } cases[] = {
        {LONG(stream.size()), 1, 12467, 0x7938a5f74f9ad2d2ull},
        {1000, 10, 13405, 0x85cb54a51b7d20bdull},
        {777, -12, 13123, 0x37386f86c59473f9ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy);
        LONG cRows = c.cy < 0 ? -c.cy : c.cy;
        const size_t stride = DibStride(c.cx, 8);
        Bytes rows(stride * size_t(cRows), 0xEE), picture, file;
        for (size_t i = 0; i < size_t(c.cx) * size_t(cRows); i++) {
            // Picture order: the first pixels are the top row, which lies last in a bottom-up frame.
            size_t y = i / size_t(c.cx), x = i % size_t(c.cx);
            // With 10 rows, picture row 0 goes to memory row 9 when bottom-up and to memory row 0
            // when top-down.
            size_t yMemory = c.cy < 0 ? y : size_t(cRows) - 1 - y;
            // A picture larger than the stream is filled up with a simple ramp, whose codes may
            // bring further clears; that is why at least three are asked for and only the first
            // three compared.
            picture.push_back(i < stream.size() ? stream[i] : BYTE(i * 7));
            rows[yMemory * stride + x] = picture.back();
        }
        ASSERT_EQ(Write(Format(c.cx, c.cy, 8, 0, 256), rows, &file), S_OK);
        std::vector<UINT> codes;
        std::vector<UINT> points = ClearPoints(ParseSubBlocks(file).data, &codes);
        ASSERT_GE(points.size(), 3u);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(points[size_t(i)], points[0]) << "clear " << i;
        EXPECT_LT(points[0], 4096u);
        EXPECT_EQ(file.size(), c.cbFile);
        EXPECT_EQ(Fnv1a(file), c.hash);
        EXPECT_EQ(Decode(file), picture);
    }
}
