// The commands of the Windows build: AVI files through the runtime in both directions, and the
// DLL's own registration.
#include "destination.h"
#include "dib.h"
#include "frame_names.h"
#include "host.h"
#include "platform_commands.h"
#include "progress.h"
#include "report.h"
#include "sequence_source.h"
#include "write_sequence.h"

#include "codecs/formats.h"
#include "core/image_sequence.h"

#include <cstdio>
#include <cstring>
#include <string>

// The AVIFile interface by its number: the import library's IID_IAVIFile is an import of the
// runtime DLL's data, which a plain reference does not reach.
const IID kIidAviFile = {0x00020020, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The handler's class. OpenHandlerFile asks the runtime and COM for it, and TakenExtensions tells
// the handler's own registry entries by it, so it must equal the class the DLL is registered
// under.
const CLSID CLSID_ImageSequence = {0x5C1E7A3D, 0x2B94, 0x4F6A, {0x9E, 0x08, 0xD3, 0xA6, 0xB1, 0x7C, 0x4F, 0x25}};

namespace {

// The command's names are UTF-8 text from the wide command line (see main); each is made wide again
// for the call that takes it, so that no name passes through the ANSI code page. Empty (a lone null)
// for bytes that are not UTF-8.
std::wstring Wide(const std::string& text)
{
    std::vector<WCHAR> wide;
    return WidePath(text, &wide) ? std::wstring(wide.data()) : std::wstring();
}

// With cwch -1 the terminating null is converted too and counts in the result, as wmain expects;
// with a real length there is none.
std::string Utf8(const WCHAR* pwsz, int cwch)
{
    // The first call only measures. WC_ERR_INVALID_CHARS makes a lone surrogate fail, so the
    // result is empty instead of holding a replacement character.
    int cb = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwsz, cwch, nullptr, 0, nullptr, nullptr);
    if (cb <= 0)
        return std::string();
    std::string text(size_t(cb), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwsz, cwch, &text[0], cb, nullptr, nullptr);
    return text;
}

// The runtime's own AVI handler opens its files through mmio, which narrows the name to the ANSI code
// page (best fit: "ł" becomes "l"), so an AVI name outside it would open another file or none. The
// handler's frame names take any character.
bool RuntimeCanName(const std::string& path, const char* pszVerb)
{
    std::wstring wide = Wide(path);
    BOOL fDefault = FALSE;
    // A UTF-8 code page takes any name and must be tested first: WideCharToMultiByte refuses the
    // flag and the default-character pointer for it. Elsewhere fDefault tells that some character
    // had no match, and an empty wide name means that the bytes were not UTF-8.
    if (GetACP() == CP_UTF8 ||
        (!wide.empty() && WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr,
                                              &fDefault) > 0 &&
         !fDefault))
        return true;
    ReportFailure(path + " has characters outside the ANSI code page, through which the AVIFile runtime " + pszVerb +
                  " AVI files; give the AVI file a name within it (frame files may be named anything)");
    return false;
}

// The runtime, held from the first use to the end of the program.
void StartRuntime()
{
    struct CRuntime {
        // COM too: a failed open is asked again of an object made by CoCreateInstance.
        CRuntime()
        {
            // The result is kept because only a successful CoInitialize, S_FALSE included, may be
            // paired with CoUninitialize. It fails when the thread already has another threading
            // model.
            m_hrCom = CoInitialize(nullptr);
            AVIFileInit();
        }
        ~CRuntime()
        {
            // Undone in reverse order, so that COM is still there while the runtime lets go.
            AVIFileExit();
            if (SUCCEEDED(m_hrCom))
                CoUninitialize();
        }
        HRESULT m_hrCom;
    };
    // A function's static is built on the first call and destroyed at exit, so each opening
    // function can call StartRuntime without counting calls.
    static CRuntime s_runtime;
}

// A stream that is released when it goes.
struct CStream {
    // Stays null until an open or create call fills it, so the destructor has nothing to release
    // after a failure.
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
    // The call takes a pointer to a non-const class, hence the copy. A null class leaves the
    // choice of handler to the runtime, and the 0 before the mode asks for the first video stream.
    CLSID clsid = pclsid != nullptr ? *pclsid : CLSID{};
    return AVIStreamOpenFromFileW(&pstream->m_p, Wide(path).c_str(), streamtypeVIDEO, 0, mode,
                                  pclsid != nullptr ? &clsid : nullptr);
}

// A file of the runtime's that is released when it goes.
struct CAviFile {
    // Where a stream belongs to the file, declare the CStream after this one, as WriteAvi does: it
    // is then released first.
    PAVIFILE m_p = nullptr;
    ~CAviFile()
    {
        if (m_p != nullptr)
            AVIFileRelease(m_p);
    }
};

struct ToAviOptions {
    const CLI::App* pCommand = nullptr;
    // The parser is told to take two or three values, so RunToAvi may rely on a last one, the AVI,
    // and at least one before it.
    std::vector<std::string> args;  // FRAMEFILE [RANGE] OUT.avi
    SourceOptions source;
    bool fForce = false;
    bool fQuiet = false;
};

// Frame n's rows in the stream's format, where they differ: the same size is needed, and a depth or
// colour table is changed only where no pixel changes. False when the frame was refused (reported).
bool MatchStreamFormat(const ByteVector& stream, const ByteVector& format, long n, const std::string& file,
                       ByteVector* pBits, long* pcConverted)
{
    // Compares the whole format, colour table included, so two 8-bit frames with different tables
    // go on to the conversion.
    if (format == stream)
        return true;
    FrameFormat fs = DescribeFormat(stream), f = DescribeFormat(format);
    if (!f.SameShape(fs)) {
        ReportFailure("frame " + std::to_string(n) + " (file " + file + ") is " + f.Text() + " where frame 0 is " +
                      fs.Text() + "; the frames of an AVI stream share one size");
        return false;
    }
    // The conversion goes to a buffer of its own, and the caller's bits are replaced only once it
    // has succeeded.
    ByteVector converted;
    HRESULT hr = ConvertFrame(format, *pBits, stream, &converted);
    if (hr != S_OK) {
        ReportFailure("frame " + std::to_string(n) + " (file " + file + ") is " + f.Text() +
                      (hr == AVIERR_UNSUPPORTED ? " and cannot take the stream's format (" + fs.Text() + ") without loss"
                                                : ", a format that cannot be brought to the stream's (" + fs.Text() + ")"));
        return false;
    }
    pBits->swap(converted);
    // Counts the frames that were really changed, for the summary of RunToAvi; those that already
    // matched returned earlier.
    ++*pcConverted;
    return true;
}

// The stream's format: frame 0's, but 24 bits where frame 0 has a colour table that another frame
// does not share (GIF frames each bring their own), so that no frame loses a colour.
HRESULT StreamFormat(CSequenceReader* pReader, long cFrames, const ByteVector& first, ByteVector* pFormat)
{
    *pFormat = first;
    // Only an 8-bit first frame is examined; any other depth makes frame 0's format the stream's,
    // and later frames must fit it without loss.
    if (DescribeFormat(first).cBits != 8)
        return S_OK;
    ByteVector format;
    for (long n = 1; n < cFrames; n++) {
        HRESULT hr = pReader->ReadFormat(LONG(n), &format);
        if (hr != S_OK)
            return S_OK;  // the copy reports it, at its frame
        // The search ends at the first frame that differs. When all agree, every format is read
        // once and the stream keeps frame 0's.
        if (format == first)
            continue;
        // Frame 0's header supplies the width and height. It is copied out with memcpy because the
        // vector holds plain bytes.
        BITMAPINFOHEADER bi;
        memcpy(&bi, first.data(), sizeof bi);
        bi.biSize = sizeof bi;
        bi.biBitCount = 24;
        bi.biCompression = BI_RGB;
        // DIB rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes (15
        // + 3) & ~3 = 16, so 4 rows make 64.
        bi.biSizeImage = ((DWORD(bi.biWidth) * 3 + 3) & ~3u) * DWORD(bi.biHeight);
        bi.biClrUsed = bi.biClrImportant = 0;
        // The header alone is the whole format, as 24-bit BI_RGB has no colour table.
        pFormat->assign(reinterpret_cast<const BYTE*>(&bi), reinterpret_cast<const BYTE*>(&bi) + sizeof bi);
        return S_OK;
    }
    return S_OK;
}

// The AVI written beside OUT.avi and moved over it at the end, so that a refused frame or a
// failure leaves no half file and destroys nothing.
int WriteAvi(CSequenceSource* pSource, const std::string& out, const std::string& part, bool fQuiet, long* pcConverted,
             std::string* pStreamText)
{
    CSequenceReader& reader = pSource->Reader();
    const FrameNames& names = pSource->Names();
    ByteVector first, streamFormat, format, bits;
    HRESULT hr = reader.ReadFormat(0, &first);
    // May read the formats of all the frames, which happens before any file is created.
    if (hr == S_OK)
        hr = StreamFormat(&reader, pSource->Frames(), first, &streamFormat);
    if (hr != S_OK) {
        ReportError(hr, FrameReadReason(reader, 0, hr), 0, names.Path(0));
        return kExitFailed;
    }
    CAviFile file;
    CStream stream;
    // The stream takes over the reader's description, frame rate included. Start and length are
    // cleared because the loop below writes its frames from position 0 into a stream that is still
    // empty.
    AVISTREAMINFOW si = reader.StreamInfo();
    si.dwStart = 0;
    si.dwLength = 0;
    // OF_CREATE empties a file of this name that an interrupted run left behind.
    hr = AVIFileOpenW(&file.m_p, Wide(part).c_str(), OF_CREATE | OF_WRITE, nullptr);
    if (hr == S_OK)
        hr = AVIFileCreateStreamW(file.m_p, &stream.m_p, &si);
    // The format must be set before the first frame is written. Each step runs only if the one
    // before it succeeded, so hr holds the first failure.
    if (hr == S_OK)
        hr = AVIStreamSetFormat(stream.m_p, 0, streamFormat.data(), LONG(streamFormat.size()));
    if (hr != S_OK) {
        // Names the file the user asked for, not the temporary one beside it.
        ReportError(hr, "the runtime could not create the AVI file", -1, out);
        return kExitFailed;
    }
    *pStreamText = DescribeFormat(streamFormat).Text();
    CProgress progress(!fQuiet, pSource->Frames(), "to-avi");
    for (long n = 0; n < pSource->Frames(); n++) {
        hr = reader.ReadFormat(LONG(n), &format);
        if (hr == S_OK)
            hr = reader.ReadBits(LONG(n), &bits);
        if (hr != S_OK) {
            ReportError(hr, FrameReadReason(reader, n, hr), n, names.Path(n));
            return kExitFailed;
        }
        // MatchStreamFormat has already reported a refusal. On success the bits are in the
        // stream's format, which the write below depends on.
        if (!MatchStreamFormat(streamFormat, format, n, names.Path(n), &bits, pcConverted))
            return kExitFailed;
        // Uncompressed frames do not build on one another, so each is marked as a key frame.
        hr = AVIStreamWrite(stream.m_p, LONG(n), 1, bits.data(), LONG(bits.size()), AVIIF_KEYFRAME, nullptr, nullptr);
        if (hr != S_OK) {
            ReportError(hr, "the runtime could not write the frame", n, out);
            return kExitFailed;
        }
        progress.Show(n + 1);
    }
    // The stream and then the file are released as this returns, which finishes the AVI; the
    // caller can move it only after that.
    return kExitOk;
}

int RunToAvi(ToAviOptions& options)
{
    // Splits off the last argument as the AVI; the one or two before it are NAME and RANGE as
    // OpenNamedSource takes them.
    std::vector<std::string> nameAndRange(options.args.begin(), options.args.end() - 1);
    const std::string& out = options.args.back();
    CSequenceSource source;
    int iExit = OpenNamedSource(options.pCommand, nameAndRange, &options.source, &source);
    if (iExit != kExitOk)
        return iExit;
    // The name, an existing file and the folder are dealt with before the copy starts, so a
    // refusal costs no long run.
    if (!RuntimeCanName(out, "writes"))
        return kExitFailed;
    if (GetFileAttributesW(Wide(out).c_str()) != INVALID_FILE_ATTRIBUTES && !options.fForce) {
        ReportFailure(out + " exists; --force (-y) writes over it; nothing was written");
        return kExitFailed;
    }
    if (!MakeFolderOf(out))
        return kExitFailed;
    if (!source.LeftOut().empty())
        ReportWarning(source.LeftOut());
    // The name still ends in .avi because the runtime chooses its handler by the extension:
    // clip.avi is written as clip.avi.part.avi. Being in the same folder, it takes its final name
    // by a rename, not a copy.
    std::string part = out + ".part.avi";
    long cConverted = 0;
    std::string streamText;
    iExit = WriteAvi(&source, out, part, options.fQuiet, &cConverted, &streamText);
    // The old file is replaced only here, after WriteAvi has succeeded and closed its file.
    if (iExit == kExitOk && !MoveFileExW(Wide(part).c_str(), Wide(out).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ReportError(HRESULT_FROM_WIN32(GetLastError()), "the AVI file could not take its name", -1, out);
        iExit = kExitFailed;
    }
    // Runs in every case: it removes the part file after a failure and finds nothing to remove
    // after a successful move.
    DeleteFileW(Wide(part).c_str());
    if (iExit == kExitOk && !options.fQuiet) {
        std::string converted = cConverted != 0 ? " (" + Count(cConverted, "frame") + " brought to " + streamText + ")" : "";
        printf("saved %s of %s into %s%s\n", Count(source.Frames(), "frame").c_str(), source.Names().Pattern().c_str(),
               out.c_str(), converted.c_str());
    }
    return iExit;
}

struct FromAviOptions {
    const CLI::App* pCommand = nullptr;
    std::string src;
    std::string dst;
    bool fForce = false;
    bool fQuiet = false;
};

// Uncompressed frames are whole pictures, key frames or not; compressed ones would need a codec.
bool CheckStoredFormat(PAVISTREAM pstream, const std::string& path)
{
    LONG cbFormat = 0;
    ByteVector format;
    // The size is checked first because a whole BITMAPINFOHEADER is copied out of the buffer
    // below.
    if (AVIStreamFormatSize(pstream, AVIStreamStart(pstream), &cbFormat) != S_OK ||
        cbFormat < LONG(sizeof(BITMAPINFOHEADER))) {
        ReportError(AVIERR_BADFORMAT, "the AVI's video format cannot be read", -1, path);
        return false;
    }
    format.assign(size_t(cbFormat), 0);
    AVIStreamReadFormat(pstream, AVIStreamStart(pstream), format.data(), &cbFormat);
    BITMAPINFOHEADER bi;
    memcpy(&bi, format.data(), sizeof bi);
    if (bi.biCompression != BI_RGB) {
        ReportError(AVIERR_UNSUPPORTED, "the AVI's frames are compressed; only uncompressed frames can be stored", -1,
                    path);
        return false;
    }
    return true;
}

int RunFromAvi(const FromAviOptions& options)
{
    // Tested before the open, since a narrowed name could open a different file.
    if (!RuntimeCanName(options.src, "reads"))
        return kExitFailed;
    CStream source;
    // With no class given, the runtime picks the handler for the AVI; other programs may read the
    // file meanwhile but not write to it.
    HRESULT hr = OpenVideo(options.src, OF_READ | OF_SHARE_DENY_WRITE, nullptr, &source);
    if (hr != S_OK) {
        ReportError(hr, "the AVI file cannot be opened or holds no video stream", -1, options.src);
        return kExitFailed;
    }
    if (!CheckStoredFormat(source.m_p, options.src))
        return kExitFailed;
    SequenceWrite write;
    int iExit = kExitOk;
    // On failure iExit carries the status to return, which is why it goes in by address.
    if (!DestinationNames(options.pCommand, options.dst, 0, &write.dst, &iExit))
        return iExit;
    // A stream need not start at 0, and frame n of the new sequence is the stream's position
    // lStart + n: with a start of 10, frame 2 is read at 12.
    LONG lStart = AVIStreamStart(source.m_p);
    write.cFrames = AVIStreamLength(source.m_p);
    // Without digits every frame would get the same file name, so more than one frame is refused
    // before anything is written.
    if (write.dst.cDigits == 0 && write.cFrames > 1) {
        ReportFailure(options.dst + " carries no frame number, so it takes one frame; the AVI holds " +
                      Count(write.cFrames, "frame"));
        return kExitFailed;
    }
    AVIStreamInfoW(source.m_p, &write.info, sizeof write.info);
    write.sources.push_back(options.src);
    write.fForce = options.fForce;
    write.fQuiet = options.fQuiet;
    write.label = "from-avi";
    // WriteSequence asks for each frame through this function, which holds the stream and the
    // options by reference and so is good only during this call. The format is read anew for each
    // frame, as it may change within a stream. False means a failure that has been reported here.
    iExit = WriteSequence(write, [&](long n, ByteVector* pFormat, ByteVector* pBits) {
        LONG lPos = lStart + LONG(n), cb = 0;
        HRESULT hrRead = AVIStreamFormatSize(source.m_p, lPos, &cb);
        if (hrRead == S_OK) {
            pFormat->assign(size_t(cb), 0);
            hrRead = AVIStreamReadFormat(source.m_p, lPos, pFormat->data(), &cb);
        }
        // Without a buffer the call only tells the frame's size in cb; the second read then fills
        // a buffer of exactly that size.
        if (hrRead == S_OK)
            hrRead = AVIStreamRead(source.m_p, lPos, 1, nullptr, 0, &cb, nullptr);
        if (hrRead == S_OK) {
            pBits->assign(size_t(cb), 0);
            hrRead = AVIStreamRead(source.m_p, lPos, 1, pBits->data(), cb, nullptr, nullptr);
        }
        if (hrRead != S_OK)
            ReportError(hrRead, "the runtime could not read the frame", n, options.src);
        return hrRead == S_OK;
    });
    if (iExit == kExitOk && !options.fQuiet)
        printf("saved %s of %s into %s\n", Count(write.cFrames, "frame").c_str(), options.src.c_str(),
               write.dst.Pattern().c_str());
    return iExit;
}

std::string DllBesideProgram()
{
    // Room for the longest path Windows allows, 32767 characters and a null, so the name is not
    // cut.
    std::vector<WCHAR> wide(32768);
    DWORD cch = GetModuleFileNameW(nullptr, wide.data(), DWORD(wide.size()));
    std::string path = Utf8(wide.data(), int(cch));
    size_t iName = path.find_last_of("\\/");
    // Keeps everything up to and including the last separator, so that C:\tools\imgseq.exe gives
    // C:\tools\imgseq.dll.
    return (iName == std::string::npos ? std::string() : path.substr(0, iName + 1)) + "imgseq.dll";
}

// Shared by register and unregister. Only register offers --force, so fForce stays false for the
// other.
struct ServerCallOptions {
    const CLI::App* pCommand = nullptr;
    std::string dll;
    std::string extensions;  // register --extensions: "bmp,tga,..."
    bool fForce = false;
};

// DllRegisterServer and DllUnregisterServer have the same signature, so one type serves both. The
// calling convention must be that of the exports, or the stack is damaged in a 32-bit build.
typedef HRESULT(STDAPICALLTYPE* ServerCall)();
typedef HRESULT(STDAPICALLTYPE* InstallCall)(BOOL, LPCWSTR);

// The extensions of the list whose entry names another class than the handler's, as "TGA ({...})".
std::string TakenExtensions(const std::string& list)
{
    // A class in text form is 38 characters with its braces, so 40 holds it and the null.
    WCHAR wszOurs[40] = {};
    char szOurs[40] = "";
    StringFromGUID2(CLSID_ImageSequence, wszOurs, 40);
    WideCharToMultiByte(CP_ACP, 0, wszOurs, -1, szOurs, sizeof szOurs, nullptr, nullptr);
    std::string taken;
    size_t i = 0;
    while (i <= list.size()) {
        // A comma or a space ends an entry. In "bmp, tga" the space after the comma gives an empty
        // entry, which is skipped below; after "tga" i becomes 9, past the size of 8, and the loop
        // ends.
        size_t j = list.find_first_of(", ", i);
        std::string ext = list.substr(i, j == std::string::npos ? std::string::npos : j - i);
        i = j == std::string::npos ? list.size() + 1 : j + 1;
        char szClass[80] = "";
        // Set anew for each entry, because the query overwrites it with the length it found.
        LONG cb = sizeof szClass;
        // Passes over entries that are empty, not registered, without a class or already the
        // handler's; what is left belongs to another class. Letter case does not matter in the
        // comparison.
        if (ext.empty() || RegQueryValueA(HKEY_CLASSES_ROOT, ("AVIFile\\Extensions\\" + ext).c_str(), szClass, &cb) !=
                               ERROR_SUCCESS || szClass[0] == 0 || lstrcmpiA(szClass, szOurs) == 0)
            continue;
        taken += (taken.empty() ? "" : ", ") + ext + " (" + szClass + ")";
    }
    return taken;
}

// The extensions the handler reads, from its table of formats.
std::string ReadExtensions()
{
    // Joined by commas without spaces, the form the help shows for --extensions, so the list can
    // be copied into a command.
    std::string list;
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* pszExt : g_aImageFormats[i].apszExtensions)
            if (pszExt != nullptr && g_aImageFormats[i].pfnRead != nullptr)
                list += (list.empty() ? "" : ",") + std::string(pszExt);
    return list;
}

// DllInstall with the list: associates the extensions, or (fInstall false) removes those that name the handler.
HRESULT AssociateExtensions(HMODULE hmod, const ServerCallOptions& options, const std::string& path, BOOL fInstall)
{
    auto pfn = reinterpret_cast<InstallCall>(reinterpret_cast<void*>(GetProcAddress(hmod, "DllInstall")));
    // Force travels inside the list as its first entry: "bmp,tga" becomes "/force,bmp,tga". The
    // messages below use options.extensions, which lacks it.
    std::string list = (options.fForce ? "/force," : "") + options.extensions;
    // A DLL without the export gets a code of its own, so that the branches below handle it like
    // any other failure.
    HRESULT hr = pfn != nullptr ? pfn(fInstall, Wide(list).c_str()) : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (hr == S_OK && !fInstall) {
        printf("files ending in %s no longer open with %s unless a program names it\n", options.extensions.c_str(),
               path.c_str());
    } else if (hr == S_OK) {
        printf("%s opens files ending in %s when a program names no handler\n", path.c_str(), options.extensions.c_str());
    } else if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) {
        // The DLL returns only a code, so the registry is read again here to name the extensions
        // and the classes that hold them.
        ReportError(hr, "another handler has " + TakenExtensions(options.extensions) +
                            "; --force takes them over; no extension was associated", -1, path);
    } else if (hr == E_INVALIDARG) {
        ReportError(hr, "--extensions " + options.extensions + " names an extension the handler does not read (it reads " +
                            ReadExtensions() + "); no extension was associated", -1, path);
    } else {
        ReportError(hr, pfn == nullptr ? "the DLL has no DllInstall" : "the extensions could not be associated", -1, path);
    }
    return hr;
}

int RunServerCall(const ServerCallOptions& options, const char* pszExport, const char* pszDone)
{
    // A path given on the command line goes before the DLL beside the program.
    std::string path = !options.dll.empty() ? options.dll : DllBesideProgram();
    HMODULE hmod = LoadLibraryW(Wide(path).c_str());
    if (hmod == nullptr) {
        ReportError(HRESULT_FROM_WIN32(GetLastError()), "the DLL cannot be loaded", -1, path);
        return kExitFailed;
    }
    // The export's name also tells the direction: anything but DllRegisterServer is taken as
    // unregistering.
    bool fRegister = strcmp(pszExport, "DllRegisterServer") == 0;
    if (!fRegister && !options.extensions.empty()) {  // unregister --extensions: those entries alone
        // Returns without calling DllUnregisterServer, so the handler itself stays registered.
        HRESULT hr = AssociateExtensions(hmod, options, path, FALSE);
        FreeLibrary(hmod);
        return hr == S_OK ? kExitOk : kExitFailed;
    }
    auto pfn = reinterpret_cast<ServerCall>(reinterpret_cast<void*>(GetProcAddress(hmod, pszExport)));
    HRESULT hr = pfn != nullptr ? pfn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (hr == S_OK) {
        printf("%s %s\n", pszDone, path.c_str());
        // The extensions come after the registration, and only if it succeeded. When they fail the
        // exit status is a failure, though the handler stays registered.
        hr = options.extensions.empty() ? S_OK : AssociateExtensions(hmod, options, path, TRUE);
        FreeLibrary(hmod);
        return hr == S_OK ? kExitOk : kExitFailed;
    }
    // From here on pfn is only compared with null; it must not be called once the library is gone.
    FreeLibrary(hmod);
    std::string reason = "the registry could not be changed";
    // The known codes get a cause the user can act on. A missing export has the code
    // ERROR_PROC_NOT_FOUND, so it passes the first two tests and reaches its own.
    if (hr == E_ACCESSDENIED)
        reason = "changing the registration needs an administrator";
    else if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        reason = "the handler is not registered";
    else if (pfn == nullptr)
        reason = std::string("the DLL has no ") + pszExport;
    ReportError(hr, reason, -1, path);
    return kExitFailed;
}

// ---- rate ----

struct RateOptions {
    const CLI::App* pCommand = nullptr;
    std::string value;
    bool fUnset = false;
};

int ShowRate()
{
    char sz[64];
    // Has three outcomes: no value is normal and shows the default, a valid rate is shown with its
    // source, and anything else shows the default but exits as a failure.
    LONG lError = ReadUserSetting(kFrameRateValue, sz, sizeof sz);
    DWORD dwRate = 30, dwScale = 1;
    if (lError == ERROR_FILE_NOT_FOUND) {
        printf("30/1 frames per second (the default: no FrameRate is set)\n");
        return kExitOk;
    }
    // The result must be tested before sz, which holds no text unless the read succeeded.
    if (lError == ERROR_SUCCESS && ParseFrameRate(sz, &dwRate, &dwScale)) {
        printf("%lu/%lu frames per second (FrameRate \"%s\" of HKEY_CURRENT_USER\\%s)\n", (unsigned long)dwRate,
               (unsigned long)dwScale, sz, kUserSettingsKey);
        return kExitOk;
    }
    printf("30/1 frames per second (the default)\n");
    // The value's text is quoted only when it could be read as a string; the other wording covers
    // a value that could not.
    ReportFailure(std::string("the FrameRate value of HKEY_CURRENT_USER\\") + kUserSettingsKey +
                  (lError == ERROR_SUCCESS ? " holds \"" + std::string(sz) + "\", which is not" : " is not a string holding") +
                  " a frame rate (" + kFrameRateForm + "); imgseq rate VALUE replaces it");
    return kExitFailed;
}

int RunRate(const RateOptions& options)
{
    if (options.fUnset && !options.value.empty())
        return Misuse(options.pCommand, "rate takes a VALUE or --unset, not both");
    if (options.value.empty() && !options.fUnset)
        return ShowRate();
    DWORD dwRate, dwScale;
    // Parsed only to refuse a bad value before the registry is touched; what gets stored is the
    // user's own text, such as 24000/1001.
    if (!options.fUnset && !ParseFrameRate(options.value.c_str(), &dwRate, &dwScale))
        return Misuse(options.pCommand, options.value + " is not a frame rate; it takes " + kFrameRateForm);
    HKEY hkey = nullptr;
    // Opens the key or creates it, so a first setting needs no preparation. KEY_SET_VALUE is
    // enough for both setting and deleting a value.
    LONG lError = RegCreateKeyExA(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE, nullptr, &hkey, nullptr);
    if (lError == ERROR_SUCCESS && options.fUnset) {
        lError = RegDeleteValueA(hkey, kFrameRateValue);
        if (lError == ERROR_FILE_NOT_FOUND)
            lError = ERROR_SUCCESS;  // nothing to remove is what was asked
    } else if (lError == ERROR_SUCCESS) {
        // The size of a REG_SZ value includes its terminating null, hence the + 1.
        lError = RegSetValueExA(hkey, kFrameRateValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(options.value.c_str()),
                                DWORD(options.value.size() + 1));
    }
    // The key is null when it could not be opened. lError still holds the result of the write,
    // which the close does not touch.
    if (hkey != nullptr)
        RegCloseKey(hkey);
    if (lError != ERROR_SUCCESS) {
        ReportError(HRESULT_FROM_WIN32(DWORD(lError)), "the setting could not be written", -1,
                    std::string("HKEY_CURRENT_USER\\") + kUserSettingsKey);
        return kExitFailed;
    }
    // Reads the setting back, so what is printed is what a sequence will open with, and the exit
    // status follows from it.
    return ShowRate();
}

}  // namespace

// Names compare as the file system does: case-folded, whole characters (a part that splits one
// compares by its bytes).
bool SameFileName(const std::string& a, const std::string& b)
{
    std::vector<WCHAR> wa, wb;
    if (!WidePath(a, &wa) || !WidePath(b, &wb))
        return a == b;
    // -1 stands for null-terminated text and TRUE ignores case, without regard to the user's
    // language: Shot.TGA and shot.tga are equal.
    return CompareStringOrdinal(wa.data(), -1, wb.data(), -1, TRUE) == CSTR_EQUAL;
}

// Makes one text of the different spellings of a path: it is made absolute against the current
// folder and put in lower case. Only the text is worked on, so a file need not exist, and two
// links to one file stay different. Where a step fails, the path comes back as given.
std::string FileIdentity(const std::string& path)
{
    std::wstring wide = Wide(path);
    // Called without a buffer this returns the size including the null; the second call returns
    // the length without it.
    DWORD cch = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (wide.empty() || cch == 0)
        return path;
    std::vector<WCHAR> full(cch);
    cch = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    // A result as large as the buffer means that the full path grew between the calls, as when the
    // current folder changed.
    if (cch == 0 || cch >= full.size())
        return path;
    CharLowerBuffW(full.data(), cch);
    return Utf8(full.data(), int(cch));
}

bool StderrIsTerminal()
{
    DWORD dwMode = 0;
    // GetConsoleMode fails for a handle that is a file or a pipe, which is how redirected output
    // is told from a console.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &dwMode) != 0;
}

int TerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

HRESULT OpenHandlerFile(const std::string& path, DWORD dwMode, IAVIFile** ppFile, FrameNote* pNote)
{
    StartRuntime();
    CLSID clsid = CLSID_ImageSequence;
    // Naming the class makes the runtime use this handler whatever the file's extension is
    // associated with.
    HRESULT hr = AVIFileOpenW(ppFile, Wide(path).c_str(), UINT(dwMode), &clsid);
    if (hr == S_OK || pNote == nullptr)
        return hr;
    // The runtime lets the object go with the failure; a second one, from COM and the registered
    // DLL, tells why.
    ComPtr<IAVIFile> file;
    // Needs COM, which StartRuntime has set up on this thread. The load is repeated only to fill
    // the note: its own result is dropped, and the caller still gets the runtime's first error.
    if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kIidAviFile, reinterpret_cast<void**>(file.Address())) ==
        S_OK)
        LoadHandlerFile(file.Get(), path, dwMode, pNote);
    return hr;
}

void AddPlatformCommands(CCommandLine* pCommandLine)
{
    const char kGroup[] = "Windows commands, through the AVIFile runtime and the registered DLL";
    // The options are static because the parser fills them and the command's function reads them
    // after this function has returned. The functions given to Add use them without a capture,
    // which works only for statics.
    static ToAviOptions s_toAvi;
    CLI::App* pToAvi = pCommandLine->Add(
        "to-avi", "save a sequence as an uncompressed AVI file",
        "Saves the sequence FRAMEFILE belongs to as one uncompressed video stream in the AVI file OUT.avi,\n"
        "written by the AVIFile runtime from what the handler reads. Every frame must have frame 0's\n"
        "size; a frame of another depth or colour table takes frame 0's where no pixel changes.",
        [] { return RunToAvi(s_toAvi); });
    s_toAvi.pCommand = pToAvi;
    pToAvi->group(kGroup);
    // One positional option takes all the values, because RANGE in the middle may be absent;
    // RunToAvi separates them from the end.
    pToAvi->add_option("FRAMEFILE [RANGE] OUT.avi", s_toAvi.args,
                       std::string(kSequenceNameHelp) + ", and the AVI file to write")
        ->required()
        ->expected(2, 3);
    AddRangeOptions(pToAvi, &s_toAvi.source);
    AddRateOption(pToAvi, &s_toAvi.source);
    AddForceOption(pToAvi, &s_toAvi.fForce);
    pToAvi->add_flag("--quiet", s_toAvi.fQuiet, "no progress bar and no summary");

    static FromAviOptions s_fromAvi;
    CLI::App* pFromAvi = pCommandLine->Add(
        "from-avi", "save an AVI's video stream as a new sequence",
        "Saves the first video stream of IN.avi, through the handler, as the new sequence that FRAMEFILE\n"
        "names, in the format of its extension (a pattern numbers the frames from 0, as the AVI does).\n"
        "The AVI's frames must be uncompressed.",
        [] { return RunFromAvi(s_fromAvi); });
    s_fromAvi.pCommand = pFromAvi;
    pFromAvi->group(kGroup);
    pFromAvi->add_option("IN.avi", s_fromAvi.src, "the AVI file to read")->required();
    pFromAvi->add_option("FRAMEFILE", s_fromAvi.dst, "the first frame file, or the pattern, of the new sequence")
        ->required();
    AddForceOption(pFromAvi, &s_fromAvi.fForce);
    pFromAvi->add_flag("--quiet", s_fromAvi.fQuiet, "no progress bar and no summary");

    static RateOptions s_rate;
    CLI::App* pRate = pCommandLine->Add(
        "rate", "show or set the frame rate sequences open with",
        "Shows the frame rate that the handler gives every sequence this user opens, or sets it: the\n"
        "FrameRate value of HKEY_CURRENT_USER\\Software\\imgseq, read whenever a sequence is opened.\n"
        "VALUE is N, N/D or N.F frames a second (30, 25, 24000/1001, 29.97); --unset goes back to 30.",
        [] { return RunRate(s_rate); });
    s_rate.pCommand = pRate;
    pRate->group(kGroup);
    pRate->add_option("VALUE", s_rate.value, "the new frame rate");
    pRate->add_flag("--unset", s_rate.fUnset, "remove the setting, so that sequences open at 30 frames a second");

    // Two objects, so that what the parser stores for one command never shows up in the other.
    static ServerCallOptions s_register, s_unregister;
    CLI::App* pRegister = pCommandLine->Add(
        "register", "register the handler",
        "Registers the handler as regsvr32 does: DLL is imgseq.dll beside imgseq.exe unless a path is\n"
        "given. --extensions also makes AVIFile\\Extensions of HKEY_CLASSES_ROOT name the handler for\n"
        "the extensions listed, so that programs opening such a file without naming a handler get it;\n"
        "an extension that names another handler stays its own unless --force is given. Writing the\n"
        "registry needs an administrator.",
        [] { return RunServerCall(s_register, "DllRegisterServer", "registered"); });
    s_register.pCommand = pRegister;
    pRegister->group(kGroup);
    pRegister->add_option("DLL", s_register.dll, "the handler's DLL");
    pRegister->add_option("--extensions", s_register.extensions, "the extensions to open with the handler: bmp,tga,...")
        ->option_text("LIST");
    pRegister->add_flag("--force", s_register.fForce, "take over extensions that name another handler");

    CLI::App* pUnregister = pCommandLine->Add(
        "unregister", "remove the handler's registration",
        "Removes the handler's registration as regsvr32 /u does, and the extension entries that name it\n"
        "(those of other handlers stay; the entries stay too while the other bitness's DLL is\n"
        "registered, since both use them). DLL is imgseq.dll beside imgseq.exe unless a path is given.",
        [] { return RunServerCall(s_unregister, "DllUnregisterServer", "unregistered"); });
    s_unregister.pCommand = pUnregister;
    pUnregister->group(kGroup);
    pUnregister->add_option("DLL", s_unregister.dll, "the handler's DLL");
    pUnregister->add_option("--extensions", s_unregister.extensions,
                            "remove only these extension entries (those naming the handler), keeping the registration")
        ->option_text("LIST");
}

// The arguments as the wide command line holds them (-municode), turned into UTF-8 once for the
// parser; the console takes UTF-8 for as long as the command runs, so that names print as they are.
extern "C" int wmain(int cArgs, wchar_t** ppwszArgs)
{
    std::vector<std::string> args;
    for (int i = 0; i < cArgs; i++) {
        // -1 converts the terminating null as well, so even an empty argument yields one byte, and
        // an empty result can only mean a failed conversion.
        args.push_back(Utf8(ppwszArgs[i], -1));
        if (args.back().empty()) {
            // A name Unicode cannot spell (a lone surrogate) would otherwise name another file.
            fprintf(stderr, "imgseq: argument %d is not Unicode text\n", i);
            return kExitMisuse;
        }
        args.back().pop_back();  // the terminating null, converted with it
    }
    // These pointers lead into the strings of args, so args must neither change nor go away before
    // RunCommandLine returns.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    // C programs expect a null after the last argument; it is not counted in cArgs.
    argv.push_back(nullptr);
    // Zero means that there is no console; its code page is then neither changed nor restored.
    UINT uOldCodePage = GetConsoleOutputCP();
    if (uOldCodePage != 0 && uOldCodePage != CP_UTF8)
        SetConsoleOutputCP(CP_UTF8);
    int iExit = RunCommandLine(cArgs, argv.data());
    // Text still in the buffers must reach the console while it takes UTF-8; flushed after the
    // code page is put back, names beyond ASCII would print wrongly.
    fflush(stdout);
    fflush(stderr);
    // The code page belongs to the console, not to this process, so it would stay changed for the
    // shell after the program ends.
    if (uOldCodePage != 0 && uOldCodePage != CP_UTF8)
        SetConsoleOutputCP(uOldCodePage);
    return iExit;
}
