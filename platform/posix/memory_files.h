// The in-memory file table (instrument.h) as the layer's other calls see it.
#pragma once

#include "win_types.h"

// 1: the table holds the file; 0: the path lies in a memory folder but names no file; -1: the disk's.
int MemoryFileState(LPCSTR pszPath);
// Removes a file of the table; false when there is none.
bool DeleteMemoryFile(LPCSTR pszPath);
// The native side of CreateNewMmioFile (platform.h), by a UTF-8 name: the file is created for
// writing only where no file, folder or link stands, in the table as on the disk.
HMMIO CreateNewFileA(LPCSTR pszName);
// Renames a file of the table; false when there is none, or the target exists and fReplace is false.
bool MoveMemoryFile(LPCSTR pszFrom, LPCSTR pszTo, bool fReplace);
