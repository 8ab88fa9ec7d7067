// BMP and DIB frames: the header forms the reader accepts, what it refuses, truncated and hostile
// files, and the exact bytes the writer produces.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Entry i is blue i, green 2i, red 3i and a zero reserved byte, each cut to 8 bits: entry 100 is
// 100, 200, 44. Neighbouring entries differ, so a table read from the wrong offset shows up in a
// comparison. A count of 0 gives an empty table.
Bytes Palette(int c)
{
    Bytes b;
    for (int i = 0; i < c; i++)
        b.insert(b.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), 0});
    return b;
}

// Byte i is seed + 7i modulo 256. As 7 is odd, 256 bytes in a row are all different, so rows that
// are shifted, swapped or cut cannot pass for the right ones. With 8-byte rows and seed 1 the rows
// start with 1, 57 and 113; pad bytes hold ramp values too.
Bytes Ramp(size_t cb, uint8_t seed = 1)
{
    Bytes b(cb);
    for (size_t i = 0; i < cb; i++)
        b[i] = uint8_t(seed + 7 * i);
    return b;
}

// A core-header (12-byte) bitmap with 3-byte colour entries.
Bytes BuildCoreBmp(uint16_t width, uint16_t height, uint16_t bitCount, const Bytes& triples, const Bytes& rows)
{
    Bytes b = {'B', 'M'};
    // 26 is the 14-byte file header plus the 12-byte core header. The same sum without the rows
    // gives bfOffBits below, so the two must change together if anything is put between the table
    // and the rows.
    PutDword(&b, uint32_t(26 + triples.size() + rows.size()));
    PutDword(&b, 0);
    PutDword(&b, uint32_t(26 + triples.size()));
    PutDword(&b, 12);
    // A core header stores width and height as 16-bit words, where the 40-byte header has 32-bit
    // values; writing dwords here would shift planes and bit count out of place.
    PutWord(&b, width);
    PutWord(&b, height);
    PutWord(&b, 1);
    PutWord(&b, bitCount);
    b.insert(b.end(), triples.begin(), triples.end());
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// Copies the frame's whole format block, the header and whatever follows it, by the length the
// frame itself records. A wrong m_cbFormat therefore shows as a difference in content or size. The
// frame must already hold a format.
Bytes FormatBytes(CTestSequence& seq)
{
    const BYTE* pb = reinterpret_cast<const BYTE*>(seq->m_frame.m_lpFormat);
    return Bytes(pb, pb + seq->m_frame.m_cbFormat);
}

}  // namespace

TEST(BmpRead, AcceptsEveryHeaderForm)
{
    BITMAPINFOHEADER bih8 = MakeInfoHeader(5, 3, 8);  // rows of 8 bytes
    BITMAPINFOHEADER bih20 = bih8;
    // 20 entries make a table of 80 bytes instead of 1024, so the rows start at 14 + 40 + 80 =
    // 134. A reader that assumed a full table would take pixels for colours.
    bih20.biClrUsed = 20;
    BITMAPINFOHEADER bih108 = MakeInfoHeader(3, 2, 24);  // rows of 12 bytes
    bih108.biSize = 108;
    BITMAPINFOHEADER bih24 = MakeInfoHeader(3, 2, 24);
    bih24.biSizeImage = 24;
    Bytes rows8 = Ramp(24), rows24 = Ramp(24, 9);
    Bytes triples(256 * 3);
    for (size_t i = 0; i < triples.size(); i++)
        triples[i] = uint8_t(i * 5);

    // cbHeader and cColors are what the frame must hold after the read, not what the file holds:
    // the core file has a 12-byte header, yet its frame is expected to have one of 40 bytes.
    const struct {
        const char* name;
        Bytes file;
        DWORD cbHeader;
        DWORD cColors;
        Bytes rows;
    } aCases[] = {
        {"8-bit, no count: 256 entries", BuildBmpFile(bih8, Palette(256), rows8), 40, 256, rows8},
        {"8-bit, 20 entries, rows right after them", BuildBmpFile(bih20, Palette(20), rows8), 40, 20, rows8},
        {"108-byte header kept whole", BuildBmpFile(bih108, {}, rows24), 108, 0, rows24},
        {"24-bit, explicit size", BuildBmpFile(bih24, {}, rows24), 40, 0, rows24},
        {"core header, 256 triples", BuildCoreBmp(5, 3, 8, triples, rows8), 40, 256, rows8},
    };
    for (const auto& c : aCases) {
        CTestSequence seq;
        // Taken once seq exists and before the read, so the leak check measures the read alone.
        ResourceSnapshot before = TakeSnapshot();
        // An assertion rather than an expectation, because the lines below look into the frame's
        // header, which is only there after a successful read.
        ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, c.file), S_OK) << c.name;
        ExpectNoLeaks(before, seq);
        const BITMAPINFOHEADER& h = seq.Header();
        EXPECT_EQ(h.biSize, c.cbHeader) << c.name;
        EXPECT_EQ(h.biClrUsed, c.cColors) << c.name;
        EXPECT_EQ(h.biSizeImage, c.rows.size()) << c.name;
        // Table entries take four bytes in the frame even where the file had three: 40 + 4 × 256 =
        // 1064 for the core file, 40 + 80 = 120 for 20 entries.
        EXPECT_EQ(seq->m_frame.m_cbFormat, LONG(c.cbHeader + 4 * c.cColors)) << c.name;
        EXPECT_EQ(seq.Bits(), c.rows) << c.name;
        // The header bytes beyond the first 40 and the table are those of the file.
        size_t cbInFile = c.file.size() - c.rows.size() - 14 - 40;
        // Byte 14 is the low byte of the header size, 12 for a core file. Its triples are widened
        // on reading, so its format cannot match the file byte for byte and is left out here. For
        // the others the comparison starts at 14 + 40 = 54; with 20 entries it covers 80 bytes.
        if (c.file[14] != 12) {
            Bytes format = FormatBytes(seq);
            EXPECT_EQ(Bytes(format.begin() + 40, format.end()),
                      Bytes(c.file.begin() + 54, c.file.begin() + 54 + long(cbInFile)))
                << c.name;
        }
    }
}

// Blue rises, green falls and red rises at half the pace, so swapped channels or a wrong step
// through the triples give a mismatch. Entry 10 is 10, 245, 5: it starts at byte 30 of the file's
// table and at byte 40 of the frame's. The reserved byte has no source in the file and must be 0.
TEST(BmpRead, CoreHeaderTriplesBecomeQuads)
{
    Bytes triples;
    for (int i = 0; i < 256; i++)
        triples.insert(triples.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, BuildCoreBmp(5, 3, 8, triples, Ramp(24))), S_OK);
    EXPECT_EQ(seq.Header().biWidth, 5);
    EXPECT_EQ(seq.Header().biHeight, 3);
    EXPECT_EQ(seq.Header().biPlanes, 1);
    for (int i = 0; i < 256; i++) {
        const RGBQUAD& q = seq.Colors()[i];
        EXPECT_EQ(q.rgbBlue, uint8_t(i));
        EXPECT_EQ(q.rgbGreen, uint8_t(255 - i));
        EXPECT_EQ(q.rgbRed, uint8_t(i / 2));
        EXPECT_EQ(q.rgbReserved, 0);
    }
}

// Rows start at bfOffBits when it lies past the header and table (the gap holds 0xEE, which would
// show as pixels), right after the table when it is 0 or inside them, and a bfOffBits past the end
// of the file is a read error.
TEST(BmpRead, RowsStartAtTheirOffset)
{
    BITMAPINFOHEADER bih8 = MakeInfoHeader(4, 2, 8);
    // Two entries are 8 bytes, so without a gap the table spans offsets 54 to 61 and the rows
    // start at 62. The cases below choose their offsets around these numbers.
    bih8.biClrUsed = 2;
    BITMAPINFOHEADER bih24 = MakeInfoHeader(2, 2, 24);  // rows of 8 bytes
    BITMAPINFOHEADER bihV5 = MakeInfoHeader(2, 2, 24);
    bihV5.biSize = 124;
    BITMAPINFOHEADER bihRle = MakeInfoHeader(4, 1, 8);
    bihRle.biCompression = 1;
    bihRle.biClrUsed = 2;
    Bytes rle = {4, 1, 0, 1};  // four pixels of index 1, end of bitmap
    // Overwrites the dword at offset 10, which is bfOffBits. The file comes in by value, so plain8
    // can serve several cases and stays unchanged.
    auto withOffBits = [](Bytes file, uint32_t dwOffBits) {
        std::memcpy(file.data() + 10, &dwOffBits, 4);
        return file;
    };
    Bytes rows8 = Ramp(8), rows24 = Ramp(16);
    Bytes plain8 = BuildBmpFile(bih8, Palette(2), rows8);
    // The last argument of BuildBmpFile is the length of the gap. plain8 has 14 + 40 + 8 + 8 = 70
    // bytes: offset 58 falls inside its table, 71 is past its end, and 66 leaves 4 of the 8 bytes
    // the rows need.
    struct Case {
        const char* name;
        Bytes file;
        HRESULT hr;
        Bytes bits;
    } cases[] = {
        {"8-bit, a gap after the table", BuildBmpFile(bih8, Palette(2), rows8, 6), S_OK, rows8},
        {"24-bit, a gap after the header", BuildBmpFile(bih24, {}, rows24, 12), S_OK, rows24},
        {"24-bit V5 header, masks repeated after it", BuildBmpFile(bihV5, {}, rows24, 16), S_OK, rows24},
        {"8-bit run-length data after a gap", BuildBmpFile(bihRle, Palette(2), rle, 5), S_OK, {1, 1, 1, 1}},
        {"bfOffBits 0: rows after the table", withOffBits(plain8, 0), S_OK, rows8},
        {"bfOffBits inside the table: rows after it", withOffBits(plain8, 14 + 40 + 4), S_OK, rows8},
        {"bfOffBits past the end of the file", withOffBits(plain8, uint32_t(plain8.size()) + 1), AVIERR_FILEREAD, {}},
        {"bfOffBits leaving too few bytes for the rows", withOffBits(plain8, uint32_t(plain8.size()) - 4), AVIERR_FILEREAD, {}},
        {"run-length data past the end of the file", withOffBits(BuildBmpFile(bihRle, Palette(2), rle), 1000), AVIERR_FILEREAD, {}},
    };
    for (const Case& c : cases) {
        CTestSequence seq;
        ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, c.file), c.hr) << c.name;
        if (c.hr == S_OK) {
            EXPECT_EQ(seq.Bits(), c.bits) << c.name;
        }
    }
}

TEST(BmpRead, ShortImageSizeIsRaisedToTheRows)
{
    // Three pixels of 3 bytes are 9, padded to 12 a row, so two rows take 24 bytes. The 18 set
    // below is 2 × 9, a size that leaves the padding out; a reader that believed it would leave
    // the last 6 bytes unread.
    BITMAPINFOHEADER bih = MakeInfoHeader(3, 2, 24);
    bih.biSizeImage = 18;  // unpadded rows: the header describes 24 bytes
    Bytes rows = Ramp(24);
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, BuildBmpFile(bih, {}, rows)), S_OK);
    EXPECT_EQ(seq.Header().biSizeImage, 24u);
    EXPECT_EQ(seq.Bits(), rows);
    Bytes file = BuildBmpFile(bih, {}, Bytes(18, 1));  // and only 18 bytes there: a short file
    EXPECT_EQ(ReadFromBytes(&seq, ReadBmpFrame, file), AVIERR_FILEREAD);
}

TEST(BmpRead, RefusesBadAndHostileHeaders)
{
    // Starts from a good 4 × 2 header at 8 bits with a full table and 8 bytes of rows, and applies
    // one change before the file is built, so the change alone accounts for the refusal. The
    // parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
    auto With = [](void (*change)(BITMAPINFOHEADER*)) {
        BITMAPINFOHEADER bih = MakeInfoHeader(4, 2, 8);
        change(&bih);
        return BuildBmpFile(bih, Palette(256), Ramp(8));
    };
    Bytes core1 = BuildCoreBmp(4, 2, 8, {}, {});  // 26 bytes: the 40 info-header bytes are not there
    // The expected code depends on the kind of fault: AVIERR_BADFORMAT for a form the reader does
    // not take, AVIERR_MEMORY for sizes that are impossible or overflow, AVIERR_FILEREAD for
    // believable sizes the file cannot supply. For instance 0x40000001 entries of 4 bytes come to
    // 0x100000004, which 32 bits would cut to 4, while 0x100000 entries are a possible 4 MB table
    // that is not in the file.
    const struct {
        const char* name;
        Bytes file;
        HRESULT hr;
    } aCases[] = {
        {"header size 20", With([](BITMAPINFOHEADER* p) { p->biSize = 20; }), AVIERR_BADFORMAT},
        {"RLE8 of 4 bits", With([](BITMAPINFOHEADER* p) { p->biCompression = 1, p->biBitCount = 4; }), AVIERR_BADFORMAT},
        {"RLE4 of 8 bits", With([](BITMAPINFOHEADER* p) { p->biCompression = 2; }), AVIERR_BADFORMAT},
        {"bit fields of 8 bits", With([](BITMAPINFOHEADER* p) { p->biCompression = 3; }), AVIERR_BADFORMAT},
        {"bit fields of 24 bits", With([](BITMAPINFOHEADER* p) { p->biCompression = 3, p->biBitCount = 24; }),
         AVIERR_BADFORMAT},
        {"JPEG", With([](BITMAPINFOHEADER* p) { p->biCompression = 4, p->biBitCount = 24; }), AVIERR_BADFORMAT},
        {"PNG", With([](BITMAPINFOHEADER* p) { p->biCompression = 5, p->biBitCount = 32; }), AVIERR_BADFORMAT},
        {"alpha bit fields", With([](BITMAPINFOHEADER* p) { p->biCompression = 6, p->biBitCount = 32; }),
         AVIERR_BADFORMAT},
        {"a kind not read, in a short file", [] {
             // The header asks for 4000 rows of 12000 bytes, 48,000,000 in all, and the file has
             // none of them. AVIERR_BADFORMAT is expected and not a read error, so the compression
             // must be judged before the missing rows are noticed.
             BITMAPINFOHEADER bih = MakeInfoHeader(4000, 4000, 24);
             bih.biCompression = 4;
             return BuildBmpFile(bih, {}, {});
         }(), AVIERR_BADFORMAT},
        {"0 bits", With([](BITMAPINFOHEADER* p) { p->biBitCount = 0; }), AVIERR_BADFORMAT},
        {"64 bits", With([](BITMAPINFOHEADER* p) { p->biBitCount = 64; }), AVIERR_BADFORMAT},
        {"3 bits", With([](BITMAPINFOHEADER* p) { p->biBitCount = 3; }), AVIERR_BADFORMAT},
        {"12 bits", With([](BITMAPINFOHEADER* p) { p->biBitCount = 12; }), AVIERR_BADFORMAT},
        {"31 bits", With([](BITMAPINFOHEADER* p) { p->biBitCount = 31; }), AVIERR_BADFORMAT},
        {"lowest height", With([](BITMAPINFOHEADER* p) { p->biHeight = LONG(0x80000000); }), AVIERR_MEMORY},
        {"negative height and width", With([](BITMAPINFOHEADER* p) { p->biHeight = -2, p->biWidth = -100; }),
         AVIERR_MEMORY},
        {"zero width", With([](BITMAPINFOHEADER* p) { p->biWidth = 0; }), AVIERR_MEMORY},
        {"negative width with a size", With([](BITMAPINFOHEADER* p) { p->biWidth = -4, p->biSizeImage = 8; }),
         AVIERR_BADFORMAT},
        {"absurd width", With([](BITMAPINFOHEADER* p) { p->biWidth = 0x7FFFFFFF; }), AVIERR_MEMORY},
        {"absurd height", With([](BITMAPINFOHEADER* p) { p->biHeight = 0x7FFFFFFF; }), AVIERR_MEMORY},
        {"absurd size", With([](BITMAPINFOHEADER* p) { p->biSizeImage = 0xFFFFFFF0; }), AVIERR_MEMORY},
        {"absurd header size", With([](BITMAPINFOHEADER* p) { p->biSize = 0xFFFFFFF0; }), AVIERR_MEMORY},
        {"table size overflows", With([](BITMAPINFOHEADER* p) { p->biClrUsed = 0x40000001; }), AVIERR_MEMORY},
        {"more entries than the file", With([](BITMAPINFOHEADER* p) { p->biClrUsed = 0x100000; }), AVIERR_FILEREAD},
        {"more rows than the file", With([](BITMAPINFOHEADER* p) { p->biHeight = 100000; }), AVIERR_FILEREAD},
        {"core header in a short file", core1, AVIERR_FILEREAD},
    };
    for (const auto& c : aCases) {
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(ReadFromBytes(&seq, ReadBmpFrame, c.file), c.hr) << c.name;
        ExpectNoLeaks(before, seq);
        // Counted while seq still exists, so a block left hanging in the frame after a refusal
        // would count as well as one that was lost.
        EXPECT_LE(PlatformLiveBlockCount(), before.cBlocks) << c.name << ": nothing allocated for a refused header";
    }
}

TEST(BmpRead, TruncatedFilesEndInReadErrors)
{
    BITMAPINFOHEADER bih = MakeInfoHeader(5, 3, 8);
    bih.biClrUsed = 16;
    Bytes file = BuildBmpFile(bih, Palette(16), Ramp(24));  // 14 + 40 + 64 + 24 = 142 bytes
    // 48 bytes are the 16 triples a 4-bit core file has. Its rows are 5 × 4 = 20 bits padded to 4
    // bytes, three of them making 12.
    Bytes triples(48, 3);
    Bytes core = BuildCoreBmp(5, 3, 4, triples, Ramp(12));  // 26 + 48 + 12 = 86 bytes
    // The cuts fall inside and at the edge of each part. For the plain file: 13 in the file
    // header, 53 in the info header, 54 before the table, 100 within it, 118 before the rows and
    // 141 one byte short. For the core file: 53 and 60 in the table, which spans 26 to 73, and 85
    // one byte short.
    const struct {
        const Bytes* pFile;
        size_t cb;
    } aCuts[] = {{&file, 0},  {&file, 13}, {&file, 14}, {&file, 53}, {&file, 54}, {&file, 100},
                 {&file, 118}, {&file, 141}, {&core, 53}, {&core, 60}, {&core, 85}};
    for (const auto& c : aCuts) {
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        Bytes cut(c.pFile->begin(), c.pFile->begin() + long(c.cb));
        EXPECT_EQ(ReadFromBytes(&seq, ReadBmpFrame, cut), AVIERR_FILEREAD) << c.cb;
        ExpectNoLeaks(before, seq);
    }
}

TEST(BmpRead, FailedAllocationsFreeEverything)
{
    BITMAPINFOHEADER bih = MakeInfoHeader(5, 3, 4);
    Bytes core = BuildCoreBmp(5, 3, 4, Bytes(48, 3), Ramp(12));
    Bytes file = BuildBmpFile(bih, Palette(16), Ramp(12));
    // Walks pointers, not copies, because the expectation below tells the two files apart by
    // address.
    for (const Bytes* pFile : {&file, &core})
        for (LONG n = 0; n < 3; n++) {
            CTestSequence seq;
            ResourceSnapshot before = TakeSnapshot();
            // n allocations succeed and the next one fails, so n = 0 fails the first. With n = 2
            // the plain file gets both blocks it needs, while the core file still fails on its
            // third.
            PlatformFailAllocationsAfter(n);
            HRESULT hr = ReadFromBytes(&seq, ReadBmpFrame, *pFile);
            // Switched off before anything is checked, so the failure stays confined to this one
            // read.
            PlatformFailAllocationsAfter(-1);
            // Plain files need two blocks, core files three: every earlier failure is AVIERR_MEMORY.
            EXPECT_EQ(hr, (pFile == &file && n == 2) ? S_OK : AVIERR_MEMORY) << n;
            ExpectNoLeaks(before, seq);
        }
}

TEST(BmpWrite, WritesHeaderFormatAndRowsAsGiven)
{
    CTempDir dir;
    CTestSequence seq;
    BITMAPINFOHEADER bih = MakeInfoHeader(3, 2, 24);
    bih.biSizeImage = 24;
    Bytes format = HeaderBytes(bih);
    seq.SetFormat(format);
    Bytes rows = Ramp(24);
    ResourceSnapshot before = TakeSnapshot();
    ASSERT_EQ(WriteToFile(&seq, WriteBmpFrame, dir.File("f.bmp"), rows), S_OK);
    ExpectNoLeaks(before, seq);

    // The file header spelled out in little-endian bytes: size 14 + 40 + 24 = 78, two reserved
    // words of 0, and rows at 14 + 40 = 54. Written by hand, it does not lean on the builder the
    // read tests use.
    Bytes expected = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    expected.insert(expected.end(), format.begin(), format.end());
    expected.insert(expected.end(), rows.begin(), rows.end());
    Bytes file = ReadFileBytes(dir.File("f.bmp"));
    EXPECT_EQ(file, expected);

    // What was written reads back as the same frame.
    CTestSequence back;
    ASSERT_EQ(ReadFromBytes(&back, ReadBmpFrame, file), S_OK);
    EXPECT_EQ(FormatBytes(back), format);
    EXPECT_EQ(back.Bits(), rows);
}

TEST(BmpWrite, KeepsAColourTableAndRefusesCompression)
{
    CTempDir dir;
    CTestSequence seq;
    BITMAPINFOHEADER bih = MakeInfoHeader(4, 1, 8);
    // Three entries give a format of 40 + 12 = 52 bytes. A writer that assumed 256 entries for 8
    // bits would put the rows in the wrong place.
    bih.biClrUsed = 3;
    Bytes format = HeaderBytes(bih);
    Bytes table = Palette(3);
    format.insert(format.end(), table.begin(), table.end());
    seq.SetFormat(format);
    ASSERT_EQ(WriteToFile(&seq, WriteBmpFrame, dir.File("p.dib"), {1, 2, 0, 1}), S_OK);
    Bytes file = ReadFileBytes(dir.File("p.dib"));
    ASSERT_EQ(file.size(), 14 + 52 + 4u);
    EXPECT_EQ(file[10], 66);  // bfOffBits after the 3 entries
    EXPECT_EQ(Bytes(file.begin() + 14, file.begin() + 66), format);

    // Offset 16 of the info header is the low byte of biCompression, after three 4-byte and two
    // 2-byte fields. Nothing else changes, so the refusal comes from the compression alone.
    format[16] = 1;  // BI_RLE8
    seq.SetFormat(format);
    // Taken after SetFormat, so replacing the format does not enter into the comparison.
    ResourceSnapshot before = TakeSnapshot();
    EXPECT_EQ(WriteToFile(&seq, WriteBmpFrame, dir.File("r.bmp"), {1, 2, 0, 1}), AVIERR_BADFORMAT);
    ExpectNoLeaks(before, seq);  // the writer closed the file
}

TEST(BmpWrite, RefusesFramesItCannotWrite)
{
    const auto header = [](LONG width, LONG height, WORD bitCount, DWORD biSize) {
        BITMAPINFOHEADER bih = MakeInfoHeader(width, height, bitCount);
        bih.biSize = biSize;
        return HeaderBytes(bih);
    };
    // The full picture of 3 × 2 at 24 bits needs 2 × 12 = 24 bytes. Faults in the header give
    // AVIERR_BADFORMAT, faults in the buffer AVIERR_BADPARAM. The last case has height -2 and 23
    // bytes: the size needed must come from the absolute height for the missing byte to be
    // noticed.
    const struct {
        const char* name;
        Bytes format;
        size_t cbBits;
        HRESULT hr;
    } aCases[] = {
        {"no rows", header(3, 0, 24, 40), 12, AVIERR_BADFORMAT},
        {"width 0", header(0, 2, 24, 40), 12, AVIERR_BADFORMAT},
        {"bit count 0", header(3, 2, 0, 40), 12, AVIERR_BADFORMAT},
        {"a core-sized biSize", header(3, 2, 24, 12), 24, AVIERR_BADFORMAT},
        {"no pixel buffer", header(3, 2, 24, 40), 0, AVIERR_BADPARAM},
        {"a buffer one byte short", header(3, -2, 24, 40), 23, AVIERR_BADPARAM},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteUnderFormat(WriteBmpFrame, c.format, Bytes(c.cbBits, 1), "r.bmp"), c.hr);
    }
}

namespace {

// A BMP file of run-length data: a 40-byte header, cColors entries, the codes.
Bytes BuildRleBmp(LONG width, LONG height, WORD wBitCount, int cColors, const Bytes& codes, bool fSized = true)
{
    BITMAPINFOHEADER bih = MakeInfoHeader(width, height, wBitCount);
    // 1 is BI_RLE8 and 2 is BI_RLE4. Any depth other than 8 is marked as RLE4, so callers should
    // pass only 8 or 4.
    bih.biCompression = wBitCount == 8 ? 1 : 2;
    bih.biClrUsed = DWORD(cColors);
    // Without fSized the size stays 0, and the reader has to take the codes up to the end of the
    // file.
    bih.biSizeImage = fSized ? DWORD(codes.size()) : 0;
    return BuildBmpFile(bih, Palette(cColors), codes);
}

// Bit-field pixels under a 40-byte header with the three masks after it, or under a V5 header
// (biSize 124) holding all four.
Bytes BuildBitFieldsBmp(LONG width, LONG height, WORD wBitCount, const DWORD adwMask[4], const Bytes& rows, bool fV5)
{
    BITMAPINFOHEADER bih = MakeInfoHeader(width, height, wBitCount);
    bih.biCompression = 3;
    bih.biSize = fV5 ? 124 : 40;
    Bytes masks;
    // Masks go in the order red, green, blue, alpha; the fourth is used only with fV5.
    for (int i = 0; i < (fV5 ? 4 : 3); i++)
        PutDword(&masks, adwMask[i]);
    // Under a 40-byte header the masks take the place of the colour table, directly after the
    // header. A V5 header has its mask fields at its own offset 40, so there they are copied over
    // the finished file at 14 + 40, and its size does not change.
    Bytes file = BuildBmpFile(bih, fV5 ? Bytes() : masks, rows);
    if (fV5)
        std::copy(masks.begin(), masks.end(), file.begin() + 14 + 40);
    return file;
}

// Row 0 is the bottom row, as the frames are bottom-up. With a stride of 8, row 1 is bytes 8 to
// 15. Nothing is checked here: y must be a row the frame has.
Bytes RowBytes(const Bytes& bits, DWORD cbStride, LONG y) { return Bytes(bits.begin() + long(cbStride) * y, bits.begin() + long(cbStride) * (y + 1)); }

}  // namespace

TEST(BmpRead, RunLengthDataBecomeRowsWithTheirTable)
{
    // 5 × 3 at 8 bits: a run, an absolute run, end of line, a move, end of bitmap.
    Bytes rle8 = BuildRleBmp(5, 3, 8, 6, {3, 2, 0, 3, 4, 5, 1, 0, 0, 0, 2, 1, 0, 2, 2, 0, 1, 3, 0, 1});
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, rle8), S_OK);
    EXPECT_EQ(seq.Header().biCompression, DWORD(BI_RGB));
    EXPECT_EQ(seq.Header().biBitCount, 8);
    // The size of the decoded rows, 3 × 8 bytes, and not the 20 bytes of codes the file gave as
    // its image size.
    EXPECT_EQ(seq.Header().biSizeImage, 24u);
    EXPECT_EQ(seq.Header().biClrUsed, 6u);
    EXPECT_EQ(seq.Header().biSize, 40u);
    EXPECT_EQ(seq->m_frame.m_cbFormat, 40 + 24);
    EXPECT_EQ(memcmp(seq.Colors(), Palette(6).data(), 24), 0);
    Bytes bits = seq.Bits();
    EXPECT_EQ(RowBytes(bits, 8, 0), (Bytes{2, 2, 2, 4, 5, 0, 0, 0}));  // the absolute run's 1 is past the row
    // Two 1s, then a move of 2 right and 0 up from column 2 to column 4, where the 3 goes. The
    // skipped columns 2 and 3 stay 0. The codes end there, so the next row is all 0.
    EXPECT_EQ(RowBytes(bits, 8, 1), (Bytes{1, 1, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(RowBytes(bits, 8, 2), Bytes(8, 0));

    // 5 × 2 at 4 bits, no biSizeImage: the codes run to the end of the file; a 4-bit frame (widened
    // to 8 bits by the cache, not the reader).
    Bytes rle4 = BuildRleBmp(5, 2, 4, 16, {5, 0x12, 0, 0, 0, 3, 0xAB, 0xC0, 0, 1}, false);
    // Reads into a sequence that already holds a frame, so the new frame must replace the old one
    // completely.
    ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, rle4), S_OK);
    EXPECT_EQ(seq.Header().biBitCount, 4);
    bits = seq.Bits();
    // A run of five from 0x12 alternates its nibbles: 1, 2, 1, 2, 1. The last pixel fills only the
    // high half of its byte, giving 0x10.
    EXPECT_EQ(RowBytes(bits, 4, 0), (Bytes{0x12, 0x12, 0x10, 0}));
    EXPECT_EQ(RowBytes(bits, 4, 1), (Bytes{0xAB, 0xC0, 0, 0}));

    // Offset 34 in a file is the low byte of biSizeImage, 14 + 20; setting it to 200 claims more
    // codes than the 80-byte file can hold. The 30000 × 30000 frame would take 900,000,000 bytes
    // for two bytes of codes, and is expected to fail although those codes end properly.
    const struct {
        const char* name;
        Bytes file;
        HRESULT hr;
    } refusals[] = {
        {"top-down run-length data", BuildRleBmp(5, -3, 8, 6, {0, 1}), AVIERR_BADFORMAT},
        {"codes that end before the end of the bitmap", BuildRleBmp(5, 3, 8, 6, {3, 2, 0, 0}), AVIERR_FILEREAD},
        {"a size past the file", [] { Bytes f = BuildRleBmp(5, 3, 8, 6, {0, 1}); f[34] = 200; return f; }(),
         AVIERR_FILEREAD},
        {"a frame the codes cannot fill", BuildRleBmp(30000, 30000, 8, 2, {0, 1}), AVIERR_FILEREAD},
    };
    for (const auto& c : refusals) {
        ResourceSnapshot before = TakeSnapshot();
        EXPECT_EQ(ReadFromBytes(&seq, ReadBmpFrame, c.file), c.hr) << c.name;
        ExpectNoLeaks(before, seq);
    }
}

TEST(BmpRead, BitFieldPixelsBecome24Or32BitFrames)
{
    const DWORD k565[4] = {0xF800, 0x07E0, 0x001F, 0};
    const DWORD k444[4] = {0x0F00, 0x00F0, 0x000F, 0};
    const DWORD kBgra[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    const DWORD kRgbx[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0};
    // In 5-6-5 the bytes 00 F8 are 0xF800, pure red, and must become 0, 0, 255: full scale in 5
    // bits becomes full scale in 8. Two pixels of 3 bytes are padded with two zeros. In the last
    // case red is the lowest byte, so 1, 2, 3, 4 turns into 3, 2, 1, 0, and the byte no mask
    // covers is dropped.
    const struct {
        const char* name;
        LONG height;
        WORD wBitCount;
        const DWORD* pdwMask;
        bool fV5;
        Bytes rows;      // as the file holds them
        Bytes expected;  // the frame's rows, bottom-up
    } cases[] = {
        {"5-6-5", 2, 16, k565, false, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF},
         {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0}},
        {"4-4-4 top-down", -2, 16, k444, false, {0x00, 0x0F, 0x00, 0x00, 0xF0, 0x00, 0x0F, 0x00},
         {0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0}},
        {"8-8-8-8 in a V5 header", 1, 32, kBgra, true, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"red first, no alpha", 1, 32, kRgbx, false, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 0, 7, 6, 5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTestSequence seq;
        ResourceSnapshot before = TakeSnapshot();
        ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, BuildBitFieldsBmp(2, c.height, c.wBitCount, c.pdwMask, c.rows, c.fV5)),
                  S_OK);
        ExpectNoLeaks(before, seq);
        // The frame is plain RGB whatever the file had: a V5 header shrinks to 40 bytes, and no
        // masks are kept behind it.
        EXPECT_EQ(seq.Header().biSize, 40u);
        EXPECT_EQ(seq.Header().biCompression, DWORD(BI_RGB));
        EXPECT_EQ(seq.Header().biBitCount, c.wBitCount == 16 ? 24 : 32);
        EXPECT_EQ(seq.Header().biHeight, c.height < 0 ? -c.height : c.height);
        EXPECT_EQ(seq->m_frame.m_cbFormat, 40);
        EXPECT_EQ(seq.Bits(), c.expected);
    }
    // Two masks to refuse at 16 bits: 0xF00F for red is two separate groups of bits, and 0x1F0000
    // lies entirely above the 16 bits of a pixel.
    const DWORD kSplit[4] = {0xF00F, 0x00F0, 0, 0};
    const DWORD kWide[4] = {0x1F0000, 0x07E0, 0x001F, 0};
    for (const DWORD* pdwMask : {kSplit, kWide}) {
        CTestSequence seq;
        EXPECT_EQ(ReadFromBytes(&seq, ReadBmpFrame, BuildBitFieldsBmp(2, 1, 16, pdwMask, Bytes(4), false)), AVIERR_BADFORMAT);
    }
}

TEST(BmpRead, TopDownRowsComeBottomUp)
{
    for (WORD wBitCount : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(wBitCount);
        // A width of 5 gives padded rows at every depth here except 32 bits, and four rows that
        // differ make a wrong row order visible.
        LONG cx = 5, cy = 4;
        DWORD cbStride = DWORD(DibStride(cx, wBitCount));
        Bytes rows = Ramp(cbStride * DWORD(cy), uint8_t(wBitCount));
        int cColors = wBitCount <= 8 ? 1 << wBitCount : 0;
        // The same picture is stored once in each direction, the second with a negative height and
        // its rows reversed. Both reads must give the same format and the same bits, so a top-down
        // file leaves no trace in the frame.
        CTestSequence up, down;
        ASSERT_EQ(ReadFromBytes(&up, ReadBmpFrame, BuildBmpFile(MakeInfoHeader(cx, cy, wBitCount), Palette(cColors), rows)),
                  S_OK);
        ASSERT_EQ(ReadFromBytes(&down, ReadBmpFrame,
                                BuildBmpFile(MakeInfoHeader(cx, -cy, wBitCount), Palette(cColors), Flipped(rows, cy))),
                  S_OK);
        EXPECT_EQ(down.Header().biHeight, cy);
        EXPECT_EQ(FormatBytes(down), FormatBytes(up));
        EXPECT_EQ(down.Bits(), up.Bits());
    }
}

// The 12-byte core header is known from its size before more bytes are read: a 1-bit image of
// 8 × 2 takes 40 bytes in all.
TEST(BmpRead, SmallCoreFilesNeedOnlyTheirOwnBytes)
{
    // 14 + 12 + 6 + 8 = 40 bytes, fewer than the 54 that the file header and a 40-byte info header
    // would take. A reader that first fetched a full info header would fail on this good file.
    Bytes file = BuildCoreBmp(8, 2, 1, {0, 0, 0, 255, 255, 255}, {0xF0, 0, 0, 0, 0x0F, 0, 0, 0});
    ASSERT_EQ(file.size(), 40u);
    CTestSequence seq;
    ASSERT_EQ(ReadFromBytes(&seq, ReadBmpFrame, file), S_OK);
    EXPECT_EQ(seq.Header().biBitCount, 1);
    EXPECT_EQ(seq.Bits(), (Bytes{0xF0, 0, 0, 0, 0x0F, 0, 0, 0}));
    for (size_t cb = 0; cb < file.size(); cb++)
        EXPECT_EQ(ReadFromBytes(&seq, ReadBmpFrame, Bytes(file.begin(), file.begin() + long(cb))), AVIERR_FILEREAD) << cb;
}
