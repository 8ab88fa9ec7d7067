// A small harness for the programs that drive the DLL from inside the Windows AVIFile runtime.
// They see the handler only as a host does: through the runtime, COM, the registry and the DLL's
// exports. Each program is a list of cases, run as "program DLL [case ...]" (no case names: all of
// them); a failed check prints where and what, and the program exits nonzero when any check failed.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <ole2.h>
#include <vfw.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// The handler's class, as a host writes it down.
extern const CLSID CLSID_ImageSequence;

// ---- Cases and checks ----

typedef void (*HostCase)();
struct CHostCaseEntry {
    CHostCaseEntry(const char* pszName, HostCase pfn);
};
#define HOST_CASE(name)                                          \
    static void name();                                          \
    static CHostCaseEntry s_entry_##name(#name, name);           \
    static void name()

void ReportFailure(const char* pszFile, int line, const std::string& what);

// Names the row of a table being checked; failures print every open scope.
class CScope {
public:
    explicit CScope(const std::string& what);
    ~CScope();
};

template <typename T>
std::string Show(const T& value) {
    std::ostringstream os;
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
        os << static_cast<long long>(value) << " (0x" << std::hex << static_cast<unsigned long>(value) << ")";
    else
        os << value;
    return os.str();
}

#define CHECK(cond) ((cond) ? (void)0 : ReportFailure(__FILE__, __LINE__, "CHECK(" #cond ")"))
#define CHECK_EQ(actual, expected)                                                              \
    do {                                                                                        \
        const auto& a_ = (actual);                                                              \
        const auto& e_ = (expected);                                                            \
        if (!(a_ == e_))                                                                        \
            ReportFailure(__FILE__, __LINE__,                                                   \
                          #actual " is " + Show(a_) + ", expected " #expected " = " + Show(e_)); \
    } while (0)
// Stops the case when a step it depends on failed.
#define REQUIRE_HR(expr)                                                                        \
    do {                                                                                        \
        HRESULT hr_ = (expr);                                                                   \
        if (hr_ != S_OK) {                                                                      \
            ReportFailure(__FILE__, __LINE__, #expr " returned " + Show(hr_));                  \
            return;                                                                             \
        }                                                                                       \
    } while (0)

// ---- What the programs share ----

// The DLL's path as the test stage registered it (the first argument of every program).
const std::string& DllPath();

// A full path under the current folder; the stage gives each program a fresh one.
std::string WorkPath(const std::string& name);
void MakeFolder(const std::string& name);
std::wstring Wide(const std::string& s);
bool FileExists(const std::string& path);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// A frame as a packed DIB: header, colour table, bottom-up rows padded to 4 bytes.
struct CFrame {
    BITMAPINFOHEADER bih;
    std::vector<RGBQUAD> colors;
    Bytes bits;

    Bytes Format() const;  // header followed by the colour table
};
LONG RowBytes(LONG cBits, LONG width);
// A frame whose every pixel and colour depends on the seed.
CFrame MakeFrame(LONG width, LONG height, WORD cBits, int seed);
// The frame as LoadFrame hands it out: depths below 8 widened to 8 bits, same colour table.
CFrame WidenedFrame(const CFrame& frame);
// The frame's pixels as top-down RGB24 bytes, as ffmpeg decodes them.
Bytes TopDownRgb(const CFrame& frame);
void WriteBmpFile(const std::string& path, const CFrame& frame);

// AVIFileOpen through the handler's class.
HRESULT OpenSequence(const std::string& path, UINT mode, PAVIFILE* ppfile);
// Checks format and pixels of every frame of the stream against the expected frames.
void CheckFrames(PAVISTREAM pstream, const std::vector<CFrame>& expected);
