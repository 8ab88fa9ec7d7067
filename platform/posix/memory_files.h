// The in-memory file table (instrument.h) as the layer's other calls see it.
#pragma once

#include "win_types.h"

// 1: the table holds the file; 0: the path lies in a memory folder but names no file; -1: the disk's.
int MemoryFileState(LPCSTR pszPath);
// Removes a file of the table; false when there is none.
bool DeleteMemoryFile(LPCSTR pszPath);
// Renames a file of the table; false when there is none, or the target exists and fReplace is false.
bool MoveMemoryFile(LPCSTR pszFrom, LPCSTR pszTo, bool fReplace);
