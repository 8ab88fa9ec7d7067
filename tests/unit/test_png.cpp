// PNG frames: every colour type and bit depth, with and without tRNS, plain and Adam7-interlaced,
// the frame each becomes; broken, short and boastful files; and the files written. The fixtures
// are built here from samples, so that each case shows the bytes it is about.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

namespace {

// A colour type is a sum of flags, 1 for a palette, 2 for colour and 4 for alpha, so 3 is a
// coloured palette and 6 is colour with alpha. The values go into IHDR as they stand.
constexpr uint8_t kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// Samples stored per pixel. A palette pixel is one index, so it counts as 1 like grey; so does any
// value not listed here.
int Channels(uint8_t colorType)
{
    return colorType == kRgb ? 3 : colorType == kRgba ? 4 : colorType == kGreyAlpha ? 2 : 1;
}

void PutBigEndian(Bytes* pb, uint32_t v)
{
    pb->insert(pb->end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// A chunk is length, four-letter type, data and CRC. The length counts the data alone, while the
// CRC covers type and data, which is why the two are first joined in body. Empty data still gives
// 12 bytes, the size of the IEND that tests step back over.
Bytes Chunk(const char* pszType, const Bytes& data)
{
    Bytes b;
    PutBigEndian(&b, uint32_t(data.size()));
    Bytes body(pszType, pszType + 4);
    body.insert(body.end(), data.begin(), data.end());
    b.insert(b.end(), body.begin(), body.end());
    PutBigEndian(&b, uint32_t(crc32(0, body.data(), uInt(body.size()))));
    return b;
}

// An image as samples: channel values of each pixel, row by row from the top.
struct PngImage {
    uint32_t cx;
    uint32_t cy;
    uint8_t depth;
    uint8_t colorType;
    // Holds cx * cy * Channels(colorType) values, each below 2 to the power of depth: PutRow does
    // not mask them, so a larger one would spill into its neighbour's bits.
    std::vector<uint16_t> samples;
    Bytes plte;  // R, G, B triples
    Bytes trns;  // the tRNS chunk's data, as stored
};

// One filtered row (filter type 0) of the pixels x = x0, x0 + dx, ... of row y.
void PutRow(Bytes* pb, const PngImage& img, uint32_t y, uint32_t x0, uint32_t dx)
{
    int c = Channels(img.colorType);
    // Every row starts with its own filter byte, the short rows of an Adam7 pass included.
    pb->push_back(0);
    int cBits = 0;
    uint8_t acc = 0;
    for (uint32_t x = x0; x < img.cx; x += dx) {
        for (int k = 0; k < c; k++) {
            uint16_t v = img.samples[(size_t(y) * img.cx + x) * size_t(c) + size_t(k)];
            if (img.depth == 16) {
                pb->insert(pb->end(), {uint8_t(v >> 8), uint8_t(v)});
            } else if (img.depth == 8) {
                pb->push_back(uint8_t(v));
            } else {
                // Samples pack from the high bits down: at depth 2 the values 1, 2, 3, 0 shift by
                // 6, 4, 2 and 0 and give 0x6C. Depths 1, 2 and 4 divide 8, so no sample straddles
                // two bytes and cBits meets 8 exactly.
                acc = uint8_t(acc | (v << (8 - img.depth - cBits)));
                cBits += img.depth;
                if (cBits == 8) {
                    pb->push_back(acc);
                    acc = 0;
                    cBits = 0;
                }
            }
        }
    }
    // Each row ends on a byte boundary. Eleven 1-bit samples fill one byte and leave three in the
    // high bits of a second, whose low five bits stay 0.
    if (cBits != 0)
        pb->push_back(acc);
}

// The image data before compression: plain rows, or the seven Adam7 passes (empty ones left out).
Bytes RawRows(const PngImage& img, bool fInterlaced)
{
    // First column and column step of each pass; the next line has the same for rows. In an 11 × 9
    // image the first pass takes x = 0, 8 and y = 0, 8, a reduced image of 2 × 2.
    static const uint32_t kX0[] = {0, 4, 0, 2, 0, 1, 0}, kDx[] = {8, 8, 4, 4, 2, 2, 1};
    static const uint32_t kY0[] = {0, 0, 4, 0, 2, 0, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
    Bytes raw;
    if (!fInterlaced) {
        for (uint32_t y = 0; y < img.cy; y++)
            PutRow(&raw, img, y, 0, 1);
        return raw;
    }
    for (int p = 0; p < 7; p++) {
        // A pass without columns must add nothing at all; PutRow would still write a filter byte
        // for each of its rows and shift all that follows. A pass without rows needs no check, as
        // the loop below does not start.
        if (kX0[p] >= img.cx)
            continue;
        for (uint32_t y = kY0[p]; y < img.cy; y += kDy[p])
            PutRow(&raw, img, y, kX0[p], kDx[p]);
    }
    return raw;
}

// Takes any values unchecked, so that tests can claim impossible sizes and depths. The two zeros
// are the compression and filter methods. The chunk is 25 bytes long, which with the 8 of the
// signature puts the next chunk at offset 33, a number the tests use.
Bytes Ihdr(uint32_t cx, uint32_t cy, uint8_t depth, uint8_t colorType, bool fInterlaced)
{
    Bytes b;
    PutBigEndian(&b, cx);
    PutBigEndian(&b, cy);
    b.insert(b.end(), {depth, colorType, 0, 0, uint8_t(fInterlaced ? 1 : 0)});
    return Chunk("IHDR", b);
}

const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

Bytes Deflated(const Bytes& raw)
{
    // compressBound gives the worst case, so the output always has room; compress then sets cb to
    // the length used, and z is cut down to it.
    uLongf cb = compressBound(uLong(raw.size()));
    Bytes z(cb);
    EXPECT_EQ(compress(z.data(), &cb, raw.data(), uLong(raw.size())), Z_OK);
    z.resize(cb);
    return z;
}

Bytes PngFile(const PngImage& img, bool fInterlaced = false)
{
    Bytes b = kSignature;
    Bytes ihdr = Ihdr(img.cx, img.cy, img.depth, img.colorType, fInterlaced);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    // PLTE has to come before tRNS, and both before IDAT. An empty member means that the chunk is
    // absent, not that it has no data.
    for (const auto& [pszType, data] : {std::pair{"PLTE", img.plte}, std::pair{"tRNS", img.trns}}) {
        if (!data.empty()) {
            Bytes c = Chunk(pszType, data);
            b.insert(b.end(), c.begin(), c.end());
        }
    }
    Bytes idat = Chunk("IDAT", Deflated(RawRows(img, fInterlaced)));
    Bytes iend = Chunk("IEND", {});
    b.insert(b.end(), idat.begin(), idat.end());
    b.insert(b.end(), iend.begin(), iend.end());
    return b;
}

// ---- What each image must become, by the rules png.cpp states ----

struct ExpectedFrame {
    WORD wBitCount;
    // Filled for 8-bit frames only; at 24 and 32 bits it stays empty, and biClrUsed is then
    // expected to be 0.
    std::vector<RGBQUAD> colors;
    Bytes pixels;  // the pixel bytes of each row, top row first, no padding
};

// A 16-bit sample keeps its high byte without rounding, so 0x12FF becomes 0x12. Samples of fewer
// bits pass unscaled, since in an 8-bit frame they are indices into the colour table.
uint8_t High(const PngImage& img, uint16_t v) { return img.depth == 16 ? uint8_t(v >> 8) : uint8_t(v); }

// A sample spread over 0..255, as it shows in a 32-bit frame.
uint8_t Spread(const PngImage& img, uint16_t v)
{
    // Scales so that the largest sample becomes 255: at depth 2 the value 2 gives 2 * 255 / 3 =
    // 170.
    return img.depth >= 8 ? High(img, v) : uint8_t(v * 255 / ((1 << img.depth) - 1));
}

// The tRNS key of grey and RGB images: the samples, as 16-bit values, of the transparent colour.
bool IsKey(const PngImage& img, const uint16_t* pv)
{
    // Compares all 16 bits, before High drops any, so two samples that differ only in the low byte
    // are not both transparent. An image without tRNS fails the size check and has no key.
    int c = Channels(img.colorType);
    if (img.trns.size() != size_t(2 * c))
        return false;
    for (int k = 0; k < c; k++)
        if (pv[k] != uint16_t((img.trns[size_t(2 * k)] << 8) | img.trns[size_t(2 * k + 1)]))
            return false;
    return true;
}

ExpectedFrame Expected(const PngImage& img)
{
    ExpectedFrame e;
    int c = Channels(img.colorType);
    // A tRNS chunk alone makes the frame 32 bits wide, whether or not a pixel uses it.
    bool fAlpha = !img.trns.empty() || img.colorType == kGreyAlpha || img.colorType == kRgba;
    for (size_t i = 0; i < size_t(img.cx) * img.cy; i++) {
        const uint16_t* pv = &img.samples[i * size_t(c)];
        if (fAlpha) {
            uint8_t r, g, b, a = 255;
            if (img.colorType == kPalette) {
                r = img.plte[3 * pv[0]];
                g = img.plte[3 * pv[0] + 1];
                b = img.plte[3 * pv[0] + 2];
                // tRNS may be shorter than the palette; entries past its end are opaque.
                a = pv[0] < img.trns.size() ? img.trns[pv[0]] : 255;
            } else {
                r = Spread(img, pv[0]);
                // Grey has one colour sample, repeated for green and blue. Its second channel, if
                // there is one, is alpha and must not be taken for a colour.
                g = Spread(img, pv[c >= 3 ? 1 : 0]);
                b = Spread(img, pv[c >= 3 ? 2 : 0]);
                if (c == 2 || c == 4)
                    a = High(img, pv[c - 1]);
                else if (IsKey(img, pv))
                    a = 0;
            }
            e.pixels.insert(e.pixels.end(), {b, g, r, a});
        } else if (img.colorType == kRgb) {
            e.pixels.insert(e.pixels.end(), {High(img, pv[2]), High(img, pv[1]), High(img, pv[0])});
        } else {
            e.pixels.push_back(High(img, pv[0]));
        }
    }
    e.wBitCount = fAlpha ? 32 : img.colorType == kRgb ? 24 : 8;
    if (e.wBitCount == 8) {
        // The table has an entry for every value the depth can hold, not just for those in PLTE:
        // three palette entries at depth 2 give a table of four, the last one black.
        int cEntries = 1 << (img.depth == 16 ? 8 : img.depth);
        for (int i = 0; i < cEntries; i++) {
            if (img.colorType == kPalette) {
                bool fIn = size_t(3 * i + 2) < img.plte.size();
                e.colors.push_back(fIn ? RGBQUAD{img.plte[size_t(3 * i + 2)], img.plte[size_t(3 * i + 1)], img.plte[size_t(3 * i)], 0}
                                       : RGBQUAD{0, 0, 0, 0});
            } else {
                // An even ramp from black to white: depth 2 gives 0, 85, 170 and 255, so the
                // unscaled samples show the right greys.
                uint8_t v = uint8_t(i * 255 / (cEntries - 1));
                e.colors.push_back({v, v, v, 0});
            }
        }
    }
    return e;
}

void ExpectFrame(const CTestSequence& seq, const PngImage& img, const ExpectedFrame& e)
{
    const BITMAPINFOHEADER& bih = seq.Header();
    ASSERT_EQ(bih.biWidth, LONG(img.cx));
    ASSERT_EQ(bih.biHeight, LONG(img.cy));
    ASSERT_EQ(bih.biBitCount, e.wBitCount);
    EXPECT_EQ(bih.biCompression, DWORD(BI_RGB));
    EXPECT_EQ(bih.biClrUsed, DWORD(e.colors.size()));
    size_t cbStride = DibStride(LONG(img.cx), e.wBitCount);
    EXPECT_EQ(bih.biSizeImage, cbStride * img.cy);
    for (size_t i = 0; i < e.colors.size(); i++)
        EXPECT_TRUE(SameColor(seq.Colors()[i], e.colors[i])) << "entry " << i;
    // Bottom-up rows, pad bytes zero.
    Bytes expected(cbStride * img.cy, 0);
    // Pixel bytes without padding: 11 pixels of 24 bits take 33 bytes of a 36-byte row, and the
    // other three must read back as 0. Image row 0 lands in the last row of the buffer.
    size_t cbPixels = size_t(img.cx) * e.wBitCount / 8;
    for (uint32_t y = 0; y < img.cy; y++)
        memcpy(&expected[cbStride * (img.cy - 1 - y)], &e.pixels[cbPixels * y], cbPixels);
    EXPECT_EQ(seq.Bits(), expected);
}

// Repeatable values without a pattern of rows, kept inside the depth by the final remainder; the
// seed differs by colour type and depth in Image.
std::vector<uint16_t> Ramp(size_t c, int depth, int seed)
{
    std::vector<uint16_t> v;
    uint32_t limit = depth == 16 ? 65536 : 1u << depth;
    for (size_t i = 0; i < c; i++)
        v.push_back(uint16_t((i * 40503u + uint32_t(seed) * 977u + (i * i * 7u)) % limit));
    return v;
}

// Red falls by one per entry, so any two of the first 200 entries differ and a wrong index shows.
// Entry 2 is 198, 6, 15.
Bytes Palette(int cEntries)
{
    Bytes b;
    for (int i = 0; i < cEntries; i++)
        b.insert(b.end(), {uint8_t(200 - i), uint8_t(i * 3), uint8_t(i * 7 + 1)});
    return b;
}

// Images of 11 × 9, so that packed rows end inside a byte, every Adam7 pass has pixels, and DIB rows
// have pad bytes.
PngImage Image(uint8_t colorType, uint8_t depth, Bytes plte = {}, Bytes trns = {})
{
    PngImage img = {11, 9, depth, colorType, {}, plte, trns};
    img.samples = Ramp(size_t(img.cx) * img.cy * size_t(Channels(colorType)), depth, colorType * 17 + depth);
    // Indices are brought inside the palette, because Expected looks up plte unchecked when there
    // is a tRNS chunk. The palette needs at least one entry, as its count is the divisor.
    if (colorType == kPalette) {
        for (uint16_t& v : img.samples)
            v = uint16_t(v % (plte.size() / 3));
    }
    return img;
}

struct ReadCase {
    const char* name;
    PngImage img;
};

std::vector<ReadCase> ReadCases()
{
    // For grey and RGB the tRNS bytes given here matter only for their number, two per channel;
    // the loop below replaces their values.
    std::vector<ReadCase> cases = {
        {"grey 1", Image(kGrey, 1)},
        {"grey 2", Image(kGrey, 2)},
        {"grey 4", Image(kGrey, 4)},
        {"grey 8", Image(kGrey, 8)},
        {"grey 16", Image(kGrey, 16)},
        {"grey 8, tRNS", Image(kGrey, 8, {}, {0, 0})},
        {"grey 2, tRNS", Image(kGrey, 2, {}, {0, 3})},
        {"grey 16, tRNS", Image(kGrey, 16, {}, {0, 0})},
        {"grey and alpha 8", Image(kGreyAlpha, 8)},
        {"grey and alpha 16", Image(kGreyAlpha, 16)},
        {"RGB 8", Image(kRgb, 8)},
        {"RGB 16", Image(kRgb, 16)},
        {"RGB 8, tRNS", Image(kRgb, 8, {}, {0, 0, 0, 0, 0, 0})},
        {"RGBA 8", Image(kRgba, 8)},
        {"RGBA 16", Image(kRgba, 16)},
        {"palette 1", Image(kPalette, 1, Palette(2))},
        {"palette 2", Image(kPalette, 2, Palette(3))},
        {"palette 4", Image(kPalette, 4, Palette(16))},
        {"palette 8, 200 entries", Image(kPalette, 8, Palette(200))},
        {"palette 4, tRNS of 5 entries", Image(kPalette, 4, Palette(12), {0, 40, 80, 120, 255})},
    };
    // Make the tRNS keys of grey and RGB images match some pixels.
    for (ReadCase& c : cases) {
        PngImage& img = c.img;
        // A palette's tRNS holds alpha values rather than a key, so it stays as listed.
        if (img.colorType == kPalette || img.trns.empty())
            continue;
        int ch = Channels(img.colorType);
        for (int k = 0; k < ch; k++) {
            // The key is the colour of pixel 7, also copied to pixel 30, so at least two pixels
            // turn transparent. At 11 pixels a row these are column 7 of row 0 and column 8 of row
            // 2, which fall in different Adam7 passes.
            uint16_t v = img.samples[size_t(7 * ch + k)];
            img.trns[size_t(2 * k)] = uint8_t(v >> 8);
            img.trns[size_t(2 * k + 1)] = uint8_t(v);
            img.samples[size_t(30 * ch + k)] = v;
        }
    }
    return cases;
}

// Brackets the read with a resource count, so every test that reads through here checks for leaks
// too, after refused files as well as good ones. The same sequence may be passed again to read a
// second frame over the first.
HRESULT ReadPng(CTestSequence* pseq, const Bytes& file)
{
    ResourceSnapshot before = TakeSnapshot();
    HRESULT hr = ReadFromBytes(pseq, ReadPngFrame, file);
    ExpectNoLeaks(before, *pseq);
    return hr;
}

}  // namespace

TEST(PngRead, EveryColourTypeAndDepthPlainAndInterlaced)
{
    for (const ReadCase& c : ReadCases()) {
        for (bool fInterlaced : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fInterlaced ? ", interlaced" : ""));
            CTestSequence seq;
            ASSERT_EQ(ReadPng(&seq, PngFile(c.img, fInterlaced)), S_OK);
            // Interlacing changes only the order of the stored pixels, so both files are held to
            // the same expected frame.
            ExpectFrame(seq, c.img, Expected(c.img));
        }
    }
}

TEST(PngRead, SmallInterlacedImagesWhosePassesAreEmpty)
{
    // One pixel has only the first pass; two by one end after the second of seven.
    for (uint32_t cx : {1u, 2u, 5u}) {
        for (uint32_t cy : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(cx) + "x" + std::to_string(cy));
            // At 5 × 2 the third and fifth passes have columns but no rows, since they start at
            // rows 4 and 2; at width 1 other passes have no columns.
            PngImage img = {cx, cy, 8, kRgb, Ramp(size_t(cx) * cy * 3, 8, 3), {}, {}};
            CTestSequence seq;
            ASSERT_EQ(ReadPng(&seq, PngFile(img, true)), S_OK);
            ExpectFrame(seq, img, Expected(img));
        }
    }
}

TEST(PngRead, ReusedBlocksKeepNothingOfTheLastFrame)
{
    // A larger frame first leaves its bytes in the blocks; the smaller one's pad bytes are still 0.
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        PngImage big = Image(kRgba, 8);
        big.cx = 40;
        // Depth 8 writes the low byte of each sample, so this frame is 1440 bytes of 0xFF. The
        // frames that follow need at most 396, and any byte left over would show as non-zero
        // padding.
        big.samples.assign(size_t(40) * 9 * 4, 0xFFFF);
        ASSERT_EQ(ReadPng(&seq, PngFile(big)), S_OK);
        ASSERT_EQ(ReadPng(&seq, PngFile(c.img)), S_OK);
        ExpectFrame(seq, c.img, Expected(c.img));
    }
}

TEST(PngRead, BrokenFiles)
{
    PngImage img = Image(kRgb, 8);
    Bytes good = PngFile(img);
    auto withByte = [&](size_t i, uint8_t b) {
        Bytes f = good;
        f[i] = b;
        return f;
    };
    // Joins the parts without checking them, so chunks may be missing, of an unknown type or at
    // odds with the header.
    auto build = [&](const Bytes& ihdr, const std::vector<Bytes>& chunks) {
        Bytes f = kSignature;
        f.insert(f.end(), ihdr.begin(), ihdr.end());
        for (const Bytes& c : chunks)
            f.insert(f.end(), c.begin(), c.end());
        return f;
    };
    Bytes idat = Chunk("IDAT", Deflated(RawRows(img, false)));
    Bytes iend = Chunk("IEND", {});
    Bytes brokenZlib = Deflated(RawRows(img, false));
    // Byte 2 is the first after the two-byte zlib header. The chunk's CRC is computed later, over
    // the changed bytes, so it matches and only inflating can find the damage.
    brokenZlib[2] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes file;
        HRESULT hr;
    };
    // Damaged content is AVIERR_BADFORMAT, a file that ends too soon AVIERR_FILEREAD. Offset 8 + 4
    // + 4 + 13 is the first CRC byte of IHDR, and 13 bytes from the end is the last CRC byte of
    // IDAT. Cutting 30 bytes removes IEND, the IDAT CRC and 14 bytes of image data.
    const Case cases[] = {
        {"IHDR CRC wrong", withByte(8 + 4 + 4 + 13, good[8 + 4 + 4 + 13] ^ 1), AVIERR_BADFORMAT},
        {"IDAT CRC wrong", withByte(good.size() - 12 - 1, good[good.size() - 12 - 1] ^ 1), AVIERR_BADFORMAT},
        {"ancillary chunk CRC wrong",
         [&] {
             // The small first letter marks a chunk that readers may ignore, yet its CRC still has
             // to match. CRIT below starts with a capital, so a reader that does not know it must
             // refuse the file.
             Bytes text = Chunk("tEXt", {'a', 0, 'b'});
             text.back() ^= 1;
             return build(Ihdr(11, 9, 8, kRgb, false), {text, idat, iend});
         }(),
         AVIERR_BADFORMAT},
        {"signature's last byte wrong", withByte(7, 0), AVIERR_BADFORMAT},
        {"bit depth 3", build(Ihdr(11, 9, 3, kGrey, false), {idat, iend}), AVIERR_BADFORMAT},
        {"RGB of 4 bits", build(Ihdr(11, 9, 4, kRgb, false), {idat, iend}), AVIERR_BADFORMAT},
        {"colour type 5", build(Ihdr(11, 9, 8, 5, false), {idat, iend}), AVIERR_BADFORMAT},
        {"width 0", build(Ihdr(0, 9, 8, kRgb, false), {idat, iend}), AVIERR_BADFORMAT},
        {"palette image without PLTE", build(Ihdr(11, 9, 8, kPalette, false), {idat, iend}), AVIERR_BADFORMAT},
        {"broken zlib stream", build(Ihdr(11, 9, 8, kRgb, false), {Chunk("IDAT", brokenZlib), iend}), AVIERR_BADFORMAT},
        {"image data missing", build(Ihdr(11, 9, 8, kRgb, false), {iend}), AVIERR_BADFORMAT},
        {"image data short, then IEND",
         build(Ihdr(11, 9, 8, kRgb, false), {Chunk("IDAT", Deflated(Bytes(100, 0))), iend}), AVIERR_BADFORMAT},
        {"unknown critical chunk", build(Ihdr(11, 9, 8, kRgb, false), {Chunk("CRIT", {1}), idat, iend}),
         AVIERR_BADFORMAT},
        {"cut inside the image data", Bytes(good.begin(), good.end() - 30), AVIERR_FILEREAD},
        {"cut after the header", Bytes(good.begin(), good.begin() + 33), AVIERR_FILEREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        EXPECT_EQ(ReadPng(&seq, c.file), c.hr);
    }
}

TEST(PngRead, ClaimsBeyondTheFileOrTheLargestFrameAllocateNothing)
{
    struct Case {
        const char* name;
        Bytes ihdr;
        HRESULT hr;
    };
    // The third case is one column wider than the first, and that moves the refusal from too
    // little data to too large a frame.
    const Case cases[] = {
        // 1 GiB of 32-bit rows, 24 bytes of image data: deflate cannot make that.
        {"16384 x 16384 RGBA", Ihdr(16384, 16384, 8, kRgba, false), AVIERR_FILEREAD},
        {"20000 x 20000 grey 16", Ihdr(20000, 20000, 16, kGrey, true), AVIERR_FILEREAD},
        {"past the largest frame", Ihdr(16385, 16384, 8, kRgba, false), AVIERR_MEMORY},
        {"the largest PNG sides", Ihdr(0x7FFFFFFF, 0x7FFFFFFF, 16, kRgba, false), AVIERR_MEMORY},
        {"1 bit, too wide to widen", Ihdr(70000, 1, 1, kGrey, false), AVIERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = kSignature;
        f.insert(f.end(), c.ihdr.begin(), c.ihdr.end());
        Bytes idat = Chunk("IDAT", Deflated(Bytes(8, 0)));
        f.insert(f.end(), idat.begin(), idat.end());
        CTestSequence seq;
        PlatformLargestBlockRequest(true);
        EXPECT_EQ(ReadPng(&seq, f), c.hr);
        // The bound is 1 MiB, while the 20000 × 20000 case alone would need 400,000,000 bytes for
        // its 8-bit frame: the claim must be refused before the frame is allocated.
        EXPECT_LT(PlatformLargestBlockRequest(false), SIZE_T(1) << 20);
    }
}

TEST(PngRead, MetadataIsPassedOverUnkept)
{
    // Text, a profile and EXIF data of 300 KB around the image decode without a block for them;
    // a text chunk that claims 100 MB in a small file is a short file.
    PngImage img = Image(kRgb, 8);
    Bytes png = PngFile(img);
    Bytes big(100000, 'x');
    // A one-letter keyword and its terminating zero, the way tEXt and iCCP data begin.
    big[0] = 'k';
    big[1] = 0;
    Bytes meta;
    for (const char* pszType : {"tEXt", "iCCP", "eXIf"}) {
        Bytes c = Chunk(pszType, big);
        meta.insert(meta.end(), c.begin(), c.end());
    }
    // Offset 33 is the end of IHDR and the last 12 bytes are IEND, so the metadata stands once
    // before the image data and once after it.
    Bytes withMeta(png.begin(), png.begin() + 33);
    withMeta.insert(withMeta.end(), meta.begin(), meta.end());
    withMeta.insert(withMeta.end(), png.begin() + 33, png.end() - 12);
    withMeta.insert(withMeta.end(), meta.begin(), meta.end());
    withMeta.insert(withMeta.end(), png.end() - 12, png.end());
    CTestSequence seq;
    PlatformLargestBlockRequest(true);
    ASSERT_EQ(ReadPng(&seq, withMeta), S_OK);
    // 64 KiB is less than any one of the 100,000-byte chunks, so a reader that held even one of
    // them whole would fail here.
    EXPECT_LT(PlatformLargestBlockRequest(false), SIZE_T(64) << 10);
    ExpectFrame(seq, img, Expected(img));

    Bytes claim(png.begin(), png.begin() + 33);
    // The length claims 100,000,000 bytes, but only 302 follow the type, and no CRC.
    PutBigEndian(&claim, 100000000);
    claim.insert(claim.end(), {'t', 'E', 'X', 't', 'a', 0});
    claim.insert(claim.end(), 300, 'b');
    PlatformLargestBlockRequest(true);
    EXPECT_EQ(ReadPng(&seq, claim), AVIERR_FILEREAD);
    EXPECT_LT(PlatformLargestBlockRequest(false), SIZE_T(64) << 10);
}

// ---- Writing ----

namespace {

// The fields run blue, green, red, reserved. The reserved byte is non-zero on purpose: PLTE has no
// place for it, and the read-back is expected to give 0.
RGBQUAD Entry(int i) { return {uint8_t(i * 5), uint8_t(255 - i), uint8_t(i * 3 + 7), 0x5A}; }

// A frame's format block and bits: 8-bit with cEntries of Entry, or 24 and 32 bits.
struct WriteFrame {
    Bytes format;
    Bytes bits;
};

WriteFrame MakeWriteFrame(LONG cx, LONG cy, WORD wBitCount, int cEntries, bool fTopDown)
{
    // Top-down changes only the sign of the height. The bits are filled in storage order either
    // way, so the same buffer then shows the picture upside down.
    BITMAPINFOHEADER bih = MakeInfoHeader(cx, fTopDown ? -cy : cy, wBitCount);
    bih.biClrUsed = DWORD(cEntries);
    WriteFrame f = {BuildFormatBlock(bih, cEntries, Entry), Bytes(DibStride(cx, wBitCount) * size_t(cy), 0)};
    // Rounds down below 8 bits, so 13 pixels of 4 bits count as 6 bytes; such frames serve only to
    // be refused. The 8-bit values below are kept under cEntries, which must not be 0 there.
    size_t cbPixels = size_t(cx) * wBitCount / 8;
    for (size_t y = 0; y < size_t(cy); y++)
        for (size_t i = 0; i < cbPixels; i++)
            f.bits[y * DibStride(cx, wBitCount) + i] = uint8_t((y * 31 + i * 7) % (wBitCount == 8 ? size_t(cEntries) : 256));
    return f;
}

Bytes WritePng(const WriteFrame& f, HRESULT* phr)
{
    CTempDir dir;
    CTestSequence seq;
    seq.SetFormat(f.format);
    // Taken once the format is set, so that only what the write itself leaves behind counts as a
    // leak.
    ResourceSnapshot before = TakeSnapshot();
    *phr = WriteToFile(&seq, WritePngFrame, dir.File("out.png"), f.bits);
    ExpectNoLeaks(before, seq);
    return *phr == S_OK ? ReadFileBytes(dir.File("out.png")) : Bytes();
}

}  // namespace

TEST(PngWrite, FramesComeBackAsWritten)
{
    struct Case {
        WORD wBitCount;
        int cEntries;
        bool fTopDown;
    };
    const Case cases[] = {{8, 256, false}, {8, 20, true}, {24, 0, false}, {24, 0, true}, {32, 0, false}, {32, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wBitCount) + (c.fTopDown ? " top-down" : ""));
        WriteFrame f = MakeWriteFrame(13, 7, c.wBitCount, c.cEntries, c.fTopDown);
        HRESULT hr;
        Bytes file = WritePng(f, &hr);
        ASSERT_EQ(hr, S_OK);
        CTestSequence seq;
        ASSERT_EQ(ReadPng(&seq, file), S_OK);
        ASSERT_EQ(seq.Header().biBitCount, c.wBitCount);
        EXPECT_EQ(seq.Header().biHeight, 7);
        // The reader gives bottom-up frames, with a positive height, so a top-down source comes
        // back with its rows reversed. The padding is compared too.
        EXPECT_EQ(seq.Bits(), c.fTopDown ? Flipped(f.bits, 7) : f.bits);
        for (int i = 0; i < c.cEntries; i++) {
            RGBQUAD want = Entry(i);
            want.rgbReserved = 0;
            EXPECT_TRUE(SameColor(seq.Colors()[i], want)) << i;
        }
    }
}

// A 32-bit frame whose every fourth byte is 0 (a DIB's unused byte) is written opaque; one non-zero
// fourth byte anywhere keeps every alpha as the frame has it.
TEST(PngWrite, AllZeroFourthBytesAreOpaque)
{
    for (bool fOneSet : {false, true}) {
        SCOPED_TRACE(fOneSet ? "one fourth byte set" : "all fourth bytes 0");
        WriteFrame f = MakeWriteFrame(5, 3, 32, 0, false);
        // Rows of 32-bit pixels have no padding, so stepping by 4 from byte 3 meets each pixel's
        // fourth byte across the whole buffer.
        for (size_t i = 3; i < f.bits.size(); i += 4)
            f.bits[i] = 0;
        if (fOneSet)
            f.bits[4 * 7 + 3] = 9;
        HRESULT hr;
        Bytes file = WritePng(f, &hr);
        ASSERT_EQ(hr, S_OK);
        CTestSequence seq;
        ASSERT_EQ(ReadPng(&seq, file), S_OK);
        ASSERT_EQ(seq.Header().biBitCount, 32);
        Bytes want = f.bits;
        // The loop runs only when no fourth byte was set; otherwise the frame must come back
        // unchanged, its zero alphas included.
        for (size_t i = 3; !fOneSet && i < want.size(); i += 4)
            want[i] = 255;
        EXPECT_EQ(seq.Bits(), want);
    }
}

TEST(PngWrite, IndicesPastTheTableGetBlackEntries)
{
    WriteFrame f = MakeWriteFrame(13, 7, 8, 4, false);
    // Index 9 in a table of four entries: the written palette has to reach that index, or the file
    // would refer to a colour it lacks.
    f.bits[3] = 9;
    HRESULT hr;
    Bytes file = WritePng(f, &hr);
    ASSERT_EQ(hr, S_OK);
    // The PLTE chunk, right after IHDR, holds ten entries.
    ASSERT_GT(file.size(), size_t(45));
    // Offset 33 is the chunk's length field: 30 bytes are ten RGB triples, the four given entries
    // and six added ones.
    EXPECT_EQ(Bytes(file.begin() + 33, file.begin() + 41), Bytes({0, 0, 0, 30, 'P', 'L', 'T', 'E'}));
    CTestSequence seq;
    ASSERT_EQ(ReadPng(&seq, file), S_OK);
    EXPECT_EQ(seq.Bits(), f.bits);
    EXPECT_TRUE(SameColor(seq.Colors()[9], RGBQUAD{0, 0, 0, 0}));
}

TEST(PngWrite, RefusedFramesAndFailedWrites)
{
    for (WORD wBitCount : {WORD(1), WORD(4), WORD(16)}) {
        SCOPED_TRACE(wBitCount);
        // Each palette depth gets its full table, 2 or 16 entries, so it is the bit count that has
        // to be refused and not a missing table.
        WriteFrame f = MakeWriteFrame(13, 7, wBitCount, wBitCount <= 8 ? 1 << wBitCount : 0, false);
        HRESULT hr;
        WritePng(f, &hr);
        EXPECT_EQ(hr, AVIERR_BADFORMAT);
    }
    ExpectFailedWritesCleanUp(WritePngFrame, "out.png");
}
