// TIFF against libtiff's tools and ImageMagick, both ways: files they make decode to the samples
// and colours libtiff reads from them, and files we write pass libtiff without a warning and hold
// the frame written.
#include "tests/peers/peer_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Given with its full path, so the shell's search path cannot pick another program of this name.
const char kConvert[] = "/usr/bin/convert";

// What libtiff makes of a file: its tags as tiffinfo prints them and its decoded samples.
struct PeerImage {
    // spp keeps its 1 when tiffinfo prints no Samples/Pixel line; 1 is also the default TIFF gives
    // that tag.
    uint32_t width = 0, height = 0, bps = 1, spp = 1;
    std::string photometric;
    std::vector<uint32_t> colorMap;  // red, green, blue of each entry
    Bytes samples;                   // top row first, as tiffinfo -d prints them
};

// Takes the first place where the label occurs, and gives 0 when it is missing. stoul stops at the
// first character that is no digit, so "Image Width: 37 Image Length: 23" yields 37 for the first
// label. It throws if no number follows the label.
uint32_t NumberAfter(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? 0 : uint32_t(std::stoul(text.substr(at + label.size())));
}

// Accepts lines made up wholly of groups of a space and two hex digits, such as " 0a ff". Other
// text in tiffinfo's output fails on its length or on a character out of place.
bool IsHexLine(const std::string& line)
{
    // A length that is a multiple of three keeps i + 1 and i + 2 inside the line in the loop
    // below.
    if (line.empty() || line.size() % 3 != 0)
        return false;
    for (size_t i = 0; i < line.size(); i += 3)
        if (line[i] != ' ' || !isxdigit(uint8_t(line[i + 1])) || !isxdigit(uint8_t(line[i + 2])))
            return false;
    return true;
}

// Runs tiffinfo once, with -c for the colour map and -d for the decoded data. The single-valued
// tags are then searched for in the whole text, while the map and the samples are gathered line by
// line. Output without a width leaves width at 0, which ExpectSameAsLibtiff checks first.
PeerImage ReadWithLibtiff(const std::string& path)
{
    PeerImage p;
    std::string text = CommandOutput("tiffinfo -c -d '" + path + "' 2>/dev/null");
    p.width = NumberAfter(text, "Image Width: ");
    p.height = NumberAfter(text, "Image Length: ");
    p.bps = NumberAfter(text, "Bits/Sample: ");
    if (text.find("Samples/Pixel: ") != std::string::npos)
        p.spp = NumberAfter(text, "Samples/Pixel: ");
    size_t at = text.find("Photometric Interpretation: ");
    // 28 is the length of the label with its trailing space, so the value runs from there to the
    // end of the line.
    if (at != std::string::npos)
        p.photometric = text.substr(at + 28, text.find('\n', at) - at - 28);
    std::istringstream lines(text);
    std::string line;
    // These two say which part of the output the loop is in. Hex lines count as samples only after
    // the first "Strip " line, and lines with a colon count as map entries only between "Color
    // Map:" and the first strip.
    bool fMap = false, fStrips = false;
    while (std::getline(lines, line)) {
        if (line.find("Color Map:") != std::string::npos) {
            fMap = true;
        } else if (line.rfind("Strip ", 0) == 0) {
            fStrips = true;
            fMap = false;
        } else if (fStrips && IsHexLine(line)) {
            // Each group starts with its space, so the digits are at i + 1 and i + 2. Strips are
            // appended in the order printed, which joins them into one run of rows.
            for (size_t i = 0; i < line.size(); i += 3)
                p.samples.push_back(uint8_t(std::stoul(line.substr(i + 1, 2), nullptr, 16)));
        } else if (fMap && line.find(':') != std::string::npos) {
            // An entry is an index, a colon and three numbers; the index is dropped because the
            // entries are stored in the order they come.
            std::istringstream entry(line.substr(line.find(':') + 1));
            uint32_t r, g, b;
            // The first line that does not hold three numbers ends the map, so later tag lines
            // with a colon are not taken for colours.
            if (entry >> r >> g >> b)
                p.colorMap.insert(p.colorMap.end(), {r, g, b});
            else
                fMap = false;
        }
    }
    return p;
}

// libtiff's own RGBA rendering, top row first.
Bytes RgbaWithLibtiff(const CTempDir& dir, const std::string& path)
{
    std::string out = dir.File("rgba.tif");
    // EXPECT, because googletest's ASSERT macros return without a value and cannot stand in a
    // function that returns Bytes. Callers check the size of the result before they index it.
    EXPECT_EQ(RunCommand("tiff2rgba -c none '" + path + "' '" + out + "'"), 0);
    return ReadWithLibtiff(out).samples;
}

Bytes DecodeFile(CTestSequence* pseq, const std::string& path, HRESULT* phr)
{
    *phr = ReadFromBytes(pseq, ReadTiffFrame, ReadFileBytes(path));
    // On failure the bytes are empty, so a caller must check *phr before it looks at pixels.
    return *phr == S_OK ? pseq->Bits() : Bytes();
}

// Our frame's pixel (x, y from the top) as the colour it stands for.
RGBQUAD PixelColour(const CTestSequence& seq, const Bytes& bits, uint32_t x, uint32_t y)
{
    const BITMAPINFOHEADER& bi = seq.Header();
    // Rows of a DIB are padded to a multiple of 4 bytes: 37 pixels of 1 bit give (37 + 31) / 32 *
    // 4 = 8 bytes.
    uint32_t stride = (bi.biBitCount * uint32_t(bi.biWidth) + 31) / 32 * 4;
    // The last row in memory is the top of the picture. This holds for a positive biHeight only,
    // which ExpectSameAsLibtiff asserts before it calls here.
    const uint8_t* row = &bits[(uint32_t(bi.biHeight) - 1 - y) * stride];
    // From 24 bits up a pixel holds its own colour, blue first, which is also the order of
    // RGBQUAD's members.
    if (bi.biBitCount >= 24) {
        const uint8_t* p = row + x * bi.biBitCount / 8;
        return {p[0], p[1], p[2], 0};
    }
    uint32_t bit = x * bi.biBitCount;
    // The leftmost pixel sits in the highest bits of a byte. With 4 bits and x = 3, bit is 12, so
    // the index comes from row[1] shifted by 8 - 4 - 4 = 0 and masked with 15: the low half of
    // that byte.
    uint32_t index = (row[bit / 8] >> (8 - bi.biBitCount - bit % 8)) & ((1u << bi.biBitCount) - 1);
    return seq.Colors()[index];
}

// Decodes a peer's file and holds it against what libtiff reads from it.
void ExpectSameAsLibtiff(const CTempDir& dir, const std::string& path)
{
    PeerImage p = ReadWithLibtiff(path);
    // A width of 0 means tiffinfo reported none, and nothing after this would be worth comparing.
    ASSERT_GT(p.width, 0u);
    uint32_t bpp = p.bps * p.spp;
    // TIFF pads a row to a whole byte, a DIB to four. At 37 pixels, 1 bit gives rows of 5 and 8
    // bytes, and 24 bits gives 111 and 112.
    uint32_t cbRow = (bpp * p.width + 7) / 8, stride = (bpp * p.width + 31) / 32 * 4;
    // The loop below copies cbRow bytes for each of p.height rows, so the samples must hold
    // exactly that many or memcpy would read past them.
    ASSERT_EQ(p.samples.size(), size_t(cbRow) * p.height);
    bool fInvert = p.photometric == "min-is-white";

    CTestSequence seq;
    HRESULT hr;
    Bytes bits = DecodeFile(&seq, path, &hr);
    // The sequence's header and the bits are used from here on, so a failed decode has to stop the
    // function.
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(seq.Header().biWidth, LONG(p.width));
    ASSERT_EQ(seq.Header().biHeight, LONG(p.height));
    ASSERT_EQ(seq.Header().biBitCount, bpp);

    // The samples libtiff decodes, bottom-up, blue first, WhiteIsZero inverted, pad bytes 0.
    Bytes expected(size_t(stride) * p.height, 0);
    // Row r from the top lands at row p.height - 1 - r of the DIB. Bytes of the stride past cbRow
    // keep the 0 they were made with, so the comparison also requires zero padding from the
    // reader.
    for (uint32_t r = 0; r < p.height; r++) {
        uint8_t* pb = &expected[(p.height - 1 - r) * stride];
        memcpy(pb, &p.samples[r * cbRow], cbRow);
        // Whole bytes are inverted, so the unused low bits in the last byte of a 1-bit row flip as
        // well, and the reader's frame is expected to match there too.
        for (uint32_t i = 0; fInvert && i < cbRow; i++)
            pb[i] = uint8_t(~pb[i]);
        for (uint32_t i = 0; bpp == 24 && i < cbRow; i += 3)
            std::swap(pb[i], pb[i + 2]);
    }
    // Compared inside EXPECT_TRUE, so a failure prints the short message and not two whole
    // buffers.
    EXPECT_TRUE(bits == expected) << "samples differ from libtiff's";
    // TIFF keeps 16 bits for each map value and RGBQUAD 8, so the high byte is compared: 65535
    // becomes 255. One-bit images are left out here; their colours are checked through the
    // rendering below.
    for (size_t i = 0; bpp > 1 && i < p.colorMap.size() / 3; i++) {
        EXPECT_EQ(seq.Colors()[i].rgbRed, p.colorMap[3 * i] >> 8) << i;
        EXPECT_EQ(seq.Colors()[i].rgbGreen, p.colorMap[3 * i + 1] >> 8) << i;
        EXPECT_EQ(seq.Colors()[i].rgbBlue, p.colorMap[3 * i + 2] >> 8) << i;
    }

    // The colours libtiff renders: grey ramps reach white, 1-bit palette images show their map.
    Bytes rgba = RgbaWithLibtiff(dir, path);
    ASSERT_EQ(rgba.size(), size_t(4) * p.width * p.height);
    for (uint32_t y = 0; y < p.height; y++) {
        for (uint32_t x = 0; x < p.width; x++) {
            const uint8_t* q = &rgba[4 * (y * p.width + x)];
            RGBQUAD c = PixelColour(seq, bits, x, y);
            // Stops at the first pixel that differs. The ASSERT leaves this function only, so the
            // calling test goes on with its next copy.
            ASSERT_TRUE(c.rgbRed == q[0] && c.rgbGreen == q[1] && c.rgbBlue == q[2]) << x << "," << y;
        }
    }
}

// A picture a peer makes: "{}" stands for the file it writes.
struct PeerSource {
    const char* name;
    std::string command;
    // Bits per sample, not per pixel: the 24-bit sources have 8. The test uses it to decide
    // whether a copy with differencing makes sense.
    uint32_t bps;
    bool fReadAsMade;  // false for compressions that only the copies undo
};

// The test's folder has no spaces or quotes, so paths go unquoted.
std::string Rose(const std::string& options) { return std::string(kConvert) + " rose: -resize 37x23! " + options; }

// A width of 37 makes rows end inside a byte at 1, 2 and 4 bits and need padding in the DIB at all
// the depths used. The raw2tiff rows repeat the 37 and 23 because a raw file carries no size of
// its own.
const PeerSource kSources[] = {
    {"1-bit", Rose("-monochrome -depth 1 {}"), 1, true},
    {"1-bit min-is-white", Rose("-monochrome -compress Group4 {}"), 1, false},
    {"1-bit palette", Rose("-colors 2 -type palette -depth 1 {}"), 1, true},
    {"2-bit grey", Rose("-colorspace gray -depth 2 {}"), 2, true},
    {"4-bit grey", Rose("-colorspace gray -depth 4 {}"), 4, true},
    {"4-bit palette", Rose("-colors 16 -type palette -depth 4 {}"), 4, true},
    {"8-bit grey", Rose("-type grayscale -depth 8 {}"), 8, true},
    {"8-bit min-is-white",
     Rose("-type grayscale -depth 8 gray:{}.raw && raw2tiff -M -w 37 -l 23 -p miniswhite -c none {}.raw {}"),
     8, true},
    {"8-bit, lowest bit first",
     Rose("-type grayscale -depth 8 gray:{}.raw && raw2tiff -L -w 37 -l 23 -c none {}.raw {}"), 8, true},
    {"8-bit palette", Rose("-type palette -depth 8 {}"), 8, true},
    {"24-bit", Rose("-type truecolor -depth 8 {}"), 8, true},
    {"24-bit LZW", Rose("-type truecolor -depth 8 -compress lzw {}"), 8, true},
    {"8-bit grey LZW", Rose("-type grayscale -depth 8 -compress lzw {}"), 8, true},
};

// Replaces each "{}", however many the command has: the raw2tiff rows have three. The search goes
// on behind the inserted path, so a path that itself held "{}" would not be expanded again.
std::string WithPath(std::string command, const std::string& path)
{
    for (size_t at = command.find("{}"); at != std::string::npos; at = command.find("{}", at + path.size()))
        command.replace(at, 2, path);
    return command;
}

// Entry i of the colour table the written frames carry.
RGBQUAD PeerEntry(int i) { return {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 11 + 1), 0}; }

}  // namespace

// Every source is checked as made and through a set of tiffcp copies, which vary byte order, bit
// order, strip height and compression while the picture stays the same. A failure in one copy but
// not in the others points to the layout, not to the pixels.
TEST(TiffPeers, ImageMagickAndTiffcpFilesDecodeAsLibtiffReadsThem)
{
    struct Copy {
        const char* name;
        const char* options;
        // True for the lzw:2 copies, where tiffcp stores differences between neighbouring samples
        // instead of the samples.
        bool fPredictor;
    };
    const Copy copies[] = {
        {"as made", nullptr, false},
        {"tiffcp -c none", "-c none", false},
        {"tiffcp -c lzw", "-c lzw", false},
        {"tiffcp -c lzw:2", "-c lzw:2", true},
        {"tiffcp -B -c lzw -r 4", "-B -c lzw -r 4", false},
        {"tiffcp -L -c none -r 3", "-L -c none -r 3", false},
        {"tiffcp -B -c lzw:2 -r 5", "-B -c lzw:2 -r 5", true},
    };
    // One folder serves the whole test; made.tif, copy.tif and rgba.tif are written again for each
    // source or copy.
    CTempDir dir;
    for (const PeerSource& s : kSources) {
        std::string made = dir.File("made.tif");
        ASSERT_EQ(RunCommand(WithPath(s.command, made)), 0) << s.name;
        for (const Copy& c : copies) {
            // The second half leaves out the Group4 file as made, while its tiffcp copies, which
            // replace that compression, are still checked.
            if ((c.fPredictor && s.bps != 8) || (c.options == nullptr && !s.fReadAsMade))
                continue;  // libtiff differences 8-bit samples and wider only
            SCOPED_TRACE(std::string(s.name) + ", " + c.name);
            std::string path = made;
            if (c.options != nullptr) {
                path = dir.File("copy.tif");
                ASSERT_EQ(RunCommand(std::string("tiffcp ") + c.options + " '" + made + "' '" + path + "'"), 0);
            }
            ExpectSameAsLibtiff(dir, path);
        }
    }

    // A larger picture fills the LZW table and clears it many times over.
    std::string big = dir.File("big.tif"), lzw = dir.File("big-lzw.tif");
    ASSERT_EQ(RunCommand(std::string(kConvert) + " rose: -resize 300x200! -type truecolor '" + big + "'"), 0);
    // TIFF's LZW codes end at 12 bits, 4096 table entries, and each code stands for at least one
    // byte. The 37 x 23 sources have at most 111 * 23 = 2553 bytes and cannot fill such a table;
    // here a strip of 64 rows has 64 * 900 = 57600.
    ASSERT_EQ(RunCommand("tiffcp -c lzw:2 -r 64 '" + big + "' '" + lzw + "'"), 0);
    SCOPED_TRACE("300 x 200 LZW");
    ExpectSameAsLibtiff(dir, lzw);
}

// Each frame is written once and then judged three ways: the libtiff tools must read the file
// without a word on stderr, tiff2rgba must render the frame's colours, and ImageMagick must agree
// where the width lets it take part.
TEST(TiffPeers, WrittenFilesPassLibtiffAndHoldTheFrame)
{
    struct Frame {
        const char* name;
        LONG width, height;
        WORD bitCount;
        // Goes into biClrUsed as it is; for an 8-bit DIB, 0 there means the full 256 entries.
        DWORD clrUsed;
    };
    // The odd sizes have their reasons. At 24 bits, 5 x 1 makes 15 bytes of samples, an odd count,
    // while a TIFF directory must begin at an even offset. A width of 70000 does not fit the
    // 16-bit form of the width tag.
    const Frame frames[] = {
        {"8-bit, 256 colours", 37, 23, 8, 256},
        {"8-bit, biClrUsed 0", 6, 5, 8, 0},
        {"8-bit, 16 colours", 9, 4, 8, 16},
        {"8-bit top-down", 7, -3, 8, 256},
        {"24-bit", 37, 23, 24, 0},
        {"24-bit, odd directory offset", 5, 1, 24, 0},
        {"24-bit top-down", 6, -4, 24, 0},
        {"8-bit wider than 65535", 70000, 1, 8, 256},
    };
    CTempDir dir;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        // The sign of the height only tells the order of the rows; sizes and loops need the count.
        LONG h = f.height < 0 ? -f.height : f.height;
        uint32_t stride = (f.bitCount * uint32_t(f.width) + 31) / 32 * 4;
        // The table is built with 256 entries even when biClrUsed is 16 or 0, so the look-up in
        // the pixel loop stays inside the format block for any byte value.
        DWORD cQuads = f.bitCount == 8 ? 256 : 0;
        BITMAPINFOHEADER bi = MakeInfoHeader(f.width, f.height, f.bitCount);
        bi.biClrUsed = f.clrUsed;
        Bytes format = BuildFormatBlock(bi, int(cQuads), PeerEntry);
        Bytes bits(stride * uint32_t(h));
        // The bytes that pad each row get values too, so a writer that took them for pixels would
        // show up. With 16 colours the indices stay below 16: for i = 10, 291 % 16 gives 3.
        for (size_t i = 0; i < bits.size(); i++)
            bits[i] = uint8_t((i * 29 + i / 7) % (f.clrUsed == 16 ? 16 : 256));

        CTestSequence seq;
        seq.SetFormat(format);
        std::string path = dir.File("ours.tif");
        ASSERT_EQ(WriteToFile(&seq, WriteTiffFrame, path, bits), S_OK);

        // Plain tiffinfo reads the tags, -D also decompresses the image data, and tiffdump lists
        // the directory's raw entries.
        for (const char* tool : {"tiffinfo", "tiffinfo -D", "tiffdump"}) {
            std::string err = dir.File("stderr.txt");
            // Both the exit status and stderr are checked, because libtiff can print a warning and
            // still finish with success. The redirection empties stderr.txt for each tool.
            EXPECT_EQ(RunCommand(std::string(tool) + " '" + path + "' >/dev/null 2>'" + err + "'"), 0) << tool;
            Bytes warnings = ReadFileBytes(err);
            EXPECT_TRUE(warnings.empty()) << tool << ": " << std::string(warnings.begin(), warnings.end());
        }

        // libtiff's colours and ImageMagick's against the frame: top row first, through the palette.
        Bytes rgba = RgbaWithLibtiff(dir, path);
        // ImageMagick is not asked about frames wider than 4096. The zeros in its place only
        // satisfy the size check below, and the pixel loop does not compare them.
        Bytes rgb = f.width <= 4096 ? Bytes() : Bytes(size_t(3) * f.width * h);
        if (f.width <= 4096) {
            std::string out = CommandOutput(std::string(kConvert) + " '" + path + "' -depth 8 rgb:- 2>/dev/null");
            rgb.assign(out.begin(), out.end());
        }
        ASSERT_EQ(rgba.size(), size_t(4) * f.width * h);
        ASSERT_EQ(rgb.size(), size_t(3) * f.width * h);
        for (LONG y = 0; y < h; y++) {
            // A top-down frame stores row y at y, a bottom-up one at h - 1 - y: of 23 rows, the
            // top one is number 22 in memory.
            const uint8_t* row = &bits[(f.height < 0 ? y : h - 1 - y) * stride];
            for (LONG x = 0; x < f.width; x++) {
                // The colour table starts behind the 40 bytes of the BITMAPINFOHEADER and has 4
                // bytes an entry, so index 5 is read from byte 60 on. Either way p points to blue,
                // green, red.
                const uint8_t* p = f.bitCount == 24 ? row + 3 * x : &format[40 + 4 * row[x]];
                const uint8_t* q = &rgba[4 * (size_t(y) * f.width + x)];
                // tiff2rgba's output has red first and the frame blue first, hence the crossed
                // indices.
                ASSERT_TRUE(q[0] == p[2] && q[1] == p[1] && q[2] == p[0]) << "libtiff at " << x << "," << y;
                const uint8_t* m = &rgb[3 * (size_t(y) * f.width + x)];
                for (int i = 0; f.width <= 4096 && i < 3; i++)
                    ASSERT_EQ(m[i], p[2 - i]) << "ImageMagick at " << x << "," << y;
            }
        }
    }
}

namespace {

// Makes {out} from the 8-bit picture {in} through Pillow, converted to mode and saved with a
// compression (None for none).
std::string Pillow(const char* mode, const char* compression)
{
    // The compression is pasted in as Python source, so a caller passes a name with its own
    // quotes, as in "'packbits'", and None without any. The mode gets its quotes here. {in} and
    // {out} arrive as argv[1] and argv[2].
    return std::string("/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).convert('") +
           mode + "').save(sys.argv[2], compression=" + compression + ")\" {in} {out}";
}

// ImageMagick as it writes a TIFF from a PNG: Deflate with differencing, unless told otherwise.
std::string ImageMagickFromPng(const std::string& options)
{
    // The options act on the second step only, and && keeps that step from running when the PNG
    // could not be made.
    return std::string(kConvert) + " {in} {out}.png && " + kConvert + " {out}.png " + options + " {out}";
}

// Each peer has a bit of its own, so a case can join the ones that apply with |, and kByAll is 1 +
// 2 + 4.
enum : unsigned { kByImageMagick = 1, kByFfmpeg = 2, kByPillow = 4, kByAll = 7 };

}  // namespace

// Files that ffmpeg, ImageMagick, Pillow and tiffcp write by default or on a common request decode
// here to what each peer that reads them decodes (16-bit samples: to the high bytes of the peers'
// 16-bit decoding); the layouts the reader does not decode are refused as such, not as short files.
TEST(TiffPeers, FilesOfTheToolsDefaultsDecodeAsThePeersDecodeThem)
{
    // -y is needed because every case writes the same peer.tif, and ffmpeg would not overwrite it
    // unasked.
    const std::string ffmpeg = "ffmpeg -v error -y -i {in} ";
    // Makes a 16-bit TIFF next to the output and ends in the tiffcp call; each case adds the
    // options and the two file names.
    const std::string copy = std::string(kConvert) + " {in} -depth 16 {out}.tif && tiffcp ";
    struct Case {
        const char* name;
        std::string make;
        bool fDeep;           // made from a picture of 16 bits a channel
        WORD wBitCount;       // of the frame; 0 for a file refused with AVIERR_BADFORMAT
        unsigned decoders;    // the peers that read the file
    };
    // The 16-bit cases expect frames of 8 bits a channel, and grey with alpha becomes an 8-bit
    // frame. The refused cases at the end have 0 for both the bit count and the decoders.
    const Case cases[] = {
        {"ffmpeg rgb24 (PackBits)", ffmpeg + "{out}", false, 24, kByAll},
        {"ffmpeg gray", ffmpeg + "-pix_fmt gray {out}", false, 8, kByAll},
        {"ffmpeg pal8", ffmpeg + "-pix_fmt pal8 {out}", false, 8, kByAll},
        {"ffmpeg rgba", ffmpeg + "-pix_fmt rgba {out}", false, 32, kByAll},
        {"ffmpeg ya8", ffmpeg + "-pix_fmt ya8 {out}", false, 8, kByAll},
        {"ffmpeg deflate", ffmpeg + "-compression_algo deflate {out}", false, 24, kByAll},
        {"ffmpeg lzw rgba", ffmpeg + "-pix_fmt rgba -compression_algo lzw {out}", false, 32, kByAll},
        {"ffmpeg gray16le", ffmpeg + "-pix_fmt gray16le {out}", true, 8, kByImageMagick | kByFfmpeg},
        {"ffmpeg rgb48le", ffmpeg + "-pix_fmt rgb48le {out}", true, 24, kByImageMagick | kByFfmpeg},
        {"ffmpeg rgba64le", ffmpeg + "-pix_fmt rgba64le {out}", true, 32, kByImageMagick | kByFfmpeg},
        {"ffmpeg ya16le", ffmpeg + "-pix_fmt ya16le {out}", true, 8, kByImageMagick | kByFfmpeg},
        {"ImageMagick from PNG", ImageMagickFromPng("-type TrueColor"), false, 24, kByAll},
        {"ImageMagick from PNG, grey", ImageMagickFromPng("-type Grayscale"), false, 8, kByAll},
        {"ImageMagick from PNG, grey and alpha", ImageMagickFromPng("-type GrayscaleAlpha"), false, 8, kByAll},
        {"ImageMagick from PNG, alpha", ImageMagickFromPng("-type TrueColorAlpha"), false, 32, kByAll},
        {"ImageMagick from PNG, 16 bits", ImageMagickFromPng("-depth 16"), true, 24, kByImageMagick | kByFfmpeg},
        {"ImageMagick from PNG, 16-bit grey", ImageMagickFromPng("-type Grayscale -depth 16"), true, 8,
         kByImageMagick | kByFfmpeg},
        {"ImageMagick LZW, 16 bits", std::string(kConvert) + " {in} -depth 16 -compress LZW {out}", true, 24,
         kByImageMagick | kByFfmpeg},
        {"ImageMagick LZW, 16-bit grey and alpha",
         std::string(kConvert) + " {in} -type GrayscaleAlpha -depth 16 -compress LZW {out}", true, 8,
         kByImageMagick | kByFfmpeg},
        {"Pillow PackBits", Pillow("RGB", "'packbits'"), false, 24, kByAll},
        {"Pillow PackBits, L", Pillow("L", "'packbits'"), false, 8, kByAll},
        {"Pillow PackBits, RGBA", Pillow("RGBA", "'packbits'"), false, 32, kByAll},
        {"Pillow Deflate (8)", Pillow("RGB", "'tiff_adobe_deflate'"), false, 24, kByAll},
        {"Pillow Deflate (32946)", Pillow("RGB", "'tiff_deflate'"), false, 24, kByAll},
        {"Pillow LA", Pillow("LA", "None"), false, 8, kByAll},
        {"Pillow LA, Deflate", Pillow("LA", "'tiff_adobe_deflate'"), false, 8, kByAll},
        {"tiffcp Deflate with differencing, 16 bits", copy + "-c zip:2 {out}.tif {out}", true, 24,
         kByImageMagick | kByFfmpeg},
        {"tiffcp big-endian PackBits, 16 bits, 3 rows a strip", copy + "-B -c packbits -r 3 {out}.tif {out}", true, 24,
         kByImageMagick | kByFfmpeg},
        {"tiffcp big-endian Deflate, 16 bits, a row a strip", copy + "-B -c zip:2 -r 1 {out}.tif {out}", true, 24,
         kByImageMagick | kByFfmpeg},
        {"tiffcp big-endian none, 16 bits", copy + "-B -c none {out}.tif {out}", true, 24, kByImageMagick | kByFfmpeg},
        {"tiffcp little-endian LZW with differencing, 16 bits", copy + "-L -c lzw:2 -r 2 {out}.tif {out}", true, 24,
         kByImageMagick | kByFfmpeg},
        {"ImageMagick CMYK", std::string(kConvert) + " {in} -colorspace CMYK {out}", false, 0, 0},
        {"Pillow CMYK", Pillow("CMYK", "None"), false, 0, 0},
        {"Pillow YCbCr", Pillow("YCbCr", "None"), false, 0, 0},
        {"ffmpeg yuv420p", ffmpeg + "-pix_fmt yuv420p {out}", false, 0, 0},
        {"ImageMagick JPEG", std::string(kConvert) + " {in} -compress JPEG {out}", false, 0, 0},
        {"tiffcp tiles", std::string(kConvert) + " {in} {out}.tif && tiffcp -t {out}.tif {out}", false, 0, 0},
        {"tiffcp separate planes", std::string(kConvert) + " {in} {out}.tif && tiffcp -p separate {out}.tif {out}",
         false, 0, 0},
    };
    const PeerSize sizes[] = {{1, 1}, {33, 4}, {300, 41}};  // 300 × 41: several strips for ffmpeg
    for (const PeerSize& size : sizes) {
        CTempDir dir;
        RgbImage source = Pattern(size.cx, size.cy, 0);
        std::string flat = dir.File("source.ppm"), deep = dir.File("deep.ppm");
        WritePpm(flat, source);
        // 16 bits a channel whose low bytes vary too.
        ASSERT_EQ(RunTool(std::string(kConvert) + " {in} -depth 16 -evaluate multiply 0.9961 -evaluate add 97 {out}",
                          flat, deep),
                  0);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << size.cx << "x" << size.cy);
            std::string file = dir.File("peer.tif");
            ASSERT_EQ(RunTool(c.make, c.fDeep ? deep : flat, file), 0);
            CTestSequence seq;
            HRESULT hr = ReadFromBytes(&seq, ReadTiffFrame, ReadFileBytes(file));
            // The exact code matters: another error would mean that the reader took an unsupported
            // layout for a damaged file. There is no frame to compare afterwards.
            if (c.wBitCount == 0) {
                EXPECT_EQ(hr, AVIERR_BADFORMAT);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(seq.Header().biBitCount, c.wBitCount);
            RgbImage here = FrameToRgb(seq);
            // The pictures of 16 bits a channel need decoders that keep them at 16 bits. Pillow
            // has a single command for both, which is enough because no case with fDeep set
            // includes kByPillow.
            const struct {
                unsigned flag;
                const char* decode;
            } peers[] = {{kByImageMagick, c.fDeep ? kImageMagickToPpm16 : kImageMagickToPpm8},
                         {kByFfmpeg, c.fDeep ? kFfmpegToPpm16 : kFfmpegToPpm},
                         {kByPillow, kPillowToPpm}};
            for (const auto& p : peers) {
                if ((c.decoders & p.flag) == 0)
                    continue;
                RgbImage there = ToolPixels(p.decode, file, dir);
                // The peer's width is checked first, so that LargestDifference is not given a
                // picture of another width.
                ASSERT_EQ(there.cx, size.cx) << p.decode;
                // A difference of 0 means every channel agrees exactly; both pictures are printed
                // when it is not.
                EXPECT_EQ(LargestDifference(here, there), 0) << p.decode << "\nhere " << here << "\nthere " << there;
            }
        }
    }
}
