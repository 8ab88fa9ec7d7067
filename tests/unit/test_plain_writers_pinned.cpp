// The files of the plain writers (TIFF, Targa, BMP), pinned byte for byte: fixed-seed frames of 8,
// 16 and 24 bits, bottom-up and top-down, at odd widths, widths whose rows end in pad bytes, and
// frames and rows larger than any work block or file buffer. The hashes were recorded from the
// writers before their speed work (those of 8-bit TIFF files again when the colour map came to
// scale its bytes by 257).
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Noise over the whole buffer, pad bytes included: no file may show those.
Bytes NoiseRows(LONG cx, LONG cy, WORD wBitCount, uint32_t seed)
{
    Bytes b(DibStride(cx, wBitCount) * size_t(cy));
    for (uint8_t& v : b) {
        seed = seed * 1103515245 + 12345;
        v = uint8_t(seed >> 16);
    }
    return b;
}

struct Writer {
    const char* pszName;
    FrameWriter pfnWrite;
};

const Writer g_aWriters[] = {{"a.tif", WriteTiffFrame}, {"a.tga", WriteTgaFrame}, {"a.bmp", WriteBmpFrame}};

Bytes WrittenFile(const Writer& w, LONG cx, LONG cy, WORD wBitCount, DWORD cClrUsed, const Bytes& bits)
{
    int cEntries = wBitCount == 8 ? (cClrUsed == 0 ? 256 : int(cClrUsed)) : 0;
    CTestSequence seq;
    seq.SetFormat(FrameFormat(cx, cy, wBitCount, cClrUsed, cEntries));
    CTempDir dir;
    ResourceSnapshot before = TakeSnapshot();
    EXPECT_EQ(WriteToFile(&seq, w.pfnWrite, dir.File(w.pszName), bits), S_OK);
    ExpectNoLeaks(before, seq);
    return ReadFileBytes(dir.File(w.pszName));
}

}  // namespace

TEST(PlainWriters, VariedFramesKeepTheirExactBytes)
{
    struct Case {
        int iWriter;  // into g_aWriters
        LONG cx, cy;
        WORD wBitCount;
        DWORD cClrUsed;
        size_t cbFile;
        uint64_t hashBottomUp, hashTopDown;
    } cases[] = {
        {0, 1, 1, 8, 0, 1683, 0x0109a6117e75b29bull, 0x0109a6117e75b29bull},
        {0, 3, 5, 8, 16, 1697, 0x4315d6fa1e54420eull, 0x4315d6fa1e54420eull},
        {0, 4, 3, 8, 0, 1694, 0xd983c0c408c58c13ull, 0xd983c0c408c58c13ull},
        {0, 1001, 301, 8, 0, 302983, 0x7998e8ada67d1f92ull, 0x7998e8ada67d1f92ull},
        {0, 70001, 3, 8, 0, 211685, 0x61dbf06181cb23f2ull, 0x61dbf06181cb23f2ull},
        {0, 1, 1, 24, 0, 155, 0xbab9d8a0c0142517ull, 0xbab9d8a0c0142517ull},
        {0, 5, 3, 24, 0, 197, 0xacc9f7ca852818b2ull, 0xacc9f7ca852818b2ull},
        {0, 4, 7, 24, 0, 236, 0x6f947fc6e68b462dull, 0x6f947fc6e68b462dull},
        {0, 1280, 9, 24, 0, 34712, 0x43e61475d572ceecull, 0x43e61475d572ceecull},
        {0, 1001, 301, 24, 0, 904055, 0x1f5eb7bc3bf84d0bull, 0x1f5eb7bc3bf84d0bull},
        {0, 100001, 3, 24, 0, 900161, 0x91442019cbd0bfdbull, 0x91442019cbd0bfdbull},
        {1, 1, 1, 8, 0, 787, 0x6dd359c5e6f346ebull, 0x6dd359c5e6f346ebull},
        {1, 3, 5, 8, 16, 81, 0xfda0960ce0454983ull, 0xfda0960ce0454983ull},
        {1, 1001, 301, 8, 0, 302087, 0xfcc8e12b4a896332ull, 0xfcc8e12b4a896332ull},
        {1, 1280, 4, 8, 0, 5906, 0xe2e46a50fa9bd8fdull, 0xe2e46a50fa9bd8fdull},
        {1, 5, 3, 16, 0, 48, 0x84483775274afe45ull, 0x84483775274afe45ull},
        {1, 1, 1, 24, 0, 21, 0x89340abdc2f57e23ull, 0x89340abdc2f57e23ull},
        {1, 5, 3, 24, 0, 63, 0x388e1db3343d2b3dull, 0x388e1db3343d2b3dull},
        {1, 1280, 9, 24, 0, 34578, 0xb7fd1f4d4df0f389ull, 0xb7fd1f4d4df0f389ull},
        {1, 1001, 301, 24, 0, 903921, 0x4aacaf09f2e485b9ull, 0x4aacaf09f2e485b9ull},
        {1, 65535, 2, 24, 0, 393228, 0x3b1d8884da230058ull, 0x3b1d8884da230058ull},
        {2, 3, 5, 8, 16, 138, 0x5d385088a142dc98ull, 0xf86ca83031942935ull},
        {2, 1001, 301, 8, 0, 303282, 0x3234c7bb4182c3bfull, 0x83d786e51831eb9eull},
        {2, 5, 3, 24, 0, 102, 0xd77db4830c86a94aull, 0x4d120851b4cdda97ull},
        {2, 1001, 301, 24, 0, 904258, 0x3ed269d6835c47b8ull, 0xbc3a03b149555865ull},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const Writer& w = g_aWriters[c.iWriter];
        SCOPED_TRACE(testing::Message() << w.pszName << " " << c.cx << "x" << c.cy << "x" << c.wBitCount);
        Bytes bits = NoiseRows(c.cx, c.cy, c.wBitCount, seed++);
        Bytes file = WrittenFile(w, c.cx, c.cy, c.wBitCount, c.cClrUsed, bits);
        EXPECT_EQ(file.size(), c.cbFile);
        EXPECT_EQ(Fnv1a(file), c.hashBottomUp) << std::hex << Fnv1a(file);
        Bytes topDown = WrittenFile(w, c.cx, -c.cy, c.wBitCount, c.cClrUsed, Flipped(bits, c.cy));
        EXPECT_EQ(Fnv1a(topDown), c.hashTopDown) << std::hex << Fnv1a(topDown);
    }
}
