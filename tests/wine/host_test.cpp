/*
 * Runs the registered cases and gives them their shared helpers: file access, synthetic bitmap
 * frames and stream checks through the AVIFile runtime. Static CHostCaseEntry objects fill the
 * case list before main starts, and main calls the chosen cases between AVIFileInit and
 * AVIFileExit. A failed check goes to ReportFailure, which raises one global counter; main
 * compares that counter before and after a case to print its verdict. Counter and scope stack have
 * no lock, so checks belong on the thread that runs the case. MakeFrame invents a frame,
 * WriteBmpFile stores it and CheckFrames compares it with what a stream returns.
 */
#include "host_test.h"

#include <cstdio>
#include <cstring>

const CLSID CLSID_ImageSequence = {0x5C1E7A3D, 0x2B94, 0x4F6A, {0x9E, 0x08, 0xD3, 0xA6, 0xB1, 0x7C, 0x4F, 0x25}};

// The import library names these as functions of the runtime, not as data: a host defines them.
extern "C" const IID IID_IAVIFile = {0x00020020, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IAVIStream = {0x00020021, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

struct CCase {
    // Only the pointer is kept; HOST_CASE passes a string literal, which lives as long as the
    // program.
    const char* pszName;
    HostCase pfn;
};

std::vector<CCase>& Cases() {
    // Built on first use, so entries in other source files can register during static
    // initialisation, whatever order those files are initialised in.
    static std::vector<CCase> s_cases;
    return s_cases;
}

std::vector<std::string> g_scopes;
int g_cFailures = 0;
std::string g_dllPath;

}  // namespace

CHostCaseEntry::CHostCaseEntry(const char* pszName, HostCase pfn) {
    Cases().push_back({pszName, pfn});
}

// Counts and prints but does not stop the case; leaving early is up to the caller, as REQUIRE_HR
// does. Scopes print from the outermost to the innermost.
void ReportFailure(const char* pszFile, int line, const std::string& what) {
    ++g_cFailures;
    std::fprintf(stderr, "%s:%d: %s\n", pszFile, line, what.c_str());
    for (const std::string& scope : g_scopes)
        std::fprintf(stderr, "    in %s\n", scope.c_str());
}

CScope::CScope(const std::string& what) {
    g_scopes.push_back(what);
}

// Removes whichever scope is last, so scopes must be nested local objects. The destructor also
// runs on an early return from REQUIRE_HR.
CScope::~CScope() {
    g_scopes.pop_back();
}

const std::string& DllPath() {
    return g_dllPath;
}

std::string WorkPath(const std::string& name) {
    char szFolder[MAX_PATH];
    DWORD cch = GetCurrentDirectoryA(sizeof szFolder, szFolder);
    std::string path(szFolder, cch);
    // A drive's root already ends in a backslash, as in C:\, while other folders do not.
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return path + name;
}

void MakeFolder(const std::string& name) {
    // The result is ignored, so a folder that already exists is fine. Only the last level is
    // created; its parent must exist.
    CreateDirectoryA(WorkPath(name).c_str(), nullptr);
}

std::wstring Wide(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    // The length -1 converts the terminator too, and cch counts it: "abc" needs 4 characters and
    // is cut back to 3. A failed conversion returns 0 and gives an empty string.
    int cch = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], static_cast<int>(w.size()));
    w.resize(cch > 0 ? cch - 1 : 0);
    return w;
}

bool FileExists(const std::string& path) {
    // Folders have attributes as well, so this is true for them too.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes ReadFileBytes(const std::string& path) {
    Bytes bytes;
    FILE* pf = std::fopen(path.c_str(), "rb");
    if (!pf)
        return bytes;
    uint8_t buffer[4096];
    size_t cb;
    while ((cb = std::fread(buffer, 1, sizeof buffer, pf)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + cb);
    std::fclose(pf);
    return bytes;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    FILE* pf = std::fopen(path.c_str(), "wb");
    if (!pf) {
        ReportFailure(__FILE__, __LINE__, "cannot create " + path);
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), pf);
    std::fclose(pf);
}

Bytes CFrame::Format() const {
    Bytes format(sizeof bih + colors.size() * sizeof(RGBQUAD));
    std::memcpy(format.data(), &bih, sizeof bih);
    // A 24-bit frame has no colours, and data() of an empty vector may be null, which memcpy must
    // not be given.
    if (!colors.empty())
        std::memcpy(format.data() + sizeof bih, colors.data(), colors.size() * sizeof(RGBQUAD));
    return format;
}

LONG RowBytes(LONG cBits, LONG width) {
    // Rounds the row's bits up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31)
    // / 32 is 4, so 16 bytes.
    return (cBits * width + 31) / 32 * 4;
}

CFrame MakeFrame(LONG width, LONG height, WORD cBits, int seed) {
    CFrame frame{};
    frame.bih.biSize = sizeof(BITMAPINFOHEADER);
    frame.bih.biWidth = width;
    frame.bih.biHeight = height;
    frame.bih.biPlanes = 1;
    frame.bih.biBitCount = cBits;
    frame.bih.biCompression = BI_RGB;
    frame.bih.biSizeImage = RowBytes(cBits, width) * height;
    // Palette depths get a full table, 16 colours for 4 bits, so every index the pixels can hold
    // has an entry.
    if (cBits <= 8) {
        frame.bih.biClrUsed = 1u << cBits;
        for (DWORD i = 0; i < frame.bih.biClrUsed; ++i)
            frame.colors.push_back({BYTE(i * 7 + seed), BYTE(i * 13 + 2 * seed), BYTE(255 - i - seed), 0});
    }
    // Pixels fill whole rows; the padding bytes stay 0, as every writer of BMP files leaves them.
    frame.bits.assign(frame.bih.biSizeImage, 0);
    LONG cbRow = RowBytes(cBits, width);
    LONG cbUsed = (cBits * width + 7) / 8;
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < cbUsed; ++x)
            frame.bits[y * cbRow + x] = BYTE((x * 31 + y * 17 + seed * 101) ^ (x * y));
    // The last byte of a row of a narrow depth may hold bits past the width: clear them.
    if (cBits < 8 && width * cBits % 8 != 0) {
        // Keeps the high bits, where the leftmost pixels lie: 10 pixels of 1 bit leave 2 bits in
        // the last byte, so the mask is 0xC0.
        BYTE mask = BYTE(0xFF << (8 - width * cBits % 8));
        for (LONG y = 0; y < height; ++y)
            frame.bits[y * cbRow + cbUsed - 1] &= mask;
    }
    return frame;
}

// Only the pixel layout changes: biClrUsed and the colours stay, so a 4-bit frame still has 16
// colours and its indexes keep their meaning.
CFrame WidenedFrame(const CFrame& frame) {
    WORD cBits = frame.bih.biBitCount;
    if (cBits >= 8)
        return frame;
    CFrame wide = frame;
    LONG width = frame.bih.biWidth;
    LONG height = frame.bih.biHeight;
    LONG cbOldRow = RowBytes(cBits, width);
    LONG cbRow = RowBytes(8, width);
    wide.bih.biBitCount = 8;
    wide.bih.biClrImportant = 0;
    wide.bih.biSizeImage = cbRow * height;
    wide.bits.assign(wide.bih.biSizeImage, 0);
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < width; ++x) {
            BYTE b = frame.bits[y * cbOldRow + x * cBits / 8];
            // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1
            // by 0, both within byte 0.
            int shift = 8 - cBits - (x * cBits % 8);
            wide.bits[y * cbRow + x] = BYTE((b >> shift) & ((1 << cBits) - 1));
        }
    return wide;
}

Bytes TopDownRgb(const CFrame& frame) {
    LONG width = frame.bih.biWidth;
    LONG height = frame.bih.biHeight;
    WORD cBits = frame.bih.biBitCount;
    LONG cbRow = RowBytes(cBits, width);
    Bytes rgb;
    // Rows are stored bottom-up, so the last one is the top of the picture and comes first.
    for (LONG y = height - 1; y >= 0; --y)
        for (LONG x = 0; x < width; ++x) {
            const BYTE* pRow = &frame.bits[y * cbRow];
            if (cBits == 24) {
                // A DIB stores blue, green, red; the output wants red first.
                rgb.insert(rgb.end(), {pRow[3 * x + 2], pRow[3 * x + 1], pRow[3 * x]});
            } else {
                int shift = 8 - cBits - (x * cBits % 8);
                BYTE index = BYTE((pRow[x * cBits / 8] >> shift) & ((1 << cBits) - 1));
                // An index past the end of the colour table becomes black instead of reading
                // outside it.
                RGBQUAD q = index < frame.colors.size() ? frame.colors[index] : RGBQUAD{0, 0, 0, 0};
                rgb.insert(rgb.end(), {q.rgbRed, q.rgbGreen, q.rgbBlue});
            }
        }
    return rgb;
}

void WriteBmpFile(const std::string& path, const CFrame& frame) {
    Bytes format = frame.Format();
    BITMAPFILEHEADER bfh{};
    bfh.bfType = 0x4D42;
    // Pixels follow both headers and the table: 14 + 40 = 54 for a 24-bit frame, 1024 more with
    // 256 colours.
    bfh.bfOffBits = DWORD(sizeof bfh + format.size());
    bfh.bfSize = DWORD(bfh.bfOffBits + frame.bits.size());
    Bytes file(reinterpret_cast<const uint8_t*>(&bfh), reinterpret_cast<const uint8_t*>(&bfh) + sizeof bfh);
    file.insert(file.end(), format.begin(), format.end());
    file.insert(file.end(), frame.bits.begin(), frame.bits.end());
    WriteFileBytes(path, file);
}

HRESULT OpenSequence(const std::string& path, UINT mode, PAVIFILE* ppfile) {
    // AVIFileOpenA takes a pointer to a non-const CLSID, hence the copy. Naming the class keeps
    // the runtime from choosing a handler by the file's extension.
    CLSID clsid = CLSID_ImageSequence;
    return AVIFileOpenA(ppfile, path.c_str(), mode, &clsid);
}

// Checks positions 0 up to expected.size() - 1 only; a longer stream passes, so callers that care
// compare AVIStreamLength themselves.
void CheckFrames(PAVISTREAM pstream, const std::vector<CFrame>& expected) {
    for (size_t n = 0; n < expected.size(); ++n) {
        CScope scope("frame " + std::to_string(n));
        LONG pos = LONG(n);
        Bytes format = expected[n].Format();
        LONG cbFormat = 0;
        CHECK_EQ(AVIStreamFormatSize(pstream, pos, &cbFormat), S_OK);
        CHECK_EQ(cbFormat, LONG(format.size()));
        // Offers 16 bytes more than needed, so the size returned must be the format's own and not
        // the buffer's. The 0xCC fill makes bytes left unwritten show up in the comparison.
        Bytes got(format.size() + 16, 0xCC);
        cbFormat = LONG(got.size());
        CHECK_EQ(AVIStreamReadFormat(pstream, pos, got.data(), &cbFormat), S_OK);
        got.resize(format.size());
        CHECK(got == format);

        const Bytes& bits = expected[n].bits;
        LONG cbBits = 0, cSamples = 0;
        CHECK_EQ(AVIStreamSampleSize(pstream, pos, &cbBits), S_OK);
        CHECK_EQ(cbBits, LONG(bits.size()));
        Bytes pixels(bits.size());
        CHECK_EQ(AVIStreamRead(pstream, pos, 1, pixels.data(), LONG(pixels.size()), &cbBits, &cSamples), S_OK);
        CHECK_EQ(cSamples, 1);
        CHECK(pixels == bits);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DLL [arguments]\n", argv[0]);
        return 2;
    }
    g_dllPath = argv[1];
    CoInitialize(nullptr);
    AVIFileInit();
    // Arguments that name cases run just those; otherwise every case runs.
    std::vector<std::string> names(argv + 2, argv + argc);
    int cRun = 0;
    for (const CCase& c : Cases()) {
        // The outer loop walks the cases, not the arguments: they run in registration order, and a
        // name given twice runs its case once.
        bool fNamed = false;
        for (const std::string& name : names)
            fNamed = fNamed || name == c.pszName;
        if (!names.empty() && !fNamed)
            continue;
        ++cRun;
        int cBefore = g_cFailures;
        c.pfn();
        std::printf("%s %s\n", g_cFailures == cBefore ? "ok  " : "FAIL", c.pszName);
    }
    AVIFileExit();
    CoUninitialize();
    // A mistyped case name must not look like success: with nothing run, this failure makes the
    // exit code 1.
    if (cRun == 0)
        ReportFailure(__FILE__, __LINE__, "no case matches the arguments");
    return g_cFailures == 0 ? 0 : 1;
}
