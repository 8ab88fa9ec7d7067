// The commands of the Windows build: AVI files through the runtime's AVISaveV in both directions,
// and the DLL's own registration.
#include "destination.h"
#include "frame_names.h"
#include "host.h"
#include "progress.h"
#include "platform_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

const CLSID CLSID_ImageSequence = {0x5C1E7A3D, 0x2B94, 0x4F6A, {0x9E, 0x08, 0xD3, 0xA6, 0xB1, 0x7C, 0x4F, 0x25}};

namespace {

void ReportError(HRESULT hr, const std::string& reason, const std::string& file)
{
    fprintf(stderr, "imgseq: %s: %s (file %s)\n", ResultName(hr).c_str(), reason.c_str(), file.c_str());
}

// The runtime, held from the first use to the end of the program.
void StartRuntime()
{
    struct CRuntime {
        CRuntime() { AVIFileInit(); }
        ~CRuntime() { AVIFileExit(); }
    };
    static CRuntime s_runtime;
}

// A stream that is released when it goes.
struct CStream {
    PAVISTREAM m_p = nullptr;
    ~CStream()
    {
        if (m_p != nullptr)
            AVIStreamRelease(m_p);
    }
};

HRESULT OpenVideo(const std::string& path, UINT mode, const CLSID* pclsid, CStream* pstream)
{
    StartRuntime();
    CLSID clsid = pclsid != nullptr ? *pclsid : CLSID{};
    return AVIStreamOpenFromFileA(&pstream->m_p, path.c_str(), streamtypeVIDEO, 0, mode,
                                  pclsid != nullptr ? &clsid : nullptr);
}

// One video stream saved as it is, with no compressor, by the handler that pclsid names (null: the
// one the runtime chooses by the extension).
HRESULT SaveVideo(const std::string& path, const CLSID* pclsid, PAVISTREAM pstream)
{
    AVICOMPRESSOPTIONS options = {};
    options.fccType = streamtypeVIDEO;
    LPAVICOMPRESSOPTIONS poptions = &options;
    CLSID clsid = pclsid != nullptr ? *pclsid : CLSID{};
    return AVISaveVA(path.c_str(), pclsid != nullptr ? &clsid : nullptr, nullptr, 1, &pstream, &poptions);
}

struct AviOptions {
    std::string src;
    std::string dst;
};

int RunToAvi(const AviOptions& options)
{
    CStream source;
    HRESULT hr = OpenVideo(options.src, OF_READ | OF_SHARE_DENY_WRITE, &CLSID_ImageSequence, &source);
    if (hr != S_OK) {
        ReportError(hr,
                    hr == AVIERR_FILEREAD ? "the first frame file is missing or is not an image the handler reads"
                                          : ResultReason(hr),
                    options.src);
        return kExitFailed;
    }
    hr = SaveVideo(options.dst, nullptr, source.m_p);
    if (hr != S_OK) {
        ReportError(hr, "the runtime could not save the AVI file", options.dst);
        return kExitFailed;
    }
    printf("saved %ld frames of %s into %s\n", long(AVIStreamLength(source.m_p)), options.src.c_str(),
           options.dst.c_str());
    return kExitOk;
}

// Why a stream cannot become a sequence, found before saving so that the message names the frame.
std::string UnsavableReason(PAVISTREAM pstream)
{
    LONG cbFormat = 0;
    if (AVIStreamFormatSize(pstream, 0, &cbFormat) != S_OK || cbFormat < LONG(sizeof(BITMAPINFOHEADER)))
        return "the AVI's video format cannot be read";
    std::vector<BYTE> format(size_t(cbFormat), 0);
    AVIStreamReadFormat(pstream, 0, format.data(), &cbFormat);
    BITMAPINFOHEADER bi;
    memcpy(&bi, format.data(), sizeof bi);
    if (bi.biCompression != BI_RGB)
        return "the AVI's frames are compressed; only uncompressed frames can be stored";
    LONG cFrames = AVIStreamLength(pstream);
    for (LONG n = 0; n < cFrames; n++)
        if (!AVIStreamIsKeyFrame(pstream, n))
            return "frame " + std::to_string(n) + " of the AVI is not a key frame; every stored frame must be one";
    return "";
}

int RunFromAvi(const AviOptions& options)
{
    CStream source;
    HRESULT hr = OpenVideo(options.src, OF_READ | OF_SHARE_DENY_WRITE, nullptr, &source);
    if (hr != S_OK) {
        ReportError(hr, "the AVI file cannot be opened or holds no video stream", options.src);
        return kExitFailed;
    }
    std::string reason = UnsavableReason(source.m_p);
    if (!reason.empty()) {
        ReportError(AVIERR_UNSUPPORTED, reason, options.src);
        return kExitFailed;
    }
    hr = SaveVideo(options.dst, &CLSID_ImageSequence, source.m_p);
    if (hr != S_OK) {
        ReportError(hr, ResultReason(hr), options.dst);
        return kExitFailed;
    }
    printf("saved %ld frames of %s into %s\n", long(AVIStreamLength(source.m_p)), options.src.c_str(),
           options.dst.c_str());
    return kExitOk;
}

std::string DllBesideProgram()
{
    char szPath[MAX_PATH] = {};
    DWORD cch = GetModuleFileNameA(nullptr, szPath, sizeof szPath);
    std::string path(szPath, cch);
    size_t iName = path.find_last_of("\\/");
    return (iName == std::string::npos ? std::string() : path.substr(0, iName + 1)) + "imgseq.dll";
}

int RunServerCall(const std::string& dll, const char* pszExport, const char* pszDone)
{
    std::string path = !dll.empty() ? dll : DllBesideProgram();
    HMODULE hmod = LoadLibraryA(path.c_str());
    if (hmod == nullptr) {
        ReportError(HRESULT_FROM_WIN32(GetLastError()), "the DLL cannot be loaded", path);
        return kExitFailed;
    }
    typedef HRESULT(STDAPICALLTYPE * ServerCall)();
    auto pfn = reinterpret_cast<ServerCall>(reinterpret_cast<void*>(GetProcAddress(hmod, pszExport)));
    HRESULT hr = pfn != nullptr ? pfn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(hmod);
    if (hr == S_OK) {
        printf("%s %s\n", pszDone, path.c_str());
        return kExitOk;
    }
    std::string reason = "the registry could not be changed";
    if (hr == E_ACCESSDENIED)
        reason = "changing the registration needs an administrator";
    else if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        reason = "the handler is not registered";
    else if (pfn == nullptr)
        reason = std::string("the DLL has no ") + pszExport;
    ReportError(hr, reason, path);
    return kExitFailed;
}

}  // namespace

bool SameFileName(const std::string& a, const std::string& b)
{
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

std::string FileIdentity(const std::string& path)
{
    char szFull[MAX_PATH * 2];
    DWORD cch = GetFullPathNameA(path.c_str(), sizeof szFull, szFull, nullptr);
    std::string full = cch > 0 && cch < sizeof szFull ? std::string(szFull, cch) : path;
    CharLowerBuffA(&full[0], DWORD(full.size()));
    return full;
}

bool StderrIsTerminal()
{
    DWORD dwMode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &dwMode) != 0;
}

int TerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

HRESULT OpenHandlerFile(const std::string& path, DWORD dwMode, IAVIFile** ppFile)
{
    StartRuntime();
    CLSID clsid = CLSID_ImageSequence;
    return AVIFileOpenA(ppFile, path.c_str(), UINT(dwMode), &clsid);
}

void AddPlatformCommands(CCommandLine* pCommandLine)
{
    const char kGroup[] = "Windows commands, through the AVIFile runtime and the registered DLL";
    static AviOptions s_toAvi;
    CLI::App* pToAvi = pCommandLine->Add(
        "to-avi", "save a sequence as an uncompressed AVI file",
        "Saves the sequence FRAMEFILE belongs to as one uncompressed video stream in the AVI file OUT.avi,\n"
        "written by the AVIFile runtime (AVISaveV) from what the handler reads.",
        [] { return RunToAvi(s_toAvi); });
    pToAvi->group(kGroup);
    pToAvi->add_option("FRAMEFILE", s_toAvi.src, "a frame file of the sequence")->required();
    pToAvi->add_option("OUT.avi", s_toAvi.dst, "the AVI file to write")->required();

    static AviOptions s_fromAvi;
    CLI::App* pFromAvi = pCommandLine->Add(
        "from-avi", "save an AVI's video stream as a new sequence",
        "Saves the first video stream of IN.avi, through the handler (AVISaveV), as the new sequence that\n"
        "FRAMEFILE names, in the format of its extension. The AVI's frames must be uncompressed key frames.",
        [] { return RunFromAvi(s_fromAvi); });
    pFromAvi->group(kGroup);
    pFromAvi->add_option("IN.avi", s_fromAvi.src, "the AVI file to read")->required();
    pFromAvi->add_option("FRAMEFILE", s_fromAvi.dst, "the first frame file of the new sequence")->required();

    static const struct {
        const char* pszName;
        const char* pszSummary;
        const char* pszExport;
        const char* pszDone;
    } s_aServerCalls[] = {
        {"register", "register the handler", "DllRegisterServer", "registered"},
        {"unregister", "remove the handler's registration", "DllUnregisterServer", "unregistered"},
    };
    static std::string s_dll;
    for (const auto& call : s_aServerCalls) {
        CLI::App* pCall = pCommandLine->Add(
            call.pszName, call.pszSummary,
            "Registers the handler (or removes its registration), as regsvr32 does: DLL is imgseq.dll beside\n"
            "imgseq.exe unless a path is given. Writing the registry needs an administrator.",
            [&call] { return RunServerCall(s_dll, call.pszExport, call.pszDone); });
        pCall->group(kGroup);
        pCall->add_option("DLL", s_dll, "the handler's DLL");
    }
}
