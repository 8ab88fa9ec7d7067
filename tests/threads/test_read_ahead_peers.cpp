// The files the peer tools write, in every format and coding the peer tests use, made into one
// sequence and read with the read-ahead on and off: the same formats, bits and result codes.
#include "tests/peers/peer_images.h"
#include "tests/support/read_ahead_runs.h"

#include <gtest/gtest.h>

namespace {

// Builds one numbered sequence out of files from outside tools and checks that reading ahead
// changes nothing a host sees. Each command runs on one of three source pictures, at two sizes,
// and adds one frame. The sequence is then read once with no read-ahead as the reference, and
// again in the same order at several depths, comparing read by read. The enum values index
// s_apszSources, so the two must keep the same order.
enum PeerSource { kColour, kPalette, kGrey };

// Each command turns {in}, a picture of many colours, of 16 or in shades of grey, into {out}.
const struct {
    // The output format is spelled out by a prefix or codec option, because {out} ends in .img
    // whatever it holds.
    const char* pszCommand;
    PeerSource source;
} s_aPeerCommands[] = {
    {"/usr/bin/convert {in} bmp3:{out}", kColour},
    {"/usr/bin/convert {in} -type Palette bmp3:{out}", kPalette},
    {"/usr/bin/convert {in} bmp:{out}", kColour},
    {"ffmpeg -v error -y -i {in} -c:v bmp -f image2 {out}", kColour},
    {"ppmtopcx {in} > {out}", kColour},
    {"ppmtopcx -packed {in} > {out}", kPalette},
    {"ppmtopcx -8bit {in} > {out}", kPalette},
    {"ppmtopcx -24bit {in} > {out}", kColour},
    {"ffmpeg -v error -y -i {in} -pix_fmt rgb24 -c:v pcx -f image2 {out}", kColour},
    {"ffmpeg -v error -y -i {in} -pix_fmt pal8 -c:v pcx -f image2 {out}", kPalette},
    {"ffmpeg -v error -y -i {in} -pix_fmt monob -c:v pcx -f image2 {out}", kPalette},
    {"/usr/bin/convert {in} gif:{out}", kPalette},
    {"/usr/bin/convert {in} -interlace GIF gif:{out}", kPalette},
    {"ffmpeg -v error -y -i {in} -f gif {out}", kPalette},
    {"/usr/bin/convert {in} -compress None tiff:{out}", kColour},
    {"/usr/bin/convert {in} -compress LZW tiff:{out}", kColour},
    {"/usr/bin/convert {in} -type Palette -compress LZW tiff:{out}", kPalette},
    {"/usr/bin/convert {in} -compress None tiff:{out}.tif && tiffcp -c lzw:2 {out}.tif {out}", kColour},
    {"/usr/bin/convert {in} -compress None tiff:{out}.tif && tiffcp -B -c lzw -r 4 {out}.tif {out}", kColour},
    {"ppmtotga -rgb {in} > {out}", kColour},
    {"ppmtotga -rgb -norle {in} > {out}", kColour},
    {"ppmtotga -cmap {in} > {out}", kPalette},
    {"ppmtotga -mono {in} > {out}", kGrey},
    {"/usr/bin/convert {in} -orient TopLeft -type TrueColor -compress RLE tga:{out}", kColour},
    {"/usr/bin/convert {in} -orient TopLeft -type Palette -compress RLE tga:{out}", kPalette},
    {"ffmpeg -v error -y -i {in} -pix_fmt bgr24 -rle 1 -c:v targa -f image2 {out}", kColour},
    {"ffmpeg -v error -y -i {in} -pix_fmt rgb555le -rle 0 -c:v targa -f image2 {out}", kColour},
    {"ffmpeg -v error -y -i {in} -pix_fmt pal8 -rle 1 -c:v targa -f image2 {out}", kPalette},
};

}  // namespace

TEST(ReadAheadPeers, PeerFilesGiveTheSameFramesWithReadAheadOnAndOff)
{
    PlatformRegistryClear();
    CTempDir dir;
    LONG cFrames = 0;
    // Both widths are odd, so 24-bit rows need padding in a BMP: 7 pixels take 21 bytes, padded to
    // 24. The second size also makes the frame format change halfway through the sequence.
    for (const PeerSize& size : {PeerSize{7, 5}, PeerSize{61, 33}}) {
        WritePpm(dir.File("colour.ppm"), Pattern(size.cx, size.cy, 0));
        WritePpm(dir.File("palette.ppm"), Pattern(size.cx, size.cy, 16));
        WritePgm(dir.File("grey.pgm"), Pattern(size.cx, size.cy, 0, true));
        for (const auto& c : s_aPeerCommands) {
            char szName[32];
            // The number runs on across both sizes: with 28 commands, the 7 by 5 frames are 0 to
            // 27 and the 61 by 33 frames 28 to 55.
            snprintf(szName, sizeof szName, "peer%04ld.img", long(cFrames));
            static const char* const s_apszSources[] = {"colour.ppm", "palette.ppm", "grey.pgm"};
            std::string in = dir.File(s_apszSources[c.source]);
            ASSERT_EQ(RunTool(c.pszCommand, in, dir.File(szName)), 0) << c.pszCommand;
            cFrames++;
        }
    }
    std::string first = dir.File("peer0000.img");
    std::vector<LONG> order = FramesInOrder(cFrames);
    // After the ordered pass come jumps back, forward to the last frame and back again, then a
    // short run from 10 to 12.
    for (LONG n : {LONG(0), LONG(3), cFrames - 1, LONG(10), LONG(11), LONG(12)})
        order.push_back(n);
    HostRun off = ReadInOrder(first, 0, order);
    ASSERT_EQ(off.hrLoad, S_OK);
    // Without this, a read that failed alike in both modes would pass the comparison below.
    for (const HostFrame& f : off.frames)
        EXPECT_EQ(f.hrRead, S_OK) << f;  // the peers' files all decode
    for (DWORD cAhead : {1u, 4u, 16u}) {
        for (bool fSettle : {true, false}) {
            SCOPED_TRACE(std::to_string(cAhead) + " frames ahead" + (fSettle ? ", each ready" : ", racing"));
            HostRun on = ReadInOrder(first, cAhead, order, fSettle);
            // The loop indexes both lists by the reference's length, so a mismatch must stop here.
            ASSERT_EQ(on.frames.size(), off.frames.size());
            for (size_t i = 0; i < off.frames.size(); i++)
                EXPECT_EQ(on.frames[i], off.frames[i]) << "read " << i;
        }
    }
    PlatformRegistryClear();
}
