// Self-registration: the class key of CLSID_ImageSequence under HKEY_CLASSES_ROOT, with the
// in-process server's path and threading model, and the AVIFile capability flags. No file
// extension is associated: a host picks the handler by its class identifier, unless the user opts
// in (extensions.cpp); unregistering takes the handler's own extension entries away with it.
#include "server/server.h"

#include <cstring>
#include <new>

namespace {

// One value under a sub-key of the class key; a null text stands for the DLL's own path.
struct HandlerValue {
    LPCSTR pszName;  // null: the unnamed value
    LPCSTR pszText;
};

struct HandlerKey {
    LPCSTR pszName;
    HandlerValue aValues[2];
    int cValues;
};

// "3" is AVIFILEHANDLER_CANREAD | AVIFILEHANDLER_CANWRITE, as the AVIFile runtime reads it.
const HandlerKey g_aHandlerKeys[] = {
    {"AVIFile", {{nullptr, "3"}}, 1},
    {"InProcServer32", {{nullptr, nullptr}, {"ThreadingModel", "Apartment"}}, 2},
};

constexpr DWORD kModulePathBytes = 520;
constexpr char kClsidPrefix[] = "CLSID\\";

HRESULT FromWin32(LONG lError) { return HRESULT_FROM_WIN32(DWORD(lError)); }

// What an operation holds: the key name and the two open keys. The one clean-up runs on every way
// out, an exception passing through included.
class CRegistryWork {
public:
    CRegistryWork() = default;
    CRegistryWork(const CRegistryWork&) = delete;
    CRegistryWork& operator=(const CRegistryWork&) = delete;
    ~CRegistryWork()
    {
        CloseSubKey();
        CloseClassKey();
        delete[] m_pszKey;
    }

    // "CLSID\" and the class identifier's text.
    HRESULT BuildKeyName()
    {
        LPOLESTR pwszClsid = nullptr;
        HRESULT hr = StringFromCLSID(CLSID_ImageSequence, &pwszClsid);
        if (FAILED(hr))
            return hr;
        char szClsid[64];
        if (WideCharToMultiByte(CP_ACP, 0, pwszClsid, -1, szClsid, sizeof szClsid, nullptr, nullptr) <= 0) {
            CoTaskMemFree(pwszClsid);
            return E_UNEXPECTED;  // never a bare "CLSID\", under which the sub-keys would land
        }
        m_pszKey = new (std::nothrow) char[sizeof kClsidPrefix + strlen(szClsid)];
        if (m_pszKey == nullptr) {
            CoTaskMemFree(pwszClsid);
            return E_OUTOFMEMORY;
        }
        strcpy(m_pszKey, kClsidPrefix);
        strcat(m_pszKey, szClsid);
        CoTaskMemFree(pwszClsid);
        return S_OK;
    }

    void CloseSubKey()
    {
        if (m_hkeySub != nullptr)
            RegCloseKey(m_hkeySub);
        m_hkeySub = nullptr;
    }
    void CloseClassKey()
    {
        if (m_hkeyClass != nullptr)
            RegCloseKey(m_hkeyClass);
        m_hkeyClass = nullptr;
    }

    LPSTR m_pszKey = nullptr;
    HKEY m_hkeyClass = nullptr;
    HKEY m_hkeySub = nullptr;
};

LONG CreateKey(HKEY hkeyParent, LPCSTR pszName, HKEY* phkey)
{
    return RegCreateKeyExA(hkeyParent, pszName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, phkey,
                           nullptr);
}

// A REG_SZ with its terminator counted in the data length.
LONG SetText(HKEY hkey, LPCSTR pszName, LPCSTR pszText)
{
    return RegSetValueExA(hkey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszText), DWORD(strlen(pszText) + 1));
}

LONG WriteHandlerKey(CRegistryWork* pWork, const HandlerKey& key, LPCSTR pszModule)
{
    LONG lError = CreateKey(pWork->m_hkeyClass, key.pszName, &pWork->m_hkeySub);
    for (int i = 0; lError == ERROR_SUCCESS && i < key.cValues; i++) {
        const HandlerValue& value = key.aValues[i];
        lError = SetText(pWork->m_hkeySub, value.pszName, value.pszText != nullptr ? value.pszText : pszModule);
    }
    pWork->CloseSubKey();
    return lError;
}

// Removes the sub-key's values and then the sub-key; only a failing open counts.
LONG RemoveHandlerKey(CRegistryWork* pWork, const HandlerKey& key)
{
    LONG lError = RegOpenKeyExA(pWork->m_hkeyClass, key.pszName, 0, KEY_WRITE, &pWork->m_hkeySub);
    if (lError != ERROR_SUCCESS)
        return lError;
    for (int i = 0; i < key.cValues; i++)
        RegDeleteValueA(pWork->m_hkeySub, key.aValues[i].pszName);
    pWork->CloseSubKey();
    RegDeleteKeyA(pWork->m_hkeyClass, key.pszName);
    return ERROR_SUCCESS;
}

}  // namespace

STDAPI DllRegisterServer()
{
    char szModule[kModulePathBytes];
    DWORD cch = GetModuleFileNameA(g_hModule, szModule, kModulePathBytes);
    if (cch == 0) {
        DWORD dwError = GetLastError();
        return dwError != 0 ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
    }
    if (cch >= kModulePathBytes)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);  // a cut path would name another file

    CRegistryWork work;
    HRESULT hr = work.BuildKeyName();
    if (hr != S_OK)
        return hr;
    LONG lError = CreateKey(HKEY_CLASSES_ROOT, work.m_pszKey, &work.m_hkeyClass);
    for (const HandlerKey& key : g_aHandlerKeys)
        if (lError == ERROR_SUCCESS)
            lError = WriteHandlerKey(&work, key, szModule);
    return FromWin32(lError);
}

STDAPI DllUnregisterServer()
{
    CRegistryWork work;
    HRESULT hr = work.BuildKeyName();
    if (hr != S_OK)
        return hr;
    LONG lError = RegOpenKeyExA(HKEY_CLASSES_ROOT, work.m_pszKey, 0, KEY_WRITE, &work.m_hkeyClass);
    for (const HandlerKey& key : g_aHandlerKeys)
        if (lError == ERROR_SUCCESS)
            lError = RemoveHandlerKey(&work, key);
    if (lError != ERROR_SUCCESS)
        return FromWin32(lError);
    work.CloseClassKey();
    RegDeleteKeyA(HKEY_CLASSES_ROOT, work.m_pszKey);  // the sub-keys went first: a key with sub-keys stays
    ForgetOwnExtensions();  // entries naming a class that is gone would only make hosts fail
    return S_OK;
}
