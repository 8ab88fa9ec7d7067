// The module calls of the native build: the executable's path, the two string resources, and the
// atomic counts.
#include "win_api.h"

#include "server/resource_strings.h"

#include <climits>
#include <cstring>
#include <unistd.h>

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (hModule != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char szPath[PATH_MAX];
    ssize_t cch = readlink("/proc/self/exe", szPath, sizeof szPath - 1);
    if (cch < 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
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

int LoadStringA(HINSTANCE, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    static const struct {
        UINT uID;
        const char* psz;
    } s_aStrings[] = {
        {IDS_STREAM_NAME, STR_STREAM_NAME},
        {IDS_FILE_TYPE, STR_FILE_TYPE},
    };
    if (lpBuffer == nullptr || cchBufferMax <= 0)
        return 0;
    for (const auto& s : s_aStrings) {
        if (s.uID != uID)
            continue;
        size_t cch = strlen(s.psz);
        if (cch > size_t(cchBufferMax - 1))
            cch = size_t(cchBufferMax - 1);
        memcpy(lpBuffer, s.psz, cch);
        lpBuffer[cch] = '\0';
        return int(cch);
    }
    lpBuffer[0] = '\0';
    return 0;
}

LONG InterlockedIncrement(LONG volatile* plAddend) { return __atomic_add_fetch(plAddend, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(LONG volatile* plAddend) { return __atomic_sub_fetch(plAddend, 1, __ATOMIC_SEQ_CST); }
