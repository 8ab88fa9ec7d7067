// PNG against ImageMagick, Pillow, ffmpeg and pngcrush, both ways: the files they write by default
// and in every colour type and depth decode here to the colours ImageMagick reads from them (16-bit
// samples by their high byte), and the files we write decode in all three to the frame written.
#include "tests/peers/peer_images.h"

#include <gtest/gtest.h>

namespace {

const char kConvert[] = "/usr/bin/convert";
const char kPython[] = "/usr/bin/python3";  // Debian's, with Pillow

// Colours top row first, four bytes a pixel: red, green, blue, alpha.
typedef Bytes Rgba;

// ImageMagick's reading of a file at 16 bits a sample, kept to the high byte of each.
Rgba ImageMagickRgba(const std::string& path)
{
    // Asks for two bytes a sample, high byte first, so that the loop below can cut samples instead
    // of leaving the conversion to 8 bits to ImageMagick.
    std::string out = CommandOutput(std::string(kConvert) + " '" + path + "' -depth 16 -endian MSB rgba:- 2>/dev/null");
    Rgba rgba;
    // Keeps the first byte of each pair: a sample of 0x1234 gives 0x12. An 8-bit sample of 0x7F is
    // widened to 0x7F7F and so comes back unchanged.
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        rgba.push_back(uint8_t(out[i]));
    return rgba;
}

Rgba PillowRgba(const std::string& path)
{
    // Used only on files written here. The path follows the quoted script and reaches it as
    // sys.argv[1].
    std::string out = CommandOutput(std::string(kPython) +
                                    " -c \"import sys; from PIL import Image; "
                                    "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
                                    path + "' 2>/dev/null");
    return Rgba(out.begin(), out.end());
}

Rgba FfmpegRgba(const std::string& path)
{
    // Raw RGBA bytes without a header, the layout FrameRgba builds, so the two can be compared
    // byte for byte.
    std::string out =
        CommandOutput("ffmpeg -v error -nostdin -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgba - 2>/dev/null");
    return Rgba(out.begin(), out.end());
}

// A decoded frame's colours: 8 bits through the table (opaque), 24 bits opaque, 32 bits with the
// alpha of the fourth byte.
Rgba FrameRgba(const BITMAPINFOHEADER& bih, const RGBQUAD* prgbq, const uint8_t* pbBits)
{
    Rgba rgba;
    // A negative biHeight marks a top-down frame; the number of rows is its absolute value.
    LONG cy = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
    size_t cbStride = DibStride(bih.biWidth, bih.biBitCount);
    for (LONG t = 0; t < cy; t++) {
        // t counts from the top of the picture. In a bottom-up frame of 23 rows the top row is the
        // last in memory, row 22.
        const uint8_t* pbRow = pbBits + cbStride * size_t(bih.biHeight < 0 ? t : cy - 1 - t);
        for (LONG x = 0; x < bih.biWidth; x++) {
            if (bih.biBitCount == 8) {
                const RGBQUAD& q = prgbq[pbRow[x]];
                rgba.insert(rgba.end(), {q.rgbRed, q.rgbGreen, q.rgbBlue, 255});
            } else {
                // Pixels are stored blue, green, red and then alpha, so the first three are
                // swapped. Every depth other than 8 comes this way, so only 24 and 32 bits are
                // valid here.
                const uint8_t* p = pbRow + size_t(x) * bih.biBitCount / 8;
                rgba.insert(rgba.end(), {p[2], p[1], p[0], uint8_t(bih.biBitCount == 32 ? p[3] : 255)});
            }
        }
    }
    return rgba;
}

void ExpectSameRgba(const Rgba& ours, const Rgba& theirs, const char* pszWho)
{
    // Equal sizes must be settled first, since the loop indexes both vectors by the length of
    // ours. An ASSERT leaves only this helper, so the calling test goes on to its next comparison.
    ASSERT_EQ(ours.size(), theirs.size()) << pszWho;
    // Stops at the first difference instead of reporting thousands. Byte 9 is reported as pixel 2,
    // channel 1, its green.
    for (size_t i = 0; i < ours.size(); i++)
        ASSERT_EQ(int(ours[i]), int(theirs[i])) << pszWho << ": pixel " << i / 4 << ", channel " << i % 4;
}

// A peer's picture: "{}" stands for the file it writes, {src} for a 24-bit source picture.
struct PeerSource {
    const char* name;
    const char* command;
    // Grey and palette files become 8 bits at any sample depth, anything with alpha or a
    // transparent colour 32 bits, and the rest 24 bits.
    WORD wBitCount;  // of the frame it becomes
};

// These macros are joined to the literal that follows them in the table, and are undefined again
// after it.
#define IM "/usr/bin/convert {src} "
// Opens a double-quoted script and leaves it open, so each entry that uses it has to close the
// quote before its file arguments.
#define PIL "/usr/bin/python3 -c \"from PIL import Image; import sys; i = Image.open(sys.argv[1]); "
#define FF "ffmpeg -v error -nostdin -y -i {src} "

const PeerSource kSources[] = {
    {"ImageMagick, default", IM "{}", 24},
    {"ImageMagick, Adam7", IM "-interlace PNG {}", 24},
    {"ImageMagick, 48-bit", IM "-depth 16 PNG48:{}", 24},
    {"ImageMagick, 64-bit with alpha", IM "-alpha set -channel A -fx 'i/w' -depth 16 PNG64:{}", 32},
    {"ImageMagick, 32-bit with alpha", IM "-alpha set -channel A -fx 'j/h' PNG32:{}", 32},
    {"ImageMagick, palette", IM "-colors 60 PNG8:{}", 8},
    {"ImageMagick, palette with tRNS", IM "-colors 30 -transparent-color black -fuzz 20% -transparent black PNG8:{}", 32},
    {"ImageMagick, grey 4-bit", IM "-colorspace gray -depth 4 -define png:bit-depth=4 -define png:color-type=0 {}", 8},
    {"ImageMagick, grey 2-bit Adam7",
     IM "-colorspace gray -depth 2 -define png:bit-depth=2 -define png:color-type=0 -interlace PNG {}", 8},
    {"ImageMagick, bilevel", IM "-monochrome {}", 8},
    {"ImageMagick, grey 16-bit Adam7", IM "-colorspace gray -depth 16 -interlace PNG {}", 8},
    {"ImageMagick, grey and alpha", IM "-colorspace gray -alpha set -channel A -fx 'i/w' -define png:color-type=4 {}", 32},
    {"Pillow, default", PIL "i.save(sys.argv[2])\" {src} {}", 24},
    {"Pillow, palette of 4 bits", PIL "i.quantize(9).save(sys.argv[2], bits=4)\" {src} {}", 8},
    {"Pillow, palette with transparency", PIL "i.quantize(40).save(sys.argv[2], transparency=5)\" {src} {}", 32},
    {"Pillow, grey Adam7", PIL "i.convert('L').save(sys.argv[2], interlace=1)\" {src} {}", 8},
    {"Pillow, grey with tRNS", PIL "i.convert('L').save(sys.argv[2], transparency=90)\" {src} {}", 32},
    {"Pillow, 1-bit", PIL "i.convert('1').save(sys.argv[2])\" {src} {}", 8},
    {"Pillow, RGB with tRNS", PIL "i.save(sys.argv[2], transparency=i.getpixel((3, 2)))\" {src} {}", 32},
    {"Pillow, RGBA, best compression", PIL "i.convert('RGBA').save(sys.argv[2], compress_level=9)\" {src} {}", 32},
    {"ffmpeg, rgb24", FF "-pix_fmt rgb24 {}", 24},
    {"ffmpeg, rgba", FF "-pix_fmt rgba {}", 32},
    {"ffmpeg, rgb48be", FF "-pix_fmt rgb48be {}", 24},
    {"ffmpeg, rgba64be", FF "-pix_fmt rgba64be {}", 32},
    {"ffmpeg, pal8", FF "-pix_fmt pal8 {}", 8},
    {"ffmpeg, gray", FF "-pix_fmt gray {}", 8},
    {"ffmpeg, gray16be", FF "-pix_fmt gray16be {}", 8},
    {"ffmpeg, ya8", FF "-pix_fmt ya8 {}", 32},
    {"ffmpeg, ya16be", FF "-pix_fmt ya16be {}", 32},
    {"ffmpeg, monob", FF "-pix_fmt monob {}", 8},
    {"pngcrush of ImageMagick's", IM "{}.im.png && pngcrush -q -m 0 -l 9 {}.im.png {} >/dev/null", 24},
};

#undef IM
#undef PIL
#undef FF

}  // namespace

TEST(PngPeers, PeerFilesDecodeAsImageMagickReadsThem)
{
    CTempDir dir;
    std::string src = dir.File("src.ppm");
    // Odd sides, so rows are padded and Adam7's passes end part-way.
    ASSERT_EQ(RunCommand(std::string(kConvert) + " rose: -resize 45x29! -depth 8 '" + src + "'"), 0);
    for (const PeerSource& s : kSources) {
        SCOPED_TRACE(s.name);
        std::string path = dir.File("peer.png");
        // All cases write to the same name, so stopping on a failed command also keeps the
        // previous case's file from being read in its place.
        ASSERT_EQ(RunCommand(Filled(s.command, path, src) + " 2>/dev/null"), 0);
        CTestSequence seq;
        ASSERT_EQ(ReadFromBytes(&seq, ReadPngFrame, ReadFileBytes(path)), S_OK);
        // Checked before the pixels, because FrameRgba would give equal colours for an opaque
        // picture whether it came at 8, 24 or 32 bits.
        ASSERT_EQ(seq.Header().biBitCount, s.wBitCount);
        Bytes bits = seq.Bits();
        ExpectSameRgba(FrameRgba(seq.Header(), seq.Colors(), bits.data()), ImageMagickRgba(path), "ImageMagick");
    }
}

TEST(PngPeers, WrittenFilesDecodeInEveryPeerToTheFrame)
{
    struct Frame {
        const char* name;
        // A negative cy makes the frame top-down, as in the header.
        LONG cx, cy;
        WORD wBitCount;
        int cEntries;
    };
    const Frame frames[] = {
        {"8-bit, 256 colours", 37, 23, 8, 256}, {"8-bit, 7 colours, top-down", 9, -5, 8, 7},
        {"24-bit", 37, 23, 24, 0},              {"24-bit top-down, one pixel", 1, -1, 24, 0},
        {"32-bit with alpha", 33, 6, 32, 0},    {"32-bit top-down", 5, -9, 32, 0},
    };
    CTempDir dir;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        LONG cy = f.cy < 0 ? -f.cy : f.cy;
        BITMAPINFOHEADER bih = MakeInfoHeader(f.cx, f.cy, f.wBitCount);
        bih.biClrUsed = DWORD(f.cEntries);
        // RGBQUAD starts with blue, so entry 2 is blue 14, green 7, red 253. Red alone differs in
        // every entry, which makes a wrong index visible.
        Bytes format = BuildFormatBlock(bih, f.cEntries, [](int i) {
            return RGBQUAD{uint8_t(i * 7), uint8_t(i * 3 + 1), uint8_t(255 - i), 0};
        });
        Bytes bits(DibStride(f.cx, f.wBitCount) * size_t(cy), 0);
        // Bytes of a row that hold pixels: 9 for the nine-pixel 8-bit frame, whose stride is 12.
        // The other 3 stay zero.
        size_t cbPixels = size_t(f.cx) * f.wBitCount / 8;
        // At 8 bits the values stay below cEntries, so each index has a colour: with 7 entries, y
        // = 1 and i = 6 give 37 + 66 + 1 = 104, which leaves 6. At 32 bits the alpha byte varies
        // in the same way.
        for (size_t y = 0; y < size_t(cy); y++)
            for (size_t i = 0; i < cbPixels; i++)
                bits[y * DibStride(f.cx, f.wBitCount) + i] =
                    uint8_t((y * 37 + i * 11 + i / 5) % (f.wBitCount == 8 ? size_t(f.cEntries) : 256));

        CTestSequence seq;
        seq.SetFormat(format);
        std::string path = dir.File("ours.png");
        ASSERT_EQ(WriteToFile(&seq, WritePngFrame, path, bits), S_OK);
        // The expectation is taken from the frame itself and not from our reader. The colour table
        // starts right behind the 40 bytes of the header.
        Rgba want = FrameRgba(bih, reinterpret_cast<const RGBQUAD*>(format.data() + 40), bits.data());
        ExpectSameRgba(want, ImageMagickRgba(path), "ImageMagick");
        ExpectSameRgba(want, PillowRgba(path), "Pillow");
        ExpectSameRgba(want, FfmpegRgba(path), "ffmpeg");
    }
}
