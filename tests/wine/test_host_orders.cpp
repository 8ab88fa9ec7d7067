// Hosts that call in odd orders, through the real runtime: a preview read between SetFormat and
// Write, a stream description that starts past 0, formats asked outside the sequence, a file of the
// old temporary name beside the frames, and objects on two threads at once, which must leave the
// process's error mode as the host set it.
#include "host_test.h"

namespace {

AVISTREAMINFOW VideoInfo(DWORD dwStart) {
    AVISTREAMINFOW asi{};
    asi.fccType = streamtypeVIDEO;
    asi.dwScale = 1;
    asi.dwRate = 25;
    asi.dwStart = dwStart;
    return asi;
}

HRESULT WriteFrame(PAVISTREAM pstream, LONG pos, const CFrame& frame) {
    return AVIStreamWrite(pstream, pos, 1, const_cast<BYTE*>(frame.bits.data()), LONG(frame.bits.size()),
                          AVIIF_KEYFRAME, nullptr, nullptr);
}

HRESULT SetFormat(PAVISTREAM pstream, const CFrame& frame) {
    Bytes format = frame.Format();
    return AVIStreamSetFormat(pstream, 0, format.data(), LONG(format.size()));
}

// A new sequence at path with its stream, described as starting at dwStart, in the frame's format.
HRESULT CreateSequence(const std::string& path, DWORD dwStart, const CFrame& format, PAVIFILE* ppfile,
                       PAVISTREAM* ppstream) {
    *ppstream = nullptr;
    HRESULT hr = OpenSequence(path, OF_CREATE | OF_WRITE, ppfile);
    if (hr != S_OK)
        return hr;
    AVISTREAMINFOW asi = VideoInfo(dwStart);
    hr = AVIFileCreateStreamW(*ppfile, ppstream, &asi);
    return hr == S_OK ? SetFormat(*ppstream, format) : hr;
}

// Opens the sequence at path afresh and checks every frame of it.
void CheckSequence(const std::string& path, const std::vector<CFrame>& frames) {
    PAVIFILE pfile = nullptr;
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(OpenSequence(path, OF_READ, &pfile));
    if (AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0) == S_OK) {
        CHECK_EQ(AVIStreamLength(pstream), LONG(frames.size()));
        CheckFrames(pstream, frames);
        AVIStreamRelease(pstream);
    } else {
        CHECK(!"the sequence has no stream");
    }
    AVIFileRelease(pfile);
}

}  // namespace

// A 20 x 10 8-bit sequence opened for writing, frame 0 read as a preview after SetFormat, then the
// host's 64 x 48 x 24 frame written: the file holds the host's frame (it once held a 20 x 10
// 8-bit one, with S_OK).
HOST_CASE(APreviewBetweenSetFormatAndWriteChangesNothing) {
    CFrame preview = MakeFrame(20, 10, 8, 1);
    CFrame frame = MakeFrame(64, 48, 24, 2);
    WriteBmpFile(WorkPath("p0000.bmp"), preview);
    PAVIFILE pfile = nullptr;
    REQUIRE_HR(OpenSequence(WorkPath("p0000.bmp"), OF_READWRITE, &pfile));
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0));
    REQUIRE_HR(SetFormat(pstream, frame));
    Bytes format(2048);
    LONG cb = LONG(format.size());
    CHECK_EQ(AVIStreamReadFormat(pstream, 0, format.data(), &cb), S_OK);
    CHECK_EQ(cb, LONG(preview.Format().size()));
    Bytes bits(preview.bits.size());
    CHECK_EQ(AVIStreamRead(pstream, 0, 1, bits.data(), LONG(bits.size()), nullptr, nullptr), S_OK);
    CHECK(bits == preview.bits);
    CHECK_EQ(WriteFrame(pstream, 0, frame), S_OK);
    AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
    CheckSequence(WorkPath("p0000.bmp"), {frame});
}

// A stream made from a description that starts at 2, as hosts copy one from a source stream:
// four appends make four consecutive files and a stream of four frames (they once went to files
// 2, 5, 8 and 11, with a length of 12).
HOST_CASE(AppendsUnderANonZeroStartAreConsecutive) {
    MakeFolder("s");
    std::vector<CFrame> frames;
    for (int i = 0; i < 4; i++)
        frames.push_back(MakeFrame(6, 5, 24, 10 + i));
    PAVIFILE pfile = nullptr;
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(CreateSequence(WorkPath("s\\o0000.bmp"), 2, frames[0], &pfile, &pstream));
    for (const CFrame& frame : frames)
        CHECK_EQ(WriteFrame(pstream, -1, frame), S_OK);
    AVISTREAMINFOW got{};
    CHECK_EQ(AVIStreamInfoW(pstream, &got, sizeof got), S_OK);
    CHECK_EQ(got.dwLength, DWORD(4));
    AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
    CHECK(!FileExists(WorkPath("s\\o0004.bmp")));
    CheckSequence(WorkPath("s\\o0000.bmp"), frames);
}

// Position -1 of a sequence opened at a0001.bmp is no frame, though a0000.bmp stands beside it.
HOST_CASE(ReadFormatOutsideTheSequenceIsRefused) {
    for (int i = 0; i < 3; i++)
        WriteBmpFile(WorkPath("a000" + std::to_string(i) + ".bmp"), MakeFrame(4 + i, 3, 24, i));
    PAVIFILE pfile = nullptr;
    REQUIRE_HR(OpenSequence(WorkPath("a0001.bmp"), OF_READ, &pfile));
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0));
    for (LONG pos : {-1L, 2L}) {
        CScope scope("position " + Show(pos));
        Bytes format(64);
        LONG cb = LONG(format.size());
        CHECK_EQ(pstream->ReadFormat(pos, format.data(), &cb), AVIERR_BADPARAM);
    }
    CheckFrames(pstream, {MakeFrame(5, 3, 24, 1), MakeFrame(6, 3, 24, 2)});
    AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
}

namespace {

struct ThreadWork {
    std::string path;
    int cOpens;
    int cFailures;
};

DWORD WINAPI OpenAndRead(LPVOID pv) {
    ThreadWork* pw = static_cast<ThreadWork*>(pv);
    CoInitialize(nullptr);
    for (int i = 0; i < pw->cOpens; i++) {
        PAVIFILE pfile = nullptr;
        PAVISTREAM pstream = nullptr;
        LONG cb = 0;
        if (OpenSequence(pw->path, OF_READ, &pfile) != S_OK) {
            pw->cFailures++;
            continue;
        }
        if (AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0) != S_OK ||
            AVIStreamRead(pstream, 2, 1, nullptr, 0, &cb, nullptr) != S_OK || cb == 0)
            pw->cFailures++;
        if (pstream != nullptr)
            AVIStreamRelease(pstream);
        AVIFileRelease(pfile);
    }
    CoUninitialize();
    return 0;
}

}  // namespace

// Two objects opening and reading on two threads: the probes that keep error boxes away change
// only their own thread's mode, so the process's stays the host's (it was once left with
// SEM_NOOPENFILEERRORBOX set in 10 runs of 10).
HOST_CASE(TwoThreadsLeaveTheProcessErrorModeAlone) {
    MakeFolder("t");
    for (int i = 0; i < 4; i++)
        WriteBmpFile(WorkPath("t\\e0" + std::to_string(i) + ".bmp"), MakeFrame(16, 16, 24, i));
    UINT uHostMode = SEM_FAILCRITICALERRORS;
    UINT uOld = SetErrorMode(uHostMode);
    ThreadWork work[2] = {{WorkPath("t\\e00.bmp"), 300, 0}, {WorkPath("t\\e00.bmp"), 300, 0}};
    HANDLE ah[2];
    for (int i = 0; i < 2; i++)
        ah[i] = CreateThread(nullptr, 0, OpenAndRead, &work[i], 0, nullptr);
    WaitForMultipleObjects(2, ah, TRUE, INFINITE);
    for (HANDLE h : ah)
        CloseHandle(h);
    UINT uAfter = SetErrorMode(uOld);
    CHECK_EQ(uAfter, uHostMode);
    CHECK_EQ(work[0].cFailures, 0);
    CHECK_EQ(work[1].cFailures, 0);
}

// A user's file named as the temporary files once were (the frame's name and ".tmp") is left as
// it was by writes of that frame (it was once emptied and taken), and no temporary file remains.
HOST_CASE(WritesLeaveAFileOfTheOldTemporaryNameAlone) {
    MakeFolder("u");
    const Bytes mine = {'m', 'i', 'n', 'e'};
    WriteFileBytes(WorkPath("u\\o0000.bmp.tmp"), mine);
    std::vector<CFrame> frames = {MakeFrame(6, 4, 24, 1), MakeFrame(6, 4, 24, 2)};
    PAVIFILE pfile = nullptr;
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(CreateSequence(WorkPath("u\\o0000.bmp"), 0, frames[0], &pfile, &pstream));
    for (const CFrame& frame : frames)
        CHECK_EQ(WriteFrame(pstream, -1, frame), S_OK);
    CHECK_EQ(WriteFrame(pstream, 0, frames[0]), S_OK);  // and a frame replaced
    AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
    CHECK(ReadFileBytes(WorkPath("u\\o0000.bmp.tmp")) == mine);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(WorkPath("u\\~*.tmp").c_str(), &fd);
    CHECK(h == INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    CheckSequence(WorkPath("u\\o0000.bmp"), frames);
}
