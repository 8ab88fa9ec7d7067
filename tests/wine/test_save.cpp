// AVISaveV both ways: a sequence into a real AVI through the runtime's own writer, and that AVI back
// into a new sequence through the handler. The stage runs the two cases in turn and checks the
// files they leave with ffmpeg against expected.rgb.
#include "host_test.h"

namespace {

std::vector<CFrame> Frames() {
    std::vector<CFrame> frames;
    for (int seed = 1; seed <= 4; ++seed)
        frames.push_back(MakeFrame(13, 7, 24, seed));
    return frames;
}

// Saves one video stream, uncompressed, with the handler that clsid names (null: by the extension).
HRESULT Save(const std::string& path, const CLSID* pclsid, PAVISTREAM pstream) {
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    LPAVICOMPRESSOPTIONS poptions = &options;
    CLSID clsid = pclsid ? *pclsid : CLSID{};
    return AVISaveVA(path.c_str(), pclsid ? &clsid : nullptr, nullptr, 1, &pstream, &poptions);
}

}  // namespace

HOST_CASE(SaveToAvi) {
    std::vector<CFrame> frames = Frames();
    MakeFolder("seq");
    Bytes expected;
    for (size_t i = 0; i < frames.size(); ++i) {
        WriteBmpFile(WorkPath("seq\\take000" + std::to_string(i + 1) + ".bmp"), frames[i]);
        Bytes rgb = TopDownRgb(frames[i]);
        expected.insert(expected.end(), rgb.begin(), rgb.end());
    }
    WriteFileBytes(WorkPath("expected.rgb"), expected);

    PAVISTREAM pstream = nullptr;
    CLSID clsid = CLSID_ImageSequence;
    REQUIRE_HR(AVIStreamOpenFromFileA(&pstream, WorkPath("seq\\take0001.bmp").c_str(), streamtypeVIDEO, 0,
                                      OF_READ | OF_SHARE_DENY_WRITE, &clsid));
    CHECK_EQ(Save(WorkPath("seq.avi"), nullptr, pstream), S_OK);
    AVIStreamRelease(pstream);

    // The runtime reads its own file back as the frames it was given.
    REQUIRE_HR(AVIStreamOpenFromFileA(&pstream, WorkPath("seq.avi").c_str(), streamtypeVIDEO, 0, OF_READ, nullptr));
    CHECK_EQ(AVIStreamLength(pstream), LONG(frames.size()));
    for (LONG n = 0; n < LONG(frames.size()); ++n)
        CHECK(AVIStreamIsKeyFrame(pstream, n));
    AVIStreamRelease(pstream);
}

HOST_CASE(SaveFromAvi) {
    std::vector<CFrame> frames = Frames();
    MakeFolder("back");
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(AVIStreamOpenFromFileA(&pstream, WorkPath("seq.avi").c_str(), streamtypeVIDEO, 0, OF_READ, nullptr));
    CHECK_EQ(Save(WorkPath("back\\frame0000.bmp"), &CLSID_ImageSequence, pstream), S_OK);
    AVIStreamRelease(pstream);

    for (size_t i = 0; i < frames.size(); ++i)
        CHECK(FileExists(WorkPath("back\\frame000" + std::to_string(i) + ".bmp")));
    CHECK(!FileExists(WorkPath("back\\frame0004.bmp")));
    PAVIFILE pfile = nullptr;
    REQUIRE_HR(OpenSequence(WorkPath("back\\frame0000.bmp"), OF_READ, &pfile));
    REQUIRE_HR(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0));
    CHECK_EQ(AVIStreamLength(pstream), LONG(frames.size()));
    CheckFrames(pstream, frames);
    AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
}
