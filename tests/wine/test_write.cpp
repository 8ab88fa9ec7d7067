// Sequences written through the runtime's explicit calls, and what a host is refused.
#include "host_test.h"

#include "codecs/formats.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Each sequence these cases make is opened with this mode; the read-back opens use OF_READ
// instead.
const UINT kCreate = OF_CREATE | OF_WRITE;

// The header a host offers for a new stream. The rate over the scale, 25 / 1, means 25 frames a
// second, and the first case reads that rate back from the finished stream.
AVISTREAMINFOW VideoInfo(LONG width, LONG height) {
    AVISTREAMINFOW asi{};
    asi.fccType = streamtypeVIDEO;
    asi.dwScale = 1;
    asi.dwRate = 25;
    asi.dwLength = 99;  // the stream starts empty whatever the host says
    SetRect(&asi.rcFrame, 0, 0, width, height);
    return asi;
}

// Opens a new sequence and makes its stream.
HRESULT CreateSequence(const std::string& name, const CFrame& format, PAVIFILE* ppfile, PAVISTREAM* ppstream) {
    *ppstream = nullptr;
    // The stream pointer is nulled before this can fail, so callers may test it whatever comes
    // back. When the open succeeds but the stream cannot be made, the file stays open and the
    // caller still has to release it.
    HRESULT hr = OpenSequence(WorkPath(name), kCreate, ppfile);
    if (hr != S_OK)
        return hr;
    AVISTREAMINFOW asi = VideoInfo(format.bih.biWidth, format.bih.biHeight);
    return AVIFileCreateStreamW(*ppfile, ppstream, &asi);
}

// Position -1 appends after the last frame, and a position already written replaces that frame.
// The cast is there because the frame is const while the runtime's call takes a plain pointer.
HRESULT WriteFrame(PAVISTREAM pstream, LONG pos, const CFrame& frame, DWORD flags = AVIIF_KEYFRAME) {
    return AVIStreamWrite(pstream, pos, 1, const_cast<BYTE*>(frame.bits.data()), LONG(frame.bits.size()), flags,
                          nullptr, nullptr);
}

// The largest difference of two samples at the same place; INT_MAX for pictures of other sizes.
int MostDifference(const Bytes& a, const Bytes& b) {
    // INT_MAX is above any tolerance a caller compares with, so pictures of unequal size fail the
    // check, and the loop below never indexes past the shorter one.
    if (a.size() != b.size())
        return INT_MAX;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// The format is always set at position 0, even when frames have been written already, as happens
// for the second frame of each round trip.
HRESULT SetFormat(PAVISTREAM pstream, const CFrame& frame) {
    Bytes format = frame.Format();
    return AVIStreamSetFormat(pstream, 0, format.data(), LONG(format.size()));
}

}  // namespace

HOST_CASE(WritesKeyFramesAndReadsThemBack) {
    MakeFolder("out");
    std::vector<CFrame> frames = {MakeFrame(11, 4, 24, 1), MakeFrame(11, 4, 24, 2), MakeFrame(11, 4, 24, 3)};

    PAVIFILE pfile = nullptr;
    REQUIRE_HR(OpenSequence(WorkPath("out\\clip0000.bmp"), kCreate, &pfile));
    PAVISTREAM pstream = nullptr;
    // A file just created has no stream until the host makes one, and the answer is a bare -1, not
    // one of the AVIERR codes.
    CHECK_EQ(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0), HRESULT(-1));
    AVISTREAMINFOW asi = VideoInfo(11, 4);
    REQUIRE_HR(AVIFileCreateStreamW(pfile, &pstream, &asi));
    PAVISTREAM psecond = nullptr;
    // A sequence holds a single video stream, so a second is refused even with the very header
    // that the first was made from.
    CHECK_EQ(AVIFileCreateStreamW(pfile, &psecond, &asi), AVIERR_UNSUPPORTED);

    CHECK_EQ(WriteFrame(pstream, 0, frames[0]), AVIERR_UNSUPPORTED);  // no format yet
    REQUIRE_HR(SetFormat(pstream, frames[0]));
    for (size_t i = 0; i < frames.size(); ++i) {
        CScope scope("frame " + Show(i));
        LONG cSamples = 0, cb = 0;
        // Each append lands at the next position, so the three frames become positions 0, 1 and 2
        // and go to clip0000.bmp up to clip0002.bmp. The two counts must come back as one sample
        // and the whole frame's bytes.
        CHECK_EQ(AVIStreamWrite(pstream, -1, 1, frames[i].bits.data(), LONG(frames[i].bits.size()), AVIIF_KEYFRAME,
                                &cSamples, &cb),
                 S_OK);
        CHECK(cSamples == 1 && cb == LONG(frames[i].bits.size()));
    }
    // Rewriting a frame replaces its file; the stream does not grow.
    CHECK_EQ(WriteFrame(pstream, 1, frames[1]), S_OK);

    struct Refusal {
        const char* pszWhat;
        LONG pos;
        LONG cSamples;
        DWORD flags;
        HRESULT hr;
    };
    // The stream holds positions 0 to 2 here, so 3 is the next free one and 4 would leave a gap.
    // Each row breaks one rule only: the row without samples uses position 3, which is itself a
    // fair place to append.
    const Refusal refusals[] = {
        {"a gap after the end", 4, 1, AVIIF_KEYFRAME, AVIERR_BADPARAM},
        {"two samples", -1, 2, AVIIF_KEYFRAME, AVIERR_BADPARAM},
        {"no samples", 3, 0, AVIIF_KEYFRAME, AVIERR_BADPARAM},
        {"not a key frame", -1, 1, 0, AVIERR_UNSUPPORTED},
    };
    for (const Refusal& r : refusals) {
        CScope scope(r.pszWhat);
        CHECK_EQ(AVIStreamWrite(pstream, r.pos, r.cSamples, frames[0].bits.data(), LONG(frames[0].bits.size()),
                                r.flags, nullptr, nullptr),
                 r.hr);
    }
    // Frame 3 would have had this name, so its absence shows that no refused write left a file
    // behind.
    CHECK(!FileExists(WorkPath("out\\clip0003.bmp")));

    AVISTREAMINFOW got{};
    CHECK_EQ(AVIStreamInfoW(pstream, &got, sizeof got), S_OK);
    // Three frames were appended and one rewritten: the length is neither 4 nor the 99 that
    // VideoInfo claimed.
    CHECK_EQ(got.dwLength, DWORD(3));
    CHECK_EQ(got.dwRate, DWORD(25));
    // One whole frame, so a host that allocates this much can read any frame of the stream.
    CHECK_EQ(got.dwSuggestedBufferSize, DWORD(frames[0].bits.size()));
    AVIFILEINFOW afi{};
    CHECK_EQ(AVIFileInfoW(pfile, &afi, sizeof afi), S_OK);
    CHECK_EQ(afi.dwLength, DWORD(3));
    CHECK(afi.dwWidth == 11 && afi.dwHeight == 4);
    AVIStreamRelease(pstream);
    // The stream has been released just before, so a count of 0 shows that nothing else still
    // holds the file.
    CHECK_EQ(AVIFileRelease(pfile), ULONG(0));

    // Each frame went to a file of its own, a bitmap file of the format set.
    for (size_t i = 0; i < frames.size(); ++i) {
        CScope scope("file " + Show(i));
        Bytes file = ReadFileBytes(WorkPath("out\\clip000" + std::to_string(i) + ".bmp"));
        // A file header of 14 bytes, an info header of 40 and the rows, with no colour table at 24
        // bits. Rows of 11 pixels take 33 bytes, padded to 36, so four rows make 144 and the file
        // 198.
        CHECK_EQ(file.size(), size_t(14 + 40 + frames[i].bits.size()));
        CHECK(file.size() > 2 && file[0] == 'B' && file[1] == 'M');
    }
    REQUIRE_HR(OpenSequence(WorkPath("out\\clip0000.bmp"), OF_READ, &pfile));
    // Type 0 asks for the first stream of any type.
    REQUIRE_HR(AVIFileGetStream(pfile, &pstream, 0, 0));
    CheckFrames(pstream, frames);

    // Opened for reading, the stream refuses every write.
    CHECK_EQ(WriteFrame(pstream, -1, frames[0]), AVIERR_READONLY);
    // Setting the format that the stream already has is accepted even here; the write after it is
    // still refused, though its position exists.
    CHECK_EQ(SetFormat(pstream, frames[0]), S_OK);
    CHECK_EQ(WriteFrame(pstream, 0, frames[0]), AVIERR_READONLY);
    AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
}

// The digit field of the name bounds the frames; a name whose extension no writer knows takes none.
HOST_CASE(RefusesFramesItCannotName) {
    MakeFolder("names");
    CFrame frame = MakeFrame(6, 6, 8, 1);
    struct Target {
        const char* pszName;
        int cAccepted;
        HRESULT hrNext;
    };
    // Without digits there is one name and so one frame. From nine8 the single digit allows 8 and
    // 9, and the third frame would need a second digit. The webp sequence opens and gets its
    // stream; the refusal comes with the first frame.
    const Target targets[] = {
        {"names\\single.bmp", 1, AVIERR_FILEWRITE},
        {"names\\nine8.dib", 2, AVIERR_FILEWRITE},
        {"names\\clip0000.webp", 0, AVIERR_BADFORMAT},
    };
    for (const Target& t : targets) {
        CScope scope(t.pszName);
        PAVIFILE pfile = nullptr;
        PAVISTREAM pstream = nullptr;
        HRESULT hr = CreateSequence(t.pszName, frame, &pfile, &pstream);
        CHECK_EQ(hr, S_OK);
        if (hr == S_OK && SetFormat(pstream, frame) == S_OK) {
            for (int i = 0; i < t.cAccepted; ++i)
                CHECK_EQ(WriteFrame(pstream, -1, frame), S_OK);
            CHECK_EQ(WriteFrame(pstream, -1, frame), t.hrNext);
            // The refused frame must not count towards the length.
            CHECK_EQ(AVIStreamLength(pstream), LONG(t.cAccepted));
        }
        if (pstream)
            AVIStreamRelease(pstream);
        if (pfile)
            AVIFileRelease(pfile);
    }
    CHECK(FileExists(WorkPath("names\\nine9.dib")));
    CHECK(!FileExists(WorkPath("names\\nine10.dib")));
}

// Every extension of the table of formats written through the host and read back through it: the
// same pixels in the same colours (close ones for JPEG), at 8 and 24 bits where the format keeps
// them (GIF reduces 24-bit frames to a palette), with padded rows and with rows that fill the
// frame's rows.
HOST_CASE(RoundTripsEachFormat) {
    MakeFolder("formats");
    struct Format {
        const char* pszExtension;
        std::vector<WORD> depths;
        bool fLossy;
    };
    std::vector<Format> formats;
    // The rows come from the table itself, so a format added there is tested without a change
    // here. Empty extension slots and formats without a writer are passed over.
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* pszExt : g_aImageFormats[i].apszExtensions)
            if (pszExt != nullptr && g_aImageFormats[i].pfnWrite != nullptr) {
                Format row = {pszExt, {}, g_aImageFormats[i].fLossy};
                // A format that keeps neither depth gets a row with no depths, and the loops below
                // then do nothing for it.
                for (WORD cBits : {8, 24})
                    if (g_aImageFormats[i].dwBitCountsKept & BitCountFlag(cBits))
                        row.depths.push_back(cBits);
                formats.push_back(row);
            }
    for (const Format& row : formats) {
        const char* pszExtension = row.pszExtension;
        for (WORD cBits : row.depths) {
            // At 24 bits 21 pixels take 63 bytes, padded to 64, and at 8 bits 21, padded to 24; 20
            // pixels take 60 or 20 and need no padding.
            for (LONG cx : {21L, 20L}) {
                // Depth, width and extension are all in the name, so no two sequences share files.
                // The word before 0001 keeps the width's digits apart from the frame number.
                std::string name = std::string("formats\\") + std::to_string(cBits) + "bit" + std::to_string(cx) +
                                   "wide0001." + pszExtension;
                CScope scope(name);
                std::vector<CFrame> frames = {MakeFrame(cx, 9, cBits, 1), MakeFrame(cx, 9, cBits, 2)};
                PAVIFILE pfile = nullptr;
                PAVISTREAM pstream = nullptr;
                HRESULT hr = CreateSequence(name, frames[0], &pfile, &pstream);
                CHECK_EQ(hr, S_OK);
                // A failure stays in hr, so no later frame is tried and the read-back is skipped
                // for this sequence alone.
                for (const CFrame& frame : frames)
                    if (hr == S_OK && (hr = SetFormat(pstream, frame)) == S_OK)
                        CHECK_EQ(hr = WriteFrame(pstream, -1, frame), S_OK);
                if (pstream)
                    AVIStreamRelease(pstream);
                if (pfile)
                    AVIFileRelease(pfile);
                if (hr != S_OK)
                    continue;

                REQUIRE_HR(OpenSequence(WorkPath(name), OF_READ, &pfile));
                CHECK_EQ(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0), S_OK);
                CHECK_EQ(AVIStreamLength(pstream), LONG(frames.size()));
                for (LONG n = 0; pstream && n < LONG(frames.size()); ++n) {
                    CFrame got{};
                    LONG cbFormat = 0;
                    AVIStreamFormatSize(pstream, n, &cbFormat);
                    // At least a header's size, so that the copy below stays inside the buffer
                    // even if the stream reports a shorter format or none.
                    Bytes format(cbFormat < LONG(sizeof got.bih) ? sizeof got.bih : cbFormat);
                    CHECK_EQ(AVIStreamReadFormat(pstream, n, format.data(), &cbFormat), S_OK);
                    std::memcpy(&got.bih, format.data(), sizeof got.bih);
                    CHECK(got.bih.biWidth == cx && got.bih.biHeight == 9);
                    CHECK_EQ(got.bih.biBitCount, cBits);
                    const RGBQUAD* pColors = reinterpret_cast<const RGBQUAD*>(format.data() + got.bih.biSize);
                    // What follows the header is the colour table, four bytes an entry: a format
                    // of 1064 bytes gives (1064 - 40) / 4 = 256 colours, and one of 40 bytes gives
                    // none.
                    got.colors.assign(pColors, pColors + (format.size() - got.bih.biSize) / sizeof(RGBQUAD));
                    LONG cb = 0;
                    AVIStreamSampleSize(pstream, n, &cb);
                    got.bits.resize(cb);
                    CHECK_EQ(AVIStreamRead(pstream, n, 1, got.bits.data(), cb, nullptr, nullptr), S_OK);
                    // The pixels are compared only when the depth is right and all nine rows are
                    // there, 64 * 9 = 576 bytes for 21 pixels at 24 bits. Otherwise the conversion
                    // could read past the bits. Lossy formats may differ by a bounded amount in
                    // each sample; the others must match exactly.
                    if (got.bih.biBitCount == cBits && cb >= RowBytes(cBits, cx) * 9)
                        CHECK(row.fLossy ? MostDifference(TopDownRgb(got), TopDownRgb(frames[n])) <= kLossyMostDifference
                                         : TopDownRgb(got) == TopDownRgb(frames[n]));
                }
                if (pstream)
                    AVIStreamRelease(pstream);
                AVIFileRelease(pfile);
            }
        }
    }
}
