// The PCX writer's files, pinned byte for byte: frames from a fixed seed whose lines mix long and
// short runs, lone and repeated bytes that look like counts, and noise, at widths around the
// longest run; the hashes were recorded from the writer before its speed work. The same files
// read back, whole and cut short, hold the reader's long lines to their rows and their bounds.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Rows of stretches drawn from a fixed seed: runs of 1 to 200 equal bytes (of any value, 0xC0
// and above among them), noise, and alternating pairs; pad bytes are noise too, which no file
// may show.
Bytes StretchRows(LONG cx, LONG cy, WORD wBitCount, uint32_t seed)
{
    const LONG aRunLengths[] = {1, 2, 3, 62, 63, 64, 65, 126, 127, 128, 129, 200};
    size_t cbStride = DibStride(cx, wBitCount);
    Bytes b(cbStride * size_t(cy));
    auto next = [&seed] {
        seed = seed * 1103515245 + 12345;
        return uint32_t(seed >> 8);
    };
    for (size_t i = 0; i < b.size();) {
        uint32_t r = next();
        size_t cb = size_t(aRunLengths[r % 12]);
        if (cb > b.size() - i)
            cb = b.size() - i;
        BYTE v = BYTE(r >> 8);
        switch ((r >> 16) % 4) {
        case 0:  // a run, a third of them of bytes that look like counts
            if ((r >> 20) % 3 == 0)
                v |= 0xC0;
            for (size_t k = 0; k < cb; k++)
                b[i + k] = v;
            break;
        case 1:  // noise
            for (size_t k = 0; k < cb; k++)
                b[i + k] = BYTE(next());
            break;
        case 2:  // a pair of values in turn, one of them perhaps a count
            for (size_t k = 0; k < cb; k++)
                b[i + k] = k % 2 ? BYTE(v | 0xC0) : BYTE(v >> 2);
            break;
        default:  // lone bytes below the flag with short repeats
            for (size_t k = 0; k < cb; k++)
                b[i + k] = BYTE((k / 2 + v) % 0xC0);
            break;
        }
        i += cb;
    }
    return b;
}

// The rows with every pad byte zero, as a reader leaves them.
Bytes WithoutPads(Bytes rows, LONG cx, LONG cy, WORD wBitCount)
{
    size_t cbStride = DibStride(cx, wBitCount);
    size_t cbUsed = size_t(cx) * wBitCount / 8;
    for (size_t r = 0; r < size_t(cy); r++)
        std::fill(rows.begin() + long(r * cbStride + cbUsed), rows.begin() + long((r + 1) * cbStride), 0);
    return rows;
}

Bytes WrittenFile(LONG cx, LONG cy, WORD wBitCount, DWORD cClrUsed, const Bytes& bits)
{
    int cEntries = wBitCount == 8 ? (cClrUsed == 0 ? 256 : int(cClrUsed)) : 0;
    CTestSequence seq;
    seq.SetFormat(FrameFormat(cx, cy, wBitCount, cClrUsed, cEntries));
    CTempDir dir;
    EXPECT_EQ(WriteToFile(&seq, WritePcxFrame, dir.File("a.pcx"), bits), S_OK);
    return ReadFileBytes(dir.File("a.pcx"));
}

}  // namespace

TEST(PcxWrite, VariedFramesKeepTheirExactBytes)
{
    struct Case {
        LONG cx, cy;
        WORD wBitCount;
        DWORD cClrUsed;
        uint32_t seed;
        size_t cbFile;
        uint64_t hash;
    } cases[] = {
        {1, 1, 8, 0, 1, 898, 0x4a18a3aeb290099aull},
        {2, 3, 8, 16, 2, 903, 0x174d261370544fa2ull},
        {7, 5, 8, 0, 3, 938, 0x64ad9b300a4b987bull},
        {63, 4, 8, 0, 4, 1150, 0xba906134d74838e1ull},
        {64, 4, 8, 0, 5, 1073, 0x7207287c3b5d819eull},
        {65, 9, 8, 0, 6, 1548, 0xbc1484b8b52a23d5ull},
        {127, 6, 8, 0, 7, 1642, 0x2c18d595e8f01c16ull},
        {301, 203, 8, 0, 8, 56669, 0x9e8ffca23d6343e7ull},
        {1279, 40, 8, 0, 9, 48015, 0xacb16f131e500c6aull},
        {32767, 2, 8, 0, 10, 62361, 0xe5728fb604eb0501ull},
        {1, 1, 24, 0, 11, 131, 0xfa04693d2fb0c2afull},
        {2, 3, 24, 0, 12, 150, 0x4f3cecceba5052adull},
        {5, 7, 24, 0, 13, 233, 0xa4a9defda210f6e6ull},
        {63, 4, 24, 0, 14, 506, 0x5a9d77efae2fcfd6ull},
        {65, 9, 24, 0, 15, 1804, 0xb396b89333118500ull},
        {129, 6, 24, 0, 16, 2630, 0x4474d6dd9c5de437ull},
        {301, 203, 24, 0, 17, 173552, 0xfed6ecdb9bb0a0e6ull},
        {1281, 30, 24, 0, 18, 109375, 0x356cb59cf718252full},
        {32767, 2, 24, 0, 19, 188212, 0x389c9de1a9eb9cfeull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << "x" << c.wBitCount);
        Bytes bits = StretchRows(c.cx, c.cy, c.wBitCount, c.seed);
        Bytes file = WrittenFile(c.cx, c.cy, c.wBitCount, c.cClrUsed, bits);
        EXPECT_EQ(file.size(), c.cbFile);
        EXPECT_EQ(Fnv1a(file), c.hash) << std::hex << Fnv1a(file);
        EXPECT_EQ(WrittenFile(c.cx, -c.cy, c.wBitCount, c.cClrUsed, Flipped(bits, c.cy)), file) << "top-down";
        CTestSequence back;
        ASSERT_EQ(ReadFromBytes(&back, ReadPcxFrame, file), S_OK);
        EXPECT_EQ(back.Bits(), WithoutPads(bits, c.cx, c.cy, c.wBitCount));
    }
}

// A 24-bit file has no palette behind its rows: cut anywhere, it ends in AVIERR_FILEREAD with
// nothing left open or allocated.
TEST(PcxRead, VariedFilesCutShortFailCleanly)
{
    Bytes file = WrittenFile(65, 9, 24, 0, StretchRows(65, 9, 24, 15));
    for (size_t cb = 0; cb < file.size(); cb++) {
        SCOPED_TRACE(cb);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(ReadFromBytes(&seq, ReadPcxFrame, Bytes(file.begin(), file.begin() + long(cb))), AVIERR_FILEREAD);
        ExpectNoLeaks(before, seq);
    }
}

// Lines whose every byte needs a count of its own code to twice their length, and flat frames
// code each line (each plane of a 24-bit row) apart, even where the next starts with the same byte.
TEST(PcxWrite, ExtremeLinesKeepTheirExactBytes)
{
    struct Case {
        const char* name;
        LONG cx, cy;
        WORD wBitCount;
        int fill;  // -1: bytes 0xC0 and 0xC1 in turn
        size_t cbFile;
        uint64_t hash;
    } cases[] = {
        {"8 bits, counts in turn", 1001, 3, 8, -1, 6903, 0x214dc6822873859bull},
        {"24 bits, counts in turn", 1001, 3, 24, -1, 18146, 0x4e264ef6d2e36e8dull},
        {"8 bits, flat 0xC7", 130, 3, 8, 0xC7, 915, 0x7bb85a9d2ccee261ull},
        {"24 bits, flat 0x11", 130, 3, 24, 0x11, 182, 0x5cc381377b5721aeull},
        {"24 bits, flat 0xFF, width 63", 63, 2, 24, 0xFF, 140, 0xea1d4f1ea39eb738ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t cbStride = DibStride(c.cx, c.wBitCount);
        Bytes bits(cbStride * size_t(c.cy), 0x5A);
        for (size_t r = 0; r < size_t(c.cy); r++) {
            for (size_t i = 0; i < size_t(c.cx) * c.wBitCount / 8; i++)
                bits[r * cbStride + i] = c.fill < 0 ? BYTE(0xC0 + i % 2) : BYTE(c.fill);
        }
        Bytes file = WrittenFile(c.cx, c.cy, c.wBitCount, 0, bits);
        EXPECT_EQ(file.size(), c.cbFile);
        EXPECT_EQ(Fnv1a(file), c.hash) << std::hex << Fnv1a(file);
    }
}
