// The stream interface: reading frames and their formats, setting the format, and writing frames
// with every refusal in its order.
#include "com_fixtures.h"

#include <algorithm>
#include <unistd.h>

TEST(Stream, ReadServesOneFrameAndItsSize)
{
    // Positions count from 0 and file numbers from 1, so position n holds the pixels made with
    // seed n + 1.
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 3);  // 2 x 2 at 24 bits: 16 bytes of rows
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("take0001.bmp")));
    // A read returns one frame however many samples are asked for. A buffer that is too small
    // still learns the 16 bytes needed but leaves the sample count alone, while a position outside
    // the stream is a success with 0 bytes and 0 samples.
    struct Case {
        const char* pszName;
        LONG lStart, lSamples;
        bool fBuffer;
        LONG cbBuffer;
        HRESULT hr;
        LONG lBytes, lSamplesOut;  // -7: not touched
    } s_aCases[] = {
        {"a whole frame", 1, 1, true, 16, S_OK, 16, 1},
        {"five samples asked", 1, 5, true, 100, S_OK, 16, 1},
        {"no samples asked", 1, 0, true, 16, S_OK, 16, 1},
        {"a size query", 2, 1, false, 0, S_OK, 16, 1},
        {"a null buffer with a size", 2, 1, false, 100, S_OK, 16, 1},
        {"one byte short", 0, 1, true, 15, AVIERR_BUFFERTOOSMALL, 16, -7},
        {"a negative size", 0, 1, true, -1, AVIERR_BUFFERTOOSMALL, 16, -7},
        {"at the length", 3, 1, true, 16, S_OK, 0, 0},
        {"before the start", -1, 1, true, 16, S_OK, 0, 0},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        // The real buffer is always larger than a frame, and the size passed to Read is a separate
        // value. An overrun would thus show up as a changed fill byte.
        Bytes buf(200, 0xEE);
        LONG lBytes = -7, lSamples = -7;
        EXPECT_EQ(s.pStream->Read(c.lStart, c.lSamples, c.fBuffer ? buf.data() : nullptr, c.cbBuffer, &lBytes,
                                  &lSamples),
                  c.hr);
        EXPECT_EQ(lBytes, c.lBytes);
        EXPECT_EQ(lSamples, c.lSamplesOut);
        bool fCopied = c.hr == S_OK && c.fBuffer && c.lBytes > 0;
        // The comparison must come out false where nothing was to be copied, so it also catches a
        // frame written on a refusal or a size query.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16) == DibRows(2, 2, 24, int(1 + c.lStart)), fCopied);
        EXPECT_EQ(buf[16], 0xEE);
    }
    EXPECT_EQ(s.pStream->Read(0, 1, nullptr, 0, nullptr, nullptr), S_OK);  // no outputs asked
}

TEST(Stream, ReadFormatReportsTheWholeSizeAndEachFramesOwnFormat)
{
    CTempDir dir;
    // Four colours of 4 bytes follow the 40-byte header, so this format is 56 bytes long; the
    // 24-bit one has no colour table and is 40.
    Bytes format8 = DibFormat(3, 2, 8, 4);
    WriteFileBytes(dir.File("mix1.bmp"), SmallBmp(2, 2, 1));
    WriteFileBytes(dir.File("mix2.bmp"), BmpFile(format8, DibRows(3, 2, 8, 2)));
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("mix1.bmp")));
    EXPECT_EQ(ReadFormatBytes(s.pStream, 0), DibFormat(2, 2, 24, 0));
    EXPECT_EQ(ReadFormatBytes(s.pStream, 1), format8);
    EXPECT_EQ(ReadRows(s.pStream, 1), DibRows(3, 2, 8, 2));

    Bytes buf(60, 0xEE);
    // A short buffer is no error here, unlike in Read: 10 bytes are copied and cb comes back as
    // the full 56, so a caller can tell that it needs more room.
    LONG cb = 10;
    EXPECT_EQ(s.pStream->ReadFormat(1, buf.data(), &cb), S_OK);
    EXPECT_EQ(cb, 56);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, format8.begin()));
    EXPECT_EQ(buf[10], 0xEE);
    cb = -5;  // a negative size copies nothing
    EXPECT_EQ(s.pStream->ReadFormat(0, buf.data(), &cb), S_OK);
    EXPECT_EQ(cb, 40);
    EXPECT_EQ(buf[10], 0xEE);

    EXPECT_EQ(s.pStream->ReadFormat(0, buf.data(), nullptr), AVIERR_BADPARAM);
    // Past the last frame is no frame (this once tried to open the next file).
    cb = 33;
    EXPECT_EQ(s.pStream->ReadFormat(2, buf.data(), &cb), AVIERR_BADPARAM);
    EXPECT_EQ(cb, 33);
}

// Each frame is a whole image in its own file, so a position inside the run is its own answer
// whatever is searched for. The files f00 to f09 give positions 0 to 9; outside them the answer is
// -1.
TEST(Stream, FindSampleIgnoresTheFlags)
{
    CTempDir dir;
    WriteBmpRun(dir, "f", 2, 0, 9);
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("f00.bmp")));
    struct Case {
        LONG lPos;
        LONG lFlags;
        LONG lFound;
    } s_aCases[] = {{3, 0, 3}, {3, 1, 3}, {3, 0x1000, 3}, {0, 0, 0}, {9, 0, 9}, {10, 0, -1}, {-1, 0, -1}};
    for (const Case& c : s_aCases)
        EXPECT_EQ(s.pStream->FindSample(c.lPos, c.lFlags), c.lFound) << c.lPos;
}

TEST(Stream, SetFormatRefusesWhatNoWriterCouldRead)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("c0.bmp")));
    Bytes format = DibFormat(7, 5, 24, 0);
    ASSERT_EQ(s.SetFormat(format), S_OK);
    // The picture size goes into both descriptions at once, before a frame has been written.
    EXPECT_EQ(s.ps->m_avifi.dwWidth, 7u);
    EXPECT_EQ(s.ps->m_avifi.dwHeight, 5u);
    EXPECT_EQ(s.ps->m_avisi.rcFrame.right, 7);
    EXPECT_EQ(s.ps->m_avisi.rcFrame.bottom, 5);
    EXPECT_EQ(s.ps->m_lCached, -1);

    // One byte less than the 40 of a BITMAPINFOHEADER.
    Bytes shortFormat(39, 0);
    EXPECT_EQ(s.SetFormat(shortFormat), AVIERR_BADFORMAT);
    EXPECT_EQ(s.pStream->SetFormat(0, format.data(), -1), AVIERR_BADPARAM);
    EXPECT_EQ(s.pStream->SetFormat(0, nullptr, 40), AVIERR_BADPARAM);
    ASSERT_EQ(s.ps->m_cbWriteFormat, 40);  // a refused format leaves the last one
    EXPECT_EQ(memcmp(s.ps->m_lpWriteFormat, format.data(), 40), 0);

    // Running out of memory is unlike a refusal: the earlier format is gone by then. Pointer and
    // size are both cleared, so a later write sees that there is no format and doesn't use a stale
    // one.
    PlatformFailAllocationsAfter(0);
    EXPECT_EQ(s.SetFormat(format), AVIERR_MEMORY);
    PlatformFailAllocationsAfter(-1);
    EXPECT_EQ(s.ps->m_lpWriteFormat, nullptr);
    EXPECT_EQ(s.ps->m_cbWriteFormat, 0);
    EXPECT_EQ(s.Write(-1, DibRows(7, 5, 24, 0)), AVIERR_UNSUPPORTED);  // no format held
}

// Each row breaks one rule and every rule after it, so the result shows which comes first.
TEST(Stream, WriteRefusalsComeInTheirOrder)
{
    // The setups decide how far a write can get: no write access, write access without a format, a
    // usable format, and a format of width 0 whose frame size is 0. The last one serves to show
    // that a missing buffer is reported before an unusable format.
    enum Setup { kReadOnly, kNoFormat, kFormat, kZeroWidth };
    struct Case {
        const char* pszName;
        Setup setup;
        // The first position of the stream. With a start of 10 and no frames yet, position 9 lies
        // before the start.
        DWORD dwStart;
        const char* pszFile;
        LONG lStart, lSamples;
        DWORD dwFlags;
        bool fBuffer;
        LONG cbBuffer;
        HRESULT hr;
    } s_aCases[] = {
        {"read-only", kReadOnly, 0, "c0000.bmp", 5, 2, 0, false, 1, AVIERR_READONLY},
        {"no format", kNoFormat, 0, "c0000.bmp", 5, 2, 0, false, 1, AVIERR_UNSUPPORTED},
        {"a gap", kFormat, 0, "c0000.bmp", 1, 2, 0, false, 1, AVIERR_BADPARAM},
        {"before the first frame", kFormat, 10, "c0000.bmp", 9, 2, 0, false, 1, AVIERR_BADPARAM},
        {"two samples", kFormat, 0, "c0000.bmp", 0, 2, 0, false, 1, AVIERR_BADPARAM},
        {"no samples", kFormat, 0, "c0000.bmp", 0, 0, 0, false, 1, AVIERR_BADPARAM},
        {"not a key frame", kFormat, 0, "c0000.bmp", 0, 1, 0, false, 1, AVIERR_UNSUPPORTED},
        {"no buffer", kZeroWidth, 0, "c0000.bmp", 0, 1, AVIIF_KEYFRAME, false, 1, AVIERR_BADPARAM},
        {"a format of no rows", kZeroWidth, 0, "c0000.bmp", 0, 1, AVIIF_KEYFRAME, true, 1, AVIERR_BADFORMAT},
        {"one byte short", kFormat, 0, "c0000.bmp", 0, 1, AVIIF_KEYFRAME, true, 63, AVIERR_BUFFERTOOSMALL},
        {"a negative size", kFormat, 0, "c0000.bmp", 0, 1, AVIIF_KEYFRAME, true, -1, AVIERR_BUFFERTOOSMALL},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        CTempDir dir;
        OpenStream s;
        ASSERT_NO_FATAL_FAILURE(
            s.Create(dir.File(c.pszFile), c.setup == kReadOnly ? OF_CREATE | OF_READ : OF_CREATE | OF_WRITE, c.dwStart));
        if (c.setup == kFormat || c.setup == kZeroWidth) {
            // Five pixels take 15 bytes, padded to 16, so a frame needs 64 bytes and the case
            // passing 63 is exactly one short.
            LONG lWidth = c.setup == kFormat ? 5 : 0;  // 5 wide: 4 rows of 16 bytes
            ASSERT_EQ(s.SetFormat(DibFormat(lWidth, 4, 24, 0)), S_OK);
        }
        // The buffer really holds 100 bytes; the refusals for size come from the smaller number
        // passed to Write.
        Bytes buf(100, 1);
        LONG lSamples = -7, lBytes = -7;
        EXPECT_EQ(s.pStream->Write(c.lStart, c.lSamples, c.fBuffer ? buf.data() : nullptr, c.cbBuffer, c.dwFlags,
                                   &lSamples, &lBytes),
                  c.hr);
        // A refused write leaves the outputs, the length and the dirty flag as they were,
        // whichever rule it broke.
        EXPECT_EQ(lSamples, -7);
        EXPECT_EQ(lBytes, -7);
        EXPECT_EQ(s.ps->m_avisi.dwLength, 0u);
        EXPECT_EQ(s.ps->m_fDirty, FALSE);
        // The -A option lists hidden names as well, so a leftover temporary file would be noticed
        // too.
        EXPECT_EQ(CommandOutput("ls -A " + dir.Path()), "");  // no file was created
    }
}

TEST(Stream, ReadOnlyRefusesEveryWrite)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 2);
    // The sharing bits say nothing about the object's own access, so adding them to OF_READ must
    // not make it writable.
    for (DWORD dwMode : {DWORD(OF_READ), DWORD(OF_READ | OF_SHARE_DENY_WRITE)}) {
        OpenStream s;
        ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("take0001.bmp"), dwMode));
        Bytes rows = DibRows(2, 2, 24, 0);
        // Appending and replacing are both tried, since they name their frame in different ways.
        EXPECT_EQ(s.Write(-1, rows), AVIERR_READONLY);
        EXPECT_EQ(s.Write(0, rows), AVIERR_READONLY);
    }
    EXPECT_FALSE(FileExists(dir.File("take0003.bmp")));
}

TEST(Stream, AppendsAndReplacementsKeepBothLengths)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("clip0000.bmp")));
    Bytes format = DibFormat(3, 2, 24, 0);
    ASSERT_EQ(s.SetFormat(format), S_OK);
    // Three appends make files 0000 to 0002. A row of 3 pixels at 24 bits is 9 bytes, padded to
    // 12, so each write reports 24 bytes.
    for (int i = 0; i < 3; i++) {
        LONG lSamples = 0, lBytes = 0;
        Bytes rows = DibRows(3, 2, 24, i);
        ASSERT_EQ(s.pStream->Write(-1, 1, rows.data(), LONG(rows.size()), AVIIF_KEYFRAME, &lSamples, &lBytes), S_OK);
        EXPECT_EQ(lSamples, 1);
        EXPECT_EQ(lBytes, 24);
    }
    for (const char* psz : {"clip0000.bmp", "clip0001.bmp", "clip0002.bmp"})
        EXPECT_TRUE(FileExists(dir.File(psz))) << psz;
    EXPECT_EQ(s.ps->m_avisi.dwLength, 3u);
    EXPECT_EQ(s.ps->m_avifi.dwLength, 3u);

    // Reading frame 1 caches it; replacing it must not leave the old pixels cached.
    EXPECT_EQ(ReadRows(s.pStream, 1), DibRows(3, 2, 24, 1));
    ASSERT_EQ(s.Write(1, DibRows(3, 2, 24, 9)), S_OK);
    EXPECT_EQ(ReadRows(s.pStream, 1), DibRows(3, 2, 24, 9));
    // The replaced file must equal a freshly built one byte for byte, with nothing of the earlier
    // frame left in it.
    EXPECT_EQ(ReadFileBytes(dir.File("clip0001.bmp")), BmpFile(format, DibRows(3, 2, 24, 9)));
    EXPECT_EQ(s.ps->m_avisi.dwLength, 3u);
    EXPECT_FALSE(FileExists(dir.File("clip0003.bmp")));
}

TEST(Stream, FramesOfDifferentSizesEachKeepTheirFormat)
{
    CTempDir dir;
    // The widths 4, 9 and 1 double as pixel seeds, so a frame returned at the wrong position
    // differs in content as well as in size.
    const struct {
        LONG lWidth, lHeight;
        WORD wBits;
        DWORD cColors;
    } s_aFrames[] = {{4, 4, 24, 0}, {9, 3, 8, 256}, {1, 7, 32, 0}};
    {
        OpenStream s;
        ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("v00.bmp")));
        for (const auto& f : s_aFrames) {
            // The format held at the moment of a write goes into that frame's file, so changing it
            // for the next frame must not affect those already written.
            ASSERT_EQ(s.SetFormat(DibFormat(f.lWidth, f.lHeight, f.wBits, f.cColors)), S_OK);
            ASSERT_EQ(s.Write(-1, DibRows(f.lWidth, f.lHeight, f.wBits, f.lWidth)), S_OK);
        }
    }
    // A new object knows nothing of the writer and has to find the count, the formats and the
    // pixels in the files alone.
    OpenStream r;
    ASSERT_NO_FATAL_FAILURE(r.Open(dir.File("v00.bmp")));
    EXPECT_EQ(r.ps->m_avisi.dwLength, 3u);
    for (LONG n = 0; n < 3; n++) {
        const auto& f = s_aFrames[n];
        EXPECT_EQ(ReadFormatBytes(r.pStream, n), DibFormat(f.lWidth, f.lHeight, f.wBits, f.cColors)) << n;
        EXPECT_EQ(ReadRows(r.pStream, n), DibRows(f.lWidth, f.lHeight, f.wBits, f.lWidth)) << n;
    }
}

TEST(Stream, SuggestedBufferSizeIsTheLargestFrameWritten)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("b0.bmp")));
    // One row of 1000 pixels at 8 bits makes 1000 the least a write may pass; longer buffers are
    // accepted.
    ASSERT_EQ(s.SetFormat(DibFormat(1000, 1, 8, 0)), S_OK);  // rows of 1000 bytes
    // The largest size stands in the middle, so keeping the first or the last one would give 1000
    // or 2000. The value follows the bytes passed to Write, not the frame size of the format.
    for (size_t cb : {1000, 3000, 2000})
        ASSERT_EQ(s.Write(-1, Bytes(cb, 7)), S_OK);
    EXPECT_EQ(s.ps->m_avisi.dwSuggestedBufferSize, 3000u);
    EXPECT_EQ(s.ps->m_avifi.dwSuggestedBufferSize, 3000u);
}

TEST(Stream, NameWithoutDigitsTakesOneFrame)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("single.bmp")));
    ASSERT_EQ(s.SetFormat(DibFormat(2, 2, 24, 0)), S_OK);
    Bytes rows = DibRows(2, 2, 24, 0);
    EXPECT_EQ(s.Write(-1, rows), S_OK);
    // Position 1 equals the length and so is not a gap. The write fails because a name without
    // digits has no second file name to offer, and appending with -1 meets the same limit.
    EXPECT_EQ(s.Write(1, rows), AVIERR_FILEWRITE);
    EXPECT_EQ(s.Write(-1, rows), AVIERR_FILEWRITE);
    EXPECT_EQ(s.Write(0, rows), S_OK);  // replacing the one frame is fine
    EXPECT_EQ(s.ps->m_avisi.dwLength, 1u);
}

// A four-digit name holds numbers up to 9999: with frames from take0001 on, position 9998 is the
// last one that can be written.
TEST(Stream, FourDigitsHoldNineThousandNineHundredNinetyNine)
{
    CTempDir dir;
    Bytes frame = SmallBmp(2, 2, 0);
    // The files have to exist because opening counts them on disk. They share one small image, as
    // only their number matters here.
    for (int n = 1; n <= 9998; n++) {
        char sz[16];
        snprintf(sz, sizeof sz, "take%04d.bmp", n);
        WriteFileBytes(dir.File(sz), frame);
    }
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("take0001.bmp"), OF_WRITE));
    ASSERT_EQ(s.ps->m_avisi.dwLength, 9998u);
    Bytes rows = DibRows(2, 2, 24, 3);  // the format is the one decoded from frame 0
    // Position 9998 is file 1 + 9998 = 9999, the last number of four digits.
    EXPECT_EQ(s.Write(9998, rows), S_OK);
    EXPECT_EQ(ReadFileBytes(dir.File("take9999.bmp")), BmpFile(DibFormat(2, 2, 24, 0), rows));
    // Position 9999 equals the new length, so it would be a valid append, but it needs the number
    // 10000. The name must not grow to five digits.
    EXPECT_EQ(s.Write(9999, rows), AVIERR_FILEWRITE);
    EXPECT_EQ(s.Write(-1, rows), AVIERR_FILEWRITE);
    EXPECT_FALSE(FileExists(dir.File("take10000.bmp")));
    EXPECT_EQ(s.ps->m_avisi.dwLength, 9999u);
}

TEST(Stream, AFailedWriteChangesNothing)
{
    CTempDir dir;
    OpenStream s;
    // The extension is not checked on opening for creation or by SetFormat; the missing writer
    // shows only when a frame is written.
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("x0.webp")));  // no writer for the extension
    ASSERT_EQ(s.SetFormat(DibFormat(2, 2, 24, 0)), S_OK);
    EXPECT_EQ(s.Write(-1, DibRows(2, 2, 24, 0)), AVIERR_BADFORMAT);
    EXPECT_EQ(s.ps->m_avisi.dwLength, 0u);
    // Length, suggested size and dirty flag may change only once the file has been written, or a
    // failed append would count as a frame.
    EXPECT_EQ(s.ps->m_avifi.dwSuggestedBufferSize, 0u);
    EXPECT_EQ(s.ps->m_fDirty, FALSE);
}

namespace {

// Rows as a reader gives them from a file that stores pixels alone: pad bytes 0.
Bytes WithZeroPads(Bytes rows, LONG lWidth, LONG lHeight, WORD wBits)
{
    // Rows are padded to a multiple of 4 bytes. At 7 pixels of 24 bits, (168 + 31) / 32 * 4 gives
    // 24 bytes a row, of which 21 are pixels, so the last 3 are cleared. The bit counts passed in
    // here are 8 and 24, which make whole bytes.
    DWORD cbRow = ((DWORD(lWidth) * wBits + 31) / 32) * 4, cbPixels = DWORD(lWidth) * wBits / 8;
    for (LONG y = 0; y < lHeight; y++)
        std::fill(rows.begin() + y * cbRow + cbPixels, rows.begin() + (y + 1) * cbRow, 0);
    return rows;
}

// A 24-bit Targa file whose rows run from the top down, as ffmpeg writes them.
Bytes TopLeftTga(LONG lWidth, LONG lHeight, const Bytes& dibRows)
{
    Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutWord(&b, uint16_t(lWidth));
    PutWord(&b, uint16_t(lHeight));
    b.push_back(24);
    b.push_back(0x20);
    DWORD cbRow = ((DWORD(lWidth) * 24 + 31) / 32) * 4;
    // DIB rows are stored from the bottom up, so walking from the last to the first puts the top
    // row first. The padding is dropped on the way: for 7 pixels, 21 of each 24 bytes are copied.
    for (LONG y = lHeight - 1; y >= 0; y--)
        b.insert(b.end(), dibRows.begin() + y * cbRow, dibRows.begin() + y * cbRow + lWidth * 3);
    return b;
}

}  // namespace

// Plain rows (BMP, plain Targa and TIFF in either row order) are left in their file once the format
// is read, and go from there straight to the host's buffer, turned over and with red and blue
// exchanged where the file needs it; a repeated read of the same frame comes from the cache, and the
// file is closed whenever the frame is done with. Other frames are decoded whole, as always.
TEST(Stream, PlainRowsGoStraightFromTheFileToTheHost)
{
    struct Case {
        const char* name;
        const char* ext;
        LONG lWidth, lHeight;
        WORD wBits;
        // True when the rows in the file can serve as they are, so the file stays open between
        // reading the format and reading the rows.
        bool fLeftInFile;
    };
    // The cases decoded at once are those whose file rows don't have the DIB's length: 4-bit rows
    // are widened, and Targa rows of 7 pixels (21 bytes) or TIFF rows of 5 (15 bytes) lack the
    // padding. Eight pixels make 24 bytes and need none. BMP rows are already padded, so a width
    // of 7 is fine there.
    const Case cases[] = {
        {"BMP 24", "bmp", 7, 5, 24, true},         {"BMP 8", "bmp", 9, 300, 8, true},
        {"BMP 4, widened", "bmp", 9, 4, 4, false}, {"Targa bottom-up", "tga", 8, 6, 24, true},
        {"Targa top-down", "tga", 8, 6, 24, true}, {"Targa top-down, padded", "tga", 7, 3, 24, false},
        {"TIFF 24, runs of rows", "tif", 8, 6000, 24, true}, {"TIFF 8", "tif", 12, 5, 8, true},
        {"TIFF 24, padded", "tif", 5, 4, 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        DWORD cColors = c.wBits <= 8 ? 1u << c.wBits : 0;
        Bytes format = DibFormat(c.lWidth, c.lHeight, c.wBits, cColors);
        Bytes rows[2] = {DibRows(c.lWidth, c.lHeight, c.wBits, 1), DibRows(c.lWidth, c.lHeight, c.wBits, 2)};
        for (int n = 0; n < 2; n++) {
            std::string path = dir.File("f" + std::to_string(n) + "." + c.ext);
            bool fTopDownTga = std::string(c.name).find("Targa top-down") == 0;
            if (std::string(c.ext) == "bmp") {
                WriteFileBytes(path, BmpFile(format, rows[n]));
                if (c.wBits == 4) {  // the widened rows, as another object's cache makes them
                    OpenStream one;
                    ASSERT_NO_FATAL_FAILURE(one.Open(path));
                    rows[n] = ReadRows(one.pStream, 0);
                }
            } else if (fTopDownTga) {
                WriteFileBytes(path, TopLeftTga(c.lWidth, c.lHeight, rows[n]));
                // The file holds no pad bytes, so whatever DibRows put there can't come back and
                // the expected rows have zeros instead.
                rows[n] = WithZeroPads(rows[n], c.lWidth, c.lHeight, c.wBits);
            } else {
                // The handler's own writer makes these files, so the bottom-up Targa and the TIFF
                // cases test writer and reader together.
                OpenStream w;
                ASSERT_NO_FATAL_FAILURE(w.Create(path));
                ASSERT_EQ(w.SetFormat(format), S_OK);
                ASSERT_EQ(w.Write(0, rows[n]), S_OK);
                rows[n] = WithZeroPads(rows[n], c.lWidth, c.lHeight, c.wBits);
            }
        }
        // Taken after the files are made and their writers are gone. From here on, one extra open
        // file means rows left unread and none means the frame is done with.
        LONG cBase = PlatformOpenFileCount(), cLeft = c.fLeftInFile ? 1 : 0;
        {
            OpenStream s;
            ASSERT_NO_FATAL_FAILURE(s.Open(dir.File(std::string("f0.") + c.ext)));
            EXPECT_EQ(PlatformOpenFileCount(), cBase + cLeft);  // frame 0, read at the open
            // The colour table keeps the file's own size: a widened 4-bit frame still reports 16
            // colours, 40 + 64 = 104 bytes, while 8 bits give 40 + 1024.
            EXPECT_EQ(ReadFormatBytes(s.pStream, 1).size(), size_t(40 + 4 * (c.wBits == 4 ? 16 : cColors)));
            EXPECT_EQ(PlatformOpenFileCount(), cBase + cLeft);  // frame 1's file now, frame 0's closed
            // A refused buffer must leave the waiting rows usable, because the next read of the
            // same frame has to succeed.
            Bytes small(rows[1].size() - 1);
            EXPECT_EQ(s.pStream->Read(1, 1, small.data(), LONG(small.size()), nullptr, nullptr),
                      AVIERR_BUFFERTOOSMALL);
            // A plain comparison inside EXPECT_TRUE keeps a failure from printing both buffers,
            // which reach 144000 bytes in the largest case.
            EXPECT_TRUE(ReadRows(s.pStream, 1) == rows[1]);
            EXPECT_EQ(PlatformOpenFileCount(), cBase);
            EXPECT_TRUE(ReadRows(s.pStream, 1) == rows[1]) << "again, through the cache";
            // Frame 0's file was closed when frame 1 was asked for, before its rows were read, so
            // going back has to open it again.
            EXPECT_TRUE(ReadRows(s.pStream, 0) == rows[0]);
            EXPECT_EQ(PlatformOpenFileCount(), cBase);
            // Where rows are left in the file, this leaves frame 1's file open on purpose, so that
            // the end of the scope has to close it.
            ReadFormatBytes(s.pStream, 1);
        }
        EXPECT_EQ(PlatformOpenFileCount(), cBase) << "the file left open is closed with the object";
    }
}

// A file cut short after its format was read fails the read of its rows, and then every read, with
// nothing left open.
TEST(Stream, RowsLeftInAFileThatShrinksAreAReadError)
{
    CTempDir dir;
    // A row is 400 * 3 = 1200 bytes, already a multiple of 4, so a frame has 360000 bytes and the
    // read buffer below needs no room for padding.
    Bytes file = BmpFile(DibFormat(400, 300, 24, 0), DibRows(400, 300, 24, 1));  // past any file buffer
    WriteFileBytes(dir.File("f0.bmp"), file);
    WriteFileBytes(dir.File("f1.bmp"), file);
    LONG cBase = PlatformOpenFileCount();
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("f0.bmp")));
    // This opens f1.bmp and leaves its rows unread, so the cut below hits a file whose format is
    // already known.
    ReadFormatBytes(s.pStream, 1);
    // One missing byte is enough: the header still promises all rows, and the last one can no
    // longer be read in full.
    ASSERT_EQ(truncate(dir.File("f1.bmp").c_str(), off_t(file.size() - 1)), 0);
    Bytes rows(400 * 300 * 3);
    EXPECT_EQ(s.pStream->Read(1, 1, rows.data(), LONG(rows.size()), nullptr, nullptr), AVIERR_FILEREAD);
    EXPECT_EQ(PlatformOpenFileCount(), cBase);
    // The second read must fail as the first did. A success here would mean that the partly read
    // frame had been kept as a cached one.
    EXPECT_EQ(s.pStream->Read(1, 1, rows.data(), LONG(rows.size()), nullptr, nullptr), AVIERR_FILEREAD);
    EXPECT_EQ(PlatformOpenFileCount(), cBase);
}
