// Hosts that call in odd orders: a read between SetFormat and Write, a stream whose description
// starts past 0, formats read outside the sequence, formats set twice, writes after failed ones,
// many loads on one object, and error modes that must stay the host's. Every frame written is read
// back, and every call leaves nothing open or allocated beyond the object's blocks.
#include "com_fixtures.h"
#include "tests/support/read_ahead_runs.h"

#include <thread>
#include <unistd.h>

namespace {

const char* const kWriteExtensions[] = {"bmp", "pcx", "gif", "tif", "tga"};

std::string Numbered(const CTempDir& dir, const char* pszPrefix, int n, const char* pszExt)
{
    char sz[64];
    snprintf(sz, sizeof sz, "%s%04d.%s", pszPrefix, n, pszExt);
    return dir.File(sz);
}

// The frames a created stream wrote, as a new object reads them back.
struct ReadBack {
    Bytes format;
    Bytes rows;
};

ReadBack ReadFrame(const std::string& path, LONG n)
{
    OpenStream s;
    s.Open(path);
    if (s.pStream == nullptr)
        return {};
    return {ReadFormatBytes(s.pStream, n), ReadRows(s.pStream, n)};
}

}  // namespace

// A host that sets the format, reads a frame back as a preview, then writes, gets what it set (it
// once got a file in the previewed frame's format, with S_OK): for every writer, the file is the
// very one a host that never read writes.
TEST(HostileHost, AReadBetweenSetFormatAndWriteChangesNothingWritten)
{
    const Bytes format8 = DibFormat(20, 10, 8, 256);
    const Bytes format24 = DibFormat(64, 48, 24, 0);
    const Bytes rows24 = DibRows(64, 48, 24, 5);
    for (const char* pszExt : kWriteExtensions) {
        SCOPED_TRACE(pszExt);
        CTempDir dir;
        for (bool fPreview : {false, true}) {
            const char* pszPrefix = fPreview ? "previewed" : "plain";
            OpenStream s;
            ASSERT_NO_FATAL_FAILURE(s.Create(Numbered(dir, pszPrefix, 0, pszExt), OF_CREATE | OF_READWRITE));
            ASSERT_EQ(s.SetFormat(format8), S_OK);
            ASSERT_EQ(s.Write(-1, DibRows(20, 10, 8, 1)), S_OK);
            ASSERT_EQ(s.SetFormat(format24), S_OK);
            if (fPreview) {
                EXPECT_EQ(ReadFormatBytes(s.pStream, 0).size(), 40u + 256 * 4);
                EXPECT_EQ(ReadRows(s.pStream, 0).size(), 20u * 10);
            }
            ASSERT_EQ(s.Write(-1, rows24), S_OK);
        }
        Bytes plain = ReadFileBytes(Numbered(dir, "plain", 1, pszExt));
        EXPECT_FALSE(plain.empty());
        EXPECT_EQ(ReadFileBytes(Numbered(dir, "previewed", 1, pszExt)), plain);
        const Bytes header = ReadFrame(Numbered(dir, "previewed", 0, pszExt), 1).format;
        ASSERT_GE(header.size(), 40u);
        EXPECT_EQ(memcmp(header.data() + 4, format24.data() + 4, 8), 0);  // 64 x 48
    }
}

// The case as a host meets it: a sequence opened for writing, its frame 0 read as a preview after
// SetFormat, then the host's frame written over it.
TEST(HostileHost, APreviewOfTheOpenedSequenceIsNotWhatIsWritten)
{
    CTempDir dir;
    const Bytes preview = DibFormat(20, 10, 8, 256);
    WriteFileBytes(dir.File("a0000.bmp"), BmpFile(preview, DibRows(20, 10, 8, 1)));
    const Bytes format = DibFormat(64, 48, 24, 0);
    const Bytes rows = DibRows(64, 48, 24, 9);
    {
        OpenStream s;
        ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("a0000.bmp"), OF_READWRITE));
        ASSERT_EQ(s.SetFormat(format), S_OK);
        EXPECT_EQ(ReadFormatBytes(s.pStream, 0), preview);
        EXPECT_EQ(ReadRows(s.pStream, 0), DibRows(20, 10, 8, 1));
        ASSERT_EQ(s.Write(0, rows), S_OK);
        EXPECT_EQ(ReadFormatBytes(s.pStream, 0), format);  // the cache holds the new frame 0 after
        EXPECT_EQ(ReadRows(s.pStream, 0), rows);
    }
    EXPECT_EQ(ReadFileBytes(dir.File("a0000.bmp")), BmpFile(format, rows));
}

// A stream described as starting at 2 (copied from another stream's description) appends to the
// files that follow each other from the name it was opened with, and counts the frames written;
// it once wrote files 2, 5, 8 and 11 and reported a length of 12.
TEST(HostileHost, AppendsUnderANonZeroStartGoToConsecutiveFiles)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("o0000.bmp"), OF_CREATE | OF_WRITE, 2));
    const Bytes format = DibFormat(3, 2, 24, 0);
    ASSERT_EQ(s.SetFormat(format), S_OK);
    for (int n = 0; n < 4; n++)
        EXPECT_EQ(s.Write(-1, DibRows(3, 2, 24, n)), S_OK) << n;
    ASSERT_EQ(s.Write(3 + 2, DibRows(3, 2, 24, 7)), S_OK);  // positions count from the start: frame 3 again
    EXPECT_EQ(s.Write(1, DibRows(3, 2, 24, 0)), AVIERR_BADPARAM);  // before the first frame
    EXPECT_EQ(s.Write(2 + 5, DibRows(3, 2, 24, 0)), AVIERR_BADPARAM);  // a gap
    AVISTREAMINFOW si = {};
    ASSERT_EQ(s.pStream->Info(&si, sizeof si), S_OK);
    EXPECT_EQ(si.dwStart, 2u);
    EXPECT_EQ(si.dwLength, 4u);
    EXPECT_EQ(CommandOutput("ls " + dir.Path()), "o0000.bmp\no0001.bmp\no0002.bmp\no0003.bmp\n");
    for (int n = 0; n < 4; n++) {
        const Bytes rows = DibRows(3, 2, 24, n == 3 ? 7 : n);
        EXPECT_EQ(ReadFileBytes(Numbered(dir, "o", n, "bmp")), BmpFile(format, rows)) << n;
    }
}

// A frame number past the name's digits is refused, and no file is made for it.
TEST(HostileHost, AnAppendPastTheDigitsWritesNothing)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("c9.bmp"), OF_CREATE | OF_WRITE, 1));
    ASSERT_EQ(s.SetFormat(DibFormat(2, 2, 24, 0)), S_OK);
    ASSERT_EQ(s.Write(-1, DibRows(2, 2, 24, 0)), S_OK);
    EXPECT_EQ(s.Write(-1, DibRows(2, 2, 24, 0)), AVIERR_FILEWRITE);
    EXPECT_EQ(s.ps->m_avisi.dwLength, 1u);
    EXPECT_EQ(CommandOutput("ls " + dir.Path()), "c9.bmp\n");
}

// Positions outside the opened sequence are refused, even where a file of the same name stands
// beside it (position -1 once read a0000.bmp, and left it cached as if nothing were).
TEST(HostileHost, ReadFormatServesOnlyFramesOfTheSequence)
{
    CTempDir dir;
    WriteBmpRun(dir, "a", 4, 0, 3);
    WriteBmpRun(dir, "a", 4, 5, 5);
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("a0001.bmp")));
    ASSERT_EQ(s.ps->m_avisi.dwLength, 3u);
    const ResourceSnapshot before = TakeSnapshot();
    for (LONG lPos : {-1L, 3L, 4L, -2147483647L - 1, 2147483647L}) {
        Bytes buf(64, 0xEE);
        LONG cb = LONG(buf.size());
        EXPECT_EQ(s.pStream->ReadFormat(lPos, buf.data(), &cb), AVIERR_BADPARAM) << lPos;
        EXPECT_EQ(cb, 64) << lPos;
        EXPECT_EQ(buf[0], 0xEE) << lPos;
        EXPECT_EQ(s.ps->m_lCached, 0) << lPos;  // frame 0 stays cached
    }
    EXPECT_EQ(TakeSnapshot().cBlocks, before.cBlocks);
    for (LONG n = 0; n < 3; n++)
        EXPECT_EQ(ReadRows(s.pStream, n), DibRows(2, 2, 24, int(n) + 1)) << n;
}

// Reads before any format or frame, formats set twice, and writes after refused and failed writes.
TEST(HostileHost, OddOrdersOnACreatedStream)
{
    CTempDir dir;
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("w0000.tga"), OF_CREATE | OF_READWRITE));
    LONG cb = 8;
    Bytes buf(64, 0);
    EXPECT_EQ(s.pStream->ReadFormat(0, buf.data(), &cb), AVIERR_BADPARAM);  // nothing written yet
    LONG lBytes = -1, lSamples = -1;
    EXPECT_EQ(s.pStream->Read(0, 1, buf.data(), LONG(buf.size()), &lBytes, &lSamples), S_OK);
    EXPECT_EQ(lBytes, 0);
    EXPECT_EQ(lSamples, 0);
    EXPECT_EQ(s.Write(-1, DibRows(4, 4, 24, 0)), AVIERR_UNSUPPORTED);  // no format yet

    // The second format wins; the first is gone.
    ASSERT_EQ(s.SetFormat(DibFormat(9, 9, 8, 256)), S_OK);
    ASSERT_EQ(s.SetFormat(DibFormat(4, 4, 24, 0)), S_OK);
    EXPECT_EQ(s.Write(-1, DibRows(4, 4, 24, 0), 1, 0), AVIERR_UNSUPPORTED);       // not a key frame
    EXPECT_EQ(s.Write(-1, Bytes(10, 0)), AVIERR_BUFFERTOOSMALL);                  // too short
    ASSERT_EQ(s.Write(-1, DibRows(4, 4, 24, 1)), S_OK);
    EXPECT_EQ(ReadFrame(dir.File("w0000.tga"), 0).rows, DibRows(4, 4, 24, 1));

    // A write that its writer refuses leaves no file, and the next write takes its place.
    ASSERT_EQ(s.SetFormat(DibFormat(4, 4, 4, 16)), S_OK);
    EXPECT_EQ(s.Write(-1, DibRows(4, 4, 4, 2)), AVIERR_BADFORMAT);
    EXPECT_EQ(s.ps->m_avisi.dwLength, 1u);
    ASSERT_EQ(s.SetFormat(DibFormat(4, 4, 24, 0)), S_OK);
    ASSERT_EQ(s.Write(-1, DibRows(4, 4, 24, 3)), S_OK);
    EXPECT_EQ(s.ps->m_avisi.dwLength, 2u);
    EXPECT_EQ(ReadRows(s.pStream, 0), DibRows(4, 4, 24, 1));
    EXPECT_EQ(ReadRows(s.pStream, 1), DibRows(4, 4, 24, 3));
    EXPECT_EQ(CommandOutput("ls " + dir.Path()), "w0000.tga\nw0001.tga\n");
}

// One object loaded many times, over sequences of different sizes and formats, holds its two
// cache blocks and nothing more, and serves each sequence's own frames.
TEST(HostileHost, ManyLoadsOnOneObjectKeepNothingOfTheLastSequence)
{
    CTempDir dir;
    WriteBmpRun(dir, "small", 2, 0, 2);
    WriteFileBytes(dir.File("big00.bmp"), SmallBmp(40, 30, 4));
    IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
    ASSERT_NE(pFile, nullptr);
    CImageSequence* ps = SequenceOf(pFile);
    LONG cBlocks = PlatformLiveBlockCount();
    LONG cFiles = PlatformOpenFileCount();
    for (int i = 0; i < 200; i++) {
        bool fSmall = i % 3 != 0;
        if (i % 7 == 0) {
            EXPECT_EQ(LoadPath(pFile, dir.File("absent00.bmp"), OF_READ), AVIERR_FILEREAD);
        }
        ASSERT_EQ(LoadPath(pFile, dir.File(fSmall ? "small00.bmp" : "big00.bmp"), OF_READ), S_OK) << i;
        EXPECT_EQ(ps->m_avisi.dwLength, fSmall ? 3u : 1u);
        IAVIStream* pStream = nullptr;
        if (pFile->GetStream(&pStream, 0, 0) == S_OK) {
            EXPECT_EQ(ReadRows(pStream, 0), fSmall ? DibRows(2, 2, 24, 0) : DibRows(40, 30, 24, 4)) << i;
            pStream->Release();
        }
        EXPECT_LE(PlatformLiveBlockCount(), cBlocks + 2);
        EXPECT_EQ(PlatformOpenFileCount(), cFiles);
    }
    EXPECT_EQ(pFile->Release(), 0u);
    EXPECT_LE(PlatformLiveBlockCount(), cBlocks);
}

// The probes that keep error boxes away change the calling thread's error mode only, and give it
// back: a host's process-wide mode is never touched, whichever threads open and read at once.
TEST(HostileHost, ErrorModesStayTheHostsOnEveryThread)
{
    CTempDir dir;
    WriteBmpRun(dir, "e", 2, 0, 3);
    LONG cChanges = PlatformErrorModeChanges();
    UINT uProcessMode = GetErrorMode();
    auto host = [&](DWORD dwThreadMode, bool* pfOk) {
        SetThreadErrorMode(dwThreadMode, nullptr);
        *pfOk = true;
        for (int i = 0; i < 50; i++) {
            OpenStream s;
            s.Open(dir.File("e00.bmp"));
            if (s.pStream == nullptr || ReadRows(s.pStream, 3) != DibRows(2, 2, 24, 3) ||
                GetThreadErrorMode() != dwThreadMode)
                *pfOk = false;
        }
    };
    bool afOk[2] = {false, false};
    std::thread a(host, DWORD(SEM_FAILCRITICALERRORS), &afOk[0]);
    std::thread b(host, DWORD(0), &afOk[1]);
    a.join();
    b.join();
    EXPECT_TRUE(afOk[0]);
    EXPECT_TRUE(afOk[1]);
    EXPECT_EQ(GetErrorMode(), uProcessMode);
    EXPECT_EQ(PlatformErrorModeChanges(), cChanges);
}

// A frame whose decode fails leaves no blocks behind: the cache's blocks were grown for its
// header's claim (here 64 MB of rows before the data runs out), and were once kept by the open
// object for a frame that does not exist. The next good frame reads as ever.
TEST(HostileHost, AFailedDecodeReleasesTheCacheBlocks)
{
    CTempDir dir;
    WriteFileBytes(dir.File("g0000.bmp"), SmallBmp(3, 3, 0));
    Bytes claim = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x20, 0x00, 0x20, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                   ',', 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x20, 0, 2, 2, 0x4C, 0x01};  // 8192 x 8192, one pixel
    claim.resize(29 * 1024, 0);
    WriteFileBytes(dir.File("g0001.bmp"), claim);
    WriteFileBytes(dir.File("g0002.bmp"), SmallBmp(3, 3, 2));
    // The read of frame 1 in order starts the read-ahead, whose ring keeps blocks of its own (the
    // read-ahead tests hold it to freeing them): off here, so that the count is the cache's alone.
    SetReadAhead(0);
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(dir.File("g0000.bmp")));
    // The cache's blocks now: frame 0's rows may still be in its file, with no bits block yet.
    LONG cBlocks = PlatformLiveBlockCount(), cCache = (s.ps->m_frame.m_lpBits != nullptr) + 1;
    PlatformLargestBlockRequest(true);
    LONG cb = 0;
    EXPECT_TRUE(FAILED(s.pStream->Read(1, 1, nullptr, 0, &cb, nullptr)));
    EXPECT_GE(PlatformLargestBlockRequest(false), SIZE_T(8192) * 8192);  // the claim was within the bound
    EXPECT_EQ(s.ps->m_frame.m_lpBits, nullptr);
    EXPECT_EQ(s.ps->m_frame.m_lpFormat, nullptr);
    EXPECT_EQ(PlatformLiveBlockCount(), cBlocks - cCache);
    EXPECT_EQ(ReadRows(s.pStream, 2), DibRows(3, 3, 24, 2));
    EXPECT_EQ(ReadRows(s.pStream, 0), DibRows(3, 3, 24, 0));
    PlatformRegistryClear();
}

// A shared folder where links stand under the names temporary files once had (o0000.tga.tmp,
// pointing at a user's file; another pointing nowhere), beside a user's own file of such a name:
// writing the frames truncates, follows and removes none of them (the link once made the handler
// truncate its target and write the frame into it).
TEST(HostileHost, WritesNeverTruncateOrFollowWhatStandsInTheFolder)
{
    CTempDir dir;
    const Bytes keep = {'k', 'e', 'e', 'p'};
    WriteFileBytes(dir.File("victim"), keep);
    ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("o0000.tga.tmp").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("o0001.tga.tmp").c_str()), 0);
    WriteFileBytes(dir.File("o0002.tga.tmp"), keep);
    OpenStream s;
    ASSERT_NO_FATAL_FAILURE(s.Create(dir.File("o0000.tga")));
    ASSERT_EQ(s.SetFormat(DibFormat(4, 4, 24, 0)), S_OK);
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(s.Write(-1, DibRows(4, 4, 24, n)), S_OK) << n;
    ASSERT_EQ(s.Write(0, DibRows(4, 4, 24, 9)), S_OK);  // a frame replaced, too
    EXPECT_EQ(ReadFileBytes(dir.File("victim")), keep);
    EXPECT_EQ(ReadFileBytes(dir.File("o0002.tga.tmp")), keep);
    EXPECT_FALSE(FileExists(dir.File("nowhere")));
    EXPECT_EQ(CommandOutput("ls " + dir.Path()),
              "o0000.tga\no0000.tga.tmp\no0001.tga\no0001.tga.tmp\no0002.tga\no0002.tga.tmp\nvictim\n");
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(ReadRows(s.pStream, n), DibRows(4, 4, 24, n == 0 ? 9 : n)) << n;
}
