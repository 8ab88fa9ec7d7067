// JPEG frames: what the reader refuses, broken, short and boastful files, pad bytes in reused
// blocks, and the writer's choices. The files come from the seeds that cjpeg, ImageMagick, Pillow
// and ffmpeg made (fuzz/corpus/read_jpeg), changed here where a case needs it; decoding against
// djpeg is in the peer tests.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Climbs from tests/unit/test_jpeg.cpp by three parents to the root that holds both tests and
// fuzz, so moving this file to another depth breaks every seed lookup.
const std::filesystem::path kFuzz = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

Bytes Seed(const char* pszName) { return ReadFileBytes((kFuzz / "corpus" / "read_jpeg" / pszName).string()); }
Bytes Regression(const char* pszName) { return ReadFileBytes((kFuzz / "regressions" / "read_jpeg" / pszName).string()); }

// The leak check runs after failed reads as well as good ones, so each test that reads through
// here also checks that a refusal gives back what it took. Whatever *pseq still holds is passed
// along with the snapshot.
HRESULT ReadJpeg(CTestSequence* pseq, const Bytes& file)
{
    ResourceSnapshot before = TakeSnapshot();
    HRESULT hr = ReadFromBytes(pseq, ReadJpegFrame, file);
    ExpectNoLeaks(before, *pseq);
    return hr;
}

// Where a marker's segment begins (its 0xFF), or the file's size.
size_t FindMarker(const Bytes& file, uint8_t bMarker)
{
    // Starts at 2 to step over the two-byte start marker. This is a plain byte search that doesn't
    // follow segment lengths; a marker that isn't found gives file.size(), which callers compare
    // against.
    for (size_t i = 2; i + 1 < file.size(); i++)
        if (file[i] == 0xFF && file[i + 1] == bMarker)
            return i;
    return file.size();
}

// The seed with the frame header's height and width replaced.
Bytes WithSides(Bytes file, uint16_t cx, uint16_t cy)
{
    // 0xC0 is the baseline frame header; a progressive file has 0xC2, so this works on baseline
    // seeds such as cj-420.jpg.
    size_t at = FindMarker(file, 0xC0);
    EXPECT_LT(at, file.size());
    // From the marker's 0xFF come two marker bytes, two of length and one of precision, so height
    // starts at +5 and width at +7, both high byte first. A width of 16000 is 0x3E80 and is stored
    // as 3E 80.
    file[at + 5] = uint8_t(cy >> 8);
    file[at + 6] = uint8_t(cy);
    file[at + 7] = uint8_t(cx >> 8);
    file[at + 8] = uint8_t(cx);
    return file;
}

}  // namespace

TEST(JpegRead, SeedsGiveTheirDepths)
{
    struct Case {
        const char* name;
        WORD wBitCount;
    };
    const Case cases[] = {{"cj-420.jpg", 24},   {"cj-prog-444.jpg", 24}, {"cj-gray-restart.jpg", 8}, {"cj-rgb.jpg", 24},
                          {"pil-gray-prog.jpg", 8}, {"ff-444.jpg", 24}, {"cj-gray-100-scans.jpg", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ASSERT_EQ(ReadJpeg(&seq, Seed(c.name)), S_OK);
        const BITMAPINFOHEADER& bih = seq.Header();
        EXPECT_EQ(bih.biWidth, 13);
        EXPECT_EQ(bih.biHeight, 7);
        EXPECT_EQ(bih.biBitCount, c.wBitCount);
        // Rows are padded to four bytes: 13 pixels take 39 bytes at 24 bits and are stored in 40,
        // giving 280 for seven rows; at 8 bits 13 become 16, giving 112.
        EXPECT_EQ(bih.biSizeImage, DibStride(13, c.wBitCount) * 7);
        EXPECT_EQ(bih.biClrUsed, c.wBitCount == 8 ? 256u : 0u);
        // The depth is part of the loop condition, so 24-bit cases, which have no colour table,
        // never index Colors().
        for (int i = 0; c.wBitCount == 8 && i < 256; i++)
            EXPECT_TRUE(SameColor(seq.Colors()[i], RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0})) << i;
    }
}

TEST(JpegRead, RefusedBrokenAndShortFiles)
{
    Bytes good = Seed("cj-420.jpg");
    size_t sos = FindMarker(good, 0xDA);
    // Also catches a missing scan marker, since FindMarker would then return the size, and makes
    // sure 40 bytes past the marker is a real cut.
    ASSERT_LT(sos + 40, good.size());
    // The scan's data cut short and the end marker put after it: libjpeg would pad with grey.
    Bytes cutScan(good.begin(), good.begin() + long(sos) + 40);
    cutScan.insert(cutScan.end(), {0xFF, 0xD9});
    // Keeps all segments ahead of the scan and closes the file properly, so the missing scan is
    // the only thing wrong with it.
    Bytes noImage(good.begin(), good.begin() + long(sos));
    noImage.insert(noImage.end(), {0xFF, 0xD9});
    // A progressive file cut where its second scan begins holds a whole, coarser image.
    Bytes progressive = Seed("cj-prog-444.jpg");
    // The copy starts two bytes past the first scan's marker so that the search can't find that
    // one again. The result counts from the copy's start, and the next line adds the offset back:
    // a first scan at 600 and a result of 50 put the second at 652.
    size_t second = FindMarker(Bytes(progressive.begin() + long(FindMarker(progressive, 0xDA)) + 2, progressive.end()), 0xDA);
    Bytes betweenScans(progressive.begin(), progressive.begin() + long(FindMarker(progressive, 0xDA) + 2 + second));
    struct Case {
        const char* name;
        Bytes file;
        HRESULT hr;
    };
    // Files that simply stop give AVIERR_FILEREAD; files that reach an end marker but hold no
    // acceptable image give AVIERR_BADFORMAT. The same 40 bytes of scan appear both ways, with and
    // without the end marker.
    const Case cases[] = {
        {"CMYK", Seed("refused-cmyk.jpg"), AVIERR_BADFORMAT},
        {"arithmetic coding", Seed("refused-arith.jpg"), AVIERR_BADFORMAT},
        {"scan data cut, then the end marker", cutScan, AVIERR_BADFORMAT},
        {"tables and no image", noImage, AVIERR_BADFORMAT},
        {"no frame header", Bytes({0xFF, 0xD8, 0xFF, 0xD9}), AVIERR_BADFORMAT},
        {"cut inside the scan", Bytes(good.begin(), good.begin() + long(sos) + 40), AVIERR_FILEREAD},
        {"cut inside the headers", Bytes(good.begin(), good.begin() + 30), AVIERR_FILEREAD},
        {"progressive, cut between scans", betweenScans, AVIERR_FILEREAD},
        {"height 0", WithSides(good, 13, 0), AVIERR_BADFORMAT},
        // Each scan a pass over every block for a few bytes: a valid progression of 101 scans.
        {"101 scans", Regression("crash-101-scans.jpg"), AVIERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        EXPECT_EQ(ReadJpeg(&seq, c.file), c.hr);
    }

    // Without its end marker the image is all there.
    CTestSequence whole, cut;
    ASSERT_EQ(ReadJpeg(&whole, good), S_OK);
    ASSERT_EQ(ReadJpeg(&cut, Bytes(good.begin(), good.end() - 2)), S_OK);
    EXPECT_EQ(cut.Bits(), whole.Bits());
}

TEST(JpegRead, ClaimsBeyondTheFileOrTheLargestFrameAllocateNothing)
{
    struct Case {
        const char* name;
        uint16_t cx, cy;
        HRESULT hr;
    };
    // The frame header is the only thing changed, so the seed's 654 bytes, or 5232 bits, must
    // serve for every claim; 1500 blocks would get under four bits each. The last case is just as
    // short of data, yet must answer AVIERR_MEMORY.
    const Case cases[] = {
        {"16000 x 16000 in 654 bytes", 16000, 16000, AVIERR_FILEREAD},
        {"300 x 200: 1500 blocks, more bits than the file has", 300, 200, AVIERR_FILEREAD},
        {"65500 x 65500: past the largest frame", 65500, 65500, AVIERR_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        // Started just before the read and queried just after it. A 16000 x 16000 frame at 24 bits
        // needs 768,000,000 bytes, far over the 1 MiB bound, so reserving it before refusing the
        // file would show here.
        PlatformLargestBlockRequest(true);
        EXPECT_EQ(ReadJpeg(&seq, WithSides(Seed("cj-420.jpg"), c.cx, c.cy)), c.hr);
        EXPECT_LT(PlatformLargestBlockRequest(false), SIZE_T(1) << 20);
    }
}

TEST(JpegRead, ReusedBlocksKeepNothingOfTheLastFrame)
{
    for (const char* pszSeed : {"cj-420.jpg", "cj-gray-restart.jpg"}) {
        SCOPED_TRACE(pszSeed);
        CTestSequence fresh, reused;
        ASSERT_EQ(ReadJpeg(&fresh, Seed(pszSeed)), S_OK);
        // 64 x 64 at 24 bits is 12288 bytes, well above the 280 or 112 that the seeds need, so the
        // reader has a block big enough to reuse.
        FrameShape big = {64, 64, 24, DWORD(DibStride(64, 24) * 64), 256, 0};
        ASSERT_EQ(BeginFrame(reused.Frame(), big), S_OK);
        // A 13-pixel row leaves one pad byte at 24 bits and three at 8. Any that the reader
        // doesn't write stays 0xEE and makes the comparison with the fresh read fail.
        memset(reused.Frame()->m_lpBits, 0xEE, big.cbImage);
        ASSERT_EQ(ReadJpeg(&reused, Seed(pszSeed)), S_OK);
        EXPECT_EQ(reused.Bits(), fresh.Bits());
    }
}

// ---- Writing ----

namespace {

RGBQUAD GreyEntry(int i) { return {uint8_t(i), uint8_t(i), uint8_t(i), 0}; }
// RGBQUAD runs blue, green, red, so red is the halved one: entry 100 is blue 100, green 100, red
// 50. Only entry 0 is grey.
RGBQUAD ShadeEntry(int i) { return {uint8_t(i), uint8_t(i), uint8_t(i / 2), 0}; }

// A writer's failure is returned at once and leaves *pback untouched; otherwise the result is the
// reader's. The format is set before the snapshot, so its storage isn't counted against the
// writer.
HRESULT WriteAndReadBack(const Bytes& format, const Bytes& bits, CTestSequence* pback)
{
    CTempDir dir;
    CTestSequence seq;
    seq.SetFormat(format);
    ResourceSnapshot before = TakeSnapshot();
    HRESULT hr = WriteToFile(&seq, WriteJpegFrame, dir.File("out.jpg"), bits);
    ExpectNoLeaks(before, seq);
    if (hr != S_OK)
        return hr;
    return ReadJpeg(pback, ReadFileBytes(dir.File("out.jpg")));
}

}  // namespace

TEST(JpegWrite, GreyTablesMakeGreyFilesAndOthersColour)
{
    struct Case {
        const char* name;
        WORD wBitCount;
        RGBQUAD (*color)(int);
        WORD wReadBack;
    };
    const Case cases[] = {
        {"8-bit, grey table", 8, GreyEntry, 8},
        {"8-bit, other table", 8, ShadeEntry, 24},
        {"24-bit", 24, nullptr, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFOHEADER bih = MakeInfoHeader(16, 8, c.wBitCount);
        Bytes format = BuildFormatBlock(bih, c.color != nullptr ? 256 : 0, c.color);
        // Sixteen pixels fill 16 or 48 bytes, so these rows have no padding. The largest sample is
        // 90 + 15 + 14 + 20 = 139, so nothing wraps in the cast to a byte.
        Bytes bits(DibStride(16, c.wBitCount) * 8, 0);
        // A smooth picture comes back nearly exact.
        for (size_t y = 0; y < 8; y++)
            for (size_t x = 0; x < 16; x++)
                for (size_t k = 0; k < c.wBitCount / 8u; k++)
                    bits[DibStride(16, c.wBitCount) * y + x * (c.wBitCount / 8) + k] = uint8_t(90 + x + 2 * y + 10 * k);
        CTestSequence back;
        ASSERT_EQ(WriteAndReadBack(format, bits, &back), S_OK);
        EXPECT_EQ(back.Header().biBitCount, c.wReadBack);
        Bytes got = back.Bits();
        size_t cbFrom = DibStride(16, c.wBitCount), cbTo = DibStride(16, c.wReadBack);
        for (size_t y = 0; y < 8; y++) {
            for (size_t x = 0; x < 16; x++) {
                const uint8_t* pFrom = &bits[cbFrom * y + x * (c.wBitCount / 8)];
                // With a table the source byte is an index, and the expected colour is its entry.
                // At x 5, y 2 the index is 99, which ShadeEntry turns into blue 99, green 99, red
                // 49.
                RGBQUAD want = c.color != nullptr ? c.color(pFrom[0]) : RGBQUAD{pFrom[0], pFrom[1], pFrom[2], 0};
                const uint8_t* p = &got[cbTo * y + x * (c.wReadBack / 8)];
                // JPEG is lossy, hence the margin of 3. In an 8-bit result p[0] is an index, but
                // it can be compared as a shade because the reader's grey table maps each index to
                // itself.
                EXPECT_NEAR(p[0], want.rgbBlue, 3) << x << "," << y;
                if (c.wReadBack == 24) {
                    EXPECT_NEAR(p[1], want.rgbGreen, 3) << x << "," << y;
                    EXPECT_NEAR(p[2], want.rgbRed, 3) << x << "," << y;
                }
            }
        }
    }
}

TEST(JpegWrite, RefusedFramesAndFailedWrites)
{
    struct Case {
        const char* name;
        LONG cx, cy;
        WORD wBitCount;
    };
    // 65501 is one more than libjpeg's limit of 65500 for a side; a height of 1 keeps that frame's
    // buffer small.
    const Case cases[] = {
        {"16 bits", 8, 8, 16}, {"32 bits", 8, 8, 32}, {"4 bits", 8, 8, 4}, {"wider than JPEG allows", 65501, 1, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFOHEADER bih = MakeInfoHeader(c.cx, c.cy, c.wBitCount);
        // Only the 4-bit case gets a table, of 1 << 4 = 16 entries; 16 and 32 bits get none.
        Bytes format = BuildFormatBlock(bih, c.wBitCount <= 8 ? 1 << c.wBitCount : 0, GreyEntry);
        Bytes bits(DibStride(c.cx, c.wBitCount) * size_t(c.cy), 0);
        CTestSequence back;
        EXPECT_EQ(WriteAndReadBack(format, bits, &back), AVIERR_BADFORMAT);
    }
    ExpectFailedWritesCleanUp(WriteJpegFrame, "out.jpg");
}
