// The frame path pattern: the trailing digit run of a frame file's name is the one numeric field,
// so that frame n is the file whose name has m_lFirst + n written over that run. Paths stay wide
// text from the host's name to the file system: nothing is narrowed, so no name can reach the file
// of another, and a name too long for the short form is taken in its long (\\?\) form.
#include "core/image_sequence.h"

#include <new>

namespace {

constexpr int kMaxPathChars = 32767;  // longest path Windows opens, in the long form
constexpr int kMaxPartChars = 255;    // longest directory, file name or extension
constexpr int kMaxDigitRun = 9;       // more digits would not fit the 32-bit first number and limit
// Room past the pattern in each formatted path: digits beyond the run's width (a LONG has at most
// 10) and the suffix of a temporary file.
constexpr int kPathRoom = 32;

bool IsDigit(WCHAR ch) { return ch >= 0x30 && ch <= 0x39; }
bool IsSeparator(WCHAR ch) { return ch == '\\' || ch == '/'; }

int Length(LPCWSTR psz, int cchMax)
{
    int cch = 0;
    while (cch <= cchMax && psz[cch] != 0)
        cch++;
    return cch;
}

void CopyChars(WCHAR* pszTo, LPCWSTR pszFrom, int cch)
{
    for (int i = 0; i < cch; i++)
        pszTo[i] = pszFrom[i];
}

bool StartsWith(LPCWSTR psz, const char* pszPrefix)
{
    for (; *pszPrefix != 0; psz++, pszPrefix++)
        if (*psz != WCHAR(*pszPrefix))
            return false;
    return true;
}

// Every component of the path (between separators) keeps to what a file system holds.
bool PartsFit(LPCWSTR psz, int cch)
{
    int cchPart = 0;
    for (int i = 0; i < cch; i++) {
        cchPart = IsSeparator(psz[i]) ? 0 : cchPart + 1;
        if (cchPart > kMaxPartChars)
            return false;
    }
    return true;
}

// A new block holding pszPrefix and the cch characters of psz, with its length in *pcch.
HRESULT NewPathText(const char* pszPrefix, LPCWSTR psz, int cch, WCHAR** ppsz, int* pcch)
{
    int cchPrefix = 0;
    while (pszPrefix[cchPrefix] != 0)
        cchPrefix++;
    *pcch = cchPrefix + cch;
    if (*pcch + kPathRoom > kMaxPathChars)
        return AVIERR_BADPARAM;
    *ppsz = new (std::nothrow) WCHAR[*pcch + 1];
    if (*ppsz == nullptr)
        return AVIERR_MEMORY;
    for (int i = 0; i < cchPrefix; i++)
        (*ppsz)[i] = WCHAR(pszPrefix[i]);
    CopyChars(*ppsz + cchPrefix, psz, cch);
    (*ppsz)[*pcch] = 0;
    return S_OK;
}

// The path that files will be opened by, in a new block: the name itself while every path made from
// it stays within the short form's MAX_PATH - 1 characters; otherwise its full path in the long form
// ("\\?\C:\..." or "\\?\UNC\server\share\..."), which the system takes up to 32767 characters. A
// full path of another kind (natively, "/...") is used as it is.
HRESULT OpenablePath(LPCWSTR pszName, int cchName, WCHAR** ppsz, int* pcch)
{
    *ppsz = nullptr;
    if (cchName + kPathRoom < MAX_PATH || StartsWith(pszName, "\\\\?\\") || StartsWith(pszName, "\\\\.\\"))
        return NewPathText("", pszName, cchName, ppsz, pcch);
    DWORD cchFull = GetFullPathNameW(pszName, 0, nullptr, nullptr);  // the terminator included
    if (cchFull == 0 || cchFull > DWORD(kMaxPathChars) + 1)
        return AVIERR_BADPARAM;
    WCHAR* pszFull = new (std::nothrow) WCHAR[cchFull];
    if (pszFull == nullptr)
        return AVIERR_MEMORY;
    int cch = int(GetFullPathNameW(pszName, cchFull, pszFull, nullptr));
    HRESULT hr = AVIERR_BADPARAM;  // unless it resolves, and the current directory stayed the same
    if (cch <= 0 || DWORD(cch) >= cchFull)
        ;
    else if (cch >= 3 && pszFull[1] == ':' && pszFull[2] == '\\')
        hr = NewPathText("\\\\?\\", pszFull, cch, ppsz, pcch);
    else if (StartsWith(pszFull, "\\\\"))
        hr = NewPathText("\\\\?\\UNC\\", pszFull + 2, cch - 2, ppsz, pcch);
    else
        hr = NewPathText("", pszFull, cch, ppsz, pcch);
    delete[] pszFull;
    return hr;
}

}  // namespace

HRESULT SetFramePattern(CImageSequence* ps, LPCWSTR pszPath)
{
    FreeFramePattern(ps);
    ps->m_lFirst = 0;
    ps->m_lLimit = 0;
    int cchName = pszPath != nullptr ? Length(pszPath, kMaxPathChars) : 0;
    if (cchName == 0 || cchName > kMaxPathChars || !PartsFit(pszPath, cchName))
        return AVIERR_BADPARAM;
    int cch = 0;
    WCHAR* pszPattern = nullptr;
    HRESULT hr = OpenablePath(pszPath, cchName, &pszPattern, &cch);
    if (hr != S_OK)
        return hr;
    int cchRoom = cch + kPathRoom;
    WCHAR* pszRoom = new (std::nothrow) WCHAR[2 * size_t(cchRoom)];
    if (pszRoom == nullptr) {
        delete[] pszPattern;
        return AVIERR_MEMORY;
    }
    ps->m_pszPattern = pszPattern;
    ps->m_pszFramePath = pszRoom;
    ps->m_pszTempPath = pszRoom + cchRoom;
    ps->m_cchPathRoom = cchRoom;

    // The file name lies after the last separator (and a drive's colon), its extension from the
    // last dot in it; the digit run ends the name.
    int iName = (cch >= 2 && pszPattern[1] == ':') ? 2 : 0;
    for (int i = iName; i < cch; i++)
        if (IsSeparator(pszPattern[i]))
            iName = i + 1;
    int iExt = cch;
    for (int i = cch - 1; i >= iName; i--)
        if (pszPattern[i] == '.') {
            iExt = i;
            break;
        }
    int cDigits = 0;
    while (cDigits < iExt - iName && IsDigit(pszPattern[iExt - 1 - cDigits]))
        cDigits++;
    if (cDigits == 0 || cDigits == iExt - iName || cDigits > kMaxDigitRun)
        return S_OK;  // unnumbered: the name is the one file

    ps->m_iDigits = iExt - cDigits;
    ps->m_cDigits = cDigits;
    LONG lFirst = 0;
    DWORD lLimit = 1;
    for (int i = ps->m_iDigits; i < iExt; i++) {
        lFirst = lFirst * 10 + (pszPattern[i] - '0');
        lLimit *= 10;
    }
    ps->m_lFirst = lFirst;
    ps->m_lLimit = lLimit - 1;
    return S_OK;
}

void FreeFramePattern(CImageSequence* ps)
{
    delete[] ps->m_pszPattern;
    delete[] ps->m_pszFramePath;
    ps->m_pszPattern = nullptr;
    ps->m_pszFramePath = nullptr;
    ps->m_pszTempPath = nullptr;
    ps->m_cchPathRoom = 0;
    ps->m_iDigits = 0;
    ps->m_cDigits = 0;
}

LPCWSTR FormatPatternPath(LPCWSTR pszPattern, int iDigits, int cDigits, int cchRoom, LONG lNumber, LPWSTR pszOut)
{
    if (pszPattern == nullptr || lNumber < 0)
        return nullptr;
    int cchHead = cDigits > 0 ? iDigits : 0;
    CopyChars(pszOut, pszPattern, cchHead);
    int iOut = cchHead;
    if (cDigits > 0) {
        // The number's digits, zero-padded to the run's width; a larger number takes more.
        WCHAR aDigits[10];
        int cNumber = 0;
        DWORD v = DWORD(lNumber);
        do {
            aDigits[cNumber++] = WCHAR('0' + v % 10);
            v /= 10;
        } while (v != 0 || cNumber < cDigits);
        while (cNumber > 0)
            pszOut[iOut++] = aDigits[--cNumber];
    }
    const WCHAR* pszTail = pszPattern + cchHead + cDigits;
    int cchTail = Length(pszTail, cchRoom);
    CopyChars(pszOut + iOut, pszTail, cchTail + 1);
    return pszOut;
}

LPCWSTR FormatFramePath(CImageSequence* ps, LONG lNumber)
{
    return FormatPatternPath(ps->m_pszPattern, ps->m_iDigits, ps->m_cDigits, ps->m_cchPathRoom, lNumber,
                             ps->m_pszFramePath);
}

BOOL FrameFileExists(LPCWSTR pszPath)
{
    if (pszPath == nullptr || pszPath[0] == 0)
        return FALSE;
    // The attributes rather than an open: on Windows (and under Wine above all) an open and its
    // close cost the system far more, and counting a sequence asks once for every frame file.
    DWORD dwAttributes = GetFileAttributesW(pszPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES &&
           (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}
