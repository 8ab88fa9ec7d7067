// The TIFF writer: both layouts byte for byte, the colour map, row order, refusals, and frames
// read back by the reader.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Entry i of the tables handed to the writer; the reserved byte is not carried.
RGBQUAD EntryColor(int i) { return {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7 + 3), 0x5A}; }

Bytes Format(LONG width, LONG height, WORD bitCount, DWORD clrUsed, DWORD cQuads, DWORD biSize = 40)
{
    BITMAPINFOHEADER bi = MakeInfoHeader(width, height, bitCount);
    bi.biSize = biSize;
    bi.biClrUsed = clrUsed;
    return BuildFormatBlock(bi, int(cQuads), EntryColor);
}

Bytes Pixels(size_t cb)
{
    Bytes b(cb);
    for (size_t i = 0; i < cb; i++)
        b[i] = uint8_t(i * 37 + (i >> 7));
    return b;
}

uint32_t Word(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Dword(const Bytes& b, size_t at) { return Word(b, at) | Word(b, at + 2) << 16; }

struct Entry {
    uint32_t tag, type, count, value;
    bool operator==(const Entry& o) const
    {
        return tag == o.tag && type == o.type && count == o.count && value == o.value;
    }
};

std::vector<Entry> Entries(const Bytes& file, uint32_t ifd)
{
    std::vector<Entry> v;
    for (uint32_t i = 0; i < Word(file, ifd); i++) {
        size_t at = ifd + 2 + 12 * i;
        v.push_back({Word(file, at), Word(file, at + 2), Dword(file, at + 4), Dword(file, at + 8)});
    }
    return v;
}

class CWritten {
public:
    HRESULT Write(const Bytes& format, const Bytes& bits)
    {
        m_seq.SetFormat(format);
        ResourceSnapshot before = TakeSnapshot();
        HRESULT hr = WriteToFile(&m_seq, WriteTiffFrame, m_dir.File("f.tif"), bits);
        ExpectNoLeaks(before, m_seq);
        m_file = ReadFileBytes(m_dir.File("f.tif"));
        return hr;
    }
    CTestSequence m_seq;
    CTempDir m_dir;
    Bytes m_file;
};

}  // namespace

TEST(TiffWrite, PaletteFrameByteForByte)
{
    CWritten w;
    Bytes bits = {1, 2, 3, 0, 4, 5, 6, 0};  // bottom row 1 2 3, top row 4 5 6
    ASSERT_EQ(w.Write(Format(3, 2, 8, 16, 16), bits), S_OK);
    const Bytes& f = w.m_file;
    ASSERT_EQ(f.size(), 1688u);
    EXPECT_TRUE(Bytes(f.begin(), f.begin() + 8) == (Bytes{'I', 'I', 42, 0, 0x0E, 0x06, 0, 0}));  // 1550
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t red = Word(f, 8 + 2 * i), green = Word(f, 520 + 2 * i), blue = Word(f, 1032 + 2 * i);
        if (i < 16) {
            EXPECT_EQ(red, (i * 7 + 3) * 257) << i;  // 255 is 65535, full intensity
            EXPECT_EQ(green, (255 - i) * 257) << i;
            EXPECT_EQ(blue, i * 257) << i;
        } else {
            EXPECT_EQ(red | green | blue, 0u) << i;
        }
    }
    EXPECT_TRUE(Bytes(f.begin() + 1544, f.begin() + 1550) == (Bytes{4, 5, 6, 1, 2, 3}));
    const std::vector<Entry> expected = {
        {254, 3, 1, 0}, {256, 3, 1, 3},    {257, 3, 1, 2},   {258, 3, 1, 8},   {259, 3, 1, 1},   {262, 3, 1, 3},
        {273, 4, 1, 1544}, {278, 4, 1, 2}, {279, 4, 1, 6},   {284, 3, 1, 1},   {320, 3, 768, 8},
    };
    EXPECT_TRUE(Entries(f, 1550) == expected);
    EXPECT_EQ(Dword(f, 1550 + 2 + 12 * 11), 0u);

    Bytes red200 = Format(3, 2, 8, 16, 16);
    red200[40 + 2] = 200;
    ASSERT_EQ(w.Write(red200, bits), S_OK);
    EXPECT_EQ(Word(w.m_file, 8), 51400u);  // 200 × 257
}

TEST(TiffWrite, RgbFrameByteForByte)
{
    CWritten w;
    Bytes bits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};  // blue, green, red
    ASSERT_EQ(w.Write(Format(5, 1, 24, 0, 0), bits), S_OK);
    const Bytes& f = w.m_file;
    ASSERT_EQ(f.size(), 167u);
    EXPECT_EQ(Dword(f, 4), 29u);  // odd: no pad byte before the directory
    EXPECT_TRUE(Bytes(f.begin() + 8, f.begin() + 14) == (Bytes{8, 0, 8, 0, 8, 0}));
    EXPECT_TRUE(Bytes(f.begin() + 14, f.begin() + 29) == (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13}));
    const std::vector<Entry> expected = {
        {254, 3, 1, 0},  {256, 3, 1, 5},  {257, 3, 1, 1},  {258, 3, 3, 8},  {259, 3, 1, 1},  {262, 3, 1, 2},
        {273, 4, 1, 14}, {277, 3, 1, 3},  {278, 4, 1, 1},  {279, 4, 1, 15}, {284, 3, 1, 1},
    };
    EXPECT_TRUE(Entries(f, 29) == expected);
}

TEST(TiffWrite, RefusesFramesItCannotWrite)
{
    struct Case {
        const char* name;
        Bytes format;
        size_t cbBits;
        size_t cbFile;  // what is left on disk
        HRESULT hr = AVIERR_BADFORMAT;
    };
    Bytes rle = Format(4, 2, 8, 0, 256);
    reinterpret_cast<BITMAPINFOHEADER*>(rle.data())->biCompression = BI_RLE8;
    const Case cases[] = {
        {"16-bit", Format(4, 2, 16, 0, 0), 16, 8},
        {"32-bit", Format(4, 2, 32, 0, 0), 32, 8},
        {"4-bit", Format(4, 2, 4, 16, 16), 8, 8},
        {"RLE", rle, 8, 0},
        {"a core header", Format(4, 2, 8, 0, 0, 12), 8, 0},
        {"a pixel buffer one byte short", Format(4, 2, 8, 2, 2), 7, 8, AVIERR_BADPARAM},
        {"a 24-bit buffer one byte short", Format(3, -2, 24, 0, 0), 23, 8, AVIERR_BADPARAM},
        {"colours past the format", Format(4, 2, 8, 16, 15), 8, 8},
        {"biClrUsed 0 with a short table", Format(4, 2, 8, 0, 16), 8, 8},
        {"width 0", Format(0, 2, 8, 2, 2), 8, 8},
        {"height 0", Format(4, 0, 8, 2, 2), 8, 8},
        {"a frame past every block", Format(0x7FFFFFFF, 0x7FFFFFFF, 24, 0, 0), 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWritten w;
        EXPECT_EQ(w.Write(c.format, Bytes(c.cbBits, 0)), c.hr);
        EXPECT_EQ(w.m_file.size(), c.cbFile);
    }
}

TEST(TiffWrite, ClrUsedZeroBecomes256)
{
    CWritten w;
    ASSERT_EQ(w.Write(Format(2, 2, 8, 0, 256), Bytes(8, 7)), S_OK);
    EXPECT_EQ(w.m_seq.Header().biClrUsed, 256u);
    EXPECT_EQ(Word(w.m_file, 8 + 2 * 255), uint32_t(255 * 7 + 3) % 256 * 257);
}

// Frames written and read back give the rows and colours written.
TEST(TiffWrite, ReadsBackAsWritten)
{
    struct Case {
        const char* name;
        LONG width, height;
        WORD bitCount;
        DWORD clrUsed, cQuads, biSize;
    };
    const Case cases[] = {
        {"8-bit", 5, 3, 8, 256, 256, 40},
        {"8-bit, 16 colours", 7, 2, 8, 16, 16, 40},
        {"24-bit", 6, 4, 24, 0, 0, 40},
        {"24-bit width 1", 1, 3, 24, 0, 0, 40},
        {"8-bit top-down", 3, -4, 8, 256, 256, 40},
        {"24-bit top-down", 5, -2, 24, 0, 0, 40},
        {"8-bit wider than 65535", 70000, 2, 8, 2, 2, 40},
        {"24-bit taller than 65535", 1, 65600, 24, 0, 0, 40},
        {"biClrUsed past 256", 4, 2, 8, 300, 300, 40},
        {"a longer info header", 4, 2, 8, 256, 256, 108},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWritten w;
        LONG h = c.height < 0 ? -c.height : c.height;
        DWORD stride = (c.bitCount * DWORD(c.width) + 31) / 32 * 4;
        DWORD cbRow = c.bitCount / 8 * DWORD(c.width);
        Bytes bits = Pixels(stride * DWORD(h));
        Bytes format = Format(c.width, c.height, c.bitCount, c.clrUsed, c.cQuads, c.biSize);
        ASSERT_EQ(w.Write(format, bits), S_OK);

        CTestSequence back;
        ASSERT_EQ(ReadFromBytes(&back, ReadTiffFrame, w.m_file), S_OK);
        EXPECT_EQ(back.Header().biWidth, c.width);
        EXPECT_EQ(back.Header().biHeight, h);
        EXPECT_EQ(back.Header().biBitCount, c.bitCount);
        Bytes got = back.Bits();
        ASSERT_EQ(got.size(), bits.size());
        for (LONG r = 0; r < h; r++) {  // the decoded rows are bottom-up whatever was written
            LONG src = c.height < 0 ? h - 1 - r : r;
            ASSERT_EQ(memcmp(&got[r * stride], &bits[src * stride], cbRow), 0) << "row " << r;
        }
        for (DWORD i = 0; c.bitCount == 8 && i < 256; i++) {
            const RGBQUAD& q = back.Colors()[i];
            const uint8_t* pq = i < c.cQuads ? &format[c.biSize + 4 * i] : nullptr;
            EXPECT_EQ(q.rgbBlue, pq ? pq[0] : 0) << i;
            EXPECT_EQ(q.rgbGreen, pq ? pq[1] : 0) << i;
            EXPECT_EQ(q.rgbRed, pq ? pq[2] : 0) << i;
        }
    }
}

// Through the frame cache: a .tif name selects this writer, "II" this reader, and a 4-bit TIFF
// comes back widened to 8 bits with its 16 grey levels.
TEST(TiffWrite, StoredAndLoadedThroughTheFrameCache)
{
    CTempDir dir;
    CTestSequence seq;
    std::u16string w = Widen(dir.File("clip07.tif"));
    SetFramePattern(seq.Get(), reinterpret_cast<LPCWSTR>(w.c_str()));
    seq.SetFormat(Format(5, 2, 24, 0, 0));
    Bytes bits = Pixels(32);
    ASSERT_EQ(StoreFrame(seq.Get(), 0, bits.data(), LONG(bits.size())), S_OK);
    ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biBitCount, 24);
    for (size_t r = 0; r < 2; r++)
        EXPECT_EQ(memcmp(&seq.Bits()[r * 16], &bits[r * 16], 15), 0);

    // 4 × 2 pixels, levels 0 to 3 on top and 8 to 11 below, in one strip at offset 8.
    Bytes tiff = {'I', 'I', 42, 0, 12, 0, 0, 0, 0x01, 0x23, 0x89, 0xAB};  // rows of 2 bytes
    const uint16_t entries[][2] = {{256, 4}, {257, 2}, {258, 4}, {262, 1}, {273, 8}};
    PutWord(&tiff, 5);
    for (const auto& e : entries) {
        PutWord(&tiff, e[0]);
        PutWord(&tiff, 3);
        PutDword(&tiff, 1);
        PutDword(&tiff, e[1]);
    }
    PutDword(&tiff, 0);
    WriteFileBytes(dir.File("clip08.tif"), tiff);
    ASSERT_EQ(LoadFrame(seq.Get(), 1, TRUE), S_OK);
    EXPECT_EQ(seq.Header().biBitCount, 8);
    EXPECT_EQ(seq.Header().biClrUsed, 16u);
    Bytes got = seq.Bits();
    EXPECT_TRUE(Bytes(got.begin(), got.begin() + 4) == (Bytes{8, 9, 10, 11}));  // bottom row first
    EXPECT_TRUE(Bytes(got.begin() + 4, got.begin() + 8) == (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(seq.Colors()[15].rgbRed, 255);  // the ramp reaches white
}
