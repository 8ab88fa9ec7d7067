// Counters and fault injection of the native layer, for tests and fuzzers only.
// They let a test prove that every path of a reader or writer closes its files and frees its blocks.
#pragma once

#include "com.h"
#include "win_types.h"

#include <string>

// Files and memory streams opened through mmioOpenA and not yet closed.
LONG PlatformOpenFileCount();

// Global memory blocks allocated and not yet freed.
LONG PlatformLiveBlockCount();

// The largest size GlobalAlloc or GlobalReAlloc was asked for (granted or not) since the last reset;
// fReset starts a new count. Shows whether a reader allocated from a header's claim alone.
SIZE_T PlatformLargestBlockRequest(bool fReset);

// After n more successful GlobalAlloc/GlobalReAlloc calls, every further one fails until reset with -1.
// The same count governs operator new (std::nothrow), with which the handler and the server make
// their objects, and CoTaskMemAlloc, so a test can fail any one allocation of a call.
void PlatformFailAllocationsAfter(LONG n);

// The largest single block GlobalAlloc grants: no 32-bit process could hold more, so an absurd
// header fails with an allocation error instead of exhausting the machine.
constexpr SIZE_T kPlatformMaxBlockBytes = SIZE_T(1) << 30;

// SetErrorMode calls so far: each changes the mode of every thread of the process.
LONG PlatformErrorModeChanges();

// ---- The in-memory registry ----

// Removes every key; handles still open can only be closed.
void PlatformRegistryClear();
// Key handles opened or created and not yet closed.
LONG PlatformOpenKeyCount();
// Of the registry opens, creations, value changes and deletions from now on, the one numbered n
// (from 0) fails with ERROR_ACCESS_DENIED; the others succeed. -1 fails none.
void PlatformFailRegistryCall(LONG n);
// The whole registry as text (HKCR, then HKCU), one line per key and per value in name order, for example
//   HKCR\CLSID\{...}\InProcServer32
//   HKCR\CLSID\{...}\InProcServer32 @ REG_SZ 11 "/bin/imgseq"
// where @ is the unnamed value and 11 the stored byte count (a REG_SZ is shown up to its first null).
std::string PlatformRegistryText();

// ---- The standard marshaler stand-in ----

// What CoGetStandardMarshal and the marshalers it handed out were last asked.
struct PlatformStandardMarshalLog {
    LONG cGets;              // CoGetStandardMarshal calls
    LONG cLive;              // marshalers handed out and not yet released
    IUnknown* pUnkGiven;     // the unknown the last CoGetStandardMarshal got
    const char* pszMethod;   // the last IMarshal method called on one of them, or null
    IID iid;                 // its arguments, where it has them
    void* pv;
    DWORD dwDestContext;
    void* pvDestContext;
    DWORD mshlflags;
    IStream* pStm;
};
const PlatformStandardMarshalLog& PlatformStandardMarshal();
// Clears the log and makes CoGetStandardMarshal return hrGet (no marshaler unless S_OK) and every
// method of its marshalers hrMethod. GetUnmarshalClass gives CLSID_StdMarshal and GetMarshalSizeMax
// kPlatformStandardMarshalSize; MarshalInterface writes nothing.
void PlatformResetStandardMarshal(HRESULT hrGet = S_OK, HRESULT hrMethod = S_OK);
constexpr DWORD kPlatformStandardMarshalSize = 68;

// ---- In-memory files ----
// Paths inside a memory folder live in a table instead of on the disk: mmioOpenA, GetFileAttributesA,
// DeleteFileA and MoveFileExA see the table's files, which behave as disk files do (seeks past the
// end succeed and reads there come back short; creating truncates; writes land in the table).
// Fuzzers use it to run many thousands of files a second; tests use the write limit to play a disk
// that fills up. Paths are compared byte for byte. Replace or remove no file while it is open.

// Every path that begins with pszFolder ("/fuzz/", say) lives in the table from now on; a file
// created there takes at most cbMaxWrite bytes (-1: no limit), writes past that coming back short.
void PlatformAddMemoryFolder(LPCSTR pszFolder, LONG cbMaxWrite = -1);
// Adds or replaces a file holding a copy of cb bytes (with its folder's write limit).
void PlatformAddMemoryFile(LPCSTR pszPath, const void* pv, LONG cb);
// The bytes of a file in the table (null when there is none); valid until it is next opened,
// replaced or removed.
const BYTE* PlatformMemoryFileBytes(LPCSTR pszPath, LONG* pcb);
// Forgets every memory folder and file.
void PlatformClearMemoryFiles();
