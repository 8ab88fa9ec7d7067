// BMP frames against ImageMagick, both ways: what the writer makes decodes to the same pixels
// there, and what ImageMagick makes decodes to the same pixels here.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const char kConvert[] = "/usr/bin/convert";

// The pixels of a file as ImageMagick sees them: top-down rows of R, G, B bytes.
Bytes PeerPixels(const std::string& path)
{
    std::string out = CommandOutput(std::string(kConvert) + " '" + path + "' -depth 8 rgb:-");
    return Bytes(out.begin(), out.end());
}

// The cached frame as top-down R, G, B bytes (8 bits through the colour table, or 24 bits).
Bytes CachePixels(const CTestSequence& seq)
{
    const BITMAPINFOHEADER& h = seq.Header();
    Bytes bits = seq.Bits();
    DWORD cbRow = DWORD((h.biBitCount * h.biWidth + 31) / 32 * 4);
    Bytes rgb;
    for (LONG y = h.biHeight - 1; y >= 0; y--) {
        const uint8_t* pRow = bits.data() + cbRow * DWORD(y);
        for (LONG x = 0; x < h.biWidth; x++) {
            if (h.biBitCount == 8) {
                const RGBQUAD& q = seq.Colors()[pRow[x]];
                rgb.insert(rgb.end(), {q.rgbRed, q.rgbGreen, q.rgbBlue});
            } else {
                const uint8_t* p = pRow + 3 * x;
                rgb.insert(rgb.end(), {p[2], p[1], p[0]});
            }
        }
    }
    return rgb;
}

LONG LoadFrameFile(CTestSequence* pseq, const std::string& path)
{
    std::u16string w = Widen(path);
    SetFramePattern(pseq->Get(), reinterpret_cast<LPCWSTR>(w.c_str()));
    return LoadFrame(pseq->Get(), 0);
}

}  // namespace

TEST(BmpPeers, WrittenFramesDecodeToTheSamePixels)
{
    CTempDir dir;
    const LONG w = 5, h = 3;
    // 24 bits, rows of 16 bytes (15 used).
    BITMAPINFOHEADER bih24 = MakeInfoHeader(w, h, 24);
    Bytes rows24(16 * h, 0);
    for (LONG y = 0; y < h; y++)
        for (LONG x = 0; x < w; x++)
            for (int k = 0; k < 3; k++)
                rows24[size_t(16 * y + 3 * x + k)] = uint8_t(40 * x + 70 * y + 25 * k + 3);
    // 8 bits with a 6-entry table, rows of 8 bytes.
    BITMAPINFOHEADER bih8 = MakeInfoHeader(w, h, 8);
    bih8.biClrUsed = 6;
    Bytes table;
    for (int i = 0; i < 6; i++)
        table.insert(table.end(), {uint8_t(200 - 30 * i), uint8_t(40 * i), uint8_t(17 + 20 * i), 0});
    Bytes rows8(8 * h, 0);
    for (LONG y = 0; y < h; y++)
        for (LONG x = 0; x < w; x++)
            rows8[size_t(8 * y + x)] = uint8_t((x + 2 * y) % 6);

    const struct {
        const char* name;
        const BITMAPINFOHEADER* pbih;
        const Bytes* pTable;
        const Bytes* pRows;
    } aCases[] = {{"f24.bmp", &bih24, nullptr, &rows24}, {"f8.dib", &bih8, &table, &rows8}};
    for (const auto& c : aCases) {
        CTestSequence seq;
        size_t cbTable = c.pTable != nullptr ? c.pTable->size() : 0;
        Bytes format(sizeof(BITMAPINFOHEADER) + cbTable);
        memcpy(format.data(), c.pbih, sizeof(BITMAPINFOHEADER));
        if (cbTable != 0)
            memcpy(format.data() + sizeof(BITMAPINFOHEADER), c.pTable->data(), cbTable);
        seq.SetFormat(format);
        std::string path = dir.File(c.name);
        ASSERT_EQ(WriteToFile(&seq, WriteBmpFrame, path, *c.pRows), S_OK) << c.name;

        // Our own reading of the rows gives the pixels ImageMagick must see.
        CTestSequence back;
        ASSERT_EQ(ReadFromBytes(&back, ReadBmpFrame, ReadFileBytes(path)), S_OK) << c.name;
        Bytes expected = CachePixels(back);
        ASSERT_EQ(expected.size(), size_t(3 * w * h));
        EXPECT_EQ(PeerPixels("bmp:" + path), expected) << c.name;
    }
}

TEST(BmpPeers, PeerFilesDecodeToTheSamePixels)
{
    CTempDir dir;
    const struct {
        const char* name;
        const char* options;  // odd widths, so that every row is padded
        WORD bitCount;        // as the file holds it
        HRESULT hr;
    } aCases[] = {
        {"t24.bmp", "-size 19x23 gradient:red-blue -type TrueColor BMP3:", 24, S_OK},
        {"t24v5.bmp", "-size 19x23 gradient:yellow-navy -type TrueColor BMP:", 24, S_OK},
        {"p8.bmp", "-size 19x23 gradient:red-blue -type Palette -compress None BMP3:", 8, S_OK},
        {"p8v5.bmp", "-size 13x40 gradient:white-green -type Palette -compress None BMP:", 8, S_OK},
        {"p4.bmp", "-size 7x5 gradient:red-blue -type Palette -compress None BMP3:", 4, S_OK},
        {"mono.bmp", "-size 11x3 pattern:checkerboard -monochrome BMP3:", 1, S_OK},
        {"rle8.bmp", "-size 19x23 gradient:red-blue -type Palette -compress RLE BMP3:", 8, AVIERR_BADFORMAT},
    };
    for (const auto& c : aCases) {
        std::string path = dir.File(c.name);
        ASSERT_EQ(RunCommand(std::string(kConvert) + " " + c.options + "'" + path + "'"), 0) << c.name;
        Bytes file = ReadFileBytes(path);
        ASSERT_GE(file.size(), 30u);
        EXPECT_EQ(file[28], c.bitCount) << c.name << ": the peer did not make the depth this case is for";

        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(LoadFrameFile(&seq, path), c.hr) << c.name;
        ExpectNoLeaks(before, seq);
        if (c.hr == S_OK) {
            EXPECT_EQ(CachePixels(seq), PeerPixels(path)) << c.name;
        }
    }
}
