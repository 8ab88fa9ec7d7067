// The TIFF reader: byte orders, tags and defaults, colour tables, strips, LZW, PackBits, Deflate,
// 16-bit and extra samples, and every refusal, on files built here from bytes.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include <zlib.h>

namespace {

enum : uint16_t { kByte = 1, kShort = 3, kLong = 4 };

struct Field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // SHORT pairs: first value in the low half
};

// Writes numbers in the file's byte order.
class CTiffBytes {
public:
    explicit CTiffBytes(bool fBig) : m_fBig(fBig) {}
    void Word(uint16_t w)
    {
        m_b.push_back(uint8_t(m_fBig ? w >> 8 : w));
        m_b.push_back(uint8_t(m_fBig ? w : w >> 8));
    }
    void Dword(uint32_t dw)
    {
        Word(uint16_t(m_fBig ? dw >> 16 : dw));
        Word(uint16_t(m_fBig ? dw : dw >> 16));
    }
    void Field(const ::Field& f)
    {
        Word(f.tag);
        Word(f.type);
        Dword(f.count);
        if (f.type == kShort && f.count <= 2) {
            Word(uint16_t(f.value));
            Word(uint16_t(f.value >> 16));
        } else if (f.type == kByte && f.count <= 4) {
            PutDword(&m_b, f.value);
        } else {
            Dword(f.value);
        }
    }
    Bytes m_b;
    bool m_fBig;
};

// TIFF LZW as libtiff writes it: codes most significant bit first, the width growing one code
// early; fLate grows it one code later, as GIF does.
Bytes EncodeLzw(const Bytes& data, bool fLate = false)
{
    Bytes out;
    uint32_t dwBits = 0;
    int cBits = 0;
    int cWidth = 9, iNext = 258;
    auto put = [&](int code) {
        dwBits = dwBits << cWidth | uint32_t(code);
        for (cBits += cWidth; cBits >= 8; cBits -= 8)
            out.push_back(uint8_t(dwBits >> (cBits - 8)));
    };
    std::map<std::pair<int, int>, int> dict;
    auto define = [&]() {
        if (++iNext == 4094) {
            put(256);
            dict.clear();
            iNext = 258;
            cWidth = 9;
        } else if (iNext > (1 << cWidth) - (fLate ? 0 : 1) && cWidth < 12) {
            cWidth++;
        }
    };
    put(256);
    int cur = -1;
    for (uint8_t c : data) {
        if (cur < 0) {
            cur = c;
            continue;
        }
        auto it = dict.find({cur, c});
        if (it != dict.end()) {
            cur = it->second;
            continue;
        }
        put(cur);
        dict[{cur, c}] = iNext;
        define();
        cur = c;
    }
    if (cur >= 0) {
        put(cur);
        define();
    }
    put(257);
    if (cBits > 0)
        out.push_back(uint8_t(dwBits << (8 - cBits)));
    return out;
}

// Packs codes with the widths a TIFF decoder expects (9 bits after a clear, one more bit once the
// pending entry reaches 511, 1023 and 2047).
Bytes PackCodes(const std::vector<int>& codes)
{
    Bytes out;
    uint32_t dwBits = 0;
    int cBits = 0, cWidth = 9, iNext = 257;
    for (int code : codes) {
        dwBits = dwBits << cWidth | uint32_t(code);
        for (cBits += cWidth; cBits >= 8; cBits -= 8)
            out.push_back(uint8_t(dwBits >> (cBits - 8)));
        if (code == 256) {
            iNext = 257;
            cWidth = 9;
        } else if (code != 257 && ++iNext == (1 << cWidth) - 1 && cWidth < 12) {
            cWidth++;
        }
    }
    if (cBits > 0)
        out.push_back(uint8_t(dwBits << (8 - cBits)));
    return out;
}

// A plain TIFF LZW decoder that follows each string's chain of prefixes back to its first byte, with
// the reader's result codes: what the reader must make of a strip whose stream starts at in[0] and
// should give cbWanted bytes.
struct LzwReference {
    HRESULT hr;
    Bytes bytes;
};

LzwReference DecodeLzwReference(const Bytes& in, size_t cbWanted)
{
    std::vector<int> prefix(4097, -1);
    std::vector<uint8_t> last(4097), first(4097);
    std::vector<size_t> length(4097, 1);
    for (int i = 0; i < 256; i++)
        last[i] = first[i] = uint8_t(i);
    LzwReference r = {S_OK, {}};
    size_t ibBit = 0;
    int width = 9, next = 257, prev = -1;
    for (bool fFirst = true;; fFirst = false) {
        if (ibBit + size_t(width) > in.size() * 8)
            return {AVIERR_FILEREAD, r.bytes};
        int k = 0;
        for (int i = 0; i < width; i++, ibBit++)
            k = k << 1 | (in[ibBit / 8] >> (7 - ibBit % 8) & 1);
        if ((fFirst && k != 256) || (k == 257 && r.bytes.size() != cbWanted) || k > next)
            return {AVIERR_BADFORMAT, r.bytes};
        if (k == 257)
            return r;
        if (k == 256) {
            width = 9;
            next = 257;
            prev = -1;
            continue;
        }
        if (prev >= 0) {  // the first code after a clear defines no entry that can be used
            prefix[next] = prev;
            first[next] = first[prev];
            last[next] = k == next ? first[prev] : first[k];
            length[next] = length[prev] + 1;
        }
        if (++next > 4095)
            return {AVIERR_BADFORMAT, r.bytes};
        if (next == (1 << width) - 1 && width < 12)
            width++;
        if (length[k] > cbWanted - r.bytes.size())
            return {AVIERR_BADFORMAT, r.bytes};
        size_t at = r.bytes.size();
        r.bytes.resize(at + length[k]);
        for (int j = k, i = int(length[k]) - 1; i >= 0; j = prefix[j], i--)
            r.bytes[at + size_t(i)] = last[j];
        prev = k;
    }
}

// Codes as a hostile writer might make them for an image of cbImage bytes: mostly a valid stream of
// byte values, recent entries, the entry being defined and the longest entries (so that strings
// run across rows), and about one code in `rare` something else: a clear, a code past the next
// entry, a string longer than what is left, an arbitrary code, an early end or the stream cut off.
// A table that fills is cleared, but not always.
std::vector<int> HostileCodes(size_t cbImage, uint32_t seed, int rare)
{
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<int> codes = {256};
    std::vector<size_t> length(4097, 1);
    int next = 257, prev = -1, longest = 0;
    size_t left = cbImage;
    while (codes.size() < 30000) {
        int k = -1;
        if (pick(0, rare) == 0) {
            switch (pick(0, 5)) {
            case 0:
                codes.push_back(256);
                next = 257;
                prev = -1;
                longest = 0;
                continue;
            case 1: k = next + pick(1, 3); break;
            case 2:
                for (int j = 258; j < next && k < 0; j++)
                    k = length[j] > left ? j : -1;
                break;
            case 3: k = pick(0, 4095); break;
            case 4: codes.push_back(257); return codes;
            default: return codes;
            }
        }
        if (k < 0 && left == 0) {
            codes.push_back(257);
            return codes;
        }
        if (k < 0 && next == 4095 && pick(0, 7) != 0) {
            codes.push_back(256);
            next = 257;
            prev = -1;
            longest = 0;
            continue;
        }
        for (int tries = 0; k < 0 && tries < 8; tries++) {
            int choice = prev < 0 ? 0 : pick(0, 9);
            int j = choice <= 3 ? pick(0, 255)
                    : choice == 4 ? next
                    : choice <= 6 ? std::max(258, next - pick(1, 8))
                    : choice == 7 && longest >= 258 ? longest
                                                     : pick(258, std::max(258, next - 1));
            if (j > next || (j >= 256 && j < 258))
                continue;
            size_t cb = j == next ? length[prev] + 1 : length[j];
            k = cb <= left ? j : -1;
        }
        if (k < 0)
            k = pick(0, 255);
        codes.push_back(k);
        if (k > next || k == 256 || k == 257)
            return codes;  // the reader stops at a code past the next entry, and these are not kept up
        if (prev >= 0) {
            length[next] = length[prev] + 1;
            longest = longest >= 258 && length[longest] >= length[next] ? longest : next;
        }
        if (++next > 4095)
            return codes;
        size_t cb = k < 256 ? 1 : length[k];
        left -= std::min(cb, left);
        prev = k;
    }
    return codes;
}

// PackBits as writers make it: runs of three or more equal bytes repeated, the rest literal, across
// row ends.
Bytes EncodePackBits(const Bytes& data)
{
    Bytes out;
    for (size_t i = 0; i < data.size();) {
        size_t n = 1;
        while (i + n < data.size() && n < 128 && data[i + n] == data[i])
            n++;
        if (n >= 3) {
            out.insert(out.end(), {uint8_t(257 - n), data[i]});
            i += n;
            continue;
        }
        size_t j = i;
        while (j < data.size() && j - i < 128 && !(j + 2 < data.size() && data[j] == data[j + 1] && data[j] == data[j + 2]))
            j++;
        out.push_back(uint8_t(j - i - 1));
        out.insert(out.end(), data.begin() + long(i), data.begin() + long(j));
        i = j;
    }
    return out;
}

Bytes Deflate(const Bytes& data)
{
    uLongf cb = compressBound(uLong(data.size()));
    Bytes out(cb);
    compress2(out.data(), &cb, data.data(), uLong(data.size()), 6);
    out.resize(cb);
    return out;
}

uint8_t ReverseByte(uint8_t b) { return uint8_t((b * 0x0202020202ULL & 0x010884422010ULL) % 1023); }

bool IsCompressed(uint16_t compression) { return compression == 5 || compression == 8 || compression == 32946 || compression == 32773; }

Bytes Noise(size_t cb, uint32_t seed)
{
    Bytes b(cb);
    for (auto& x : b) {
        seed = seed * 1103515245 + 12345;
        x = uint8_t(seed >> 16);
    }
    return b;
}

enum Strips { kOneStrip, kLongArray, kShortArray };

// A TIFF image as a test describes it; Build lays it out with the directory at the end.
struct TiffImage {
    bool fBig = false;
    uint32_t width = 4, height = 3;
    uint16_t bps = 8, spp = 1, photometric = 1;
    uint16_t compression = 1, predictor = 1;
    uint32_t rowsPerStrip = 0;  // 0: no RowsPerStrip entry, one strip
    Strips strips = kOneStrip;
    int stripsKept = -1;  // fewer strip offsets than the rows need
    uint16_t sizeType = kShort;
    std::vector<uint16_t> colorMap;
    Bytes rows;  // top row first, file row bytes each
    std::vector<Field> extra;  // appended, later ones override
    std::vector<uint16_t> omit;
    bool fLateLzw = false;
    bool fLowBitFirst = false;  // FillOrder 2: every stored byte bit-reversed
    uint32_t cbBeforeStrips = 0;  // zero bytes between the header and the first strip
    uint32_t cbStripGap = 0;      // zero bytes after every second strip
    bool fStripsReversed = false;  // the last strip first in the file
    std::vector<Bytes> lzwStrips;  // LZW strips as they are stored, in place of the rows encoded

    uint32_t FileRow() const { return (uint32_t(bps) * spp * width + 7) / 8; }
    // The frame's pixels: 16-bit samples become 8, grey loses its extra sample.
    uint32_t FrameBits() const { return photometric == 2 ? 8u * spp : bps == 16 || spp == 2 ? 8 : bps; }
    uint32_t Stride() const { return (FrameBits() * width + 31) / 32 * 4; }
    Bytes Build(uint16_t version = 42) const;
};

Bytes TiffImage::Build(uint16_t version) const
{
    CTiffBytes f(fBig);
    f.m_b = {uint8_t(fBig ? 'M' : 'I'), uint8_t(fBig ? 'M' : 'I')};
    f.Word(version);
    f.Dword(0);
    f.m_b.resize(f.m_b.size() + cbBeforeStrips);
    uint32_t rps = rowsPerStrip == 0 ? height : rowsPerStrip;
    std::vector<Bytes> stripBytes;
    for (uint32_t r = 0; r < height; r += rps) {
        if (stripsKept >= 0 && stripBytes.size() == size_t(stripsKept))
            break;
        uint32_t c = std::min(rps, height - r);
        Bytes strip(rows.begin() + r * FileRow(), rows.begin() + (r + c) * FileRow());
        if (predictor == 2 && IsCompressed(compression)) {  // horizontal differencing of each row's samples
            uint32_t d = spp;
            for (uint32_t y = 0; y < c && bps == 8; y++)
                for (uint32_t i = FileRow() - 1; i >= d && i < FileRow(); i--)
                    strip[y * FileRow() + i] = uint8_t(strip[y * FileRow() + i] - strip[y * FileRow() + i - d]);
            for (uint32_t y = 0; y < c && bps == 16; y++) {
                uint8_t* pb = &strip[y * FileRow()];
                auto get = [&](uint32_t k) { return fBig ? pb[2 * k] << 8 | pb[2 * k + 1] : pb[2 * k + 1] << 8 | pb[2 * k]; };
                for (uint32_t k = FileRow() / 2 - 1; k >= d && k < FileRow() / 2; k--) {
                    uint16_t v = uint16_t(get(k) - get(k - d));
                    pb[2 * k + (fBig ? 0 : 1)] = uint8_t(v >> 8);
                    pb[2 * k + (fBig ? 1 : 0)] = uint8_t(v);
                }
            }
        }
        if (compression == 5)
            strip = lzwStrips.empty() ? EncodeLzw(strip, fLateLzw) : lzwStrips[stripBytes.size()];
        if (compression == 32773)
            strip = EncodePackBits(strip);
        if (compression == 8 || compression == 32946)
            strip = Deflate(strip);
        for (uint8_t& b : strip)
            b = fLowBitFirst ? ReverseByte(b) : b;
        stripBytes.push_back(strip);
    }
    std::vector<uint32_t> offsets(stripBytes.size()), counts(stripBytes.size());
    for (size_t k = 0; k < stripBytes.size(); k++) {
        size_t i = fStripsReversed ? stripBytes.size() - 1 - k : k;
        offsets[i] = uint32_t(f.m_b.size());
        counts[i] = uint32_t(stripBytes[i].size());
        f.m_b.insert(f.m_b.end(), stripBytes[i].begin(), stripBytes[i].end());
        if (k % 2 == 1)
            f.m_b.resize(f.m_b.size() + cbStripGap);
    }
    std::vector<Field> fields = {{256, sizeType, 1, width}, {257, sizeType, 1, height}};
    if (spp == 3 || spp == 4) {
        uint32_t at = uint32_t(f.m_b.size());
        for (int i = 0; i < spp; i++)
            f.Word(bps);
        fields.push_back({258, kShort, spp, at});
    } else {
        fields.push_back({258, kShort, 1, bps});
    }
    fields.push_back({259, kShort, 1, compression});
    fields.push_back({262, kShort, 1, photometric});
    if (fLowBitFirst)
        fields.push_back({266, kShort, 1, 2});
    if (strips == kOneStrip && offsets.size() == 1) {
        fields.push_back({273, kLong, 1, offsets[0]});
    } else {
        uint16_t type = strips == kShortArray ? kShort : kLong;
        uint32_t at = uint32_t(f.m_b.size());
        if (offsets.size() * (type == kShort ? 2 : 4) <= 4) {  // values that fit stay in the field
            at = offsets[0] | (offsets.size() > 1 ? offsets[1] << 16 : 0);
        } else {
            for (uint32_t o : offsets)
                type == kShort ? f.Word(uint16_t(o)) : f.Dword(o);
        }
        fields.push_back({273, type, uint32_t(offsets.size()), at});
    }
    fields.push_back({277, kShort, 1, spp});
    if (rowsPerStrip != 0)
        fields.push_back({278, kLong, 1, rowsPerStrip});
    if (IsCompressed(compression) && compression != 5) {  // as their writers do: byte counts
        uint32_t at = counts[0];
        if (counts.size() > 1) {
            at = uint32_t(f.m_b.size());
            for (uint32_t n : counts)
                f.Dword(n);
        }
        fields.push_back({279, kLong, uint32_t(counts.size()), at});
    }
    fields.push_back({317, kShort, 1, predictor});
    if (!colorMap.empty()) {
        uint32_t at = uint32_t(f.m_b.size());
        for (uint16_t v : colorMap)
            f.Word(v);
        fields.push_back({320, kShort, uint32_t(colorMap.size()), at});
    }
    fields.insert(fields.end(), extra.begin(), extra.end());
    uint32_t ifd = uint32_t(f.m_b.size());
    std::vector<Field> kept;
    for (const Field& x : fields)
        if (std::find(omit.begin(), omit.end(), x.tag) == omit.end())
            kept.push_back(x);
    f.Word(uint16_t(kept.size()));
    for (const Field& x : kept)
        f.Field(x);
    f.Dword(0);
    CTiffBytes head(fBig);
    head.Dword(ifd);
    std::copy(head.m_b.begin(), head.m_b.end(), f.m_b.begin() + 4);
    return f.m_b;
}

// The packed DIB rows the image should become: bottom-up, 16-bit samples as their high bytes,
// grey without its extra sample, blue before red, WhiteIsZero inverted, pad bytes and rows no
// strip holds 0.
Bytes ExpectedBits(const TiffImage& t, uint32_t cRowsHeld)
{
    Bytes bits(t.Stride() * t.height, 0);
    uint32_t bpp = t.FrameBits();
    uint32_t cbFrameRow = (bpp * t.width + 7) / 8;
    for (uint32_t r = 0; r < cRowsHeld; r++) {
        uint8_t* pb = &bits[(t.height - 1 - r) * t.Stride()];
        const uint8_t* pbFile = &t.rows[r * t.FileRow()];
        if (bpp == uint32_t(t.bps) * t.spp) {
            memcpy(pb, pbFile, t.FileRow());
        } else {
            uint32_t cbSample = t.bps / 8, cOut = bpp / 8, iHigh = t.bps == 16 && !t.fBig ? 1 : 0;
            for (uint32_t x = 0; x < t.width; x++)
                for (uint32_t k = 0; k < cOut; k++)
                    pb[x * cOut + k] = pbFile[(x * t.spp + k) * cbSample + iHigh];
        }
        for (uint32_t i = 0; t.photometric == 0 && bpp <= 8 && i < cbFrameRow; i++)
            pb[i] = uint8_t(~pb[i]);
        for (uint32_t i = 0; (bpp == 24 || bpp == 32) && i < cbFrameRow; i += bpp / 8)
            std::swap(pb[i], pb[i + 2]);
    }
    return bits;
}

// A one-strip LZW file of 8-bit samples with the directory first and the codes last, so that
// running out of codes is a short read.
Bytes CodesLastFile(uint32_t width, uint32_t height, uint16_t spp, const Bytes& codes)
{
    CTiffBytes b(false);
    b.m_b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint32_t bpsAt = 8 + 2 + 7 * 12 + 4, stripAt = bpsAt + 6;
    const Field fields[] = {{256, kShort, 1, width},
                            {257, kShort, 1, height},
                            {258, kShort, spp, spp == 1 ? 8 : bpsAt},
                            {259, kShort, 1, 5},
                            {262, kShort, 1, spp == 1 ? 1u : 2u},
                            {273, kLong, 1, stripAt},
                            {277, kShort, 1, spp}};
    b.Word(7);
    for (const Field& x : fields)
        b.Field(x);
    b.Dword(0);
    for (int i = 0; i < 3; i++)
        b.Word(8);
    b.m_b.insert(b.m_b.end(), codes.begin(), codes.end());
    return b.m_b;
}

HRESULT Decode(CTestSequence* pseq, const Bytes& file)
{
    ResourceSnapshot before = TakeSnapshot();
    HRESULT hr = ReadFromBytes(pseq, ReadTiffFrame, file);
    ExpectNoLeaks(before, *pseq);
    return hr;
}

TiffImage Image(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint32_t seed)
{
    TiffImage t;
    t.width = w;
    t.height = h;
    t.bps = bps;
    t.spp = spp;
    t.photometric = spp >= 3 ? 2 : 1;
    t.rows = Noise(t.FileRow() * h, seed);
    return t;
}

}  // namespace

// Every layout, stored every way, in both byte orders, decodes to the same rows.
TEST(TiffRead, DecodesEachLayoutAlikeHoweverStored)
{
    struct Layout {
        const char* name;
        TiffImage image;
    };
    TiffImage white1 = Image(13, 7, 1, 1, 7), white8 = Image(5, 4, 8, 1, 8), white16 = Image(4, 3, 16, 1, 22);
    white1.photometric = white8.photometric = white16.photometric = 0;
    TiffImage wide = Image(33000, 2, 8, 1, 9);  // file rows past 32767 bytes
    const Layout layouts[] = {
        {"1-bit", Image(13, 7, 1, 1, 1)},    {"2-bit", Image(7, 5, 2, 1, 2)},
        {"4-bit", Image(7, 5, 4, 1, 3)},     {"8-bit width 5", Image(5, 7, 8, 1, 4)},
        {"24-bit", Image(6, 5, 8, 3, 5)},    {"32-bit", Image(3, 4, 8, 4, 6)},
        {"1-bit WhiteIsZero", white1},       {"8-bit WhiteIsZero", white8},
        {"height 1", Image(9, 1, 8, 1, 10)}, {"24-bit height 1", Image(5, 1, 8, 3, 11)},
        {"16-bit grey", Image(3, 3, 16, 1, 12)}, {"wide rows", wide},
        {"16-bit grey WhiteIsZero", white16},  {"16-bit RGB", Image(5, 3, 16, 3, 17)},
        {"16-bit RGBA", Image(3, 4, 16, 4, 18)}, {"8-bit grey and alpha", Image(5, 3, 8, 2, 19)},
        {"16-bit grey and alpha", Image(7, 2, 16, 2, 20)},
        {"noise that fills the LZW table", Image(128, 128, 8, 1, 13)},
        {"24-bit rows of whole and part blocks", Image(44, 7, 8, 3, 14)},
        {"the same with pad bytes", Image(37, 7, 8, 3, 16)},
        {"24-bit wide rows", Image(5500, 3, 8, 3, 15)},
    };
    struct Storage {
        const char* name;
        uint16_t compression, predictor;
        uint32_t rowsPerStrip;
        Strips strips;
        uint16_t sizeType;
        bool fLowBitFirst;
    };
    const Storage storages[] = {
        {"one strip", 1, 1, 0, kOneStrip, kShort, false},
        {"LONG strip array", 1, 1, 2, kLongArray, kLong, false},
        {"SHORT strip array", 1, 1, 3, kShortArray, kShort, false},
        {"uncompressed with predictor 2", 1, 2, 0, kOneStrip, kShort, false},
        {"lowest bit first", 1, 1, 2, kLongArray, kShort, true},
        {"LZW", 5, 1, 0, kOneStrip, kShort, false},
        {"LZW strips", 5, 1, 2, kLongArray, kLong, false},
        {"LZW predictor 2 strips", 5, 2, 3, kShortArray, kShort, false},
        {"LZW lowest bit first", 5, 1, 0, kOneStrip, kShort, true},
        {"PackBits", 32773, 1, 0, kOneStrip, kShort, false},
        {"PackBits predictor 2 strips", 32773, 2, 2, kLongArray, kLong, false},
        {"PackBits lowest bit first", 32773, 1, 3, kShortArray, kShort, true},
        {"Deflate", 8, 1, 0, kOneStrip, kShort, false},
        {"Deflate predictor 2 strips", 8, 2, 2, kLongArray, kLong, false},
        {"old Deflate predictor 2, lowest bit first", 32946, 2, 0, kOneStrip, kShort, true},
        {"old Deflate strips", 32946, 1, 3, kShortArray, kShort, false},
    };
    for (const Layout& l : layouts) {
        for (const Storage& s : storages) {
            if (s.predictor == 2 && s.compression != 1 && l.image.bps != 8 && l.image.bps != 16)
                continue;
            for (bool fBig : {false, true}) {
                SCOPED_TRACE(std::string(l.name) + ", " + s.name + (fBig ? ", big-endian" : ", little-endian"));
                TiffImage t = l.image;
                t.fBig = fBig;
                t.compression = s.compression;
                t.predictor = s.predictor;
                t.rowsPerStrip = s.rowsPerStrip;
                t.strips = s.strips;
                t.sizeType = s.sizeType;
                t.fLowBitFirst = s.fLowBitFirst;
                if (s.strips == kShortArray && t.FileRow() * t.height > 60000)
                    continue;  // offsets past 65535 need LONG entries
                CTestSequence seq;
                ASSERT_EQ(Decode(&seq, t.Build()), S_OK);
                uint32_t bpp = t.FrameBits();
                uint32_t cColors = bpp <= 8 ? 1u << bpp : 0;
                EXPECT_EQ(seq.Header().biSize, 40u);
                EXPECT_EQ(seq.Header().biWidth, LONG(t.width));
                EXPECT_EQ(seq.Header().biHeight, LONG(t.height));
                EXPECT_EQ(seq.Header().biBitCount, bpp);
                EXPECT_EQ(seq.Header().biCompression, DWORD(BI_RGB));
                EXPECT_EQ(seq.Header().biClrUsed, cColors);
                EXPECT_EQ(seq.Header().biSizeImage, t.Stride() * t.height);
                EXPECT_EQ(seq->m_frame.m_cbFormat, LONG(40 + 4 * cColors));
                EXPECT_EQ(seq->m_frame.m_cbBits, t.Stride() * t.height);
                EXPECT_TRUE(seq.Bits() == ExpectedBits(t, t.height));
            }
        }
    }
}

TEST(TiffRead, ColourTables)
{
    struct Case {
        const char* name;
        uint16_t bps;
        std::vector<uint16_t> map;
        bool fBig;
        std::vector<RGBQUAD> expected;  // leading entries
    };
    std::vector<uint16_t> map4(48, 0), map1(6, 0);
    map4[0] = 65535, map4[16] = 33023, map4[32] = 255;  // entry 0: red, green, blue
    map4[15] = 0x1234, map4[31] = 0xABCD, map4[47] = 0x8000;
    map1[0] = map1[2] = map1[4] = 0xFFFF;  // a palette that says entry 0 is white
    const Case cases[] = {
        // Ramps run from black to white, as libtiff, ImageMagick and Pillow show them.
        {"4-bit ramp", 4, {}, false, {{0, 0, 0, 0}, {17, 17, 17, 0}, {34, 34, 34, 0}, {51, 51, 51, 0}}},
        {"2-bit ramp", 2, {}, false, {{0, 0, 0, 0}, {85, 85, 85, 0}, {170, 170, 170, 0}, {255, 255, 255, 0}}},
        {"1-bit", 1, {}, false, {{0, 0, 0, 0}, {255, 255, 255, 255}}},
        {"1-bit palette", 1, map1, false, {{255, 255, 255, 0}, {0, 0, 0, 0}}},
        {"4-bit map", 4, map4, false, {{0, 128, 255, 0}}},
        {"4-bit map, big-endian", 4, map4, true, {{0, 128, 255, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffImage t = Image(3, 2, c.bps, 1, 1);
        t.colorMap = c.map;
        t.photometric = c.map.empty() ? 1 : 3;
        t.fBig = c.fBig;
        CTestSequence seq;
        ASSERT_EQ(Decode(&seq, t.Build()), S_OK);
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_EQ(memcmp(&seq.Colors()[i], &c.expected[i], 4), 0) << "entry " << i;
        }
        if (!c.map.empty() && c.bps == 4) {
            const RGBQUAD& last = seq.Colors()[15];
            EXPECT_EQ(last.rgbRed, 0x12);
            EXPECT_EQ(last.rgbGreen, 0xAB);
            EXPECT_EQ(last.rgbBlue, 0x80);
        }
    }
    TiffImage ramp = Image(1, 1, 8, 1, 1);  // 256 entries: 0 to 255
    CTestSequence seq;
    ASSERT_EQ(Decode(&seq, ramp.Build()), S_OK);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(seq.Colors()[i].rgbGreen, i);
}

// Variants of a valid file that must still decode to its image.
TEST(TiffRead, ReadsWhatItDoesNotExamine)
{
    TiffImage base = Image(5, 3, 8, 1, 21);
    Bytes expected = ExpectedBits(base, base.height);
    struct Case {
        const char* name;
        Bytes file;
    };
    TiffImage later = base;  // a later entry with the same tag overrides an earlier one
    later.extra = {{256, kShort, 1, 5}};
    TiffImage ignored = base;
    ignored.extra = {{254, kLong, 1, 0}, {266, kShort, 1, 1}, {274, kShort, 1, 3}, {279, kLong, 1, 1},
                     {282, 5, 1, 0}, {338, kShort, 1, 1}, {284, kShort, 1, 1}};
    TiffImage rps0 = base;
    rps0.compression = 5;
    rps0.extra = {{278, kLong, 1, 0}};
    Bytes twoIfds = base.Build();
    {
        // A second directory that would say 1 × 1: the first one is read.
        CTiffBytes tail(false);
        tail.Word(2);
        tail.Field({256, kShort, 1, 1});
        tail.Field({257, kShort, 1, 1});
        tail.Dword(0);
        uint32_t second = uint32_t(twoIfds.size());
        twoIfds.insert(twoIfds.end(), tail.m_b.begin(), tail.m_b.end());
        uint32_t first = twoIfds[4] | twoIfds[5] << 8;
        uint32_t next = first + 2 + 12 * (twoIfds[first] | twoIfds[first + 1] << 8);
        memcpy(&twoIfds[next], &second, 4);
    }
    const Case cases[] = {
        {"version 43", base.Build(43)},
        {"two directories", twoIfds},
        {"a tag given twice", later.Build()},
        {"tags not looked at", ignored.Build()},
        {"RowsPerStrip 0", rps0.Build()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ASSERT_EQ(Decode(&seq, c.file), S_OK);
        EXPECT_EQ(seq.Header().biWidth, 5);
        EXPECT_TRUE(seq.Bits() == expected);
    }

    // BitsPerSample 8, 8 as two SHORTs in the field: the first is taken, not read as an offset;
    // grey and alpha become 8-bit grey.
    TiffImage pair = base;
    pair.spp = 2;
    pair.width = 3;
    pair.rows = Noise(pair.FileRow() * pair.height, 5);
    pair.extra = {{258, kShort, 2, 8 | 8 << 16}};
    CTestSequence seq;
    ASSERT_EQ(Decode(&seq, pair.Build()), S_OK);
    EXPECT_EQ(seq.Header().biBitCount, 8);
    EXPECT_TRUE(seq.Bits() == ExpectedBits(pair, pair.height));
}

TEST(TiffRead, RefusesWhatItCannotRead)
{
    auto with = [](std::function<void(TiffImage*)> change) {
        TiffImage t = Image(6, 4, 8, 1, 31);
        change(&t);
        return t.Build();
    };
    auto compression = [&](uint16_t c, uint16_t p) {
        return with([=](TiffImage* t) { t->extra = {{259, kShort, 1, c}, {317, kShort, 1, p}}; });
    };
    // A compressed square frame of the side given, too large for what the file could expand to.
    auto pastFile = [&](uint16_t c, uint32_t side) {
        return with([=](TiffImage* t) { t->compression = c, t->extra = {{256, kLong, 1, side}, {257, kLong, 1, side}}; });
    };
    Bytes valid = with([](TiffImage*) {});
    auto patched = [&](size_t at, std::vector<uint8_t> b) {
        Bytes f = valid;
        std::copy(b.begin(), b.end(), f.begin() + at);
        return f;
    };
    struct Case {
        const char* name;
        Bytes file;
        HRESULT hr;
    };
    const Case cases[] = {
        {"PlanarConfiguration 2", with([](TiffImage* t) { t->extra = {{284, kShort, 1, 2}}; }), AVIERR_BADFORMAT},
        {"PlanarConfiguration 2 without a width",
         with([](TiffImage* t) { t->extra = {{284, kShort, 1, 2}}, t->omit = {256}; }), AVIERR_BADFORMAT},
        {"PlanarConfiguration 2 before a tag 0",
         with([](TiffImage* t) { t->extra = {{284, kShort, 1, 2}, {0, kShort, 1, 0}}; }), AVIERR_BADFORMAT},
        {"CCITT 2", compression(2, 1), AVIERR_BADFORMAT},
        {"CCITT 3", compression(3, 1), AVIERR_BADFORMAT},
        {"CCITT 4", compression(4, 1), AVIERR_BADFORMAT},
        {"old JPEG", compression(6, 1), AVIERR_BADFORMAT},
        {"JPEG", compression(7, 1), AVIERR_BADFORMAT},
        {"LZW with predictor 3", compression(5, 3), AVIERR_BADFORMAT},
        {"Deflate with predictor 3", compression(8, 3), AVIERR_BADFORMAT},
        {"LZW with predictor 2 on 4-bit samples",
         with([](TiffImage* t) { t->bps = 4, t->extra = {{259, kShort, 1, 5}, {317, kShort, 1, 2}}; }),
         AVIERR_BADFORMAT},
        {"tag 0", with([](TiffImage* t) { t->extra = {{0, kShort, 1, 0}}; }), AVIERR_BADFORMAT},
        {"CMYK", with([](TiffImage* t) { t->extra = {{262, kShort, 1, 5}, {277, kShort, 1, 4}}; }), AVIERR_BADFORMAT},
        {"YCbCr", with([](TiffImage* t) { t->extra = {{262, kShort, 1, 6}, {277, kShort, 1, 3}}; }), AVIERR_BADFORMAT},
        {"CIE L*a*b*", with([](TiffImage* t) { t->extra = {{262, kShort, 1, 8}, {277, kShort, 1, 3}}; }),
         AVIERR_BADFORMAT},
        {"RGB of two samples", with([](TiffImage* t) { t->extra = {{262, kShort, 1, 2}, {277, kShort, 1, 2}}; }),
         AVIERR_BADFORMAT},
        {"RGB of 4-bit samples",
         with([](TiffImage* t) { t->extra = {{262, kShort, 1, 2}, {277, kShort, 1, 3}, {258, kShort, 1, 4}}; }),
         AVIERR_BADFORMAT},
        {"grey and two extra samples", with([](TiffImage* t) { t->extra = {{277, kShort, 1, 3}}; }), AVIERR_BADFORMAT},
        {"grey and alpha of 4 bits", with([](TiffImage* t) { t->extra = {{277, kShort, 1, 2}, {258, kShort, 1, 4}}; }),
         AVIERR_BADFORMAT},
        {"12-bit grey", with([](TiffImage* t) { t->extra = {{258, kShort, 1, 12}}; }), AVIERR_BADFORMAT},
        {"16-bit palette", with([](TiffImage* t) { t->extra = {{262, kShort, 1, 3}, {258, kShort, 1, 16}}; }),
         AVIERR_BADFORMAT},
        {"signed samples", with([](TiffImage* t) { t->extra = {{339, kShort, 1, 2}}; }), AVIERR_BADFORMAT},
        {"floating-point samples", with([](TiffImage* t) { t->extra = {{339, kShort, 1, 3}, {258, kShort, 1, 32}}; }),
         AVIERR_BADFORMAT},
        {"fewer byte counts than strips",
         with([](TiffImage* t) { t->compression = 8, t->rowsPerStrip = 2, t->strips = kLongArray,
                                 t->extra = {{279, kLong, 1, 10}}; }),
         AVIERR_BADFORMAT},
        {"a PackBits frame past the file", pastFile(32773, 3000), AVIERR_FILEREAD},
        {"a Deflate frame past the file", pastFile(8, 10000), AVIERR_FILEREAD},
        {"no width", with([](TiffImage* t) { t->omit = {256}; }), AVIERR_BADFORMAT},
        {"no height", with([](TiffImage* t) { t->omit = {257}; }), AVIERR_BADFORMAT},
        {"no PhotometricInterpretation", with([](TiffImage* t) { t->omit = {262}; }), AVIERR_BADFORMAT},
        {"no StripOffsets", with([](TiffImage* t) { t->omit = {273}; }), AVIERR_BADFORMAT},
        {"width 0", with([](TiffImage* t) { t->extra = {{256, kShort, 1, 0}}; }), AVIERR_BADFORMAT},
        {"StripOffsets 0", with([](TiffImage* t) { t->extra = {{273, kLong, 1, 0}}; }), AVIERR_BADFORMAT},
        {"StripOffsets count 0", with([](TiffImage* t) { t->extra = {{273, kLong, 0, 8}}; }), AVIERR_BADFORMAT},
        {"BitsPerSample 0", with([](TiffImage* t) { t->extra = {{258, kShort, 1, 0}}; }), AVIERR_BADFORMAT},
        {"SamplesPerPixel 0", with([](TiffImage* t) { t->extra = {{277, kShort, 1, 0}}; }), AVIERR_BADFORMAT},
        {"48 bits per pixel", with([](TiffImage* t) { t->extra = {{258, kShort, 1, 16}, {277, kShort, 1, 3}}; }),
         AVIERR_BADFORMAT},
        {"width past 2^31", with([](TiffImage* t) { t->extra = {{256, kLong, 1, 0x80000000}}; }), AVIERR_BADFORMAT},
        {"a frame no block holds",
         with([](TiffImage* t) { t->extra = {{256, kLong, 1, 100000}, {257, kLong, 1, 100000}}; }), AVIERR_MEMORY},
        {"a frame past the file",
         with([](TiffImage* t) { t->extra = {{256, kLong, 1, 10000}, {257, kLong, 1, 10000}}; }), AVIERR_FILEREAD},
        {"an LZW frame past the file", pastFile(5, 10000), AVIERR_FILEREAD},
        {"many rows in two strips",
         with([](TiffImage* t) {
             t->rowsPerStrip = 2, t->strips = kLongArray;
             t->extra = {{257, kLong, 1, 20000000}, {278, kLong, 1, 1}};
         }),
         AVIERR_FILEREAD},
        {"directory past the end", patched(4, {0xF0, 0xFF, 0, 0}), AVIERR_FILEREAD},
        {"directory offset 2^31", patched(4, {0, 0, 0, 0x80}), AVIERR_FILEREAD},
        {"strip past the end", with([](TiffImage* t) { t->extra = {{273, kLong, 1, 5000}}; }), AVIERR_FILEREAD},
        {"strip array past the end", with([](TiffImage* t) { t->extra = {{273, kLong, 1000, 8}}; }),
         AVIERR_FILEREAD},
        {"colour map past the end",
         with([](TiffImage* t) { t->photometric = 3, t->extra = {{320, kShort, 768, 40}}; }), AVIERR_FILEREAD},
        {"BitsPerSample values past the end",
         with([](TiffImage* t) { t->extra = {{258, kShort, 3, 0xFFFFFFF0}}; }), AVIERR_FILEREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        EXPECT_EQ(Decode(&seq, c.file), c.hr);
    }

    // An entry count that runs past the end of the file.
    Bytes f = valid;
    uint32_t ifd = f[4] | f[5] << 8;
    f[ifd] = 0xFF;
    CTestSequence seq;
    EXPECT_EQ(Decode(&seq, f), AVIERR_FILEREAD);
}

TEST(TiffRead, StripsCoverTheirRows)
{
    // Padded rows go to their places one by one; rows that fill the frame's rows stay in file
    // order until they are copied out, so the rows no strip holds lie at the other end.
    const TiffImage images[] = {Image(3, 25, 8, 1, 41), Image(4, 25, 8, 1, 43), Image(4, 25, 8, 3, 44)};
    for (const TiffImage& image : images) {
        SCOPED_TRACE(image.Stride() == image.FileRow() ? "rows that fill the frame's" : "padded rows");
        TiffImage t = image;
        t.rowsPerStrip = 10;
        t.strips = kLongArray;
        TiffImage two = t;
        two.stripsKept = 2;

        CTestSequence seq;
        TiffImage bright = t;  // leaves an earlier frame in the blocks
        bright.rows.assign(bright.rows.size(), 0xFF);
        ASSERT_EQ(Decode(&seq, bright.Build()), S_OK);
        ASSERT_EQ(Decode(&seq, t.Build()), S_OK);
        EXPECT_TRUE(seq.Bits() == ExpectedBits(t, 25));
        ASSERT_EQ(Decode(&seq, bright.Build()), S_OK);
        ASSERT_EQ(Decode(&seq, two.Build()), S_OK);
        EXPECT_TRUE(seq.Bits() == ExpectedBits(two, 20)) << "bits rows 0 to 4 are 0, pad bytes too";

        two.compression = 5;  // LZW strips must hold the whole image
        EXPECT_EQ(Decode(&seq, two.Build()), AVIERR_BADFORMAT);
    }

    TiffImage tall = Image(1, 65537, 8, 1, 42);  // RowsPerStrip 65536 must not become 0
    tall.rowsPerStrip = 65536;
    tall.strips = kLongArray;
    tall.sizeType = kLong;
    CTestSequence seq;
    ASSERT_EQ(Decode(&seq, tall.Build()), S_OK);
    EXPECT_TRUE(seq.Bits() == ExpectedBits(tall, 65537));
}

// Strips are read as the file lays them: a run of strips end to end as one, strips apart or out of
// order each alone, and the offsets a window at a time (1024 of them), however many strips there
// are. A strip inside a run that the file cuts short is a read error, as alone.
TEST(TiffRead, StripsAsTheFileLaysThem)
{
    struct Layout {
        const char* name;
        uint32_t cbGap;
        bool fReversed;
    };
    const Layout layouts[] = {{"end to end", 0, false}, {"in pairs apart", 3, false}, {"last first", 0, true},
                              {"last first, in pairs apart", 5, true}};
    const TiffImage images[] = {Image(4, 2100, 8, 1, 61), Image(4, 1500, 8, 3, 62), Image(3, 1100, 8, 3, 63)};
    for (const Layout& l : layouts) {
        for (const TiffImage& image : images) {
            for (uint16_t compression : {1, 5, 32773, 8}) {
                SCOPED_TRACE(std::string(l.name) + (compression == 5 ? ", LZW" : "") + ", width " +
                             std::to_string(image.width) + ", " + std::to_string(image.spp * 8) + "-bit");
                TiffImage t = image;
                t.rowsPerStrip = 1;
                t.strips = kLongArray;
                t.sizeType = kLong;
                t.compression = compression;
                t.cbStripGap = l.cbGap;
                t.fStripsReversed = l.fReversed;
                CTestSequence seq;
                ASSERT_EQ(Decode(&seq, t.Build()), S_OK);
                EXPECT_TRUE(seq.Bits() == ExpectedBits(t, t.height));
            }
        }
    }
    // Strip 1500 of 2100 begins where the file ends, inside a run of strips end to end.
    TiffImage t = images[0];
    t.rowsPerStrip = 1;
    t.strips = kLongArray;
    t.sizeType = kLong;
    Bytes file = t.Build();
    auto get = [&](size_t i, int cb) {
        uint32_t v = 0;
        for (int k = cb - 1; k >= 0; k--)
            v = v << 8 | file[i + size_t(k)];
        return v;
    };
    uint32_t ifd = get(4, 4), at = 0;
    for (uint32_t e = ifd + 2; e < ifd + 2 + 12 * get(ifd, 2); e += 12)
        at = get(e, 2) == 273 ? get(e + 8, 4) : at;
    ASSERT_NE(at, 0u);
    for (int k = 0; k < 4; k++)
        file[at + 1500 * 4 + size_t(k)] = uint8_t(file.size() >> (8 * k));
    CTestSequence seq;
    EXPECT_EQ(Decode(&seq, file), AVIERR_FILEREAD);

    // The byte counts come a window at a time too: strip 1500 of PackBits strips told to hold one byte.
    t.compression = 32773;
    file = t.Build();
    ifd = get(4, 4);
    at = 0;
    for (uint32_t e = ifd + 2; e < ifd + 2 + 12 * get(ifd, 2); e += 12)
        at = get(e, 2) == 279 ? get(e + 8, 4) : at;
    ASSERT_NE(at, 0u);
    ASSERT_EQ(Decode(&seq, file), S_OK);
    file[at + 1500 * 4] = 1;
    for (int k = 1; k < 4; k++)
        file[at + 1500 * 4 + size_t(k)] = 0;
    EXPECT_EQ(Decode(&seq, file), AVIERR_FILEREAD);
}

// Plain frames too large for one read come in runs: straight into the frame where rows fill it
// (4 MiB at a time), through a work block of 256 KiB otherwise. The last run is partial, strips may
// end inside a run, and a strip that the file cuts short inside a later run is a read error.
TEST(TiffRead, LargePlainFramesReadInRuns)
{
    struct Case {
        const char* name;
        TiffImage image;
        uint32_t rowsPerStrip;
    };
    TiffImage white = Image(4095, 70, 8, 1, 53);
    white.photometric = 0;
    TiffImage late = Image(1280, 1100, 8, 3, 54);
    late.cbBeforeStrips = 4072;  // the strip starts 16 bytes before the end of the file's first page
    const Case cases[] = {
        {"24-bit rows that fill the frame", Image(1280, 1100, 8, 3, 51), 0},
        {"the same starting late in a page", late, 0},
        {"the same in strips", Image(1280, 1100, 8, 3, 51), 1000},
        {"24-bit padded rows", Image(1365, 70, 8, 3, 52), 0},
        {"the same in strips", Image(1365, 70, 8, 3, 52), 50},
        {"8-bit padded WhiteIsZero rows in strips", white, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffImage t = c.image;
        t.rowsPerStrip = c.rowsPerStrip;
        t.strips = kLongArray;
        CTestSequence seq;
        ASSERT_EQ(Decode(&seq, t.Build()), S_OK);
        EXPECT_TRUE(seq.Bits() == ExpectedBits(t, t.height));
        if (c.rowsPerStrip != 0)
            continue;
        t.strips = kOneStrip;
        t.extra.push_back({273, kLong, 1, 8 + t.cbBeforeStrips + 20000});  // the strip's end lies past the file's end
        EXPECT_EQ(Decode(&seq, t.Build()), AVIERR_FILEREAD);
    }
}

TEST(TiffRead, LzwStreams)
{
    std::vector<int> long3839(1, 256), long3838;
    for (int i = 0; i < 3839; i++)
        long3839.push_back(i & 0xFF);
    long3838 = long3839;
    long3838.insert(long3838.end() - 1, 256);  // a clear before entry 4095 would be needed
    long3839.push_back(257);
    long3838.push_back(257);
    Bytes bytes3839;
    for (int i = 0; i < 3839; i++)
        bytes3839.push_back(uint8_t(i));
    struct Case {
        const char* name;
        uint32_t width;
        Bytes data;
        HRESULT hr;
        Bytes pixels;
    };
    const Case cases[] = {
        {"the code being defined, first after a clear", 3, PackCodes({256, 'a', 258, 257}), S_OK, {'a', 'a', 'a'}},
        {"the code being defined after a clear mid-strip", 5, PackCodes({256, 'a', 'b', 256, 'c', 258, 257}), S_OK,
         {'a', 'b', 'c', 'c', 'c'}},
        {"a longer string", 7, PackCodes({256, 'a', 'b', 258, 260, 257}), S_OK, {'a', 'b', 'a', 'b', 'a', 'b', 'a'}},
        {"table full, then a clear", 3839, PackCodes(long3838), S_OK, bytes3839},
        {"table overflow", 3839, PackCodes(long3839), AVIERR_BADFORMAT, {}},
        {"no clear code first", 3, PackCodes({'a', 'b', 'c', 257}), AVIERR_BADFORMAT, {}},
        {"a table code after a clear", 3, PackCodes({256, 258, 257}), AVIERR_BADFORMAT, {}},
        {"a code above the next entry", 3, PackCodes({256, 'a', 300, 257}), AVIERR_BADFORMAT, {}},
        {"end code before the image is complete", 3, PackCodes({256, 'a', 'b', 257}), AVIERR_BADFORMAT, {}},
        {"bytes after the image", 3, PackCodes({256, 'a', 'b', 'c', 'd', 257}), AVIERR_BADFORMAT, {}},
        {"data that end before the end code", 3, PackCodes({256, 'a', 'b', 'c'}), AVIERR_FILEREAD, {}},
        {"an empty strip", 3, {}, AVIERR_FILEREAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ASSERT_EQ(Decode(&seq, CodesLastFile(c.width, 1, 1, c.data)), c.hr);
        if (c.hr == S_OK) {
            Bytes bits = seq.Bits();
            EXPECT_TRUE(Bytes(bits.begin(), bits.begin() + c.width) == c.pixels);
        }
    }

    // A stream that widens its codes only at 512, 1024 and 2048 is not TIFF LZW.
    TiffImage late = Image(128, 128, 8, 1, 51);
    late.compression = 5;
    late.fLateLzw = true;
    CTestSequence seq;
    HRESULT hr = Decode(&seq, late.Build());
    EXPECT_TRUE(hr != S_OK || seq.Bits() != ExpectedBits(late, late.height));
    late.fLateLzw = false;
    ASSERT_EQ(Decode(&seq, late.Build()), S_OK);
    EXPECT_TRUE(seq.Bits() == ExpectedBits(late, late.height));

    // Strings of 'a' one byte longer each time (each code the entry being defined) to 16 bytes, the
    // last of which ends the image's only row: that row is complete and converted too.
    std::vector<int> codes = {256, '0', '1', '2', '3', '4', '5', '6', '7', 'a'};
    for (int k = 266; k <= 280; k++)
        codes.push_back(k);
    codes.push_back(257);
    TiffImage rgb = Image(48, 1, 8, 3, 52);
    rgb.rows = {'0', '1', '2', '3', '4', '5', '6', '7'};
    rgb.rows.resize(144, 'a');
    ASSERT_EQ(Decode(&seq, CodesLastFile(48, 1, 3, PackCodes(codes))), S_OK);
    EXPECT_TRUE(seq.Bits() == ExpectedBits(rgb, 1));
}

// Rows that LZW makes strings of every length of: runs of one byte (each code the entry being
// defined, one byte longer than the last), repeats of earlier stretches, and noise of four values.
Bytes Repetitive(size_t cb, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < cb) {
        uint32_t kind = rng() % 3;
        if (kind == 0) {
            b.insert(b.end(), 1 + rng() % 300, uint8_t(rng()));
        } else if (kind == 1 && !b.empty()) {
            size_t from = rng() % b.size(), span = b.size() - from, n = 1 + rng() % 200;
            for (size_t i = 0; i < n; i++)
                b.push_back(b[from + i % span]);
        } else {
            for (uint32_t i = rng() % 20; i-- > 0;)
                b.push_back(uint8_t(rng() % 4));
        }
    }
    b.resize(cb);
    return b;
}

// What the reader should make of an LZW file built from t: the reference's result, strip by strip
// from each strip's start to the file's end as the reader sees the bytes, and its rows.
LzwReference ReferenceFrame(const TiffImage& t, const Bytes& file)
{
    uint32_t rps = t.rowsPerStrip == 0 ? t.height : t.rowsPerStrip;
    LzwReference whole = {S_OK, {}};
    size_t at = 8;
    for (size_t i = 0; i < t.lzwStrips.size(); i++) {
        Bytes in(file.begin() + long(at), file.end());
        for (uint8_t& b : in)
            b = t.fLowBitFirst ? ReverseByte(b) : b;
        size_t cRows = std::min<size_t>(rps, t.height - i * rps);
        LzwReference r = DecodeLzwReference(in, cRows * t.FileRow());
        if (r.hr != S_OK)
            return {r.hr, {}};
        whole.bytes.insert(whole.bytes.end(), r.bytes.begin(), r.bytes.end());
        at += t.lzwStrips[i].size();
    }
    return whole;
}

// Streams of codes, valid and hostile, over rows from one byte wide to a thousand and strips from one
// row to all: the reader makes what a plain decoder makes of them, to the result code and the byte.
// Strings cross rows and strips, codes widen, the table fills (and is cleared, or not), codes name
// the entry being defined or one past it, strings run past the image, streams end early or never.
TEST(TiffRead, LzwAsAPlainDecoderReadsIt)
{
    struct Shape {
        uint32_t width;
        uint16_t spp;
        uint32_t height;
        uint32_t rowsPerStrip;
        bool fLowBitFirst;
    };
    const Shape shapes[] = {
        {1, 1, 700, 0, false},   {3, 1, 300, 7, false},  {5, 3, 90, 0, true},    {7, 1, 400, 1, false},
        {8, 1, 256, 0, false},   {9, 3, 60, 3, false},   {16, 1, 200, 0, false}, {17, 3, 40, 0, false},
        {33, 1, 120, 50, true},  {100, 3, 30, 0, false}, {1000, 1, 6, 0, false}, {2, 3, 1500, 0, false},
    };
    for (const Shape& sh : shapes) {
        for (uint32_t seed = 0; seed < 24; seed++) {
            SCOPED_TRACE("width " + std::to_string(sh.width) + ", " + std::to_string(sh.spp * 8) + "-bit, seed " +
                         std::to_string(seed));
            TiffImage t = Image(sh.width, sh.height, 8, sh.spp, seed);
            t.compression = 5;
            t.rowsPerStrip = sh.rowsPerStrip;
            t.strips = sh.rowsPerStrip == 0 ? kOneStrip : kLongArray;
            t.sizeType = kLong;
            t.fLowBitFirst = sh.fLowBitFirst;
            uint32_t rps = sh.rowsPerStrip == 0 ? sh.height : sh.rowsPerStrip;
            for (uint32_t r = 0; r < sh.height; r += rps) {
                size_t cb = size_t(std::min(rps, sh.height - r)) * t.FileRow();
                int rare = seed < 8 ? 1 << 30 : 8 << (seed % 8);
                t.lzwStrips.push_back(PackCodes(HostileCodes(cb, seed * 7919 + r, rare)));
            }
            Bytes file = t.Build();
            LzwReference want = ReferenceFrame(t, file);
            CTestSequence seq;
            ASSERT_EQ(Decode(&seq, file), want.hr);
            if (want.hr == S_OK) {
                t.rows = want.bytes;
                EXPECT_TRUE(seq.Bits() == ExpectedBits(t, t.height));
            }
        }
    }
}

// Rows of strings of every length, as libtiff's encoder codes them, in strips or not: codes of
// every width, full tables cleared, strings across rows and ending anywhere in them. Noise makes
// strings of one to three bytes; a stretch of noise repeated over the image, strings that grow to
// hundreds of bytes.
TEST(TiffRead, LzwStringsOfEveryLength)
{
    struct Shape {
        uint32_t width;
        uint16_t spp;
        uint32_t height;
        uint32_t rowsPerStrip;
    };
    const Shape shapes[] = {{1, 1, 9000, 0}, {2, 3, 3000, 700}, {7, 1, 5000, 0},  {13, 3, 900, 0},
                            {24, 1, 900, 0}, {17, 3, 500, 0},   {40, 1, 700, 0},  {50, 3, 300, 60},
                            {64, 1, 700, 0}, {100, 1, 300, 0},  {257, 3, 40, 9}, {1280, 3, 30, 0},
                            {1280, 1, 50, 7}};
    enum Rows { kRepetitive, kNoise, kPeriodic };
    uint32_t seed = 70;
    for (const Shape& sh : shapes) {
        for (Rows kind : {kRepetitive, kNoise, kPeriodic}) {
            SCOPED_TRACE("width " + std::to_string(sh.width) + ", " + std::to_string(sh.spp * 8) + "-bit, rows " +
                         std::to_string(kind));
            TiffImage t = Image(sh.width, sh.height, 8, sh.spp, seed++);
            if (kind == kRepetitive)
                t.rows = Repetitive(t.rows.size(), seed++);
            for (size_t i = 37; kind == kPeriodic && i < t.rows.size(); i++)
                t.rows[i] = t.rows[i - 37];
            t.compression = 5;
            t.rowsPerStrip = sh.rowsPerStrip;
            t.strips = sh.rowsPerStrip == 0 ? kOneStrip : kLongArray;
            t.sizeType = kLong;
            CTestSequence seq;
            ASSERT_EQ(Decode(&seq, t.Build()), S_OK);
            EXPECT_TRUE(seq.Bits() == ExpectedBits(t, t.height));
        }
    }
}

// Every truncation of a strip ends as the plain decoder ends: a short read, or a refusal where the
// codes read so far already break a rule.
TEST(TiffRead, LzwStripCutAnywhere)
{
    struct Case {
        const char* name;
        uint32_t width, height;
        uint16_t spp;
        Bytes codes;
    };
    TiffImage grey = Image(50, 60, 8, 1, 91);
    grey.rows = Repetitive(grey.rows.size(), 92);
    const Case cases[] = {
        {"strings of every length", 50, 60, 1, EncodeLzw(grey.rows)},
        {"noise", 30, 40, 3, EncodeLzw(Noise(30 * 40 * 3, 93))},
        {"recent entries and the one being defined", 10, 40, 3, PackCodes(HostileCodes(1200, 94, 1 << 30))},
        {"a code past the next entry late in the strip", 10, 40, 3, PackCodes(HostileCodes(1200, 95, 600))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t cb = 0; cb <= c.codes.size(); cb++) {
            Bytes codes(c.codes.begin(), c.codes.begin() + long(cb));
            LzwReference want = DecodeLzwReference(codes, size_t(c.width) * c.height * c.spp);
            CTestSequence seq;
            ASSERT_EQ(Decode(&seq, CodesLastFile(c.width, c.height, c.spp, codes)), want.hr) << cb << " bytes";
        }
    }
}

// PackBits and Deflate strips fill their rows and no more: a stream that runs past them or ends
// before them, broken data, and a strip whose bytes end early (by its count or the file's end).
TEST(TiffRead, PackBitsAndDeflateStrips)
{
    const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8};  // one row of 8 grey pixels
    Bytes two = row;
    two.insert(two.end(), row.begin(), row.end());
    Bytes deflated = Deflate(row);
    Bytes broken = deflated;
    broken[3] ^= 0xFF;
    Bytes cut = Deflate(row);
    cut.resize(cut.size() - 6);
    const struct {
        const char* name;
        uint16_t compression;
        Bytes data;
        int32_t cbCount;  // StripByteCounts; -1 for none
        HRESULT hr;
    } cases[] = {
        {"PackBits", 32773, EncodePackBits(row), -1, S_OK},
        {"PackBits run past the row, cut", 32773, {0xF0, 9, 0x81, 7}, -1, S_OK},
        {"PackBits that end", 32773, {4, 1, 2, 3, 4, 5}, -1, AVIERR_FILEREAD},
        {"PackBits cut by its byte count", 32773, EncodePackBits(row), 5, AVIERR_FILEREAD},
        {"PackBits byte count past the file", 32773, EncodePackBits(row), 1000, S_OK},
        {"Deflate", 8, deflated, -1, S_OK},
        {"Deflate without a byte count", 8, deflated, -1, S_OK},
        {"Deflate with bytes after the stream", 8, [&] { Bytes b = deflated; b.resize(b.size() + 5, 0x77); return b; }(),
         -1, S_OK},
        {"Deflate that would make two rows", 8, Deflate(two), -1, AVIERR_BADFORMAT},
        {"Deflate of half a row", 8, Deflate(Bytes(row.begin(), row.begin() + 4)), -1, AVIERR_BADFORMAT},
        {"broken Deflate", 8, broken, -1, AVIERR_BADFORMAT},
        {"Deflate that end", 32946, cut, -1, AVIERR_FILEREAD},
        {"Deflate cut by its byte count", 32946, deflated, 4, AVIERR_FILEREAD},
        {"Deflate whose check value lies past its byte count", 8, deflated, int32_t(deflated.size()) - 2, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory first and the strip last, so that running out of data is a short read.
        CTiffBytes b(false);
        b.m_b = {'I', 'I', 42, 0, 8, 0, 0, 0};
        std::vector<Field> fields = {{256, kShort, 1, 8}, {257, kShort, 1, 1}, {258, kShort, 1, 8},
                                     {259, kShort, 1, c.compression}, {262, kShort, 1, 1}, {273, kLong, 1, 0}};
        if (c.cbCount >= 0)
            fields.push_back({279, kLong, 1, uint32_t(c.cbCount)});
        fields[5].value = uint32_t(8 + 2 + 12 * fields.size() + 4);
        b.Word(uint16_t(fields.size()));
        for (const Field& x : fields)
            b.Field(x);
        b.Dword(0);
        b.m_b.insert(b.m_b.end(), c.data.begin(), c.data.end());
        CTestSequence seq;
        ASSERT_EQ(Decode(&seq, b.m_b), c.hr);
        if (c.hr == S_OK) {
            Bytes bits = seq.Bits();
            Bytes expected = c.compression == 32773 && c.data[0] == 0xF0 ? Bytes{9, 9, 9, 9, 9, 9, 9, 9} : row;
            EXPECT_TRUE(Bytes(bits.begin(), bits.begin() + 8) == expected);
        }
    }
}

// Every truncation and every damaged byte ends in a result code with nothing left open.
TEST(TiffRead, TruncatedAndDamagedFiles)
{
    TiffImage palette = Image(7, 5, 4, 1, 61);
    palette.photometric = 3;
    palette.colorMap = std::vector<uint16_t>(48, 0x8080);
    palette.rowsPerStrip = 2;
    palette.strips = kShortArray;
    TiffImage lzw = Image(6, 5, 8, 3, 62);
    lzw.compression = 5;
    lzw.predictor = 2;
    lzw.rowsPerStrip = 2;
    lzw.strips = kLongArray;
    lzw.fBig = true;
    TiffImage deflate = Image(5, 4, 16, 3, 63);
    deflate.compression = 8;
    deflate.predictor = 2;
    deflate.rowsPerStrip = 3;
    deflate.strips = kLongArray;
    TiffImage packbits = Image(9, 5, 8, 2, 64);
    packbits.compression = 32773;
    packbits.rowsPerStrip = 2;
    packbits.strips = kLongArray;
    packbits.fBig = true;
    for (const TiffImage& t : {palette, lzw, deflate, packbits}) {
        Bytes file = t.Build();
        for (size_t cb = 0; cb < file.size() - 4; cb++) {  // the next directory's offset is not read
            CTestSequence seq;
            EXPECT_NE(Decode(&seq, Bytes(file.begin(), file.begin() + cb)), S_OK) << cb << " bytes";
        }
        for (size_t i = 0; i < file.size(); i++) {
            for (uint8_t x : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
                Bytes damaged = file;
                damaged[i] ^= x;
                CTestSequence seq;
                Decode(&seq, damaged);
            }
        }
    }
}

TEST(TiffRead, FailedAllocationsFreeEverything)
{
    TiffImage t = Image(6, 5, 8, 1, 71);
    t.compression = 5;
    Bytes file = t.Build();
    for (LONG n = 0; n < 3; n++) {
        CTestSequence seq;
        PlatformFailAllocationsAfter(n);
        HRESULT hr = Decode(&seq, file);
        PlatformFailAllocationsAfter(-1);
        EXPECT_EQ(hr, AVIERR_MEMORY) << n;
    }
    CTestSequence seq;
    PlatformFailAllocationsAfter(3);
    EXPECT_EQ(Decode(&seq, file), S_OK);
    PlatformFailAllocationsAfter(-1);
}
