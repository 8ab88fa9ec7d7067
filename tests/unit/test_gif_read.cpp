// The GIF reader: layout, colour tables, row order, the LZW decoder's rules, and clean failures.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>

namespace {

constexpr int kClear = -1;  // stand-ins for the clear and end codes in code lists
constexpr int kEnd = -2;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& b : parts)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

Bytes Screen(const char* version, BYTE flags)
{
    Bytes b = {'G', 'I', 'F', BYTE(version[0]), BYTE(version[1]), BYTE(version[2])};
    PutWord(&b, 99);  // the screen's size is not used
    PutWord(&b, 77);
    b.push_back(flags);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// A table of n entries whose colours tell the entries apart; seed varies it.
Bytes Table(int n, int seed = 0)
{
    Bytes b;
    for (int i = 0; i < n; i++) {
        b.push_back(BYTE(i + seed));
        b.push_back(BYTE(255 - i));
        b.push_back(BYTE(i * 7 + seed));
    }
    return b;
}

Bytes Descriptor(WORD cx, WORD cy, BYTE flags)
{
    Bytes b = {0x2C};
    PutWord(&b, 3);  // position, not used
    PutWord(&b, 4);
    PutWord(&b, cx);
    PutWord(&b, cy);
    b.push_back(flags);
    return b;
}

// Packs codes as a decoder reads them, tracking its code width: clear resets, every other code
// but end defines an entry and widens the code once the entry 2^width - 1 is defined.
Bytes PackCodes(const std::vector<int>& codes, int cbMin, size_t cbBlock = 255, bool fTerminate = true)
{
    UINT clear = 1u << cbMin, next = clear + 1, bits = cbMin + 1, limit = 1u << bits;
    Bytes data;
    uint32_t acc = 0;
    UINT cAcc = 0;
    for (int c : codes) {
        UINT code = c == kClear ? clear : c == kEnd ? clear + 1 : UINT(c);
        acc |= code << cAcc;
        cAcc += bits;
        while (cAcc >= 8) {
            data.push_back(BYTE(acc));
            acc >>= 8;
            cAcc -= 8;
        }
        if (c == kClear) {
            next = clear + 1, bits = cbMin + 1, limit = 1u << bits;
        } else if (c != kEnd && ++next == limit && limit < 4096) {
            limit *= 2;
            bits++;
        }
    }
    if (cAcc > 0)
        data.push_back(BYTE(acc));
    Bytes b = {BYTE(cbMin)};
    for (size_t i = 0; i < data.size(); i += cbBlock) {
        size_t cb = std::min(cbBlock, data.size() - i);
        b.push_back(BYTE(cb));
        b.insert(b.end(), data.begin() + long(i), data.begin() + long(i + cb));
    }
    if (fTerminate)
        b.push_back(0);
    return b;
}

// Pixel codes only, with a clear whenever the table is full.
std::vector<int> PixelCodes(const Bytes& pixels, int cbMin)
{
    std::vector<int> codes = {kClear};
    int next = (1 << cbMin) + 1;
    for (BYTE p : pixels) {
        codes.push_back(p);
        if (++next == 4096) {
            codes.push_back(kClear);
            next = (1 << cbMin) + 1;
        }
    }
    codes.push_back(kEnd);
    return codes;
}

const Bytes kTrailer = {0x3B};

// A 4 x 3 image of 16 colours from a global table: the fixture most cases vary.
Bytes SmallPixels()
{
    Bytes p;
    for (int i = 0; i < 12; i++)
        p.push_back(BYTE((i * 5) % 16));
    return p;
}

Bytes SmallGif(const Bytes& extensions = {}, const char* version = "89a")
{
    return Cat({Screen(version, 0x83), Table(16), extensions, Descriptor(4, 3, 0),
                PackCodes(PixelCodes(SmallPixels(), 4), 4), kTrailer});
}

// The frame's rows top-down, pad bytes dropped, and the pads checked to be 0.
Bytes TopDownPixels(const CTestSequence& seq)
{
    const BITMAPINFOHEADER& h = seq.Header();
    LONG stride = (h.biWidth + 3) & ~3;
    Bytes bits = seq.Bits(), out;
    EXPECT_EQ(bits.size(), size_t(stride * h.biHeight));
    for (LONG y = h.biHeight - 1; y >= 0 && bits.size() == size_t(stride * h.biHeight); y--) {
        const BYTE* row = bits.data() + stride * y;
        out.insert(out.end(), row, row + h.biWidth);
        for (LONG x = h.biWidth; x < stride; x++)
            EXPECT_EQ(row[x], 0) << "pad byte of row " << y;
    }
    return out;
}

void ExpectColors(CTestSequence& seq, const Bytes& rgb)
{
    ASSERT_EQ(seq.Header().biClrUsed * 3, rgb.size());
    ASSERT_EQ(seq->m_frame.m_cbFormat, LONG(40 + 4 * seq.Header().biClrUsed));
    for (size_t i = 0; i < rgb.size() / 3; i++) {
        const RGBQUAD& q = seq.Colors()[i];
        EXPECT_EQ((Bytes{q.rgbRed, q.rgbGreen, q.rgbBlue, q.rgbReserved}),
                  (Bytes{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 0}))
            << "entry " << i;
    }
}

HRESULT Read(CTestSequence* pseq, const Bytes& file) { return ReadFromBytes(pseq, ReadGifFrame, file); }

// Fills the cache blocks with junk first, so that every byte the reader should write is seen.
void Dirty(CTestSequence* pseq)
{
    ASSERT_EQ(GrowFormatBlock(&(*pseq)->m_frame, 2000), S_OK);
    ASSERT_EQ(GrowBitsBlock(&(*pseq)->m_frame, 200000), S_OK);
    memset((*pseq)->m_frame.m_lpFormat, 0xA5, 2000);
    memset((*pseq)->m_frame.m_lpBits, 0xA5, 200000);
}

// ---- A reference decoder and streams of codes for it ----

struct Decoded {
    HRESULT hr;
    Bytes pixels;
};

// The decoder written the plain way, as the reader's result: the sub-blocks joined first, codes
// taken a bit at a time, each string built by following its chain of prefixes back to a pixel.
// lzw is the image data from the minimum code size on, as far as the file holds it.
Decoded ReferenceDecode(const Bytes& lzw, size_t cPixels, UINT cColors)
{
    Decoded d = {AVIERR_FILEREAD, {}};
    if (lzw.empty())
        return d;
    Bytes data;
    HRESULT hrEnd = AVIERR_FILEREAD;  // the file ends inside the sub-blocks
    for (size_t i = 1; i < lzw.size() && i + 1 + lzw[i] <= lzw.size(); i += 1 + lzw[i]) {
        if (lzw[i] == 0) {
            hrEnd = AVIERR_BADFORMAT;  // their terminator before the end code
            break;
        }
        data.insert(data.end(), lzw.begin() + long(i) + 1, lzw.begin() + long(i) + 1 + lzw[i]);
    }
    const UINT cbMin = lzw[0], clear = 1u << cbMin, end = clear + 1, kNone = ~0u;
    std::vector<UINT> prefix(4096);
    Bytes suffix(4096);
    UINT width = cbMin + 1, next = 0, prev = kNone;
    bool fCleared = false;
    for (size_t bit = 0;;) {
        if (bit + width > 8 * data.size())
            return {hrEnd, d.pixels};
        UINT k = 0;
        for (UINT i = 0; i < width; i++, bit++)
            k |= UINT((data[bit / 8] >> (bit % 8)) & 1) << i;
        d.hr = AVIERR_BADFORMAT;
        if (k == clear) {
            width = cbMin + 1, next = clear + 2, prev = kNone, fCleared = true;
            continue;
        }
        if (!fCleared)
            return d;
        if (k == end)
            return {d.pixels.size() == cPixels ? S_OK : AVIERR_BADFORMAT, d.pixels};
        if (next == 4096)
            return d;  // a full table takes a clear or the end only
        Bytes s;
        if (k < clear) {
            if (k >= cColors)
                return d;
            s.push_back(BYTE(k));
        } else {
            if (prev == kNone || k > next)
                return d;
            UINT c = k == next ? prev : k;
            for (; c >= clear; c = prefix[c])
                s.push_back(suffix[c]);
            s.push_back(BYTE(c));
            std::reverse(s.begin(), s.end());
            if (k == next)
                s.push_back(s[0]);
        }
        if (prev != kNone) {
            prefix[next] = prev;
            suffix[next] = s[0];
            if (++next == (1u << width) && width < 12)
                width++;
        }
        if (d.pixels.size() + s.size() > cPixels)
            return d;
        d.pixels.insert(d.pixels.end(), s.begin(), s.end());
        prev = k;
    }
}

// A valid stream of codes drawn at random, and the pixels it stands for. Codes of the entries
// just defined, and of the one being defined, come often, so that strings grow long as they do in
// flat areas; pixel codes and older entries cut them short. A table that fills is cleared, or the
// stream ends there when fEndWhenFull.
struct CodeStream {
    std::vector<int> codes;
    size_t cPixels = 0;
};

struct StreamShape {
    int cbMin;
    UINT cColors;
    size_t cMaxPixels;
    int cPixelPerMille;  // pixel codes among the codes
    int cClearPerMille;  // clears before the table is full
    bool fEndWhenFull;
};

CodeStream RandomCodes(std::mt19937* prng, const StreamShape& shape)
{
    const UINT clear = 1u << shape.cbMin;
    std::vector<size_t> length(4096, 1);
    CodeStream st;
    UINT next = 0;
    bool fPrev = false;
    auto draw = [&](UINT n) { return UINT((*prng)() % n); };
    st.codes.push_back(kClear);
    next = clear + 2;
    // No string is longer than the table: the last code leaves room for any.
    while (st.cPixels + 4096 <= shape.cMaxPixels) {
        if (next == 4096 && shape.fEndWhenFull)
            break;
        if (next == 4096 || int(draw(1000)) < shape.cClearPerMille) {
            st.codes.push_back(kClear);
            next = clear + 2, fPrev = false;
            continue;
        }
        UINT r = draw(4), k;
        if (!fPrev || int(draw(1000)) < shape.cPixelPerMille || next == clear + 2)
            k = draw(shape.cColors);
        else if (r == 0)
            k = next;
        else if (r == 1)
            k = clear + 2 + draw(next - clear - 2);
        else
            k = next - 1;
        size_t cb = k < clear ? 1 : k == next ? length[st.codes.back()] + 1 : length[k];
        if (fPrev)
            length[next++] = length[st.codes.back()] + 1;
        st.codes.push_back(int(k));
        st.cPixels += cb;
        fPrev = true;
    }
    st.codes.push_back(kEnd);
    return st;
}

// One image of cx x 1 pixels from a global table of 2^cTableBits entries, and the part from the
// minimum code size on.
struct StreamFile {
    Bytes file;
    size_t ibLzw;
};

StreamFile OneRowGif(const std::vector<int>& codes, int cbMin, int cTableBits, size_t cx, size_t cbBlock = 255)
{
    Bytes head = Cat({Screen("89a", BYTE(0x80 | (cTableBits - 1))), Table(1 << cTableBits), Descriptor(WORD(cx), 1, 0)});
    return {Cat({head, PackCodes(codes, cbMin, cbBlock), kTrailer}), head.size()};
}

// The width each code is read with, as PackCodes writes them.
std::vector<UINT> CodeWidths(const std::vector<int>& codes, int cbMin)
{
    std::vector<UINT> widths;
    UINT clear = 1u << cbMin, next = clear + 1, bits = cbMin + 1;
    for (int c : codes) {
        widths.push_back(bits);
        if (c == kClear)
            next = clear + 1, bits = cbMin + 1;
        else if (c != kEnd && ++next == (1u << bits) && bits < 12)
            bits++;
    }
    return widths;
}

// Restores the reader's own string heads on every way out of a test.
struct CNarrowHeadsScope {
    ~CNarrowHeadsScope() { NarrowGifStringHeads(false); }
};

// Reads the file with the heads of both builds and expects what the reference makes of it, pixels
// too where it succeeds.
void ExpectAsReference(const Bytes& file, size_t ibLzw, size_t cPixels, UINT cColors)
{
    Decoded ref = ReferenceDecode(Bytes(file.begin() + long(std::min(ibLzw, file.size())), file.end()), cPixels, cColors);
    CNarrowHeadsScope scope;
    for (bool fNarrow : {false, true}) {
        SCOPED_TRACE(fNarrow ? "heads of 4 bytes" : "heads of a machine word");
        NarrowGifStringHeads(fNarrow);
        CTestSequence seq;
        ASSERT_EQ(Read(&seq, file), ref.hr);
        if (ref.hr == S_OK) {
            EXPECT_TRUE(TopDownPixels(seq) == ref.pixels) << "pixels differ from the reference's";
        }
    }
}

}  // namespace

TEST(GifRead, SmallImageGivesTheFrameItDescribes)
{
    CTestSequence seq;
    Dirty(&seq);
    ResourceSnapshot before = TakeSnapshot();
    ASSERT_EQ(Read(&seq, SmallGif()), S_OK);
    ExpectNoLeaks(before, seq);
    const BITMAPINFOHEADER& h = seq.Header();
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 4);
    EXPECT_EQ(h.biHeight, 3);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 8);
    EXPECT_EQ(h.biCompression, DWORD(BI_RGB));
    EXPECT_EQ(h.biSizeImage, 12u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biYPelsPerMeter, 0);
    EXPECT_EQ(h.biClrImportant, 0u);
    EXPECT_EQ(seq->m_frame.m_cbBits, 12u);
    ExpectColors(seq, Table(16));
    EXPECT_EQ(TopDownPixels(seq), SmallPixels());
}

TEST(GifRead, ExtensionsTrailersAndSecondImagesChangeNothing)
{
    const Bytes graphicControl = {0x21, 0xF9, 4, 0x01, 10, 0, 3, 0};  // transparent index 3
    const Bytes comment = {0x21, 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0};
    const Bytes plainText = Cat({{0x21, 0x01, 12}, Bytes(12, 1), {1, 'x', 0}});
    const Bytes application = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    const Bytes strayBytes = {0x00, 0x3B, 0x99};
    const Bytes emptyExtension = {0x21, 0x77, 0};
    const Bytes junkImage = Cat({Descriptor(2, 2, 0), {2, 1, 0xFF, 0}});

    const Bytes small = SmallGif();
    CTestSequence plain;
    ASSERT_EQ(Read(&plain, small), S_OK);
    const Bytes plainBits = plain.Bits();

    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"87a, every kind of extension", SmallGif(Cat({graphicControl, comment, plainText, application}), "87a")},
        {"89a, every kind of extension", SmallGif(Cat({application, comment, graphicControl, plainText}), "89a")},
        {"stray bytes and an empty extension", SmallGif(Cat({strayBytes, emptyExtension}))},
        {"a second, broken image", Cat({SmallGif(), junkImage, kTrailer})},
        {"nothing after the end code", Bytes(small.begin(), small.end() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(Read(&seq, c.file), S_OK);
        ExpectNoLeaks(before, seq);
        EXPECT_EQ(seq.Bits(), plainBits);
        ExpectColors(seq, Table(16));
    }
}

TEST(GifRead, ColourTableInEffect)
{
    const Bytes twoPixels = {0, 1};
    struct Case {
        const char* name;
        Bytes file;
        Bytes rgb;
    } cases[] = {
        {"no table, size code 0",
         Cat({Screen("87a", 0x00), Descriptor(2, 1, 0), PackCodes(PixelCodes(twoPixels, 2), 2)}),
         {0, 0, 0, 255, 255, 255}},
        {"no table, size code 3",
         Cat({Screen("87a", 0x03), Descriptor(2, 1, 0), PackCodes(PixelCodes(twoPixels, 2), 2)}),
         {0, 0, 0, 255, 255, 255}},
        {"global table of 2",
         Cat({Screen("87a", 0x80), Table(2), Descriptor(2, 1, 0), PackCodes(PixelCodes(twoPixels, 2), 2)}), Table(2)},
        {"local table of 16 after a global of 256",
         Cat({Screen("89a", 0x87), Table(256), Descriptor(2, 1, 0x83), Table(16, 40),
              PackCodes(PixelCodes(twoPixels, 4), 4)}),
         Table(16, 40)},
        {"local table without a global one",
         Cat({Screen("89a", 0x07), Descriptor(2, 1, 0x80), Table(2, 9), PackCodes(PixelCodes(twoPixels, 2), 2)}),
         Table(2, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ASSERT_EQ(Read(&seq, Cat({c.file, kTrailer})), S_OK);
        ExpectColors(seq, c.rgb);
        EXPECT_EQ(TopDownPixels(seq), twoPixels);
    }
}

TEST(GifRead, InterlacedRowsLandInTheirPlaces)
{
    for (int cy = 1; cy <= 10; cy++) {
        SCOPED_TRACE(cy);
        // The four passes as the format defines them; each row's pixels carry its number.
        Bytes sent;
        const int passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
        for (const auto& pass : passes)
            for (int r = pass[0]; r < cy; r += pass[1])
                sent.insert(sent.end(), 3, BYTE(r));
        Bytes file = Cat({Screen("89a", 0x83), Table(16), Descriptor(3, WORD(cy), 0x40),
                          PackCodes(PixelCodes(sent, 4), 4), kTrailer});
        CTestSequence seq;
        Dirty(&seq);
        ASSERT_EQ(Read(&seq, file), S_OK);
        Bytes expected;
        for (int r = 0; r < cy; r++)
            expected.insert(expected.end(), 3, BYTE(r));
        EXPECT_EQ(TopDownPixels(seq), expected);
    }
}

TEST(GifRead, WidthFiveKeepsPixelsOutOfThePads)
{
    Bytes pixels;
    for (int i = 0; i < 15; i++)
        pixels.push_back(BYTE(i + 1));
    Bytes file =
        Cat({Screen("87a", 0x83), Table(16), Descriptor(5, 3, 0), PackCodes(PixelCodes(pixels, 4), 4), kTrailer});
    CTestSequence seq;
    Dirty(&seq);
    ASSERT_EQ(Read(&seq, file), S_OK);
    EXPECT_EQ(seq.Bits(), (Bytes{11, 12, 13, 14, 15, 0, 0, 0, 6, 7, 8, 9, 10, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(GifRead, TableCodesExpandToTheirStrings)
{
    struct Case {
        const char* name;
        std::vector<int> codes;
        Bytes pixels;
    } cases[] = {
        {"string of two, then of three", {kClear, 1, 2, 6, 7, kEnd}, {1, 2, 1, 2, 2, 1}},
        {"the code being defined", {kClear, 1, 6, 7, kEnd}, {1, 1, 1, 1, 1, 1}},
        {"the code being defined, first after a clear", {kClear, 0, 3, kClear, 2, 6, kEnd}, {0, 3, 2, 2, 2}},
        {"codes from before a clear are not reused",
         {kClear, 3, 3, 6, kClear, 1, 2, 6, kEnd},
         {3, 3, 3, 3, 1, 2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Cat(
            {Screen("87a", 0x81), Table(4), Descriptor(WORD(c.pixels.size()), 1, 0), PackCodes(c.codes, 2), kTrailer});
        CTestSequence seq;
        ASSERT_EQ(Read(&seq, file), S_OK);
        EXPECT_EQ(TopDownPixels(seq), c.pixels);
    }
}

TEST(GifRead, FullTableTakesOnlyClearOrEnd)
{
    // 3839 pixel codes after a clear define entries 257 to 4095.
    Bytes pixels;
    for (int i = 0; i < 3839; i++)
        pixels.push_back(BYTE(i * 31));
    std::vector<int> full = {kClear};
    full.insert(full.end(), pixels.begin(), pixels.end());

    std::vector<int> thenClear = full, thenEnd = full, thenPixel = full;
    thenClear.insert(thenClear.end(), {kClear, 7, 258, kEnd});  // 258: the entry being defined
    thenEnd.push_back(kEnd);
    thenPixel.insert(thenPixel.end(), {7, kEnd});
    Bytes pixelsClear = pixels;
    pixelsClear.insert(pixelsClear.end(), {7, 7, 7});

    struct Case {
        const char* name;
        std::vector<int> codes;
        Bytes pixels;
        HRESULT hr;
    } cases[] = {
        {"clear after entry 4095", thenClear, pixelsClear, S_OK},
        {"end after entry 4095", thenEnd, pixels, S_OK},
        {"a pixel after entry 4095", thenPixel, pixelsClear, AVIERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Cat({Screen("87a", 0x87), Table(256), Descriptor(WORD(c.pixels.size()), 1, 0),
                          PackCodes(c.codes, 8), kTrailer});
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(Read(&seq, file), c.hr);
        ExpectNoLeaks(before, seq);
        if (c.hr == S_OK) {
            EXPECT_EQ(TopDownPixels(seq), c.pixels);
        }
    }
}

TEST(GifRead, BrokenFilesAndStreamsAreRefused)
{
    const Bytes head = Cat({Screen("89a", 0x81), Table(4)});
    auto image = [&](WORD cx, WORD cy, const std::vector<int>& codes) {
        return Cat({head, Descriptor(cx, cy, 0), PackCodes(codes, 2), kTrailer});
    };
    Bytes badMinimum = Cat({head, Descriptor(2, 1, 0), PackCodes({kClear, 0, 1, kEnd}, 2), kTrailer});
    Bytes tooLarge = badMinimum;
    badMinimum[head.size() + 10] = 1;
    Bytes minimumNine = badMinimum;
    minimumNine[head.size() + 10] = 9;
    tooLarge[head.size() + 5] = 0xFF;  // millions of pixels from a few bytes
    tooLarge[head.size() + 6] = 0xFF;
    tooLarge[head.size() + 7] = 0xE8;  // 65535 x 1000
    tooLarge[head.size() + 8] = 0x03;

    struct Case {
        const char* name;
        Bytes file;
        HRESULT hr;
    } cases[] = {
        {"signature, screen and trailer only", Cat({Screen("89a", 0x00), kTrailer}), AVIERR_FILEREAD},
        {"empty file", {}, AVIERR_FILEREAD},
        {"width 0", image(0, 1, {kClear, 0, kEnd}), AVIERR_BADFORMAT},
        {"height 0", image(1, 0, {kClear, 0, kEnd}), AVIERR_BADFORMAT},
        {"no table, size code 4",
         Cat({Screen("87a", 0x04), Descriptor(1, 1, 0), PackCodes({kClear, 0, kEnd}, 2), kTrailer}), AVIERR_BADFORMAT},
        {"no table, pixel 2",
         Cat({Screen("87a", 0x01), Descriptor(1, 1, 0), PackCodes({kClear, 2, kEnd}, 2), kTrailer}), AVIERR_BADFORMAT},
        {"pixel beyond a table of 4",
         Cat({Screen("87a", 0x81), Table(4), Descriptor(1, 1, 0), PackCodes({kClear, 5, kEnd}, 3), kTrailer}),
         AVIERR_BADFORMAT},
        {"minimum code size 1", badMinimum, AVIERR_BADFORMAT},
        {"minimum code size 9", minimumNine, AVIERR_BADFORMAT},
        {"no clear code first", image(2, 1, {0, 1, kEnd}), AVIERR_BADFORMAT},
        {"data end before the end code", Cat({head, Descriptor(10, 1, 0), PackCodes({kClear, 0, 1}, 2), kTrailer}),
         AVIERR_BADFORMAT},
        {"table code right after a clear", image(2, 1, {kClear, 6, kEnd}), AVIERR_BADFORMAT},
        {"code above next", image(4, 1, {kClear, 0, 7, kEnd}), AVIERR_BADFORMAT},
        {"too many pixels", image(2, 1, {kClear, 0, 1, 2, kEnd}), AVIERR_BADFORMAT},
        {"too many pixels in one string", image(3, 1, {kClear, 0, 1, 6, kEnd}), AVIERR_BADFORMAT},
        {"too few pixels", image(3, 1, {kClear, 0, 1, kEnd}), AVIERR_BADFORMAT},
        {"end code only", image(1, 1, {kClear, kEnd}), AVIERR_BADFORMAT},
        {"more pixels than the file can hold", tooLarge, AVIERR_FILEREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(Read(&seq, c.file), c.hr);
        ExpectNoLeaks(before, seq);
    }
}

TEST(GifRead, EveryTruncationFailsCleanly)
{
    const Bytes extensions = {0x21, 0xFE, 2, 'h', 'i', 0};
    Bytes pixels;
    for (int i = 0; i < 600; i++)
        pixels.push_back(BYTE((i * i) % 13));
    // Short sub-blocks, so that cuts fall at many length bytes.
    Bytes file = Cat({Screen("89a", 0x87), Table(256), extensions, Descriptor(30, 20, 0x83), Table(16, 3),
                      PackCodes(PixelCodes(pixels, 4), 4, 7), kTrailer});
    for (size_t cb = 0; cb < file.size(); cb++) {
        SCOPED_TRACE(cb);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        // Only the block terminator and the trailer may go missing.
        ASSERT_EQ(Read(&seq, Bytes(file.begin(), file.begin() + long(cb))),
                  cb + 2 < file.size() ? AVIERR_FILEREAD : S_OK);
        ExpectNoLeaks(before, seq);
    }
}

TEST(GifRead, FailedAllocationsEndCleanlyAndTheCopyFallsBack)
{
    Bytes file = SmallGif();
    CTestSequence reference;
    ASSERT_EQ(Read(&reference, file), S_OK);
    // The decoder's tables, the format block, the bits block, then the copy of the rest.
    for (LONG n = 0; n <= 4; n++) {
        SCOPED_TRACE(n);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        PlatformFailAllocationsAfter(n);
        HRESULT hr = Read(&seq, file);
        PlatformFailAllocationsAfter(-1);
        ExpectNoLeaks(before, seq);
        ASSERT_EQ(hr, n < 3 ? AVIERR_MEMORY : S_OK);
        if (hr == S_OK) {
            EXPECT_EQ(seq.Bits(), reference.Bits());
        }
    }
}

TEST(GifRead, FramesOnDiskDecodeThroughLoadFrame)
{
    // A frame file that carries 128 bytes of another header before the signature decodes like
    // the plain file; both go through the disk file and its copy in memory.
    CTempDir dir;
    WriteFileBytes(dir.File("plain1.gif"), SmallGif());
    WriteFileBytes(dir.File("prefixed1.dat"), Cat({Bytes(128, 0), SmallGif()}));
    for (const char* name : {"plain1.gif", "prefixed1.dat"}) {
        SCOPED_TRACE(name);
        CTestSequence seq;
        std::u16string path = Widen(dir.File(name));
        SetFramePattern(seq.Get(), reinterpret_cast<LPCWSTR>(path.c_str()));
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(LoadFrame(seq.Get(), 0, TRUE), S_OK);
        ExpectNoLeaks(before, seq);
        EXPECT_EQ(TopDownPixels(seq), SmallPixels());
        ExpectColors(seq, Table(16));
    }
}


// Streams of every minimum code size through every code width to a full table and past it, with
// strings short and long, of the entry being defined, near the end of the image, in sub-blocks of
// every size, against a decoder that follows prefix chains.
TEST(GifRead, CodeStreamsDecodeAsPrefixChainsDo)
{
    std::mt19937 prng(20);
    std::vector<StreamShape> shapes;
    for (int cbMin = 2; cbMin <= 8; cbMin++) {
        UINT cColors = 1u << cbMin;
        shapes.push_back({cbMin, cColors, 65535, 100, 0, false});  // full tables, each cleared
        shapes.push_back({cbMin, cColors, 65535, 100, 0, true});   // one full table, then the end
        shapes.push_back({cbMin, cColors, 65535, 300, 3, false});  // short strings, clears at random
        shapes.push_back({cbMin, cColors, 65535, 10, 1, false});   // long strings
        shapes.push_back({cbMin, cColors, 6000, 30, 5, false});    // images of a few strings
    }
    for (const StreamShape& shape : shapes) {
        for (size_t cbBlock : {size_t(255), size_t(1) + prng() % 254}) {
            SCOPED_TRACE(testing::Message() << "minimum " << shape.cbMin << ", pixel codes " << shape.cPixelPerMille
                                            << "/1000, clears " << shape.cClearPerMille << "/1000, sub-blocks "
                                            << cbBlock);
            CodeStream st = RandomCodes(&prng, shape);
            StreamFile sf = OneRowGif(st.codes, shape.cbMin, shape.cbMin, st.cPixels, cbBlock);
            Decoded ref = ReferenceDecode(Bytes(sf.file.begin() + long(sf.ibLzw), sf.file.end()), st.cPixels,
                                          shape.cColors);
            ASSERT_EQ(ref.hr, S_OK);
            ASSERT_EQ(ref.pixels.size(), st.cPixels);
            ExpectAsReference(sf.file, sf.ibLzw, st.cPixels, shape.cColors);
        }
    }
}

// Any code at any place, images a pixel short or long, and data without the first clear end as
// the reference ends: with the same result, or with the same pixels.
TEST(GifRead, HostileCodesEndAsPrefixChainsDo)
{
    std::mt19937 prng(21);
    // Tables smaller than the pixel codes, so that some pixel codes are past the table.
    const StreamShape shapes[] = {
        {2, 4, 65535, 100, 0, false}, {3, 4, 30000, 30, 2, false},   {5, 16, 65535, 100, 0, false},
        {8, 128, 65535, 100, 0, true}, {8, 256, 20000, 300, 3, false},
    };
    for (const StreamShape& shape : shapes) {
        int cTableBits = 0;
        while ((1u << cTableBits) < shape.cColors)
            cTableBits++;
        CodeStream st = RandomCodes(&prng, shape);
        std::vector<UINT> widths = CodeWidths(st.codes, shape.cbMin);
        for (int n = 0; n < 200; n++) {
            std::vector<int> codes = st.codes;
            size_t cPixels = st.cPixels;
            size_t i = 1 + prng() % (codes.size() - 1);
            UINT k = prng() % (1u << widths[i]);
            switch (n % 4) {
            case 0: codes[i] = k == (1u << shape.cbMin) ? kClear : k == (1u << shape.cbMin) + 1 ? kEnd : int(k); break;
            case 1: cPixels += n % 8 == 1 ? 1 : -1; break;
            case 2: codes.erase(codes.begin()); break;
            case 3: codes[i] = int(shape.cColors + prng() % ((1u << shape.cbMin) - shape.cColors + 1)); break;
            }
            SCOPED_TRACE(testing::Message() << "minimum " << shape.cbMin << ", change " << n << " at code " << i);
            StreamFile sf = OneRowGif(codes, shape.cbMin, cTableBits, cPixels);
            ExpectAsReference(sf.file, sf.ibLzw, cPixels, shape.cColors);
        }
    }
}

// Every cut of the data ends as the reference ends: valid streams whose strings run to the image's
// end and past the widest codes, and a stream whose bad code may or may not be reached.
TEST(GifRead, EveryCutOfTheDataEndsAsPrefixChainsDo)
{
    std::mt19937 prng(22);
    struct Case {
        StreamShape shape;
        size_t cbBlock;
        bool fBadCode;
    } cases[] = {
        {{2, 4, 20000, 100, 0, true}, 255, false},
        {{8, 256, 16000, 100, 0, false}, 13, false},
        {{4, 16, 4096, 30, 0, false}, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "minimum " << c.shape.cbMin);
        CodeStream st = RandomCodes(&prng, c.shape);
        size_t iBad = st.codes.size() * 2 / 3;
        if (c.fBadCode)  // the widest code there is past the entry being defined
            st.codes[iBad] = int((1u << CodeWidths(st.codes, c.shape.cbMin)[iBad]) - 1);
        StreamFile sf = OneRowGif(st.codes, c.shape.cbMin, c.shape.cbMin, st.cPixels, c.cbBlock);
        ASSERT_EQ(ReferenceDecode(Bytes(sf.file.begin() + long(sf.ibLzw), sf.file.end()), st.cPixels,
                                  c.shape.cColors)
                      .hr,
                  c.fBadCode ? AVIERR_BADFORMAT : S_OK);
        for (size_t cb = sf.ibLzw; cb <= sf.file.size(); cb++) {
            SCOPED_TRACE(cb);
            ExpectAsReference(Bytes(sf.file.begin(), sf.file.begin() + long(cb)), sf.ibLzw, st.cPixels,
                              c.shape.cColors);
        }
    }
}
