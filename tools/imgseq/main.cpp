// imgseq: looks at, checks and converts numbered image sequences through the handler, driving it
// as an AVIFile host does. Exit status: 0 success, 1 failure, 2 misuse.
#include "frame_names.h"
#include "host.h"
#include "platform_commands.h"

#include "codecs/formats.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- Messages ----

// The extensions the handler writes, from its table of formats: "bmp, dib, pcx, ...".
std::string WrittenExtensions()
{
    std::string list;
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* pszExt : g_aImageFormats[i].apszExtensions)
            if (pszExt != nullptr && g_aImageFormats[i].pfnWrite != nullptr)
                list += (list.empty() ? "" : ", ") + std::string(pszExt);
    return list;
}

void ReportError(HRESULT hr, const std::string& reason, long lFrame, const std::string& file)
{
    std::string where = lFrame >= 0 ? "frame " + std::to_string(lFrame) + ", file " + file : "file " + file;
    fprintf(stderr, "imgseq: %s: %s (%s)\n", ResultName(hr).c_str(), reason.c_str(), where.c_str());
}

// Why a sequence could not be opened: the handler folds every failure of its first frame into one code.
std::string OpenReason(HRESULT hr)
{
    if (hr == AVIERR_FILEREAD)
        return "the first frame file is missing or is not an image the handler reads";
    if (hr == AVIERR_BADPARAM)
        return "the name is too long or cannot be used as a frame file name";
    return ResultReason(hr);
}

std::string ReadReason(HRESULT hr)
{
    if (hr == AVIERR_FILEOPEN)
        return "the file is missing or cannot be opened";
    if (hr == AVIERR_FILEREAD)
        return "the file cannot be read or ends before its image does";
    if (hr == AVIERR_BADFORMAT)
        return "the file is not an image of a kind the handler reads";
    return ResultReason(hr);
}

std::string WriteReason(HRESULT hr, const FrameNames& names, long lFrame)
{
    if (hr == AVIERR_FILEOPEN)
        return "the file cannot be created (does its folder exist?)";
    if (hr == AVIERR_FILEWRITE && names.cDigits == 0 && lFrame > 0)
        return "the name carries no frame number, so the sequence holds one frame";
    if (hr == AVIERR_FILEWRITE && names.lFirst + lFrame > names.Limit())
        return "the frame number does not fit the " + std::to_string(names.cDigits) + " digits of the name";
    if (hr == AVIERR_BADFORMAT) {
        const char* pszExt = nullptr;
        if (FindWriterFormat(names.Path(lFrame).c_str(), &pszExt) == nullptr)
            return "the extension names no format the handler writes (" + WrittenExtensions() + ")";
        std::string ext = pszExt;
        for (char& c : ext)
            c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return "the frame's format cannot be written as " + ext;
    }
    return ResultReason(hr);
}

// ---- Formats ----

struct FrameFormat {
    LONG lWidth = 0;
    LONG lHeight = 0;
    int cBits = 0;
    DWORD cColors = 0;
};

FrameFormat DescribeFormat(const ByteVector& format)
{
    FrameFormat f;
    if (format.size() >= sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER bi;
        memcpy(&bi, format.data(), sizeof bi);
        f.lWidth = bi.biWidth;
        f.lHeight = bi.biHeight;
        f.cBits = bi.biBitCount;
        f.cColors = bi.biClrUsed;
    }
    return f;
}

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char sz[8];
            snprintf(sz, sizeof sz, "\\u%04x", c);
            out += sz;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// ---- info ----

struct FrameLine {
    long lFrame;
    std::string file;
    HRESULT hr;
    FrameFormat format;
    size_t cbBits;
};

// The buffers are the caller's, kept from frame to frame: a new frame-sized block for every frame
// would cost fresh pages each time (on Windows, each one a fault the kernel clears).
FrameLine InspectFrame(CSequenceReader* pReader, const FrameNames& names, long n, ByteVector* pFormat,
                       ByteVector* pBits)
{
    FrameLine line = {n, names.Path(n), S_OK, {}, 0};
    line.hr = pReader->ReadFormat(LONG(n), pFormat);
    if (line.hr == S_OK)
        line.hr = pReader->ReadBits(LONG(n), pBits);
    if (line.hr == S_OK) {
        line.format = DescribeFormat(*pFormat);
        line.cbBits = pBits->size();
    }
    return line;
}

void PrintInfoText(const std::string& path, const FrameNames& names, CSequenceReader& reader,
                   const FrameFormat& f, const std::vector<FrameLine>& lines)
{
    const AVIFILEINFOW& fi = reader.FileInfo();
    printf("sequence      %s\n", path.c_str());
    printf("pattern       %s\n", names.Pattern().c_str());
    printf("first number  %ld\n", names.lFirst);
    printf("frames        %ld\n", long(reader.Length()));
    printf("rate          %lu/%lu frames per second\n", (unsigned long)fi.dwRate, (unsigned long)fi.dwScale);
    printf("frame size    %ld x %ld\n", long(f.lWidth), long(f.lHeight));
    printf("bit depth     %d\n", f.cBits);
    printf("colours       %lu\n", (unsigned long)f.cColors);
    printf("buffer size   %lu bytes\n", (unsigned long)fi.dwSuggestedBufferSize);
    for (const FrameLine& l : lines) {
        if (l.hr != S_OK)
            printf("frame %-6ld %s  %s: %s\n", l.lFrame, l.file.c_str(), ResultName(l.hr).c_str(),
                   ReadReason(l.hr).c_str());
        else
            printf("frame %-6ld %s  %ld x %ld, %d bits, %lu colours, %lu bytes\n", l.lFrame, l.file.c_str(),
                   long(l.format.lWidth), long(l.format.lHeight), l.format.cBits, (unsigned long)l.format.cColors,
                   (unsigned long)l.cbBits);
    }
}

void PrintInfoJson(const std::string& path, const FrameNames& names, CSequenceReader& reader,
                   const FrameFormat& f, const std::vector<FrameLine>& lines, bool fFrames)
{
    const AVIFILEINFOW& fi = reader.FileInfo();
    printf("{\"sequence\": %s, \"pattern\": %s, \"first\": %ld, \"frameCount\": %ld, \"rate\": %lu, \"scale\": %lu, "
           "\"width\": %ld, \"height\": %ld, \"bitCount\": %d, \"colours\": %lu, \"suggestedBufferSize\": %lu",
           JsonString(path).c_str(), JsonString(names.Pattern()).c_str(), names.lFirst, long(reader.Length()),
           (unsigned long)fi.dwRate, (unsigned long)fi.dwScale, long(f.lWidth), long(f.lHeight), f.cBits,
           (unsigned long)f.cColors, (unsigned long)fi.dwSuggestedBufferSize);
    if (fFrames) {
        printf(", \"frames\": [");
        for (size_t i = 0; i < lines.size(); i++) {
            const FrameLine& l = lines[i];
            printf("%s{\"frame\": %ld, \"file\": %s, ", i ? ", " : "", l.lFrame, JsonString(l.file).c_str());
            if (l.hr != S_OK)
                printf("\"error\": %s, \"reason\": %s}", JsonString(ResultName(l.hr)).c_str(),
                       JsonString(ReadReason(l.hr)).c_str());
            else
                printf("\"width\": %ld, \"height\": %ld, \"bitCount\": %d, \"colours\": %lu, \"bytes\": %lu}",
                       long(l.format.lWidth), long(l.format.lHeight), l.format.cBits, (unsigned long)l.format.cColors,
                       (unsigned long)l.cbBits);
        }
        printf("]");
    }
    printf("}\n");
}

int OpenOrReport(CSequenceReader* pReader, const std::string& path)
{
    HRESULT hr = pReader->Open(path);
    if (hr != S_OK) {
        ReportError(hr, OpenReason(hr), -1, path);
        return kExitFailed;
    }
    return kExitOk;
}

struct InfoOptions {
    std::string path;
    bool fFrames = false;
    bool fJson = false;
};

int RunInfo(const InfoOptions& options)
{
    const std::string& path = options.path;
    FrameNames names = ParseFrameNames(path);
    CSequenceReader reader;
    if (OpenOrReport(&reader, path) != kExitOk)
        return kExitFailed;
    ByteVector format;
    HRESULT hr = reader.ReadFormat(0, &format);
    if (hr != S_OK) {
        ReportError(hr, ReadReason(hr), 0, names.Path(0));
        return kExitFailed;
    }
    bool fFrames = options.fFrames;
    std::vector<FrameLine> lines;
    bool fFailed = false;
    ByteVector frameFormat, bits;
    for (long n = 0; fFrames && n < reader.Length(); n++) {
        lines.push_back(InspectFrame(&reader, names, n, &frameFormat, &bits));
        fFailed = fFailed || lines.back().hr != S_OK;
    }
    if (options.fJson)
        PrintInfoJson(path, names, reader, DescribeFormat(format), lines, fFrames);
    else
        PrintInfoText(path, names, reader, DescribeFormat(format), lines);
    return fFailed ? kExitFailed : kExitOk;
}

// ---- check ----

int RunCheck(const std::string& path)
{
    FrameNames names = ParseFrameNames(path);
    CSequenceReader reader;
    if (OpenOrReport(&reader, path) != kExitOk)
        return kExitFailed;
    long cFailed = 0;
    ByteVector format, bits;
    for (long n = 0; n < reader.Length(); n++) {
        FrameLine line = InspectFrame(&reader, names, n, &format, &bits);
        if (line.hr != S_OK) {
            ReportError(line.hr, ReadReason(line.hr), n, line.file);
            cFailed++;
        }
    }
    if (cFailed != 0)
        printf("%ld of %ld frames decoded, %ld failed\n", reader.Length() - cFailed, long(reader.Length()), cFailed);
    else
        printf("%ld of %ld frames decoded\n", long(reader.Length()), long(reader.Length()));
    return cFailed ? kExitFailed : kExitOk;
}

// ---- convert ----

class CProgress {
public:
    CProgress(bool fShow, long cTotal) : m_fShow(fShow && isatty(STDERR_FILENO)), m_cTotal(cTotal) {}
    ~CProgress()
    {
        if (m_fShow && m_fDrawn)
            fputc('\n', stderr);
    }
    void Show(long cDone)
    {
        if (!m_fShow)
            return;
        constexpr long kWidth = 40;
        long cFilled = m_cTotal > 0 ? cDone * kWidth / m_cTotal : kWidth;
        fprintf(stderr, "\r[%s%s] %ld/%ld", std::string(size_t(cFilled), '#').c_str(),
                std::string(size_t(kWidth - cFilled), '.').c_str(), cDone, m_cTotal);
        fflush(stderr);
        m_fDrawn = true;
    }

private:
    bool m_fShow;
    bool m_fDrawn = false;
    long m_cTotal;
};

// Copies frames [lStart, lStart + cFrames) of the reader into the writer; 0 or 1.
int CopyFrames(CSequenceReader* pReader, const FrameNames& src, CSequenceWriter* pWriter, const FrameNames& dst,
               long lStart, long cFrames, bool fQuiet)
{
    CProgress progress(!fQuiet, cFrames);
    ByteVector format, bits;
    for (long i = 0; i < cFrames; i++) {
        long n = lStart + i;
        HRESULT hr = pReader->ReadFormat(LONG(n), &format);
        if (hr == S_OK)
            hr = pReader->ReadBits(LONG(n), &bits);
        if (hr != S_OK) {
            ReportError(hr, ReadReason(hr), n, src.Path(n));
            return kExitFailed;
        }
        const char* pszStep = "Write";
        hr = pWriter->WriteFrame(format, bits, &pszStep);
        if (hr != S_OK) {
            ReportError(hr, WriteReason(hr, dst, i), i, dst.Path(i));
            return kExitFailed;
        }
        progress.Show(i + 1);
    }
    return kExitOk;
}

struct ConvertOptions {
    const CLI::App* pCommand = nullptr;
    std::string src;
    std::string dst;
    long lStart = 0;
    long cFrames = -1;  // -1: every frame from the start on
    bool fQuiet = false;
};

int RunConvert(const ConvertOptions& options)
{
    const std::string& srcPath = options.src;
    const std::string& dstPath = options.dst;
    FrameNames src = ParseFrameNames(srcPath);
    FrameNames dst = ParseFrameNames(dstPath);
    long lStart = options.lStart, cFrames = options.cFrames;
    if (dst.cDigits == 0 && cFrames > 1)
        return Misuse(options.pCommand, dstPath + " carries no frame number, so it takes one frame");

    CSequenceReader reader;
    if (OpenOrReport(&reader, srcPath) != kExitOk)
        return kExitFailed;
    long cAvailable = reader.Length() - lStart;
    if (cAvailable <= 0 || (cFrames > 0 && cFrames > cAvailable)) {
        fprintf(stderr, "imgseq: the sequence of %s holds %ld frames; frames %ld to %ld were asked for\n",
                srcPath.c_str(), long(reader.Length()), lStart, lStart + (cFrames > 0 ? cFrames : 1) - 1);
        return kExitFailed;
    }
    if (cFrames < 0)
        cFrames = dst.cDigits == 0 ? 1 : cAvailable;

    CSequenceWriter writer;
    HRESULT hr = writer.Create(dstPath, reader.StreamInfo());
    if (hr != S_OK) {
        ReportError(hr, OpenReason(hr), -1, dstPath);
        return kExitFailed;
    }
    bool fQuiet = options.fQuiet;
    int iExit = CopyFrames(&reader, src, &writer, dst, lStart, cFrames, fQuiet);
    if (iExit == kExitOk && !fQuiet)
        printf("converted %ld frames of %s into %s\n", cFrames, src.Pattern().c_str(), dst.Pattern().c_str());
    return iExit;
}

// ---- sample ----

// A 24-bit picture: a colour ramp with a bright bar that moves one step each frame.
ByteVector SampleFrame(LONG lWidth, LONG lHeight, long n, long cFrames)
{
    DWORD cbRow = (DWORD(lWidth) * 3 + 3) & ~3u;
    ByteVector bits(size_t(cbRow) * size_t(lHeight), 0);
    LONG xBar = LONG(n * lWidth / (cFrames > 0 ? cFrames : 1));
    for (LONG y = 0; y < lHeight; y++) {
        BYTE* pb = &bits[size_t(y) * cbRow];
        for (LONG x = 0; x < lWidth; x++) {
            bool fBar = x >= xBar && x < xBar + lWidth / 8 + 1;
            pb[3 * x + 0] = BYTE(fBar ? 255 : 255 * y / lHeight);       // blue
            pb[3 * x + 1] = BYTE(fBar ? 255 : 255 * x / lWidth);        // green
            pb[3 * x + 2] = BYTE(fBar ? 255 : 255 * (n + 1) / cFrames);  // red
        }
    }
    return bits;
}

struct SampleOptions {
    std::string dst;
    long cFrames = 12;
    long lWidth = 64;
    long lHeight = 48;
};

int RunSample(const SampleOptions& options)
{
    long cFrames = options.cFrames, lWidth = options.lWidth, lHeight = options.lHeight;
    const std::string& dstPath = options.dst;
    FrameNames dst = ParseFrameNames(dstPath);
    if (dst.cDigits == 0 && cFrames > 1)
        cFrames = 1;

    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = LONG(lWidth);
    bi.biHeight = LONG(lHeight);
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biSizeImage = ((DWORD(lWidth) * 3 + 3) & ~3u) * DWORD(lHeight);
    ByteVector format(sizeof bi);
    memcpy(format.data(), &bi, sizeof bi);

    AVISTREAMINFOW si = {};
    si.fccType = streamtypeVIDEO;
    si.dwScale = 1;
    si.dwRate = 30;
    CSequenceWriter writer;
    HRESULT hr = writer.Create(dstPath, si);
    if (hr != S_OK) {
        ReportError(hr, OpenReason(hr), -1, dstPath);
        return kExitFailed;
    }
    for (long n = 0; n < cFrames; n++) {
        const char* pszStep = "Write";
        hr = writer.WriteFrame(format, SampleFrame(LONG(lWidth), LONG(lHeight), n, cFrames), &pszStep);
        if (hr != S_OK) {
            ReportError(hr, WriteReason(hr, dst, n), n, dst.Path(n));
            return kExitFailed;
        }
    }
    printf("wrote %ld frames of %ld x %ld as %s\n", cFrames, lWidth, lHeight, dst.Pattern().c_str());
    return kExitOk;
}

// The largest frame number or count an option takes.
constexpr long kMaxFrames = 0x7FFFFFFF;

void AddCommands(CCommandLine* pCommandLine)
{
    static InfoOptions s_info;
    CLI::App* pInfo = pCommandLine->Add(
        "info", "describe the sequence a frame file belongs to",
        "Opens the sequence that FRAMEFILE belongs to and shows its name pattern, first number, frame\n"
        "count, rate, frame size, bit depth, colour entries and suggested buffer size.",
        [] { return RunInfo(s_info); });
    pInfo->add_option("FRAMEFILE", s_info.path, "a frame file of the sequence")->required();
    pInfo->add_flag("--frames", s_info.fFrames, "also one line per frame, with that frame's own format");
    pInfo->add_flag("--json", s_info.fJson, "the same as one JSON object");

    static std::string s_checkPath;
    CLI::App* pCheck = pCommandLine->Add(
        "check", "decode every frame and report those that fail",
        "Decodes every frame of the sequence (format and pixels) and reports how many decoded and which\n"
        "did not, with their result codes. Exit status 1 when any frame failed.",
        [] { return RunCheck(s_checkPath); });
    pCheck->add_option("FRAMEFILE", s_checkPath, "a frame file of the sequence")->required();

    static ConvertOptions s_convert;
    CLI::App* pConvert = pCommandLine->Add(
        "convert", "copy the frames of a sequence into a new one",
        "Copies the frames of the sequence SRC belongs to into the new sequence DST names, encoded in\n"
        "the format of DST's extension (" + WrittenExtensions() + "). The frames are numbered from DST's\n"
        "own number on; a DST without a number takes one frame.",
        [] { return RunConvert(s_convert); });
    s_convert.pCommand = pConvert;
    pConvert->add_option("SRC", s_convert.src, "a frame file of the sequence to copy")->required();
    pConvert->add_option("DST", s_convert.dst, "the first frame file of the new sequence")->required();
    pConvert->add_option("--start", s_convert.lStart, "the first frame to copy, counted from 0 (default 0)")
        ->option_text("N")
        ->check(CLI::Range(0L, kMaxFrames));
    pConvert->add_option("--count", s_convert.cFrames, "how many frames to copy (default: all from the start on)")
        ->option_text("N")
        ->check(CLI::Range(1L, kMaxFrames));
    pConvert->add_flag("--quiet", s_convert.fQuiet, "no progress bar and no summary");

    static SampleOptions s_sample;
    CLI::App* pSample = pCommandLine->Add(
        "sample", "write a small moving test picture as a sequence",
        "Writes a small 24-bit test picture that moves from frame to frame as the new sequence DST\n"
        "names, through the handler's writers (default 12 frames of 64 x 48).",
        [] { return RunSample(s_sample); });
    pSample->add_option("DST", s_sample.dst, "the first frame file of the new sequence")->required();
    const struct {
        const char* pszName;
        long* pl;
        const char* pszHelp;
    } s_aNumbers[] = {
        {"--count", &s_sample.cFrames, "how many frames (1 to 4096)"},
        {"--width", &s_sample.lWidth, "the width in pixels (1 to 4096)"},
        {"--height", &s_sample.lHeight, "the height in pixels (1 to 4096)"},
    };
    for (const auto& number : s_aNumbers)
        pSample->add_option(number.pszName, *number.pl, number.pszHelp)->option_text("N")->check(CLI::Range(1L, 4096L));
}

}  // namespace

int main(int argc, char** argv)
{
    CCommandLine commandLine(
        "Reads and writes a numbered run of image files (clip0001.bmp, clip0002.bmp, ...) as one video\n"
        "stream, through the image sequence handler.");
    AddCommands(&commandLine);
    AddPlatformCommands(&commandLine);
    return commandLine.Run(argc, argv);
}
