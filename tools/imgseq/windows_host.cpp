// The commands of the Windows build: AVI files through the runtime's AVISaveV in both directions,
// and the DLL's own registration.
#include "host.h"
#include "platform_commands.h"

#include <cstdio>
#include <cstring>

const CLSID CLSID_ImageSequence = {0x5C1E7A3D, 0x2B94, 0x4F6A, {0x9E, 0x08, 0xD3, 0xA6, 0xB1, 0x7C, 0x4F, 0x25}};

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitMisuse = 2;

const char kToAviUsage[] =
    "usage: imgseq to-avi FRAMEFILE OUT.avi\n"
    "\n"
    "Saves the sequence FRAMEFILE belongs to as one uncompressed video stream in the AVI file OUT.avi,\n"
    "written by the AVIFile runtime (AVISaveV) from what the handler reads.\n";

const char kFromAviUsage[] =
    "usage: imgseq from-avi IN.avi FRAMEFILE\n"
    "\n"
    "Saves the first video stream of IN.avi, through the handler (AVISaveV), as the new sequence that\n"
    "FRAMEFILE names, in the format of its extension. The AVI's frames must be uncompressed key frames.\n";

const char kRegisterUsage[] =
    "usage: imgseq register [DLL]\n"
    "       imgseq unregister [DLL]\n"
    "\n"
    "Registers the handler (or removes its registration), as regsvr32 does: DLL is imgseq.dll beside\n"
    "imgseq.exe unless a path is given. Writing the registry needs an administrator.\n";

void ReportError(HRESULT hr, const std::string& reason, const std::string& file)
{
    fprintf(stderr, "imgseq: %s: %s (file %s)\n", ResultName(hr).c_str(), reason.c_str(), file.c_str());
}

int Misuse(const std::string& message, const char* pszUsage)
{
    fprintf(stderr, "imgseq: %s\n\n%s", message.c_str(), pszUsage);
    return kExitMisuse;
}

bool AsksForHelp(int argc, char** argv)
{
    for (int i = 0; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return true;
    return false;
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

int RunToAvi(int argc, char** argv)
{
    if (AsksForHelp(argc, argv))
        return printf("%s", kToAviUsage), kExitOk;
    if (argc != 2)
        return Misuse("to-avi takes a frame file and an AVI file", kToAviUsage);
    CStream source;
    HRESULT hr = OpenVideo(argv[0], OF_READ | OF_SHARE_DENY_WRITE, &CLSID_ImageSequence, &source);
    if (hr != S_OK) {
        ReportError(hr,
                    hr == AVIERR_FILEREAD ? "the first frame file is missing or is not an image the handler reads"
                                          : ResultReason(hr),
                    argv[0]);
        return kExitFailed;
    }
    hr = SaveVideo(argv[1], nullptr, source.m_p);
    if (hr != S_OK) {
        ReportError(hr, "the runtime could not save the AVI file", argv[1]);
        return kExitFailed;
    }
    printf("saved %ld frames of %s into %s\n", long(AVIStreamLength(source.m_p)), argv[0], argv[1]);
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

int RunFromAvi(int argc, char** argv)
{
    if (AsksForHelp(argc, argv))
        return printf("%s", kFromAviUsage), kExitOk;
    if (argc != 2)
        return Misuse("from-avi takes an AVI file and a frame file", kFromAviUsage);
    CStream source;
    HRESULT hr = OpenVideo(argv[0], OF_READ | OF_SHARE_DENY_WRITE, nullptr, &source);
    if (hr != S_OK) {
        ReportError(hr, "the AVI file cannot be opened or holds no video stream", argv[0]);
        return kExitFailed;
    }
    std::string reason = UnsavableReason(source.m_p);
    if (!reason.empty()) {
        ReportError(AVIERR_UNSUPPORTED, reason, argv[0]);
        return kExitFailed;
    }
    hr = SaveVideo(argv[1], &CLSID_ImageSequence, source.m_p);
    if (hr != S_OK) {
        ReportError(hr, ResultReason(hr), argv[1]);
        return kExitFailed;
    }
    printf("saved %ld frames of %s into %s\n", long(AVIStreamLength(source.m_p)), argv[0], argv[1]);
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

int RunServerCall(int argc, char** argv, const char* pszExport, const char* pszDone)
{
    if (AsksForHelp(argc, argv))
        return printf("%s", kRegisterUsage), kExitOk;
    if (argc > 1)
        return Misuse("register and unregister take at most the path of the DLL", kRegisterUsage);
    std::string path = argc == 1 ? argv[0] : DllBesideProgram();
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

int RunRegister(int argc, char** argv)
{
    return RunServerCall(argc, argv, "DllRegisterServer", "registered");
}

int RunUnregister(int argc, char** argv)
{
    return RunServerCall(argc, argv, "DllUnregisterServer", "unregistered");
}

const PlatformCommand g_aCommands[] = {
    {"to-avi", RunToAvi},
    {"from-avi", RunFromAvi},
    {"register", RunRegister},
    {"unregister", RunUnregister},
};

}  // namespace

HRESULT OpenHandlerFile(const std::string& path, DWORD dwMode, IAVIFile** ppFile)
{
    StartRuntime();
    CLSID clsid = CLSID_ImageSequence;
    return AVIFileOpenA(ppFile, path.c_str(), UINT(dwMode), &clsid);
}

const PlatformCommand* FindPlatformCommand(const std::string& name)
{
    for (const PlatformCommand& command : g_aCommands)
        if (name == command.pszName)
            return &command;
    return nullptr;
}

const char* PlatformUsage()
{
    return "\n"
           "Windows commands, through the AVIFile runtime and the registered DLL:\n"
           "  to-avi FRAMEFILE OUT.avi             save the sequence as an uncompressed AVI file\n"
           "  from-avi IN.avi FRAMEFILE            save an AVI's video stream as a new sequence\n"
           "  register [DLL] / unregister [DLL]    register the handler, or remove its registration\n";
}
