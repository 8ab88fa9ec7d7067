// Frame rates of the handler beside ffmpeg's image-sequence reader and encoders and beside `cat`, on
// the same files: files the handler's writers make and files that ffmpeg, ImageMagick and libtiff's
// tiffcp write by default. Each case is measured in rounds; within a round every contender runs
// once, in an order that alternates from round to round, and ratios are taken round by round.
// Commands are charged for their frames only: each is timed over the whole sequence and over its
// first frame alone, and the difference is divided among the other frames.
// This is a measurement, not a test: it reports figures and only fails when a path cannot run.
#include "codecs/formats.h"
#include "core/image_sequence.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- Options ----

struct Options {
    int cFrames = 200;
    int cRounds = 5;
    LONG width = 1280;
    LONG height = 720;
    std::string dir;      // work folder; everything made is removed again
    std::string only;     // comma-separated case names, or empty for all
    std::string tool;     // the native imgseq command
    std::string wineExe;  // imgseq.exe, run under wine in the prefix the environment names; empty: not run
    bool fKeep = false;   // leave the sequences read in the work folder, for profiling
    bool fWritingOnly = false;  // measure the writing cases alone
    double seconds = 0.5;  // the least time the quicker contender's measured runs should take
};

constexpr int kMaxPasses = 20;

Options g_opt;

// ---- Small helpers ----

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Run(const std::string& command) { return std::system(command.c_str()); }

// Seconds a shell command took, or a negative number when it failed.
double TimeCommand(const std::string& command)
{
    double t0 = Now();
    int rc = Run(command);
    double t = Now() - t0;
    return rc == 0 ? t : -1.0;
}

std::string HexCode(HRESULT hr)
{
    char sz[16];
    snprintf(sz, sizeof sz, "0x%08X", unsigned(hr));
    return sz;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string FramePath(const std::string& folder, const std::string& ext, int n)
{
    char sz[32];
    snprintf(sz, sizeof sz, "/f%04d.", n);
    return folder + sz + ext;
}

std::string Pattern(const std::string& folder, const std::string& ext) { return folder + "/f%04d." + ext; }

// A path as the Wine prefix's Z: drive names it (forward slashes serve as well as backslashes).
std::string WinePath(const std::string& path) { return "Z:" + path; }

void MakeEmptyFolder(const std::string& folder) { Run("rm -rf '" + folder + "' && mkdir -p '" + folder + "'"); }

bool WriteWhole(const std::string& path, const Bytes& head, const Bytes& body)
{
    FILE* pf = fopen(path.c_str(), "wb");
    if (pf == nullptr)
        return false;
    bool fOk = fwrite(head.data(), 1, head.size(), pf) == head.size() &&
               fwrite(body.data(), 1, body.size(), pf) == body.size();
    return fclose(pf) == 0 && fOk;
}

void PutLe(Bytes* pb, uint32_t v, int cb)
{
    for (int i = 0; i < cb; ++i)
        pb->push_back(uint8_t(v >> (8 * i)));
}

// ---- The frames: a moving scene with gradients, noise, fine texture and flat shapes ----

struct Clip {
    UINT bitCount;
    DWORD cbRow;
    Bytes format;  // BITMAPINFOHEADER and colour table, as SetFormat takes it
    std::vector<Bytes> frames;  // bottom-up packed DIB rows
};

uint32_t NextRandom(uint32_t* ps)
{
    uint32_t x = *ps;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *ps = x;
}

Bytes MakeFormat(UINT bitCount)
{
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof bih;
    bih.biWidth = g_opt.width;
    bih.biHeight = g_opt.height;
    bih.biPlanes = 1;
    bih.biBitCount = WORD(bitCount);
    bih.biSizeImage = ((bitCount * g_opt.width + 31) / 32) * 4 * g_opt.height;
    bih.biClrUsed = bitCount == 8 ? 256 : 0;
    Bytes b(reinterpret_cast<const uint8_t*>(&bih), reinterpret_cast<const uint8_t*>(&bih) + sizeof bih);
    for (UINT i = 0; i < bih.biClrUsed; ++i) {  // a colour ramp, not a grey one
        RGBQUAD q = {BYTE((i * 7) & 255), BYTE(255 - i), BYTE(i), 0};
        b.insert(b.end(), reinterpret_cast<uint8_t*>(&q), reinterpret_cast<uint8_t*>(&q) + 4);
    }
    return b;
}

// One channel value (or palette index) of the scene at (x, y) of frame t.
struct Shape {
    LONG x0, y0, x1, y1;
    bool fDisc;
    uint8_t v[3];
};

std::vector<Shape> ShapesAt(int t)
{
    LONG w = g_opt.width, h = g_opt.height;
    std::vector<Shape> a;
    for (int i = 0; i < 6; ++i) {
        LONG size = h / 8 + (h / 16) * i;
        LONG cx = (w / 7) * (i + 1) + LONG((t * (3 + i)) % (w / 4)) - w / 8;
        LONG cy = (h / 4) + LONG(((t + 40 * i) * (2 + i)) % (h / 2));
        uint8_t c = uint8_t(40 * i + 20);
        a.push_back({cx - size / 2, cy - size / 2, cx + size / 2, cy + size / 2, (i & 1) != 0,
                     {c, uint8_t(255 - c), uint8_t(c * 3)}});
    }
    return a;
}

bool InShape(const Shape& s, LONG x, LONG y)
{
    if (x < s.x0 || x >= s.x1 || y < s.y0 || y >= s.y1)
        return false;
    if (!s.fDisc)
        return true;
    int64_t rx = (s.x1 - s.x0) / 2, dx = x - (s.x0 + rx), dy = y - (s.y0 + rx);
    return dx * dx + dy * dy < rx * rx;
}

void PaintRow(const std::vector<Shape>& shapes, int t, LONG y, uint32_t* pSeed, UINT bitCount, uint8_t* pb)
{
    LONG w = g_opt.width, h = g_opt.height;
    for (LONG x = 0; x < w; ++x) {
        const Shape* ps = nullptr;
        for (const Shape& s : shapes)
            if (InShape(s, x, y))
                ps = &s;
        uint32_t r = NextRandom(pSeed);
        bool fTexture = x > w * 5 / 8 && y > h * 5 / 8;  // a patch of fine detail, like text or foliage
        int noise = fTexture ? int(r & 63) - 32 : int(r & 15) - 8;
        if (bitCount == 8) {
            int v = ps ? ps->v[0] : int((x + 2 * t) * 200 / w + y * 55 / h) + noise / 4;
            if (fTexture && !ps)
                v = ((x ^ y) & 8) ? 250 - (noise & 31) : 10 + (noise & 31);
            pb[x] = uint8_t(std::clamp(v, 0, 255));
            continue;
        }
        int base[3] = {int((x * 255 / w + 2 * t) & 255), int(y * 255 / h), int(((x + y + 4 * t) >> 2) & 255)};
        for (int c = 0; c < 3; ++c) {
            int v = ps ? ps->v[c] : base[c] + noise + int((r >> (8 + 4 * c)) & 3);
            if (fTexture && !ps)
                v = ((x ^ y) & 4) ? 230 + noise / 2 : 25 + noise / 2;
            pb[3 * x + (2 - c)] = uint8_t(std::clamp(v, 0, 255));  // blue, green, red
        }
    }
}

Clip MakeClip(UINT bitCount)
{
    Clip clip;
    clip.bitCount = bitCount;
    clip.cbRow = ((bitCount * g_opt.width + 31) / 32) * 4;
    clip.format = MakeFormat(bitCount);
    for (int t = 0; t < g_opt.cFrames; ++t) {
        Bytes bits(size_t(clip.cbRow) * g_opt.height);
        std::vector<Shape> shapes = ShapesAt(t);
        uint32_t seed = 0x9E3779B9u ^ uint32_t(t * 7919 + 1);
        for (LONG y = 0; y < g_opt.height; ++y)
            PaintRow(shapes, t, y, &seed, bitCount, &bits[size_t(g_opt.height - 1 - y) * clip.cbRow]);
        clip.frames.push_back(std::move(bits));
    }
    return clip;
}

// ---- The handler, driven as a host drives it ----

struct CHostObjects {
    IPersistFile* pPersist = nullptr;
    IAVIFile* pFile = nullptr;
    IAVIStream* pStream = nullptr;
    ~CHostObjects()
    {
        if (pStream)
            pStream->Release();
        if (pFile)
            pFile->Release();
        if (pPersist)
            pPersist->Release();
    }
};

HRESULT OpenHandler(const std::string& path, DWORD mode, CHostObjects* pho)
{
    HRESULT hr = CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pho->pPersist));
    if (FAILED(hr))
        return hr;
    std::u16string wsz = Widen(path);
    hr = pho->pPersist->Load(reinterpret_cast<LPCOLESTR>(wsz.c_str()), mode);
    if (FAILED(hr))
        return hr;
    return pho->pPersist->QueryInterface(IID_IAVIFile, reinterpret_cast<void**>(&pho->pFile));
}

typedef std::function<void(int, const Bytes&, const Bytes&)> FrameVisitor;

// Opens the sequence at its first file and reads every frame with ReadFormat + Read into the
// host's buffers, which are large enough for the frames made here.
HRESULT HandlerRead(const std::string& first, Bytes* pFormat, Bytes* pBits, const FrameVisitor& visit)
{
    CHostObjects ho;
    HRESULT hr = OpenHandler(first, OF_READ | OF_SHARE_DENY_WRITE, &ho);
    if (FAILED(hr))
        return hr;
    hr = ho.pFile->GetStream(&ho.pStream, streamtypeVIDEO, 0);
    if (FAILED(hr))
        return hr;
    for (int n = 0; n < g_opt.cFrames; ++n) {
        LONG cbFormat = LONG(pFormat->size());
        hr = ho.pStream->ReadFormat(n, pFormat->data(), &cbFormat);
        if (FAILED(hr))
            return hr;
        LONG cbBits = 0, cSamples = 0;
        hr = ho.pStream->Read(n, 1, pBits->data(), LONG(pBits->size()), &cbBits, &cSamples);
        if (FAILED(hr))
            return hr;
        if (cSamples != 1 || cbFormat > LONG(pFormat->size()))
            return E_FAIL;
        if (visit)
            visit(n, Bytes(pFormat->begin(), pFormat->begin() + cbFormat), Bytes(pBits->begin(), pBits->begin() + cbBits));
    }
    return S_OK;
}

// Writes the clip's frames with SetFormat + Write, as the handler's own files to read.
HRESULT HandlerWrite(const std::string& first, const Clip& clip)
{
    CHostObjects ho;
    HRESULT hr = OpenHandler(first, OF_CREATE | OF_WRITE, &ho);
    if (FAILED(hr))
        return hr;
    AVISTREAMINFOW si = {};
    si.fccType = streamtypeVIDEO;
    si.dwScale = 1;
    si.dwRate = 30;
    si.rcFrame = {0, 0, g_opt.width, g_opt.height};
    hr = ho.pFile->CreateStream(&ho.pStream, &si);
    if (FAILED(hr))
        return hr;
    Bytes format = clip.format, work;
    hr = ho.pStream->SetFormat(0, format.data(), LONG(format.size()));
    for (const Bytes& frame : clip.frames) {
        if (FAILED(hr))
            return hr;
        work = frame;  // a writer may reduce colours in its buffer
        hr = ho.pStream->Write(-1, 1, work.data(), LONG(work.size()), AVIIF_KEYFRAME, nullptr, nullptr);
    }
    return hr;
}

// Reads the sequence cPasses times, each pass a new handler object as a host opening the file.
double TimeHandlerReads(const std::string& first, int cPasses, Bytes* pFormat, Bytes* pBits)
{
    double t0 = Now();
    for (int p = 0; p < cPasses; ++p)
        if (FAILED(HandlerRead(first, pFormat, pBits, nullptr)))
            return -1.0;
    return (Now() - t0) / (double(cPasses) * g_opt.cFrames);
}

// ---- The read-ahead, set as a user sets it ----

// A way of running the handler's read-ahead: frames ahead (0: off) and the processors it may use,
// so that it starts cProcessors - 1 workers (the reading thread takes the others' place).
struct ReadAheadSetup {
    const char* pszName;
    DWORD cFrames;
    int cProcessors;
};

// The default frames ahead for one and three workers; for seven the most, so that the ring's bytes
// decide (ten 4K frames).
const ReadAheadSetup g_aReadAheadSetups[] = {
    {"off", 0, 1},
    {"1 worker", kReadAheadDefaultFrames, 2},
    {"3 workers", kReadAheadDefaultFrames, 4},
    {"7 workers", kReadAheadMaxFrames, 8},
};
constexpr int kReadAheadSetups = int(sizeof g_aReadAheadSetups / sizeof g_aReadAheadSetups[0]);

// Binds the calling thread, and the threads it makes from now on, to the first cProcessors of
// those the process started with (all of them for 0); false when there are not that many.
bool UseProcessors(int cProcessors)
{
    static cpu_set_t s_all;
    static bool s_fKnown = sched_getaffinity(0, sizeof s_all, &s_all) == 0;
    if (!s_fKnown)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    int c = 0;
    for (int i = 0; i < CPU_SETSIZE && (cProcessors == 0 || c < cProcessors); ++i)
        if (CPU_ISSET(i, &s_all))
            CPU_SET(i, &set), ++c;
    return (cProcessors == 0 || c == cProcessors) && sched_setaffinity(0, sizeof set, &set) == 0;
}

// The per-user values the handler reads at Load (this build's registry lives in the process).
void SetReadAhead(DWORD cFrames)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\imgseq", 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(hKey, "ReadAhead", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cFrames), sizeof cFrames);
    RegCloseKey(hKey);
}

// Seconds per frame over cPasses reads in process with the read-ahead set up so, or negative.
double TimeReadAhead(const ReadAheadSetup& setup, const std::string& first, int cPasses, Bytes* pFormat, Bytes* pBits)
{
    if (!UseProcessors(setup.cProcessors))
        return -1.0;
    SetReadAhead(setup.cFrames);
    double t = TimeHandlerReads(first, cPasses, pFormat, pBits);
    UseProcessors(0);
    return t;
}

// How far one read so set up raises the peak resident size, in megabytes, measured in a child
// process (whose own peak starts at what it shares of the bench's); negative when it could not run.
double PeakMegabytes(const ReadAheadSetup& setup, const std::string& first, Bytes* pFormat, Bytes* pBits)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1.0;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rusage ruBefore, ruAfter;
        getrusage(RUSAGE_SELF, &ruBefore);  // what the child has of the bench's own
        long kb = -1;
        if (TimeReadAhead(setup, first, 1, pFormat, pBits) > 0 && getrusage(RUSAGE_SELF, &ruAfter) == 0)
            kb = ruAfter.ru_maxrss - ruBefore.ru_maxrss;
        ssize_t cb = write(fds[1], &kb, sizeof kb);
        _exit(cb == sizeof kb ? 0 : 1);
    }
    close(fds[1]);
    long kb = -1;
    if (pid < 0 || read(fds[0], &kb, sizeof kb) != sizeof kb)
        kb = -1;
    close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return kb >= 0 ? kb / 1024.0 : -1.0;
}

// ---- The commands compared ----

// "taskset -c LIST " naming the first cProcessors processors the bench may use (all of them when
// it has fewer), so that the bench keeps to the processors it was given.
std::string OnProcessors(int cProcessors)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::string();
    std::string list;
    for (int i = 0, c = 0; i < CPU_SETSIZE && c < cProcessors; ++i)
        if (CPU_ISSET(i, &set))
            list += (c++ > 0 ? "," : "") + std::to_string(i);
    return list.empty() ? std::string() : "taskset -c " + list + " ";
}

// The main tables compare one processor with one: every command there runs on the first processor
// the bench may use (the handler then starts no read-ahead workers), as ffmpeg runs one thread.
const std::string& OnOneProcessor()
{
    static const std::string s_prefix = OnProcessors(1);
    return s_prefix;
}

const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -filter_threads 1 -threads 1 ";
// ffmpeg with the threads it picks itself, on as many processors as the 3-worker read-ahead.
const char kFfmpegThreaded[] = "ffmpeg -nostdin -hide_banner -loglevel error ";

// A command over the whole sequence and the same over its first frame alone.
struct CommandPair {
    std::string all, one;
};

// Seconds per frame of cPasses runs over the whole sequence, less as many over its first frame
// (start-up, probing and one frame), or a negative number when a run failed.
double TimeCommandPair(const CommandPair& cmd, int cPasses)
{
    double t = 0;
    for (int p = 0; p < cPasses; ++p) {
        double tAll = TimeCommand(cmd.all), tOne = TimeCommand(cmd.one);
        if (tAll < 0 || tOne < 0)
            return -1.0;
        t += tAll - tOne;
    }
    // A whole run no longer than its first frame is noise, not a figure.
    return t > 0 ? t / (double(cPasses) * (g_opt.cFrames - 1)) : -1.0;
}

// `imgseq check`, natively or as imgseq.exe under Wine (the DLL through the AVIFile runtime). The
// one-frame run reads a folder that holds the first file alone.
CommandPair CheckCommands(const std::string& folder, const std::string& ext, bool fWine)
{
    auto check = [&](const std::string& path) {
        return OnOneProcessor() + (fWine ? "wine '" + g_opt.wineExe + "' check '" + WinePath(path) + "' >/dev/null"
                                         : "'" + g_opt.tool + "' check '" + path + "' >/dev/null");
    };
    return {check(FramePath(folder, ext, 0)), check(FramePath(folder + "-one", ext, 0))};
}

CommandPair FfmpegReadCommands(const std::string& folder, const std::string& ext, const char* pszFfmpeg = kFfmpeg)
{
    // The image2 reader does not know .gif by name: its decoder is named.
    std::string decoder = ext == "gif" ? "-c:v gif " : "";
    auto read = [&](int cFrames) {
        return (pszFfmpeg == kFfmpeg ? OnOneProcessor() : OnProcessors(4)) + pszFfmpeg + "-f image2 " + decoder +
               "-start_number 0 -i '" + Pattern(folder, ext) + "' -frames:v " + std::to_string(cFrames) +
               " -f null - </dev/null";
    };
    return {read(g_opt.cFrames), read(1)};
}

// The floor: every file's bytes read once, by `cat` into its small buffer, written to nowhere.
CommandPair CatCommands(const std::string& folder, const std::string& ext)
{
    std::string files;
    for (int n = 0; n < g_opt.cFrames; ++n)
        files += " '" + FramePath(folder, ext, n) + "'";
    return {OnOneProcessor() + "cat" + files + " >/dev/null",
            OnOneProcessor() + "cat '" + FramePath(folder, ext, 0) + "' >/dev/null"};
}

CommandPair ConvertCommands(const std::string& bmps, const std::string& to, const std::string& ext)
{
    std::string cmd = OnOneProcessor() + "'" + g_opt.tool + "' convert '" + FramePath(bmps, "bmp", 0) + "' '" +
                      FramePath(to, ext, 0) + "' --quiet --force";  // over the last pass's files
    // The one-frame run warns of the older files it leaves past its end.
    return {cmd + " >/dev/null", cmd + " --count 1 >/dev/null 2>&1"};
}

CommandPair FfmpegWriteCommands(const std::string& bmps, const std::string& to, const std::string& ext,
                                const std::string& encoder)
{
    auto write = [&](int cFrames) {
        return OnOneProcessor() + kFfmpeg + "-y -f image2 -start_number 0 -i '" + Pattern(bmps, "bmp") +
               "' -frames:v " + std::to_string(cFrames) + " " + encoder + " -f image2 -start_number 0 '" +
               Pattern(to, ext) + "' </dev/null";
    };
    return {write(g_opt.cFrames), write(1)};
}

// ---- The cases ----

enum class Maker { Own, Ffmpeg, ImageMagick, Tiffcp };

struct Case {
    const char* name;
    const char* ext;
    UINT bitCount;
    Maker maker;
    const char* options;        // how the maker is asked for the files (ffmpeg's or ImageMagick's options)
    bool fRead;
    const char* ffmpegEncoder;  // a writing case: ffmpeg's encoder for the same format; null otherwise
};

// The handler's own files first, then those of other tools at their defaults (ffmpeg's TIFF
// encoder writes PackBits unless told otherwise, its Targa encoder run-length packets).
const Case g_aCases[] = {
    {"BMP 24", "bmp", 24, Maker::Own, "", true, "-c:v bmp -pix_fmt bgr24"},
    {"PCX 24", "pcx", 24, Maker::Own, "", true, "-c:v pcx -pix_fmt rgb24"},
    {"GIF 24>8", "gif", 24, Maker::Own, "", false, "-c:v gif -gifflags 0 -pix_fmt rgb8"},
    {"TIFF 24", "tif", 24, Maker::Own, "", true, "-c:v tiff -compression_algo raw -pix_fmt rgb24"},
    {"TGA 24", "tga", 24, Maker::Own, "", true, "-c:v targa -rle 0 -pix_fmt bgr24"},
    {"BMP 24", "bmp", 24, Maker::Ffmpeg, "-c:v bmp -pix_fmt bgr24", true, nullptr},
    {"PCX 24", "pcx", 24, Maker::Ffmpeg, "-c:v pcx -pix_fmt rgb24", true, nullptr},
    {"TIFF 24", "tif", 24, Maker::Ffmpeg, "-c:v tiff -compression_algo raw -pix_fmt rgb24", true, nullptr},
    {"TIFF 24", "tif", 24, Maker::Tiffcp, "", true, nullptr},
    {"TIFF PackBits 24", "tif", 24, Maker::Ffmpeg, "-c:v tiff -pix_fmt rgb24", true, nullptr},
    {"TIFF LZW 24", "tif", 24, Maker::Ffmpeg, "-c:v tiff -compression_algo lzw -pix_fmt rgb24", true, nullptr},
    {"TIFF LZW 24", "tif", 24, Maker::ImageMagick, "-compress LZW", true, nullptr},
    {"TIFF Deflate 24", "tif", 24, Maker::ImageMagick, "-compress Zip", true, nullptr},
    {"TGA 24 top-left", "tga", 24, Maker::Ffmpeg, "-c:v targa -rle 0 -pix_fmt bgr24", true, nullptr},
    {"TGA RLE 24", "tga", 24, Maker::Ffmpeg, "-c:v targa -pix_fmt bgr24", true, nullptr},
    {"TGA RLE 24", "tga", 24, Maker::ImageMagick, "-compress RLE", true, nullptr},
    {"BMP 8", "bmp", 8, Maker::Own, "", true, "-c:v bmp -pix_fmt pal8"},
    {"PCX 8", "pcx", 8, Maker::Own, "", true, "-c:v pcx -pix_fmt pal8"},
    {"GIF 8", "gif", 8, Maker::Own, "", true, "-c:v gif -gifflags 0 -pix_fmt pal8"},
    {"GIF 8", "gif", 8, Maker::Ffmpeg, "", true, nullptr},
    {"GIF 8", "gif", 8, Maker::ImageMagick, "", true, nullptr},
    {"TIFF 8", "tif", 8, Maker::Own, "", true, "-c:v tiff -compression_algo raw -pix_fmt pal8"},
    {"TGA 8", "tga", 8, Maker::Own, "", true, "-c:v targa -rle 0 -pix_fmt pal8"},
    {"BMP RLE8 8", "bmp", 8, Maker::ImageMagick, "-compress RLE -define bmp:format=bmp3", true, nullptr},
    {"TIFF LZW 8", "tif", 8, Maker::ImageMagick, "-compress LZW", true, nullptr},
    {"TGA RLE 8", "tga", 8, Maker::ImageMagick, "-compress RLE", true, nullptr},
    {"PNG 24", "png", 24, Maker::Own, "", true, "-c:v png -pix_fmt rgb24"},
    {"PNG 24", "png", 24, Maker::Ffmpeg, "-c:v png -pix_fmt rgb24", true, nullptr},
    {"PNG 24", "png", 24, Maker::ImageMagick, "", true, nullptr},
    {"PNG 8", "png", 8, Maker::Own, "", true, "-c:v png -pix_fmt pal8"},
    {"JPEG 24", "jpg", 24, Maker::Own, "", true, "-c:v mjpeg -q:v 2 -pix_fmt yuvj444p"},
    {"JPEG 24 4:2:0", "jpg", 24, Maker::Ffmpeg, "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p", true, nullptr},
    {"JPEG 24", "jpg", 24, Maker::ImageMagick, "", true, nullptr},
};

const char* MakerName(Maker m)
{
    switch (m) {
    case Maker::Own: return "handler";
    case Maker::Ffmpeg: return "ffmpeg";
    case Maker::ImageMagick: return "ImageMagick";
    case Maker::Tiffcp: return "tiffcp";
    }
    return "?";
}

// The case's folder name and the name --only takes besides the case's own: "tiff-24-ffmpeg".
std::string Slug(const Case& c)
{
    std::string s;
    for (const char* p : {c.name, " ", MakerName(c.maker)})
        for (; *p; ++p)
            s += (*p == ' ' || *p == '>') ? '-' : char(tolower(*p));
    return s;
}

// ---- Making the sequences ----

// A bitmap file of the frame, written here: the source every other tool converts.
bool WriteBmpFile(const std::string& path, const Clip& clip, const Bytes& bits)
{
    Bytes head = {'B', 'M'};
    PutLe(&head, uint32_t(14 + clip.format.size() + bits.size()), 4);
    PutLe(&head, 0, 4);
    PutLe(&head, uint32_t(14 + clip.format.size()), 4);
    head.insert(head.end(), clip.format.begin(), clip.format.end());
    return WriteWhole(path, head, bits);
}

bool WriteBmpSequence(const Clip& clip, const std::string& folder)
{
    MakeEmptyFolder(folder);
    for (int n = 0; n < g_opt.cFrames; ++n)
        if (!WriteBmpFile(FramePath(folder, "bmp", n), clip, clip.frames[size_t(n)]))
            return false;
    return true;
}

// Runs a command on every file of one folder, eight at a time: `TOOL NAME.FROM 'TO/NAME.EXT'`.
bool ForEachFile(const std::string& from, const std::string& fromExt, const std::string& tool,
                 const std::string& to, const std::string& toExt)
{
    MakeEmptyFolder(to);
    return Run("cd '" + from + "' && ls | sed 's/\\." + fromExt + "$//' | xargs -P 8 -I{} " + tool + " {}." +
               fromExt + " '" + to + "/{}." + toExt + "'") == 0;
}

bool FfmpegConvert(const std::string& bmps, const std::string& options, const std::string& folder,
                   const std::string& ext)
{
    MakeEmptyFolder(folder);
    return Run(std::string(kFfmpeg) + "-f image2 -start_number 0 -i '" + Pattern(bmps, "bmp") + "' " + options +
               " -f image2 -start_number 0 '" + Pattern(folder, ext) + "' </dev/null") == 0;
}

// Makes the case's files from the clip (or from its bitmaps in bmps), and beside them a folder
// with the first file alone.
bool MakeSequence(const Case& c, const Clip& clip, const std::string& bmps, const std::string& folder)
{
    bool fOk = false;
    switch (c.maker) {
    case Maker::Own:
        MakeEmptyFolder(folder);
        fOk = SUCCEEDED(HandlerWrite(FramePath(folder, c.ext, 0), clip));
        break;
    case Maker::Ffmpeg:
        // Through the image2 muxer only the first GIF file has a header: each file is converted alone.
        fOk = strcmp(c.ext, "gif") == 0 ? ForEachFile(bmps, "bmp", std::string(kFfmpeg) + "-i", folder, c.ext)
                                        : FfmpegConvert(bmps, c.options, folder, c.ext);
        break;
    case Maker::ImageMagick:
        fOk = ForEachFile(bmps, "bmp", std::string("/usr/bin/convert ") + c.options, folder, c.ext);
        break;
    case Maker::Tiffcp:  // tiffcp's default strips over ffmpeg's plain files
        fOk = FfmpegConvert(bmps, "-c:v tiff -compression_algo raw -pix_fmt rgb24", folder + "-src", c.ext) &&
              ForEachFile(folder + "-src", c.ext, "tiffcp", folder, c.ext);
        Run("rm -rf '" + folder + "-src'");
        break;
    }
    MakeEmptyFolder(folder + "-one");
    return fOk && Run("cp '" + FramePath(folder, c.ext, 0) + "' '" + folder + "-one/'") == 0;
}

// ---- Checking what the handler read against the frames the files were made from ----

// The colour of pixel x of a packed DIB row, as 0xRRGGBB.
uint32_t PixelColour(const Bytes& format, const uint8_t* pRow, UINT bitCount, LONG x)
{
    if (bitCount == 24)
        return uint32_t(pRow[3 * x + 2]) << 16 | uint32_t(pRow[3 * x + 1]) << 8 | pRow[3 * x];
    const BITMAPINFOHEADER* pbih = reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
    size_t ib = pbih->biSize + 4 * size_t(pRow[x]);
    if (ib + 4 > format.size())
        return 0xFFFFFFFF;  // an index past the colour table
    const uint8_t* pq = format.data() + ib;
    return uint32_t(pq[2]) << 16 | uint32_t(pq[1]) << 8 | pq[0];
}

// A lossy format's frame counts as the clip's when its samples are this close on average.
constexpr double kLossyMeanDifference = 8;

int Channel(uint32_t colour, int i) { return int((colour >> (8 * i)) & 0xFF); }

// Counts frames whose colours differ from the clip's (a peer may reorder a palette, so colours,
// not indices, are compared); for a lossy format, frames whose colours are not close.
int CountMismatches(const Clip& clip, const Bytes& format, const Bytes& bits, int n, bool fLossy)
{
    const BITMAPINFOHEADER* pbih = reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
    if (pbih->biWidth != g_opt.width || pbih->biHeight != g_opt.height || pbih->biBitCount != clip.bitCount ||
        bits.size() < clip.frames[size_t(n)].size())
        return 1;
    double sum = 0;
    for (LONG y = 0; y < g_opt.height; ++y) {
        const uint8_t* pa = &clip.frames[size_t(n)][size_t(y) * clip.cbRow];
        const uint8_t* pb = &bits[size_t(y) * clip.cbRow];
        for (LONG x = 0; x < g_opt.width; ++x) {
            uint32_t a = PixelColour(clip.format, pa, clip.bitCount, x), b = PixelColour(format, pb, clip.bitCount, x);
            if (a != b && !fLossy)
                return 1;
            for (int i = 0; fLossy && i < 3; ++i)
                sum += std::abs(Channel(a, i) - Channel(b, i));
        }
    }
    return sum / (3.0 * g_opt.width * g_opt.height) > kLossyMeanDifference ? 1 : 0;
}

// ---- Rounds and the tables ----

struct Series {
    std::vector<double> fps;
    void Add(double secondsPerFrame) { fps.push_back(secondsPerFrame > 0 ? 1.0 / secondsPerFrame : -1.0); }
    bool Valid() const { return !fps.empty() && *std::min_element(fps.begin(), fps.end()) > 0; }
};

// One contender of a case: how it is timed for a number of passes over the sequence (seconds per
// frame, negative on failure), how many passes make its runs last long enough, its figures.
struct Contender {
    std::function<double(int)> time;
    int cPasses = 1;
    Series series;
};

// Reading: imgseq check, the handler driven in this process, imgseq.exe check under Wine, ffmpeg,
// cat. Writing: imgseq convert and ffmpeg.
enum { kCheck, kInProcess, kWine, kFfmpegRead, kCat, kReadContenders };
// The read-ahead's own table: the handler in process as g_aReadAheadSetups lists it, then ffmpeg on
// one thread and with its own threads on four processors.
enum { kFfmpegOneThread = kReadAheadSetups, kFfmpegThreads, kReadAheadContenders };
enum { kConvert, kFfmpegWrite, kWriteContenders };

struct Result {
    std::string name;
    std::string maker;
    std::string note;
    std::vector<Contender> contenders;
    std::vector<Contender> readAhead;
    double aPeakMegabytes[kReadAheadSetups];
};

std::vector<Result> g_reads, g_writes;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// "median (min-max)" of a series, or of the ratio a/b taken round by round.
std::string Figure(const Series& a, const Series* pb = nullptr)
{
    if (!a.Valid() || (pb && (!pb->Valid() || pb->fps.size() != a.fps.size())))
        return "n/a";
    std::vector<double> v = a.fps;
    for (size_t i = 0; pb && i < v.size(); ++i)
        v[i] /= pb->fps[i];
    char sz[64];
    const char* f = pb ? "%.2f (%.2f-%.2f)" : "%.0f (%.0f-%.0f)";
    snprintf(sz, sizeof sz, f, Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return sz;
}

// A first run of each contender, not counted, sizes its passes; then the rounds, every contender
// once a round, forwards in even rounds and backwards in odd ones.
void RunRounds(std::vector<Contender>* pv)
{
    for (Contender& c : *pv) {
        if (!c.time)
            continue;
        double t = c.time(1) * g_opt.cFrames;
        c.cPasses = t > 0 ? std::clamp(int(g_opt.seconds / t) + 1, 1, kMaxPasses) : 1;
    }
    for (int r = 0; r < g_opt.cRounds; ++r)
        for (size_t i = 0; i < pv->size(); ++i) {
            Contender& c = (*pv)[r % 2 == 0 ? i : pv->size() - 1 - i];
            if (c.time)
                c.series.Add(c.time(c.cPasses));
        }
}

void MeasureRead(const Case& c, const Clip& clip, const std::string& folder, Result* pr)
{
    Bytes format(4096), bits(clip.frames[0].size() + 4096);
    std::string first = FramePath(folder, c.ext, 0);
    // A first pass, not counted, checks the pixels.
    int cBad = 0;
    const ImageFormat* pFormat = FindWriterFormat(reinterpret_cast<LPCWSTR>(Widen(first).c_str()));
    bool fLossy = pFormat != nullptr && pFormat->fLossy;
    HRESULT hr = HandlerRead(first, &format, &bits, [&](int n, const Bytes& f, const Bytes& b) {
        cBad += CountMismatches(clip, f, b, n, fLossy);
    });
    if (FAILED(hr))
        pr->note = "refused by the handler: " + HexCode(hr);
    else if (cBad)
        pr->note = std::to_string(cBad) + " frames read differ from the source";
    std::vector<Contender>& v = pr->contenders;
    v.resize(kReadContenders);
    if (SUCCEEDED(hr)) {
        v[kCheck].time = [=](int p) { return TimeCommandPair(CheckCommands(folder, c.ext, false), p); };
        v[kInProcess].time = [=, &format, &bits](int p) {
            return TimeReadAhead(g_aReadAheadSetups[0], first, p, &format, &bits);  // one processor
        };
        if (!g_opt.wineExe.empty())
            v[kWine].time = [=](int p) { return TimeCommandPair(CheckCommands(folder, c.ext, true), p); };
    }
    v[kFfmpegRead].time = [=](int p) { return TimeCommandPair(FfmpegReadCommands(folder, c.ext), p); };
    CommandPair cat = CatCommands(folder, c.ext);
    v[kCat].time = [=](int p) { return TimeCommandPair(cat, p); };
    RunRounds(&v);
    for (Contender& k : v)
        k.time = nullptr;  // the lambdas hold the buffers of this frame
    if (FAILED(hr))
        return;
    std::vector<Contender>& w = pr->readAhead;
    w.resize(kReadAheadContenders);
    for (int i = 0; i < kReadAheadSetups; ++i) {
        const ReadAheadSetup& setup = g_aReadAheadSetups[i];
        w[size_t(i)].time = [=, &format, &bits](int p) { return TimeReadAhead(setup, first, p, &format, &bits); };
        pr->aPeakMegabytes[i] = PeakMegabytes(setup, first, &format, &bits);
    }
    w[kFfmpegOneThread].time = [=](int p) { return TimeCommandPair(FfmpegReadCommands(folder, c.ext), p); };
    w[kFfmpegThreads].time = [=](int p) {
        return TimeCommandPair(FfmpegReadCommands(folder, c.ext, kFfmpegThreaded), p);
    };
    RunRounds(&w);
    for (Contender& k : w)
        k.time = nullptr;
}

void MeasureWrite(const Case& c, const std::string& bmps, const std::string& folder, Result* pr)
{
    std::string mine = folder + "-w", theirs = folder + "-fw";
    MakeEmptyFolder(mine);
    MakeEmptyFolder(theirs);
    std::vector<Contender>& v = pr->contenders;
    v.resize(kWriteContenders);
    CommandPair convert = ConvertCommands(bmps, mine, c.ext);
    CommandPair ffmpeg = FfmpegWriteCommands(bmps, theirs, c.ext, c.ffmpegEncoder);
    v[kConvert].time = [=](int p) { return TimeCommandPair(convert, p); };
    v[kFfmpegWrite].time = [=](int p) { return TimeCommandPair(ffmpeg, p); };
    RunRounds(&v);
    if (!v[kConvert].series.Valid())
        pr->note = "imgseq convert failed";
    Run("rm -rf '" + mine + "' '" + theirs + "'");
}

bool Selected(const Case& c)
{
    if (g_opt.only.empty())
        return true;
    std::string list = "," + g_opt.only + ",";
    return list.find("," + Slug(c) + ",") != std::string::npos || list.find("," + std::string(c.name) + ",") != std::string::npos;
}

void MeasureCase(const Case& c, const Clip& clip, const std::string& bmps)
{
    std::string folder = g_opt.dir + "/" + Slug(c);
    fprintf(stderr, "%-18s %-12s ", c.name, MakerName(c.maker));
    if (c.fRead && !g_opt.fWritingOnly) {
        if (!MakeSequence(c, clip, bmps, folder)) {
            fprintf(stderr, "could not make the sequence\n");
            return;
        }
        fprintf(stderr, "reading ... ");
        g_reads.push_back({c.name, MakerName(c.maker), "", {}, {}, {}});
        MeasureRead(c, clip, folder, &g_reads.back());
    }
    if (c.ffmpegEncoder) {
        fprintf(stderr, "writing ... ");
        g_writes.push_back({c.name, "", "", {}, {}, {}});
        MeasureWrite(c, bmps, folder, &g_writes.back());
    }
    fprintf(stderr, "done\n");
    if (!g_opt.fKeep)
        Run("rm -rf '" + folder + "' '" + folder + "-one'");
}

void PrintNotes()
{
    bool fNotes = false;
    for (const std::vector<Result>* pv : {&g_reads, &g_writes})
        for (const Result& r : *pv)
            if (!r.note.empty()) {
                if (!fNotes)
                    printf("\nNotes:\n");
                fNotes = true;
                printf("- %s (%s): %s\n", r.name.c_str(), r.maker.empty() ? "writing" : r.maker.c_str(), r.note.c_str());
            }
}

// Frames per second in process with the read-ahead off and on, beside ffmpeg on one thread and
// with its own on four processors; the ratios of 3 workers (four processors) to off and to that
// ffmpeg; and each setup's peak resident size.
void PrintReadAheadTable()
{
    printf("\nRead-ahead, in process (n workers: n + 1 processors), beside ffmpeg on one thread and with its "
           "default threads on 4 processors;\nthen the megabytes one read adds to the peak resident size (off / 1 / 3 / 7 "
           "workers):\n\n");
    printf("| case | files by |");
    for (const ReadAheadSetup& setup : g_aReadAheadSetups)
        printf(" %s |", setup.pszName);
    printf(" ffmpeg 1 thread | ffmpeg threads | 3 workers / off | 3 workers / ffmpeg threads | peak MB added |\n");
    printf("|---|---|");
    for (int i = 0; i < kReadAheadContenders + 3; ++i)
        printf("---:|");
    printf("\n");
    for (const Result& r : g_reads) {
        const std::vector<Contender>& w = r.readAhead;
        if (w.size() != size_t(kReadAheadContenders))
            continue;
        printf("| %s | %s |", r.name.c_str(), r.maker.c_str());
        for (const Contender& k : w)
            printf(" %s |", Figure(k.series).c_str());
        std::string peaks;
        for (double mb : r.aPeakMegabytes) {
            char sz[16];
            if (mb < 0)  // a setup for more processors than the bench may use
                snprintf(sz, sizeof sz, "%sn/a", peaks.empty() ? "" : " / ");
            else
                snprintf(sz, sizeof sz, "%s%.0f", peaks.empty() ? "" : " / ", mb);
            peaks += sz;
        }
        printf(" %s | %s | %s |\n", Figure(w[2].series, &w[0].series).c_str(),
               Figure(w[2].series, &w[kFfmpegThreads].series).c_str(), peaks.c_str());
    }
}

void PrintTables()
{
    printf("\n%d frames of %dx%d per sequence, %d rounds; figures are frames per second, median (min-max) "
           "over the rounds;\nratios are taken round by round. %ld cores online.\n\n",
           g_opt.cFrames, int(g_opt.width), int(g_opt.height), g_opt.cRounds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("Reading:\n\n");
    printf("| case | files by | imgseq check | in process | Wine | ffmpeg | cat | check / ffmpeg | check / cat | "
           "Wine / check |\n");
    printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Result& r : g_reads) {
        const std::vector<Contender>& v = r.contenders;
        printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.maker.c_str(),
               Figure(v[kCheck].series).c_str(), Figure(v[kInProcess].series).c_str(), Figure(v[kWine].series).c_str(),
               Figure(v[kFfmpegRead].series).c_str(), Figure(v[kCat].series).c_str(),
               Figure(v[kCheck].series, &v[kFfmpegRead].series).c_str(),
               Figure(v[kCheck].series, &v[kCat].series).c_str(), Figure(v[kWine].series, &v[kCheck].series).c_str());
    }
    PrintReadAheadTable();
    printf("\nWriting, from the same bitmaps:\n\n");
    printf("| case | imgseq convert | ffmpeg | convert / ffmpeg |\n");
    printf("|---|---:|---:|---:|\n");
    for (const Result& r : g_writes) {
        const std::vector<Contender>& v = r.contenders;
        printf("| %s | %s | %s | %s |\n", r.name.c_str(), Figure(v[kConvert].series).c_str(),
               Figure(v[kFfmpegWrite].series).c_str(), Figure(v[kConvert].series, &v[kFfmpegWrite].series).c_str());
    }
    PrintNotes();
}

bool ParseOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--frames" && !v.empty())
            g_opt.cFrames = std::max(2, atoi(v.c_str())), ++i;
        else if (a == "--rounds" && !v.empty())
            g_opt.cRounds = std::max(1, atoi(v.c_str())), ++i;
        else if (a == "--size" && sscanf(v.c_str(), "%dx%d", &g_opt.width, &g_opt.height) == 2)
            ++i;
        else if (a == "--dir" && !v.empty())
            g_opt.dir = v, ++i;
        else if (a == "--only" && !v.empty())
            g_opt.only = v, ++i;
        else if (a == "--seconds" && atof(v.c_str()) > 0)
            g_opt.seconds = atof(v.c_str()), ++i;
        else if (a == "--tool" && !v.empty())
            g_opt.tool = v, ++i;
        else if (a == "--wine-exe" && !v.empty())
            g_opt.wineExe = v, ++i;
        else if (a == "--keep")
            g_opt.fKeep = true;
        else if (a == "--writing-only")
            g_opt.fWritingOnly = true;
        else
            return false;
    }
    return !g_opt.tool.empty() && g_opt.width > 0 && g_opt.height > 0 && g_opt.width <= 8192 && g_opt.height <= 8192;
}

// An absolute path, since the commands run from other folders.
std::string Absolute(const std::string& path)
{
    char* psz = realpath(path.c_str(), nullptr);
    std::string s = psz != nullptr ? psz : path;
    free(psz);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!ParseOptions(argc, argv)) {
        fprintf(stderr, "usage: %s --tool IMGSEQ [--wine-exe IMGSEQ.EXE] [--frames N] [--rounds R] [--size WxH]"
                        " [--dir FOLDER] [--only CASE,CASE] [--seconds S] [--writing-only] [--keep]\n", argv[0]);
        return 2;
    }
    g_opt.tool = Absolute(g_opt.tool);
    if (!g_opt.wineExe.empty())
        g_opt.wineExe = Absolute(g_opt.wineExe);
    bool fOwnDir = g_opt.dir.empty();
    if (fOwnDir) {  // memory-backed when possible, so that disk write-back does not blur the figures
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/imgseq-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return perror("mkdtemp"), 1;
        g_opt.dir = tmpl;
    } else if (Run("mkdir -p '" + g_opt.dir + "'") != 0) {
        return fprintf(stderr, "cannot make %s\n", g_opt.dir.c_str()), 1;
    }
    g_opt.dir = Absolute(g_opt.dir);
    for (UINT bitCount : {24u, 8u}) {
        bool fAny = false;
        for (const Case& c : g_aCases)
            fAny = fAny || (c.bitCount == bitCount && Selected(c));
        if (!fAny)
            continue;
        fprintf(stderr, "making %d frames of %u bits ...\n", g_opt.cFrames, bitCount);
        Clip clip = MakeClip(bitCount);
        std::string bmps = g_opt.dir + "/source-" + std::to_string(bitCount);
        if (!WriteBmpSequence(clip, bmps))
            return fprintf(stderr, "cannot write the source bitmaps\n"), 1;
        for (const Case& c : g_aCases)
            if (c.bitCount == bitCount && Selected(c))
                MeasureCase(c, clip, bmps);
        if (!g_opt.fKeep)
            Run("rm -rf '" + bmps + "'");
    }
    if (fOwnDir && !g_opt.fKeep)
        Run("rm -rf '" + g_opt.dir + "'");
    PrintTables();
    return 0;
}
