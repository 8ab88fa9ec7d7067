// GIF files both ways against ImageMagick, giflib's tools and ffmpeg: files they make decode here to
// the indices and colours they give, and every file written here decodes there to what was written.
#include "tests/support/test_support.h"
#include "tests/unit/gif_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// A first image as indices (rows top-down) and the colour table in effect.
struct Picture {
    // Width of the first image in pixels, and so the length of one row of indices.
    LONG cx = 0;
    LONG cy = 0;
    // Three bytes an entry, red first, so entry i starts at byte 3 * i. Unused entries stay in,
    // because tables are compared whole.
    Bytes rgbTable;
    // One byte a pixel with no padding between rows, cx * cy in all, so pictures from different
    // readers can be compared as plain vectors.
    Bytes indices;

    // Looks each index up to give packed RGB rows, the layout MagickRgb and FfmpegRgb return.
    // Index 2 copies bytes 6 to 8 of the table. There is no range check, so each index must have
    // an entry in rgbTable.
    Bytes Rgb() const
    {
        Bytes out;
        for (BYTE i : indices)
            out.insert(out.end(), rgbTable.begin() + 3 * i, rgbTable.begin() + 3 * i + 3);
        return out;
    }
};

// Single quotes keep the shell from touching spaces, brackets and the like. A string with a single
// quote in it would end the quoting early, so names passed here must not hold one.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// giflib's text dump of the file: its first image and the table that image uses.
Picture GiflibPicture(const std::string& path)
{
    // The dump is read line by line as a small state machine: pmap says which table the rgb lines
    // belong to, and fImage that the first image has begun.
    std::istringstream in(CommandOutput("gifbuild -d " + Quote(path)));
    Picture pic;
    Bytes screen, local;
    // Null outside a map, so that rgb lines count only between a map's heading and its "end".
    Bytes* pmap = nullptr;
    bool fImage = false;
    std::string line, chars;
    while (std::getline(in, line)) {
        unsigned r, g, b;
        if (line == "screen map") {
            pmap = &screen;
        } else if (line == "image map" && fImage) {
            // A table of the image's own takes over from the screen's, so the characters gathered
            // for the screen's entries no longer stand for anything and are dropped.
            pmap = &local;
            chars.clear();
        } else if (line == "end") {
            pmap = nullptr;
        } else if (pmap != nullptr && sscanf(line.c_str(), " rgb %u %u %u", &r, &g, &b) == 3) {
            pmap->insert(pmap->end(), {BYTE(r), BYTE(g), BYTE(b)});
            // The position in chars is the entry's index. In a hex dump this gathers only the last
            // hex digit of each entry, which does no harm, since chars is then not consulted.
            chars += line.back();  // the character that stands for the entry in plain dumps
        } else if (line == "image # 1") {
            fImage = true;
        } else if (fImage && line.rfind("image bits ", 0) == 0) {
            // The size and the form of the pixels stand on the same line, so fHex has to be worked
            // out before the loop reuses line for the rows.
            sscanf(line.c_str(), "image bits %d by %d", &pic.cx, &pic.cy);
            bool fHex = line.find("hex") != std::string::npos;
            // A dump that ends early leaves fewer than cx * cy indices, and the comparison in the
            // test then fails.
            for (LONG y = 0; y < pic.cy && std::getline(in, line); y++) {
                for (LONG x = 0; x < pic.cx; x++) {
                    // Hex rows take two digits a pixel with nothing between them: in "0a1f" pixel
                    // 0 is 10 and pixel 1, at offset 2, is 31.
                    if (fHex)
                        pic.indices.push_back(BYTE(std::stoi(line.substr(size_t(2 * x), 2), nullptr, 16)));
                    else
                        pic.indices.push_back(BYTE(chars.find(line[size_t(x)])));
                }
            }
            // Reading on would add a later image's table to local, and the result would no longer
            // describe the first image.
            break;
        }
    }
    // A local table replaces the global one for its image; the two are not merged.
    pic.rgbTable = local.empty() ? screen : local;
    return pic;
}

std::string MagickRgb(const std::string& path)
{
    // The suffix [0] picks the first image of an animation, and rgb: writes bare samples without a
    // header. Error text is discarded, so a failed conversion shows up as a mismatch in the
    // caller.
    return CommandOutput("/usr/bin/convert " + Quote(path + "[0]") + " -depth 8 rgb:- 2>/dev/null");
}

std::string FfmpegRgb(const std::string& path)
{
    // One frame only, so that an animation yields as many bytes as the single picture it is
    // compared with.
    return CommandOutput("ffmpeg -v error -i " + Quote(path) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Our reader's first image.
Picture OurPicture(const std::string& path)
{
    CTestSequence seq;
    Picture pic;
    // The ASSERT macros need a function that returns void, so a failure is only recorded here and
    // the null check below returns an empty picture.
    EXPECT_EQ(ReadFromBytes(&seq, ReadGifFrame, ReadFileBytes(path)), S_OK);
    if (seq->m_frame.m_lpBits == nullptr)
        return pic;
    const BITMAPINFOHEADER& h = seq.Header();
    pic.cx = h.biWidth;
    pic.cy = h.biHeight;
    // biClrUsed is taken literally: a reader that left it 0 to mean a full table would give an
    // empty rgbTable here and fail the comparison.
    for (DWORD i = 0; i < h.biClrUsed; i++)
        pic.rgbTable.insert(pic.rgbTable.end(),
                            {seq.Colors()[i].rgbRed, seq.Colors()[i].rgbGreen, seq.Colors()[i].rgbBlue});
    // Rows of a DIB are padded to four bytes: a width of 37 gives a stride of 40, and the last 3
    // bytes are left out of indices.
    LONG stride = (pic.cx + 3) & ~3;
    Bytes bits = seq.Bits();
    // The frame is bottom-up, so the last row in memory is the top of the picture and goes first.
    // This relies on a positive biHeight.
    for (LONG y = pic.cy - 1; y >= 0; y--)
        pic.indices.insert(pic.indices.end(), bits.begin() + stride * y, bits.begin() + stride * y + pic.cx);
    return pic;
}

// A fixed start makes runs repeatable. Both tests draw from this one sequence, so the second
// test's pixels differ when it runs without the first.
uint32_t g_seed = 2024;
BYTE NextRandom()
{
    // The unsigned product wraps at 32 bits as intended. The result comes from bits 16 to 23,
    // because the lowest bits of such a generator repeat after very few steps.
    g_seed = g_seed * 1103515245 + 12345;
    return BYTE(g_seed >> 16);
}

// A text description that gifbuild turns into a GIF: a global table, then images with their own
// flags; pixels given top-down.
struct GiflibImage {
    LONG cx;
    LONG cy;
    bool fInterlaced;
    int cLocal;   // entries of a local table, 0 for none
    // Must be from 1 up to the number of entries in the table the image uses, as each pixel is a
    // random byte modulo this value.
    int cColors;  // pixel values drawn below this
};

std::string GiflibText(int cGlobal, const std::vector<GiflibImage>& images, bool fComment)
{
    std::ostringstream t;
    // The first image sets the screen size, so images must not be empty.
    t << "screen width " << images[0].cx << "\nscreen height " << images[0].cy << "\nscreen colors " << cGlobal
      << "\nscreen background 0\npixel aspect byte 0\n\nscreen map\n";
    char sz[64];
    for (int i = 0; i < cGlobal; i++) {
        // Blue equals the index, so no two entries are alike and a wrong index always shows as a
        // wrong colour. Entry 7 is 248, 3, 7, since 7 * 37 = 259 wraps to 3.
        snprintf(sz, sizeof sz, "\trgb %03d %03d %03d is %02x\n", i, 255 - i, (i * 37) & 255, i);
        t << sz;
    }
    t << "end\n\n";
    // A comment block belongs to GIF89a, so this flag also steers the version gifbuild writes: the
    // cases below expect 89a where it is set and 87a where it is not.
    if (fComment)
        t << "comment\nmade for the reader\nend\n\n";
    int n = 0;
    for (const GiflibImage& im : images) {
        t << "image # " << ++n << "\nimage left 0\nimage top 0\n";
        if (im.fInterlaced)
            t << "image interlaced\n";
        if (im.cLocal > 0) {
            t << "image map\n";
            for (int i = 0; i < im.cLocal; i++) {
                // A different formula from the global table's, so decoding with the wrong table
                // gives wrong colours: entry 3 is 33, 3, 197 here but 252, 111, 3 there. Blue
                // would go negative past entry 200, so cLocal must not exceed 201.
                snprintf(sz, sizeof sz, "\trgb %03d %03d %03d is %02x\n", (i * 11) & 255, i, 200 - i, i);
                t << sz;
            }
            t << "end\n";
        }
        t << "image bits " << im.cx << " by " << im.cy << " hex\n";
        for (LONG y = 0; y < im.cy; y++) {
            for (LONG x = 0; x < im.cx; x++) {
                snprintf(sz, sizeof sz, "%02x", NextRandom() % im.cColors);
                t << sz;
            }
            t << "\n";
        }
        t << "\n";
    }
    return t.str();
}

// Entry i of the colour table the written frames carry.
RGBQUAD PeerEntry(int i) { return {BYTE((i * 37) & 255), BYTE(255 - i), BYTE(i), 0}; }

}  // namespace

TEST(GifPeers, FilesTheToolsMakeDecodeAsTheToolsDecodeThem)
{
    CTempDir dir;
    const std::string convert = "/usr/bin/convert ";
    // Writes the description at once, while the table of cases is being built, and returns only
    // the command to run later. The directory must therefore exist before the table, and the order
    // of the giflib cases decides which random pixels each one gets.
    auto giflib = [&](const std::string& name, const std::string& text) {
        std::string txt = dir.File(name + ".txt");
        WriteFileBytes(txt, ToBytes(text));
        return "gifbuild " + Quote(txt) + " > " + Quote(dir.File(name));
    };
    const std::string lavfi = "ffmpeg -v error -y -f lavfi -i ";
    struct Case {
        const char* name;
        // The three characters that follow "GIF" in the file's signature.
        const char* version;
        std::string command;
    } cases[] = {
        {"im_noise.gif", "89a",
         convert + "-size 211x157 xc: +noise Random -colors 256 " + Quote(dir.File("im_noise.gif"))},
        {"im_interlaced.gif", "89a",
         convert + "-size 37x29 xc: +noise Random -colors 64 -interlace GIF " + Quote(dir.File("im_interlaced.gif"))},
        // Large enough for long strings copied from far back, with pad bytes and an odd last pass.
        {"im_interlaced_large.gif", "89a",
         convert + "-size 157x83 gradient:red-blue \\( -size 157x83 xc: +noise Random \\) -compose blend "
                   "-define compose:args=20 -composite -colors 16 -interlace GIF " +
             Quote(dir.File("im_interlaced_large.gif"))},
        // Flat shapes and smooth gradients: long strings, of the entry being defined too, and
        // tables that fill and are cleared again and again.
        {"im_shapes.gif", "89a",
         convert + "-size 640x360 gradient:navy-gold -fill red -draw 'rectangle 40,40 300,200' -fill white "
                   "-draw 'circle 450,180 450,300' -colors 256 " +
             Quote(dir.File("im_shapes.gif"))},
        {"im_87a.gif", "87a",
         convert + "-size 33x7 gradient:red-blue -colors 5 " + Quote("GIF87:" + dir.File("im_87a.gif"))},
        {"im_animated.gif", "89a",
         convert + "-size 40x30 gradient:blue-yellow -colors 32 \\( -size 40x30 xc:red \\) -loop 0 " +
             Quote(dir.File("im_animated.gif"))},
        {"giflib_87a_noise.gif", "87a",
         giflib("giflib_87a_noise.gif", GiflibText(256, {{240, 200, false, 0, 256}}, false))},
        {"giflib_local_interlaced.gif", "89a",
         giflib("giflib_local_interlaced.gif",
                GiflibText(256, {{61, 43, true, 16, 16}, {61, 43, false, 0, 256}}, true))},
        {"giflib_two_of_256.gif", "89a",
         giflib("giflib_two_of_256.gif", GiflibText(256, {{400, 300, false, 0, 2}}, true))},
        {"giflib_two_colours.gif", "87a",
         giflib("giflib_two_colours.gif", GiflibText(2, {{17, 9, true, 0, 2}}, false))},
        {"ffmpeg_animated.gif", "89a",
         lavfi + "testsrc=size=96x72:rate=10 -frames:v 3 " + Quote(dir.File("ffmpeg_animated.gif"))},
        {"ffmpeg_testsrc2.gif", "89a",
         lavfi + "testsrc2=size=640x360 -frames:v 1 " + Quote(dir.File("ffmpeg_testsrc2.gif"))},
        {"ffmpeg_noise.gif", "89a",
         lavfi + "color=c=gray:s=160x120,noise=alls=100:allf=t -frames:v 2 " + Quote(dir.File("ffmpeg_noise.gif"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the whole test when a tool fails, so the cases after it do not run; the message
        // shows the command to repeat by hand.
        ASSERT_EQ(RunCommand(c.command), 0) << c.command;
        std::string path = dir.File(c.name);
        Bytes head = ReadFileBytes(path);
        // Cuts the file to its signature, and also pads a shorter file with zeros, so that
        // skipping three bytes below stays in range even for an empty one.
        head.resize(6);
        EXPECT_EQ(std::string(head.begin() + 3, head.end()), c.version);
        Picture ours = OurPicture(path);
        Picture theirs = GiflibPicture(path);
        // OurPicture returns an empty picture when there is no frame, and two empty pictures would
        // pass the comparisons below.
        ASSERT_GT(ours.cx, 0);
        EXPECT_EQ(ours.cx, theirs.cx);
        EXPECT_EQ(ours.cy, theirs.cy);
        // Unused entries count too: giflib_two_of_256 draws only indices 0 and 1, yet the reader
        // must deliver the table at its full size.
        EXPECT_EQ(ours.rgbTable, theirs.rgbTable);
        EXPECT_TRUE(ours.indices == theirs.indices) << "indices differ from giflib's";
        const Bytes rgb = ours.Rgb();
        EXPECT_TRUE(rgb == ToBytes(MagickRgb(path))) << "colours differ from ImageMagick's";
        EXPECT_TRUE(rgb == ToBytes(FfmpegRgb(path))) << "colours differ from ffmpeg's";
    }
}

TEST(GifPeers, FilesWrittenHereDecodeEverywhereToWhatWasWritten)
{
    CTempDir dir;
    struct Case {
        const char* name;
        LONG cx;
        LONG cy;
        WORD bitCount;
        // 0 stands for a full table of 256 entries at 8 bits, as in a BITMAPINFOHEADER.
        DWORD clrUsed;
        int cColors;     // pixel values drawn below this (8-bit frames)
        Bytes row = {};  // or these pixels as one row
    } cases[] = {
        {"one_pixel", 1, 1, 8, 0, 256},
        {"width_five", 5, 3, 8, 0, 256},
        {"noise", 301, 150, 8, 0, 256},
        {"wide", 2000, 2, 8, 0, 256},
        {"one_colour", 64, 64, 8, 0, 1},
        {"sixteen_colours", 45, 33, 8, 16, 16},
        {"reduced", 97, 61, 24, 0, 0},
        {"probe_exhausted", LONG(ProbeExhaustingPixels().size()), 1, 8, 0, 256, ProbeExhaustingPixels()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD cEntries = c.bitCount == 8 ? (c.clrUsed ? c.clrUsed : 256) : 0;
        BITMAPINFOHEADER h = MakeInfoHeader(c.cx, c.cy, c.bitCount);
        h.biClrUsed = c.clrUsed;
        Bytes format = BuildFormatBlock(h, int(cEntries), PeerEntry);
        Picture expected;
        expected.cx = c.cx;
        expected.cy = c.cy;
        // The written file is expected to carry 256 entries whatever the frame had, the rest
        // black: sixteen_colours has 16 real entries and zeros from entry 16 on.
        expected.rgbTable.assign(768, 0);
        for (DWORD i = 0; i < cEntries; i++) {
            // RGBQUAD holds blue first while the expected table holds red first, so the members
            // are picked by name. Entry 7 is blue 3, green 248, red 7.
            RGBQUAD q = PeerEntry(int(i));
            BYTE rgb[3] = {q.rgbRed, q.rgbGreen, q.rgbBlue};
            memcpy(&expected.rgbTable[3 * i], rgb, 3);
        }

        // Rounds the bits of a row up to whole 32-bit units: 97 pixels of 24 bits fill 291 bytes
        // and get a stride of 292.
        LONG stride = ((c.cx * c.bitCount + 31) / 32) * 4;
        // Padding keeps the value 0xEE, so a writer that ran on into it would put pixels in the
        // file that the expected indices lack.
        Bytes bits(size_t(stride * c.cy), 0xEE), indices8(size_t(((c.cx + 3) & ~3) * c.cy));
        // x counts bytes, not pixels, and stops before the padding. The 24-bit case has cColors 0,
        // but the bit count is tested first, so there is no modulo by zero.
        for (LONG y = 0; y < c.cy; y++)
            for (LONG x = 0; x < c.cx * c.bitCount / 8; x++)
                bits[size_t(y * stride + x)] = !c.row.empty()    ? c.row[size_t(x)]
                                               : c.bitCount == 8 ? BYTE(NextRandom() % c.cColors)
                                                                 : NextRandom();
        // Points at the indices the file should hold: the frame's own at 8 bits, or the reduced
        // ones for a 24-bit frame.
        const Bytes* prows = &bits;
        if (c.bitCount == 24) {
            // The table has to lie directly behind the header, because ReduceTo8Bits is handed
            // only the header's address and its colours are read from q afterwards.
            struct {
                BITMAPINFOHEADER h;
                RGBQUAD q[256];
            } reduced = {h, {}};
            // The expectation comes from the reduction itself, so this checks that WriteGifFrame
            // arrives at the same table and indices, not how good the chosen colours are.
            ASSERT_EQ(ReduceTo8Bits(&reduced.h, bits.data(), indices8.data()), S_OK);
            for (size_t i = 0; i < 256; i++) {
                expected.rgbTable[3 * i] = reduced.q[i].rgbRed;
                expected.rgbTable[3 * i + 1] = reduced.q[i].rgbGreen;
                expected.rgbTable[3 * i + 2] = reduced.q[i].rgbBlue;
            }
            prows = &indices8;
        }
        LONG stride8 = (c.cx + 3) & ~3;
        // Turns the bottom-up rows into the top-down order of Picture and drops the padding, as
        // OurPicture does.
        for (LONG y = c.cy - 1; y >= 0; y--)
            expected.indices.insert(expected.indices.end(), prows->begin() + stride8 * y,
                                    prows->begin() + stride8 * y + c.cx);

        CTestSequence seq;
        seq.SetFormat(format);
        std::string path = dir.File(std::string(c.name) + ".gif");
        ASSERT_EQ(WriteToFile(&seq, WriteGifFrame, path, bits), S_OK);

        Picture giflib = GiflibPicture(path);
        EXPECT_EQ(giflib.cx, c.cx);
        EXPECT_EQ(giflib.cy, c.cy);
        EXPECT_EQ(giflib.rgbTable, expected.rgbTable);
        EXPECT_TRUE(giflib.indices == expected.indices) << "giflib reads other indices";
        const Bytes rgb = expected.Rgb();
        EXPECT_TRUE(rgb == ToBytes(MagickRgb(path))) << "ImageMagick reads other colours";
        EXPECT_TRUE(rgb == ToBytes(FfmpegRgb(path))) << "ffmpeg reads other colours";
        // Closes the circle with our own reader; the colours were already checked through three
        // other decoders.
        EXPECT_TRUE(OurPicture(path).indices == expected.indices);
    }
}
