// Frame rates of the handler beside ffmpeg's image-sequence reader and encoders, on the same files,
// and beside the floor of reading every file's bytes into memory. Each format is measured in
// rounds; within a round every contender runs once, and the order alternates from round to round.
// This is a measurement, not a test: it reports figures and only fails when a path cannot run.
#include "core/image_sequence.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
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
    std::string dir;     // work folder; everything made is removed again
    std::string only;    // comma-separated case names, or empty for all
    std::string makers;  // "ffmpeg" forces the stand-in makers for the handler's own formats
    bool fKeep = false;  // leave the sequences read in the work folder, for profiling
    double seconds = 0.5;  // the least time one measured run should take
};

constexpr int kMaxPasses = 20;
constexpr double kMaxWrittenBytes = 2e9;  // the written files of one run live in memory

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

// The frames top-down and unpadded in one of ffmpeg's raw pixel formats: bgr24 or rgb24 from
// 24-bit frames, gray (the palette indices) from 8-bit ones. Each encoder gets the format it takes
// without a conversion, so that ffmpeg's input costs it as little as possible.
bool WriteRawFrames(const Clip& clip, const std::string& pixelFormat, const std::string& path)
{
    FILE* pf = fopen(path.c_str(), "wb");
    if (pf == nullptr)
        return false;
    size_t cbPixels = size_t(g_opt.width) * (clip.bitCount / 8);
    bool fSwap = pixelFormat == "rgb24";
    Bytes row(cbPixels);
    bool fOk = true;
    for (const Bytes& f : clip.frames) {
        for (LONG y = g_opt.height - 1; y >= 0 && fOk; --y) {
            memcpy(row.data(), &f[size_t(y) * clip.cbRow], cbPixels);
            for (size_t i = 0; fSwap && i < cbPixels; i += 3)
                std::swap(row[i], row[i + 2]);
            fOk = fwrite(row.data(), 1, cbPixels, pf) == cbPixels;
        }
    }
    return fclose(pf) == 0 && fOk;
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

// Writes cFrames frames, the clip's in turn, with SetFormat + Write; *pSeconds counts the Write
// calls only, so the copy that keeps the clip intact (a writer may reduce colours in its buffer) is
// not charged.
HRESULT HandlerWrite(const std::string& first, const Clip& clip, int cFrames, double* pSeconds)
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
    Bytes format = clip.format;
    hr = ho.pStream->SetFormat(0, format.data(), LONG(format.size()));
    if (FAILED(hr))
        return hr;
    Bytes work;
    *pSeconds = 0;
    for (int n = 0; n < cFrames; ++n) {
        work = clip.frames[size_t(n) % clip.frames.size()];
        LONG cSamples = 0, cb = 0;
        double t0 = Now();
        hr = ho.pStream->Write(-1, 1, work.data(), LONG(work.size()), AVIIF_KEYFRAME, &cSamples, &cb);
        *pSeconds += Now() - t0;
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// ---- The floor: every file's bytes read into memory once ----

// A buffer on a cache-line boundary: the kernel copies into a destination that is only 16-byte
// aligned (as malloc gives) several times slower on some processors, and the floor is the best case.
class CAlignedBuffer {
public:
    ~CAlignedBuffer() { free(m_pb); }
    uint8_t* Reserve(size_t cb)
    {
        if (cb > m_cb) {
            free(m_pb);
            m_cb = (cb + 63) & ~size_t(63);
            m_pb = static_cast<uint8_t*>(aligned_alloc(64, m_cb));
        }
        return m_pb;
    }

private:
    uint8_t* m_pb = nullptr;
    size_t m_cb = 0;
};

bool ReadEveryFile(const std::string& folder, const std::string& ext, CAlignedBuffer* pbuf)
{
    for (int n = 0; n < g_opt.cFrames; ++n) {
        int fd = open(FramePath(folder, ext, n).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            return false;
        uint8_t* pb = pbuf->Reserve(size_t(st.st_size));
        size_t cbDone = 0;
        while (pb != nullptr && cbDone < size_t(st.st_size)) {
            ssize_t cb = read(fd, pb + cbDone, size_t(st.st_size) - cbDone);
            if (cb <= 0)
                break;
            cbDone += size_t(cb);
        }
        close(fd);
        if (cbDone != size_t(st.st_size))
            return false;
    }
    return true;
}

// ---- ffmpeg ----

const char kFfmpeg[] = "ffmpeg -nostdin -hide_banner -loglevel error -filter_threads 1 -threads 1 ";

// Runs over more frames than the sequence holds loop its input.
std::string Loop(int cFrames)
{
    int cLoops = (cFrames - 1) / g_opt.cFrames;
    return cLoops > 0 ? "-stream_loop " + std::to_string(cLoops) + " " : "";
}

std::string FfmpegRead(const std::string& folder, const std::string& ext, int cFrames)
{
    // The image2 reader does not know .gif by name: its decoder is named.
    std::string decoder = ext == "gif" ? "-c:v gif " : "";
    return std::string(kFfmpeg) + Loop(cFrames) + "-f image2 " + decoder + "-start_number 0 -i '" +
           Pattern(folder, ext) + "' -frames:v " + std::to_string(cFrames) + " -f null - </dev/null";
}

std::string RawInput(const std::string& pixelFormat, const std::string& raw, int cFrames)
{
    return std::string(kFfmpeg) + Loop(cFrames) + "-f rawvideo -pix_fmt " + pixelFormat + " -s " +
           std::to_string(g_opt.width) + "x" + std::to_string(g_opt.height) + " -framerate 30 -i '" + raw +
           "' -frames:v " + std::to_string(cFrames) + " ";
}

// Seconds per frame of a command run over cFrames frames and over one, so that start-up and
// probing are not charged to the frames. Negative when either run failed.
double PerFrame(const std::function<std::string(int)>& command, int cFrames)
{
    std::string all = command(cFrames);
    double tAll = TimeCommand(all);
    std::string one = command(1);
    double tOne = TimeCommand(one);
    if (tAll < 0 || tOne < 0)
        return -1.0;
    return std::max(tAll - tOne, 1e-9) / (cFrames - 1);
}

// How many passes over the sequence make the quicker contender's run last the target time.
int PassesFor(double tQuickerPass, double cbPass = 0)
{
    int c = tQuickerPass > 0 ? int(g_opt.seconds / tQuickerPass) + 1 : 1;
    if (cbPass > 0)
        c = std::min(c, int(kMaxWrittenBytes / cbPass));
    return std::clamp(c, 1, kMaxPasses);
}

// ---- The cases ----

enum class Maker { Own, PeerLzwTiff, PeerRleTarga };

struct Case {
    const char* name;
    const char* ext;
    UINT bitCount;
    Maker maker;
    bool fRead;
    const char* ffmpegEncoder;  // null: not a writing case
    const char* rawFormat;      // ffmpeg's input for writing
    const char* encodeFormat;   // the pixel format the encoder is given
};

const Case g_aCases[] = {
    {"BMP 24", "bmp", 24, Maker::Own, true, "-c:v bmp", "bgr24", "bgr24"},
    {"BMP 8", "bmp", 8, Maker::Own, true, "-c:v bmp", "gray", "gray"},
    {"PCX 24", "pcx", 24, Maker::Own, true, "-c:v pcx", "rgb24", "rgb24"},
    {"PCX 8", "pcx", 8, Maker::Own, true, "-c:v pcx", "gray", "gray"},
    {"GIF 8", "gif", 8, Maker::Own, true, "-c:v gif -gifflags 0", "gray", "gray"},
    {"GIF 24>8", "gif", 24, Maker::Own, false, "-c:v gif -gifflags 0", "bgr24", "rgb8"},
    {"TIFF 24", "tif", 24, Maker::Own, true, "-c:v tiff -compression_algo raw", "rgb24", "rgb24"},
    {"TIFF 8", "tif", 8, Maker::Own, true, "-c:v tiff -compression_algo raw", "gray", "gray"},
    {"TIFF LZW 24", "tif", 24, Maker::PeerLzwTiff, true, nullptr, nullptr, nullptr},
    {"TIFF LZW 8", "tif", 8, Maker::PeerLzwTiff, true, nullptr, nullptr, nullptr},
    {"TGA 24", "tga", 24, Maker::Own, true, "-c:v targa -rle 0", "bgr24", "bgr24"},
    {"TGA 8", "tga", 8, Maker::Own, true, "-c:v targa -rle 0", "gray", "gray"},
    {"TGA RLE 24", "tga", 24, Maker::PeerRleTarga, true, nullptr, nullptr, nullptr},
    {"TGA RLE 8", "tga", 8, Maker::PeerRleTarga, true, nullptr, nullptr, nullptr},
};

std::string EncodeOptions(const Case& c, bool fKeepPalette)
{
    std::string format = fKeepPalette && c.bitCount == 8 ? "pal8" : c.encodeFormat;
    return std::string(c.ffmpegEncoder) + " -pix_fmt " + format;
}

std::string FfmpegWrite(const Case& c, const std::string& raw, const std::string& folder, int cFrames)
{
    return RawInput(c.rawFormat, raw, cFrames) + "-threads 1 " + EncodeOptions(c, false) +
           " -f image2 -start_number 0 '" + Pattern(folder, c.ext) + "' </dev/null";
}

std::string FfmpegRawToNull(const Case& c, const std::string& raw, int cFrames)
{
    return RawInput(c.rawFormat, raw, cFrames) + "-f null - </dev/null";
}

std::string Slug(const Case& c)
{
    std::string s;
    for (const char* p = c.name; *p; ++p)
        s += (*p == ' ' || *p == '>') ? '-' : char(tolower(*p));
    return s;
}

const Case* OwnCaseFor(const std::string& ext, UINT bitCount)
{
    for (const Case& c : g_aCases)
        if (c.maker == Maker::Own && c.ext == ext && c.bitCount == bitCount)
            return &c;
    return nullptr;
}

// ---- Making the sequences to read ----

// A bitmap file of the frame, written here, for when the handler cannot write one yet.
bool WriteBmpFile(const std::string& path, const Clip& clip, const Bytes& bits)
{
    Bytes head = {'B', 'M'};
    PutLe(&head, uint32_t(14 + clip.format.size() + bits.size()), 4);
    PutLe(&head, 0, 4);
    PutLe(&head, uint32_t(14 + clip.format.size()), 4);
    head.insert(head.end(), clip.format.begin(), clip.format.end());
    return WriteWhole(path, head, bits);
}

// Converts every file of one folder into another with ImageMagick, eight at a time.
bool ConvertEach(const std::string& from, const std::string& fromExt, const std::string& to,
                 const std::string& toExt, const std::string& options)
{
    MakeEmptyFolder(to);
    return Run("cd '" + from + "' && ls | sed 's/\\." + fromExt + "$//' | xargs -P 8 -I{} /usr/bin/convert {}." +
               fromExt + " " + options + " '" + to + "/{}." + toExt + "'") == 0;
}

// The handler's own writer makes the files; if it cannot yet, bitmaps written here and converted
// by ffmpeg (by ImageMagick for GIF: ffmpeg's GIF files after the first lack their header) stand
// in. Returns the maker's name, or null.
const char* MakeOwnSequence(const Case& c, const Clip& clip, const std::string& folder)
{
    MakeEmptyFolder(folder);
    double t = 0;
    if (g_opt.makers != "ffmpeg" && SUCCEEDED(HandlerWrite(FramePath(folder, c.ext, 0), clip, g_opt.cFrames, &t)))
        return "handler";
    std::string bmps = folder + "-bmp";
    MakeEmptyFolder(bmps);
    for (int n = 0; n < g_opt.cFrames; ++n)
        if (!WriteBmpFile(FramePath(bmps, "bmp", n), clip, clip.frames[size_t(n)]))
            return nullptr;
    bool fGif = std::string(c.ext) == "gif";
    std::string cmd = std::string(kFfmpeg) + "-f image2 -start_number 0 -i '" + Pattern(bmps, "bmp") + "' " +
                      EncodeOptions(c, true) + " -f image2 -start_number 0 '" + Pattern(folder, c.ext) + "' </dev/null";
    MakeEmptyFolder(folder);
    bool fOk = fGif ? ConvertEach(bmps, "bmp", folder, c.ext, "") : Run(cmd) == 0;
    Run("rm -rf '" + bmps + "'");
    return !fOk ? nullptr : fGif ? "ImageMagick (stand-in)" : "ffmpeg (stand-in)";
}

// The run-length Targa and LZW TIFF files come from ImageMagick, converting the uncompressed ones.
const char* MakePeerSequence(const Case& c, const Clip& clip, const std::string& folder)
{
    std::string source = folder + "-src";
    if (MakeOwnSequence(*OwnCaseFor(c.ext, c.bitCount), clip, source) == nullptr)
        return nullptr;
    std::string compress = c.maker == Maker::PeerLzwTiff ? "-compress LZW" : "-compress RLE";
    bool fOk = ConvertEach(source, c.ext, folder, c.ext, compress);
    Run("rm -rf '" + source + "'");
    return fOk ? "ImageMagick" : nullptr;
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

// Counts frames whose colours differ from the clip's (a peer may reorder a palette, so colours,
// not indices, are compared).
int CountMismatches(const Clip& clip, const Bytes& format, const Bytes& bits, int n)
{
    const BITMAPINFOHEADER* pbih = reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
    if (pbih->biWidth != g_opt.width || pbih->biHeight != g_opt.height || pbih->biBitCount != clip.bitCount ||
        bits.size() < clip.frames[size_t(n)].size())
        return 1;
    for (LONG y = 0; y < g_opt.height; ++y) {
        const uint8_t* pa = &clip.frames[size_t(n)][size_t(y) * clip.cbRow];
        const uint8_t* pb = &bits[size_t(y) * clip.cbRow];
        for (LONG x = 0; x < g_opt.width; ++x)
            if (PixelColour(clip.format, pa, clip.bitCount, x) != PixelColour(format, pb, clip.bitCount, x))
                return 1;
    }
    return 0;
}

// ---- Rounds and the table ----

struct Series {
    std::vector<double> fps;
    void Add(double secondsPerFrame) { fps.push_back(secondsPerFrame > 0 ? 1.0 / secondsPerFrame : -1.0); }
    bool Valid() const { return !fps.empty() && *std::min_element(fps.begin(), fps.end()) > 0; }
};

struct Result {
    std::string name;
    std::string maker;
    std::string note;
    Series handler, peer, floor;
    int cFrames = 0;  // frames per measured run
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

// Reads the sequence cPasses times, each pass a new handler object as a host opening the file.
double TimeHandlerReads(const std::string& first, int cPasses, Bytes* pFormat, Bytes* pBits)
{
    double t0 = Now();
    for (int p = 0; p < cPasses; ++p)
        if (FAILED(HandlerRead(first, pFormat, pBits, nullptr)))
            return -1.0;
    return (Now() - t0) / (double(cPasses) * g_opt.cFrames);
}

double TimeFloor(const std::string& folder, const std::string& ext, int cPasses, CAlignedBuffer* pbuf)
{
    double t0 = Now();
    for (int p = 0; p < cPasses; ++p)
        if (!ReadEveryFile(folder, ext, pbuf))
            return -1.0;
    return (Now() - t0) / (double(cPasses) * g_opt.cFrames);
}

void MeasureRead(const Case& c, const Clip& clip, const std::string& folder, Result* pr)
{
    Bytes format(4096), bits(clip.frames[0].size() + 4096);
    CAlignedBuffer scratch;
    std::string first = FramePath(folder, c.ext, 0);
    // A first pass, not counted, checks the pixels and sizes the runs.
    int cBad = 0;
    double t0 = Now();
    HRESULT hr = HandlerRead(first, &format, &bits, [&](int n, const Bytes& f, const Bytes& b) {
        cBad += CountMismatches(clip, f, b, n);
    });
    double tHandler = SUCCEEDED(hr) ? Now() - t0 : 1e9;
    double tPeer = TimeCommand(FfmpegRead(folder, c.ext, g_opt.cFrames));
    if (FAILED(hr))
        pr->note = "handler read failed: " + HexCode(hr);
    else if (cBad)
        pr->note = std::to_string(cBad) + " frames read differ from the source";
    int cPasses = PassesFor(std::min(tHandler, tPeer > 0 ? tPeer : 1e9));
    pr->cFrames = cPasses * g_opt.cFrames;
    for (int r = 0; r < g_opt.cRounds; ++r) {
        auto handler = [&] { pr->handler.Add(FAILED(hr) ? -1.0 : TimeHandlerReads(first, cPasses, &format, &bits)); };
        auto peer = [&] {
            pr->peer.Add(PerFrame([&](int k) { return FfmpegRead(folder, c.ext, k); }, pr->cFrames));
        };
        auto floor = [&] { pr->floor.Add(TimeFloor(folder, c.ext, cPasses, &scratch)); };
        if (r % 2 == 0) {
            handler(), peer(), floor();
        } else {
            floor(), peer(), handler();
        }
    }
}

// ffmpeg's encoding cost per frame: the run's cost less that of reading and decoding its raw input.
double TimeFfmpegWrites(const Case& c, const std::string& raw, const std::string& folder, int cFrames)
{
    double tInput = PerFrame([&](int k) { return FfmpegRawToNull(c, raw, k); }, cFrames);
    double tAll = PerFrame([&](int k) {
        MakeEmptyFolder(folder);
        return FfmpegWrite(c, raw, folder, k);
    }, cFrames);
    return tInput > 0 && tAll > 0 ? std::max(tAll - tInput, 1e-9) : -1.0;
}

double TimeHandlerWrites(const Case& c, const Clip& clip, const std::string& folder, int cFrames, HRESULT* phr)
{
    MakeEmptyFolder(folder);
    double t = 0;
    *phr = HandlerWrite(FramePath(folder, c.ext, 0), clip, cFrames, &t);
    return SUCCEEDED(*phr) ? t / cFrames : -1.0;
}

void MeasureWrite(const Case& c, const Clip& clip, const std::string& folder, Result* pr)
{
    std::string mine = folder + "-w", theirs = folder + "-fw";
    std::string raw = g_opt.dir + "/frames-" + c.rawFormat + ".raw";
    if (access(raw.c_str(), R_OK) != 0 && !WriteRawFrames(clip, c.rawFormat, raw)) {
        pr->note = "cannot write " + raw;
        return;
    }
    HRESULT hr = S_OK;
    double tHandler = TimeHandlerWrites(c, clip, mine, g_opt.cFrames, &hr) * g_opt.cFrames;
    double tPeer = TimeFfmpegWrites(c, raw, theirs, g_opt.cFrames) * g_opt.cFrames;
    if (FAILED(hr))
        pr->note = "handler write failed: " + HexCode(hr);
    double cbPass = double(clip.frames[0].size()) * g_opt.cFrames;
    int cPasses = PassesFor(std::min(tHandler > 0 ? tHandler : 1e9, tPeer > 0 ? tPeer : 1e9), cbPass);
    pr->cFrames = cPasses * g_opt.cFrames;
    for (int r = 0; r < g_opt.cRounds; ++r) {
        auto handler = [&] {
            HRESULT hrRound = S_OK;
            pr->handler.Add(FAILED(hr) ? -1.0 : TimeHandlerWrites(c, clip, mine, pr->cFrames, &hrRound));
        };
        auto peer = [&] { pr->peer.Add(TimeFfmpegWrites(c, raw, theirs, pr->cFrames)); };
        if (r % 2 == 0) {
            handler(), peer();
        } else {
            peer(), handler();
        }
    }
    Run("rm -rf '" + mine + "' '" + theirs + "'");
}

bool Selected(const Case& c)
{
    if (g_opt.only.empty())
        return true;
    std::string list = "," + g_opt.only + ",";
    return list.find("," + Slug(c) + ",") != std::string::npos || list.find("," + std::string(c.name) + ",") != std::string::npos;
}

void MeasureCase(const Case& c, const Clip& clip)
{
    std::string folder = g_opt.dir + "/" + Slug(c);
    fprintf(stderr, "%-12s making ... ", c.name);
    const char* maker = !c.fRead ? "nobody: writing only"
                        : c.maker == Maker::Own ? MakeOwnSequence(c, clip, folder)
                                                : MakePeerSequence(c, clip, folder);
    if (maker == nullptr) {
        fprintf(stderr, "could not make the sequence\n");
        return;
    }
    fprintf(stderr, "by %s; measuring\n", maker);
    if (c.fRead) {
        g_reads.push_back({c.name, maker, "", {}, {}, {}, 0});
        MeasureRead(c, clip, folder, &g_reads.back());
    }
    if (c.ffmpegEncoder) {
        g_writes.push_back({c.name, "", "", {}, {}, {}, 0});
        MeasureWrite(c, clip, folder, &g_writes.back());
    }
    if (!g_opt.fKeep)
        Run("rm -rf '" + folder + "'");
}

void PrintTables()
{
    printf("\n%d frames of %dx%d per sequence, %d rounds; figures are frames per second, median (min-max) "
           "over the rounds;\nratios are taken round by round. %ld cores online.\n\n",
           g_opt.cFrames, int(g_opt.width), int(g_opt.height), g_opt.cRounds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("Reading (ReadFormat + Read per frame):\n\n");
    printf("| case | files by | handler | ffmpeg | floor | handler / ffmpeg | handler / floor |\n");
    printf("|---|---|---:|---:|---:|---:|---:|\n");
    for (const Result& r : g_reads)
        printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.maker.c_str(), Figure(r.handler).c_str(),
               Figure(r.peer).c_str(), Figure(r.floor).c_str(), Figure(r.handler, &r.peer).c_str(),
               Figure(r.handler, &r.floor).c_str());
    printf("\nWriting (Write per frame):\n\n");
    printf("| case | handler | ffmpeg | handler / ffmpeg |\n");
    printf("|---|---:|---:|---:|\n");
    for (const Result& r : g_writes)
        printf("| %s | %s | %s | %s |\n", r.name.c_str(), Figure(r.handler).c_str(), Figure(r.peer).c_str(),
               Figure(r.handler, &r.peer).c_str());
    bool fNotes = false;
    for (const std::vector<Result>* pv : {&g_reads, &g_writes})
        for (const Result& r : *pv)
            if (!r.note.empty()) {
                if (!fNotes)
                    printf("\nNotes:\n");
                fNotes = true;
                printf("- %s: %s\n", r.name.c_str(), r.note.c_str());
            }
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
        else if (a == "--keep")
            g_opt.fKeep = true;
        else if (a == "--makers" && !v.empty())
            g_opt.makers = v, ++i;
        else
            return false;
    }
    return g_opt.width > 0 && g_opt.height > 0 && g_opt.width <= 8192 && g_opt.height <= 8192;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!ParseOptions(argc, argv)) {
        fprintf(stderr, "usage: %s [--frames N] [--rounds R] [--size WxH] [--dir FOLDER] [--only CASE,CASE]"
                        " [--seconds S] [--makers ffmpeg] [--keep]\n", argv[0]);
        return 2;
    }
    bool fOwnDir = g_opt.dir.empty();
    if (fOwnDir) {  // memory-backed when possible, so that disk write-back does not blur the figures
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/imgseq-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return perror("mkdtemp"), 1;
        g_opt.dir = tmpl;
    } else if (Run("mkdir -p '" + g_opt.dir + "'") != 0) {
        return fprintf(stderr, "cannot make %s\n", g_opt.dir.c_str()), 1;
    }
    for (UINT bitCount : {24u, 8u}) {
        bool fAny = false;
        for (const Case& c : g_aCases)
            fAny = fAny || (c.bitCount == bitCount && Selected(c));
        if (!fAny)
            continue;
        fprintf(stderr, "making %d frames of %u bits ...\n", g_opt.cFrames, bitCount);
        Clip clip = MakeClip(bitCount);
        for (const Case& c : g_aCases)
            if (c.bitCount == bitCount && Selected(c))
                MeasureCase(c, clip);
        Run("rm -f '" + g_opt.dir + "'/frames-*.raw");
    }
    if (fOwnDir && !g_opt.fKeep)
        Run("rm -rf '" + g_opt.dir + "'");
    PrintTables();
    return 0;
}
