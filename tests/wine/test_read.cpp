// Sequences opened and read through the runtime: descriptions, every frame, and the ways an open fails.
#include "host_test.h"

#include <cstring>

namespace {

// Writes generated frames as numbered BMP files, opens them through the runtime as a file, a
// stream or a frame getter, and compares what comes back with the frames in memory. WriteSequence
// lays out the files that the first two cases open, and Widened gives the form in which mixed
// depths are expected from the stream. The cases also check the counts that the final releases
// return, so each interface obtained has to be released, even after a failed check. The rate
// expected of a sequence is kRate frames per second, over a scale of 1.
const LONG kRate = 30;

// The module's string resource as the handler reports it in a wide field.
std::wstring ResourceText(UINT id) {
    // Loading as a data file maps the module for its resources without running its code. The
    // buffer starts zeroed, so a missing string gives an empty text, and a text longer than 79
    // characters would be cut.
    HMODULE hmod = LoadLibraryExA(DllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    char szText[80] = {};
    LoadStringA(hmod, id, szText, sizeof szText);
    FreeLibrary(hmod);
    return Wide(szText);
}

// Frames of every depth the BMP reader takes, one of another size: each reports its own format.
std::vector<CFrame> MixedFrames() {
    // Frame 0 is the largest, so a buffer of its size holds any of them as stored. Its size and
    // format are also what the file and stream descriptions are checked against.
    return {MakeFrame(13, 7, 24, 1), MakeFrame(13, 7, 8, 2), MakeFrame(10, 3, 4, 3), MakeFrame(10, 2, 1, 4),
            MakeFrame(6, 5, 24, 5)};
}

void WriteSequence(const std::string& folder, const std::string& stem, int first, const std::vector<CFrame>& frames) {
    MakeFolder(folder);
    for (size_t i = 0; i < frames.size(); ++i) {
        char szName[64];
        // Numbers are padded to four digits: first = 1 and five frames give take0001.bmp to
        // take0005.bmp. The folder, stem and digits must fit in szName with the terminator,
        // because wsprintfA is not told its size.
        wsprintfA(szName, "%s\\%s%04d.bmp", folder.c_str(), stem.c_str(), first + int(i));
        WriteBmpFile(WorkPath(szName), frames[i]);
    }
}

std::vector<CFrame> Widened(const std::vector<CFrame>& frames) {
    std::vector<CFrame> wide;
    for (const CFrame& frame : frames)
        wide.push_back(WidenedFrame(frame));
    return wide;
}

}  // namespace

HOST_CASE(DescribesAndReadsBmpSequence) {
    std::vector<CFrame> frames = MixedFrames();
    WriteSequence("mixed", "take", 1, frames);
    // A file after a gap in the numbering is not part of the sequence.
    WriteSequence("mixed", "take", 7, {MakeFrame(4, 4, 24, 9)});

    PAVIFILE pfile = nullptr;
    REQUIRE_HR(OpenSequence(WorkPath("mixed\\take0001.bmp"), OF_READ | OF_SHARE_DENY_WRITE, &pfile));
    // With rows padded to four bytes, 13 pixels of 24 bits take 40 bytes, and 7 rows make 280.
    const DWORD cbFirst = DWORD(frames[0].bits.size());

    AVIFILEINFOW afi;
    // The fill makes a field that was never written read as 0xCCCCCCCC, so the checks for 0 show
    // that the value was really set.
    std::memset(&afi, 0xCC, sizeof afi);
    CHECK_EQ(AVIFileInfoW(pfile, &afi, sizeof afi), S_OK);
    CHECK_EQ(afi.dwMaxBytesPerSec, DWORD(0));
    CHECK_EQ(afi.dwFlags, DWORD(0));
    CHECK_EQ(afi.dwCaps, DWORD(AVIFILECAPS_CANREAD | AVIFILECAPS_CANWRITE | AVIFILECAPS_ALLKEYFRAMES));
    CHECK_EQ(afi.dwStreams, DWORD(1));
    CHECK_EQ(afi.dwSuggestedBufferSize, cbFirst);
    CHECK_EQ(afi.dwWidth, DWORD(13));
    CHECK_EQ(afi.dwHeight, DWORD(7));
    CHECK_EQ(afi.dwScale, DWORD(1));
    CHECK_EQ(afi.dwRate, DWORD(kRate));
    // Files 1 to 5 count; number 6 is missing, so file 7 stays out.
    CHECK_EQ(afi.dwLength, DWORD(5));
    CHECK(std::wstring(afi.szFileType) == ResourceText(2));

    PAVISTREAM pstream = nullptr;
    struct StreamAsk {
        DWORD fccType;
        LONG lParam;
        bool fFound;
    };
    // Type 0 accepts a stream of any type. The sequence has one stream, so number 0 is found,
    // while 1, -1 and the audio type are not.
    const StreamAsk asks[] = {
        {0, 0, true},  {streamtypeVIDEO, 0, true},   {streamtypeAUDIO, 0, false},
        {0, 1, false}, {streamtypeVIDEO, -1, false},
    };
    for (const StreamAsk& ask : asks) {
        CScope scope("stream type " + Show(ask.fccType) + ", number " + Show(ask.lParam));
        PAVISTREAM p = nullptr;
        HRESULT hr = AVIFileGetStream(pfile, &p, ask.fccType, ask.lParam);
        // Success is compared with what the row expects, so a stream found by mistake fails as
        // well. It is still released, to keep the counts at the end of the case right.
        CHECK_EQ(hr == S_OK, ask.fFound);
        if (p)
            AVIStreamRelease(p);
    }
    REQUIRE_HR(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0));

    AVISTREAMINFOW asi;
    std::memset(&asi, 0xCC, sizeof asi);
    CHECK_EQ(AVIStreamInfoW(pstream, &asi, sizeof asi), S_OK);
    CHECK_EQ(asi.fccType, DWORD(streamtypeVIDEO));
    CHECK_EQ(asi.fccHandler, DWORD(0));
    // The frames differ in size and depth, hence the flag for changing formats and, further down,
    // a sample size of 0, which stands for samples of varying length.
    CHECK_EQ(asi.dwFlags, DWORD(AVISTREAMINFO_FORMATCHANGES));
    CHECK_EQ(asi.dwCaps, DWORD(0));
    CHECK_EQ(asi.dwScale, DWORD(1));
    CHECK_EQ(asi.dwRate, DWORD(kRate));
    CHECK_EQ(asi.dwStart, DWORD(0));
    CHECK_EQ(asi.dwLength, DWORD(5));
    CHECK_EQ(asi.dwSuggestedBufferSize, cbFirst);
    CHECK_EQ(asi.dwQuality, DWORD(0));
    CHECK_EQ(asi.dwSampleSize, DWORD(0));
    CHECK(asi.rcFrame.left == 0 && asi.rcFrame.top == 0 && asi.rcFrame.right == 13 && asi.rcFrame.bottom == 7);
    CHECK(std::wstring(asi.szName) == ResourceText(1));
    CHECK_EQ(AVIStreamStart(pstream), 0);
    CHECK_EQ(AVIStreamLength(pstream), 5);
    // At 30 frames per second sample 3 starts after 3 * 1000 / 30 = 100 milliseconds.
    CHECK_EQ(AVIStreamSampleToTime(pstream, 3), 100);

    CheckFrames(pstream, Widened(frames));

    // Every frame inside the stream is a key frame; searches land on the position asked for.
    for (LONG pos = 0; pos < 5; ++pos) {
        CScope scope("position " + Show(pos));
        CHECK(AVIStreamIsKeyFrame(pstream, pos));
        CHECK_EQ(AVIStreamNearestKeyFrame(pstream, pos), pos);
        CHECK_EQ(AVIStreamFindSample(pstream, pos, FIND_ANY | FIND_NEXT), pos);
        CHECK_EQ(AVIStreamFindSample(pstream, pos, FIND_FORMAT | FIND_PREV), pos);
    }
    CHECK_EQ(AVIStreamNextKeyFrame(pstream, 2), 3);
    CHECK_EQ(AVIStreamPrevKeyFrame(pstream, 2), 1);
    // A search from outside the stream finds nothing, even when it heads towards the frames: from
    // 5 backwards the answer is -1, not 4.
    CHECK_EQ(AVIStreamFindSample(pstream, -1, FIND_KEY | FIND_NEXT), -1);
    CHECK_EQ(AVIStreamFindSample(pstream, 5, FIND_KEY | FIND_PREV), -1);

    // Reads at the end, into a short buffer, and of several samples.
    LONG cb = -1, cSamples = -1;
    Bytes buffer(cbFirst);
    // Position 5 is one past the last frame. The read succeeds with nothing delivered, and the
    // starting values of -1 show that both zeros were written by the call.
    CHECK_EQ(AVIStreamRead(pstream, 5, 1, buffer.data(), LONG(buffer.size()), &cb, &cSamples), S_OK);
    CHECK(cb == 0 && cSamples == 0);
    cb = -1;
    // One byte too few is refused, yet cb still reports the full size, so a host can learn from
    // the failure how much to allocate.
    CHECK_EQ(AVIStreamRead(pstream, 0, 1, buffer.data(), LONG(cbFirst - 1), &cb, &cSamples), AVIERR_BUFFERTOOSMALL);
    CHECK_EQ(cb, LONG(cbFirst));
    // Five samples are asked for, but the buffer has room for frame 0 alone, and one sample comes
    // back.
    CHECK_EQ(AVIStreamRead(pstream, 0, 5, buffer.data(), LONG(buffer.size()), &cb, &cSamples), S_OK);
    CHECK(cb == LONG(cbFirst) && cSamples == 1);
    CHECK(buffer == frames[0].bits);

    // File and stream share one count, so the stream's release reports the 1 that pfile still
    // holds.
    CHECK_EQ(AVIStreamRelease(pstream), ULONG(1));
    CHECK_EQ(AVIFileRelease(pfile), ULONG(0));
}

// Frames through the runtime's frame getter, asked for in their own format so that nothing converts.
HOST_CASE(GetsFramesWithoutConversion) {
    struct Sequence {
        const char* pszFolder;
        WORD cBits;
    };
    for (const Sequence& seq : {Sequence{"get24", 24}, Sequence{"get8", 8}}) {
        CScope scope(seq.pszFolder);
        std::vector<CFrame> frames = {MakeFrame(9, 6, seq.cBits, 1), MakeFrame(9, 6, seq.cBits, 2),
                                      MakeFrame(9, 6, seq.cBits, 3)};
        WriteSequence(seq.pszFolder, "f", 0, frames);
        PAVISTREAM pstream = nullptr;
        CLSID clsid = CLSID_ImageSequence;
        REQUIRE_HR(AVIStreamOpenFromFileA(&pstream, WorkPath(std::string(seq.pszFolder) + "\\f0000.bmp").c_str(),
                                          streamtypeVIDEO, 0, OF_READ, &clsid));
        // The format includes the color table for 8 bits, so the getter is asked for exactly what
        // frame 0 has.
        Bytes wanted = frames[0].Format();
        PGETFRAME pgf = AVIStreamGetFrameOpen(pstream, reinterpret_cast<BITMAPINFOHEADER*>(wanted.data()));
        CHECK(pgf != nullptr);
        // Going from frame 2 down to 0 makes the getter fetch earlier frames after later ones.
        // Without a getter the loop is skipped, and the stream is still released.
        for (LONG n = 2; pgf && n >= 0; --n) {
            CScope frame("frame " + Show(n));
            auto pbih = static_cast<const BITMAPINFOHEADER*>(AVIStreamGetFrame(pgf, n));
            if (!pbih) {
                CHECK(pbih != nullptr);
                continue;
            }
            CHECK_EQ(pbih->biWidth, LONG(9));
            CHECK_EQ(pbih->biHeight, LONG(6));
            CHECK_EQ(pbih->biBitCount, seq.cBits);
            const CFrame& expected = frames[n];
            // The getter returns header, colors and pixels in one block. With 256 colors used, the
            // pixels start at 40 + 256 * 4 = 1064; with none, right behind the header at 40. An
            // 8-bit frame therefore has to state its number of colors in biClrUsed.
            const BYTE* pBits = reinterpret_cast<const BYTE*>(pbih) + pbih->biSize + pbih->biClrUsed * sizeof(RGBQUAD);
            CHECK(std::memcmp(pBits, expected.bits.data(), expected.bits.size()) == 0);
            if (seq.cBits == 8)
                CHECK(std::memcmp(pbih + 1, expected.colors.data(), expected.colors.size() * sizeof(RGBQUAD)) == 0);
        }
        if (pgf)
            AVIStreamGetFrameClose(pgf);
        // The stream kept its object alive after the runtime let go of the file.
        CHECK_EQ(AVIStreamRelease(pstream), ULONG(0));
    }
}

HOST_CASE(OpensByTheNameGiven) {
    MakeFolder("names");
    WriteBmpFile(WorkPath("names\\still.bmp"), MakeFrame(5, 5, 24, 1));
    WriteBmpFile(WorkPath("names\\run0008.bmp"), MakeFrame(5, 5, 8, 1));
    WriteBmpFile(WorkPath("names\\run0009.bmp"), MakeFrame(5, 5, 8, 2));
    WriteBmpFile(WorkPath("names\\run0010.bmp"), MakeFrame(5, 5, 8, 3));
    WriteFileBytes(WorkPath("names\\text0001.bmp"), Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    // A valid image follows the text file, so the failure expected for text0001.bmp also shows
    // that opening does not move on to the next number.
    WriteBmpFile(WorkPath("names\\text0002.bmp"), MakeFrame(5, 5, 8, 1));

    struct Open {
        const char* pszName;
        HRESULT hr;
        LONG cFrames;
    };
    // The length counts from the number opened: run0009.bmp gives 2 frames, 9 and 10, although
    // file 8 exists. The run goes on from 9 to 10 because the padding keeps the names equally
    // long.
    const Open opens[] = {
        {"names\\still.bmp", S_OK, 1},           // no digits: one frame
        {"names\\run0008.bmp", S_OK, 3},         // the run from the number opened on
        {"names\\run0009.bmp", S_OK, 2},
        {"names\\run0007.bmp", AVIERR_FILEREAD, 0},  // the first file is missing
        {"names\\text0001.bmp", AVIERR_FILEREAD, 0},  // frame 0 is no image
    };
    for (const Open& open : opens) {
        CScope scope(open.pszName);
        for (bool fRelative : {false, true}) {
            CScope how(fRelative ? "relative name" : "full name");
            PAVIFILE pfile = nullptr;
            // The relative form is resolved against the current folder, which must be the work
            // folder for both forms to reach the same file.
            std::string name = fRelative ? std::string(open.pszName) : WorkPath(open.pszName);
            CHECK_EQ(OpenSequence(name, OF_READ | OF_SHARE_DENY_WRITE, &pfile), open.hr);
            if (!pfile)
                continue;
            AVIFILEINFOW afi{};
            AVIFileInfoW(pfile, &afi, sizeof afi);
            CHECK_EQ(afi.dwLength, DWORD(open.cFrames));
            AVIFileRelease(pfile);
        }
    }
}
