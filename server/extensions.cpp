// The opt-in association of file extensions with the handler: HKEY_CLASSES_ROOT\AVIFile\Extensions\EXT,
// whose unnamed value is the class a host's AVIFileOpen uses for a file of that extension when it
// names no class. Registration never writes it; DllInstall does, for the extensions a user lists
// (regsvr32 /n /i:"bmp,tga" imgseq.dll, or imgseq register --extensions), and only for extensions
// the handler reads. An extension that names another handler is left alone unless the list says
// "/force". The key is one for both registry views on 64-bit Windows, so the 32-bit and 64-bit
// DLLs share the entries (each view's class key leads to its own DLL).
#include "codecs/formats.h"
#include "server/server.h"

#include <cstring>

namespace {

constexpr char kExtensionsKey[] = "AVIFile\\Extensions\\";
constexpr char kForceItem[] = "/force";
constexpr int kMaxListed = 32;
constexpr int kExtensionChars = 16;  // the longest extension taken, terminator included

enum ExtensionOwner { kOwnerNone, kOwnerUs, kOwnerOther };

char UpperAscii(char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; }

bool SameText(const char* a, const char* b)
{
    for (; *a != 0 && UpperAscii(*a) == UpperAscii(*b); a++, b++) {
    }
    return *a == 0 && *b == 0;
}

// One of the extensions the table of formats reads.
bool IsReadExtension(const char* pszExt)
{
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* psz : g_aImageFormats[i].apszExtensions)
            if (psz != nullptr && g_aImageFormats[i].pfnRead != nullptr && SameText(psz, pszExt))
                return true;
    return false;
}

// "AVIFile\Extensions\EXT", the extension in upper case as the runtime writes its own.
void KeyName(const char* pszExt, char* psz)
{
    strcpy(psz, kExtensionsKey);
    char* pszTail = psz + strlen(psz);
    for (int i = 0; pszExt[i] != 0; i++)
        pszTail[i] = UpperAscii(pszExt[i]);
    pszTail[strlen(pszExt)] = 0;
}

ExtensionOwner OwnerOf(const char* pszExt, const char* pszClass)
{
    char szKey[sizeof kExtensionsKey + kExtensionChars];
    KeyName(pszExt, szKey);
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, szKey, 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
        return kOwnerNone;
    char szValue[80] = "";
    DWORD cb = sizeof szValue - 1;
    DWORD dwType = 0;
    LONG lError = RegQueryValueExA(hkey, nullptr, nullptr, &dwType, reinterpret_cast<BYTE*>(szValue), &cb);
    RegCloseKey(hkey);
    if (lError == ERROR_FILE_NOT_FOUND || (lError == ERROR_SUCCESS && dwType == REG_SZ && szValue[0] == 0))
        return kOwnerNone;  // a key with no class in it serves no one
    return lError == ERROR_SUCCESS && dwType == REG_SZ && SameText(szValue, pszClass) ? kOwnerUs : kOwnerOther;
}

LONG WriteExtension(const char* pszExt, const char* pszClass)
{
    char szKey[sizeof kExtensionsKey + kExtensionChars];
    KeyName(pszExt, szKey);
    HKEY hkey = nullptr;
    LONG lError = RegCreateKeyExA(HKEY_CLASSES_ROOT, szKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                  &hkey, nullptr);
    if (lError != ERROR_SUCCESS)
        return lError;
    lError = RegSetValueExA(hkey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszClass), DWORD(strlen(pszClass) + 1));
    RegCloseKey(hkey);
    return lError;
}

LONG RemoveExtension(const char* pszExt)
{
    char szKey[sizeof kExtensionsKey + kExtensionChars];
    KeyName(pszExt, szKey);
    return RegDeleteKeyA(HKEY_CLASSES_ROOT, szKey);
}

// The listed extensions: separated by commas or spaces, at most kMaxListed, each of ASCII letters
// and digits; "/force" among them sets *pfForce. False for a list that cannot be read so.
struct ExtensionList {
    char aszExt[kMaxListed][kExtensionChars];
    int c = 0;
    bool fForce = false;
};

bool ParseList(LPCWSTR pszList, ExtensionList* pList)
{
    char szItem[kExtensionChars];
    int cch = 0;
    static const WCHAR s_szNone[1] = {0};
    for (const WCHAR* p = pszList != nullptr ? pszList : s_szNone;; p++) {
        if (*p == ',' || *p == ' ' || *p == 0) {
            szItem[cch] = 0;
            if (cch > 0 && strcmp(szItem, kForceItem) == 0) {
                pList->fForce = true;
            } else if (cch > 0) {
                if (pList->c == kMaxListed || !IsReadExtension(szItem))
                    return false;
                strcpy(pList->aszExt[pList->c++], szItem);
            }
            cch = 0;
            if (*p == 0)
                return true;
            continue;
        }
        bool fWordChar = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '/';
        if (!fWordChar || cch == kExtensionChars - 1)
            return false;
        szItem[cch++] = char(*p);
    }
}

HRESULT ClassIdText(char* psz, int cb)
{
    LPOLESTR pwszClsid = nullptr;
    HRESULT hr = StringFromCLSID(CLSID_ImageSequence, &pwszClsid);
    if (FAILED(hr))
        return hr;
    int cbText = WideCharToMultiByte(CP_ACP, 0, pwszClsid, -1, psz, cb, nullptr, nullptr);
    CoTaskMemFree(pwszClsid);
    return cbText > 1 ? S_OK : E_UNEXPECTED;
}

void RemoveOwnExtensions(const char* pszClass)
{
    for (int i = 0; i < g_cImageFormats; i++)
        for (const char* psz : g_aImageFormats[i].apszExtensions)
            if (psz != nullptr && OwnerOf(psz, pszClass) == kOwnerUs)
                RemoveExtension(psz);
}

}  // namespace

void ForgetOwnExtensions()
{
    char szClass[64];
    if (ClassIdText(szClass, sizeof szClass) != S_OK)
        return;
    // The other view's DLL still serves the shared entries while its class key is there.
    char szKey[80] = "CLSID\\";
    strcat(szKey, szClass);
    HKEY hkey = nullptr;
    REGSAM samOther = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, szKey, 0, KEY_QUERY_VALUE | samOther, &hkey) == ERROR_SUCCESS) {
        RegCloseKey(hkey);
        return;
    }
    RemoveOwnExtensions(szClass);
}

STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    ExtensionList list;
    if (!ParseList(pszCmdLine, &list) || (bInstall && list.c == 0))
        return E_INVALIDARG;  // nothing is written for a list that names what the handler does not read
    char szClass[64];
    HRESULT hr = ClassIdText(szClass, sizeof szClass);
    if (hr != S_OK)
        return hr;
    if (!bInstall) {
        if (list.c == 0)
            RemoveOwnExtensions(szClass);
        for (int i = 0; i < list.c; i++)
            if (OwnerOf(list.aszExt[i], szClass) == kOwnerUs)
                RemoveExtension(list.aszExt[i]);
        return S_OK;
    }
    // All or none: an extension of another handler stops the whole list before anything is written.
    for (int i = 0; i < list.c && !list.fForce; i++)
        if (OwnerOf(list.aszExt[i], szClass) == kOwnerOther)
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    for (int i = 0; i < list.c; i++) {
        LONG lError = WriteExtension(list.aszExt[i], szClass);
        if (lError != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(DWORD(lError));
    }
    return S_OK;
}
