// The few system calls besides files and memory: error modes, the existence probe, the wide file
// calls, formatting and code-page conversion. The ANSI code page of the native build is UTF-8.
#include "win_api.h"
#include "instrument.h"
#include "memory_files.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One mode for the process, apart from the per-thread mode below; neither setter touches the
// other's value.
std::atomic<UINT> g_uErrorMode{0};
// Counts calls of SetErrorMode, even those that set the same mode again. SetThreadErrorMode is not
// counted.
std::atomic<LONG> g_cErrorModeChanges{0};
thread_local DWORD t_dwThreadErrorMode = 0;
// Per thread, so a failure in one thread does not overwrite the error another is about to read.
thread_local DWORD t_dwLastError = 0;

DWORD Win32ErrorFromErrno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// What the readers below return for input that does not convert.
constexpr uint32_t kNoCodePoint = 0xFFFFFFFF;

// Reads one code point from UTF-16; an unpaired surrogate is kNoCodePoint.
uint32_t NextUtf16(const WCHAR* pw, int cw, int* pi)
{
    // The index moves past at least one unit, so the caller's loop always advances. The pair D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without its partner
    // consumes only itself, and the next unit is read afresh.
    uint32_t c = pw[(*pi)++];
    if (c >= 0xD800 && c <= 0xDBFF && *pi < cw && pw[*pi] >= 0xDC00 && pw[*pi] <= 0xDFFF)
        return 0x10000 + ((c - 0xD800) << 10) + (pw[(*pi)++] - 0xDC00);
    return (c >= 0xD800 && c <= 0xDFFF) ? kNoCodePoint : c;
}

// Reads one code point from UTF-8; malformed bytes are kNoCodePoint one at a time.
uint32_t NextUtf8(const unsigned char* pb, int cb, int* pi)
{
    uint32_t c = pb[(*pi)++];
    if (c < 0x80)
        return c;
    // The number of trail bytes the lead byte calls for. Bytes 0x80 to 0xC1 cannot start a
    // character and give -1; 0xF5 and above are refused on the next line, as is a sequence that
    // runs past the end.
    int cTrail = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (c >= 0xF5 || cTrail < 0 || *pi + cTrail > cb)
        return kNoCodePoint;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three trail bytes.
    uint32_t v = c & (0x3F >> cTrail);
    for (int k = 0; k < cTrail; k++) {
        // The index is not moved until the whole sequence is accepted. After a bad one only the
        // lead byte is consumed: in E2 82 41 the first two bytes each fail and 41 is still read as
        // "A".
        unsigned char t = pb[*pi + k];
        if ((t & 0xC0) != 0x80)
            return kNoCodePoint;
        v = (v << 6) | (t & 0x3F);
    }
    // The smallest value for each number of trail bytes. Longer spellings of a smaller value are
    // refused: E0 80 AF would give 0x2F, below 0x800. Surrogates and values above 0x10FFFF are
    // refused too.
    static const uint32_t s_aMin[] = {0, 0x80, 0x800, 0x10000};
    if (v < s_aMin[cTrail] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return kNoCodePoint;
    *pi += cTrail;
    return v;
}

// A wide name as UTF-8, converted exactly; Get() is null (with the last error set) when it does not
// convert, so that a name never reaches the file of another.
class CNarrowName {
public:
    explicit CNarrowName(LPCWSTR pwsz)
    {
        if (pwsz == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return;
        }
        // The first call only measures. The length -1 includes the terminator, so even an empty
        // name needs one byte and zero means failure, with the last error already set by the
        // conversion.
        int cb = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwsz, -1, nullptr, 0, nullptr, nullptr);
        if (cb <= 0)
            return;
        m_psz = static_cast<char*>(malloc(size_t(cb)));
        if (m_psz == nullptr)
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        else
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pwsz, -1, m_psz, cb, nullptr, nullptr);
    }
    // The object owns its malloc block, and a copy would free it twice.
    CNarrowName(const CNarrowName&) = delete;
    CNarrowName& operator=(const CNarrowName&) = delete;
    ~CNarrowName() { free(m_psz); }
    LPSTR Get() const { return m_psz; }

private:
    char* m_psz = nullptr;
};

}  // namespace

UINT SetErrorMode(UINT uMode)
{
    g_cErrorModeChanges++;
    // The swap is a single atomic step, so two threads setting the mode cannot both be given the
    // same previous value.
    return g_uErrorMode.exchange(uMode);
}

UINT GetErrorMode() { return g_uErrorMode.load(); }

BOOL SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode)
{
    if (lpOldMode != nullptr)
        *lpOldMode = t_dwThreadErrorMode;
    t_dwThreadErrorMode = dwNewMode;
    return TRUE;
}

DWORD GetThreadErrorMode() { return t_dwThreadErrorMode; }

// Gives the thread's mode the calling form of SetErrorMode: the new mode goes in and the previous
// one comes back, ready to be restored.
UINT ExchangeThreadErrorMode(UINT uMode)
{
    DWORD dwOld = 0;
    SetThreadErrorMode(uMode, &dwOld);
    return UINT(dwOld);
}

LONG PlatformErrorModeChanges() { return g_cErrorModeChanges.load(); }

DWORD GetLastError() { return t_dwLastError; }

void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    // Memory files are asked first. A positive state means the file is there, zero that it is
    // missing without looking on disk, and a negative one leaves the question to stat.
    int iMemory = MemoryFileState(lpFileName);
    if (iMemory > 0)
        return FILE_ATTRIBUTE_NORMAL;
    struct stat st;
    if (iMemory == 0 || stat(lpFileName, &st) != 0) {
        SetLastError(iMemory == 0 ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    // Pipes, sockets and devices answer as the devices they are on Windows.
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DEVICE;
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

BOOL DeleteFileA(LPCSTR lpFileName)
{
    // A name with a state of zero or more is settled among the memory files, so a file of that
    // name on disk is never unlinked.
    if (lpFileName != nullptr && MemoryFileState(lpFileName) >= 0) {
        if (DeleteMemoryFile(lpFileName))
            return TRUE;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (lpFileName != nullptr && unlink(lpFileName) == 0)
        return TRUE;
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    if (MemoryFileState(lpExistingFileName) >= 0) {
        if (MoveMemoryFile(lpExistingFileName, lpNewFileName, (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0))
            return TRUE;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat st;
    // rename replaces an existing target by itself, so without MOVEFILE_REPLACE_EXISTING the
    // target is looked for first and the move refused if it is there.
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) && stat(lpNewFileName, &st) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (rename(lpExistingFileName, lpNewFileName) == 0)
        return TRUE;
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    CNarrowName name(lpFileName);
    // When the name does not convert, CNarrowName has already set the last error, so only the
    // failure value is returned.
    return name.Get() != nullptr ? GetFileAttributesA(name.Get()) : INVALID_FILE_ATTRIBUTES;
}

BOOL DeleteFileW(LPCWSTR lpFileName)
{
    CNarrowName name(lpFileName);
    return name.Get() != nullptr && DeleteFileA(name.Get());
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    CNarrowName from(lpExistingFileName);
    CNarrowName to(lpNewFileName);
    return from.Get() != nullptr && to.Get() != nullptr && MoveFileExA(from.Get(), to.Get(), dwFlags);
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart)
{
    // The file part is not worked out; callers that pass lpFilePart get null in every case.
    if (lpFilePart != nullptr)
        *lpFilePart = nullptr;
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD cchName = 0;
    while (lpFileName[cchName] != 0)
        cchName++;
    int cchDir = 0;
    WCHAR* pwszDir = nullptr;
    // A name starting with "/" is already full and is copied unchanged. Any other is put after the
    // current directory.
    if (lpFileName[0] != '/') {
        char* pszDir = getcwd(nullptr, 0);
        // cchDir counts the terminator, whose place the "/" takes. With "/tmp" it is 5, and
        // "a.txt" adds 5, giving the 10 characters of "/tmp/a.txt".
        cchDir = pszDir != nullptr ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszDir, -1, nullptr, 0) : 0;
        pwszDir = cchDir > 0 ? static_cast<WCHAR*>(malloc(size_t(cchDir) * sizeof(WCHAR))) : nullptr;
        if (pwszDir != nullptr)
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pszDir, -1, pwszDir, cchDir);
        free(pszDir);
        if (pwszDir == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        pwszDir[cchDir - 1] = '/';  // in place of the terminator
    }
    DWORD cchFull = DWORD(cchDir) + cchName;
    // The two results count differently. A buffer that is too small gets the size needed with the
    // terminator, 11 for a 10-character path, and is not written to; success returns the length
    // without it, 10.
    if (cchFull + 1 > nBufferLength) {
        free(pwszDir);
        return cchFull + 1;
    }
    if (cchDir > 0)
        memcpy(lpBuffer, pwszDir, size_t(cchDir) * sizeof(WCHAR));
    // The extra character copied is the name's own terminator, which ends the joined path.
    memcpy(lpBuffer + cchDir, lpFileName, (size_t(cchName) + 1) * sizeof(WCHAR));
    free(pwszDir);
    return cchFull;
}

HMMIO OpenMmioFile(LPCWSTR pszPath, DWORD fdwOpen)
{
    CNarrowName name(pszPath);
    // The narrow name lives until this function returns, so it is valid throughout the mmioOpenA
    // call. A name that does not convert opens nothing.
    return name.Get() != nullptr ? mmioOpenA(name.Get(), nullptr, fdwOpen) : nullptr;
}

HMMIO CreateNewMmioFile(LPCWSTR pszPath)
{
    CNarrowName name(pszPath);
    return name.Get() != nullptr ? CreateNewFileA(name.Get()) : nullptr;
}

int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    // wsprintf writes at most 1024 characters; the integer conversions agree with printf's.
    va_list args;
    va_start(args, lpFmt);
    int cch = vsnprintf(lpOut, 1024, lpFmt, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the result is capped at the
    // 1023 characters actually stored before the terminator.
    return cch < 0 ? 0 : cch > 1023 ? 1023 : cch;
}

int WideCharToMultiByte(UINT, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR, LPBOOL lpUsedDefaultChar)
{
    if (lpUsedDefaultChar != nullptr)
        *lpUsedDefaultChar = FALSE;
    if (lpWideCharStr == nullptr || cbMultiByte < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means a terminated string. With an explicit length nothing is added, so
    // the output has a terminator only if the input range contains one.
    if (cchWideChar < 0) {
        cchWideChar = 0;
        while (lpWideCharStr[cchWideChar] != 0)
            cchWideChar++;
        cchWideChar++;  // the terminator is converted too
    }
    int cbOut = 0;
    for (int i = 0; i < cchWideChar;) {
        uint32_t c = NextUtf16(lpWideCharStr, cchWideChar, &i);
        if (c == kNoCodePoint) {
            if (dwFlags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            // Without the strict flag, each unit that does not convert becomes U+FFFD, which takes
            // three bytes in the output.
            c = 0xFFFD;
        }
        unsigned char ab[4];
        int cb = 0;
        // The lead byte tells the length and each following byte carries six bits. U+20AC takes
        // the three-byte form: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which is E2 82 AC.
        if (c < 0x80) {
            ab[cb++] = (unsigned char)c;
        } else if (c < 0x800) {
            ab[cb++] = (unsigned char)(0xC0 | (c >> 6));
            ab[cb++] = (unsigned char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            ab[cb++] = (unsigned char)(0xE0 | (c >> 12));
            ab[cb++] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            ab[cb++] = (unsigned char)(0x80 | (c & 0x3F));
        } else {
            ab[cb++] = (unsigned char)(0xF0 | (c >> 18));
            ab[cb++] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            ab[cb++] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            ab[cb++] = (unsigned char)(0x80 | (c & 0x3F));
        }
        // A size of zero only counts, running the same checks on the input, so the measured size
        // matches what a second call writes.
        if (cbMultiByte > 0) {
            // A character is stored whole or not at all. On failure those before it are already in
            // the buffer, so its contents must not be used when the result is zero.
            if (cbOut + cb > cbMultiByte) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            for (int k = 0; k < cb; k++)
                lpMultiByteStr[cbOut + k] = char(ab[k]);
        }
        cbOut += cb;
    }
    return cbOut;
}

int MultiByteToWideChar(UINT, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar)
{
    if (lpMultiByteStr == nullptr || cchWideChar < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    // As in the other direction, a negative length includes the terminator in both the conversion
    // and the count returned.
    if (cbMultiByte < 0) {
        cbMultiByte = 0;
        while (pb[cbMultiByte] != 0)
            cbMultiByte++;
        cbMultiByte++;
    }
    int cwOut = 0;
    for (int i = 0; i < cbMultiByte;) {
        uint32_t c = NextUtf8(pb, cbMultiByte, &i);
        if (c == kNoCodePoint) {
            if (dwFlags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = 0xFFFD;
        }
        WCHAR aw[2];
        int cw = 0;
        // The reverse of NextUtf16: for 0x1F600 the remainder is 0xF600, whose upper bits give
        // D83D and lower ten bits DE00. Such a character counts as two in the result.
        if (c >= 0x10000) {
            aw[cw++] = WCHAR(0xD800 + ((c - 0x10000) >> 10));
            aw[cw++] = WCHAR(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            aw[cw++] = WCHAR(c);
        }
        // A zero size measures only, in WCHARs and not bytes, so callers multiply by sizeof(WCHAR)
        // when allocating. A surrogate pair is never split at the end of the buffer.
        if (cchWideChar > 0) {
            if (cwOut + cw > cchWideChar) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            for (int k = 0; k < cw; k++)
                lpWideCharStr[cwOut + k] = aw[k];
        }
        cwOut += cw;
    }
    return cwOut;
}

BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    if (lprc == nullptr)
        return FALSE;
    // The edges are stored as given, with no reordering when left exceeds right or top exceeds
    // bottom.
    lprc->left = xLeft;
    lprc->top = yTop;
    lprc->right = xRight;
    lprc->bottom = yBottom;
    return TRUE;
}
