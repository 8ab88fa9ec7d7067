// Names as Windows users have them: folders and files outside the ANSI code page, paths past
// MAX_PATH, read and written through the runtime's wide calls; and no name reaching another's file.
#include "host_test.h"

namespace {

const UINT kCreate = OF_CREATE | OF_WRITE;

std::wstring WorkPathW(const std::wstring& name) {
    WCHAR szFolder[MAX_PATH];
    DWORD cch = GetCurrentDirectoryW(MAX_PATH, szFolder);
    std::wstring path(szFolder, cch);
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return path + name;
}

// The long form, through which the test makes and checks folders that the short form cannot name.
std::wstring LongForm(const std::wstring& path) {
    return L"\\\\?\\" + path;
}

bool ExistsW(const std::wstring& path) {
    DWORD dw = GetFileAttributesW(LongForm(path).c_str());
    return dw != INVALID_FILE_ATTRIBUTES && !(dw & FILE_ATTRIBUTE_DIRECTORY);
}

Bytes ReadW(const std::wstring& path) {
    Bytes bytes;
    HANDLE h = CreateFileW(LongForm(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    BYTE ab[4096];
    DWORD cb = 0;
    while (ReadFile(h, ab, sizeof ab, &cb, nullptr) && cb > 0)
        bytes.insert(bytes.end(), ab, ab + cb);
    CloseHandle(h);
    return bytes;
}

void WriteW(const std::wstring& path, const Bytes& bytes) {
    HANDLE h = CreateFileW(LongForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD cb = 0;
    CHECK(h != INVALID_HANDLE_VALUE && WriteFile(h, bytes.data(), DWORD(bytes.size()), &cb, nullptr));
    CloseHandle(h);
}

// Writes the frames as a new sequence through AVIFileOpenW, frame 0 named first.
HRESULT WriteSequence(const std::wstring& first, const std::vector<CFrame>& frames) {
    CLSID clsid = CLSID_ImageSequence;
    PAVIFILE pfile = nullptr;
    HRESULT hr = AVIFileOpenW(&pfile, first.c_str(), kCreate, &clsid);
    if (hr != S_OK)
        return hr;
    AVISTREAMINFOW asi{};
    asi.fccType = streamtypeVIDEO;
    asi.dwScale = 1;
    asi.dwRate = 25;
    PAVISTREAM pstream = nullptr;
    hr = AVIFileCreateStreamW(pfile, &pstream, &asi);
    Bytes format = frames[0].Format();
    if (hr == S_OK)
        hr = AVIStreamSetFormat(pstream, 0, format.data(), LONG(format.size()));
    for (size_t i = 0; hr == S_OK && i < frames.size(); ++i)
        hr = AVIStreamWrite(pstream, LONG(i), 1, const_cast<BYTE*>(frames[i].bits.data()), LONG(frames[i].bits.size()),
                            AVIIF_KEYFRAME, nullptr, nullptr);
    if (pstream)
        AVIStreamRelease(pstream);
    AVIFileRelease(pfile);
    return hr;
}

// Reads the sequence back through AVIStreamOpenFromFileW and checks every frame.
void CheckSequence(const std::wstring& first, const std::vector<CFrame>& frames) {
    CLSID clsid = CLSID_ImageSequence;
    PAVISTREAM pstream = nullptr;
    CHECK_EQ(AVIStreamOpenFromFileW(&pstream, first.c_str(), streamtypeVIDEO, 0, OF_READ, &clsid), S_OK);
    if (!pstream)
        return;
    CHECK_EQ(AVIStreamLength(pstream), LONG(frames.size()));
    CheckFrames(pstream, frames);
    AVIStreamRelease(pstream);
}

// Three frames under one format, as a stream written with one AVIStreamSetFormat holds them.
std::vector<CFrame> Frames(WORD cBits) {
    std::vector<CFrame> frames = {MakeFrame(9, 5, cBits, 1), MakeFrame(9, 5, cBits, 2), MakeFrame(9, 5, cBits, 3)};
    for (CFrame& frame : frames)
        frame.colors = frames[0].colors;
    return frames;
}

}  // namespace

// Folders and names from several scripts, none of them in code page 1252 whole.
HOST_CASE(NamesOutsideTheCodePage) {
    struct Case {
        const wchar_t* pszFolder;
        const wchar_t* pszFirst;   // frame 0
        const wchar_t* pszSecond;  // frame 1, as the handler names it
    };
    const Case cases[] = {
        {L"Zo\u00EB", L"s\u0142o\u0144ce0000.bmp", L"s\u0142o\u0144ce0001.bmp"},
        {L"w jp \u6771\u4EAC", L"\u6771\u4EAC_01.tga", L"\u6771\u4EAC_02.tga"},
        {L"\u041C\u043E\u0441\u043A\u0432\u0430", L"\u043A\u0430\u0434\u0440 7.pcx", L"\u043A\u0430\u0434\u0440 8.pcx"},
        {L"\U0001F3AC clips", L"\U0001F30A 0001.tif", L"\U0001F30A 0002.tif"},  // outside the basic plane
    };
    for (const Case& c : cases) {
        CScope scope("case " + Show(&c - cases));
        std::wstring folder = WorkPathW(c.pszFolder);
        CHECK(CreateDirectoryW(folder.c_str(), nullptr));
        std::vector<CFrame> frames = Frames(24);
        CHECK_EQ(WriteSequence(folder + L"\\" + c.pszFirst, frames), S_OK);
        CHECK(ExistsW(folder + L"\\" + c.pszFirst));
        CHECK(ExistsW(folder + L"\\" + c.pszSecond));
        CheckSequence(folder + L"\\" + c.pszFirst, frames);
    }
}

// Under code page 1252 "słońce" best fits to "slonce": writing the one must not overwrite the
// other, and opening the one must not read the other.
HOST_CASE(NoNameReachesAnotherFile) {
    std::wstring ascii = WorkPathW(L"slonce0000.bmp");
    std::wstring polish = WorkPathW(L"s\u0142o\u0144ce0000.bmp");
    Bytes other = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    WriteW(ascii, other);

    CLSID clsid = CLSID_ImageSequence;
    PAVIFILE pfile = nullptr;
    CHECK_EQ(AVIFileOpenW(&pfile, polish.c_str(), OF_READ, &clsid), AVIERR_FILEREAD);
    CHECK(pfile == nullptr);

    std::vector<CFrame> frames = Frames(24);
    CHECK_EQ(WriteSequence(polish, frames), S_OK);
    CHECK(ReadW(ascii) == other);
    CHECK(!ExistsW(WorkPathW(L"slonce0001.bmp")));
    CheckSequence(polish, frames);
}

// Paths past MAX_PATH, handed over in their ordinary form, are read and written whole; a name the
// file system cannot hold is refused with a clear code rather than cut.
HOST_CASE(LongPaths) {
    std::wstring folder = WorkPathW(L"deep");
    CHECK(CreateDirectoryW(folder.c_str(), nullptr));
    for (int i = 0; i < 3; ++i) {
        folder += L"\\" + std::wstring(100, wchar_t(L'a' + i)) + L"\u00E9";
        CHECK(CreateDirectoryW(LongForm(folder).c_str(), nullptr));
    }
    std::wstring first = folder + L"\\frame0001.gif";
    CHECK(first.size() > MAX_PATH);
    std::vector<CFrame> frames = Frames(8);
    CHECK_EQ(WriteSequence(first, frames), S_OK);
    CHECK(ExistsW(folder + L"\\frame0003.gif"));
    CheckSequence(first, frames);

    // Relative to the current folder, as a host often names it.
    WCHAR szOld[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szOld);
    std::wstring relative = first.substr(WorkPathW(L"deep\\").size());
    CHECK(relative.size() > MAX_PATH);
    CHECK(SetCurrentDirectoryW(WorkPathW(L"deep").c_str()));
    CheckSequence(relative, frames);
    SetCurrentDirectoryW(szOld);

    CLSID clsid = CLSID_ImageSequence;
    PAVIFILE pfile = nullptr;
    std::wstring tooLong = folder + L"\\" + std::wstring(256, L'x') + L"1.bmp";
    CHECK_EQ(AVIFileOpenW(&pfile, tooLong.c_str(), kCreate, &clsid), AVIERR_BADPARAM);
    CHECK(pfile == nullptr);
}
