// BMP frames against ImageMagick, both ways: what the writer makes decodes to the same pixels
// there, and what ImageMagick makes decodes to the same pixels here.
#include "tests/peers/peer_images.h"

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
    return LoadFrame(pseq->Get(), 0, TRUE);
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
        {"rle8.bmp", "-size 19x23 gradient:red-blue -type Palette -compress RLE BMP3:", 8, S_OK},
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

namespace {

// BI_RLE4 codes for 4-bit rows as an encoder makes them: runs of equal pairs, absolute runs of
// the rest, an end of line after each row and the end of the bitmap.
Bytes EncodeRle4(const Bytes& indices, int cx, int cy)
{
    Bytes out;
    for (int y = cy - 1; y >= 0; y--) {  // bottom row first
        const uint8_t* p = &indices[size_t(y) * size_t(cx)];
        for (int x = 0; x < cx;) {
            int n = 1;
            while (x + n < cx && n < 255 && p[x + n] == p[x + n % 2])  // the pair p[x], p[x + 1] repeated
                n++;
            if (n >= 4 || cx - x < 3) {
                out.insert(out.end(), {uint8_t(n), uint8_t(p[x] << 4 | (n > 1 ? p[x + 1] : 0))});
                x += n;
                continue;
            }
            n = std::min(cx - x, 8);
            out.insert(out.end(), {0, uint8_t(n)});
            Bytes packed;
            for (int i = 0; i < n; i += 2)
                packed.push_back(uint8_t(p[x + i] << 4 | (i + 1 < n ? p[x + i + 1] : 0)));
            if (packed.size() % 2 != 0)
                packed.push_back(0);
            out.insert(out.end(), packed.begin(), packed.end());
            x += n;
        }
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {0, 1});
    return out;
}

// A 16-colour picture as a BI_RLE4 file.
Bytes Rle4File(int cx, int cy)
{
    Bytes indices;
    for (int y = 0; y < cy; y++)
        for (int x = 0; x < cx; x++)
            indices.push_back(uint8_t((x / 5 + y * 3 + (x % 7 == 0 ? 9 : 0)) % 16));
    Bytes codes = EncodeRle4(indices, cx, cy);
    BITMAPINFOHEADER bih = MakeInfoHeader(cx, cy, 4);
    bih.biCompression = 2;
    bih.biSizeImage = DWORD(codes.size());
    Bytes table;
    for (int i = 0; i < 16; i++)
        table.insert(table.end(), {uint8_t(i * 16), uint8_t(255 - i * 9), uint8_t(i * 37), 0});
    return BuildBmpFile(bih, table, codes);
}

// A bottom-up file of a 40-byte header turned into the same picture stored top-down.
Bytes TopDown(Bytes file)
{
    LONG cx = LONG(file[18] | file[19] << 8), cy = LONG(file[22] | file[23] << 8);
    WORD wBits = WORD(file[28] | file[29] << 8);
    size_t cbStride = DibStride(cx, wBits), iRows = file[10] | file[11] << 8;
    Bytes rows(file.begin() + long(iRows), file.begin() + long(iRows + cbStride * size_t(cy)));
    Bytes flipped = Flipped(rows, cy);
    std::copy(flipped.begin(), flipped.end(), file.begin() + long(iRows));
    LONG h = -cy;
    memcpy(&file[22], &h, 4);
    return file;
}

enum : unsigned { kByImageMagick = 1, kByFfmpeg = 2, kByPillow = 4, kByAll = 7 };

}  // namespace

// Files that ImageMagick, ffmpeg and Pillow write by default or on a common request, and
// run-length, top-down and small core-header files they read, decode here to what each peer
// decodes.
TEST(BmpPeers, FilesOfTheToolsDefaultsDecodeAsThePeersDecodeThem)
{
    const std::string im = std::string(kConvert) + " {in} ";
    const std::string ffmpeg = "ffmpeg -v error -y -i {in} ";
    struct Case {
        const char* name;
        std::string make;         // from {in}, a 24-bit PPM, to {out}; empty: pfnMake
        Bytes (*pfnMake)(int cx, int cy);
        bool fTopDown;            // the file made is turned into a top-down one
        WORD wBitCount;           // of the frame; 0 where the peer chooses it by the colours
        unsigned decoders;
        int slack;                // the most a channel may differ by
    };
    const Case cases[] = {
        {"ImageMagick palette (RLE8)", im + "-type Palette BMP:{out}", nullptr, false, 0, kByAll, 0},
        {"ImageMagick palette, BMP3 RLE8", im + "-type Palette -compress RLE BMP3:{out}", nullptr, false, 0, kByAll, 0},
        {"ImageMagick 32 bits (V5 bit fields)", im + "-alpha set BMP:{out}", nullptr, false, 32, kByAll, 0},
        {"ImageMagick OS/2 1-bit", im + "-monochrome BMP2:{out}", nullptr, false, 1, kByAll, 0},
        {"ffmpeg rgb565 (bit fields)", ffmpeg + "-pix_fmt rgb565 {out}", nullptr, false, 24, kByImageMagick | kByFfmpeg, 0},
        // Pillow takes 5- and 6-bit channels to 8 bits its own way, a level off here and there.
        {"ffmpeg rgb565, Pillow", ffmpeg + "-pix_fmt rgb565 {out}", nullptr, false, 24, kByPillow, 1},
        {"ffmpeg bgra", ffmpeg + "-pix_fmt bgra {out}", nullptr, false, 32, kByAll, 0},
        {"ffmpeg pal8", ffmpeg + "-pix_fmt pal8 {out}", nullptr, false, 8, kByAll, 0},
        {"Pillow RGB", "/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])\" {in} {out}",
         nullptr, false, 24, kByAll, 0},
        // Pillow (9.4) reads an absolute run of an odd number of 4-bit pixels one pixel short.
        {"RLE4 made here", "", Rle4File, false, 4, kByImageMagick | kByFfmpeg, 0},
        {"top-down 24 bits", im + "-type TrueColor BMP3:{out}", nullptr, true, 24, kByAll, 0},
        {"top-down 8 bits", im + "-type Palette -compress None BMP3:{out}", nullptr, true, 0, kByAll, 0},
    };
    const PeerSize sizes[] = {{1, 1}, {7, 5}, {33, 4}, {70, 30}};
    for (const PeerSize& size : sizes) {
        CTempDir dir;
        std::string source = dir.File("source.ppm");
        WritePpm(source, Pattern(size.cx, size.cy, 0));
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << size.cx << "x" << size.cy);
            std::string file = dir.File("peer.bmp");
            if (c.pfnMake != nullptr) {
                WriteFileBytes(file, c.pfnMake(size.cx, size.cy));
            } else {
                ASSERT_EQ(RunTool(c.make, source, file), 0);
                if (c.fTopDown)
                    WriteFileBytes(file, TopDown(ReadFileBytes(file)));
            }
            CTestSequence seq;
            ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, ReadFileBytes(file)), S_OK);
            if (c.wBitCount != 0) {
                EXPECT_EQ(seq.Header().biBitCount, c.wBitCount);
            }
            RgbImage here = FrameToRgb(seq);
            const struct {
                unsigned flag;
                const char* decode;
            } peers[] = {{kByImageMagick, kImageMagickToPpm8}, {kByFfmpeg, kFfmpegToPpm}, {kByPillow, kPillowToPpm}};
            for (const auto& p : peers) {
                if ((c.decoders & p.flag) == 0)
                    continue;
                RgbImage there = ToolPixels(p.decode, file, dir);
                ASSERT_EQ(there.cx, size.cx) << p.decode;
                EXPECT_LE(LargestDifference(here, there), c.slack) << p.decode << "\nhere " << here << "\nthere " << there;
            }
        }
    }
}

// Channels of fewer than 8 bits repeat their bits downwards here, so that the top of each range is
// 255. ImageMagick and ffmpeg do so for 5- and 6-bit channels (above) but shift 4-bit ones up,
// white at 240: the top four bits agree, and Pillow refuses 4-4-4 masks.
TEST(BmpPeers, FourBitChannelsAgreeInTheirTopBits)
{
    CTempDir dir;
    WritePpm(dir.File("source.ppm"), Pattern(33, 4, 0));
    std::string file = dir.File("peer.bmp");
    ASSERT_EQ(RunTool("ffmpeg -v error -y -i {in} -pix_fmt rgb444 {out}", dir.File("source.ppm"), file), 0);
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, ReadFileBytes(file)), S_OK);
    RgbImage here = FrameToRgb(seq);
    for (const char* decode : {kImageMagickToPpm8, kFfmpegToPpm}) {
        RgbImage there = ToolPixels(decode, file, dir);
        EXPECT_EQ(TopBits(here, 4), TopBits(there, 4)) << decode;
        for (size_t i = 0; i < here.rgb.size(); i++)
            ASSERT_EQ(here.rgb[i], (there.rgb[i] >> 4) * 17) << decode << " at " << i;
    }
}
