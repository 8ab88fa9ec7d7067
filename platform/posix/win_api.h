// The Windows calls the handler makes, implemented for the native build in this folder.
#pragma once

#include "win_types.h"

// ---- Multimedia file I/O (mmio.cpp) ----
HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen);
LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch);
LONG mmioWrite(HMMIO hmmio, const char* pch, LONG cch);
LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin);
MMRESULT mmioFlush(HMMIO hmmio, UINT fuFlush);
MMRESULT mmioClose(HMMIO hmmio, UINT fuClose);

// ---- Global memory (global_memory.cpp) ----
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
HGLOBAL GlobalHandle(LPCVOID pMem);
HGLOBAL GlobalFree(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);

// ---- System (system.cpp) ----
UINT SetErrorMode(UINT uMode);
UINT GetErrorMode();
BOOL SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode);
DWORD GetThreadErrorMode();
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
DWORD GetFileAttributesA(LPCSTR lpFileName);
BOOL DeleteFileA(LPCSTR lpFileName);
DWORD GetCurrentProcessId();
// The wide calls take the name as UTF-16, convert it to UTF-8 exactly (a name with an unpaired
// surrogate fails with ERROR_NO_UNICODE_TRANSLATION) and do what the ANSI calls do.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// A relative name is taken from the current directory; nothing else of the name changes.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
// Both code pages are UTF-8. With WC_ERR_INVALID_CHARS (MB_ERR_INVALID_CHARS) what does not
// convert fails with ERROR_NO_UNICODE_TRANSLATION; otherwise it becomes U+FFFD.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_WRITE_THROUGH 0x00000008

// ---- Modules, string resources and atomic counts (module.cpp) ----
// The native build links the server into the executable, so the null module handle, which names the
// executable, is the server's module; any other handle is unknown (ERROR_MOD_NOT_FOUND). A path that
// does not fit is cut to nSize - 1 bytes, and nSize returned with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// Natively no program carries a resource section: the code that owns string resources (the server)
// hands its table over when it is linked in, and LoadStringA finds the texts there, whatever the
// module. The table is kept, not copied.
struct NATIVESTRINGRESOURCE {
    UINT uID;
    LPCSTR pszText;
};
void SetNativeStringResources(const NATIVESTRINGRESOURCE* pTable, UINT cEntries);
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
LONG InterlockedIncrement(LONG volatile* plAddend);
LONG InterlockedDecrement(LONG volatile* plAddend);

// ---- Registry, held in memory (registry.cpp) ----
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     void* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LONG RegCloseKey(HKEY hKey);
