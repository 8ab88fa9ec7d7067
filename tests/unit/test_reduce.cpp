// Reduction of 24-bit frames to the fixed 3-3-2 palette with error diffusion.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Members follow the blue, green, red byte order of a 24-bit row, and the three bytes are copied
// into it as they stand.
struct Pixel {
    BYTE b, g, r;
};

// The palette must directly follow the 40-byte header: the reduction gets only the header's
// address, and its colours are then looked for in q.
struct Header {
    BITMAPINFOHEADER h;
    RGBQUAD q[256];
};

Header MakeHeader(LONG cx, LONG cy)
{
    // Zeroing leaves biClrUsed, biSizeImage and the palette empty, so the header test sees them
    // being filled in.
    Header hdr = {};
    hdr.h.biSize = 40;
    hdr.h.biWidth = cx;
    hdr.h.biHeight = cy;
    hdr.h.biPlanes = 1;
    hdr.h.biBitCount = 24;
    hdr.h.biCompression = BI_RGB;
    hdr.h.biXPelsPerMeter = 2835;
    return hdr;
}

// Rows given bottom-up, as in memory; the indices come back the same way, pads dropped.
std::vector<Bytes> Reduce(const std::vector<std::vector<Pixel>>& rows, HRESULT* phr = nullptr)
{
    // Needs at least one row, and each row at least as wide as the first.
    LONG cx = LONG(rows[0].size()), cy = LONG(rows.size());
    // Rows are padded to a multiple of four bytes: two pixels take 6 bytes, padded to 8, at 24
    // bits and 2, padded to 4, at 8 bits.
    LONG stride24 = (cx * 3 + 3) & ~3, stride8 = (cx + 3) & ~3;
    Bytes src(size_t(stride24 * cy), 0xEE);
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            memcpy(&src[size_t(y * stride24 + 3 * x)], &rows[size_t(y)][size_t(x)], 3);
    const Bytes original = src;
    Header hdr = MakeHeader(cx, cy);
    // The filler is not zero, so a pad byte left unwritten fails the check below.
    Bytes dst(size_t(stride8 * cy), 0xEE);
    HRESULT hr = ReduceTo8Bits(&hdr.h, src.data(), dst.data());
    if (phr)
        *phr = hr;
    EXPECT_EQ(src, original) << "the source rows changed";
    std::vector<Bytes> out;
    for (LONG y = 0; y < cy; y++) {
        out.emplace_back(dst.begin() + stride8 * y, dst.begin() + stride8 * y + cx);
        for (LONG x = cx; x < stride8; x++)
            EXPECT_EQ(dst[size_t(stride8 * y + x)], 0) << "pad of row " << y;
    }
    return out;
}

Pixel Red(BYTE r) { return {0, 0, r}; }
Pixel Blue(BYTE b) { return {b, 0, 0}; }

}  // namespace

TEST(Reduce, PaletteHoldsThreeThreeTwoLevels)
{
    const BYTE levels8[8] = {0, 36, 73, 109, 146, 182, 219, 255};
    const BYTE levels4[4] = {0, 85, 170, 255};
    for (int i = 0; i < 256; i++) {
        const RGBQUAD& q = g_aReducePalette[i];
        // The index holds red in its top three bits, green in the next three and blue in the low
        // two: 77 gives levels 2, 3 and 1, so 73, 109 and 85.
        EXPECT_EQ((Bytes{q.rgbRed, q.rgbGreen, q.rgbBlue, q.rgbReserved}),
                  (Bytes{levels8[i / 32], levels8[(i / 4) % 8], levels4[i % 4], 0}))
            << i;
    }
}

TEST(Reduce, PixelsMapAndSpreadTheirError)
{
    // Inputs sit at the edge of a level, so one unit of error changes the index. Red 63 maps to 36
    // and leaves 27; 27 * 7 / 16 is 11, which lifts 53 to 64 (index 64) but 52 only to 63 (index
    // 32). Red 32 leaves -4, whose share is -1, not -2, so 65 still reaches 64. The pixel above
    // gets 27 * 5 / 16 = 8, taking 56 to 64.
    struct Case {
        const char* name;
        std::vector<std::vector<Pixel>> rows;  // bottom-up
        std::vector<Bytes> indices;
    } cases[] = {
        {"white", {{{255, 255, 255}}}, {{255}}},
        {"black", {{{0, 0, 0}}}, {{0}}},
        {"red 223 is cut to 219", {{Red(223)}}, {{192}}},
        {"red 224 reaches 255", {{Red(224)}}, {{224}}},
        {"blue 169 is cut to 85", {{Blue(169)}}, {{1}}},
        {"a white frame stays one index",
         {{{255, 255, 255}, {255, 255, 255}}, {{255, 255, 255}, {255, 255, 255}}},
         {{255, 255}, {255, 255}}},
        {"one row: 7/16 to the right", {{Red(63), Red(53)}}, {{32, 64}}},
        {"one row: shares truncate", {{Red(63), Red(52)}}, {{32, 32}}},
        {"one row: negative shares truncate toward zero", {{Red(32), Red(65)}}, {{32, 64}}},
        {"one row: sums clamp at 255", {{Blue(254), Blue(250)}}, {{2, 3}}},
        {"one column: 5/16 to the pixel above", {{Red(63)}, {Red(56)}}, {{32}, {64}}},
        {"two rows: the bottom row's error reaches the top row",
         {{Red(63), Red(0)}, {Red(56), Red(0)}},
         {{32, 0}, {64, 0}}},
        {"two rows: the top row keeps its own error", {{Red(0), Red(0)}, {Red(63), Red(53)}}, {{0, 0}, {32, 64}}},
        {"three rows: error goes one row up only", {{Red(63)}, {Red(0)}, {Red(56)}}, {{32}, {0}, {32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reduce(c.rows), c.indices);
    }
}

TEST(Reduce, HeaderBecomesTheEightBitFrame)
{
    for (DWORD cbHeader : {40u, 124u}) {
        SCOPED_TRACE(cbHeader);
        Header hdr = MakeHeader(5, -3);  // a top-down frame keeps its row order
        hdr.h.biSize = cbHeader;
        Bytes src(16 * 3, 0x80), dst(8 * 3, 0xEE);
        ASSERT_EQ(ReduceTo8Bits(&hdr.h, src.data(), dst.data()), S_OK);
        EXPECT_EQ(hdr.h.biSize, 40u);
        EXPECT_EQ(hdr.h.biBitCount, 8);
        EXPECT_EQ(hdr.h.biClrUsed, 256u);
        // Three rows of 8 bytes, pads included; the negative height counts by its absolute value.
        EXPECT_EQ(hdr.h.biSizeImage, 24u);
        EXPECT_EQ(hdr.h.biWidth, 5);
        EXPECT_EQ(hdr.h.biHeight, -3);
        EXPECT_EQ(hdr.h.biXPelsPerMeter, 2835);
        EXPECT_EQ(memcmp(hdr.q, g_aReducePalette, sizeof(hdr.q)), 0);
    }
}

TEST(Reduce, WithoutScratchTheFrameIsMappedAsItIs)
{
    Header hdr = MakeHeader(2, 1);
    // Red 63 and 53, then two pad bytes; with diffusion the second pixel would become index 64.
    Bytes src = {0, 0, 63, 0, 0, 53, 0, 0}, dst(4, 0xEE);
    ResourceSnapshot before = TakeSnapshot();
    PlatformFailAllocationsAfter(0);
    EXPECT_EQ(DitherImage(&hdr.h, src.data(), dst.data()), E_OUTOFMEMORY);
    // The failed call must leave the output untouched.
    EXPECT_EQ(dst, Bytes(4, 0xEE));
    HRESULT hr = ReduceTo8Bits(&hdr.h, src.data(), dst.data());
    PlatformFailAllocationsAfter(-1);
    EXPECT_EQ(hr, S_OK);
    // Without diffusion 53 stays below 64, so both pixels get index 32.
    EXPECT_EQ(dst, (Bytes{32, 32, 0, 0}));
    EXPECT_EQ(PlatformLiveBlockCount(), before.cBlocks);
}
