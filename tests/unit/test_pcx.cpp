// PCX frames: the layouts read, their colour tables, the run-length coding both ways, refused and
// truncated files, and the files written.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// The header fields a test varies. The case tables fill it by position, so the order of the fields
// matters. PcxFile casts the sizes to 16 bits without a check, so a case can hold values the
// format forbids: cx = -3 or cbLine = 0x8000 goes into the file as a negative word.
struct PcxShape {
    uint8_t bVersion;
    uint8_t bBitsPerPixel;
    uint8_t cPlanes;
    int cx;
    int cy;
    int cbLine;  // bytes per line of one plane
    int x0 = 0;  // Xmin and Ymin
    int y0 = 0;
};

// Header palette entry i, distinct from every other table the tests use.
RGBQUAD HeaderColor(int i) { return {uint8_t(3 * i + 1), uint8_t(200 - 8 * i), uint8_t(16 * i), 0}; }
// Entry i of a 256-colour palette at the end of a file.
RGBQUAD TrailerColor(int i) { return {uint8_t(i / 2), uint8_t(255 - i), uint8_t(i), 0}; }

// Builds the 128-byte header from the shape and puts the image bytes behind it as they are. data
// must already be run-length coded, by hand or by Literal.
Bytes PcxFile(const PcxShape& s, const Bytes& data)
{
    Bytes b = {0x0A, s.bVersion, 1, s.bBitsPerPixel};
    PutWord(&b, uint16_t(s.x0));
    PutWord(&b, uint16_t(s.y0));
    // Xmax and Ymax name the last pixel, not the one after it, hence the -1. Ten pixels from Xmin
    // 0 store 9; a width of 0 stores 0xFFFF, which is -1 as a signed word.
    PutWord(&b, uint16_t(s.x0 + s.cx - 1));
    PutWord(&b, uint16_t(s.y0 + s.cy - 1));
    PutWord(&b, 72);
    PutWord(&b, 72);
    for (int i = 0; i < 16; i++) {
        RGBQUAD q = HeaderColor(i);
        // The file has red first while RGBQUAD has blue first, so the fields are written by name
        // and not copied as a block.
        b.insert(b.end(), {q.rgbRed, q.rgbGreen, q.rgbBlue});
    }
    // Sixteen triples end at offset 64. The reserved byte goes there, the planes at 65, the bytes
    // per line at 66 and the palette kind at 68.
    b.push_back(0);
    b.push_back(s.cPlanes);
    PutWord(&b, uint16_t(s.cbLine));
    PutWord(&b, 1);
    b.resize(128, 0xEE);  // filler the reader must not take for anything
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Appends the marker and 256 red, green, blue triples, 769 bytes in all. The marker is a parameter
// so that a test can also give one that does not announce a palette. The file is taken by value,
// so the caller's copy stays as it was.
Bytes WithTrailerPalette(Bytes file, uint8_t bMarker)
{
    file.push_back(bMarker);
    for (int i = 0; i < 256; i++) {
        RGBQUAD q = TrailerColor(i);
        file.insert(file.end(), {q.rgbRed, q.rgbGreen, q.rgbBlue});
    }
    return file;
}

// Codes bytes without runs: every byte that looks like a count goes out as a run of one.
Bytes Literal(const Bytes& line)
{
    Bytes coded;
    for (uint8_t b : line) {
        // From 0xC0 up both high bits are set and the byte would be read as a count. So 0xD0 goes
        // out as 0xC1 0xD0, while 0xBF goes out as it is.
        if (b >= 0xC0)
            coded.push_back(0xC1);
        coded.push_back(b);
    }
    return coded;
}

// Pixel rows with every pad byte zero, so that a round trip can compare whole buffers.
Bytes Pixels(LONG cx, LONG cy, WORD wBitCount, int seed)
{
    size_t cbStride = DibStride(cx, wBitCount);
    // The division is exact for 8 and 24 bits, the depths the callers pass. Five 24-bit pixels use
    // 15 bytes of a 16-byte stride, and the last byte stays zero.
    size_t cbUsed = size_t(cx) * wBitCount / 8;
    Bytes b(cbStride * size_t(cy), 0);
    for (size_t r = 0; r < size_t(cy); r++) {
        // The sum is at most 250 + 3, so the cast loses nothing. The added 3 on every fifth byte
        // breaks the even step of 7; for row 0, byte 5 and seed 5 the value is 40 + 3 = 43.
        for (size_t i = 0; i < cbUsed; i++)
            b[r * cbStride + i] = uint8_t((r * 31 + i * 7 + size_t(seed)) % 251 + (i % 5 == 0 ? 3 : 0));
    }
    return b;
}

}  // namespace

// Reads one small file for each layout and compares the header, the format size and the pixel
// bytes. One-bit planes are merged into 4-bit pixels, and three 8-bit planes into blue, green, red
// triples.
TEST(PcxRead, LayoutsDecodeToTheirRows)
{
    struct Case {
        const char* name;
        PcxShape shape;
        Bytes data;
        WORD wBitCount;
        DWORD cColors;
        Bytes bits;  // bottom row first
    };
    // Plane 0 holds the lowest bit of a pixel. With three planes 0x80, 0x40, 0xC0 the first pixel
    // has planes 0 and 2 set, 1 + 4 = 5, and the second has planes 1 and 2, 2 + 4 = 6, which packs
    // to 0x56. The surplus line bytes 9 and 99 must not reach the rows, whose padding is zero.
    const Case cases[] = {
        {"one bit, two lines", {5, 1, 1, 10, 2, 2}, Literal({0xA5, 0x80, 0x5A, 0x40}), 1, 2,
         {0x5A, 0x40, 0, 0, 0xA5, 0x80, 0, 0}},
        // Pixels 5, 15, 0, 1, 8: the first has planes 0 and 2 set.
        {"four planes of one bit", {5, 1, 4, 5, 1, 1}, Literal({0xD0, 0x40, 0xC0, 0x48}), 4, 16,
         {0x5F, 0x01, 0x80, 0x00}},
        {"three planes of one bit", {5, 1, 3, 2, 1, 1}, Literal({0x80, 0x40, 0xC0}), 4, 16, {0x56, 0, 0, 0}},
        {"two planes of one bit", {5, 1, 2, 3, 1, 1}, Literal({0xA0, 0x60}), 4, 16, {0x12, 0x30, 0, 0}},
        {"two bits, one plane", {5, 2, 1, 5, 1, 2}, Literal({0x1B, 0x80}), 2, 4, {0x1B, 0x80, 0, 0}},
        {"four bits, one plane", {5, 4, 1, 3, 1, 2}, Literal({0x12, 0x3F}), 4, 16, {0x12, 0x3F, 0, 0}},
        {"eight bits, wide lines", {5, 8, 1, 3, 1, 4}, Literal({1, 2, 3, 9}), 8, 256, {1, 2, 3, 0}},
        {"24 bits, width 5, bytes per line 6", {5, 8, 3, 5, 1, 6},
         Literal({10, 11, 12, 13, 14, 99, 20, 21, 22, 23, 24, 99, 30, 31, 32, 33, 34, 99}), 24, 0,
         {30, 20, 10, 31, 21, 11, 32, 22, 12, 33, 23, 13, 34, 24, 14, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        // Taken before the read, so that whatever the read leaves behind shows up as a difference.
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, PcxFile(c.shape, c.data)), S_OK);
        ExpectNoLeaks(before, seq);
        const BITMAPINFOHEADER& bih = seq.Header();
        EXPECT_EQ(bih.biSize, 40u);
        EXPECT_EQ(bih.biWidth, c.shape.cx);
        EXPECT_EQ(bih.biHeight, c.shape.cy);
        EXPECT_EQ(bih.biPlanes, 1);
        EXPECT_EQ(bih.biBitCount, c.wBitCount);
        EXPECT_EQ(bih.biCompression, DWORD(BI_RGB));
        EXPECT_EQ(bih.biClrUsed, c.cColors);
        EXPECT_EQ(bih.biSizeImage, c.bits.size());
        // The format block is the 40-byte header and four bytes per colour: 104 bytes for 16
        // colours and 40 for 24-bit frames, which have no table.
        EXPECT_EQ(seq->m_frame.m_cbFormat, LONG(40 + 4 * c.cColors));
        EXPECT_EQ(seq.Bits(), c.bits);
    }
}

// Checks which of four colour tables the reader picks, from the version, the depth and the marker
// in front of a trailing palette.
TEST(PcxRead, ColorTables)
{
    // Where the expected colours come from: the 16 header entries, the 256 behind the image, the
    // reader's built-in table, or the fixed pair for one-bit images.
    enum Source { kHeader, kTrailer, kDefault, kBilevel };
    struct Case {
        const char* name;
        uint8_t bVersion;
        uint8_t bBitsPerPixel;
        int cTrailerMarker;  // -1: no palette behind the image
        Source source;
    };
    // The trailing palette counts for 8 bits with version 5 and marker 0x0C; with version 4 or
    // marker 0x0B the same bytes are passed over for the header colours. Versions 0 and 3 give the
    // built-in table, and so does 0x80, which is negative as a signed byte.
    const Case cases[] = {
        {"8 bits, version 5, marked palette", 5, 8, 0x0C, kTrailer},
        {"8 bits, version 5, other marker", 5, 8, 0x0B, kHeader},
        {"8 bits, version 4: only 16 header colours", 4, 8, 0x0C, kHeader},
        {"8 bits, version 3", 3, 8, -1, kDefault},
        {"4 bits, version 5", 5, 4, -1, kHeader},
        {"4 bits, version 2", 2, 4, -1, kHeader},
        {"4 bits, version 3", 3, 4, -1, kDefault},
        {"4 bits, version 0", 0, 4, -1, kDefault},
        {"4 bits, version 0x80 counts as below 2", 0x80, 4, -1, kDefault},
        {"2 bits, version 5", 5, 2, -1, kHeader},
        {"2 bits, version 3", 3, 2, -1, kDefault},
        {"1 bit, whatever the palettes", 5, 1, 0x0C, kBilevel},
    };
    // Sixteen red, green, blue triples. The loop below swaps them into RGBQUAD order, which starts
    // with blue.
    const uint8_t abDefault[48] = {
        0x00, 0x00, 0x0E, 0x00, 0x52, 0x07, 0x2C, 0x00, 0x0E, 0x00, 0x00, 0x00, 0xF8, 0x01, 0x2C, 0x00,
        0x85, 0x0F, 0x42, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6A, 0x24, 0x9B, 0x49, 0xA1, 0x5E,
        0x90, 0x5E, 0x18, 0x5E, 0x84, 0x14, 0xD9, 0x95, 0xA0, 0x14, 0x12, 0x00, 0x06, 0x00, 0x68, 0x1F,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int cx = 4;
        // Four pixels take 4, 2, 1 and 1 bytes at 8, 4, 2 and 1 bits, rounded up to whole bytes.
        // The image bytes are all 1, a plain code, so each file decodes in full.
        Bytes file = PcxFile({c.bVersion, c.bBitsPerPixel, 1, cx, 1, (cx * c.bBitsPerPixel + 7) / 8},
                             Bytes(size_t((cx * c.bBitsPerPixel + 7) / 8), 1));
        if (c.cTrailerMarker >= 0)
            file = WithTrailerPalette(file, uint8_t(c.cTrailerMarker));
        CTestSequence seq;
        ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, file), S_OK);
        int cColors = 1 << c.bBitsPerPixel;
        ASSERT_EQ(seq->m_frame.m_cbFormat, 40 + 4 * cColors);
        for (int i = 0; i < cColors; i++) {
            // This start value remains for entries 16 to 255 of an 8-bit image that takes the
            // header or the built-in colours, as those tables end after 16.
            RGBQUAD want = {0, 0, 0, 0};  // entries the file does not give are black
            if (c.source == kTrailer)
                want = TrailerColor(i);
            else if (c.source == kBilevel)
                want = g_aBilevelQuads[i];
            else if (i < 16 && c.source == kHeader)
                want = HeaderColor(i);
            else if (i < 16)
                want = {abDefault[3 * i + 2], abDefault[3 * i + 1], abDefault[3 * i], 0};
            EXPECT_TRUE(SameColor(seq.Colors()[i], want)) << "entry " << i;
        }
    }
}

// A file too short to hold a palette behind its image takes no marker from its image data.
TEST(PcxRead, ShortEightBitFileKeepsHeaderColors)
{
    // The file has 128 + 8 bytes, fewer than the 769 of a palette. Its first image byte is 0x0C on
    // purpose: it must come out as a pixel and must not switch the colours to a trailing palette.
    Bytes file = PcxFile({5, 8, 1, 4, 2, 4}, {0x0C, 1, 2, 3, 4, 5, 6, 7});
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, file), S_OK);
    EXPECT_TRUE(SameColor(seq.Colors()[0], HeaderColor(0)));
    EXPECT_TRUE(SameColor(seq.Colors()[15], HeaderColor(15)));
    EXPECT_EQ(seq.Bits(), Bytes({4, 5, 6, 7, 0x0C, 1, 2, 3}));
}

// Feeds hand-made codes to the reader. A run may go from one plane to the next within a line, but
// one that goes past the end of the whole line is refused, even where a further line would have
// room for it.
TEST(PcxRead, RunLengthLines)
{
    struct Case {
        const char* name;
        PcxShape shape;
        Bytes data;
        HRESULT hr;
        Bytes bits;
    };
    // The low six bits of a count are the length: 0xC3 0x10 gives three bytes of 0x10. 0xC0 0x77
    // gives none but still uses up its value, so 0xC4 is read as the next count. Three planes of
    // two bytes make one line of six, which 0xC6 fills exactly.
    const Case cases[] = {
        {"run of three", {5, 8, 1, 4, 1, 4}, {0xC3, 0x10, 0x05}, S_OK, {0x10, 0x10, 0x10, 0x05}},
        {"run of none reads its value", {5, 8, 1, 4, 1, 4}, {0xC0, 0x77, 0xC4, 0x01}, S_OK, {1, 1, 1, 1}},
        {"run of 63", {5, 8, 1, 63, 1, 63}, {0xFF, 0x21}, S_OK, [] {
             // A row of 63 pixels is padded to 64 bytes, and the pad byte must come out zero
             // although the run's value is 0x21.
             Bytes b(64, 0x21);
             b[63] = 0;
             return b;
         }()},
        {"run crosses planes", {5, 8, 3, 2, 1, 2}, {0xC6, 0x07}, S_OK, {7, 7, 7, 7, 7, 7, 0, 0}},
        {"run past the line", {5, 8, 1, 4, 1, 4}, {0xC5, 0x01}, AVIERR_FILEREAD, {}},
        {"run past the line after bytes", {5, 8, 1, 4, 1, 4}, {0x01, 0x02, 0xC3, 0x05}, AVIERR_FILEREAD, {}},
        {"run into the next line", {5, 8, 1, 2, 2, 2}, {0xC4, 0x01}, AVIERR_FILEREAD, {}},
        {"count without its value", {5, 8, 1, 4, 1, 4}, {0x01, 0x02, 0xC2}, AVIERR_FILEREAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, PcxFile(c.shape, c.data)), c.hr);
        ExpectNoLeaks(before, seq);
        // The failing cases have no expected pixels, so their bits are left out of the comparison.
        if (c.hr == S_OK) {
            EXPECT_EQ(seq.Bits(), c.bits);
        }
    }
}

TEST(PcxRead, RefusesHeadersThatBreakTheFormat)
{
    struct Case {
        const char* name;
        PcxShape shape;
    };
    // The short lines are one byte too small: 5 pixels of 4 bits need 3 bytes and get 2, and 17
    // pixels of 1 bit need 3 and get 2. The other cases give sizes of zero or below, or pair a
    // depth with a number of planes that the reader does not take.
    const Case cases[] = {
        {"width 0", {5, 8, 1, 0, 2, 4}},
        {"negative width", {5, 8, 1, -3, 2, 4}},
        {"height 0", {5, 8, 1, 4, 0, 4}},
        {"negative height", {5, 8, 1, 4, -7, 4}},
        {"bytes per line 0", {5, 8, 1, 4, 2, 0}},
        {"negative bytes per line", {5, 8, 1, 4, 2, 0x8000}},
        {"8 bits, bytes per line short of the width", {5, 8, 1, 9, 2, 8}},
        {"24 bits, bytes per line short of the width", {5, 8, 3, 5, 2, 4}},
        {"4 bits, bytes per line short of the width", {5, 4, 1, 5, 2, 2}},
        {"1 bit, bytes per line short of the width", {5, 1, 4, 17, 2, 2}},
        {"8 bits in four planes", {5, 8, 4, 4, 2, 4}},
        {"2 bits in two planes", {5, 2, 2, 4, 2, 4}},
        {"4 bits in four planes", {5, 4, 4, 4, 2, 4}},
        {"16 bits", {5, 16, 1, 4, 2, 8}},
        {"1 bit in five planes", {5, 1, 5, 4, 2, 4}},
        {"no planes", {5, 8, 0, 4, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        // The 64 plain bytes would fill the image of any case with positive sizes, the largest
        // needing 40. So AVIERR_BADFORMAT comes from the header and not from running out of data.
        EXPECT_EQ(ReadFromBytes(&seq, ReadPcxFrame, PcxFile(c.shape, Bytes(64, 1))), AVIERR_BADFORMAT);
        ExpectNoLeaks(before, seq);
    }
}

// Sizes no file of this length could hold end before anything is allocated.
TEST(PcxRead, AbsurdSizesEndBeforeAllocating)
{
    struct Case {
        const char* name;
        PcxShape shape;
        HRESULT hr;
    };
    // The first two images are too large to describe: 32768 bytes a row times 65536 rows is
    // 2147483648, one more than a signed 32-bit size holds. The last two have a size that fits,
    // but 1000 bytes of code, at most 63 bytes out for two in, cannot fill them. Ymin -32768 lets
    // 65536 rows end at Ymax 32767.
    const Case cases[] = {
        {"24 bits, 32767 by 32767", {5, 8, 3, 32767, 32767, 32767}, AVIERR_MEMORY},
        {"8 bits, 32767 by 65536", {5, 8, 1, 32767, 65536, 32767, 0, -32768}, AVIERR_MEMORY},
        {"8 bits, 16000 by 16000, few bytes", {5, 8, 1, 16000, 16000, 16000}, AVIERR_FILEREAD},
        {"1 bit, wide lines, many rows", {5, 1, 4, 8, 65536, 32767, 0, -32768}, AVIERR_FILEREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        // With 0 the very first allocation fails. If the reader allocated before it compared the
        // size with the file's length, the AVIERR_FILEREAD cases would return AVIERR_MEMORY
        // instead.
        PlatformFailAllocationsAfter(0);
        HRESULT hr = ReadFromBytes(&seq, ReadPcxFrame, PcxFile(c.shape, Bytes(1000, 0xC1)));
        // The failure is switched off before the checks, so that they and the later tests can
        // allocate again.
        PlatformFailAllocationsAfter(-1);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(seq.CacheBlocks(), 0);
        ExpectNoLeaks(before, seq);
    }
}

TEST(PcxRead, TruncatedFilesFailCleanly)
{
    // Each image ends with the last byte of its code, so any shorter prefix lacks something. In
    // the 24-bit file 0xC4 1, four plain bytes and 0xC4 9 make the first line of 12, and 0xCC 7
    // makes the second.
    const Bytes files[] = {
        PcxFile({5, 1, 1, 10, 3, 2}, {0xC2, 0xA5, 0x5A, 0x11, 0xC2, 0x80}),
        PcxFile({5, 1, 4, 5, 2, 1}, Literal({0xD0, 0x40, 0xC0, 0x48, 0x10, 0x20, 0x30, 0x40})),
        PcxFile({5, 8, 3, 3, 2, 4}, {0xC4, 1, 2, 3, 4, 5, 0xC4, 9, 0xCC, 7}),
        WithTrailerPalette(PcxFile({5, 8, 1, 4, 2, 4}, {0xC4, 7, 1, 2, 0xC2, 3}), 0x0C),
    };
    for (const Bytes& file : files) {
        CTestSequence seq;
        // The whole file must read first, or the failures below would prove nothing. It also
        // leaves a frame in seq, so the cut files are read into a sequence that already holds one.
        ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, file), S_OK);
        // Leaves the palette out of the lengths tried, since a cut inside it still has the whole
        // image. 128 + 769 = 897 is the least a file with a palette can have: the last file has
        // 903 bytes and is cut below 134, while the others are shorter than 897 and count in full.
        size_t cbImage = file.size() > 769 + 128 ? file.size() - 769 : file.size();
        for (size_t cb = 0; cb < cbImage; cb++) {
            SCOPED_TRACE(cb);
            ResourceSnapshot before = TakeSnapshot();
            EXPECT_EQ(ReadFromBytes(&seq, ReadPcxFrame, Bytes(file.begin(), file.begin() + long(cb))),
                      AVIERR_FILEREAD);
            ExpectNoLeaks(before, seq);
        }
    }
}

// Each allocation in turn fails: the result is AVIERR_MEMORY with nothing left behind, except
// that without its memory copy the file is read directly.
TEST(PcxRead, AllocationFailures)
{
    Bytes file = WithTrailerPalette(PcxFile({5, 8, 1, 5, 3, 6}, {0xC6, 1, 2, 3, 4, 5, 6, 7, 0xC6, 9}), 0x0C);
    CTestSequence reference;
    ASSERT_EQ(ReadFromBytes(&reference, ReadPcxFrame, file), S_OK);
    const int kCopyAllocation = 3;  // after the format block, the bits block and the line
    // Here n is the number of allocations that succeed before one fails. The first three are
    // needed, so their failure ends the read. The fourth is the memory copy, and without it the
    // result must equal the reference in pixels and colours.
    for (int n = 0; n <= kCopyAllocation; n++) {
        SCOPED_TRACE(n);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        PlatformFailAllocationsAfter(n);
        HRESULT hr = ReadFromBytes(&seq, ReadPcxFrame, file);
        PlatformFailAllocationsAfter(-1);
        ExpectNoLeaks(before, seq);
        if (n < kCopyAllocation) {
            EXPECT_EQ(hr, AVIERR_MEMORY);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(seq.Bits(), reference.Bits());
        EXPECT_EQ(memcmp(seq.Colors(), reference.Colors(), 256 * sizeof(RGBQUAD)), 0);
    }
}

// The coded bytes of one-row 8-bit frames, between the header and the palette.
TEST(PcxWrite, RunLengthCoding)
{
    struct Case {
        const char* name;
        Bytes row;
        Bytes coded;
    };
    // A count holds at most 63, so 100 equal bytes become 63 and 37, that is 0xFF and 0xC0 + 37 =
    // 0xE5. Of 64 bytes one is left over and goes out plain, as 0x07 is below 0xC0. A lone 0xC5
    // needs a run of one, or it would be read back as a count.
    const Case cases[] = {
        {"100 equal bytes", Bytes(100, 0x33), {0xFF, 0x33, 0xE5, 0x33}},
        {"64 equal bytes", Bytes(64, 0x07), {0xFF, 0x07, 0x07}},
        {"one byte that looks like a count", {0xC5}, {0xC1, 0xC5}},
        {"two of them", {0xC5, 0xC5}, {0xC2, 0xC5}},
        {"0xC0 alone", {0xC0}, {0xC1, 0xC0}},
        {"plain bytes and a pair", {1, 2, 2, 0xBF}, {1, 0xC2, 2, 0xBF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LONG cx = LONG(c.row.size());
        CTestSequence seq;
        seq.SetFormat(FrameFormat(cx, 1, 8, 0, 256));
        // The buffer has the full stride, four bytes for a one-pixel row. The pad bytes must not
        // appear in the code.
        Bytes bits(DibStride(cx, 8), 0);
        std::copy(c.row.begin(), c.row.end(), bits.begin());
        CTempDir dir;
        ASSERT_EQ(WriteToFile(&seq, WritePcxFrame, dir.File("a.pcx"), bits), S_OK);
        Bytes file = ReadFileBytes(dir.File("a.pcx"));
        // Stops here if the size is off, since the iterators below would otherwise go wrong on a
        // file shorter than header and palette.
        ASSERT_EQ(file.size(), 128 + c.coded.size() + 769);
        EXPECT_EQ(Bytes(file.begin() + 128, file.end() - 769), c.coded);
    }
}

TEST(PcxWrite, EightBitFileLayout)
{
    CTestSequence seq;
    seq.SetFormat(FrameFormat(3, 2, 8, 4, 4));
    CTempDir dir;
    ASSERT_EQ(WriteToFile(&seq, WritePcxFrame, dir.File("a.pcx"), {1, 2, 3, 0, 4, 5, 6, 0}), S_OK);
    Bytes file = ReadFileBytes(dir.File("a.pcx"));
    // Xmax 2 and Ymax 1 as little-endian words stand for a frame of 3 by 2. What is not set here
    // or below is expected to be zero, the resolution included.
    Bytes header = {0x0A, 5, 1, 8, 0, 0, 0, 0, 2, 0, 1, 0};
    header.resize(128, 0);
    header[65] = 1;
    header[66] = 3;  // bytes per line: the width, odd as it is
    header[68] = 1;
    Bytes want = header;
    want.insert(want.end(), {4, 5, 6, 1, 2, 3, 0x0C});  // the top row first
    // The frame has four colours, but the palette in the file has a fixed size of 256 entries, so
    // the others are written as black.
    for (int i = 0; i < 256; i++) {
        RGBQUAD q = i < 4 ? FrameColor(i) : RGBQUAD{0, 0, 0, 0};
        want.insert(want.end(), {q.rgbRed, q.rgbGreen, q.rgbBlue});
    }
    EXPECT_EQ(file, want);
}

TEST(PcxWrite, TwentyFourBitFileLayout)
{
    CTestSequence seq;
    seq.SetFormat(FrameFormat(2, 2, 24, 0, 0));
    CTempDir dir;
    Bytes bits = {1, 2, 3, 4, 5, 6, 0, 0, 11, 12, 13, 14, 15, 16, 0, 0};
    ASSERT_EQ(WriteToFile(&seq, WritePcxFrame, dir.File("a.pcx"), bits), S_OK);
    Bytes file = ReadFileBytes(dir.File("a.pcx"));
    ASSERT_EQ(file.size(), 128u + 12u);
    EXPECT_EQ(file[65], 3);
    EXPECT_EQ(file[66], 2);
    EXPECT_EQ(file[68], 0);
    // Per row, red, green and blue lines.
    EXPECT_EQ(Bytes(file.begin() + 128, file.end()), Bytes({13, 16, 12, 15, 11, 14, 3, 6, 2, 5, 1, 4}));
}

// Stores the same picture with its rows in both orders, marking the top-down one by a negative
// height. The two files must match byte for byte.
TEST(PcxWrite, TopDownFramesWriteTheSameFile)
{
    for (WORD wBitCount : {WORD(8), WORD(24)}) {
        SCOPED_TRACE(wBitCount);
        Bytes bits = Pixels(5, 3, wBitCount, 1);
        size_t cbStride = DibStride(5, wBitCount);
        Bytes flipped;
        // Counts down from the last row: the test sees r before the decrement and the body after
        // it, so r is 2, 1, 0 and the unsigned index stops without wrapping.
        for (size_t r = 3; r-- > 0;)
            flipped.insert(flipped.end(), bits.begin() + long(r * cbStride), bits.begin() + long((r + 1) * cbStride));
        CTempDir dir;
        CTestSequence up;
        up.SetFormat(FrameFormat(5, 3, wBitCount, 0, wBitCount == 8 ? 256 : 0));
        ASSERT_EQ(WriteToFile(&up, WritePcxFrame, dir.File("up.pcx"), bits), S_OK);
        CTestSequence down;
        down.SetFormat(FrameFormat(5, -3, wBitCount, 0, wBitCount == 8 ? 256 : 0));
        ASSERT_EQ(WriteToFile(&down, WritePcxFrame, dir.File("down.pcx"), flipped), S_OK);
        EXPECT_EQ(ReadFileBytes(dir.File("up.pcx")), ReadFileBytes(dir.File("down.pcx")));
    }
}

TEST(PcxWrite, WrittenFramesReadBack)
{
    struct Case {
        LONG cx;
        LONG cy;
        WORD wBitCount;
        DWORD cClrUsed;
        int cEntries;
    };
    // The cases take a table given in full by biClrUsed 0, a short one of 16, and one of 300, more
    // than 8 bits can address. The widths 5, 1, 7 and 3 need padded rows, and 64 pixels of 24 bits
    // need none.
    const Case cases[] = {{5, 3, 8, 0, 256}, {1, 1, 8, 16, 16}, {7, 2, 24, 0, 0}, {64, 4, 24, 0, 0},
                          {3, 2, 8, 300, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << "x" << c.wBitCount << " colours " << c.cClrUsed);
        CTestSequence seq;
        seq.SetFormat(FrameFormat(c.cx, c.cy, c.wBitCount, c.cClrUsed, c.cEntries));
        Bytes bits = Pixels(c.cx, c.cy, c.wBitCount, 5);
        CTempDir dir;
        ASSERT_EQ(WriteToFile(&seq, WritePcxFrame, dir.File("a.pcx"), bits), S_OK);
        CTestSequence back;
        ASSERT_EQ(ReadFromBytes(&back, ReadPcxFrame, ReadFileBytes(dir.File("a.pcx"))), S_OK);
        EXPECT_EQ(back.Header().biBitCount, c.wBitCount);
        EXPECT_EQ(back.Header().biWidth, c.cx);
        EXPECT_EQ(back.Header().biHeight, c.cy);
        EXPECT_EQ(back.Bits(), bits);
        // How many colours must survive: 16 for biClrUsed 16, but 256 for both 0 and 300. 24-bit
        // frames have none to compare.
        int cWritten = c.wBitCount == 8 ? (c.cClrUsed == 0 || c.cClrUsed > 256 ? 256 : int(c.cClrUsed)) : 0;
        for (int i = 0; i < cWritten; i++) {
            RGBQUAD want = FrameColor(i);
            // The file stores three bytes per colour, so the fourth cannot come back and is
            // expected to be zero.
            want.rgbReserved = 0;
            EXPECT_TRUE(SameColor(back.Colors()[i], want)) << "entry " << i;
        }
    }
}

TEST(PcxWrite, RefusesWhatItCannotWrite)
{
    struct Case {
        const char* name;
        Bytes format;
        size_t cbBits;
        HRESULT hr = AVIERR_BADFORMAT;
    };
    // biSize is the first field of the header, so overwriting the first four bytes changes it
    // alone. The block has 40 + 4 * 256 = 1064 bytes, and the header now claims 1068.
    Bytes headerPastFormat = FrameFormat(4, 2, 8, 0, 256);
    DWORD cbPastFormat = DWORD(headerPastFormat.size()) + 4;  // refused, not read past
    memcpy(headerPastFormat.data(), &cbPastFormat, sizeof cbPastFormat);
    // The last three cases have a valid format and a buffer that is empty or one byte short, which
    // gives AVIERR_BADPARAM. The top-down frame needs 2 * 4 = 8 bytes and gets 7, so the sign of
    // the height must not enter into the size.
    const Case cases[] = {
        {"16 bits", FrameFormat(4, 2, 16, 0, 0), 16},
        {"4 bits", FrameFormat(4, 2, 4, 0, 16), 8},
        {"1 bit", FrameFormat(4, 2, 1, 0, 2), 8},
        {"32 bits", FrameFormat(4, 2, 32, 0, 0), 32},
        {"run-length coded", FrameFormat(4, 2, 8, 0, 256, BI_RLE8), 8},
        {"wider than a 16-bit field", FrameFormat(32768, 1, 8, 0, 256), 32768},
        {"taller than a 16-bit field", FrameFormat(1, 32769, 8, 0, 256), 4 * 32769},
        {"height 0", FrameFormat(4, 0, 8, 0, 256), 0},
        {"width 0", FrameFormat(0, 2, 24, 0, 0), 0},
        {"fewer colours than biClrUsed", FrameFormat(4, 2, 8, 16, 15), 8},
        {"fewer colours than 256", FrameFormat(4, 2, 8, 0, 255), 8},
        {"format shorter than its header", Bytes(39, 0), 24},
        {"header size past the format", headerPastFormat, 8},
        {"pixel buffer short", FrameFormat(4, 2, 24, 0, 0), 23, AVIERR_BADPARAM},
        {"no pixel buffer", FrameFormat(4, 2, 24, 0, 0), 0, AVIERR_BADPARAM},
        {"top-down, pixel buffer short", FrameFormat(4, -2, 8, 0, 256), 7, AVIERR_BADPARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteUnderFormat(WritePcxFrame, c.format, Bytes(c.cbBits, 0), "a.pcx"), c.hr);
    }
}

// Through the frame cache: files of fewer than 8 bits come out widened, and a frame stored under
// the extension pcx reads back.
TEST(PcxFrames, LoadedAndStoredThroughTheCache)
{
    struct Case {
        const char* name;
        PcxShape shape;
        Bytes data;
        DWORD cColors;
        Bytes bits;
    };
    // Each pixel gets its own byte: 0xA5 0x40 holds the bits 1010010101, which become ten bytes
    // and two of padding. The number of colours stays that of the file, 2, 4 or 16, although the
    // depth becomes 8.
    const Case cases[] = {
        {"one bit", {5, 1, 1, 10, 1, 2}, {0xA5, 0x40}, 2, {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0}},
        {"two bits", {5, 2, 1, 5, 1, 2}, {0x1B, 0x80}, 4, {0, 1, 2, 3, 2, 0, 0, 0}},
        {"two planes", {5, 1, 2, 3, 1, 1}, {0xA0, 0x60}, 16, {1, 2, 3, 0}},
        {"four planes", {5, 1, 4, 5, 1, 1}, Literal({0xD0, 0x40, 0xC0, 0x48}), 16, {5, 15, 0, 1, 8, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        WriteFileBytes(dir.File("f01.pcx"), PcxFile(c.shape, c.data));
        CTestSequence seq;
        SetPattern(&seq, dir.File("f01.pcx"));
        ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
        EXPECT_EQ(seq.Header().biBitCount, 8);
        EXPECT_EQ(seq.Header().biClrUsed, c.cColors);
        EXPECT_EQ(seq.Bits(), c.bits);
    }
    CTempDir dir;
    CTestSequence seq;
    SetPattern(&seq, dir.File("g01.pcx"));
    seq.SetFormat(FrameFormat(3, 2, 24, 0, 0));
    Bytes bits = Pixels(3, 2, 24, 9);
    ASSERT_EQ(StoreFrame(seq.Get(), 0, bits.data(), LONG(bits.size())), S_OK);
    // The first byte of a PCX header, which shows that the extension chose the format.
    EXPECT_EQ(ReadFileBytes(dir.File("g01.pcx"))[0], 0x0A);
    ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
    EXPECT_EQ(seq.Bits(), bits);
}

// The reader against a model of the format, on every vector level the processor has: the vector
// decoder and interleave must give the plain path's bytes and results for any code at all.
namespace {

// What the model expects of a read. bits is empty when hr is a failure.
struct ModelFrame {
    HRESULT hr;
    Bytes bits;
};

// Decodes lines as the format reads them, each of cPlanes planes, and lays out 8- or 24-bit rows
// from them, the last line first. Runs stop at a line's end; a code that ends early fails.
ModelFrame ModelPcxRead(const PcxShape& s, const Bytes& data)
{
    // A line here covers all planes, since runs may cross from one to the next.
    const size_t cbLine = size_t(s.cbLine) * s.cPlanes;
    const WORD wBitCount = s.cPlanes == 3 ? 24 : 8;
    const size_t cbStride = DibStride(s.cx, wBitCount);
    ModelFrame m = {S_OK, Bytes(cbStride * size_t(s.cy), 0)};
    Bytes line(cbLine);
    size_t k = 0;
    for (size_t r = 0; r < size_t(s.cy); r++) {
        // i moves only where bytes are written, so a run of none uses up two bytes of code and the
        // loop goes on. Code left after the last line is ignored.
        for (size_t i = 0; i < cbLine;) {
            if (k == data.size())
                return {AVIERR_FILEREAD, {}};
            uint8_t b = data[k++];
            size_t cRun = b >= 0xC0 ? b & 0x3F : 1;
            if (b >= 0xC0 && (i + cRun > cbLine || k == data.size()))
                return {AVIERR_FILEREAD, {}};
            if (b >= 0xC0)
                b = data[k++];
            for (size_t n = 0; n < cRun; n++)
                line[i++] = b;
        }
        uint8_t* pbRow = &m.bits[(size_t(s.cy) - 1 - r) * cbStride];
        for (size_t x = 0; x < size_t(s.cx); x++) {
            if (wBitCount == 8) {
                pbRow[x] = line[x];
                continue;
            }
            // The planes come as red, green, blue and the row wants blue first, so c = 0 takes
            // plane 2. The step from plane to plane is cbLine and not cx, which passes over the
            // surplus byte of an odd width.
            for (size_t c = 0; c < 3; c++)
                pbRow[3 * x + c] = line[(2 - c) * size_t(s.cbLine) + x];
        }
    }
    return m;
}

void ExpectReadsAsModel(const PcxShape& s, const Bytes& data)
{
    // The model runs once, on the code without its header, and its result is the measure for every
    // vector level.
    const ModelFrame want = ModelPcxRead(s, data);
    const Bytes file = PcxFile(s, data);
    ForEachVectorLevel([&] {
        CTestSequence seq;
        HRESULT hr = ReadFromBytes(&seq, ReadPcxFrame, file);
        EXPECT_EQ(hr, want.hr);
        if (hr == S_OK && want.hr == S_OK) {
            EXPECT_EQ(seq.Bits(), want.bits);
        }
    });
}

// The code of cLines lines of cbLine bytes, biased to the cases the decoder tells apart: plain
// bytes, runs of one (of values that look like counts or not), of none, short and long runs.
Bytes RandomLines(std::mt19937* pRandom, size_t cbLine, size_t cLines)
{
    std::mt19937& random = *pRandom;
    Bytes code;
    for (size_t r = 0; r < cLines; r++) {
        for (size_t cbLeft = cbLine; cbLeft > 0;) {
            // Half of the values look like counts, so a decoder that loses its place between count
            // and value soon gives other bytes than the model.
            uint8_t bValue = uint8_t(random() % 2 ? 0xC0 + random() % 64 : random() % 0xC0);
            size_t cRun = 1;
            switch (random() % 8) {
            case 0:
            case 1:
                code.push_back(uint8_t(random() % 0xC0));
                break;
            case 2:
            case 3:
            case 4:
                code.insert(code.end(), {0xC1, bValue});
                break;
            case 5:
                cRun = 2 + random() % 15;
                break;
            case 6:
                cRun = random() % 64;
                break;
            default:
                cRun = 0;
                break;
            }
            if (cRun != 1) {
                // Cuts a run to the rest of the line: with 5 bytes left a run of 16 becomes 0xC5.
                // It also keeps the unsigned cbLeft from wrapping below zero.
                cRun = cRun < cbLeft ? cRun : cbLeft;
                code.insert(code.end(), {uint8_t(0xC0 | cRun), bValue});
            }
            cbLeft -= cRun;
        }
    }
    return code;
}

}  // namespace

TEST(PcxVectorPaths, RandomCodeOfManyLineLengths)
{
    // The seed is fixed, so a failing case comes back on the next run. Changing the order or the
    // number of draws changes the codes after that point.
    std::mt19937 random(20);
    std::vector<PcxShape> shapes;
    // cbLine is rounded up to an even number, so width 5 has 6 bytes per plane. The odd widths
    // thereby test that the surplus byte of each plane is left out of the rows.
    for (int cx = 1; cx <= 72; cx++)
        shapes.push_back({5, 8, 3, cx, 3, cx + cx % 2});
    for (int cx : {8, 31, 32, 33, 47, 48, 100, 250})
        shapes.push_back({5, 8, 1, cx, 4, cx});
    shapes.push_back({5, 8, 3, 1280, 2, 1280});
    for (const PcxShape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.cx << " pixels of " << int(s.cPlanes) << " planes");
        for (int i = 0; i < 4; i++) {
            Bytes code = RandomLines(&random, size_t(s.cbLine) * s.cPlanes, size_t(s.cy));
            ExpectReadsAsModel(s, code);
            // A byte changed moves every code boundary after it, and mostly spoils the file.
            code[random() % code.size()] = uint8_t(random());
            ExpectReadsAsModel(s, code);
        }
    }
}

// Chains of bytes with both high bits set, of every length at every offset of a line: within a
// chain count and value take turns, and where a chain ends or is cut off decides every code after.
// Near the start of a short line, and in a long line where the marks of the code start over.
TEST(PcxVectorPaths, ChainsOfCountLikeBytes)
{
    struct Case {
        PcxShape shape;
        size_t cbFirstAt;
    };
    // Lines of 72 bytes with chains from offsets 0 to 40, and lines of 1200 bytes with chains from
    // 1000 to 1040.
    const Case cases[] = {{{5, 8, 3, 24, 2, 24}, 0}, {{5, 8, 3, 400, 2, 400}, 1000}};
    // Read from the start this gives 0xC7, 0xC1, two of 0xFF, 0xC0, a run of none and 0xD5. Read
    // one byte later it gives seven of 0xC1, one of 0xC2, 63 of 0xC1 and so on, so a mistake of
    // one byte changes both lengths and values.
    const uint8_t abChain[] = {0xC1, 0xC7, 0xC1, 0xC1, 0xC2, 0xFF, 0xC1, 0xC0, 0xC0, 0xC3, 0xC1, 0xD5};
    for (const Case& c : cases) {
        const size_t cbLine = size_t(c.shape.cbLine) * 3;
        for (size_t cbAt = c.cbFirstAt; cbAt <= c.cbFirstAt + 40; cbAt++) {
            for (size_t cbChain = 1; cbChain <= 40; cbChain++) {
                SCOPED_TRACE(testing::Message() << cbChain << " count-like bytes after " << cbAt);
                Bytes code;
                // The filler stays between 0x20 and 0x9F and the one after the chain between 0x40
                // and 0xBF, so neither holds a count. After a chain that ends on a count, the
                // first filler byte becomes that count's value.
                for (size_t i = 0; i < cbAt; i++)
                    code.push_back(uint8_t(0x20 + i % 0x80));
                for (size_t i = 0; i < cbChain; i++)
                    code.push_back(abChain[(i + cbAt) % sizeof abChain]);
                for (size_t i = 0; code.size() < 2 * cbLine + 20; i++)
                    code.push_back(uint8_t(0x40 + i % 0x80));
                ExpectReadsAsModel(c.shape, code);
            }
        }
    }
}

// Runs that end a line exactly, or one byte past it, from every offset; and runs of every length
// at each offset, across the blocks the vector decoder takes.
TEST(PcxVectorPaths, RunsAtLineEndsAndBlockEdges)
{
    const PcxShape s = {5, 8, 3, 30, 2, 30};  // lines of 90 bytes
    const size_t cbLine = 90;
    // A count holds at most 63, so offset 27 is the first from which one run can reach the end of
    // a 90-byte line. From offset 80 the count 0xCA ends the line, and 0xCB goes one byte past it
    // and must fail.
    for (size_t cbAt = cbLine - 63; cbAt < cbLine; cbAt++) {
        for (size_t cOver : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "run to the end, " << cOver << " over, from " << cbAt);
            Bytes code;
            for (size_t i = 0; i < cbAt; i++)
                code.push_back(uint8_t(i));
            // The value 0xC4 looks like a count itself. A decoder that took it for one would go
            // wrong at the start of the next line.
            code.insert(code.end(), {uint8_t(0xC0 + cbLine - cbAt + cOver), 0xC4});
            code.insert(code.end(), {0xC1, 0xC1, 0xE0, 0x77});
            code.resize(code.size() + cbLine, 0x11);
            ExpectReadsAsModel(s, code);
        }
    }
    // The last run of a line after plain bytes, of each length the vector steps might take whole.
    for (size_t cb = 40; cb <= 110; cb++) {
        for (size_t cRun = 2; cRun <= 20; cRun++) {
            for (size_t cOver : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "line of " << cb << " ending in a run of " << cRun << " and "
                                                << cOver << " over");
                // For a line of 40 and a run of 2 this is 38 plain bytes, then 0xC2 0x3D to fill
                // the line or 0xC3 0x3D to go one past it.
                Bytes code(cb - cRun, 0x3C);
                code.insert(code.end(), {uint8_t(0xC0 + cRun + cOver), 0x3D});
                code.resize(code.size() + 2 * cb, 0x3E);
                ExpectReadsAsModel({5, 8, 1, int(cb), 2, int(cb)}, code);
            }
        }
    }
    for (size_t cbAt = 0; cbAt <= 40; cbAt++) {
        for (size_t cRun = 0; cRun <= 63; cRun++) {
            SCOPED_TRACE(testing::Message() << "run of " << cRun << " from " << cbAt);
            Bytes code;
            // Each pair of code bytes gives one byte of the line, so the run starts at cbAt in the
            // line but at 2 * cbAt in the code. From 40 a run of 50 still ends the 90-byte line,
            // and one of 51 is refused.
            for (size_t i = 0; i < cbAt; i++)
                code.insert(code.end(), {0xC1, uint8_t(0xC0 + i)});
            code.insert(code.end(), {uint8_t(0xC0 + cRun), uint8_t(cRun)});
            for (size_t i = 0; code.size() < 4 * cbLine; i++)
                code.insert(code.end(), {0xC1, uint8_t(0xC8 + i % 50)});
            ExpectReadsAsModel(s, code);
        }
    }
}

// A count in each of the last bytes before the marks of the code start over, and just after, with
// the steps before it shifted by a run at each offset of the first block.
TEST(PcxVectorPaths, CountsWhereTheMarksStartOver)
{
    const PcxShape s = {5, 8, 3, 400, 2, 400};
    for (size_t cbFirstRun = 0; cbFirstRun < 32; cbFirstRun++) {
        for (size_t cbCountAt = 980; cbCountAt <= 1040; cbCountAt++) {
            SCOPED_TRACE(testing::Message() << "first run at " << cbFirstRun << ", count at " << cbCountAt);
            Bytes code;
            for (size_t i = 0; code.size() < 2 * 1200 + 20; i++)
                code.push_back(uint8_t(0x20 + i % 0x80));
            // This count takes the filler byte after it as its value and gives two bytes for two,
            // so it shifts the decoder's steps without moving the later bytes of the line.
            code[cbFirstRun] = 0xC2;
            code[cbCountAt] = 0xC4;
            // The value looks like a run of 16, so a decoder that forgets the count just before it
            // would give a line of another length. The count gives 4 bytes for 2, and the 20 spare
            // bytes keep the code long enough for both lines.
            code[cbCountAt + 1] = 0xD0;
            ExpectReadsAsModel(s, code);
        }
    }
}

// Cuts one random code for each shape at every length from nothing to the whole, behind a complete
// header. The model decides for each length whether the read must fail, so no list of expected
// results is needed.
TEST(PcxVectorPaths, EveryTruncation)
{
    std::mt19937 random(7);
    const PcxShape shapes[] = {{5, 8, 3, 40, 3, 40}, {5, 8, 1, 70, 4, 70}};
    for (const PcxShape& s : shapes) {
        Bytes code = RandomLines(&random, size_t(s.cbLine) * s.cPlanes, size_t(s.cy));
        for (size_t cb = 0; cb <= code.size(); cb++) {
            SCOPED_TRACE(testing::Message() << cb << " bytes of code");
            ExpectReadsAsModel(s, Bytes(code.begin(), code.begin() + long(cb)));
        }
    }
}
