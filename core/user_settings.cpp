// What a user chooses for every host, under HKEY_CURRENT_USER\Software\imgseq: string values read
// when a sequence is loaded, so that a change takes effect at the next open. A value that is absent
// or does not parse leaves the handler's own default.
#include "core/image_sequence.h"

const char kUserSettingsKey[] = "Software\\imgseq";
const char kFrameRateValue[] = "FrameRate";

namespace {

constexpr DWORD kDefaultRate = 30;
constexpr DWORD kMaxTerm = 1000000000;  // the largest rate or scale taken
constexpr DWORD kMaxFramesPerSecond = 1000;
constexpr int kMaxFractionDigits = 6;

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Reads the digits at *ppsz as a number of at most kMaxTerm; false with none or more.
bool ReadNumber(const char** ppsz, DWORD* pdw, int* pcDigits = nullptr)
{
    const char* psz = *ppsz;
    DWORD dw = 0;
    int cDigits = 0;
    for (; IsDigit(*psz); psz++, cDigits++) {
        DWORD dwDigit = DWORD(*psz - '0');
        if (dw > (kMaxTerm - dwDigit) / 10)
            return false;  // checked before it is formed, so that no digit count can wrap it
        dw = dw * 10 + dwDigit;
    }
    *ppsz = psz;
    *pdw = dw;
    if (pcDigits != nullptr)
        *pcDigits = cDigits;
    return cDigits > 0;
}

DWORD GreatestCommonDivisor(DWORD a, DWORD b)
{
    while (b != 0) {
        DWORD t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

LONG ReadUserSetting(LPCSTR pszName, LPSTR psz, DWORD cb)
{
    HKEY hkey = nullptr;
    LONG lError = RegOpenKeyExA(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_QUERY_VALUE, &hkey);
    if (lError != ERROR_SUCCESS)
        return lError;
    DWORD dwType = 0;
    DWORD cbData = cb;
    lError = RegQueryValueExA(hkey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(psz), &cbData);
    RegCloseKey(hkey);
    if (lError != ERROR_SUCCESS)
        return lError;
    if (dwType != REG_SZ)
        return ERROR_INVALID_DATA;
    // A stored string need not end in a terminator; one that fills the buffer without one is too long.
    if (cbData == 0 || psz[cbData - 1] != 0) {
        if (cbData == cb)
            return ERROR_MORE_DATA;
        psz[cbData] = 0;
    }
    return ERROR_SUCCESS;
}

BOOL ReadUserNumber(LPCSTR pszName, DWORD* pdw)
{
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
        return FALSE;
    DWORD dwType = 0, dw = 0, cb = sizeof dw;
    LONG lError = RegQueryValueExA(hkey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(&dw), &cb);
    RegCloseKey(hkey);
    if (lError == ERROR_SUCCESS && dwType == REG_DWORD && cb == sizeof dw) {
        *pdw = dw;
        return TRUE;
    }
    char sz[16];
    if (ReadUserSetting(pszName, sz, sizeof sz) != ERROR_SUCCESS)
        return FALSE;
    const char* psz = sz;
    while (*psz == ' ')
        psz++;
    if (!ReadNumber(&psz, &dw))
        return FALSE;
    while (*psz == ' ')
        psz++;
    if (*psz != 0)
        return FALSE;
    *pdw = dw;
    return TRUE;
}

BOOL ParseFrameRate(LPCSTR psz, DWORD* pdwRate, DWORD* pdwScale)
{
    while (*psz == ' ')
        psz++;
    DWORD dwRate = 0, dwScale = 1;
    if (!ReadNumber(&psz, &dwRate))
        return FALSE;
    if (*psz == '/') {
        psz++;
        if (!ReadNumber(&psz, &dwScale))
            return FALSE;
    } else if (*psz == '.') {
        // A decimal rate, as rate and scale in lowest terms: "29.97" is 2997/100.
        psz++;
        DWORD dwFraction = 0;
        int cDigits = 0;
        if (!ReadNumber(&psz, &dwFraction, &cDigits) || cDigits > kMaxFractionDigits)
            return FALSE;
        for (int i = 0; i < cDigits; i++)
            dwScale *= 10;
        if (dwRate > (kMaxTerm - dwFraction) / dwScale)
            return FALSE;
        dwRate = dwRate * dwScale + dwFraction;
        DWORD dwDivisor = GreatestCommonDivisor(dwRate, dwScale);
        if (dwDivisor > 1) {
            dwRate /= dwDivisor;
            dwScale /= dwDivisor;
        }
    }
    while (*psz == ' ')
        psz++;
    if (*psz != 0 || dwRate == 0 || dwScale == 0 || dwRate / dwScale > kMaxFramesPerSecond ||
        (dwRate / dwScale == kMaxFramesPerSecond && dwRate % dwScale != 0))
        return FALSE;
    *pdwRate = dwRate;
    *pdwScale = dwScale;
    return TRUE;
}

BOOL ReadFrameRate(DWORD* pdwRate, DWORD* pdwScale)
{
    *pdwRate = kDefaultRate;
    *pdwScale = 1;
    char sz[64];
    LONG lError = ReadUserSetting(kFrameRateValue, sz, sizeof sz);
    if (lError == ERROR_FILE_NOT_FOUND)
        return TRUE;  // nothing chosen: the default is the rate
    return lError == ERROR_SUCCESS && ParseFrameRate(sz, pdwRate, pdwScale);
}
