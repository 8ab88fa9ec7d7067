// Pixels as the peer tools see them: the PNM files they read and write, and a decoded frame turned
// into the same top-down R, G, B rows, so that both can be compared byte for byte.
#pragma once

#include "tests/support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

struct RgbImage {
    int cx = 0;
    int cy = 0;
    Bytes rgb;  // top row first, three bytes a pixel
};

inline bool operator==(const RgbImage& a, const RgbImage& b) { return a.cx == b.cx && a.cy == b.cy && a.rgb == b.rgb; }

inline std::ostream& operator<<(std::ostream& os, const RgbImage& image)
{
    os << image.cx << "x" << image.cy << ":";
    for (size_t i = 0; i < image.rgb.size() && i < 48; i++)
        os << " " << int(image.rgb[i]);
    return os << (image.rgb.size() > 48 ? " ..." : "");
}

// Keeps the top bits of every channel, for frames of 5 bits a channel.
inline RgbImage TopBits(RgbImage image, int cBits)
{
    for (uint8_t& b : image.rgb)
        b = uint8_t(b & (0xFF << (8 - cBits)));
    return image;
}

// A binary PPM (P6) or PGM (P5) of maxval 255, or of 65535 taken to the high byte of each sample;
// cx 0 when the bytes are neither.
inline RgbImage ParsePnm(const Bytes& file)
{
    RgbImage image;
    std::string head(file.begin(), file.begin() + long(std::min<size_t>(file.size(), 64)));
    char magic[3] = {};
    int cx = 0, cy = 0, maxval = 0, cbHead = 0;
    if (sscanf(head.c_str(), "%2s %d %d %d%n", magic, &cx, &cy, &maxval, &cbHead) != 4 ||
        (maxval != 255 && maxval != 65535))
        return image;
    bool fGrey = std::string(magic) == "P5";
    if (!fGrey && std::string(magic) != "P6")
        return image;
    size_t cbSample = maxval == 65535 ? 2 : 1;
    size_t cbPixels = size_t(cx) * size_t(cy) * (fGrey ? 1 : 3) * cbSample;
    size_t iStart = size_t(cbHead) + 1;
    if (file.size() < iStart + cbPixels)
        return image;
    image.cx = cx;
    image.cy = cy;
    for (size_t i = 0; i < cbPixels; i += cbSample) {
        uint8_t b = file[iStart + i];  // samples are big-endian
        image.rgb.insert(image.rgb.end(), fGrey ? 3 : 1, b);
    }
    return image;
}

inline void WritePpm(const std::string& path, const RgbImage& image)
{
    std::string head = "P6\n" + std::to_string(image.cx) + " " + std::to_string(image.cy) + "\n255\n";
    Bytes file(head.begin(), head.end());
    file.insert(file.end(), image.rgb.begin(), image.rgb.end());
    WriteFileBytes(path, file);
}

inline void WritePgm(const std::string& path, const RgbImage& image)
{
    std::string head = "P5\n" + std::to_string(image.cx) + " " + std::to_string(image.cy) + "\n255\n";
    Bytes file(head.begin(), head.end());
    for (size_t i = 0; i < image.rgb.size(); i += 3)
        file.push_back(image.rgb[i]);
    WriteFileBytes(path, file);
}

// The pixels of a packed DIB: 1, 2, 4 and 8 bits through the colour table, 16 bits as 5-5-5 with
// each channel shifted up, 24 and 32 bits as blue, green, red (and a fourth byte, not shown).
inline RgbImage DibToRgb(const BITMAPINFOHEADER& bih, const RGBQUAD* prgbq, const uint8_t* pbBits)
{
    RgbImage image;
    image.cx = bih.biWidth;
    image.cy = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
    size_t cbStride = size_t((bih.biBitCount * bih.biWidth + 31) / 32 * 4);
    for (int t = 0; t < image.cy; t++) {
        const uint8_t* pbRow = pbBits + cbStride * size_t(bih.biHeight < 0 ? t : image.cy - 1 - t);
        for (int x = 0; x < image.cx; x++) {
            int b = bih.biBitCount;
            if (b <= 8) {
                int i = (pbRow[x * b / 8] >> (8 - b - (x * b) % 8)) & ((1 << b) - 1);
                image.rgb.insert(image.rgb.end(), {prgbq[i].rgbRed, prgbq[i].rgbGreen, prgbq[i].rgbBlue});
            } else if (b == 16) {
                int v = pbRow[2 * x] | (pbRow[2 * x + 1] << 8);
                image.rgb.insert(image.rgb.end(), {uint8_t(((v >> 10) & 31) << 3), uint8_t(((v >> 5) & 31) << 3),
                                                   uint8_t((v & 31) << 3)});
            } else {
                const uint8_t* pb = pbRow + size_t(b / 8) * size_t(x);
                image.rgb.insert(image.rgb.end(), {pb[2], pb[1], pb[0]});
            }
        }
    }
    return image;
}

inline RgbImage FrameToRgb(const CTestSequence& seq)
{
    Bytes bits = seq.Bits();
    return DibToRgb(seq.Header(), seq.Colors(), bits.data());
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A peer's command with "{}" made the file it writes and "{src}" its source picture, both quoted.
inline std::string Filled(std::string command, const std::string& out, const std::string& src)
{
    for (size_t at; (at = command.find("{}")) != std::string::npos;)
        command.replace(at, 2, Quote(out));
    for (size_t at; (at = command.find("{src}")) != std::string::npos;)
        command.replace(at, 5, Quote(src));
    return command;
}

// Decoders that leave a file's first image at {out} as a binary PPM of 8 bits a channel, alpha
// dropped (not blended).
inline constexpr char kImageMagickToPpm8[] = "/usr/bin/convert {in}[0] -alpha off -depth 8 ppm:{out}";
// The same at 16 bits a channel, for files of 16-bit samples (ParsePnm keeps their high bytes).
inline constexpr char kImageMagickToPpm16[] = "/usr/bin/convert {in}[0] -alpha off -depth 16 ppm:{out}";
inline constexpr char kFfmpegToPpm16[] =
    "ffmpeg -v error -y -i {in} -frames:v 1 -pix_fmt rgb48be -f image2 -c:v ppm {out}";
inline constexpr char kPillowToPpm[] =
    "/usr/bin/python3 -c \"import sys; from PIL import Image; "
    "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'PPM')\" {in} {out}";

// The largest difference of two pictures' channels; 256 when their sizes differ.
inline int LargestDifference(const RgbImage& a, const RgbImage& b)
{
    if (a.cx != b.cx || a.cy != b.cy || a.rgb.size() != b.rgb.size())
        return 256;
    int d = 0;
    for (size_t i = 0; i < a.rgb.size(); i++)
        d = std::max(d, std::abs(int(a.rgb[i]) - int(b.rgb[i])));
    return d;
}

// Runs a command line made of a template whose {in} and {out} are replaced by quoted paths.
inline int RunTool(std::string command, const std::string& in, const std::string& out)
{
    for (size_t i; (i = command.find("{in}")) != std::string::npos;)
        command.replace(i, 4, Quote(in));
    for (size_t i; (i = command.find("{out}")) != std::string::npos;)
        command.replace(i, 5, Quote(out));
    return RunCommand(command + " 2>/dev/null");
}

// What a tool makes of a file, as RGB rows; cx 0 when it fails.
inline RgbImage ToolPixels(const char* decode, const std::string& file, const CTempDir& dir)
{
    std::string out = dir.File("tool.ppm");
    if (RunTool(decode, file, out) != 0)
        return RgbImage();
    return ParsePnm(ReadFileBytes(out));
}

// The first frame of any file ffmpeg reads, as a binary PPM.
inline constexpr char kFfmpegToPpm[] = "ffmpeg -v error -y -i {in} -frames:v 1 -pix_fmt rgb24 -f image2 -c:v ppm {out}";

// Sizes the round trips go through: one pixel, odd sides, and rows past 32 pixels.
struct PeerSize {
    int cx;
    int cy;
};
inline constexpr PeerSize kPeerSizes[] = {{1, 1}, {7, 5}, {33, 4}};

// A source picture with runs of three along its rows for the coders to find: at most cColors
// colours (0 for any), black and white for 2, or shades of grey.
inline RgbImage Pattern(int cx, int cy, int cColors, bool fGrey = false)
{
    RgbImage image;
    image.cx = cx;
    image.cy = cy;
    for (int y = 0; y < cy; y++) {
        for (int x = 0; x < cx; x++) {
            int i = x / 3 + 2 * y + (x / 3 * y) % 5;
            uint8_t r = uint8_t(i * 37 + y * 11), g = uint8_t((i * 5) ^ (y * 29)), b = uint8_t(i * 13 + 90);
            if (cColors == 2) {
                r = g = b = i % 2 != 0 ? 255 : 0;
            } else if (cColors > 0) {
                int k = i % cColors;
                r = uint8_t(k * 53);
                g = uint8_t(k * 101 + 7);
                b = uint8_t(k * 197 + 3);
            }
            if (fGrey)
                g = b = r;
            image.rgb.insert(image.rgb.end(), {r, g, b});
        }
    }
    return image;
}

// A frame for the writers, its format, its rows, and the picture they show.
struct PeerFrame {
    Bytes format;
    Bytes bits;
    RgbImage picture;
};

// 8 bits with cColors entries (biClrUsed 0 for 256), 16 bits of 5-5-5, or 24 bits.
inline PeerFrame MakeFrame(int cx, int cy, WORD wBitCount, int cColors, bool fTopDown)
{
    BITMAPINFOHEADER bih = MakeInfoHeader(cx, fTopDown ? -cy : cy, wBitCount);
    bih.biClrUsed = wBitCount == 8 && cColors != 256 ? DWORD(cColors) : 0;
    PeerFrame frame;
    frame.format = HeaderBytes(bih);
    RgbImage source = Pattern(cx, cy, wBitCount == 8 ? cColors : 0);
    std::vector<RGBQUAD> colors;
    for (int k = 0; wBitCount == 8 && k < cColors; k++) {
        colors.push_back({uint8_t(k * 197 + 3), uint8_t(k * 101 + 7), uint8_t(k * 53), 0x55});
        frame.format.insert(frame.format.end(), {colors[size_t(k)].rgbBlue, colors[size_t(k)].rgbGreen,
                                                 colors[size_t(k)].rgbRed, colors[size_t(k)].rgbReserved});
    }
    size_t cbStride = size_t((wBitCount * cx + 31) / 32 * 4);
    frame.bits.assign(cbStride * size_t(cy), 0);
    for (int t = 0; t < cy; t++) {
        uint8_t* pbRow = frame.bits.data() + cbStride * size_t(fTopDown ? t : cy - 1 - t);
        for (int x = 0; x < cx; x++) {
            const uint8_t* pb = &source.rgb[3 * (size_t(t) * size_t(cx) + size_t(x))];
            if (wBitCount == 8) {
                pbRow[x] = uint8_t(pb[0] * 29);  // red is k * 53, and 53 * 29 = 1 (mod 256)
            } else if (wBitCount == 16) {
                int v = ((pb[0] >> 3) << 10) | ((pb[1] >> 3) << 5) | (pb[2] >> 3);
                pbRow[2 * x] = uint8_t(v);
                pbRow[2 * x + 1] = uint8_t(v >> 8);
            } else {
                pbRow[3 * x] = pb[2];
                pbRow[3 * x + 1] = pb[1];
                pbRow[3 * x + 2] = pb[0];
            }
        }
    }
    frame.picture = DibToRgb(bih, colors.data(), frame.bits.data());
    return frame;
}
