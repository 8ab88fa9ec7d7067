// The registry of the native build: a tree of keys held in memory, so registration runs and is
// checked without Windows. Names compare without regard to ASCII case, as the registry's do; a key
// with sub-keys cannot be deleted; each call needs the access its handle was opened with.
#include "win_api.h"
#include "instrument.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Orders names by their upper-case form, so "clsid" and "CLSID" are one map key and the spelling
// first inserted is kept. When one name is a prefix of the other, the shorter comes first. Bytes
// outside a to z compare unchanged.
struct CaseBlindLess {
    static char Fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
    bool operator()(const std::string& a, const std::string& b) const
    {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; i++)
            if (Fold(a[i]) != Fold(b[i]))
                return Fold(a[i]) < Fold(b[i]);
        return a.size() < b.size();
    }
};

struct RegValue {
    DWORD dwType;
    std::vector<BYTE> data;
};

// A key is owned by its parent's map and by each open handle. A handle can therefore outlive the
// key's removal from the tree, and fDeleted is how such a handle is recognised.
struct RegKey {
    std::map<std::string, std::shared_ptr<RegKey>, CaseBlindLess> subkeys;
    std::map<std::string, RegValue, CaseBlindLess> values;  // "" is the unnamed value
    bool fDeleted = false;
};

}  // namespace

// What an HKEY points at: the key and the access it was opened with.
struct HKEY__ {
    // Keeps the key's memory alive while the handle is open, even after the key is deleted.
    std::shared_ptr<RegKey> pKey;
    REGSAM sam;
};

namespace {

std::shared_ptr<RegKey> g_pClassesRoot = std::make_shared<RegKey>();
std::shared_ptr<RegKey> g_pCurrentUser = std::make_shared<RegKey>();

// The tree behind a predefined key, or null for any other handle.
std::shared_ptr<RegKey> RootOf(HKEY hKey)
{
    if (hKey == HKEY_CLASSES_ROOT)
        return g_pClassesRoot;
    if (hKey == HKEY_CURRENT_USER)
        return g_pCurrentUser;
    return nullptr;
}
LONG g_cOpenKeys = 0;
LONG g_cCallsBeforeFailure = -1;  // -1: no failure injected

// Counts one call against an injected failure; false for the one that must fail.
bool TakeCall()
{
    // With the count at 2, two calls pass (2 to 1, 1 to 0) and the third fails. The decrement then
    // leaves -1, so the injection is spent and later calls pass again.
    if (g_cCallsBeforeFailure < 0)
        return true;
    return g_cCallsBeforeFailure-- != 0;
}

// The key behind a handle and whether the handle allows sam; null for a handle that names nothing.
RegKey* KeyOf(HKEY hKey, REGSAM samNeeded, LONG* plError)
{
    // The predefined keys are settled before hKey is dereferenced, and no access check applies to
    // them. For other handles every bit of samNeeded must be present. *plError is written only
    // when null is returned.
    if (RootOf(hKey) != nullptr)
        return RootOf(hKey).get();
    if (hKey == nullptr || hKey->pKey == nullptr || hKey->pKey->fDeleted) {
        *plError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if ((hKey->sam & samNeeded) != samNeeded) {
        *plError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return hKey->pKey.get();
}

std::vector<std::string> SplitPath(LPCSTR pszPath)
{
    // Empty parts are dropped, so leading, trailing and doubled backslashes do not matter:
    // "\A\\B\" gives "A" and "B". A null path gives no parts, like an empty one.
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = pszPath != nullptr ? pszPath : ""; *p != '\0'; p++) {
        if (*p == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += *p;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

std::shared_ptr<RegKey> FindKey(RegKey* pRoot, const std::vector<std::string>& parts)
{
    // Stays null when parts is empty, because a raw pRoot cannot be turned into a shared owner.
    // Callers therefore use SelfOf for an empty path.
    std::shared_ptr<RegKey> p;
    RegKey* pAt = pRoot;
    for (const std::string& name : parts) {
        auto it = pAt->subkeys.find(name);
        if (it == pAt->subkeys.end())
            return nullptr;
        p = it->second;
        pAt = p.get();
    }
    return p;
}

HKEY NewHandle(std::shared_ptr<RegKey> pKey, REGSAM sam)
{
    // Counted here and taken back in RegCloseKey, so the count shows handles that were never
    // closed. The predefined keys do not pass through here.
    g_cOpenKeys++;
    return new HKEY__{std::move(pKey), sam};
}

// A handle to the key itself when the sub-key path is empty, as the registry gives.
std::shared_ptr<RegKey> SelfOf(HKEY hKey) { return RootOf(hKey) != nullptr ? RootOf(hKey) : hKey->pKey; }

// Flags the whole subtree, because KeyOf looks only at the flag of the handle's own key and not at
// its ancestors.
void MarkDeleted(RegKey* pKey)
{
    pKey->fDeleted = true;
    for (auto& sub : pKey->subkeys)
        MarkDeleted(sub.second.get());
}

// Writes a key's values first, then each sub-key's path followed by its contents. The maps are
// sorted, so the same tree gives the same text whatever the order of registration.
void AppendText(std::string* pOut, const std::string& path, const RegKey& key)
{
    for (const auto& v : key.values) {
        *pOut += path + " " + (v.first.empty() ? "@" : v.first) + " ";
        if (v.second.dwType == REG_SZ) {
            std::string text;
            // The text stops at the first zero byte, while the number printed is the full stored
            // size: "abc" stored with its terminator appears as REG_SZ 4 "abc".
            for (BYTE b : v.second.data) {
                if (b == 0)
                    break;
                text += char(b);
            }
            *pOut += "REG_SZ " + std::to_string(v.second.data.size()) + " \"" + text + "\"\n";
        } else {
            *pOut += "type " + std::to_string(v.second.dwType) + " " + std::to_string(v.second.data.size()) + "\n";
        }
    }
    for (const auto& sub : key.subkeys) {
        std::string subPath = path + "\\" + sub.first;
        *pOut += subPath + "\n";
        AppendText(pOut, subPath, *sub.second);
    }
}

}  // namespace

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, void*, PHKEY phkResult,
                     LPDWORD lpdwDisposition)
{
    LONG lError = ERROR_SUCCESS;
    RegKey* pAt = KeyOf(hKey, KEY_CREATE_SUB_KEY, &lError);
    if (pAt == nullptr)
        return lError;
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The injected failure is counted after the handle and argument checks, so refused calls do
    // not use it up, and before any change, so a failed call leaves the tree as it was.
    if (!TakeCall())
        return ERROR_ACCESS_DENIED;
    // An empty path leaves the loop unentered and reopens the key itself, reported as existing.
    std::shared_ptr<RegKey> pKey = SelfOf(hKey);
    DWORD dwDisposition = REG_OPENED_EXISTING_KEY;
    for (const std::string& name : SplitPath(lpSubKey)) {
        // The lookup inserts a null pointer for an absent name, and null is what marks the key as
        // new. Once one part is missing all parts below it are too, so the disposition ends up
        // describing the last key.
        std::shared_ptr<RegKey>& pSub = pAt->subkeys[name];
        if (pSub == nullptr) {
            pSub = std::make_shared<RegKey>();
            dwDisposition = REG_CREATED_NEW_KEY;
        }
        pKey = pSub;
        pAt = pKey.get();
    }
    *phkResult = NewHandle(pKey, samDesired);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = dwDisposition;
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    LONG lError = ERROR_SUCCESS;
    // No particular access is needed, only a handle whose key still exists. The new handle gets
    // samDesired as its own access, independent of the one it was opened through.
    RegKey* pAt = KeyOf(hKey, 0, &lError);
    if (pAt == nullptr)
        return lError;
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!TakeCall())
        return ERROR_ACCESS_DENIED;
    std::vector<std::string> parts = SplitPath(lpSubKey);
    std::shared_ptr<RegKey> pKey = parts.empty() ? SelfOf(hKey) : FindKey(pAt, parts);
    if (pKey == nullptr)
        return ERROR_FILE_NOT_FOUND;
    *phkResult = NewHandle(pKey, samDesired);
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    LONG lError = ERROR_SUCCESS;
    RegKey* pKey = KeyOf(hKey, KEY_SET_VALUE, &lError);
    if (pKey == nullptr)
        return lError;
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    if (!TakeCall())
        return ERROR_ACCESS_DENIED;
    // Creates the value or replaces the type and data of an existing one. A null name means the
    // unnamed value.
    RegValue& v = pKey->values[lpValueName != nullptr ? lpValueName : ""];
    v.dwType = dwType;
    // The bytes are copied exactly as given. No terminator is added to strings, so cbData must
    // include it if readers expect one.
    v.data.assign(lpData, lpData + cbData);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    LONG lError = ERROR_SUCCESS;
    RegKey* pKey = KeyOf(hKey, KEY_QUERY_VALUE, &lError);
    if (pKey == nullptr)
        return lError;
    // Reading does not go through TakeCall, so queries can be made between changes without
    // shifting which call fails.
    auto it = pKey->values.find(lpValueName != nullptr ? lpValueName : "");
    if (it == pKey->values.end())
        return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr)
        *lpType = it->second.dwType;
    if (lpcbData == nullptr)
        return lpData == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    // The needed size is reported before the room is checked. For a 4-byte value and a 2-byte
    // buffer the result is ERROR_MORE_DATA with *lpcbData set to 4 and lpData untouched; a null
    // lpData asks for the size alone.
    DWORD cb = DWORD(it->second.data.size());
    DWORD cbRoom = *lpcbData;
    *lpcbData = cb;
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    if (cbRoom < cb)
        return ERROR_MORE_DATA;
    for (DWORD i = 0; i < cb; i++)
        lpData[i] = it->second.data[i];
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    LONG lError = ERROR_SUCCESS;
    RegKey* pKey = KeyOf(hKey, KEY_SET_VALUE, &lError);
    if (pKey == nullptr)
        return lError;
    if (!TakeCall())
        return ERROR_ACCESS_DENIED;
    return pKey->values.erase(lpValueName != nullptr ? lpValueName : "") != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    LONG lError = ERROR_SUCCESS;
    RegKey* pAt = KeyOf(hKey, 0, &lError);
    if (pAt == nullptr)
        return lError;
    std::vector<std::string> parts = SplitPath(lpSubKey);
    // An empty path would name the handle's own key, which cannot be removed from here since the
    // parent is not known.
    if (parts.empty())
        return ERROR_INVALID_PARAMETER;
    if (!TakeCall())
        return ERROR_ACCESS_DENIED;
    // The last part is the key to delete and the rest lead to its parent, whose map holds the
    // entry to erase.
    std::string leaf = parts.back();
    parts.pop_back();
    std::shared_ptr<RegKey> pParent = parts.empty() ? SelfOf(hKey) : FindKey(pAt, parts);
    if (pParent == nullptr)
        return ERROR_FILE_NOT_FOUND;
    auto it = pParent->subkeys.find(leaf);
    if (it == pParent->subkeys.end())
        return ERROR_FILE_NOT_FOUND;
    if (!it->second->subkeys.empty())
        return ERROR_ACCESS_DENIED;
    // The flag must be set before the erase, which may free the key. Handles still open on it then
    // get ERROR_INVALID_HANDLE. One flag is enough because the key has no sub-keys.
    it->second->fDeleted = true;
    pParent->subkeys.erase(it);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey)
{
    if (RootOf(hKey) != nullptr)
        return ERROR_SUCCESS;
    if (hKey == nullptr)
        return ERROR_INVALID_HANDLE;
    // Does not go through KeyOf, so a handle to a deleted key can still be closed and its memory
    // released.
    delete hKey;
    g_cOpenKeys--;
    return ERROR_SUCCESS;
}

void PlatformRegistryClear()
{
    // The old trees are flagged before they are replaced, because open handles may keep parts of
    // them alive. Those handles then fail in KeyOf but stay in the open count until closed.
    MarkDeleted(g_pClassesRoot.get());
    MarkDeleted(g_pCurrentUser.get());
    g_pClassesRoot = std::make_shared<RegKey>();
    g_pCurrentUser = std::make_shared<RegKey>();
}

LONG PlatformOpenKeyCount() { return g_cOpenKeys; }

// Zero makes the next counted call fail, and a negative number turns the injection off.
void PlatformFailRegistryCall(LONG n) { g_cCallsBeforeFailure = n < 0 ? -1 : n; }

std::string PlatformRegistryText()
{
    std::string text;
    AppendText(&text, "HKCR", *g_pClassesRoot);
    AppendText(&text, "HKCU", *g_pCurrentUser);
    return text;
}
