// The module calls of the native build: the executable's path, the two string resources, and the
// atomic counts.
#include "win_api.h"

#include <climits>
#include <cstring>
#include <unistd.h>

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    // Only the running program's own path is offered, so a handle to a particular module is
    // refused.
    if (hModule != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char szPath[PATH_MAX];
    // readlink adds no terminator and returns only a count, so the copies below end the string
    // themselves.
    ssize_t cch = readlink("/proc/self/exe", szPath, sizeof szPath - 1);
    if (cch < 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equality is already too small, since the terminator needs a place: a 10-character path with
    // nSize 10 yields 9 characters and the terminator, and returns 10.
    if (DWORD(cch) >= nSize) {
        memcpy(lpFilename, szPath, nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    memcpy(lpFilename, szPath, size_t(cch));
    lpFilename[cch] = '\0';
    return DWORD(cch);
}

namespace {

const NATIVESTRINGRESOURCE* s_pStrings = nullptr;
UINT s_cStrings = 0;

}  // namespace

// Only the pointer is kept, so the table and its texts must outlive later LoadStringA calls.
void SetNativeStringResources(const NATIVESTRINGRESOURCE* pTable, UINT cEntries)
{
    s_pStrings = pTable;
    s_cStrings = cEntries;
}

int LoadStringA(HINSTANCE, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax <= 0)
        return 0;
    // The first entry with the ID wins. A text too long is cut to cchBufferMax - 1 characters, and
    // an unknown ID leaves an empty string.
    for (UINT i = 0; i < s_cStrings; i++) {
        const NATIVESTRINGRESOURCE& s = s_pStrings[i];
        if (s.uID != uID)
            continue;
        size_t cch = strlen(s.pszText);
        if (cch > size_t(cchBufferMax - 1))
            cch = size_t(cchBufferMax - 1);
        memcpy(lpBuffer, s.pszText, cch);
        lpBuffer[cch] = '\0';
        return int(cch);
    }
    lpBuffer[0] = '\0';
    return 0;
}

// Returns the value after the change, as does InterlockedDecrement, so a count that falls to zero
// is seen by exactly one caller.
LONG InterlockedIncrement(LONG volatile* plAddend) { return __atomic_add_fetch(plAddend, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(LONG volatile* plAddend) { return __atomic_sub_fetch(plAddend, 1, __ATOMIC_SEQ_CST); }
