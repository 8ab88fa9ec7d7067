// JPEG against cjpeg/djpeg, ImageMagick, Pillow and ffmpeg, both ways. Files the peers write
// decode here to what djpeg decodes from them, within kDjpegTolerance; the files we write decode in
// every peer to what djpeg makes of them (libjpeg's users within that tolerance, ffmpeg's own
// decoder within kFfmpegTolerance) and hold what cjpeg makes of the frame at the same settings.
#include "tests/peers/peer_images.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const char kConvert[] = "/usr/bin/convert";

// The same library decodes here and in djpeg, with djpeg's default method, so their samples agree;
// a level of slack covers a library built with other SIMD code.
constexpr int kDjpegTolerance = 1;
// ffmpeg's decoder has an IDCT and colour conversion of its own.
constexpr int kFfmpegTolerance = 4;

// djpeg's decoding as RGB rows (grey images widened), top row first.
RgbImage DjpegPixels(const std::string& path, const CTempDir& dir)
{
    return ToolPixels("djpeg -pnm {in} > {out}", path, dir);
}

// Largest difference of any sample; -1 for pictures of different sizes.
int MostDifference(const RgbImage& a, const RgbImage& b)
{
    if (a.cx != b.cx || a.cy != b.cy || a.rgb.size() != b.rgb.size())
        return -1;
    int most = 0;
    for (size_t i = 0; i < a.rgb.size(); i++)
        most = std::max(most, std::abs(int(a.rgb[i]) - int(b.rgb[i])));
    return most;
}

double MeanDifference(const RgbImage& a, const RgbImage& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); i++)
        sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return a.rgb.empty() ? 0 : sum / double(a.rgb.size());
}

struct PeerSource {
    const char* name;
    const char* command;
    WORD wBitCount;
};

#define IM "/usr/bin/convert {src} "
#define PIL "/usr/bin/python3 -c \"from PIL import Image; import sys; i = Image.open(sys.argv[1]); "
#define FF "ffmpeg -v error -nostdin -y -i {src} -c:v mjpeg "

const PeerSource kSources[] = {
    {"cjpeg, default", "cjpeg {src} > {}", 24},
    {"cjpeg, progressive", "cjpeg -progressive {src} > {}", 24},
    {"cjpeg, grey", "cjpeg -grayscale {src} > {}", 8},
    {"cjpeg, grey progressive", "cjpeg -grayscale -progressive {src} > {}", 8},
    {"cjpeg, 4:2:2, restart every row", "cjpeg -sample 2x1 -restart 1 {src} > {}", 24},
    {"cjpeg, 4:4:4, optimised tables", "cjpeg -sample 1x1 -optimize -quality 100 {src} > {}", 24},
    {"cjpeg, 4:1:1", "cjpeg -sample 4x1 {src} > {}", 24},
    {"cjpeg, RGB", "cjpeg -rgb {src} > {}", 24},
    {"cjpeg, smoothed, low quality", "cjpeg -smooth 30 -quality 20 {src} > {}", 24},
    {"ImageMagick, default", IM "{}", 24},
    {"ImageMagick, progressive", IM "-interlace JPEG {}", 24},
    {"ImageMagick, grey", IM "-colorspace gray {}", 8},
    {"Pillow, default", PIL "i.save(sys.argv[2])\" {src} {}", 24},
    {"Pillow, progressive 4:4:4", PIL "i.save(sys.argv[2], progressive=True, subsampling=0, quality=90)\" {src} {}",
     24},
    {"Pillow, grey", PIL "i.convert('L').save(sys.argv[2])\" {src} {}", 8},
    {"ffmpeg, yuvj420p", FF "-pix_fmt yuvj420p {}", 24},
    {"ffmpeg, yuvj422p", FF "-pix_fmt yuvj422p {}", 24},
    {"ffmpeg, yuvj444p", FF "-pix_fmt yuvj444p {}", 24},
};

#undef IM
#undef PIL
#undef FF

RgbImage DecodeHere(const std::string& path, WORD* pwBitCount)
{
    CTestSequence seq;
    HRESULT hr = ReadFromBytes(&seq, ReadJpegFrame, ReadFileBytes(path));
    EXPECT_EQ(hr, S_OK);
    if (hr != S_OK)
        return RgbImage();
    *pwBitCount = seq.Header().biBitCount;
    return FrameToRgb(seq);
}

}  // namespace

TEST(JpegPeers, PeerFilesDecodeAsDjpegDecodesThem)
{
    CTempDir dir;
    std::string src = dir.File("src.ppm");
    // Sides that end part-way through an MCU of every sampling.
    ASSERT_EQ(RunCommand(std::string(kConvert) + " rose: -resize 61x35! -depth 8 '" + src + "'"), 0);
    for (const PeerSource& s : kSources) {
        SCOPED_TRACE(s.name);
        std::string path = dir.File("peer.jpg");
        ASSERT_EQ(RunCommand(Filled(s.command, path, src) + " 2>/dev/null"), 0);
        WORD wBitCount = 0;
        RgbImage ours = DecodeHere(path, &wBitCount);
        EXPECT_EQ(wBitCount, s.wBitCount);
        RgbImage theirs = DjpegPixels(path, dir);
        int most = MostDifference(ours, theirs);
        EXPECT_GE(most, 0);
        EXPECT_LE(most, kDjpegTolerance);
    }
}

TEST(JpegPeers, WrittenFilesDecodeInEveryPeer)
{
    struct Frame {
        const char* name;
        LONG cx, cy;
        WORD wBitCount;
        bool fGreyTable;
    };
    const Frame frames[] = {
        {"24-bit", 61, 35, 24, false},
        {"24-bit top-down", 17, -9, 24, false},
        {"8-bit grey table", 61, 35, 8, true},
        {"8-bit palette, expanded to colour", 29, 13, 8, false},
        {"24-bit, one pixel", 1, 1, 24, false},
    };
    CTempDir dir;
    std::string src = dir.File("src.ppm");
    ASSERT_EQ(RunCommand(std::string(kConvert) + " rose: -resize 61x35! -depth 8 '" + src + "'"), 0);
    RgbImage rose = ParsePnm(ReadFileBytes(src));
    ASSERT_EQ(rose.cx, 61);
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        LONG cy = f.cy < 0 ? -f.cy : f.cy;
        BITMAPINFOHEADER bih = MakeInfoHeader(f.cx, f.cy, f.wBitCount);
        int cEntries = f.wBitCount == 8 ? 256 : 0;
        bih.biClrUsed = DWORD(cEntries);
        Bytes format = BuildFormatBlock(bih, cEntries, f.fGreyTable ? [](int i) { return RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0}; }
                                                                    : [](int i) {
                                                                          return RGBQUAD{uint8_t(i * 3), uint8_t(i), uint8_t(255 - i), 0};
                                                                      });
        // The rose's pixels (its red as an index at 8 bits), in the frame's row order.
        size_t cbStride = DibStride(f.cx, f.wBitCount);
        Bytes bits(cbStride * size_t(cy), 0);
        for (LONG t = 0; t < cy; t++) {
            uint8_t* pbRow = &bits[cbStride * size_t(f.cy < 0 ? t : cy - 1 - t)];
            for (LONG x = 0; x < f.cx; x++) {
                const uint8_t* p = &rose.rgb[3 * (size_t(t) * size_t(rose.cx) + size_t(x))];
                if (f.wBitCount == 8)
                    pbRow[x] = p[0];
                else
                    pbRow[3 * x] = p[2], pbRow[3 * x + 1] = p[1], pbRow[3 * x + 2] = p[0];
            }
        }
        RgbImage written = DibToRgb(bih, reinterpret_cast<const RGBQUAD*>(format.data() + 40), bits.data());

        CTestSequence seq;
        seq.SetFormat(format);
        std::string path = dir.File("ours.jpg");
        ASSERT_EQ(WriteToFile(&seq, WriteJpegFrame, path, bits), S_OK);
        std::string magic = CommandOutput("head -c 3 '" + path + "' | od -An -tx1");
        EXPECT_NE(magic.find("ff d8 ff"), std::string::npos);

        RgbImage dj = DjpegPixels(path, dir);
        ASSERT_EQ(dj.cx, f.cx);
        bool fGreyFile = CommandOutput("djpeg -pnm '" + path + "' | head -c 2") == "P5";
        EXPECT_EQ(fGreyFile, f.fGreyTable);
        // Written as cjpeg writes the same picture at quality 95 without chroma subsampling, which
        // keeps it close.
        std::string pnm = dir.File(f.fGreyTable ? "written.pgm" : "written.ppm"), cj = dir.File("cjpeg.jpg");
        f.fGreyTable ? WritePgm(pnm, written) : WritePpm(pnm, written);
        ASSERT_EQ(RunTool("cjpeg -quality 95 -sample 1x1 {in} > {out}", pnm, cj), 0);
        EXPECT_EQ(MostDifference(dj, DjpegPixels(cj, dir)), 0);
        EXPECT_LE(MeanDifference(dj, written), 3.0);

        struct Peer {
            const char* name;
            const char* command;
            int tolerance;
        };
        const Peer peers[] = {
            {"ImageMagick", "/usr/bin/convert {in} -depth 8 ppm:{out}", kDjpegTolerance},
            {"Pillow",
             "/usr/bin/python3 -c \"from PIL import Image; import sys; Image.open(sys.argv[1]).convert('RGB')"
             ".save(sys.argv[2], format='PPM')\" {in} {out}",
             kDjpegTolerance},
            {"ffmpeg", kFfmpegToPpm, kFfmpegTolerance},
        };
        for (const Peer& p : peers) {
            RgbImage theirs = ToolPixels(p.command, path, dir);
            int most = MostDifference(theirs, dj);
            EXPECT_GE(most, 0) << p.name;
            EXPECT_LE(most, p.tolerance) << p.name;
        }
        WORD wBitCount = 0;
        EXPECT_LE(MostDifference(DecodeHere(path, &wBitCount), dj), kDjpegTolerance);
        EXPECT_EQ(wBitCount, f.fGreyTable ? 8 : 24);
    }
}
