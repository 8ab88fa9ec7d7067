// PCX files against the peer tools, both ways: files they make decode here to the pixels they
// decode themselves, and files written here decode in each of them to the frame written.
#include "tests/peers/peer_images.h"

#include <gtest/gtest.h>

namespace {

// The ppm: prefix fixes the output format whatever the output file is called, and the depth of 8
// keeps samples to one byte.
const char kImageMagickToPpm[] = "/usr/bin/convert {in} -depth 8 ppm:{out}";
const char kNetpbmToPpm[] = "pcxtoppm {in} > {out}";

}  // namespace

TEST(PcxPeers, PeerFilesDecodeAsThePeersDecodeThem)
{
    struct Case {
        const char* name;
        const char* make;
        const char* decode;
        // The first four cases run the same command, and the number of colours alone decides the
        // layout: 2, 4, 8 and 16 colours need one, two, three and four planes of one bit.
        int cColors;  // of the source picture; 0 for any
        bool fGrey;
        bool fLossless;  // the file holds the source picture exactly
    };
    const Case cases[] = {
        {"netpbm, one plane of one bit", "ppmtopcx {in} > {out}", kNetpbmToPpm, 2, false, true},
        {"netpbm, two planes", "ppmtopcx {in} > {out}", kNetpbmToPpm, 4, false, true},
        {"netpbm, three planes", "ppmtopcx {in} > {out}", kNetpbmToPpm, 8, false, true},
        {"netpbm, four planes", "ppmtopcx {in} > {out}", kNetpbmToPpm, 16, false, true},
        {"netpbm, two bits packed", "ppmtopcx -packed {in} > {out}", kNetpbmToPpm, 4, false, true},
        {"netpbm, four bits packed", "ppmtopcx -packed {in} > {out}", kNetpbmToPpm, 16, false, true},
        {"netpbm, 8 bits", "ppmtopcx -8bit {in} > {out}", kNetpbmToPpm, 200, false, true},
        {"netpbm, 24 bits", "ppmtopcx -24bit {in} > {out}", kNetpbmToPpm, 0, false, true},
        {"ImageMagick, palette", "/usr/bin/convert {in} -type Palette {out}", kImageMagickToPpm, 256, false, true},
        {"ImageMagick, true colour", "/usr/bin/convert {in} -type TrueColor {out}", kImageMagickToPpm, 0, false, true},
        {"ffmpeg, rgb24", "ffmpeg -v error -y -i {in} -pix_fmt rgb24 -c:v pcx {out}", kFfmpegToPpm, 0, false, true},
        {"ffmpeg, pal8", "ffmpeg -v error -y -i {in} -pix_fmt pal8 -c:v pcx {out}", kFfmpegToPpm, 0, false, false},
        {"ffmpeg, gray", "ffmpeg -v error -y -i {in} -pix_fmt gray -c:v pcx {out}", kFfmpegToPpm, 0, true, true},
        {"ffmpeg, monob", "ffmpeg -v error -y -i {in} -pix_fmt monob -c:v pcx {out}", kFfmpegToPpm, 2, false, true},
    };
    for (const Case& c : cases) {
        for (const PeerSize& size : kPeerSizes) {
            // Cases with cColors 0 are not above 2, so the true-colour ones still run on a single
            // pixel.
            if (c.cColors > 2 && size.cx * size.cy == 1)
                continue;  // one colour: netpbm would store it as the one-bit file of the next test
            SCOPED_TRACE(testing::Message() << c.name << ", " << size.cx << "x" << size.cy);
            // A new directory for each size, so no file of an earlier round can be taken for this
            // one's.
            CTempDir dir;
            RgbImage source = Pattern(size.cx, size.cy, c.cColors, c.fGrey);
            WritePpm(dir.File("source.ppm"), source);
            std::string file = dir.File("peer.pcx");
            ASSERT_EQ(RunTool(c.make, dir.File("source.ppm"), file), 0);
            // The tool that made the file, or its companion decoder, sets the reference, so a file
            // that lost colours on the way can still be checked.
            RgbImage reference = ToolPixels(c.decode, file, dir);
            ASSERT_EQ(reference.cx, size.cx);

            CTestSequence seq;
            ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, ReadFileBytes(file)), S_OK);
            RgbImage ours = FrameToRgb(seq);
            EXPECT_EQ(ours, reference);
            // Comparing with the source as well catches a mistake that our reader and the peer's
            // decoder might share. The pal8 case is left out, because reducing to a palette
            // changes colours.
            if (c.fLossless) {
                EXPECT_EQ(ours, source);
            }
        }
    }
}

// One-bit files are black and white whatever colours their header holds: so ffmpeg shows them,
// while pcxtoppm takes the header's colours.
TEST(PcxPeers, OneBitFilesAreBlackAndWhite)
{
    CTempDir dir;
    RgbImage source;
    source.cx = 5;
    source.cy = 2;
    // Red and blue pixels, three bytes each, five to a row. Neither colour is black or white, so a
    // reader that took them from the header would be told apart from one that does not.
    source.rgb = {255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255};
    WritePpm(dir.File("source.ppm"), source);
    std::string file = dir.File("peer.pcx");
    ASSERT_EQ(RunTool("ppmtopcx {in} > {out}", dir.File("source.ppm"), file), 0);
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadPcxFrame, ReadFileBytes(file)), S_OK);
    // Fixes that the reader keeps one bit a pixel and does not widen the frame.
    ASSERT_EQ(seq.Header().biBitCount, 1);
    EXPECT_EQ(FrameToRgb(seq), ToolPixels(kFfmpegToPpm, file, dir));
    // Getting the source back shows that the file's header really holds red and blue, so the black
    // and white above comes from the rule and not from colours lost in writing.
    EXPECT_EQ(ToolPixels(kNetpbmToPpm, file, dir), source);
}

TEST(PcxPeers, WrittenFilesDecodeInThePeers)
{
    struct Case {
        const char* name;
        WORD wBitCount;
        int cColors;
        bool fTopDown;
    };
    // The top-down cases expect the same upright picture from the peers, so the writer has to
    // follow the frame's row order.
    const Case cases[] = {
        {"8 bits, 256 colours", 8, 256, false},
        {"8 bits, 16 colours", 8, 16, false},
        {"8 bits, top-down", 8, 256, true},
        {"24 bits", 24, 0, false},
        {"24 bits, top-down", 24, 0, true},
    };
    // Three independent decoders, so a file that only one of them tolerates does not pass.
    const char* const decoders[] = {kImageMagickToPpm, kNetpbmToPpm, kFfmpegToPpm};
    for (const Case& c : cases) {
        for (const PeerSize& size : kPeerSizes) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << size.cx << "x" << size.cy);
            // MakeFrame supplies the format block, the bits and the picture they stand for, so the
            // expectation does not pass through the writer or our reader.
            PeerFrame frame = MakeFrame(size.cx, size.cy, c.wBitCount, c.cColors, c.fTopDown);
            CTestSequence seq;
            seq.SetFormat(frame.format);
            CTempDir dir;
            std::string file = dir.File("ours.pcx");
            ASSERT_EQ(WriteToFile(&seq, WritePcxFrame, file, frame.bits), S_OK);
            for (const char* decode : decoders) {
                SCOPED_TRACE(decode);
                // EXPECT lets the remaining decoders run after a mismatch, which tells a bad file
                // from a disagreement between tools.
                EXPECT_EQ(ToolPixels(decode, file, dir), frame.picture);
            }
        }
    }
}
