// The frame path pattern: the trailing digit run of a frame file's name becomes the one numeric
// field of a wsprintf pattern, so that frame n is the file formatted with m_lFirst + n.
#include "core/image_sequence.h"

namespace {

constexpr int kMaxPathChars = 259;   // longest path a caller may hand in
constexpr int kMaxPartChars = 255;   // longest drive, directory, file name or extension
constexpr int kMaxDigitRun = 9;      // more digits would not fit the 32-bit first number and limit

bool IsDigit(WCHAR ch) { return ch >= 0x30 && ch <= 0x39; }
bool IsSeparator(WCHAR ch) { return ch == '\\' || ch == '/'; }

// One part of the path, as a range of its characters.
struct PathPart {
    int iStart;
    int cch;
};

// Splits a path the Windows way: drive "X:", directory up to the last separator, extension
// from the last dot after the directory, and the file name between.
void SplitPath(LPCWSTR psz, int cch, PathPart* pDrive, PathPart* pDir, PathPart* pName, PathPart* pExt)
{
    int iDir = (cch >= 2 && psz[1] == ':') ? 2 : 0;
    int iName = iDir;
    for (int i = iDir; i < cch; i++)
        if (IsSeparator(psz[i]))
            iName = i + 1;
    int iExt = cch;
    for (int i = cch - 1; i >= iName; i--)
        if (psz[i] == '.') {
            iExt = i;
            break;
        }
    *pDrive = {0, iDir};
    *pDir = {iDir, iName - iDir};
    *pName = {iName, iExt - iName};
    *pExt = {iExt, cch - iExt};
}

// Builds the pattern text, refusing anything that would not fit instead of cutting it short.
class CPatternWriter {
public:
    explicit CPatternWriter(WCHAR* psz) : m_psz(psz) {}

    // Fixed text: every percent sign doubled so that formatting gives it back literally.
    void AppendLiteral(LPCWSTR psz, int cch)
    {
        for (int i = 0; i < cch; i++) {
            if (psz[i] == '%')
                Put('%');
            Put(psz[i]);
        }
    }
    // The numeric field "%N.Nd" for a run of N digits (1 to 9).
    void AppendField(int cDigits)
    {
        Put('%');
        Put(WCHAR('0' + cDigits));
        Put('.');
        Put(WCHAR('0' + cDigits));
        Put('d');
    }
    // Terminates the pattern; false (pattern emptied) when it did not fit.
    bool Finish()
    {
        if (m_fOverflow) {
            m_psz[0] = 0;
            return false;
        }
        m_psz[m_cch] = 0;
        return true;
    }

private:
    void Put(WCHAR ch)
    {
        if (m_cch + 1 >= kPatternChars)
            m_fOverflow = true;
        else
            m_psz[m_cch++] = ch;
    }

    WCHAR* m_psz;
    int m_cch = 0;
    bool m_fOverflow = false;
};

bool NarrowsToPath(LPCWSTR pszPattern, char* psz)
{
    int cb = WideCharToMultiByte(CP_ACP, 0, pszPattern, -1, psz, kFramePathBytes, nullptr, nullptr);
    return cb > 1;  // the terminator counts: an empty pattern is no path
}

}  // namespace

LONG BuildFramePattern(LPCWSTR pszPath, WCHAR* pszPattern, DWORD* plLimit)
{
    pszPattern[0] = 0;
    *plLimit = 0;
    int cch = 0;
    while (pszPath != nullptr && pszPath[cch] != 0 && cch <= kMaxPathChars)
        cch++;
    if (cch == 0 || cch > kMaxPathChars)
        return 0;

    PathPart drive, dir, name, ext;
    SplitPath(pszPath, cch, &drive, &dir, &name, &ext);
    if (dir.cch > kMaxPartChars || name.cch > kMaxPartChars || ext.cch > kMaxPartChars)
        return 0;

    int cDigits = 0;
    while (cDigits < name.cch && IsDigit(pszPath[name.iStart + name.cch - 1 - cDigits]))
        cDigits++;
    bool fNumbered = cDigits > 0 && cDigits < name.cch && cDigits <= kMaxDigitRun;

    CPatternWriter writer(pszPattern);
    writer.AppendLiteral(pszPath, name.iStart + name.cch - (fNumbered ? cDigits : 0));
    if (fNumbered)
        writer.AppendField(cDigits);
    writer.AppendLiteral(pszPath + ext.iStart, ext.cch);
    char szNarrow[kFramePathBytes];
    if (!writer.Finish() || !NarrowsToPath(pszPattern, szNarrow)) {
        pszPattern[0] = 0;
        return 0;
    }
    if (!fNumbered)
        return 0;

    LONG lFirst = 0;
    DWORD lLimit = 1;
    for (int i = name.iStart + name.cch - cDigits; i < name.iStart + name.cch; i++) {
        lFirst = lFirst * 10 + (pszPath[i] - '0');
        lLimit *= 10;
    }
    *plLimit = lLimit - 1;
    return lFirst;
}

BOOL FormatFramePath(LPSTR pszOut, LPCWSTR pszPattern, LONG lNumber)
{
    pszOut[0] = 0;
    char szFormat[kFramePathBytes];
    if (!NarrowsToPath(pszPattern, szFormat))
        return FALSE;
    // wsprintfA writes at most 1024 characters; a 259-byte format with one number stays well below.
    char szPath[1025];
    int cch = wsprintfA(szPath, szFormat, lNumber);
    if (cch <= 0 || cch >= kFramePathBytes)
        return FALSE;
    for (int i = 0; i <= cch; i++)
        pszOut[i] = szPath[i];
    return TRUE;
}

BOOL FrameFileExists(LPCSTR pszPath)
{
    if (pszPath == nullptr || pszPath[0] == 0)
        return FALSE;
    // The attributes rather than an open: on Windows (and under Wine above all) an open and its
    // close cost the system far more, and counting a sequence asks once for every frame file.
    DWORD dwAttributes = GetFileAttributesA(pszPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES &&
           (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}
