// Targa frames: depths, row orders and directions, colour tables and maps, run-length packets,
// refused and truncated files, and the files written.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The case tables below fill this by position, so the order of the fields is part of their
// meaning: moving one would shift the values of the cases without a compile error. The defaults
// describe a file with no ID, no map, the bottom row first and pixels from left to right.
struct TgaShape {
    uint8_t bImageType;
    uint8_t bDepth;
    int cx;
    int cy;
    // In the cases below, 0x20 means the top row is stored first and 0x10 means each row is stored
    // right to left; 0x30 sets both.
    uint8_t bDescriptor = 0;
    uint8_t bMapType = 0;
    int iFirst = 0;
    int cEntries = 0;
    uint8_t bEntryBits = 0;
    int cbId = 0;
};

// Joins header, ID, map and pixel data in file order. Nothing checks that the header agrees with
// the bytes that follow, and the tests for refused, absurd and truncated files depend on that.
// Sizes and counts go into 16-bit fields, so 65535 is the largest that survives the cast.
Bytes TgaFile(const TgaShape& s, const Bytes& map, const Bytes& data)
{
    Bytes b = {uint8_t(s.cbId), s.bMapType, s.bImageType};
    PutWord(&b, uint16_t(s.iFirst));
    PutWord(&b, uint16_t(s.cEntries));
    b.push_back(s.bEntryBits);
    PutWord(&b, 3);  // the origin, which the reader ignores
    PutWord(&b, 4);
    PutWord(&b, uint16_t(s.cx));
    PutWord(&b, uint16_t(s.cy));
    b.push_back(s.bDepth);
    b.push_back(s.bDescriptor);
    // The ID is filled with a nonzero byte, so a reader that skipped too little of it would show
    // 0xAB in the pixels instead of the expected values.
    b.insert(b.end(), size_t(s.cbId), 0xAB);
    b.insert(b.end(), map.begin(), map.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A map of 24-bit entries: entry i is blue i, green 100 + i, red 200 - i.
Bytes Map24(int cEntries)
{
    Bytes b;
    // The casts wrap modulo 256, which the 300-entry map needs: red of entry 201 is 200 - 201 =
    // -1, stored as 255. Map24Color uses the same casts, so both agree for every index.
    for (int i = 0; i < cEntries; i++)
        b.insert(b.end(), {uint8_t(i), uint8_t(100 + i), uint8_t(200 - i)});
    return b;
}

// RGBQUAD holds blue, green, red and reserved in that order, the same order as the three bytes of
// a map entry.
RGBQUAD Map24Color(int i) { return {uint8_t(i), uint8_t(100 + i), uint8_t(200 - i), 0}; }
RGBQUAD Grey(int i) { return {uint8_t(i), uint8_t(i), uint8_t(i), 0}; }
RGBQUAD Black(int) { return {0, 0, 0, 0}; }

// Builds a block of rows at DIB stride with the pad bytes left at 0. The read-back test compares
// whole blocks, pads included, so the zeros matter. At 5 pixels of 24 bits a row uses 15 bytes of
// a 16-byte stride.
Bytes Pixels(LONG cx, LONG cy, WORD wBitCount, int seed)
{
    size_t cbStride = DibStride(cx, wBitCount);
    // Rounds down to whole bytes, which is exact for the depths of 8, 16 and 24 bits passed in
    // here; a depth below 8 could lose its last partial byte.
    size_t cbUsed = size_t(cx) * wBitCount / 8;
    Bytes b(cbStride * size_t(cy), 0);
    // The factors 29 and 11 make neighbouring rows and bytes differ, so swapped rows or a shift by
    // one byte changes the result.
    for (size_t r = 0; r < size_t(cy); r++) {
        for (size_t i = 0; i < cbUsed; i++)
            b[r * cbStride + i] = uint8_t((r * 29 + i * 11 + size_t(seed)) % 256);
    }
    return b;
}

}  // namespace

TEST(TgaRead, DepthsRowOrdersAndDirections)
{
    struct Case {
        const char* name;
        TgaShape shape;
        Bytes data;
        // The depth of the frame read, which can differ from the file's: 32 bits become 24, 15
        // become 16, and 16-bit grey becomes 8.
        WORD wBitCount;
        Bytes bits;  // bottom row first
    };
    // Expected rows are padded with zeros to a multiple of 4 bytes. In the grey run-length case,
    // 0x81 repeats the pair 7, 0xFF twice and 0x00 gives 9, 0x40 once; without alpha that is 7, 7,
    // 9, and mirrored 9, 7, 7. For one-bit rows the mirroring is by pixel, not by byte: 0xE2 is
    // 11100010, which reversed is 01000111, or 0x47.
    const Case cases[] = {
        {"24 bits, bottom row first", {2, 24, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24,
         {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
        {"24 bits, top row first", {2, 24, 2, 2, 0x20}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24,
         {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0}},
        {"8 bits, right to left", {3, 8, 5, 1, 0x10}, {1, 2, 3, 4, 5}, 8, {5, 4, 3, 2, 1, 0, 0, 0}},
        {"24 bits, right to left", {2, 24, 2, 1, 0x10}, {1, 2, 3, 4, 5, 6}, 24, {4, 5, 6, 1, 2, 3, 0, 0}},
        {"both flags", {2, 24, 2, 2, 0x30}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24,
         {10, 11, 12, 7, 8, 9, 0, 0, 4, 5, 6, 1, 2, 3, 0, 0}},
        {"16 bits, values as stored", {2, 16, 3, 1}, {0xFF, 0x7F, 0x01, 0x80, 0x34, 0x12}, 16,
         {0xFF, 0x7F, 0x01, 0x80, 0x34, 0x12, 0, 0}},
        {"15 bits, right to left", {2, 15, 3, 1, 0x10}, {0xFF, 0x7F, 0x01, 0x80, 0x34, 0x12}, 16,
         {0x34, 0x12, 0x01, 0x80, 0xFF, 0x7F, 0, 0}},
        {"32 bits lose alpha", {2, 32, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, 24, {1, 2, 3, 5, 6, 7, 0, 0}},
        {"16-bit grey loses alpha", {3, 16, 3, 1}, {10, 0xFF, 20, 0x80, 30, 0}, 8, {10, 20, 30, 0}},
        {"16-bit grey, run-length, right to left", {11, 16, 3, 1, 0x10}, {0x81, 7, 0xFF, 0x00, 9, 0x40}, 8,
         {9, 7, 7, 0}},
        {"32 bits, right to left", {2, 32, 2, 1, 0x10}, {1, 2, 3, 4, 5, 6, 7, 8}, 24, {5, 6, 7, 1, 2, 3, 0, 0}},
        {"32 bits, run-length", {10, 32, 3, 1}, {0x81, 9, 8, 7, 6, 0x00, 1, 2, 3, 4}, 24,
         {9, 8, 7, 9, 8, 7, 1, 2, 3, 0, 0, 0}},
        {"1 bit", {3, 1, 10, 1}, {0xC0, 0x40}, 1, {0xC0, 0x40, 0, 0}},
        {"1 bit, right to left reverses the bits", {3, 1, 10, 1, 0x10}, {0xC0, 0x00}, 1, {0x00, 0xC0, 0, 0}},
        {"1 bit, right to left, width 8", {3, 1, 8, 1, 0x10}, {0xE2}, 1, {0x47, 0, 0, 0}},
        {"200-byte ID", {2, 24, 1, 1, 0, 0, 0, 0, 0, 200}, {7, 8, 9}, 24, {7, 8, 9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        // Taken after seq is built and before the read, so that the comparison covers what the
        // read itself acquires.
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(ReadFromBytes(&seq, ReadTgaFrame, TgaFile(c.shape, {}, c.data)), S_OK);
        ExpectNoLeaks(before, seq);
        const BITMAPINFOHEADER& bih = seq.Header();
        EXPECT_EQ(bih.biSize, 40u);
        EXPECT_EQ(bih.biWidth, c.shape.cx);
        EXPECT_EQ(bih.biHeight, c.shape.cy);
        EXPECT_EQ(bih.biPlanes, 1);
        EXPECT_EQ(bih.biBitCount, c.wBitCount);
        EXPECT_EQ(bih.biCompression, DWORD(BI_RGB));
        EXPECT_EQ(bih.biClrUsed, 0u);
        EXPECT_EQ(bih.biSizeImage, c.bits.size());
        // Frames of up to 8 bits carry a full colour table of 4 bytes an entry: 4 << 1 is 8 bytes
        // for two colours, 4 << 8 is 1024 for 256. Deeper frames have the 40-byte header alone.
        EXPECT_EQ(seq->m_frame.m_cbFormat, 40 + (c.wBitCount <= 8 ? 4 << c.wBitCount : 0));
        EXPECT_EQ(seq.Bits(), c.bits);
    }
}

// Every case's pixels follow its map, so a map that is not skipped whole shows in the pixels.
TEST(TgaRead, ColorTables)
{
    struct Case {
        const char* name;
        TgaShape shape;
        Bytes map;
        // Gives the colour expected at each table index, including those the map leaves unset. It
        // is a plain function pointer, so the lambdas in the table cannot capture anything.
        RGBQUAD (*want)(int);
    };
    // In 16-bit entries blue is the low five bits: the bytes 0x1F, 0x00 make 0x001F, so blue is
    // 31, widened to 255. A map starting at entry 250 with 10 entries fills 250 to 255 from its
    // first six, and the other four, 12 bytes, must still be skipped. Likewise a 300-entry map
    // keeps 256 entries and skips 44, or 132 bytes.
    const Case cases[] = {
        {"16-bit map", {1, 8, 2, 1, 0, 1, 0, 5, 16}, {0xFF, 0x7F, 0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0x00, 0x80},
         [](int i) {
             const RGBQUAD a[5] = {{255, 255, 255, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 0}};
             return i < 5 ? a[i] : Black(i);
         }},
        {"15-bit map", {9, 8, 2, 1, 0, 1, 0, 2, 15}, {0xFF, 0x7F, 0x00, 0x7C},
         [](int i) {
             const RGBQUAD a[2] = {{255, 255, 255, 0}, {0, 0, 255, 0}};  // 31 is 255, as in Pillow and ffmpeg
             return i < 2 ? a[i] : Black(i);
         }},
        {"24-bit map", {1, 8, 2, 1, 0, 1, 0, 3, 24}, Map24(3), [](int i) { return i < 3 ? Map24Color(i) : Black(i); }},
        {"map from entry 2", {1, 8, 2, 1, 0, 1, 2, 3, 24}, Map24(3),
         [](int i) { return i >= 2 && i < 5 ? Map24Color(i - 2) : Black(i); }},
        {"map of 300 entries", {1, 8, 2, 1, 0, 1, 0, 300, 24}, Map24(300), [](int i) { return Map24Color(i); }},
        {"map from entry 250 past the table", {1, 8, 2, 1, 0, 1, 250, 10, 24}, Map24(10),
         [](int i) { return i >= 250 ? Map24Color(i - 250) : Black(i); }},
        {"map type 0x80 counts as a map", {1, 8, 2, 1, 0, 0x80, 0, 3, 24}, Map24(3),
         [](int i) { return i < 3 ? Map24Color(i) : Black(i); }},
        {"greyscale with a map", {3, 8, 2, 1, 0, 1, 0, 3, 24}, Map24(3),
         [](int i) { return i < 3 ? Map24Color(i) : Black(i); }},
        {"greyscale without a map", {3, 8, 2, 1}, {}, Grey},
        {"colour-mapped without a map", {1, 8, 2, 1}, {}, Grey},
        {"colour-mapped with an empty map", {1, 8, 2, 1, 0, 1, 0, 0, 24}, {}, Grey},
        {"type 10 ignores its map", {10, 8, 2, 1, 0, 1, 0, 3, 24}, Map24(3), Grey},
        {"type 2 ignores its map", {2, 8, 2, 1, 0, 1, 0, 4, 16}, Bytes(8, 0x55), Grey},
        {"1 bit with a map", {3, 1, 16, 1, 0, 1, 0, 2, 24}, Map24(2),
         [](int i) { return i == 0 ? RGBQUAD{0, 0, 0, 0} : RGBQUAD{255, 255, 255, 0}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Types 9, 10 and 11 are the run-length ones used here. Their data opens with 0x01, a raw
        // packet of two units, so both forms decode to 1, 2 and a single expected row serves every
        // case. The one-bit case is 16 pixels wide to fill the same two bytes.
        bool fRunLength = c.shape.bImageType >= 9;
        Bytes data = fRunLength ? Bytes{0x01, 0x01, 0x02} : Bytes{0x01, 0x02};
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(ReadFromBytes(&seq, ReadTgaFrame, TgaFile(c.shape, c.map, data)), S_OK);
        ExpectNoLeaks(before, seq);
        EXPECT_EQ(seq.Bits(), Bytes({0x01, 0x02, 0, 0}));
        int cColors = c.shape.bDepth == 1 ? 2 : 256;
        for (int i = 0; i < cColors; i++)
            EXPECT_TRUE(SameColor(seq.Colors()[i], c.want(i))) << "entry " << i;
    }
}

// A map the true-colour pixels do not use is skipped, whatever its entries.
TEST(TgaRead, UnusedMapIsSkipped)
{
    // Entries of 32 bits pass here because true-colour pixels do not look at the map; with
    // colour-mapped pixels the same entry size is refused, as RefusesHeadersThatBreakTheFormat
    // checks.
    for (uint8_t bEntryBits : {uint8_t(32), uint8_t(24), uint8_t(16)}) {
        SCOPED_TRACE(int(bEntryBits));
        CTestSequence seq;
        // Four entries, each rounded up to whole bytes: 16, 12 or 8 bytes in all. Skipping too few
        // would put 0x66 into the pixel.
        Bytes map(size_t(4 * ((bEntryBits + 7) / 8)), 0x66);
        ASSERT_EQ(ReadFromBytes(&seq, ReadTgaFrame, TgaFile({2, 24, 1, 1, 0, 1, 0, 4, bEntryBits}, map, {7, 8, 9})),
                  S_OK);
        EXPECT_EQ(seq.Bits(), Bytes({7, 8, 9, 0}));
    }
}

TEST(TgaRead, RunLengthPackets)
{
    struct Case {
        const char* name;
        TgaShape shape;
        Bytes data;
        HRESULT hr;
        Bytes bits;
    };
    // The high bit of a packet header marks a run and the low seven bits hold the count less one:
    // 0x83 is a run of 4, 0x05 is 6 raw units. In the mirrored case the units come out as 1, 2, 3,
    // 4 and are split into rows before each row is reversed, giving 2, 1 and 4, 3. A packet may
    // promise more than the image needs: 0x7F announces 128 raw units, yet two are enough for a
    // two-pixel image.
    const Case cases[] = {
        {"run of 4 and 6 raw", {11, 8, 10, 1}, {0x83, 7, 0x05, 1, 2, 3, 4, 5, 6}, S_OK,
         {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 0, 0}},
        {"24 bits, run and raw", {10, 24, 3, 1}, {0x81, 1, 2, 3, 0x00, 4, 5, 6}, S_OK,
         {1, 2, 3, 1, 2, 3, 4, 5, 6, 0, 0, 0}},
        {"16 bits, run", {10, 16, 3, 1}, {0x82, 0x34, 0x12}, S_OK, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0, 0}},
        {"1 bit, counts count bytes", {11, 1, 16, 1}, {0x81, 0xF0}, S_OK, {0xF0, 0xF0, 0, 0}},
        {"run carried into the next row", {11, 8, 3, 2}, {0x85, 9}, S_OK, {9, 9, 9, 0, 9, 9, 9, 0}},
        {"raw packet carried into the next row", {11, 8, 2, 2}, {0x03, 1, 2, 3, 4}, S_OK, {1, 2, 0, 0, 3, 4, 0, 0}},
        {"carried into a top-down row", {11, 8, 2, 2, 0x20}, {0x02, 1, 2, 3, 0x80, 4}, S_OK, {3, 4, 0, 0, 1, 2, 0, 0}},
        {"carried and mirrored", {11, 8, 2, 2, 0x10}, {0x02, 1, 2, 3, 0x80, 4}, S_OK, {2, 1, 0, 0, 4, 3, 0, 0}},
        {"run past the image's end", {11, 8, 2, 1}, {0xFF, 5}, S_OK, {5, 5, 0, 0}},
        {"raw packet past the image's end", {11, 8, 2, 1}, {0x7F, 5, 6}, S_OK, {5, 6, 0, 0}},
        {"raw packet cut short", {11, 8, 10, 1}, {0x83, 7, 0x05, 1, 2, 3}, AVIERR_FILEREAD, {}},
        {"packet header missing", {11, 8, 10, 1}, {0x83, 7, 0x81}, AVIERR_FILEREAD, {}},
        {"run value cut short", {10, 24, 2, 1}, {0x81, 1, 2}, AVIERR_FILEREAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(ReadFromBytes(&seq, ReadTgaFrame, TgaFile(c.shape, {}, c.data)), c.hr);
        ExpectNoLeaks(before, seq);
        // The pixels are compared only after a successful read; the failing cases list no expected
        // bits.
        if (c.hr == S_OK) {
            EXPECT_EQ(seq.Bits(), c.bits);
        }
    }
}

// Random packets of every length, mostly short, running across rows and past the image's end,
// must give the rows that the plain file of the same units gives: for every depth, with and without
// pad bytes, in both row orders and both directions, and with the file cut anywhere in its last packets.
TEST(TgaRead, RunLengthFramesMatchTheirPlainFiles)
{
    struct Case {
        uint8_t bPlainType;
        uint8_t bDepth;
        int cx;
        int cy;
        uint8_t bDescriptor;
    };
    // Widths come in pairs to get rows that end on a 4-byte boundary and rows that do not: 320
    // bytes need no pad, 321 need three.
    const Case cases[] = {
        {3, 8, 320, 6, 0},    {3, 8, 321, 6, 0},     {3, 8, 320, 6, 0x20}, {3, 8, 321, 6, 0x30},
        {2, 24, 200, 5, 0},   {2, 24, 201, 5, 0x20}, {2, 24, 200, 5, 0x10}, {2, 16, 150, 5, 0},
        {2, 16, 151, 5, 0x20}, {2, 32, 120, 5, 0},   {2, 32, 121, 5, 0x20}, {3, 1, 700, 5, 0},
        {3, 1, 701, 5, 0x20},
    };
    // A fixed seed makes the packets the same on each run, so a failure can be repeated. The
    // generator runs on from case to case, so adding or reordering cases changes the packets of
    // the later ones.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The low eight bits are dropped because, with a modulus that is a power of two, the low
        // bits of such a generator repeat after very short cycles.
        return (seed >> 8) % n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bDepth) + " bits, " + std::to_string(c.cx) + " wide, descriptor " +
                     std::to_string(c.bDescriptor));
        // A unit is what a packet counts: one byte of eight pixels at 1 bit, otherwise one pixel.
        // A row 701 pixels wide at 1 bit is 88 units, and five rows make 440.
        size_t cbUnit = c.bDepth == 1 ? 1 : (c.bDepth + 7) / 8;
        size_t cUnits = size_t(c.bDepth == 1 ? (c.cx + 7) / 8 : c.cx) * size_t(c.cy);
        Bytes packets, units;
        // Builds the packets and the units they stand for side by side. The loop stops once the
        // image is covered, so the last packet can overshoot the end by up to 127 units.
        while (units.size() < cUnits * cbUnit) {
            // About one packet in four has a length from 1 to 128, the full range of the count;
            // the others have 1 to 12, so that packet boundaries fall often.
            size_t cPacket = next(4) == 0 ? 1 + next(128) : 1 + next(12);
            bool fRun = next(2) == 0;
            packets.push_back(uint8_t((fRun ? 0x80 : 0) | (cPacket - 1)));
            Bytes value(cbUnit);
            for (size_t k = 0; k < cPacket; k++) {
                if (k == 0 || !fRun) {  // a run stores its value once, a raw packet every one
                    for (uint8_t& b : value)
                        b = uint8_t(next(256));
                    packets.insert(packets.end(), value.begin(), value.end());
                }
                units.insert(units.end(), value.begin(), value.end());
            }
        }
        // Only the plain data is trimmed to the image. The packets keep their overshoot, which is
        // how packets running past the image's end get tested.
        units.resize(cUnits * cbUnit);
        TgaShape plainShape = {c.bPlainType, c.bDepth, c.cx, c.cy, c.bDescriptor};
        // Setting bit 3 turns a plain type into its run-length form: 2 becomes 10 and 3 becomes
        // 11.
        TgaShape runShape = {uint8_t(c.bPlainType | 8), c.bDepth, c.cx, c.cy, c.bDescriptor};
        CTestSequence plain, runs;
        ASSERT_EQ(ReadFromBytes(&plain, ReadTgaFrame, TgaFile(plainShape, {}, units)), S_OK);
        ASSERT_EQ(ReadFromBytes(&runs, ReadTgaFrame, TgaFile(runShape, {}, packets)), S_OK);
        EXPECT_EQ(runs.Bits(), plain.Bits());
        Bytes file = TgaFile(runShape, {}, packets);
        for (size_t cbCut = 1; cbCut <= 40; cbCut++) {
            CTestSequence cut;
            HRESULT hr = ReadFromBytes(&cut, ReadTgaFrame, Bytes(file.begin(), file.end() - long(cbCut)));
            // A cut may remove just the units beyond the image's end, and then the read succeeds
            // with the full picture. Otherwise it must fail; success with different pixels is the
            // outcome this line rules out.
            EXPECT_TRUE(hr == AVIERR_FILEREAD || (hr == S_OK && cut.Bits() == plain.Bits())) << cbCut;
        }
    }
}

TEST(TgaRead, RefusesHeadersThatBreakTheFormat)
{
    struct Case {
        const char* name;
        TgaShape shape;
        Bytes map;
    };
    // Types 8, 12 and 0x81 show that the whole type byte is judged: 8 has the run-length bit but
    // no kind of image, and 0x81 would pass as type 1 if its high bit were dropped.
    const Case cases[] = {
        {"depth 0", {2, 0, 2, 2}, {}},
        {"depth 4", {1, 4, 2, 2}, {}},
        {"depth 7", {3, 7, 2, 2}, {}},
        {"depth 33", {2, 33, 2, 2}, {}},
        {"image type 0", {0, 8, 2, 2}, {}},
        {"image type 4", {4, 8, 2, 2}, {}},
        {"image type 8", {8, 8, 2, 2}, {}},
        {"image type 12", {12, 8, 2, 2}, {}},
        {"image type 0x81", {0x81, 8, 2, 2}, {}},
        {"width 0", {2, 24, 0, 2}, {}},
        {"height 0", {2, 24, 2, 0}, {}},
        {"map of 32-bit entries", {1, 8, 2, 2, 0, 1, 0, 2, 32}, Bytes(8, 0)},
        {"map of 8-bit entries", {1, 8, 2, 2, 0, 1, 0, 2, 8}, Bytes(2, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        // The 64 data bytes are more than a 2 by 2 image needs, so a refusal comes from the header
        // and not from a short file, which would give AVIERR_FILEREAD.
        EXPECT_EQ(ReadFromBytes(&seq, ReadTgaFrame, TgaFile(c.shape, c.map, Bytes(64, 1))), AVIERR_BADFORMAT);
        ExpectNoLeaks(before, seq);
    }
}

TEST(TgaRead, AbsurdSizesEndBeforeAllocating)
{
    struct Case {
        const char* name;
        TgaShape shape;
        HRESULT hr;
    };
    // The first case needs rows of 196608 bytes, 12884705280 in all, more than 32 bits can count.
    // In the run-length case 1000 bytes of 0xFF are 500 packets of 128 units, at most 64000 of the
    // 900000000 pixels. The map would take 196605 bytes.
    const Case cases[] = {
        {"32 bits, 65535 by 65535", {2, 32, 65535, 65535}, AVIERR_MEMORY},
        {"8 bits, 30000 by 30000, few bytes", {3, 8, 30000, 30000}, AVIERR_FILEREAD},
        {"run-length, 30000 by 30000, few bytes", {11, 8, 30000, 30000}, AVIERR_FILEREAD},
        {"map longer than the file", {1, 8, 2, 2, 0, 1, 0, 65535, 24}, AVIERR_FILEREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        // With the very first allocation set to fail, AVIERR_FILEREAD can only come back if the
        // size was compared with the file before any memory was asked for; otherwise the result
        // would be AVIERR_MEMORY.
        PlatformFailAllocationsAfter(0);
        HRESULT hr = ReadFromBytes(&seq, ReadTgaFrame, TgaFile(c.shape, {}, Bytes(1000, 0xFF)));
        // Switches the failures off again before the checks and the next case, which may need
        // memory themselves.
        PlatformFailAllocationsAfter(-1);
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(seq.CacheBlocks(), 0);
        ExpectNoLeaks(before, seq);
    }
}

TEST(TgaRead, TruncatedFilesFailCleanly)
{
    // Each file ends at the last byte its image needs, so every shorter prefix lacks something. A
    // spare byte at the end, or a last packet longer than the image, would let some prefixes
    // succeed and break the test.
    const Bytes files[] = {
        TgaFile({1, 8, 3, 2, 0, 1, 0, 4, 24, 5}, Map24(4), {0, 1, 2, 3, 2, 1}),
        TgaFile({10, 24, 3, 2, 0x20}, {}, {0x81, 1, 2, 3, 0x03, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6}),
        TgaFile({10, 32, 2, 2}, {}, {0x82, 1, 2, 3, 4, 0x00, 5, 6, 7, 8}),
        TgaFile({2, 16, 3, 1, 0x10}, {}, {1, 2, 3, 4, 5, 6}),
        TgaFile({2, 32, 2, 1}, {}, {1, 2, 3, 4, 5, 6, 7, 8}),
    };
    for (const Bytes& file : files) {
        // One sequence serves all prefixes of a file, so the failing reads run on a sequence that
        // has already taken a good frame, not on a new one.
        CTestSequence seq;
        ASSERT_EQ(ReadFromBytes(&seq, ReadTgaFrame, file), S_OK);
        // Starts with the empty file and stops one byte short of the whole, passing through
        // header, ID, map and data.
        for (size_t cb = 0; cb < file.size(); cb++) {
            SCOPED_TRACE(cb);
            ResourceSnapshot before = TakeSnapshot();
            EXPECT_EQ(ReadFromBytes(&seq, ReadTgaFrame, Bytes(file.begin(), file.begin() + long(cb))), AVIERR_FILEREAD);
            ExpectNoLeaks(before, seq);
        }
    }
}

// Each allocation in turn fails: AVIERR_MEMORY with nothing left behind, except that without its
// memory copy the file is read directly.
TEST(TgaRead, AllocationFailures)
{
    // A colour-mapped run-length file, so that the map takes part as well. The packets give 4 + 4
    // + 4 units, exactly the 12 pixels of a 4 by 3 image.
    Bytes file = TgaFile({9, 8, 4, 3, 0, 1, 0, 4, 24}, Map24(4), {0x83, 1, 0x03, 0, 1, 2, 3, 0x83, 2});
    CTestSequence reference;
    ASSERT_EQ(ReadFromBytes(&reference, ReadTgaFrame, file), S_OK);
    const int kCopyAllocation = 3;  // after the format block, the map and the bits block
    // n is the number of allocations that succeed first: 0 fails the format block, 3 lets three
    // through and fails the copy. If the reader gains or loses an allocation ahead of the copy,
    // kCopyAllocation has to follow.
    for (int n = 0; n <= kCopyAllocation; n++) {
        SCOPED_TRACE(n);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        PlatformFailAllocationsAfter(n);
        HRESULT hr = ReadFromBytes(&seq, ReadTgaFrame, file);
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

TEST(TgaWrite, FileLayouts)
{
    struct Case {
        const char* name;
        Bytes format;
        LONG cx;
        LONG cy;
        WORD wBitCount;
        Bytes header;   // the 18 bytes
        // Three bytes for each colour written, 0 for frames without a table.
        size_t cbMap;
        // Bytes of a row in the file, without the pad of the DIB row: 15 for five 24-bit pixels,
        // where the stride is 16.
        size_t cbRow;
    };
    // Header words are stored low byte first: 256 colours appear as 0, 1 and a width of 1280 as
    // 0x00, 0x05. A biClrUsed of 300 is cut to 256 entries, giving the same header as 0. The last
    // byte is 0 throughout, so the rows are declared bottom row first.
    const Case cases[] = {
        {"8 bits, 256 colours", FrameFormat(3, 2, 8, 0, 256), 3, 2, 8,
         {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0}, 768, 3},
        {"8 bits, 16 colours", FrameFormat(3, 2, 8, 16, 16), 3, 2, 8,
         {0, 1, 1, 0, 0, 16, 0, 24, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0}, 48, 3},
        {"8 bits, biClrUsed 300", FrameFormat(3, 2, 8, 300, 300), 3, 2, 8,
         {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0}, 768, 3},
        {"16 bits", FrameFormat(3, 2, 16, 0, 0), 3, 2, 16, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 16, 0}, 0, 6},
        {"24 bits, width 5", FrameFormat(5, 3, 24, 0, 0), 5, 3, 24,
         {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 3, 0, 24, 0}, 0, 15},
        {"24 bits, width 65535", FrameFormat(65535, 1, 24, 0, 0), 65535, 1, 24,
         {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 24, 0}, 0, 3 * 65535},
        {"24 bits, rows without pad", FrameFormat(4, 3, 24, 0, 0), 4, 3, 24,
         {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0}, 0, 12},
        {"8 bits, rows without pad, more than a buffer", FrameFormat(1280, 60, 8, 0, 256), 1280, 60, 8,
         {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 0x00, 0x05, 60, 0, 8, 0}, 768, 1280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        seq.SetFormat(c.format);
        Bytes bits = Pixels(c.cx, c.cy, c.wBitCount, 3);
        CTempDir dir;
        ASSERT_EQ(WriteToFile(&seq, WriteTgaFrame, dir.File("a.tga"), bits), S_OK);
        Bytes file = ReadFileBytes(dir.File("a.tga"));
        // This must stop the test on a wrong size, since the iterators below run up to the
        // computed end of the file.
        ASSERT_EQ(file.size(), 18 + c.cbMap + c.cbRow * size_t(c.cy));
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), c.header);
        for (size_t i = 0; i < c.cbMap / 3; i++) {
            RGBQUAD q = FrameColor(int(i));
            EXPECT_EQ(Bytes(file.begin() + long(18 + 3 * i), file.begin() + long(18 + 3 * i + 3)),
                      Bytes({q.rgbBlue, q.rgbGreen, q.rgbRed}));
        }
        size_t cbStride = DibStride(c.cx, c.wBitCount);
        for (size_t r = 0; r < size_t(c.cy); r++) {
            // File rows follow each other without pad while the rows in memory are a stride apart,
            // so the two offsets advance by different steps.
            auto itRow = file.begin() + long(18 + c.cbMap + r * c.cbRow);
            EXPECT_EQ(Bytes(itRow, itRow + long(c.cbRow)),
                      Bytes(bits.begin() + long(r * cbStride), bits.begin() + long(r * cbStride + c.cbRow)));
        }
    }
}

TEST(TgaWrite, TopDownFramesWriteTheSameFile)
{
    for (WORD wBitCount : {WORD(8), WORD(16), WORD(24)}) {
        SCOPED_TRACE(wBitCount);
        Bytes bits = Pixels(5, 3, wBitCount, 1);
        size_t cbStride = DibStride(5, wBitCount);
        Bytes flipped;
        // Counts down with an unsigned index: the test comes before the decrement, so the body
        // sees 2, 1, 0 and the loop ends without r wrapping inside it.
        for (size_t r = 3; r-- > 0;)
            flipped.insert(flipped.end(), bits.begin() + long(r * cbStride), bits.begin() + long((r + 1) * cbStride));
        CTempDir dir;
        CTestSequence up;
        up.SetFormat(FrameFormat(5, 3, wBitCount, 0, wBitCount == 8 ? 256 : 0));
        ASSERT_EQ(WriteToFile(&up, WriteTgaFrame, dir.File("up.tga"), bits), S_OK);
        CTestSequence down;
        // The negative height marks the rows as top row first. Together with the flipped rows it
        // describes the same picture as the frame above, so the files must match byte for byte.
        down.SetFormat(FrameFormat(5, -3, wBitCount, 0, wBitCount == 8 ? 256 : 0));
        ASSERT_EQ(WriteToFile(&down, WriteTgaFrame, dir.File("down.tga"), flipped), S_OK);
        EXPECT_EQ(ReadFileBytes(dir.File("up.tga")), ReadFileBytes(dir.File("down.tga")));
    }
}

TEST(TgaWrite, WrittenFramesReadBack)
{
    struct Case {
        LONG cx;
        LONG cy;
        WORD wBitCount;
        DWORD cClrUsed;
        int cEntries;
    };
    const Case cases[] = {{5, 3, 8, 0, 256}, {1, 1, 8, 16, 16}, {3, 4, 16, 0, 0}, {7, 2, 24, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << "x" << c.wBitCount);
        CTestSequence seq;
        seq.SetFormat(FrameFormat(c.cx, c.cy, c.wBitCount, c.cClrUsed, c.cEntries));
        Bytes bits = Pixels(c.cx, c.cy, c.wBitCount, 5);
        CTempDir dir;
        ASSERT_EQ(WriteToFile(&seq, WriteTgaFrame, dir.File("a.tga"), bits), S_OK);
        CTestSequence back;
        ASSERT_EQ(ReadFromBytes(&back, ReadTgaFrame, ReadFileBytes(dir.File("a.tga"))), S_OK);
        EXPECT_EQ(back.Header().biBitCount, c.wBitCount);
        EXPECT_EQ(back.Header().biWidth, c.cx);
        EXPECT_EQ(back.Header().biHeight, c.cy);
        // Compares pad bytes too, which holds because Pixels leaves them 0 and the reader fills
        // them with 0.
        EXPECT_EQ(back.Bits(), bits);
        for (int i = 0; i < c.cEntries; i++) {
            RGBQUAD want = FrameColor(i);
            // The map entries written have three bytes and no room for the reserved one, so it
            // reads back as 0 whatever the source table held.
            want.rgbReserved = 0;
            EXPECT_TRUE(SameColor(back.Colors()[i], want)) << "entry " << i;
        }
    }
}

TEST(TgaWrite, RefusesWhatItCannotWrite)
{
    struct Case {
        const char* name;
        Bytes format;
        size_t cbBits;
        // Cases that give no result expect AVIERR_BADFORMAT; the three about the pixel buffer name
        // their own.
        HRESULT hr = AVIERR_BADFORMAT;
    };
    Bytes headerPastFormat = FrameFormat(4, 2, 24, 0, 0);
    // Raises the low byte of biSize from 40 to 44. A 24-bit format without colours ends after 40
    // bytes, so the header now claims four bytes that are not there.
    headerPastFormat[0] = 44;
    // In the format cases with a plausible size the buffer is as large as the frame needs, so the
    // format alone causes the refusal. The short buffers lack a single byte: 4 by 2 at 24 bits
    // needs 24 and gets 23, and the top-down frame needs 16 and gets 15, which shows that the
    // height counts without its sign. A biClrUsed of 0 stands for 256 colours at 8 bits, so 255
    // are too few.
    const Case cases[] = {
        {"32 bits", FrameFormat(4, 2, 32, 0, 0), 32},
        {"4 bits", FrameFormat(4, 2, 4, 0, 16), 8},
        {"1 bit", FrameFormat(4, 2, 1, 0, 2), 8},
        {"16 bits with bit fields", FrameFormat(4, 2, 16, 0, 3, BI_BITFIELDS), 16},
        {"run-length coded", FrameFormat(4, 2, 8, 0, 256, BI_RLE8), 8},
        {"wider than a 16-bit field", FrameFormat(65536, 1, 8, 0, 256), 65536},
        {"taller than a 16-bit field", FrameFormat(1, -65536, 8, 0, 256), 4 * 65536},
        {"height 0", FrameFormat(4, 0, 24, 0, 0), 0},
        {"negative width", FrameFormat(-4, 2, 24, 0, 0), 32},
        {"fewer colours than biClrUsed", FrameFormat(4, 2, 8, 16, 15), 8},
        {"fewer colours than 256", FrameFormat(4, 2, 8, 0, 255), 8},
        {"format shorter than its header", Bytes(39, 0), 24},
        {"header size past the format", headerPastFormat, 24},
        {"pixel buffer short", FrameFormat(4, 2, 24, 0, 0), 23, AVIERR_BADPARAM},
        {"no pixel buffer", FrameFormat(4, 2, 24, 0, 0), 0, AVIERR_BADPARAM},
        {"top-down, pixel buffer short", FrameFormat(4, -2, 16, 0, 0), 15, AVIERR_BADPARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteUnderFormat(WriteTgaFrame, c.format, Bytes(c.cbBits, 0), "a.tga"), c.hr);
    }
}

// Through the frame cache: a one-bit file comes out widened, and a frame stored under the
// extension tga reads back.
TEST(TgaFrames, LoadedAndStoredThroughTheCache)
{
    CTempDir dir;
    WriteFileBytes(dir.File("f01.tga"), TgaFile({3, 1, 10, 1, 0x10}, {}, {0xA0, 0x40}));
    CTestSequence seq;
    SetPattern(&seq, dir.File("f01.tga"));
    ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
    // ReadTgaFrame alone leaves such a file at 1 bit; through LoadFrame each pixel becomes a byte
    // holding index 0 or 1, and biClrUsed records that just two colours are in use.
    EXPECT_EQ(seq.Header().biBitCount, 8);
    EXPECT_EQ(seq.Header().biClrUsed, 2u);
    EXPECT_EQ(seq.Bits(), Bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0}));  // pixels 0, 2 and 9 reversed
    EXPECT_TRUE(SameColor(seq.Colors()[1], RGBQUAD{255, 255, 255, 0}));

    CTestSequence out;
    SetPattern(&out, dir.File("g01.tga"));
    out.SetFormat(FrameFormat(3, 2, 8, 16, 16));
    Bytes bits = {1, 2, 3, 0, 4, 5, 6, 0};
    ASSERT_EQ(StoreFrame(out.Get(), 0, bits.data(), LONG(bits.size())), S_OK);
    // The header, 16 map entries of three bytes, and two rows of three pixels without their pad
    // byte.
    EXPECT_EQ(ReadFileBytes(dir.File("g01.tga")).size(), 18u + 48u + 6u);
    ASSERT_EQ(LoadFrame(out.Get(), 0, TRUE), S_OK);
    EXPECT_EQ(out.Bits(), bits);
    EXPECT_TRUE(SameColor(out.Colors()[15], RGBQUAD{15, 240, 105, 0}));
}
