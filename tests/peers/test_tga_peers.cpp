// Targa files against the peer tools, both ways: files they make, plain and run-length coded,
// decode here to the pixels they decode themselves, and files written here decode in each of them
// to the frame written.
#include "tests/peers/peer_images.h"

#include <gtest/gtest.h>

namespace {

// ImageMagick keeps a Targa file's rows in file order unless asked to orient them, and without an
// orientation it writes the top row first under a header that says the bottom row comes first.
const char kImageMagickToPpm[] = "/usr/bin/convert {in} -auto-orient -depth 8 ppm:{out}";
// pamdepth brings the samples to a maximum of 255, so the pictures compared have 8 bits a channel
// whatever maximum tgatoppm chose.
const char kNetpbmToPpm[] = "tgatoppm {in} | pamdepth 255 > {out}";
// Pillow writes LA pictures as greyscale Targa files of 16 bits, grey and alpha.
const char kPillowLa[] = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                         "Image.open(sys.argv[1]).convert('LA').save(sys.argv[2])\" {in} {out}";

}  // namespace

// Each case draws a pattern, has a peer make a Targa file of it, and decodes that file twice: once
// with a peer's decoder and once with ReadTgaFrame. The peer's pixels are the reference for every
// case; the source picture is a second one where the conversion loses nothing.
TEST(TgaPeers, PeerFilesDecodeAsThePeersDecodeThem)
{
    struct Case {
        const char* name;
        const char* make;
        const char* decode;
        // An 8-bit index reaches 256 entries at most, so the netpbm map rows draw 200 colours and
        // the ImageMagick palette rows 256, which a colour map can hold without loss.
        int cColors;  // of the source picture; 0 for any
        bool fGrey;
        int cBits;  // the bits per channel the file keeps
        // True asks for equality with the source as well. It is false for rgb555le, which drops
        // three bits a channel, and for ffmpeg's pal8, whose source may have more colours than a
        // palette holds.
        bool fLossless;
    };
    const Case cases[] = {
        {"netpbm, rgb, run-length", "ppmtotga -rgb {in} > {out}", kNetpbmToPpm, 0, false, 8, true},
        {"netpbm, rgb", "ppmtotga -rgb -norle {in} > {out}", kNetpbmToPpm, 0, false, 8, true},
        {"netpbm, map, run-length", "ppmtotga -cmap {in} > {out}", kNetpbmToPpm, 200, false, 8, true},
        {"netpbm, map", "ppmtotga -cmap -norle {in} > {out}", kNetpbmToPpm, 200, false, 8, true},
        {"netpbm, grey, run-length", "ppmtopgm {in} | ppmtotga -mono > {out}", kNetpbmToPpm, 0, true, 8, true},
        {"netpbm, grey", "ppmtopgm {in} | ppmtotga -mono -norle > {out}", kNetpbmToPpm, 0, true, 8, true},
        {"ImageMagick, palette", "/usr/bin/convert {in} -orient TopLeft -type Palette -compress None {out}", kImageMagickToPpm, 256,
         false, 8, true},
        {"ImageMagick, palette, run-length", "/usr/bin/convert {in} -orient TopLeft -type Palette -compress RLE {out}",
         kImageMagickToPpm, 256, false, 8, true},
        {"ImageMagick, true colour", "/usr/bin/convert {in} -orient TopLeft -type TrueColor -compress None {out}", kImageMagickToPpm,
         0, false, 8, true},
        {"ImageMagick, true colour, run-length", "/usr/bin/convert {in} -orient TopLeft -type TrueColor -compress RLE {out}",
         kImageMagickToPpm, 0, false, 8, true},
        {"ImageMagick, grey", "/usr/bin/convert {in} -orient TopLeft -type Grayscale -compress None {out}", kImageMagickToPpm, 0, true,
         8, true},
        {"ImageMagick, grey, run-length", "/usr/bin/convert {in} -orient TopLeft -type Grayscale -compress RLE {out}",
         kImageMagickToPpm, 0, true, 8, true},
        {"ImageMagick, alpha", "/usr/bin/convert {in} -orient TopLeft -type TrueColorAlpha -compress None {out}", kImageMagickToPpm,
         0, false, 8, true},
        {"ImageMagick, alpha, run-length", "/usr/bin/convert {in} -orient TopLeft -type TrueColorAlpha -compress RLE {out}",
         kImageMagickToPpm, 0, false, 8, true},
        {"ffmpeg, bgr24, run-length", "ffmpeg -v error -y -i {in} -pix_fmt bgr24 -rle 1 -c:v targa {out}",
         kFfmpegToPpm, 0, false, 8, true},
        {"ffmpeg, bgr24", "ffmpeg -v error -y -i {in} -pix_fmt bgr24 -rle 0 -c:v targa {out}", kFfmpegToPpm, 0, false,
         8, true},
        {"ffmpeg, bgra, run-length", "ffmpeg -v error -y -i {in} -pix_fmt bgra -rle 1 -c:v targa {out}", kFfmpegToPpm,
         0, false, 8, true},
        {"ffmpeg, rgb555le, run-length", "ffmpeg -v error -y -i {in} -pix_fmt rgb555le -rle 1 -c:v targa {out}",
         kFfmpegToPpm, 0, false, 5, false},
        {"ffmpeg, rgb555le", "ffmpeg -v error -y -i {in} -pix_fmt rgb555le -rle 0 -c:v targa {out}", kFfmpegToPpm, 0,
         false, 5, false},
        {"ffmpeg, gray, run-length", "ffmpeg -v error -y -i {in} -pix_fmt gray -rle 1 -c:v targa {out}", kFfmpegToPpm,
         0, true, 8, true},
        {"ffmpeg, pal8", "ffmpeg -v error -y -i {in} -pix_fmt pal8 -rle 0 -c:v targa {out}", kFfmpegToPpm, 0, false, 8,
         false},
        // ImageMagick takes these files' pixels for 5-5-5 colour; Pillow reads them as written.
        {"Pillow, grey and alpha (16 bits)", kPillowLa, kPillowToPpm, 0, true, 8, true},
        {"ffmpeg, pal8, run-length", "ffmpeg -v error -y -i {in} -pix_fmt pal8 -rle 1 -c:v targa {out}", kFfmpegToPpm,
         0, false, 8, false},
    };
    for (const Case& c : cases) {
        for (const PeerSize& size : kPeerSizes) {
            // Names the case and size in a failure message, since all cases share the assertions
            // below.
            SCOPED_TRACE(testing::Message() << c.name << ", " << size.cx << "x" << size.cy);
            CTempDir dir;
            RgbImage source = Pattern(size.cx, size.cy, c.cColors, c.fGrey);
            WritePpm(dir.File("source.ppm"), source);
            std::string file = dir.File("peer.tga");
            // A failed ASSERT ends the whole test, so the cases after it do not run; a peer that
            // cannot make its file is not reported as a decoding difference.
            ASSERT_EQ(RunTool(c.make, dir.File("source.ppm"), file), 0);
            RgbImage reference = ToolPixels(c.decode, file, dir);
            // Checked before our reader runs, so that a peer's picture of the wrong width stops
            // the test here and is not blamed on the reader.
            ASSERT_EQ(reference.cx, size.cx);

            CTestSequence seq;
            ASSERT_EQ(ReadFromBytes(&seq, ReadTgaFrame, ReadFileBytes(file)), S_OK);
            RgbImage ours = FrameToRgb(seq);
            // Decoders may widen 5 bits to 8 in different ways: a 3 becomes 24 by shifting and 25
            // by scaling with 255/31. Both have 3 in their top five bits, so only the bits the
            // file keeps are compared.
            EXPECT_EQ(TopBits(ours, c.cBits), TopBits(reference, c.cBits));
            // This also catches a mistake that the peer's decoder and ours have in common, which
            // the comparison above would let through.
            if (c.fLossless) {
                EXPECT_EQ(ours, source);
            }
        }
    }
}

// The other direction: MakeFrame supplies a format block, the frame's bits and the picture they
// stand for. WriteTgaFrame turns the first two into a file, and each decoder has to give back the
// third.
TEST(TgaPeers, WrittenFilesDecodeInThePeers)
{
    struct Case {
        const char* name;
        WORD wBitCount;
        // Set for the 8-bit rows only; the 16-bit and 24-bit rows have no palette and pass 0.
        int cColors;
        bool fTopDown;
    };
    const Case cases[] = {
        {"8 bits, 256 colours", 8, 256, false},
        {"8 bits, 16 colours", 8, 16, false},
        {"8 bits, top-down", 8, 256, true},
        {"16 bits", 16, 0, false},
        {"24 bits", 24, 0, false},
        {"24 bits, top-down", 24, 0, true},
    };
    const char* const decoders[] = {kImageMagickToPpm, kNetpbmToPpm, kFfmpegToPpm};
    for (const Case& c : cases) {
        for (const PeerSize& size : kPeerSizes) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << size.cx << "x" << size.cy);
            PeerFrame frame = MakeFrame(size.cx, size.cy, c.wBitCount, c.cColors, c.fTopDown);
            CTestSequence seq;
            // The sequence needs the format before the write, because WriteToFile is handed only
            // the bits and no description of them.
            seq.SetFormat(frame.format);
            CTempDir dir;
            std::string file = dir.File("ours.tga");
            ASSERT_EQ(WriteToFile(&seq, WriteTgaFrame, file, frame.bits), S_OK);
            // A 16-bit frame is compared in its top 5 bits a channel, for the same reason as in
            // the test above.
            int cBits = c.wBitCount == 16 ? 5 : 8;
            for (const char* decode : decoders) {
                // The command text tells which of the three peers a failure belongs to.
                SCOPED_TRACE(decode);
                // EXPECT lets the remaining decoders run after a mismatch, which shows whether one
                // peer disagrees or all of them do.
                EXPECT_EQ(TopBits(ToolPixels(decode, file, dir), cBits), TopBits(frame.picture, cBits));
            }
        }
    }
}
