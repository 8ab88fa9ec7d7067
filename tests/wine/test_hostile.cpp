// Hostile frame files through the real runtime: every file the fuzz regressions keep for the
// readers (headers that claim huge frames in tiny files, files cut inside their data, inputs that
// once broke a promise) is opened as a sequence of its own. Each open must end in a result code,
// a header's huge claim in failure, and a frame that does open must read whole.
#include "host_test.h"

namespace {

// The source tree's fuzz/regressions folder, as the prefix's Z: drive names it.
std::string RegressionsFolder() {
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/tests/wine/")) + "/fuzz/regressions/";
    std::string out = "Z:";
    for (char ch : path)
        out += ch == '/' ? '\\' : ch;
    return out;
}

// The names in a folder that match the pattern, without "." and "..".
std::vector<std::string> Names(const std::string& folder, const char* pszPattern, bool fFolders) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + pszPattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        bool fFolder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (fFolder == fFolders && fd.cFileName[0] != '.')
            names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
}

// Reads frame 0 of an open sequence as a host does: its format, then its pixels.
void ReadFirstFrame(PAVIFILE pfile) {
    PAVISTREAM pstream = nullptr;
    REQUIRE_HR(AVIFileGetStream(pfile, &pstream, streamtypeVIDEO, 0));
    LONG cbFormat = 0;
    CHECK_EQ(AVIStreamFormatSize(pstream, 0, &cbFormat), S_OK);
    CHECK(cbFormat >= LONG(sizeof(BITMAPINFOHEADER)));
    Bytes format(size_t(cbFormat > 0 ? cbFormat : 1));
    CHECK_EQ(AVIStreamReadFormat(pstream, 0, format.data(), &cbFormat), S_OK);
    LONG cbBits = 0, cSamples = 0;
    CHECK_EQ(AVIStreamRead(pstream, 0, 1, nullptr, 0, &cbBits, &cSamples), S_OK);
    Bytes bits(size_t(cbBits > 0 ? cbBits : 1));
    CHECK_EQ(AVIStreamRead(pstream, 0, 1, bits.data(), cbBits, &cbBits, &cSamples), S_OK);
    AVIStreamRelease(pstream);
}

}  // namespace

HOST_CASE(TakesEveryHostileFileWithAResultCode) {
    const std::string folder = RegressionsFolder();
    std::vector<std::string> targets = Names(folder, "read_*", true);
    CHECK(!targets.empty());
    int cFiles = 0;
    for (const std::string& target : targets) {
        for (const std::string& name : Names(folder + target + "\\", "*", false)) {
            CScope scope(target + "\\" + name);
            std::string sequence = "case" + std::to_string(cFiles++);
            MakeFolder(sequence);
            WriteFileBytes(WorkPath(sequence + "\\frame0.img"), ReadFileBytes(folder + target + "\\" + name));
            PAVIFILE pfile = nullptr;
            HRESULT hr = OpenSequence(WorkPath(sequence + "\\frame0.img"), OF_READ, &pfile);
            if (name.rfind("claim-", 0) == 0)
                CHECK(FAILED(hr));
            if (hr == S_OK) {
                ReadFirstFrame(pfile);
                AVIFileRelease(pfile);
            }
        }
    }
    CHECK(cFiles > 0);
}
