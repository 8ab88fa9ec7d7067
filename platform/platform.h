// The one header through which the handler sees Windows. On Windows it is the real SDK; elsewhere it
// is this folder's own small implementation of the same calls and types. Nothing above this layer
// tests which one it got.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>
#include <ole2.h>
#include <vfw.h>
#else
#include "posix/com.h"
#include "posix/win_api.h"
#include "posix/win_threads.h"
#include "posix/win_types.h"
#endif

// ---- This layer's own calls, in Win32 terms ----

// Sets the calling thread's error mode and returns the one it replaces: SetThreadErrorMode where
// the system has it, so that one thread never changes another's, and the process-wide SetErrorMode
// only on systems without it.
UINT ExchangeThreadErrorMode(UINT uMode);

// Opens the file that pszPath names for the mmio calls, with mmioOpen's flags (read, write or both,
// MMIO_CREATE to create or empty it, and a sharing mode); null when it cannot be opened. The name is
// never narrowed on the way: on Windows it goes whole to CreateFileW, long (\\?\) forms included,
// and natively it is converted to UTF-8 exactly or refused.
HMMIO OpenMmioFile(LPCWSTR pszPath, DWORD fdwOpen);

// Creates the file pszPath names, for writing through the mmio calls, only where no file, folder
// or link of that name stands: what stands there is never opened, emptied or followed. On Windows
// CreateFileW with CREATE_NEW, natively open with O_CREAT | O_EXCL | O_NOFOLLOW. Null when the
// file cannot be made; GetLastError is then ERROR_FILE_EXISTS where the name is taken.
HMMIO CreateNewMmioFile(LPCWSTR pszPath);

// The layouts that files and hosts see.
static_assert(sizeof(LONG) == 4, "LONG is 32 bits");
static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits");
static_assert(sizeof(WCHAR) == 2, "wide characters are 16 bits");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");
static_assert(sizeof(BITMAPCOREHEADER) == 12, "BITMAPCOREHEADER layout");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD layout");
static_assert(sizeof(GUID) == 16, "GUID layout");
static_assert(sizeof(AVIFILEINFOW) == 172, "AVIFILEINFOW layout");
static_assert(sizeof(AVISTREAMINFOW) == 204, "AVISTREAMINFOW layout");
